#!/usr/bin/env python3
"""Peak memory of the service after one over-long request line.

One fresh marketdata-service, set up by a first request, is written a quote request whose
ticker makes the line --mb MB long, followed by a normal quote of AAPL (answered by the replay
server). The line is far beyond the 16 MB request line limit, so it is skipped unread and
answered with an error; the process's peak resident memory (VmHWM) should then stay near that
of a process that never saw it, and the resident memory after it (VmRSS) near where it was.
Both answers are printed, shortened, to show what the host sees.

Usage: long_line_bench.py [BINARY] [--mb 256]
"""

import argparse
import json
import time
from pathlib import Path

import repo_paths  # noqa: F401 (puts tests/e2e and tests/replay on the import path)

import service
import yahoo_replay


def memory_mb(pid: int, key: str) -> float:
    """A figure of /proc/<pid>/status (VmHWM, VmRSS) in MB."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024
    return float("nan")


def long_request(size: int) -> bytes:
    """A quote request line of `size` bytes, nearly all of it the ticker."""
    head, tail = b'{"id":1,"method":"quote","params":{"ticker":"', b'"}}'
    return head + b"A" * (size - len(head) - len(tail)) + tail


def shortened(line: str | None) -> str:
    if line is None:
        return "(no answer)"
    return line if len(line) <= 120 else f"{line[:100]}... ({len(line)} bytes)"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?")
    parser.add_argument("--mb", type=int, default=256, help="length of the long line in MB")
    args = parser.parse_args()
    if args.binary:
        service.BINARY = args.binary

    line = long_request(args.mb << 20)
    normal = json.dumps({"id": 2, "method": "quote", "params": {"ticker": "AAPL"}}).encode()
    with yahoo_replay.ReplayServer(service.FIXTURES) as replay:
        svc = service.Service(base_url=replay.base_url)
        try:
            svc.call({"id": 0, "method": "warm_up"})
            set_up = memory_mb(svc.proc.pid, "VmHWM")
            start = time.perf_counter()
            svc.send_raw(line + b"\n" + normal + b"\n")
            del line
            answers = [svc.read_line(600), svc.read_line(600)]
            wall = time.perf_counter() - start
            peak = memory_mb(svc.proc.pid, "VmHWM")
            resident = memory_mb(svc.proc.pid, "VmRSS")
        finally:
            svc.close()
    print(f"a {args.mb} MB request line, then a quote: peak resident memory {peak:.1f} MB "
          f"({set_up:.1f} MB after set-up), {resident:.1f} MB resident after; answered in {wall:.1f} s")
    for answer in answers:
        print(f"  answer: {shortened(answer)}")


if __name__ == "__main__":
    main()
