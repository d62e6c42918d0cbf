#!/usr/bin/env python3
"""Price history through the replay server, warm process.

1. "history" of TSLA's full recorded history (3303 days): CPU time of the service per request,
   against a plain python3 script doing the same GET + json.loads + rows + json.dumps, with plain
   answers and again with gzip-encoded ones (the script asks for gzip too, as Python's common
   HTTP clients do); beside it the floor: decoding, parsing and writing that answer alone
   (chart_bench's BM_HistoryFloor, when it is built next to the binary).
2. "history" of a one-year window with 100 ms added per response: wall time against one round
   trip (a GET of the same window on a kept-alive connection).
3. "history_bulk" of 100 symbols x 10 years of daily bars with 50 ms added per response: wall
   time against curl fetching the same 100 responses 8 at a time from the same server, in the
   same run; and the service's peak resident memory.

Usage: history_bench.py [BINARY] [--requests N] [--rounds N]
"""

import argparse
import http.client
import json
import os
import select
import shutil
import statistics
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import repo_paths  # noqa: F401 (puts tests/e2e and tests/replay on the import path)

from service import FIXTURES, Service
import yahoo_replay

UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/143.0.0.0 Safari/537.36"
TICK = os.sysconf("SC_CLK_TCK")

PYTHON_REFERENCE = textwrap.dedent("""
    import http.client, json, sys, time, datetime, zlib, zoneinfo
    port, path, n, gzip = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4] == "gzip"
    conn = http.client.HTTPConnection("127.0.0.1", port)
    headers = {"User-Agent": %r, "Accept": "*/*"}
    if gzip:
        headers["Accept-Encoding"] = "gzip, deflate"
    def once():
        conn.request("GET", path, headers=headers)
        response = conn.getresponse()
        body = response.read()
        if response.getheader("Content-Encoding") == "gzip":
            body = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(body)
        result = json.loads(body)["chart"]["result"][0]
        zone = zoneinfo.ZoneInfo(result["meta"]["exchangeTimezoneName"])
        close = result["indicators"]["quote"][0]["close"]
        adj = result["indicators"]["adjclose"][0]["adjclose"]
        rows = []
        for ts, c, a in zip(result["timestamp"], close, adj):
            if a is None or not a > 0:
                continue
            day = datetime.datetime.fromtimestamp(ts, zone).strftime("%%Y-%%m-%%d")
            rows.append({"date": day, "close": c if c is not None and c > 0 else a, "adjClose": a})
        return json.dumps({"id": 1, "ok": True, "result": {"ticker": "TSLA", "rows": rows}})
    for _ in range(3):
        once()
    start = time.process_time()
    for _ in range(n):
        once()
    print(time.process_time() - start)
""" % UA)


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def peak_rss_mb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def floor_ms(binary):
    """CPU time of BM_HistoryFloor (gunzip + chart decoding + rows + JSON of TSLA's answer) in
    ms, or None when chart_bench is not built next to the binary."""
    bench = Path(binary).resolve().parent / "bench" / "chart_bench"
    if not bench.exists():
        return None
    out = subprocess.run([str(bench), "--benchmark_filter=BM_HistoryFloor", "--benchmark_format=json"],
                         capture_output=True, text=True, check=True).stdout
    run = json.loads(out)["benchmarks"][0]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[run["time_unit"]]
    return run["cpu_time"] * scale


def tsla_history(requests, gzip, floor):
    with yahoo_replay.ReplayServer(FIXTURES, gzip=gzip) as replay:
        svc = Service(base_url=replay.base_url)
        request = {"id": 1, "method": "history", "params": {"ticker": "TSLA"}}
        for _ in range(3):
            assert len(svc.call(request)["result"]["rows"]) == 3303
        path = next(r["path"] + "?" + "&".join(f"{k}={v}" for k, v in r["query"].items())
                    for r in replay.requests() if r["endpoint"] == "chart")
        before = cpu_seconds(svc.proc.pid)
        for _ in range(requests):
            svc.call(request)
        service_cpu = (cpu_seconds(svc.proc.pid) - before) / requests
        svc.close()
        out = subprocess.run([sys.executable, "-c", PYTHON_REFERENCE, str(replay.port), path, str(requests),
                              "gzip" if gzip else "plain"], capture_output=True, text=True, check=True).stdout
        python_cpu = float(out) / requests
    line = (f"history TSLA (3303 rows, {'gzip' if gzip else 'plain'} answer): service {service_cpu * 1e3:.2f} ms "
            f"CPU per request, python3 GET+loads+rows+dumps {python_cpu * 1e3:.2f} ms: "
            + (f"{python_cpu / service_cpu:.1f}x" if service_cpu else "the service's below the clock's tick"))
    if gzip and floor is not None:
        line += f"; floor (gunzip + parse + rows + write alone) {floor:.2f} ms"
    print(line)


def window_latency(rounds):
    """A one-year window costs one round trip of wall time: its split history goes out with it."""
    params = {"ticker": "TSLA", "from": "2022-08-11", "to": "2023-08-12"}
    with yahoo_replay.ReplayServer(FIXTURES, latency=0.1, gzip=True) as replay:
        svc = Service(base_url=replay.base_url)
        request = {"id": 1, "method": "history", "params": params}
        for _ in range(2):  # connections open
            assert len(svc.call(request)["result"]["rows"]) == 252
        path = next(r["path"] + "?" + "&".join(f"{k}={v}" for k, v in r["query"].items())
                    for r in replay.requests() if r["endpoint"] == "chart" and r["query"]["interval"] == "1d")
        service_times = []
        for _ in range(rounds):
            start = time.perf_counter()
            svc.call(request)
            service_times.append(time.perf_counter() - start)
        svc.close()
        conn = http.client.HTTPConnection("127.0.0.1", replay.port)
        trip_times = []
        for _ in range(rounds + 1):
            start = time.perf_counter()
            conn.request("GET", path, headers={"User-Agent": UA, "Accept-Encoding": "gzip"})
            conn.getresponse().read()
            trip_times.append(time.perf_counter() - start)
        conn.close()
    service, trip = statistics.median(service_times), statistics.median(trip_times[1:])
    print(f"history TSLA one-year window, 100 ms per response: service median {service * 1e3:.1f} ms, "
          f"one round trip {trip * 1e3:.1f} ms ({service / trip:.2f}x)")


def read_answer(svc, timeout):
    """The next response line, read in pieces that are joined once at the end. (Service.read_line
    joins and searches its whole buffer again for every 64 KiB the pipe hands over, which on a
    17 MB line costs about 0.4 s of the reader's own time and would be timed as the service's.)"""
    fd = svc.proc.stdout.fileno()
    deadline = time.monotonic() + timeout
    pieces = []
    while not pieces or b"\n" not in pieces[-1]:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError(f"no answer within {timeout} s")
        piece = os.read(fd, 1 << 20)
        if not piece:
            raise AssertionError("the service ended without an answer")
        pieces.append(piece)
    line, rest = b"".join(pieces).split(b"\n", 1)
    assert not rest, "more than one answer"
    return line


def synthetic_chart(symbol, days):
    start = 1451917800  # 2016-01-04 14:30 UTC
    stamps, ts = [], start
    while len(stamps) < days:
        if time.gmtime(ts).tm_wday < 5:
            stamps.append(ts)
        ts += 86400
    closes = [100 + (i % 250) * 0.37 + len(symbol) for i in range(days)]
    return {"meta": {"currency": "USD", "symbol": symbol, "exchangeTimezoneName": "America/New_York",
                     "dataGranularity": "1d", "firstTradeDate": start - 86400},
            "timestamp": stamps,
            "indicators": {"quote": [{"open": closes, "high": closes, "low": closes, "close": closes,
                                      "volume": [123456789] * days}],
                           "adjclose": [{"adjclose": [c * 0.97 for c in closes]}]}}


def bulk(rounds):
    symbols = [f"S{i:03d}" for i in range(100)]
    curl = shutil.which("curl")
    with yahoo_replay.ReplayServer(FIXTURES, latency=0.05) as replay:
        for s in symbols:
            replay.register_chart(s, synthetic_chart(s, 2520))
        svc = Service(base_url=replay.base_url)
        request = {"id": 1, "method": "history_bulk", "params": {"tickers": symbols, "from": "2016-01-01", "to": "2027-01-01"}}
        replay.reset_counts()
        assert svc.call(request, timeout=120)["ok"]  # fills the server's render cache
        urls = [f"{replay.base_url}{r['path']}?" + "&".join(f"{k}={v}" for k, v in r["query"].items())
                for r in replay.requests()]
        service_times, curl_times = [], []
        for _ in range(rounds):
            start = time.perf_counter()
            svc.send(request)
            line = read_answer(svc, 120)  # timed to the end of the answer, not its parsing here
            service_times.append(time.perf_counter() - start)
            assert len(json.loads(line)["result"]["results"]["S000"]["rows"]) == 2520
            if curl:
                start = time.perf_counter()
                subprocess.run([curl, "-s", "-Z", "--parallel-max", "8", "-A", UA]
                               + [a for u in urls for a in ("-o", "/dev/null", u)],
                               check=True, stderr=subprocess.DEVNULL)
                curl_times.append(time.perf_counter() - start)
        rss = peak_rss_mb(svc.proc.pid)
        svc.close()
    line = f"history_bulk 100 x 2520 days, 50 ms per response: service median {statistics.median(service_times):.3f} s"
    if curl_times:
        line += (f", curl -Z --parallel-max 8 median {statistics.median(curl_times):.3f} s "
                 f"({statistics.median(service_times) / statistics.median(curl_times):.2f}x)")
    print(line + f"; service peak RSS {rss:.1f} MB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?")
    parser.add_argument("--requests", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    import service
    if args.binary:
        service.BINARY = args.binary
    floor = floor_ms(args.binary or service.BINARY)
    tsla_history(args.requests, False, None)
    tsla_history(args.requests, True, floor)
    window_latency(max(args.rounds, 10))
    bulk(args.rounds)


if __name__ == "__main__":
    main()
