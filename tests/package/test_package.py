"""The Debian package: built by CPack from the build folder, unpacked into a temporary root; the
packaged binary must answer as the built one does, report the project version, and the package
must follow Debian's conventions. A build that ships (optimised, no sanitizer) must also pass
lintian and carry Debian's hardening. That a second build of the same source in other folders
gives the same package, byte for byte, is checked by test_readme, whose copy of the repository
builds one with the README's commands."""

import gzip
import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

BUILD = Path(os.environ["MDS_BUILD_DIR"])
SOURCE = Path(os.environ["MDS_SOURCE_DIR"])
BINARY = os.environ["MDS_BINARY"]
VERSION = os.environ["MDS_VERSION"]
MAINTAINER = os.environ["MDS_DEB_MAINTAINER"]
SHIPPING = (os.environ.get("MDS_BUILD_TYPE") in ("Release", "RelWithDebInfo", "MinSizeRel")
            and all(os.environ.get(option, "").upper() in ("", "OFF") for option in ("MDS_SANITIZE", "MDS_FUZZ")))
# Packages found by dpkg-shlibdeps from the libraries the binary links, and those the service
# reads files of at run time.
SHARED_LIBRARIES = ("libc6", "libstdc++6", "libgcc-s1", "libcurl4", "libsimdjson14", "libdeflate0", "libdate-tz3")
RUNTIME_FILES = ("tzdata", "ca-certificates")
shipping = unittest.skipUnless(SHIPPING, "checked on an optimised build without sanitizers, the kind that ships")
DOC = "usr/share/doc/marketdata-service"
REQUEST = b'{"id":1,"method":"nosuch"}\n'


def answer(binary: str) -> bytes:
    with tempfile.TemporaryDirectory(prefix="mds-pkg-") as cache:
        done = subprocess.run([binary], input=REQUEST, capture_output=True, timeout=30,
                              env={**os.environ, "PORTFOLIO_YF_CACHE_DIR": cache})
    assert done.returncode == 0, done.stderr
    return done.stdout


def run(*command, **kwargs) -> str:
    return subprocess.run(command, capture_output=True, text=True, check=True, **kwargs).stdout


def cpack(build: Path, out: Path) -> Path:
    """Packages the build folder into out; the path of the .deb."""
    subprocess.run(["cpack", "-G", "DEB", "--config", str(build / "CPackConfig.cmake"), "-B", str(out)],
                   check=True, capture_output=True, timeout=300)
    (deb,) = out.glob("marketdata-service_*.deb")
    return deb


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="mds-package-")
        cls.out = Path(cls._tmp.name)
        cls.deb = cpack(BUILD, cls.out / "deb")
        cls.root = cls.out / "root"
        subprocess.run(["dpkg-deb", "-x", str(cls.deb), str(cls.root)], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def field(self, name: str) -> str:
        return run("dpkg-deb", "--field", str(self.deb), name).strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "marketdata-service")
        self.assertEqual(self.field("Version").split("-")[0], VERSION)
        self.assertEqual(self.field("Maintainer"), MAINTAINER)
        for line in self.field("Description").splitlines():
            with self.subTest(description=line):
                self.assertLess(len(line), 80)
        depends = dict(re.fullmatch(r"(\S+)(?: \((.*)\))?", d).groups() for d in self.field("Depends").split(", "))
        # The shared libraries' packages carry the least version the binary needs.
        for package in SHARED_LIBRARIES:
            with self.subTest(package=package):
                self.assertRegex(depends.get(package) or "", r"^>= \S+")
        for package in RUNTIME_FILES:
            with self.subTest(package=package):
                self.assertIn(package, depends)
        # Each dependency is a package this system knows (it is installed here, as the build needs it).
        for name in depends:
            with self.subTest(installed=name):
                status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True, text=True)
                self.assertIn("install ok installed", status.stdout)

    def test_installed_files(self):
        self.assertTrue(os.access(self.root / "usr/bin/marketdata-service", os.X_OK))
        page = gzip.decompress((self.root / "usr/share/man/man1/marketdata-service.1.gz").read_bytes()).decode()
        self.assertIn(f"marketdata-service {VERSION}", page.splitlines()[0])
        copyright = (self.root / DOC / "copyright").read_text()
        self.assertIn("Copyright: 2026 The marketdata-service developers", copyright)
        changelog = gzip.decompress((self.root / DOC / "changelog.Debian.gz").read_bytes()).decode()
        self.assertTrue(changelog.startswith(f"marketdata-service ({VERSION}"), changelog)

    def test_packaged_binary_answers_as_the_built_one(self):
        packaged = str(self.root / "usr/bin/marketdata-service")
        expected = b'{"id": 1, "ok": false, "error": "unknown method: nosuch"}\n'
        self.assertEqual(answer(BINARY), expected)
        self.assertEqual(answer(packaged), expected)
        version = subprocess.run([packaged, "--version"], capture_output=True, text=True, check=True).stdout
        self.assertEqual(version.splitlines()[0], f"marketdata-service {VERSION}")

    @shipping
    def test_lintian_reports_no_error_or_warning(self):
        # lintian leaves a cache folder in the temporary folder: this test's, which goes with it.
        scratch = self.out / "lintian"
        scratch.mkdir()
        done = subprocess.run(["lintian", "--pedantic", "--no-cfg", str(self.deb)], capture_output=True, text=True,
                              timeout=300, env={**os.environ, "TMPDIR": str(scratch)})
        self.assertNotRegex(done.stdout, r"(?m)^[EW]: ", done.stdout)
        self.assertIn(done.returncode, (0, 2), done.stdout + done.stderr)

    @shipping
    def test_binary_is_hardened(self):
        binary = str(self.root / "usr/bin/marketdata-service")
        dynamic = run("readelf", "--dynamic", "--wide", binary)
        self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW")
        self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags:.*\bNOW\b.*\bPIE\b")
        self.assertRegex(run("readelf", "--file-header", binary), r"Type:\s+DYN")
        self.assertIn("GNU_RELRO", run("readelf", "--program-headers", "--wide", binary))
        imported = run("nm", "--dynamic", "--undefined-only", binary)
        self.assertRegex(imported, r"\b__\w+_chk\b")  # fortified C library calls
        self.assertIn("__stack_chk_fail", imported)


if __name__ == "__main__":
    unittest.main()
