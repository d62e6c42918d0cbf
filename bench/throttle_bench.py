#!/usr/bin/env python3
"""The service against a throttling Yahoo, in three cases side by side, each in a fresh service
process (empty cache folder) and against a replay server of its own (tests/replay/README.md,
"Throttling"):

a. Storm, then healed limits. The replay server answers every request 429 while the bench sends
   quote_bulk requests of four symbols (max_retries 0) and asks the service's own `diagnostics`
   after each, until its breaker is open (at most 150 s). Then the server throttles with healed
   limits (HEALED_LIMITS: chart 240 a minute with burst 20, quoteSummary 60 a minute with burst
   10, cookie, consent and crumb 60 a minute with burst 10, no escalation); the bench waits out
   the breaker's cool-down (its secondsToRetry, plus a second) and writes a portfolio refresh at
   once, three lines before reading any answer: quote_bulk of 40 symbols, history_bulk of 40,
   profile_bulk of 20 (its default concurrency and max_retries). Reported: the refresh's wall
   time, from writing the lines to the last answer; the least time the limits allow for the
   requests answered, the methods answered one after another as the service answers its lines
   (the sum of each method's least time, from the throttle counters read as each answer
   arrives), beside the least time of the whole window as if they had run side by side; their
   ratio (target at most 1.5); failed entries; the share of 429 answers.
b. One wave, then no limits. After one quote answered normally, a history_bulk of 10 symbols
   during which the first three chart requests (in flight together: history_bulk sends 8 side
   by side) are answered 429, then nothing is throttled; the same lines carry a history_bulk of
   100 symbols, so it starts as soon as the first is answered. Reported: the time from the end
   of the wave (the last 429 answered: its request's arrival in the replay server's log plus the
   latency every answer waits) to the end of the 100-symbol history_bulk (target at most 5 s),
   that request's own wall time, and its wall time in a fresh process that never saw a 429.
c. Sustained limits: a morning's work, history_bulk of 100 symbols, then profile_bulk of 40
   symbols at concurrency 20 (default max_retries), against LIMITS: chart 60 a minute,
   quoteSummary 10 a minute, both with burst 10; cookie, consent and crumb 10 a minute with
   burst 5; after 20 requests answered 429 within a minute every request is refused for
   5 minutes. For each method: the wall time, the least time the limits allow for the requests
   that were answered (per class, the requests beyond the tokens the bucket held when the method
   started, at the class's rate; the slowest class counts), their ratio, the failed symbols, the
   share of 429 answers among all requests and whether the escalation began; at the end, the
   same for both methods, and the least time of the whole job done perfectly (one request per
   symbol and profile: 90 s + 180 s with the defaults). Targets: no failed symbol, ratio of both
   at most 1.3, under 10 % 429s, no escalation.

With --answer-before-storm, case a's process gets a quote_bulk of the same four symbols
answered normally before the storm: the storm then finds a process that Yahoo has answered,
which has a rate to learn a pace from, instead of one whose first answers are 429s.

Every case has --timeout seconds (default 15 minutes); a case that runs out of it is reported
as timed out and the next case runs. The end is a table of every figure with its target.

--plain runs the same requests against the replay server without limits, to compare with the
service's speed when Yahoo does not throttle: (a) the refresh alone, (b) the 100-symbol
history_bulk alone, (c) as above.

Every symbol of a request is distinct (the service asks a repeated one once). The history
symbols are the recorded charts that have bars, then synthetic ten-year charts (S000, S001, ...;
W000, ... for the wave of b) registered with the replay server; the quote symbols Q000, ... have
synthetic one-year charts; the profile symbols P000, ... are answered by scenario rules with the
whole recorded quoteSummary of AAPL, QQQ and 0P000071W8.TO in turn.
--symbols, --profiles, --concurrency and --runs are those of case c.

Usage: throttle_bench.py [BINARY] [--cases a,b,c] [--plain] [--symbols 100] [--profiles 40]
                         [--concurrency 20] [--latency 0.05] [--runs 1] [--timeout 900]
                         [--answer-before-storm]
BINARY defaults to build-release/marketdata-service, else build-test/marketdata-service.
"""

import argparse
import dataclasses
import json
import statistics
import subprocess
import sys
import time

import repo_paths  # puts tests/e2e and tests/replay on the import path

import service
import yahoo_replay
from profile_bulk_bench import distinct_profiles
from history_bench import synthetic_chart

LIMITS = {
    "chart": {"rate": 60, "burst": 10},
    "quoteSummary": {"rate": 10, "burst": 10},
    "session": {"rate": 10, "burst": 5},
    "escalation": {"after": 20, "window": 60, "seconds": 300},
}
# Case a: the limits once the storm is over, four to six times those of LIMITS and no escalation.
HEALED_LIMITS = {
    "chart": {"rate": 240, "burst": 20},
    "quoteSummary": {"rate": 60, "burst": 10},
    "session": {"rate": 60, "burst": 10},
}
CLASSES = ("chart", "quoteSummary", "session", "other")
TARGET_RATIO = 1.3
TARGET_429_SHARE = 0.10
TARGET_REFRESH_RATIO = 1.5
TARGET_AFTER_WAVE = 5.0
CASE_TIMEOUT = 900.0
STORM_SECONDS = 150.0  # case a: the storm ends when the breaker opens, or after this long
STORM_PAUSE = 0.25  # seconds between the storm's quote_bulk requests
STORM_TICKERS = ["AAPL", "MSFT", "QQQ", "TSLA"]
REFRESH_QUOTES, REFRESH_HISTORY, REFRESH_PROFILES = 40, 40, 20
WAVE_SYMBOLS, WAVE_429S, AFTER_WAVE_SYMBOLS = 10, 3, 100


class CaseTimeout(Exception):
    """The case ran out of its time; the message says what it was waiting for."""


@dataclasses.dataclass
class Row:
    """One line of the final table: a figure, what was measured, its target and whether it was
    met (None: a figure without a target)."""
    case: str
    figure: str
    measured: str
    target: str = "-"
    met: bool | None = None


def default_binary():
    for build in ("build-release", "build-test"):
        path = repo_paths.ROOT / build / "marketdata-service"
        if path.exists():
            return str(path)
    sys.exit("no marketdata-service in build-release/ or build-test/; give its path")


def history_symbols(count):
    """Recorded charts with bars first (CAPIO.ST is the delisted placeholder), then synthetic."""
    recorded = [s for s in yahoo_replay.CHART_RECORDINGS if s != "CAPIO.ST"][:count]
    synthetic = [f"S{i:03d}" for i in range(count - len(recorded))]
    return recorded, synthetic


def quote_symbols(count):
    """Distinct quote symbols Q000, Q001, ... (a repeated symbol is asked once) and their
    synthetic one-year charts."""
    tickers = [f"Q{i:03d}" for i in range(count)]
    return tickers, {t: synthetic_chart(t, 260) for t in tickers}


# --- talking to the service within a case's time

def left(deadline):
    return max(0.0, deadline - time.monotonic())


def read_answer(svc, deadline, waiting_for):
    """The next answer line of the service, parsed; CaseTimeout when none comes by deadline."""
    line = svc.read_line(left(deadline))
    if line is None:
        if time.monotonic() < deadline:
            raise RuntimeError(f"the service ended without answering {waiting_for}")
        raise CaseTimeout(f"no answer to {waiting_for}")
    return json.loads(line)


def call(svc, request, deadline):
    svc.send(request)
    return read_answer(svc, deadline, request["method"])


def write_at_once(svc, requests):
    """Writes every request line in one write, before any answer is read, as a host refreshing
    a portfolio does."""
    svc.send_raw(b"".join((json.dumps(r) + "\n").encode() for r in requests))


def answers_by_id(svc, requests, start, deadline, on_answer=None):
    """Reads one answer per request, written at perf_counter time start: {id: (answer,
    perf_counter time, wall clock time)}. on_answer(answer) runs as each arrives, before the next
    is read. A CaseTimeout says which answers had come, and when."""
    methods = {r["id"]: f"{r['method']} {len(r['params']['tickers'])}" for r in requests}
    got = {}
    while len(got) < len(requests):
        waiting = ", ".join(m for i, m in methods.items() if i not in got)
        try:
            answer = read_answer(svc, deadline, waiting)
        except CaseTimeout as err:
            answered = "".join(f"; {methods[i]} answered at {at - start:.1f} s" for i, (_, at, _) in got.items())
            raise CaseTimeout(f"{err} {time.perf_counter() - start:.0f} s after writing it{answered}") from None
        got[answer.get("id")] = (answer, time.perf_counter(), time.time())
        if on_answer is not None:
            on_answer(answer)
    return got


def stop(svc):
    """Ends the service's input; a service still busy (a case out of time) is killed after
    10 s."""
    try:
        svc.close()
    except subprocess.TimeoutExpired:
        pass  # Service.close has killed it


def breaker(svc, deadline):
    return call(svc, {"id": 0, "method": "diagnostics"}, deadline)["result"]["breaker"]


# --- counting failures and least times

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


def answered_429(before, after):
    """429 answers between two snapshots: from the buckets, and during an escalation."""
    return sum(delta(before, after, n, "throttled") + delta(before, after, n, "refused") for n in CLASSES)


def history_failures(answer, count):
    """(failed symbols, the first reason): a failed history_bulk fails all of its symbols."""
    if not answer.get("ok"):
        return count, answer.get("error")
    missing = [t for t in answer["result"]["tickers"] if t not in answer["result"]["results"]]
    return len(missing), (f"{missing[0]}: no result" if missing else None)


def profile_failures(answer, count):
    """The same for a list of entries (profile_bulk, quote_bulk)."""
    if not answer.get("ok"):
        return count, answer.get("error")
    failed = [e for e in answer["result"] if not e["ok"]]
    return len(failed), (f"{failed[0]['ticker']}: {failed[0]['error']}" if failed else None)


def ratio_of(wall, least):
    return wall / least if least else float("inf")


def by_endpoint(seen):
    counts = {}
    for r in seen:
        counts[r["endpoint"]] = counts.get(r["endpoint"], 0) + 1
    return ", ".join(f"{k} {n}" for k, n in sorted(counts.items()))


# --- case a: storm, then healed limits

def storm(svc, replay, deadline):
    """Sends quote_bulk requests into 429s until the service's breaker is open; its breaker
    object, or None when it did not open within STORM_SECONDS."""
    request = {"id": 1, "method": "quote_bulk", "params": {"tickers": STORM_TICKERS, "max_retries": 0}}
    start = time.monotonic()
    sent, state = 0, {"state": "closed"}
    while time.monotonic() - start < STORM_SECONDS:
        call(svc, request, deadline)
        sent += 1
        time.sleep(STORM_PAUSE)  # a host polling its quotes, not a loop as fast as answers come
        state = breaker(svc, deadline)
        if state["state"] == "open":
            print(f"  storm: breaker open after {time.monotonic() - start:.1f} s, {sent} quote_bulk requests, "
                  f"{len(replay.requests())} HTTP requests; {state}", flush=True)
            return state
    print(f"  storm: breaker still {state['state']} after {STORM_SECONDS:.0f} s, {sent} quote_bulk requests, "
          f"{len(replay.requests())} HTTP requests", flush=True)
    return None


def case_storm(args, deadline):
    recorded, synthetic = history_symbols(REFRESH_HISTORY)
    quotes, charts = quote_symbols(REFRESH_QUOTES)
    charts.update({s: synthetic_chart(s, 2520) for s in synthetic})
    profiles, profile_rules = distinct_profiles(REFRESH_PROFILES)
    healed = {"charts": charts, "throttle": HEALED_LIMITS, "rules": profile_rules}
    refresh = [
        {"id": 11, "method": "quote_bulk", "params": {"tickers": quotes}},
        {"id": 12, "method": "history_bulk", "params": {"tickers": recorded + synthetic}},
        {"id": 13, "method": "profile_bulk", "params": {"tickers": profiles}},
    ]
    failures = {11: lambda a: profile_failures(a, REFRESH_QUOTES),
                12: lambda a: history_failures(a, REFRESH_HISTORY),
                13: lambda a: profile_failures(a, REFRESH_PROFILES)}
    storm_scenario = {"charts": charts, "rules": [{"kind": "throttle"}]}
    answered_first = args.plain or args.answer_before_storm
    rows = []
    unlimited = {"charts": charts, "rules": profile_rules}
    with yahoo_replay.ReplayServer(service.FIXTURES, scenarios=unlimited if answered_first else storm_scenario,
                                   latency=args.latency) as replay:
        svc = service.Service(base_url=replay.base_url)
        try:
            call(svc, {"id": 0, "method": "warm_up"}, deadline)  # starts the process and its client
            if not args.plain:
                if args.answer_before_storm:
                    answer = call(svc, {"id": 1, "method": "quote_bulk", "params": {"tickers": STORM_TICKERS}},
                                  deadline)
                    print(f"  before the storm: quote_bulk {len(STORM_TICKERS)} answered, failed "
                          f"{profile_failures(answer, len(STORM_TICKERS))[0]}", flush=True)
                    replay.set_scenario(storm_scenario)
                print("  storm: every request answered 429", flush=True)
                opened = storm(svc, replay, deadline)
                rows.append(Row("a", "breaker opened by the storm", "yes" if opened else "no", "yes",
                                opened is not None))
                replay.set_scenario(healed)
                print(f"  healed limits: {HEALED_LIMITS}", flush=True)
                if opened:
                    wait = opened.get("secondsToRetry", 0) + 1.0
                    if wait > left(deadline):
                        raise CaseTimeout(f"the breaker's cool-down of {wait:.0f} s")
                    print(f"  waiting {wait:.0f} s for the breaker's cool-down", flush=True)
                    time.sleep(wait)
                    print(f"  breaker now {breaker(svc, deadline)}", flush=True)
            replay.reset_counts()
            snapshots = [replay.throttle_counts()]
            print(f"  refresh: quote_bulk {REFRESH_QUOTES}, history_bulk {REFRESH_HISTORY}, "
                  f"profile_bulk {REFRESH_PROFILES}, written at once", flush=True)
            start = time.perf_counter()
            write_at_once(svc, refresh)
            try:
                got = answers_by_id(svc, refresh, start, deadline, lambda _: snapshots.append(replay.throttle_counts()))
            except CaseTimeout as err:
                raise CaseTimeout(f"{err}; the replay server saw {by_endpoint(replay.requests())}") from None
            wall = max(at for _, at, _ in got.values()) - start
            seen = replay.requests()
        finally:
            stop(svc)

    failed = 0
    for request in refresh:
        answer, at, _ = got[request["id"]]
        count, reason = failures[request["id"]](answer)
        failed += count
        print(f"  {request['method']} {len(request['params']['tickers'])}: answered at {at - start:.1f} s; "
              f"failed {count}" + (f" (first: {reason})" if reason else ""), flush=True)
    rows.append(Row("a", "refresh wall time", f"{wall:.1f} s"))
    rows.append(Row("a", "refresh failed entries", str(failed), "0", failed == 0))
    line = f"  refresh: wall {wall:.1f} s; {len(seen)} requests ({by_endpoint(seen)}); failed entries {failed}"
    if args.plain:
        print(line, flush=True)
        return rows
    before, after = snapshots[0], snapshots[-1]
    # The service answers its lines one after another: each method's least time from the
    # tokens left when the one before it was answered.
    in_order = sum(least_time(a, b)[0] for a, b in zip(snapshots, snapshots[1:]))
    side_by_side, per_class = least_time(before, after)
    refused = answered_429(before, after)
    ratio = ratio_of(wall, in_order)
    print(line, flush=True)
    classes = ", ".join(f"{n} {delta(before, after, n, 'allowed')} answered: {s:.1f} s" for n, s in per_class.items())
    print(f"  limits allow at least {in_order:.1f} s answered one method after another "
          f"({side_by_side:.1f} s side by side: {classes}); ratio {ratio:.2f} (target <= {TARGET_REFRESH_RATIO}); "
          f"429 answers {refused} / {len(seen)} requests = {refused / max(1, len(seen)) * 100:.1f} %", flush=True)
    rows.append(Row("a", "refresh least time allowed, in order", f"{in_order:.1f} s"))
    rows.append(Row("a", "refresh wall / least time", f"{ratio:.2f}", f"<= {TARGET_REFRESH_RATIO}",
                    ratio <= TARGET_REFRESH_RATIO))
    rows.append(Row("a", "refresh 429 answers / requests",
                    f"{refused} / {len(seen)} = {refused / max(1, len(seen)) * 100:.1f} %"))
    return rows


# --- case b: one wave, then no limits

def case_wave(args, deadline):
    recorded, synthetic = history_symbols(AFTER_WAVE_SYMBOLS)
    wave_symbols = [f"W{i:03d}" for i in range(WAVE_SYMBOLS)]
    charts = {s: synthetic_chart(s, 2520) for s in synthetic + wave_symbols}
    after_wave = {"id": 22, "method": "history_bulk", "params": {"tickers": recorded + synthetic}}
    rows = []
    with yahoo_replay.ReplayServer(service.FIXTURES, scenarios={"charts": charts}, latency=args.latency) as replay:
        if not args.plain:
            rows += wave_process(args, replay, charts, after_wave, deadline)
        replay.set_scenario({"charts": charts})
        replay.reset_counts()
        svc = service.Service(base_url=replay.base_url)
        try:
            call(svc, {"id": 0, "method": "warm_up"}, deadline)
            start = time.perf_counter()
            answer = call(svc, after_wave, deadline)
            plain_wall = time.perf_counter() - start
        finally:
            stop(svc)
    count, reason = history_failures(answer, AFTER_WAVE_SYMBOLS)
    print(f"  history_bulk {AFTER_WAVE_SYMBOLS} in a process without 429: wall {plain_wall:.2f} s; "
          f"{len(replay.requests())} requests; failed symbols {count}" + (f" (first: {reason})" if reason else ""),
          flush=True)
    rows.append(Row("b", f"history_bulk {AFTER_WAVE_SYMBOLS}, process without 429", f"{plain_wall:.2f} s"))
    return rows


def wave_process(args, replay, charts, after_wave, deadline):
    """The wave and the 100 symbols after it, in one fresh process."""
    wave = {"id": 21, "method": "history_bulk", "params": {"tickers": [f"W{i:03d}" for i in range(WAVE_SYMBOLS)]}}
    svc = service.Service(base_url=replay.base_url)
    try:
        call(svc, {"id": 0, "method": "warm_up"}, deadline)
        # An answer first: the wave comes to a process that Yahoo has answered, not one whose
        # first answers are refusals.
        call(svc, {"id": 1, "method": "quote", "params": {"ticker": "AAPL"}}, deadline)
        replay.set_scenario({"charts": charts,
                             "rules": [{"kind": "throttle", "endpoint": "chart", "times": WAVE_429S}]})
        replay.reset_counts()
        print(f"  wave: history_bulk {WAVE_SYMBOLS}, its first {WAVE_429S} chart requests answered 429, "
              f"then history_bulk {AFTER_WAVE_SYMBOLS}, written at once", flush=True)
        start = time.perf_counter()
        write_at_once(svc, [wave, after_wave])
        try:
            got = answers_by_id(svc, [wave, after_wave], start, deadline)
        except CaseTimeout as err:
            raise CaseTimeout(f"{err}; the replay server saw {by_endpoint(replay.requests())}") from None
        statuses = call(svc, {"id": 0, "method": "diagnostics"}, deadline)["result"]["traffic"]["chart"]["statuses"]
    finally:
        stop(svc)
    seen = replay.requests()
    charts_seen = [r for r in seen if r["endpoint"] == "chart"]
    wave_end = max(r["time"] for r in charts_seen[:WAVE_429S]) + args.latency
    (wave_answer, wave_at, _), (answer, at, at_clock) = got[21], got[22]
    since_wave = at_clock - wave_end
    own = at - wave_at
    wave_failed, wave_reason = history_failures(wave_answer, WAVE_SYMBOLS)
    failed, reason = history_failures(answer, AFTER_WAVE_SYMBOLS)
    print(f"  wave: answered after {wave_at - start:.2f} s, {statuses['429']} chart answers 429 seen by the "
          f"service; failed symbols {wave_failed}" + (f" (first: {wave_reason})" if wave_reason else ""), flush=True)
    print(f"  history_bulk {AFTER_WAVE_SYMBOLS} after the wave: wall {own:.2f} s, ended {since_wave:.2f} s after "
          f"the last 429 (target <= {TARGET_AFTER_WAVE:.0f} s); {len(seen)} requests in all ({by_endpoint(seen)}); "
          f"failed symbols {failed}" + (f" (first: {reason})" if reason else ""), flush=True)
    return [Row("b", "429 answers in the wave", str(statuses["429"]), str(WAVE_429S), statuses["429"] == WAVE_429S),
            Row("b", "failed symbols", str(wave_failed + failed), "0", wave_failed + failed == 0),
            Row("b", f"end of the wave to end of history_bulk {AFTER_WAVE_SYMBOLS}", f"{since_wave:.2f} s",
                f"<= {TARGET_AFTER_WAVE:.0f} s", since_wave <= TARGET_AFTER_WAVE),
            Row("b", f"history_bulk {AFTER_WAVE_SYMBOLS} after the wave", f"{own:.2f} s")]


# --- case c: sustained limits

def run_phase(label, svc, replay, request, failed_of, deadline):
    """Times one request and reads what the replay server saw meanwhile."""
    log_start = len(replay.requests())
    before = replay.throttle_counts()
    print(f"{label}: started", flush=True)
    start = time.perf_counter()
    answer = call(svc, request, deadline)
    wall = time.perf_counter() - start
    after = replay.throttle_counts()
    seen = replay.requests()[log_start:]
    failed, reason = failed_of(answer)
    line = f"{label}: wall {wall:.1f} s; {len(seen)} requests ({by_endpoint(seen)}); failed symbols {failed}"
    if reason:
        line += f" (first: {reason})"
    print(line, flush=True)
    if before is None:
        return wall, failed
    least, per_class = least_time(before, after)
    refused = answered_429(before, after)
    share = refused / len(seen) if seen else 0.0
    escalations = after["escalations"] - before["escalations"]
    ratio = ratio_of(wall, least)
    bucket_429 = sum(delta(before, after, n, "throttled") for n in CLASSES)
    classes = ", ".join(f"{n} {delta(before, after, n, 'allowed')} answered: {s:.1f} s" for n, s in per_class.items())
    print(f"  limits allow at least {least:.1f} s ({classes}); ratio {ratio:.2f} (target <= {TARGET_RATIO})",
          flush=True)
    escalation_left = f", refusing for another {after['escalation_left']:.0f} s" if after["escalation_left"] else ""
    print(f"  429 answers {refused} / {len(seen)} requests = {share * 100:.1f} % "
          f"(target < {TARGET_429_SHARE * 100:.0f} %; from buckets {bucket_429}, "
          f"during escalation {refused - bucket_429}); "
          f"escalation {'TRIGGERED' if escalations else 'not triggered'} by this method{escalation_left}", flush=True)
    return wall, failed, least, refused, len(seen), escalations


def one_run(replay, history, profiles, args, deadline):
    """history_bulk then profile_bulk in one fresh service process (empty cache folder)."""
    svc = service.Service(base_url=replay.base_url)
    try:
        call(svc, {"id": 0, "method": "warm_up"}, deadline)  # starts the process and its client, no request
        return [run_phase(f"history_bulk {args.symbols} symbols", svc, replay, history,
                          lambda answer: history_failures(answer, args.symbols), deadline),
                run_phase(f"profile_bulk {args.profiles} symbols, concurrency {args.concurrency}",
                          svc, replay, profiles, lambda answer: profile_failures(answer, args.profiles), deadline)]
    finally:
        stop(svc)


def summary(phases, job_least):
    """Prints the figures of both methods together and returns them as rows of the table."""
    wall = sum(p[0] for p in phases)
    least = sum(p[2] for p in phases)
    refused, total = sum(p[3] for p in phases), sum(p[4] for p in phases)
    failed = sum(p[1] for p in phases)
    escalated = any(p[5] for p in phases)
    ratio, share = ratio_of(wall, least), refused / max(1, total)
    print(f"both: wall {wall:.1f} s; limits allow {least:.1f} s for the requests answered "
          f"(ratio {ratio:.2f}), {job_least:.1f} s for the whole job done "
          f"(ratio {ratio_of(wall, job_least):.2f}); failed symbols {failed}; "
          f"429 answers {refused} / {total} = {share * 100:.1f} %; "
          f"escalation {'TRIGGERED' if escalated else 'not triggered'}", flush=True)
    return [Row("c", "both methods: wall / least time", f"{ratio:.2f}", f"<= {TARGET_RATIO}", ratio <= TARGET_RATIO),
            Row("c", "429 answers / requests", f"{refused} / {total} = {share * 100:.1f} %",
                f"< {TARGET_429_SHARE * 100:.0f} %", share < TARGET_429_SHARE),
            Row("c", "escalation", "triggered" if escalated else "not triggered", "not triggered", not escalated),
            Row("c", "failed symbols", str(failed), "0", failed == 0)]


def case_sustained(args, deadline):
    recorded, synthetic = history_symbols(args.symbols)
    tickers, rules = distinct_profiles(args.profiles)
    scenario = {"charts": {s: synthetic_chart(s, 2520) for s in synthetic}, "rules": rules}
    if not args.plain:
        scenario["throttle"] = LIMITS
    history = {"id": 1, "method": "history_bulk", "params": {"tickers": recorded + synthetic}}
    profiles = {"id": 2, "method": "profile_bulk", "params": {"tickers": tickers, "concurrency": args.concurrency}}
    if not args.plain:
        print(f"limits: {LIMITS}", flush=True)

    rows, history_walls, profile_walls = [], [], []
    with yahoo_replay.ReplayServer(service.FIXTURES, scenarios=scenario, latency=args.latency) as replay:
        if args.plain:
            # Without limits the replay server's own rendering of the 10-year charts would be a
            # good part of the time; a first run fills its render cache, as history_bench does.
            print("warm-up run (fills the replay server's render cache, not counted)", flush=True)
            one_run(replay, history, profiles, args, deadline)
        for run in range(args.runs):
            if args.runs > 1:
                print(f"run {run + 1} of {args.runs}", flush=True)
            if not args.plain:
                replay.clear_scenarios()  # full buckets, no escalation
            replay.reset_counts()
            phases = one_run(replay, history, profiles, args, deadline)
            history_walls.append(phases[0][0])
            profile_walls.append(phases[1][0])
            label = "c" if args.runs == 1 else f"c run {run + 1}"
            if args.plain:
                rows.append(Row(label, "both methods: wall", f"{phases[0][0] + phases[1][0]:.1f} s"))
                rows.append(Row(label, "failed symbols", str(phases[0][1] + phases[1][1]), "0",
                                phases[0][1] + phases[1][1] == 0))
            else:
                rows += [dataclasses.replace(row, case=label)
                         for row in summary(phases, job_least_time(args.symbols, args.profiles))]
    if args.runs > 1:
        print(f"median of {args.runs} runs: history_bulk {statistics.median(history_walls):.2f} s "
              f"(min {min(history_walls):.2f}, max {max(history_walls):.2f}), "
              f"profile_bulk {statistics.median(profile_walls):.2f} s "
              f"(min {min(profile_walls):.2f}, max {max(profile_walls):.2f})", flush=True)
    return rows


# --- the run

CASES = {"a": ("storm, then healed limits", case_storm),
         "b": ("one wave, then no limits", case_wave),
         "c": ("sustained limits", case_sustained)}


def run_case(name, args):
    title, run = CASES[name]
    print(f"case {name}: {title}{' (replay server without limits)' if args.plain else ''}", flush=True)
    start = time.monotonic()
    try:
        rows = run(args, start + args.timeout)
    except CaseTimeout as err:
        print(f"case {name}: TIMED OUT after {args.timeout:.0f} s ({err})", flush=True)
        rows = [Row(name, "case finished", f"timed out ({err})", f"within {args.timeout:.0f} s", False)]
    print(f"case {name}: {time.monotonic() - start:.0f} s in all", flush=True)
    return rows


def print_table(rows):
    header = Row("case", "figure", "measured", "target", None)
    cells = [(r.case, r.figure, r.measured, r.target, "met" if r is header else
              {True: "yes", False: "NO", None: "-"}[r.met]) for r in [header, *rows]]
    widths = [max(len(c[i]) for c in cells) for i in range(5)]
    print("summary", flush=True)
    for c in cells:
        print("  " + "  ".join(text.ljust(width) for text, width in zip(c, widths)).rstrip(), flush=True)


def case_list(text):
    names = [n.strip() for n in text.split(",") if n.strip()]
    unknown = [n for n in names if n not in CASES]
    if unknown or not names:
        raise argparse.ArgumentTypeError(f"cases are {', '.join(CASES)}, separated by commas: {text!r}")
    return names


def main():
    parser = argparse.ArgumentParser(description="The service against a throttling Yahoo: cases a, b, c "
                                                 "(see the module's documentation).")
    parser.add_argument("binary", nargs="?")
    parser.add_argument("--cases", type=case_list, default=list(CASES), help="which cases, e.g. a,c (default all)")
    parser.add_argument("--plain", action="store_true", help="the replay server without limits")
    parser.add_argument("--symbols", type=int, default=100, help="case c: history_bulk symbols (distinct)")
    parser.add_argument("--profiles", type=int, default=40, help="case c: profile_bulk symbols")
    parser.add_argument("--concurrency", type=int, default=20, help="case c: profile_bulk concurrency")
    parser.add_argument("--latency", type=float, default=0.05, help="seconds added to every response")
    parser.add_argument("--runs", type=int, default=1, help="case c: fresh service processes, one after another")
    parser.add_argument("--timeout", type=float, default=CASE_TIMEOUT, help="seconds each case may take")
    parser.add_argument("--answer-before-storm", action="store_true",
                        help="case a: one quote_bulk answered normally before the storm")
    args = parser.parse_args()
    service.BINARY = args.binary or default_binary()

    print(f"{service.BINARY}; replay server {'without limits' if args.plain else 'throttling'}, "
          f"{args.latency * 1000:.0f} ms per response; cases {','.join(args.cases)}", flush=True)
    start = time.monotonic()
    rows = []
    for name in args.cases:
        rows += run_case(name, args)
    print_table(rows)
    print(f"{time.monotonic() - start:.0f} s in all", flush=True)


if __name__ == "__main__":
    main()
