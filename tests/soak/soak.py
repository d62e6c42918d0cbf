"""Soak: one marketdata-service process answers many mixed requests against the local replay
server. Checks that every parsed request is answered, in order, as expected, and that the
process ends cleanly; reports requests per second and resident memory along the way.

    python3 tests/soak/soak.py BINARY [--requests 100000] [--checkpoints 10000,100000]
    python3 tests/soak/soak.py build-asan/marketdata-service --requests 2000     # LeakSanitizer
    python3 tests/soak/soak.py build-release/marketdata-service --requests 2000 \\
        --wrapper "valgrind --leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=3"

Not part of the test command: 100,000 requests take about a minute. The requests are chosen not
to wait: no empty price windows (those are retried after 0.75 s) and one symbol per
splits_bulk (symbols are paced 0.3 s apart).
"""

from __future__ import annotations

import argparse
import json
import shlex
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "replay"))  # what ctest's PYTHONPATH holds for the tests

import yahoo_replay  # noqa: E402
from replay.testkit import clean_env  # noqa: E402

SKIPPED = object()  # a line that gets no answer
NULL_ID = None

# One cycle of the mix: (line maker, what the answer must be). Makers take the request's id.
# Kinds: "ok" (a result), "error: <text>" (that exact error), SKIPPED.
MIX = [
    (lambda i: {"id": i, "method": "quote", "params": {"ticker": "AAPL"}}, "ok"),
    (lambda i: {"id": i, "method": "quote", "params": {"ticker": "QQQ"}}, "ok"),
    (lambda i: {"id": i, "method": "quote", "params": {"ticker": "OCDO.L"}}, "ok"),
    (lambda i: {"id": i, "method": "quote", "params": {"ticker": "0P000071W8.TO"}}, "ok"),
    (lambda i: {"id": i, "method": "quote_bulk", "params": {"tickers": ["AAPL", "OCDO.L", "nosuch"]}}, "ok"),
    (lambda i: {"id": i, "method": "history",
                "params": {"ticker": "AAPL", "from": "2020-08-25", "to": "2020-09-05"}}, "ok"),
    (lambda i: {"id": i, "method": "history",
                "params": {"ticker": "MSFT", "from": "2021-06-01", "to": "2021-07-01"}}, "ok"),
    (lambda i: {"id": i, "method": "history_bulk",
                "params": {"tickers": ["AAPL", "msft"], "from": "2021-06-01", "to": "2021-07-01"}}, "ok"),
    (lambda i: {"id": i, "method": "history_bulk",
                "params": {"tickers": ["QQQ", "AAPL", "OCDO.L"], "fromByTicker": {"AAPL": "2020-01-02"},
                           "to": "2020-01-03"}}, "ok"),
    (lambda i: {"id": i, "method": "splits_bulk", "params": {"tickers": ["aapl"]}}, "ok"),
    (lambda i: {"id": i, "method": "dividends_bulk", "params": {"tickers": ["MSFT", "nosuch"]}}, "ok"),
    (lambda i: {"id": i, "method": "search", "params": {"query": "AAPL", "limit": 3}}, "ok"),
    (lambda i: {"id": i, "method": "search", "params": {"query": " "}},
     "error: 'query' must be 1 to 100 characters long once trimmed, not 0"),
    (lambda i: {"id": i, "method": "profile", "params": {"ticker": "AAPL"}}, "ok"),
    (lambda i: {"id": i, "method": "profile", "params": {"ticker": "QQQ"}}, "ok"),
    (lambda i: {"id": i, "method": "profile_bulk",
                "params": {"tickers": ["AAPL", "QQQ", "VFINX"], "concurrency": 3}}, "ok"),
    (lambda i: {"id": i, "method": "profile_bulk", "params": {"tickers": ["nosuch"], "max_retries": 0}}, "ok"),
    # Bad lines.
    (lambda i: "", SKIPPED),
    (lambda i: "not json", SKIPPED),
    (lambda i: b'{"id": 1, "method": "\xff"}', SKIPPED),
    (lambda i: '{"id": %d, "method": "quote"' % i, SKIPPED),
    (lambda i: "[1, 2]", "error: request must be a JSON object"),
    (lambda i: {"id": i, "method": "nosuch"}, "error: unknown method: nosuch"),
    (lambda i: {"id": i, "method": "quote", "params": {"ticker": 5}}, "error: 'ticker' must be text, not a number"),
]


def line_bytes(made) -> bytes:
    if isinstance(made, bytes):
        return made
    return (made if isinstance(made, str) else json.dumps(made)).encode()


def memory(pid: int) -> dict:
    """VmHWM (peak) and VmRSS (now) of the process, in KiB."""
    out = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                out[key] = int(value.split()[0])
    return out


def run(args) -> int:
    total = args.requests
    checkpoints = sorted({int(c) for c in args.checkpoints.split(",") if c} | {total})
    # expected: (request number, id, kind, place in the mix) of each line that gets an answer
    lines, expected = [], []
    for n in range(total):
        maker, kind = MIX[n % len(MIX)]
        made = maker(n)
        lines.append(line_bytes(made))
        if kind is not SKIPPED:
            expected.append((n + 1, made["id"] if isinstance(made, dict) else NULL_ID, kind, n % len(MIX)))

    # Memory is sampled when the answer to the last answered request up to each checkpoint
    # arrives: (checkpoint, number of answers by then).
    samples_at = [(c, sum(1 for number, *_ in expected if number <= c)) for c in checkpoints]

    server = yahoo_replay.ReplayServer(args.fixtures, latency=0.0).start()
    with tempfile.TemporaryDirectory(prefix="mds-soak-") as tmp:
        env = clean_env(PORTFOLIO_YF_BASE_URL=server.base_url, PORTFOLIO_YF_CACHE_DIR=tmp + "/cache")
        command = shlex.split(args.wrapper) + [args.binary]
        stderr = open(Path(tmp) / "stderr", "w+b")
        proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, env=env)

        def feed():
            # Input stays open until the last answer has been read and measured.
            try:
                for line in lines:
                    proc.stdin.write(line + b"\n")
                proc.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass

        writer = threading.Thread(target=feed, daemon=True)
        start = time.monotonic()
        writer.start()
        failures, samples = [], []
        first_answers = {}  # place in the mix -> the first answer, without its id
        next_checkpoint = 0
        answered = 0
        for number, request_id, kind, place in expected:
            raw = proc.stdout.readline()
            if not raw:
                failures.append(f"output ended after {answered} answers")
                break
            answered += 1
            answer = json.loads(raw)
            if answer.pop("id", "absent") != request_id:
                failures.append(f"answer {answered} is not the answer to request {number}: {raw[:200]!r}")
                break
            if kind == "ok" and not answer.get("ok"):
                failures.append(f"request {number}: {answer.get('error')}")
            elif kind != "ok" and answer.get("error") != kind[len("error: "):]:
                failures.append(f"request {number}: {answer}")
            # The same request always gets the same answer: nothing drifts or gets corrupted.
            if first_answers.setdefault(place, answer) != answer:
                failures.append(f"request {number} answered differently from the first of its kind: {raw[:200]!r}")
            while next_checkpoint < len(samples_at) and answered == samples_at[next_checkpoint][1]:
                requests = samples_at[next_checkpoint][0]
                elapsed = time.monotonic() - start
                samples.append({"requests": requests, "seconds": round(elapsed, 2),
                                "requests_per_second": round(requests / elapsed), **memory(proc.pid)})
                next_checkpoint += 1
            if len(failures) > 20:
                break
        if failures:
            proc.kill()
        else:
            writer.join()
            proc.stdin.close()
        extra = proc.stdout.read()
        if extra:
            failures.append(f"unexpected output after the last answer: {extra[:200]!r}")
        status = proc.wait(timeout=args.exit_timeout)
        stderr.seek(0)
        errors = stderr.read().decode(errors="replace")
        if status != 0:
            failures.append(f"exit status {status}")
        if errors.strip() and not args.wrapper:
            failures.append("standard error: " + errors[-4000:])
        server.stop()

    report = {"binary": args.binary, "wrapper": args.wrapper, "requests": total, "answered": answered,
              "checkpoints": samples, "exit_status": status, "failures": failures}
    if samples:
        first, last = samples[0], samples[-1]
        report["rss_growth_percent"] = round(100.0 * (last["VmRSS"] - first["VmRSS"]) / first["VmRSS"], 2)
        report["peak_growth_percent"] = round(100.0 * (last["VmHWM"] - first["VmHWM"]) / first["VmHWM"], 2)
    print(json.dumps(report, indent=2))
    if args.wrapper and errors.strip():
        print(errors[-6000:], file=sys.stderr)
    return 1 if failures else 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--requests", type=int, default=100_000)
    parser.add_argument("--checkpoints", default="10000,100000",
                        help="request counts at which to sample memory (default 10000,100000)")
    parser.add_argument("--fixtures", default=str(yahoo_replay.default_fixtures_dir()))
    parser.add_argument("--wrapper", default="", help='a command to run the binary under, e.g. "valgrind"')
    parser.add_argument("--exit-timeout", type=float, default=120.0)
    return run(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
