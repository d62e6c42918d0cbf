#!/usr/bin/env python3
"""Peak memory of the service while a server sends bodies that never end.

One fresh marketdata-service runs a profile_bulk at concurrency 20 while every quoteSummary
answer (or, with --chart, every chart answer of a history_bulk; with --quote, of a quote_bulk
at concurrency 20) is a body without a length that goes on until the client gives up. Each transfer must stop at its body limit, so the
process's peak resident memory (VmHWM) stays bounded; the aim is under 200 MB. The answers'
error texts are printed once, to show what the host sees.

Usage: endless_body_bench.py [BINARY] [--symbols 40] [--tls] [--chart | --quote]
"""

import argparse
import time
from pathlib import Path

import repo_paths  # noqa: F401 (puts tests/e2e and tests/replay on the import path)

import service
import tls_rig
import yahoo_replay

RECORDED = ["AAPL", "QQQ", "0P000071W8.TO", "VFINX"]


def peak_rss_mb(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?")
    parser.add_argument("--symbols", type=int, default=40)
    parser.add_argument("--tls", action="store_true", help="through the TLS + HTTP/2 front")
    parser.add_argument("--chart", action="store_true", help="history_bulk against endless charts")
    parser.add_argument("--quote", action="store_true", help="quote_bulk at concurrency 20 against endless charts")
    args = parser.parse_args()
    if args.binary:
        service.BINARY = args.binary

    tickers = [RECORDED[i % len(RECORDED)] for i in range(args.symbols)]
    if args.chart:
        endpoint, request = "chart", {"id": 1, "method": "history_bulk",
                                      "params": {"tickers": sorted(set(tickers))}}
    elif args.quote:
        # Distinct symbols: a repeated one is asked once.
        endpoint, request = "chart", {"id": 1, "method": "quote_bulk",
                                      "params": {"tickers": [f"Q{i:03d}" for i in range(args.symbols)],
                                                 "concurrency": 20, "max_retries": 0}}
    else:
        endpoint, request = "quoteSummary", {"id": 1, "method": "profile_bulk",
                                             "params": {"tickers": tickers, "concurrency": 20,
                                                        "max_retries": 0}}
    with yahoo_replay.ReplayServer(service.FIXTURES) as replay:
        replay.set_scenario(rules=[{"kind": "endless", "endpoint": endpoint}])
        front = tls_rig.TlsRig(replay).start() if args.tls else None
        try:
            svc = service.Service(env=front.env()) if front else service.Service(base_url=replay.base_url)
            try:
                svc.call({"id": 0, "method": "warm_up"})
                start = time.perf_counter()
                answer = svc.call(request, timeout=600)
                wall = time.perf_counter() - start
                peak = peak_rss_mb(svc.proc.pid)
            finally:
                svc.close()
        finally:
            if front:
                front.stop()
    if args.chart:
        errors = {answer.get("error", "ok")}
    else:
        errors = {e.get("error", "ok") for e in answer.get("result", [])} or {answer.get("error")}
    print(f"{request['method']} against endless {endpoint} bodies, "
          f"{'TLS + HTTP/2' if args.tls else 'plain HTTP'}: peak resident memory {peak:.0f} MB "
          f"(aim < 200 MB), answered in {wall:.1f} s")
    for error in sorted(errors):
        print(f"  answer: {error}")


if __name__ == "__main__":
    main()
