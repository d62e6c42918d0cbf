"""The process as a host sees it: framing, ordering, set-up, end of input, a closed stdout."""

import os
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from service import BINARY, ServiceTest

UNKNOWN = '{"id": %s, "ok": false, "error": "unknown method: nosuch"}'


class Framing(ServiceTest):
    def test_a_complete_line_is_answered_without_waiting_for_more_input(self):
        service = self.start()
        service.send_raw(b'{"id":1,"method":"nosuch"}\n{"id":2,"meth')
        self.assertEqual(service.read_line(5), UNKNOWN % 1)
        service.send_raw(b'od":"nosuch"}')  # last line, no line feed
        self.assertIsNone(service.read_line(0.3))
        service.proc.stdin.close()
        self.assertEqual(service.read_line(5), UNKNOWN % 2)
        self.assertEqual(service.close(), 0)

    def test_blank_and_invalid_lines_get_no_answer(self):
        service = self.start()
        lines = [b"", b"   ", b"\t", b"not json", b'{"id": 1', b"\xff\xfe{}", b"\xef\xbb\xbf{}",
                 b"[" * 100000 + b"]" * 100000, b'{"id":3,"method":"nosuch"}']
        service.send_raw(b"\n".join(lines) + b"\n")
        self.assertEqual(service.read_line(10), UNKNOWN % 3)
        self.assertIsNone(service.read_line(0.3))

    def test_answers_come_in_request_order(self):
        service = self.start()
        service.send_raw(b"".join(b'{"id":%d,"method":"nosuch"}\n' % i for i in range(500)))
        for i in range(500):
            self.assertEqual(service.read_line(10), UNKNOWN % i)

    def test_ids_and_params_as_sent(self):
        service = self.start()
        cases = [
            ('{"method":"nosuch"}', UNKNOWN % "null"),
            ('{"id":123456789012345678901234567890,"method":"nosuch"}',
             UNKNOWN % "123456789012345678901234567890"),
            ('{"id":{"a":[1,2.0,"\\u00e9"]},"method":"nosuch"}', UNKNOWN % '{"a": [1, 2.0, "\\u00e9"]}'),
            ('{"id":5,"method":"quote","params":[]}', '{"id": 5, "ok": false, "error": "\'ticker\'"}'),
            ('{"id":6,"method":"quote"}', '{"id": 6, "ok": false, "error": "\'ticker\'"}'),
            ('[1, 2]', '{"id": null, "ok": false, "error": "request must be a JSON object"}'),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                service.send(line)
                self.assertEqual(service.read_line(10), expected)


class Lifecycle(ServiceTest):
    def test_end_of_input_exits_zero_and_writes_nothing_else(self):
        service = self.start()
        service.send('{"id":1,"method":"nosuch"}')
        self.assertEqual(service.read_line(5), UNKNOWN % 1)
        self.assertEqual(service.close(), 0)

    def test_no_request_no_output(self):
        proc = subprocess.run([BINARY], input=b"", capture_output=True, timeout=10)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"", b""))

    def test_closed_stdout_ends_the_process_quietly(self):
        service = self.start()
        service.proc.stdout.close()
        # Enough answers to fill any pipe buffer, then the write fails and the
        # process ends, possibly before it has read all of this.
        try:
            service.send_raw(b'{"id":1,"method":"nosuch"}\n' * 5000)
            service.proc.stdin.close()
        except BrokenPipeError:
            pass
        self.assertEqual(service.proc.wait(10), 0)
        self.assertEqual(service.proc.stderr.read(), b"")


class SetUp(ServiceTest):
    def test_cache_folder_is_created_with_its_parents(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp) / "a" / "b" / "cache"
            service = self.start(cache_dir=str(folder))
            self.assertEqual(service.call({"id": 1, "method": "nosuch"})["error"], "unknown method: nosuch")
            self.assertTrue(folder.is_dir())

    def test_default_cache_folder_is_under_home(self):
        with tempfile.TemporaryDirectory() as home:
            env = {k: v for k, v in os.environ.items() if k != "PORTFOLIO_YF_CACHE_DIR"}
            env["HOME"] = home
            proc = subprocess.run([BINARY], input=b'{"id":1,"method":"nosuch"}\n', env=env,
                                  capture_output=True, timeout=10)
            self.assertEqual(proc.stdout.decode(), UNKNOWN % 1 + "\n")
            self.assertTrue((Path(home) / ".tolvani" / "marketdata-cache").is_dir())

    def test_failed_set_up_answers_every_request_until_it_works(self):
        with tempfile.TemporaryDirectory() as tmp:
            blocker = Path(tmp) / "blocker"
            blocker.write_text("a file where a folder should be")
            service = self.start(cache_dir=str(blocker / "cache"))
            for i in range(2):
                answer = service.call({"id": i, "method": "nosuch"})
                self.assertFalse(answer["ok"])
                self.assertIn("cannot create cache folder", answer["error"])
                self.assertIn("Not a directory", answer["error"])
            blocker.unlink()
            self.assertEqual(service.call({"id": 9, "method": "nosuch"})["error"], "unknown method: nosuch")

    def test_empty_cache_folder_setting_is_an_unusable_path(self):
        service = self.start(cache_dir="")
        answer = service.call({"id": 1, "method": "nosuch"})
        self.assertEqual(answer["error"], "cannot create cache folder '': No such file or directory")

    def test_bad_base_url_is_a_set_up_failure(self):
        service = self.start(base_url="ftp://127.0.0.1:1")
        answer = service.call({"id": 1, "method": "nosuch"})
        self.assertEqual(answer["error"], "PORTFOLIO_YF_BASE_URL must start with http:// or https://")

    def test_unusable_settings_answer_every_request_at_once_with_their_text(self):
        with tempfile.TemporaryDirectory() as tmp:
            fifo = Path(tmp) / "roots.pem"
            os.mkfifo(fifo)  # no writer: a reader that opened it to wait would wait for ever
            seconds = "%s must be a whole number of seconds from 1 to 86400 (a day), not '%s'"
            cases = [
                ({"PORTFOLIO_YF_CA_BUNDLE": str(fifo)},
                 f"PORTFOLIO_YF_CA_BUNDLE must name a regular file, not a FIFO: '{fifo}'"),
                ({"PORTFOLIO_YF_CA_BUNDLE": tmp},
                 f"PORTFOLIO_YF_CA_BUNDLE must name a regular file, not a directory: '{tmp}'"),
                ({"PORTFOLIO_YF_STALL_TIMEOUT": "9223372036854775807"},
                 seconds % ("PORTFOLIO_YF_STALL_TIMEOUT", "9223372036854775807")),
                ({"PORTFOLIO_YF_STALL_TIMEOUT": "86401"}, seconds % ("PORTFOLIO_YF_STALL_TIMEOUT", "86401")),
                ({"PORTFOLIO_YF_TRANSFER_TIMEOUT": "0"}, seconds % ("PORTFOLIO_YF_TRANSFER_TIMEOUT", "0")),
                ({"PORTFOLIO_YF_BASE_URL": "http://user:secret@exa mple.com"},
                 "PORTFOLIO_YF_BASE_URL is not a well-formed address: 'http://exa mple.com'"),
            ]
            for env, error in cases:
                with self.subTest(env=env):
                    service = self.start(env=env)
                    for i in range(2):
                        started = time.monotonic()
                        answer = service.call({"id": i, "method": "quote", "params": {"ticker": "AAPL"}},
                                              timeout=5)
                        self.assertEqual(answer, {"id": i, "ok": False, "error": error})
                        self.assertLess(time.monotonic() - started, 2)
                    self.assertEqual(service.close(), 0)

    def test_a_log_file_that_cannot_be_opened_is_warned_of_once_at_start_up(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = [
                {"name": "missing folder", "log": f"{tmp}/missing/x.log", "reason": "No such file or directory"},
                {"name": "a folder", "log": tmp, "reason": "Is a directory"},
                {"name": "a usable file", "log": f"{tmp}/exchanges.log", "reason": None},
            ]
            for case in cases:
                with self.subTest(case["name"]):
                    service = self.start(env={"PORTFOLIO_YF_LOG": case["log"]})
                    warning = ""
                    if case["reason"]:
                        # Before any request has been sent.
                        warning = service.stderr_line()
                        self.assertEqual(warning, f"marketdata-service: warning: cannot open log file "
                                                  f"'{case['log']}': {case['reason']}; the exchanges are not "
                                                  f"logged\n")
                    # The service goes on, and standard output holds nothing but the answers.
                    self.assertTrue(service.call({"id": 1, "method": "quote", "params": {"ticker": "AAPL"}})["ok"])
                    service.proc.stdin.close()
                    self.assertEqual(service.proc.wait(10), 0)
                    self.assertEqual(service.proc.stdout.read(), b"")
                    self.assertEqual(service.proc.stderr.read().decode(), "")
                    if not case["reason"]:
                        self.assertIn("/v8/finance/chart/AAPL", Path(case["log"]).read_text())


if __name__ == "__main__":
    unittest.main()
