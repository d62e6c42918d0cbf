"""The exchange log (PORTFOLIO_YF_LOG) as a host meets it: a standard error that nobody reads holds
up no answer, and a log path that is not the user's own regular file is refused with a warning."""

import os
import tempfile
import threading
import time
from pathlib import Path

from service import ServiceTest

SYMBOLS = ["AAPL", "MSFT", "QQQ", "TSLA"]


class UnreadStderr(ServiceTest):
    def test_a_standard_error_nobody_reads_holds_up_no_answer(self):
        # Standard error is a pipe that this test never reads: its 64 KB fill after some 600 lines.
        service = self.start(env={"PORTFOLIO_YF_LOG": "stderr"})
        count = 2000
        requests = b"".join(b'{"id":%d,"method":"quote","params":{"ticker":"%s"}}\n'
                            % (i, SYMBOLS[i % len(SYMBOLS)].encode()) for i in range(count))
        # Sent from a thread while the answers are read here, so that neither pipe stalls the other.
        sender = threading.Thread(target=service.send_raw, args=(requests,), daemon=True)
        sender.start()
        deadline = time.monotonic() + 60
        for i in range(count):
            line = service.read_line(max(deadline - time.monotonic(), 0))
            self.assertIsNotNone(line, f"request {i} of {count} was not answered")
            self.assertIn('"ok": true', line)
            self.assertTrue(line.startswith('{"id": %d,' % i), line)
        sender.join(10)
        self.assertEqual(self.replay.count(endpoint="chart"), count)
        log = service.call({"id": "d", "method": "diagnostics"})["result"]["log"]
        self.assertTrue(log["enabled"])
        self.assertGreater(log["linesDropped"], 0)
        # The end waits only briefly for a log nobody takes.
        self.assertEqual(service.close(), 0)


class RefusedLogFile(ServiceTest):
    def test_a_log_path_that_is_not_the_users_own_regular_file_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            target = Path(tmp) / "someone-elses.log"
            target.write_text("kept line\n")
            os.symlink(target, Path(tmp) / "link.log")
            os.symlink(Path(tmp) / "not-yet.log", Path(tmp) / "dangling.log")
            fifo = Path(tmp) / "exchanges.fifo"
            os.mkfifo(fifo)
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            self.addCleanup(os.close, reader)
            cases = [
                {"name": "a link to a file", "log": f"{tmp}/link.log", "reason": "a symbolic link"},
                {"name": "a link to nothing yet", "log": f"{tmp}/dangling.log", "reason": "a symbolic link"},
                {"name": "a FIFO with a reader", "log": str(fifo), "reason": "not a regular file"},
            ]
            for case in cases:
                with self.subTest(case["name"]):
                    service = self.start(env={"PORTFOLIO_YF_LOG": case["log"]})
                    self.assertEqual(service.stderr_line(),
                                     f"marketdata-service: warning: cannot open log file '{case['log']}': "
                                     f"{case['reason']}; the exchanges are not logged\n")
                    answer = service.call({"id": 1, "method": "quote", "params": {"ticker": "AAPL"}})
                    self.assertTrue(answer["ok"], answer)
                    diagnostics = service.call({"id": 2, "method": "diagnostics"})["result"]
                    self.assertEqual(diagnostics["log"], {"enabled": False, "linesDropped": 0})
                    service.proc.stdin.close()
                    self.assertEqual(service.proc.wait(10), 0)
                    self.assertEqual(service.proc.stderr.read(), b"")  # the warning only, once
            self.assertEqual(target.read_text(), "kept line\n")
            self.assertFalse((Path(tmp) / "not-yet.log").exists())
            self.assertEqual(os.read(reader, 4096), b"")
