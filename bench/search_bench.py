#!/usr/bin/env python3
"""search through the replay server with latency added to every answer: the wall time of one
search, as the host sees it (request line written to answer line read).

Three cases: the first search of a fresh process (its connection is opened then), a search in a
warm process (one round trip: the search request), and a warm search that the search does not
know, answered from the chart (two round trips: the search, then the chart). Each figure is the
median of --runs runs, with the ideal (the round trips times the latency) beside it.

With --tls the service reaches the replay server as it reaches Yahoo: HTTPS and HTTP/2 to the
real host names, through the local TLS front (tests/replay/tls_rig.py).

Usage: search_bench.py [BINARY] [--latency 0.1] [--runs 5] [--tls]
"""

import contextlib
import statistics
import time

import repo_paths  # noqa: F401 (puts tests/e2e and tests/replay on the import path)

import bench_cli

import service
import tls_rig
import yahoo_replay

RECORDED = "Bayerische Motoren Werke AG"  # one search request
FALLBACK = "0P0000XTS7"                    # search finds nothing: one chart request after it


def timed_search(svc, query):
    start = time.perf_counter()
    answer = svc.call({"id": 1, "method": "search", "params": {"query": query}})
    elapsed = time.perf_counter() - start
    assert answer["ok"] and answer["result"]["results"], answer
    return elapsed


def main():
    parser = bench_cli.latency_parser()
    args = bench_cli.parse(parser)
    transport = "HTTPS + HTTP/2 through the TLS front" if args.tls else "plain HTTP"

    first, warm, fallback = [], [], []
    with yahoo_replay.ReplayServer(service.FIXTURES, latency=args.latency) as replay, \
            (tls_rig.TlsRig(replay) if args.tls else contextlib.nullcontext()) as front:
        for _ in range(args.runs):
            svc = service.Service(**({"env": front.env()} if args.tls else {"base_url": replay.base_url}))
            try:
                first.append(timed_search(svc, RECORDED))
                warm.append(timed_search(svc, RECORDED))
                fallback.append(timed_search(svc, FALLBACK))
            finally:
                svc.close()

    latency_ms = args.latency * 1000
    print(f"search, {latency_ms:.0f} ms added per answer, {transport}, median of {args.runs} runs:")
    for name, samples, trips in (("first search of a fresh process", first, 1),
                                 ("search, warm process", warm, 1),
                                 ("search answered from the chart, warm", fallback, 2)):
        median = statistics.median(samples) * 1000
        print(f"  {name:<38} {median:7.1f} ms  (ideal {trips * latency_ms:.0f} ms: {trips} round trip"
              f"{'s' if trips > 1 else ''}; +{median - trips * latency_ms:.1f} ms)")


if __name__ == "__main__":
    main()
