"""The command line of yahoo_replay.py: start a ReplayServer, print "PORT <n>", and serve until
stdin reaches EOF or SIGTERM arrives."""

from __future__ import annotations

import argparse
import signal
import sys
import time

from replay.fixtures import default_fixtures_dir
from replay.server import ReplayServer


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
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    try:
        print(f"PORT {server.port}", flush=True)
        # Serve until the parent closes our stdin (or dies, which closes it too).
        if sys.stdin is None:
            signal.pause()
        else:
            while sys.stdin.buffer.read1(65536):
                pass
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    return 0
