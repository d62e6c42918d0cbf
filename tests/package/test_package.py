"""The Debian package: built by CPack from the build folder, unpacked into a temporary root; the
packaged binary must answer as the built one does, report the project version, and the package
must name its runtime dependencies."""

import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

BUILD = Path(os.environ["MDS_BUILD_DIR"])
BINARY = os.environ["MDS_BINARY"]
VERSION = os.environ["MDS_VERSION"]
RUNTIME = ("libcurl4", "libsimdjson14", "libdeflate0", "libdate-tz3", "tzdata", "ca-certificates")
REQUEST = b'{"id":1,"method":"nosuch"}\n'


def answer(binary: str) -> bytes:
    done = subprocess.run([binary], input=REQUEST, capture_output=True, timeout=30,
                          env={**os.environ, "PORTFOLIO_YF_CACHE_DIR": tempfile.mkdtemp(prefix="mds-pkg-")})
    assert done.returncode == 0, done.stderr
    return done.stdout


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="mds-package-")
        out = Path(cls._tmp.name)
        subprocess.run(["cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out / "deb")],
                       check=True, capture_output=True, timeout=300)
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                              check=True).stdout.strip()
        cls.deb = out / "deb" / f"marketdata-service_{VERSION}_{arch}.deb"
        cls.root = out / "root"
        subprocess.run(["dpkg-deb", "-x", str(cls.deb), str(cls.root)], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_control_fields(self):
        info = subprocess.run(["dpkg-deb", "--info", str(self.deb)], capture_output=True, text=True,
                              check=True).stdout
        self.assertRegex(info, rf"(?m)^ Package: marketdata-service$")
        self.assertRegex(info, rf"(?m)^ Version: {re.escape(VERSION)}$")
        depends = re.search(r"(?m)^ Depends: (.*)$", info).group(1)
        names = {d.split()[0] for d in depends.split(", ")}
        for package in RUNTIME:
            with self.subTest(package=package):
                self.assertIn(package, names)
        # Each dependency is a package this system knows (it is installed here, as the build needs it).
        for name in names:
            with self.subTest(installed=name):
                status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True, text=True)
                self.assertIn("install ok installed", status.stdout)

    def test_installed_files(self):
        self.assertTrue(os.access(self.root / "usr/bin/marketdata-service", os.X_OK))
        page = (self.root / "usr/share/man/man1/marketdata-service.1").read_text()
        self.assertIn(f"marketdata-service {VERSION}", page.splitlines()[0])

    def test_packaged_binary_answers_as_the_built_one(self):
        packaged = str(self.root / "usr/bin/marketdata-service")
        expected = b'{"id": 1, "ok": false, "error": "unknown method: nosuch"}\n'
        self.assertEqual(answer(BINARY), expected)
        self.assertEqual(answer(packaged), expected)
        version = subprocess.run([packaged, "--version"], capture_output=True, text=True, check=True).stdout
        self.assertEqual(version.splitlines()[0], f"marketdata-service {VERSION}")


if __name__ == "__main__":
    unittest.main()
