"""The host goes away: a host that stops reading ends the process at once and quietly, even in
the middle of a long request; a host that only closes the process's input still gets every
answer. Any other failure to read the requests or write the answers is no host gone: exit
status 1 with its cause on standard error."""

import json
import os
import select
import subprocess
import tempfile
import time
import unittest

from service import BINARY, ServiceTest

SUMMARY = "quoteSummary"
# A bulk profile that would wait out throttling for minutes: ten retries, 1 s doubling to 16 s.
THROTTLED_BULK = {"id": 1, "method": "profile_bulk",
                  "params": {"tickers": ["AAPL", "QQQ"], "concurrency": 2, "max_retries": 10}}
# An answer line of about 250 KB, far more than a pipe holds.
LARGE = {"id": 1, "method": "history", "params": {"ticker": "TSLA"}}


class HostGone(ServiceTest):
    def wait_for(self, condition, what, timeout=30.0):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                self.fail(f"no {what} within {timeout} s")
            time.sleep(0.02)

    def assert_ends_quietly(self, service):
        # The bound only tells a hang from an exit: the work abandoned would take minutes.
        self.assertEqual(service.proc.wait(10), 0)
        self.assertEqual(service.proc.stderr.read(), b"")

    def close_output(self, service):
        service.proc.stdout.close()

    def close_both(self, service):
        service.proc.stdout.close()
        service.proc.stdin.close()

    def test_output_closed_while_a_large_answer_is_written(self):
        service = self.start()
        service.send(LARGE)
        # The answer has begun: the first bytes are in the pipe, the rest waits for room.
        fd = service.proc.stdout.fileno()
        self.assertTrue(select.select([fd], [], [], 30)[0])
        self.assertTrue(os.read(fd, 1024).startswith(b'{"id": 1, "ok": true, "result": {"ticker": "TSLA"'))
        self.close_output(service)
        self.assert_ends_quietly(service)

    def test_gone_while_a_bulk_profile_backs_off(self):
        cases = [("output closed", self.close_output), ("output and input closed", self.close_both)]
        for name, leave in cases:
            with self.subTest(name):
                self.replay.set_scenario([{"endpoint": SUMMARY, "kind": "throttle"}])
                self.replay.reset_counts()
                service = self.start()
                service.send(THROTTLED_BULK)
                # Both workers have been throttled once and are waiting to try again.
                self.wait_for(lambda: self.replay.count(endpoint=SUMMARY) >= 2, "throttled attempts")
                leave(service)
                self.assert_ends_quietly(service)

    def test_input_closed_while_a_bulk_profile_runs_still_answers_everything(self):
        self.replay.set_scenario([{"endpoint": SUMMARY, "delay": 0.3}])
        service = self.start()
        bulk = {"id": 1, "method": "profile_bulk", "params": {"tickers": ["AAPL", "QQQ", "0P000071W8.TO"]}}
        later = {"id": 2, "method": "quote", "params": {"ticker": "QQQ"}}
        service.send_raw((json.dumps(bulk) + "\n" + json.dumps(later) + "\n").encode())
        service.proc.stdin.close()
        first = json.loads(service.read_line(60))
        self.assertEqual(first["id"], 1)
        self.assertEqual([(e["ticker"], e["ok"]) for e in first["result"]],
                         [("AAPL", True), ("QQQ", True), ("0P000071W8.TO", True)])
        second = json.loads(service.read_line(30))
        self.assertEqual((second["id"], second["ok"]), (2, True))
        self.assertIsNone(service.read_line(1))  # nothing more, and the output ends
        self.assert_ends_quietly(service)


class StreamsFail(unittest.TestCase):
    def run_with(self, stdin, stdout) -> subprocess.CompletedProcess:
        with tempfile.TemporaryDirectory(prefix="mds-e2e-") as cache:
            env = {"PATH": os.environ.get("PATH", ""), "PORTFOLIO_YF_CACHE_DIR": cache}
            return subprocess.run([BINARY], stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, env=env,
                                  timeout=60)

    def test_failed_write_or_read_is_status_1_with_its_cause(self):
        with tempfile.TemporaryFile() as requests, open("/dev/full", "wb") as full:
            requests.write(b'{"id": 1, "method": "nosuch"}\n')
            requests.seek(0)
            done = self.run_with(requests, full)
        self.assertEqual((done.returncode, done.stderr.decode()),
                         (1, "marketdata-service: cannot write the answers to standard output: "
                             "No space left on device\n"))
        folder = os.open("/", os.O_RDONLY)
        try:
            done = self.run_with(folder, subprocess.DEVNULL)
        finally:
            os.close(folder)
        self.assertEqual((done.returncode, done.stderr.decode()),
                         (1, "marketdata-service: cannot read the requests from standard input: "
                             "Is a directory\n"))


if __name__ == "__main__":
    unittest.main()
