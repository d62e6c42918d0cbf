#!/usr/bin/env python3
"""Quote through the replay server, warm process: the service's own time per quote.

Measures the round trip of a "quote" request through a running marketdata-service and the
round trip of the same chart request sent straight to the replay server over a kept-alive
connection (their difference is the time the service adds, within the replay server's noise),
and the CPU time the service process itself spends per quote.

Usage: quote_bench.py [BINARY] [--requests N]
"""

import argparse
import http.client
import os
import statistics
import time

import repo_paths  # noqa: F401 (puts tests/e2e and tests/replay on the import path)

from service import FIXTURES, Service
import yahoo_replay

UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/143.0.0.0 Safari/537.36"
PATH = "/v8/finance/chart/AAPL?range=1mo&interval=1d&includePrePost=false"


def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed(fn, n):
    samples = []
    for _ in range(n):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return samples


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?")
    parser.add_argument("--requests", type=int, default=2000)
    args = parser.parse_args()
    if args.binary:
        import service
        service.BINARY = args.binary

    with yahoo_replay.ReplayServer(FIXTURES) as replay:
        svc = Service(base_url=replay.base_url)
        request = {"id": 1, "method": "quote", "params": {"ticker": "AAPL"}}
        for _ in range(50):
            assert svc.call(request)["ok"]
        cpu_before = cpu_seconds(svc.proc.pid)
        through_service = timed(lambda: svc.call(request), args.requests)
        service_cpu = (cpu_seconds(svc.proc.pid) - cpu_before) / args.requests
        svc.close()

        conn = http.client.HTTPConnection("127.0.0.1", replay.port)

        def direct():
            conn.request("GET", PATH, headers={"User-Agent": UA, "Accept": "*/*"})
            body = conn.getresponse().read()
            assert body

        for _ in range(50):
            direct()
        straight = timed(direct, args.requests)
        conn.close()

    med_service = statistics.median(through_service) * 1e3
    med_direct = statistics.median(straight) * 1e3
    print(f"quote through the service: median {med_service:.3f} ms, p90 "
          f"{statistics.quantiles(through_service, n=10)[-1] * 1e3:.3f} ms ({args.requests} requests)")
    print(f"same chart request straight to the replay server: median {med_direct:.3f} ms")
    print(f"difference of the medians: {med_service - med_direct:.3f} ms")
    print(f"service's own CPU time per quote: {service_cpu * 1e3:.3f} ms")


if __name__ == "__main__":
    main()
