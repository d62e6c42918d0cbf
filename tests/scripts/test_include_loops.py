"""scripts/include-loops on small source trees: which include chains it calls a loop."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "include-loops")


def run(files):
    """Runs the script on a tree of {path under src/: included paths}; (exit code, stdout)."""
    with tempfile.TemporaryDirectory() as root:
        for path, included in files.items():
            full = os.path.join(root, "src", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write("#pragma once\n#include <vector>\n")
                f.writelines(f'#include "{name}"\n' for name in included)
        done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout


class IncludeLoops(unittest.TestCase):
    def test_loops_are_found_through_headers_and_their_sources(self):
        cases = [
            ("a .cc including the header that includes its own",
             {"y/session.h": ["y/session_file.h"], "y/session_file.h": [],
              "y/session_file.cc": ["y/session_file.h", "y/session.h"]},
             "include loop: y/session.h -> y/session_file.h, y/session_file.cc -> y/session.h"),
            ("three headers in a ring",
             {"n/a.h": ["n/b.h"], "n/b.h": ["n/c.h"], "n/c.h": ["n/a.h"]},
             "include loop: n/a.h -> n/b.h, n/b.h -> n/c.h, n/c.h -> n/a.h"),
            ("across folders",
             {"p/x.cc": ["q/y.h"], "p/x.h": [], "q/y.cc": ["p/x.h"], "q/y.h": []},
             "include loop: p/x.cc -> q/y.h, q/y.cc -> p/x.h"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                code, out = run(files)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out.splitlines())

    def test_a_tree_without_loops_passes(self):
        cases = [
            ("a chain", {"a/x.h": ["a/y.h"], "a/y.h": ["a/z.h"], "a/z.h": []}),
            ("a source including its own header", {"a/x.h": [], "a/x.cc": ["a/x.h"]}),
            ("two files including a third", {"a/x.cc": ["b/z.h"], "a/y.cc": ["b/z.h"], "b/z.h": []}),
            ("an include of no file in src", {"a/x.h": ["gtest/gtest.h"]}),
        ]
        for name, files in cases:
            with self.subTest(name):
                code, out = run(files)
                self.assertEqual(code, 0, out)
                self.assertIn("no include loop", out)


if __name__ == "__main__":
    unittest.main()
