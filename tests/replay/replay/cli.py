"""The command line of yahoo_replay.py: start a ReplayServer, print "PORT <n>", and serve until
its piped stdin reaches EOF, Ctrl-C or SIGTERM."""

from __future__ import annotations

import argparse
import time

from replay.fixtures import default_fixtures_dir
from replay.server import ReplayServer
from replay.testkit import serve_until_stdin_closes


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Replay the Yahoo Finance API on 127.0.0.1.")
    parser.add_argument("--fixtures", default=str(default_fixtures_dir()),
                        help="recorded fixtures directory (default: $MDS_FIXTURES or tests/fixtures/yahoo)")
    parser.add_argument("--scenarios", help="JSON file with the startup scenario")
    parser.add_argument("--latency", type=float, default=0.0, help="seconds added before every response")
    parser.add_argument("--gzip", action="store_true", help="answer gzip-encoded to clients that accept it")
    parser.add_argument("--verbose", action="store_true", help="log requests to stderr")
    parser.add_argument("--frozen-clock", action="store_true",
                        help="the throttle's clock moves only by POST /__control/clock")
    args = parser.parse_args(argv)

    clock = (lambda: 0.0) if args.frozen_clock else time.monotonic
    server = ReplayServer(args.fixtures, args.scenarios, args.latency, args.verbose, args.gzip,
                          clock).start()
    try:
        print(f"PORT {server.port}", flush=True)
        serve_until_stdin_closes()
    finally:
        server.stop()
    return 0
