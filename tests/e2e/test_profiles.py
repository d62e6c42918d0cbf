"""profile and profile_bulk through the real binary against the replay server: the recorded
securities, Yahoo's cookie and crumb (fetched once, refreshed once, kept across restarts, both
consent flows) and throttling with real back-off."""

import json
import os
import stat
import tempfile
import unittest

from service import ServiceTest

NULL_LABELS = {"assetClass": None, "region": None, "size": None, "style": None}

AAPL = {"ticker": "AAPL", "name": "Apple Inc.", "category": None, "quoteType": "EQUITY",
        "sector": "Technology", "expenseRatio": None,
        "assetClass": "Equity", "region": "U.S.", "size": "Large", "style": None}
QQQ = {"ticker": "QQQ", "name": "Invesco QQQ Trust", "category": "Large Growth", "quoteType": "ETF",
       "sector": None, "expenseRatio": 0.002,
       "assetClass": "Equity", "region": "U.S.", "size": "Large", "style": "Growth"}
TD_FUND = {"ticker": "0P000071W8.TO", "name": "TD US Index e", "category": None, "quoteType": "MUTUALFUND",
           "sector": None, "expenseRatio": 0, "assetClass": "Equity", "region": None, "size": None, "style": None}
VFINX = {"ticker": "VFINX", "name": "Vanguard 500 Index Fund", "category": "Large Blend", "quoteType": "MUTUALFUND",
         "sector": None, "expenseRatio": 0.0014,
         "assetClass": "Equity", "region": "U.S.", "size": "Large", "style": "Blend"}
PROFILES = {p["ticker"]: p for p in (AAPL, QQQ, TD_FUND, VFINX)}

INVALID_CRUMB = {"finance": {"result": None, "error": {"code": "Unauthorized", "description": "Invalid Crumb"}}}


def profile(symbol, id=1):
    return {"id": id, "method": "profile", "params": {"ticker": symbol}}


def expired(cookie_line):
    """A Netscape cookie line whose expiry (the fifth field) lies in 2001."""
    fields = cookie_line.split("\t")
    fields[4] = "1000000000"
    return "\t".join(fields)


def bulk(tickers, id=1, **params):
    return {"id": id, "method": "profile_bulk", "params": {"tickers": tickers, **params}}


class Profiles(ServiceTest):
    def session_requests(self):
        return self.replay.count(endpoint="fc"), self.replay.count(endpoint="getcrumb")

    def test_recorded_securities(self):
        service = self.start()
        for symbol, expected in PROFILES.items():
            with self.subTest(symbol=symbol):
                self.assertEqual(service.call(profile(symbol)), {"id": 1, "ok": True, "result": expected})
        # One quoteSummary request per profile, all with the one crumb.
        summaries = [r for r in self.replay.requests() if r["endpoint"] == "quoteSummary"]
        self.assertEqual([r["symbol"] for r in summaries], list(PROFILES))
        self.assertEqual({r["query"]["crumb"] for r in summaries}, {self.replay.crumb})
        self.assertEqual({r["query"]["formatted"] for r in summaries}, {"false"})
        self.assertEqual(self.session_requests(), (1, 1))

    def test_failures_carry_yahoos_description(self):
        service = self.start()
        self.assertEqual(service.call(profile("NOPE")),
                         {"id": 1, "ok": False, "error": "Quote not found for symbol: NOPE"})
        answer = service.call(profile("ADH"))  # a live symbol without any of the modules
        self.assertFalse(answer["ok"])
        self.assertTrue(answer["error"].startswith("No fundamentals data found for any of the summaryTypes="))
        self.assertEqual(service.call({"id": 2, "method": "profile", "params": {}}),
                         {"id": 2, "ok": False, "error": "'ticker'"})

    def test_names_are_trimmed_and_escaped(self):
        body = {"quoteSummary": {"error": None, "result": [{
            "quoteType": {"quoteType": "EQUITY", "longName": "\u00a0Nestl\u00e9 S.A.\u00a0 ", "shortName": "NESTLE N"},
            "assetProfile": {"sector": "Consumer Defensive", "country": "Switzerland"},
            "price": {"marketCap": {"raw": 240000000000, "fmt": "240B"}}}]}}
        self.replay.set_scenario([{"endpoint": "quoteSummary", "symbol": "NESN.SW", "json": body}])
        service = self.start()
        service.send(profile("NESN.SW"))
        line = service.read_line()
        self.assertIn('"name": "Nestl\\u00e9 S.A."', line)
        self.assertEqual(json.loads(line)["result"], {
            "ticker": "NESN.SW", "name": "Nestl\u00e9 S.A.", "category": None, "quoteType": "EQUITY",
            "sector": "Consumer Defensive", "expenseRatio": None,
            "assetClass": "Equity", "region": "International", "size": "Large", "style": None})

    def test_twenty_workers_share_one_cookie_and_crumb(self):
        # Answers held a moment, so that the workers overlap.
        self.replay.set_scenario([{"endpoint": "quoteSummary", "delay": 0.2}])
        # 40 distinct symbols (repeats are asked once), the unknown ones not retried.
        unknown = [f"NOPE{i}" for i in range(36)]
        tickers = list(PROFILES) * 10 + unknown
        service = self.start()
        answer = service.call(bulk(tickers, concurrency=50))
        self.assertEqual(answer["result"][:40],
                         [{"ticker": t, "ok": True, "result": PROFILES[t]} for t in tickers[:40]])
        self.assertEqual(answer["result"][40:],
                         [{"ticker": t, "ok": False, "error": f"Quote not found for symbol: {t}"}
                          for t in unknown])
        self.assertEqual(self.session_requests(), (1, 1))
        self.assertEqual(self.replay.count(endpoint="quoteSummary"), len(set(tickers)))
        self.assertGreater(self.replay.max_in_flight(), 1)
        self.assertLessEqual(self.replay.max_in_flight(), 20)

    def test_refused_crumb_is_fetched_again_once_for_all_workers(self):
        service = self.start()
        self.assertTrue(service.call(profile("AAPL"))["ok"])
        self.assertEqual(self.session_requests(), (1, 1))
        # Yahoo now wants another crumb: every worker's first request is refused.
        self.replay.set_scenario(crumb="fresh0Crumb")
        answer = service.call(bulk(list(PROFILES) * 5, concurrency=20))
        self.assertTrue(all(entry["ok"] for entry in answer["result"]), answer)
        self.assertEqual(self.session_requests(), (2, 2))
        # Each distinct symbol once with the new crumb (repeats are asked once).
        served = [r for r in self.replay.requests() if r["endpoint"] == "quoteSummary"
                  and r["query"]["crumb"] == "fresh0Crumb"]
        self.assertEqual(len(served), len(PROFILES))

    def test_second_refusal_fails_without_another_refresh(self):
        self.replay.set_scenario([{"endpoint": "quoteSummary", "status": 401, "json": INVALID_CRUMB}])
        service = self.start()
        self.assertEqual(service.call(profile("AAPL")), {"id": 1, "ok": False, "error": "Invalid Crumb"})
        self.assertEqual(self.session_requests(), (2, 2))
        self.assertEqual(self.replay.count(endpoint="quoteSummary"), 2)

    def test_warm_cache_folder_reuses_cookie_and_crumb(self):
        with tempfile.TemporaryDirectory(prefix="mds-profiles-") as cache:
            first = self.start(cache_dir=cache)
            self.assertTrue(first.call(profile("AAPL"))["ok"])
            self.assertEqual(first.close(), 0)
            saved = os.path.join(cache, "yahoo-session.json")
            self.assertEqual(stat.S_IMODE(os.stat(saved).st_mode), 0o600)
            self.assertEqual(sorted(os.listdir(cache)), ["yahoo-session.json"])

            # The User-Agent that obtained the session is kept with it and used again.
            with open(saved, encoding="utf-8") as f:
                session = json.load(f)
            self.assertIn("Chrome/", session["userAgent"])
            session["userAgent"] = "Mozilla/5.0 (X11; Linux x86_64) saved"
            with open(saved, "w", encoding="utf-8") as f:
                json.dump(session, f)
            self.replay.reset_counts()
            second = self.start(cache_dir=cache)
            self.assertEqual(second.call(profile("QQQ")), {"id": 1, "ok": True, "result": QQQ})
            self.assertEqual(second.close(), 0)
            self.assertEqual(self.session_requests(), (0, 0))
            self.assertEqual({user_agent(r) for r in self.replay.requests()},
                             {"Mozilla/5.0 (X11; Linux x86_64) saved"})

            # Once the session cookie has expired, the next start asks again.
            with open(saved, encoding="utf-8") as f:
                session = json.load(f)
            session["cookies"] = [expired(line) if line.split("\t")[5] == "A3" else line
                                  for line in session["cookies"]]
            with open(saved, "w", encoding="utf-8") as f:
                json.dump(session, f)
            third = self.start(cache_dir=cache)
            self.assertTrue(third.call(profile("AAPL"))["ok"])
            self.assertEqual(self.session_requests(), (1, 1))

    def test_a_session_file_not_of_the_service_is_not_used(self):
        # A good planted file is used; each other is answered at once (a FIFO must not block)
        # and the requests go out without its User-Agent, cookie and crumb.
        def fifo(cache):
            os.mkfifo(os.path.join(cache, "yahoo-session.json"), 0o600)

        cases = [
            ("good", lambda cache: self.session_file(cache), "used"),
            ("CR LF in the User-Agent",
             lambda cache: self.session_file(cache, userAgent="Mozilla/5.0 planted\r\nX-Injected: yes"),
             "not used: bad userAgent"),
            ("a FIFO", fifo, "not used: not a regular file"),
            ("writable by others", lambda cache: os.chmod(self.session_file(cache), 0o606),
             "not used: writable by group or others"),
        ]
        self.replay.set_scenario(crumb="planted0Crumb")  # the planted crumb would be accepted
        for name, plant, status in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="mds-planted-") as cache:
                plant(cache)
                self.replay.reset_counts()
                service = self.start(cache_dir=cache)
                self.assertEqual(service.call(profile("AAPL")), {"id": 1, "ok": True, "result": AAPL})
                self.assertEqual(service.call({"id": 2, "method": "diagnostics"})["result"]["savedSession"],
                                 status)
                self.assertEqual(service.close(), 0)
                used = status == "used"
                self.assertEqual(self.session_requests(), (0, 0) if used else (1, 1))
                for record in self.replay.requests():
                    headers = {k.lower(): v for k, v in record["headers"].items()}
                    self.assertNotIn("x-injected", headers)
                    self.assertEqual("planted" in headers["user-agent"], used, headers["user-agent"])
                    if record["endpoint"] == "quoteSummary":
                        self.assertEqual("A3=planted" in headers.get("cookie", ""), used)
                # What the service saved in its place is its own.
                saved = os.lstat(os.path.join(cache, "yahoo-session.json"))
                self.assertTrue(stat.S_ISREG(saved.st_mode))
                self.assertEqual(stat.S_IMODE(saved.st_mode), 0o600)

    def test_the_exchange_log_never_holds_cookie_or_crumb(self):
        with tempfile.TemporaryDirectory(prefix="mds-log-") as folder:
            path = os.path.join(folder, "exchanges.log")
            service = self.start(cache_dir=os.path.join(folder, "cache"), env={"PORTFOLIO_YF_LOG": path})
            self.assertTrue(service.call(profile("AAPL"))["ok"])
            self.assertTrue(service.call({"id": 2, "method": "quote", "params": {"ticker": "QQQ"}})["ok"])
            self.assertEqual(service.close(), 0)
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
            with open(os.path.join(folder, "cache", "yahoo-session.json"), encoding="utf-8") as f:
                session = json.load(f)
        text = "\n".join(lines)
        self.assertNotIn(self.replay.crumb, text)
        for line in session["cookies"]:
            self.assertNotIn(line.split("\t")[6], text)
        self.assertNotIn("?", text)
        for path_part in ("/v1/test/getcrumb 200", "/v10/finance/quoteSummary/AAPL 200",
                          "/v8/finance/chart/QQQ 200"):
            self.assertTrue(any(f"GET " in l and path_part in l for l in lines), (path_part, lines))

    def test_first_answer_429_tries_the_other_user_agent_once(self):
        cases = [  # (throttled answers, the User-Agent classes asked with, ok, identity kept)
            (1, ["Chrome/", "compatible;"], True, "compatible"),
            (2, ["Chrome/", "compatible;"], False, "browser"),
        ]
        for times, agents, ok, kept in cases:
            with self.subTest(times=times):
                self.replay.set_scenario([{"endpoint": "chart", "kind": "throttle", "times": times}])
                self.replay.reset_counts()
                service = self.start()
                answer = service.call({"id": 1, "method": "quote", "params": {"ticker": "AAPL"}})
                self.assertEqual(answer["ok"], ok, answer)
                if not ok:
                    self.assertIn("Too Many Requests: Yahoo Finance is throttling requests", answer["error"])
                asked = [user_agent(r) for r in self.replay.requests()]
                self.assertEqual(len(asked), 2)
                for agent, part in zip(asked, agents):
                    self.assertIn(part, agent)
                identity = service.call({"id": 2, "method": "diagnostics"})["result"]["identity"]
                self.assertEqual(identity["userAgentClass"], kept)
        # A saved session keeps the identity that obtained it: no other User-Agent is tried.
        with tempfile.TemporaryDirectory(prefix="mds-profiles-") as cache:
            self.replay.clear_scenarios()
            self.assertTrue(self.start(cache_dir=cache).call(profile("AAPL"))["ok"])
            self.replay.set_scenario([{"endpoint": "chart", "kind": "throttle", "times": 1}])
            self.replay.reset_counts()
            answer = self.start(cache_dir=cache).call({"id": 1, "method": "quote", "params": {"ticker": "AAPL"}})
            self.assertIn("Too Many Requests", answer["error"])
            asked = [user_agent(r) for r in self.replay.requests()]
            self.assertEqual(len(asked), 1)
            self.assertIn("Chrome/", asked[0])

    def test_consent_flows(self):
        for auth, pages in (("consent2025", 6), ("consent2026", 7)):
            with self.subTest(auth=auth):
                self.replay.set_scenario(auth=auth)
                self.replay.reset_counts()
                service = self.start()
                self.assertEqual(service.call(profile("QQQ")), {"id": 1, "ok": True, "result": QQQ})
                self.assertEqual(self.session_requests(), (1, 1))
                self.assertEqual(self.replay.count(endpoint="consent"), pages)
                posts = [r for r in self.replay.requests() if r["method"] == "POST"]
                if auth == "consent2025":
                    self.assertEqual(len(posts), 1)
                    self.assertIn("csrfToken=", posts[0]["body"])
                    self.assertTrue(posts[0]["body"].endswith("agree=agree&agree=agree"))
                else:
                    self.assertEqual(posts, [])

    def test_unusable_crumbs_are_never_sent(self):
        cases = [
            ({"status": 429, "body": "Edge: Too Many Requests"}, "Too Many Requests"),
            ({"status": 200, "body": "Edge: Too Many Requests\r\n"}, "Too Many Requests"),
            ({"status": 200, "body": "<html><body>Will be right back</body></html>"}, "unusable crumb"),
            ({"status": 200, "body": ""}, "unusable crumb"),
            ({"status": 200, "json": {"finance": {"error": None}}}, "unusable crumb"),
        ]
        for rule, message in cases:
            with self.subTest(rule=rule):
                self.replay.set_scenario([{"endpoint": "getcrumb", "times": 1, **rule}])
                self.replay.reset_counts()
                service = self.start()
                answer = service.call(profile("AAPL"))
                self.assertFalse(answer["ok"])
                self.assertIn(message, answer["error"])
                self.assertEqual(self.replay.count(endpoint="quoteSummary"), 0)
                # The failed fetch is handed to the next request for a minute: no new fetch.
                again = service.call(profile("AAPL"))
                self.assertFalse(again["ok"])
                self.assertIn(message, again["error"])
                self.assertEqual(self.session_requests(), (1, 1))


def user_agent(request):
    return next(v for k, v in request["headers"].items() if k.lower() == "user-agent")


class Throttling(ServiceTest):
    def test_throttled_twice_then_served_after_real_waits(self):
        self.replay.set_scenario([{"endpoint": "quoteSummary", "symbol": "AAPL", "times": 2, "kind": "throttle"}])
        service = self.start()
        answer = service.call(bulk(["AAPL"]))
        self.assertEqual(answer["result"], [{"ticker": "AAPL", "ok": True, "result": AAPL}])
        times = [r["time"] for r in self.replay.requests() if r["endpoint"] == "quoteSummary"]
        self.assertEqual(len(times), 3)
        self.assertGreaterEqual(times[1] - times[0], 1.0)
        self.assertGreaterEqual(times[2] - times[1], 2.0)

    def test_no_retries_gives_the_throttling_failure_at_once(self):
        self.replay.set_scenario([{"endpoint": "quoteSummary", "symbol": "QQQ", "kind": "throttle"}])
        service = self.start()
        answer = service.call(bulk(["AAPL", "QQQ"], concurrency=2, max_retries=0))
        self.assertEqual(answer["result"][0], {"ticker": "AAPL", "ok": True, "result": AAPL})
        self.assertFalse(answer["result"][1]["ok"])
        # Throttled, or refused when it was the process's first answer.
        self.assertRegex(answer["result"][1]["error"],
                         r"^Too Many Requests: Yahoo Finance (is throttling requests|refuses this)")
        # Once, or twice when it was the first answer (the other User-Agent is tried once).
        self.assertIn(self.replay.count(endpoint="quoteSummary", symbol="QQQ"), (1, 2))

    def test_throttled_crumb_is_shared_and_kept_for_a_minute(self):
        # The crumb answer is slow and throttled: both workers wait for the one fetch and share
        # its failure, and their retries after the back-off get it too, without a new fetch.
        self.replay.set_scenario([{"endpoint": "getcrumb", "kind": "throttle", "delay": 0.5}])
        service = self.start()
        answer = service.call(bulk(["AAPL", "QQQ"], concurrency=2, max_retries=1))
        for entry in answer["result"]:
            self.assertFalse(entry["ok"])
            self.assertIn("Too Many Requests", entry["error"])
        self.assertEqual(self.replay.count(endpoint="getcrumb"), 1)

    def test_a_throttled_crumb_costs_at_most_two_fetches_a_minute(self):
        # 20 symbols, 20 workers, two attempts each (one retry after a back-off of 1-2 s): every
        # attempt after the first fetch gets its failure instead of a fetch of its own.
        self.replay.set_scenario([{"endpoint": "getcrumb", "kind": "throttle"}])
        service = self.start()
        tickers = [f"S{i}" for i in range(20)]
        answer = service.call(bulk(tickers, concurrency=20, max_retries=1), timeout=90)
        self.assertEqual(len(answer["result"]), 20)
        self.assertFalse(any(entry["ok"] for entry in answer["result"]))
        self.assertLessEqual(self.replay.count(endpoint="getcrumb"), 2)
        self.assertLessEqual(self.replay.count(endpoint="fc"), 2)

    def test_bad_params_fail_the_request(self):
        service = self.start()
        cases = [
            ({"concurrency": 0}, "'concurrency' must be at least 1, not 0"),
            ({"concurrency": None}, "'concurrency' must be a whole number, not null"),
            ({"max_retries": "many"}, "'max_retries' must be a whole number, not \"many\""),
        ]
        for params, error in cases:
            with self.subTest(params=params):
                self.assertEqual(service.call(bulk(["AAPL"], **params)), {"id": 1, "ok": False, "error": error})
        self.assertEqual(service.call({"id": 1, "method": "profile_bulk", "params": {}}),
                         {"id": 1, "ok": False, "error": "'tickers'"})
        self.assertEqual(service.call(bulk([])), {"id": 1, "ok": True, "result": []})
        self.assertEqual(self.replay.requests(), [])


if __name__ == "__main__":
    unittest.main()
