#!/usr/bin/env python3
"""A morning's work against a throttling Yahoo: history_bulk of 100 symbols, then profile_bulk of
40 symbols at concurrency 20 (default max_retries), in one fresh service process.

The replay server limits each endpoint class with a token bucket (tests/replay/README.md,
"Throttling"): chart 60 a minute, quoteSummary 10 a minute, both with burst 10; cookie, consent
and crumb requests 10 a minute with burst 5; and after 20 requests answered 429 within a minute it
refuses every request for 5 minutes. For each method the bench reports the wall time, the least
time the limits allow for the requests that were answered (per class, the requests beyond the
tokens the bucket held when the method started, at the class's rate; the slowest class counts),
their ratio, the failed symbols, the share of 429 answers among all requests and whether the
escalation began; at the end, the same for both methods, and the least time of the whole job
done perfectly (one request per symbol and profile: 90 s + 180 s with the defaults). Targets: no
failed symbol, ratio at most 1.3, under 10 % 429s, no escalation.

--plain runs the same requests against the replay server without limits, to compare with the
service's speed when Yahoo does not throttle.

The history symbols are the recorded charts that have bars, then synthetic ten-year charts
(S000, S001, ...) registered with the replay server up to --symbols; the profile symbols cycle
through the recorded profiles.

Usage: throttle_bench.py [BINARY] [--plain] [--symbols 100] [--profiles 40] [--concurrency 20]
                         [--latency 0.05] [--runs 1]
BINARY defaults to build-release/marketdata-service, else build-test/marketdata-service.
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "replay"))

import service  # noqa: E402
import yahoo_replay  # noqa: E402
from history_bench import synthetic_chart  # noqa: E402
from profile_bulk_bench import RECORDED as PROFILE_SYMBOLS  # noqa: E402

LIMITS = {
    "chart": {"rate": 60, "burst": 10},
    "quoteSummary": {"rate": 10, "burst": 10},
    "session": {"rate": 10, "burst": 5},
    "escalation": {"after": 20, "window": 60, "seconds": 300},
}
CLASSES = ("chart", "quoteSummary", "session", "other")
TARGET_RATIO = 1.3
TARGET_429_SHARE = 0.10
TIMEOUT = 3600  # a service stuck in back-offs or behind an escalation still answers within this


def default_binary():
    for build in ("build-release", "build-test"):
        path = ROOT / build / "marketdata-service"
        if path.exists():
            return str(path)
    sys.exit("no marketdata-service in build-release/ or build-test/; give its path")


def history_symbols(count):
    """Recorded charts with bars first (CAPIO.ST is the delisted placeholder), then synthetic."""
    recorded = [s for s in yahoo_replay.CHART_RECORDINGS if s != "CAPIO.ST"][:count]
    synthetic = [f"S{i:03d}" for i in range(count - len(recorded))]
    return recorded, synthetic


def least_time(before, after):
    """Seconds the limits need at least for the requests answered between two throttle snapshots:
    per class, (answered - tokens held at the start) / rate; the slowest class decides."""
    if before is None:
        return 0.0, {}
    least, per_class = 0.0, {}
    for name in CLASSES:
        start, end = before["classes"][name], after["classes"][name]
        answered = end["allowed"] - start["allowed"]
        if "rate" in start and answered:
            seconds = max(0.0, answered - start["tokens"]) * 60.0 / start["rate"] if start["rate"] else float("inf")
            per_class[name] = seconds
            least = max(least, seconds)
    return least, per_class


def job_least_time(symbols, profiles):
    """Seconds the limits need at least for the whole job done perfectly: one chart per symbol,
    then one quoteSummary per profile (the cookie and crumb fit in the session burst), each class
    starting with a full bucket."""
    def need(name, count):
        limits = LIMITS[name]
        return max(0, count - limits["burst"]) * 60.0 / limits["rate"]
    return need("chart", symbols) + need("quoteSummary", profiles)


def delta(before, after, name, key):
    return after["classes"][name][key] - before["classes"][name][key]


def run_phase(label, svc, replay, request, failed_of):
    """Times one request and reads what the replay server saw meanwhile."""
    log_start = len(replay.requests())
    before = replay.throttle_counts()
    print(f"{label}: started", flush=True)
    start = time.perf_counter()
    answer = svc.call(request, timeout=TIMEOUT)
    wall = time.perf_counter() - start
    after = replay.throttle_counts()
    seen = replay.requests()[log_start:]
    failed, reason = failed_of(answer)
    by_endpoint = {}
    for r in seen:
        by_endpoint[r["endpoint"]] = by_endpoint.get(r["endpoint"], 0) + 1
    line = (f"{label}: wall {wall:.1f} s; {len(seen)} requests "
            f"({', '.join(f'{k} {n}' for k, n in sorted(by_endpoint.items()))}); failed symbols {failed}")
    if reason:
        line += f" (first: {reason})"
    print(line, flush=True)
    if before is None:
        return wall, failed
    least, per_class = least_time(before, after)
    answered_429 = sum(delta(before, after, n, "throttled") + delta(before, after, n, "refused") for n in CLASSES)
    share = answered_429 / len(seen) if seen else 0.0
    escalations = after["escalations"] - before["escalations"]
    ratio = wall / least if least else float("inf")
    bucket_429 = sum(delta(before, after, n, "throttled") for n in CLASSES)
    classes = ", ".join(f"{n} {delta(before, after, n, 'allowed')} answered: {s:.1f} s" for n, s in per_class.items())
    print(f"  limits allow at least {least:.1f} s ({classes}); ratio {ratio:.2f} (target <= {TARGET_RATIO})",
          flush=True)
    left = f", refusing for another {after['escalation_left']:.0f} s" if after["escalation_left"] else ""
    print(f"  429 answers {answered_429} / {len(seen)} requests = {share * 100:.1f} % "
          f"(target < {TARGET_429_SHARE * 100:.0f} %; from buckets {bucket_429}, "
          f"during escalation {answered_429 - bucket_429}); "
          f"escalation {'TRIGGERED' if escalations else 'not triggered'} by this method{left}", flush=True)
    return wall, failed, least, answered_429, len(seen), escalations


def history_failures(answer, count):
    """(failed symbols, the first reason): a failed history_bulk fails all of its symbols."""
    if not answer.get("ok"):
        return count, answer.get("error")
    missing = [t for t in answer["result"]["tickers"] if t not in answer["result"]["results"]]
    return len(missing), (f"{missing[0]}: no result" if missing else None)


def profile_failures(answer, count):
    if not answer.get("ok"):
        return count, answer.get("error")
    failed = [e for e in answer["result"] if not e["ok"]]
    return len(failed), (f"{failed[0]['ticker']}: {failed[0]['error']}" if failed else None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?")
    parser.add_argument("--plain", action="store_true", help="the replay server without limits")
    parser.add_argument("--symbols", type=int, default=100, help="history_bulk symbols (distinct)")
    parser.add_argument("--profiles", type=int, default=40, help="profile_bulk symbols")
    parser.add_argument("--concurrency", type=int, default=20)
    parser.add_argument("--latency", type=float, default=0.05, help="seconds added to every response")
    parser.add_argument("--runs", type=int, default=1, help="fresh service processes, one after another")
    args = parser.parse_args()
    service.BINARY = args.binary or default_binary()

    recorded, synthetic = history_symbols(args.symbols)
    scenario = {"charts": {s: synthetic_chart(s, 2520) for s in synthetic}}
    if not args.plain:
        scenario["throttle"] = LIMITS
    history = {"id": 1, "method": "history_bulk", "params": {"tickers": recorded + synthetic}}
    profiles = {"id": 2, "method": "profile_bulk",
                "params": {"tickers": [PROFILE_SYMBOLS[i % len(PROFILE_SYMBOLS)] for i in range(args.profiles)],
                           "concurrency": args.concurrency}}

    print(f"{service.BINARY}; replay server {'without limits' if args.plain else 'throttling'}, "
          f"{args.latency * 1000:.0f} ms per response", flush=True)
    if not args.plain:
        print(f"limits: {LIMITS}", flush=True)

    history_walls, profile_walls = [], []
    with yahoo_replay.ReplayServer(service.FIXTURES, scenarios=scenario, latency=args.latency) as replay:
        if args.plain:
            # Without limits the replay server's own rendering of the 10-year charts would be a
            # good part of the time; a first run fills its render cache, as history_bench does.
            print("warm-up run (fills the replay server's render cache, not counted)", flush=True)
            one_run(replay, history, profiles, args)
        for run in range(args.runs):
            if args.runs > 1:
                print(f"run {run + 1} of {args.runs}", flush=True)
            if not args.plain:
                replay.clear_scenarios()  # full buckets, no escalation
            replay.reset_counts()
            phases = one_run(replay, history, profiles, args)
            history_walls.append(phases[0][0])
            profile_walls.append(phases[1][0])
            if not args.plain:
                summary(phases, job_least_time(args.symbols, args.profiles))
    if args.runs > 1:
        print(f"median of {args.runs} runs: history_bulk {statistics.median(history_walls):.2f} s "
              f"(min {min(history_walls):.2f}, max {max(history_walls):.2f}), "
              f"profile_bulk {statistics.median(profile_walls):.2f} s "
              f"(min {min(profile_walls):.2f}, max {max(profile_walls):.2f})", flush=True)


def one_run(replay, history, profiles, args):
    """history_bulk then profile_bulk in one fresh service process (empty cache folder)."""
    svc = service.Service(base_url=replay.base_url)
    try:
        svc.call({"id": 0, "method": "warm_up"})  # starts the process and its client, no request
        return [run_phase(f"history_bulk {args.symbols} symbols", svc, replay, history,
                          lambda answer: history_failures(answer, args.symbols)),
                run_phase(f"profile_bulk {args.profiles} symbols, concurrency {args.concurrency}",
                          svc, replay, profiles, lambda answer: profile_failures(answer, args.profiles))]
    finally:
        svc.close()


def summary(phases, job_least):
    wall = sum(p[0] for p in phases)
    least = sum(p[2] for p in phases)
    answered_429, total = sum(p[3] for p in phases), sum(p[4] for p in phases)
    print(f"both: wall {wall:.1f} s; limits allow {least:.1f} s for the requests answered "
          f"(ratio {wall / least if least else float('inf'):.2f}), {job_least:.1f} s for the whole job done "
          f"(ratio {wall / job_least if job_least else float('inf'):.2f}); failed symbols {sum(p[1] for p in phases)}; "
          f"429 answers {answered_429} / {total} = {answered_429 / max(1, total) * 100:.1f} %; "
          f"escalation {'TRIGGERED' if any(p[5] for p in phases) else 'not triggered'}", flush=True)


if __name__ == "__main__":
    main()
