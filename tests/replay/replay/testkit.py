"""What the tests, the servers here and the benchmarks share about the processes they start: a
clean environment for a child, the settings lines a server prints when it is ready, serving until
standard input closes, and a temporary folder that goes with the test that made it."""

from __future__ import annotations

import os
import re
import signal
import stat
import sys
import tempfile
import unittest

# Where the service finds Yahoo: only what a test gives it, never the caller's own settings.
ROUTING = ("PORTFOLIO_YF_BASE_URL", "PORTFOLIO_YF_CONNECT_TO", "PORTFOLIO_YF_CA_BUNDLE")
PROXIES = ("https_proxy", "http_proxy", "all_proxy")  # in either case
LOCAL = "127.0.0.1,localhost"
SETTING = re.compile(r"([A-Z][A-Z0-9_]*)[ =](.*)")


def clean_env(**settings: str) -> dict:
    """This process's environment for a child that talks to servers on 127.0.0.1, with
    `settings` added: no proxy (NO_PROXY names the local addresses), none of the service's
    routing variables, and no PYTHONPATH (a script finds its own modules, as when it is run by
    hand)."""
    env = {name: value for name, value in os.environ.items()
           if name.lower() not in PROXIES and name not in ROUTING and name != "PYTHONPATH"}
    env["NO_PROXY"] = env["no_proxy"] = LOCAL
    env.update(settings)
    return env


def parse_settings(lines) -> dict:
    """The settings in lines a server prints, "NAME value" or "NAME=value", as {NAME: value};
    other lines are left out."""
    matches = (SETTING.fullmatch(line.rstrip("\r\n")) for line in lines)
    return {m.group(1): m.group(2) for m in matches if m}


def read_settings(stream, *names: str) -> dict:
    """The settings a server writes first to `stream` (a text pipe), one line each of `names` in
    that order (see parse_settings); AssertionError showing the lines when they are not those."""
    lines = [stream.readline() for _ in names]
    settings = parse_settings(lines)
    if list(settings) != list(names):
        raise AssertionError(f"expected the settings {', '.join(names)}, got {lines!r}")
    return settings


def serve_until_stdin_closes() -> None:
    """Returns when standard input, a pipe, reaches its end (a parent that dies closes the pipe,
    so a server never outlives it); without a pipe (a terminal, /dev/null, none), on Ctrl-C.
    SIGTERM ends the process with status 0 (its `finally` blocks run)."""
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    try:
        if sys.stdin is None or not stat.S_ISFIFO(os.fstat(sys.stdin.fileno()).st_mode):
            signal.pause()
        else:
            while sys.stdin.buffer.read1(65536):
                pass
    except KeyboardInterrupt:
        pass


def temp_dir(test: unittest.TestCase, prefix: str = "mds-test-") -> str:
    """A new folder in the temporary folder, removed with all it holds when `test` ends (as its
    cleanup: passed, failed or errored)."""
    folder = tempfile.TemporaryDirectory(prefix=prefix)
    test.addCleanup(folder.cleanup)
    return folder.name
