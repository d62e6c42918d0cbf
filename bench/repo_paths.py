"""Puts the tests' Python helpers on the import path of a benchmark run by hand
(`python3 bench/x.py`): tests/replay (the replay server, its TLS front, replay.testkit) and
tests/e2e (the service process), the folders that ctest's PYTHONPATH holds for the tests.
Each benchmark imports this module first."""

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
for folder in (ROOT / "tests" / "e2e", ROOT / "tests" / "replay"):
    if str(folder) not in sys.path:
        sys.path.insert(1, str(folder))
