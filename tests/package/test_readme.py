"""The commands of the README and of the docs beside it (docs/behaviour.md, docs/development.md),
run in the order a reader meets them, in a copy of the repository with no build folder, the way a
new user types them on a fresh Debian 12. Every command of their sh blocks either runs here or is
listed in RULES with the reason it does not (the test command itself, the sanitizer builds that the
test command makes after this one, tools it does not install). A command that starts a server (the
offline Yahoo, its TLS front) stays up for the commands after it in its block, as the reader's
second terminal would: the free port it picked takes the place of the pages' 8123, the values it
printed that of their <PLACEHOLDERS>. The links between the three pages must lead somewhere.
The longest benchmarks run with options that make them short. The package that
scripts/package.sh builds in the copy must be byte for byte the package of this build folder:
one commit, built in two folders, gives one package."""

import dataclasses
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path
from typing import Callable, Optional

from replay.testkit import parse_settings
from test_package import BUILD, MAINTAINER, SHIPPING, SOURCE, cpack, run

README = SOURCE / "README.md"
# The pages whose commands run, in the order a reader meets them: the front page, then the manual.
PAGES = [README, SOURCE / "docs" / "behaviour.md", SOURCE / "docs" / "development.md"]
QUOTE = b'{"id": 1, "method": "quote", "params": {"ticker": "AAPL"}}\n'


@dataclasses.dataclass
class Command:
    line: int  # where its page has it
    text: str  # as written, continuation lines joined
    output: list[str]  # the output the page shows for it (after a "$ " prompt)
    block: int
    page: Optional[Path] = None

    @property
    def bare(self) -> str:
        """The command without its comment and with single spaces."""
        return " ".join(re.sub(r"(^|\s)# .*$", "", self.text).split())


def readme_commands(text: str) -> list[Command]:
    """The commands of a page's sh blocks, in order. A block written with "$ " prompts holds
    commands on the prompted lines and their output on the lines after them."""
    commands = []
    lines = text.splitlines()
    block, i = -1, 0
    while i < len(lines):
        if lines[i] != "```sh":
            i += 1
            continue
        block += 1
        end = lines.index("```", i + 1)
        body = lines[i + 1:end]
        prompted = any(line.startswith("$ ") for line in body)
        j = 0
        while j < len(body):
            start, line = i + 2 + j, body[j]
            if prompted and not line.startswith("$ "):
                commands[-1].output.append(line)
                j += 1
                continue
            line = line[2:] if prompted else line
            while line.endswith("\\") and j + 1 < len(body):
                j += 1
                line = line[:-1] + " " + body[j].strip()
            if line.strip():
                commands.append(Command(start, line, [], block))
            j += 1
        i = end + 1
    return commands


def page_commands() -> list[Command]:
    """The commands of every page, in the order of PAGES; blocks are numbered across the pages, so
    that a server never outlives the page it was started on."""
    commands, blocks = [], 0
    for page in PAGES:
        found = readme_commands(page.read_text())
        for command in found:
            command.page = page
            command.block += blocks
        blocks = max([blocks] + [c.block + 1 for c in found])
        commands += found
    return commands


def where(command: Command) -> str:
    return f"{command.page.relative_to(SOURCE)}:{command.line}"


def heading_anchor(heading: str) -> str:
    """The anchor a Markdown heading gets (GitHub's rule): lower case, punctuation dropped, blanks
    as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(page: Path) -> set[str]:
    text = re.sub(r"(?ms)^```.*?^```", "", page.read_text())
    return {heading_anchor(m.group(1)) for m in re.finditer(r"(?m)^#+ (.+)$", text)}


def local_links(page: Path) -> list[tuple[int, str]]:
    """The links of a page that lead to a file of the repository or an anchor, with their lines
    (code blocks and code spans aside)."""
    links, in_code = [], False
    for number, line in enumerate(page.read_text().splitlines(), 1):
        if line.startswith("```"):
            in_code = not in_code
            continue
        if in_code:
            continue
        for target in re.findall(r"\]\(([^)\s]+)\)", re.sub(r"`[^`]*`", "", line)):
            if not re.match(r"[a-z]+:", target):
                links.append((number, target))
    return links


@dataclasses.dataclass
class Run:
    """Run the command; it must end with one of the statuses in `ok`."""
    stdin: bytes = b""
    ok: tuple = (0,)
    extra: str = ""  # options that make a long run short
    rewrite: Optional[Callable[[str], str]] = None
    installed: bool = False  # the command of the installed package: build-release/ on PATH
    check: Optional[Callable[[unittest.TestCase, Command, str], None]] = None
    timeout: float = 600


@dataclasses.dataclass
class Serve:
    """Start the command as a server, on a free port, for the commands after it in its block;
    `values` reads the substitutions from the lines it printed, or None until it has them."""
    values: Callable[[list[str]], Optional[dict]]
    port_option: str = ""


@dataclasses.dataclass
class NotRun:
    why: str


def no_output(test, command, stdout):
    test.assertEqual(stdout, "")


def the_output_shown(test, command, stdout):
    test.assertEqual(stdout.splitlines(), command.output)


def answered(test, command, stdout):
    (line,) = stdout.splitlines()
    test.assertRegex(line, r'^\{"id": 1, "ok": ')


def answered_as_shown(test, command, stdout):
    # The page shows this answer in the json block that follows its request.
    (line,) = stdout.splitlines()
    test.assertIn("\n" + line + "\n", command.page.read_text())


def searched(test, command, stdout):
    answers = [json.loads(line) for line in stdout.splitlines()]
    test.assertEqual([[r["symbol"] for r in a["result"]["results"]] for a in answers],
                     [["MNTN.L"], ["0P0000XTS7"]], stdout)


def answered_with_a_price(test, command, stdout):
    test.assertRegex(stdout, r'^\{"id": 1, "ok": true, "result": \{"ticker": "AAPL", "price": [0-9.]+')


def the_package_named(test, command, stdout):
    path = stdout.strip().splitlines()[-1]
    test.assertTrue(path.endswith("/" + command.text.split("# ")[1].strip()), stdout)
    test.assertTrue(Path(path).is_file(), path)


def simulated(command: str) -> str:
    # The package is checked as apt would install it, without installing it on this machine.
    return command.replace("apt install ", "apt install --simulate ", 1)


def lists_tsla_without_splits(test, command, stdout):
    test.assertRegex(stdout, r"(?m)^\s+TSLA\b")
    test.assertIn("no split series", stdout)


def the_check_report(test, command, stdout):
    test.assertRegex(stdout, r"(?m)^result: +(ok|failed)$")


def replay_base_url(lines):
    values = parse_settings(lines[:1])
    if "PORTFOLIO_YF_BASE_URL" in values:
        return {"http://127.0.0.1:8123": values["PORTFOLIO_YF_BASE_URL"]}
    return None


def tls_front_values(lines):
    values = parse_settings(lines)
    if "CONNECT_TO" in values and "CA_BUNDLE" in values:
        return {"<CONNECT_TO>": values["CONNECT_TO"], "<CA_BUNDLE>": values["CA_BUNDLE"]}
    return None


SANITIZERS = "the test command runs the sanitizer builds after this build's tests"
# Each command of the pages (without its comment) matches one of these, in full.
RULES = [
    (r"\./scripts/run\.sh", Run(check=no_output, timeout=1800)),
    (r"\./scripts/test\.sh", NotRun("the test command, which runs this test")),
    (r"scripts/sanitize\.sh (address|thread)", NotRun(SANITIZERS)),
    (r"MDS_TSAN_TESTS='[^']+' scripts/sanitize\.sh thread", NotRun(SANITIZERS)),
    (r"printf '[^']+' \| (PORTFOLIO_YF_BASE_URL=http://127\.0\.0\.1:8123 )?\./scripts/run\.sh 2>/dev/null",
     Run(check=the_output_shown)),
    (r"scripts/package\.sh", Run(check=the_package_named)),
    (r"apt install \./build-release/\S+\.deb", Run(rewrite=simulated)),
    (r"scripts/replay-server( --scenario \S+| --record \S+)?", Serve(replay_base_url, port_option=" --port 0")),
    (r"PORTFOLIO_YF_BASE_URL=http://127\.0\.0\.1:8123 python3 examples/host\.py --service "
     r"build-release/marketdata-service", Run()),
    (r"PORTFOLIO_YF_BASE_URL=http://127\.0\.0\.1:8123 build-release/marketdata-service",
     Run(stdin=QUOTE, check=answered)),
    (r"printf '[^']+' \| PORTFOLIO_YF_BASE_URL=http://127\.0\.0\.1:8123 build-release/marketdata-service",
     Run(check=answered_as_shown)),
    (r"printf '%s\\n' ('[^']+' )+\| PORTFOLIO_YF_BASE_URL=http://127\.0\.0\.1:8123 build-release/marketdata-service",
     Run(check=searched)),
    (r"scripts/replay-server --list", Run(check=lists_tsla_without_splits)),
    # This machine may have no way to Yahoo: the check then reports its failure, status 1.
    (r"marketdata-service --check", Run(ok=(0, 1), installed=True, check=the_check_report, timeout=120)),
    (r"scripts/setup\.sh --test", Run()),
    (r"cmake -S \. -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DMDS_BENCHMARKS=ON",
     Run()),
    (r"ninja -C build-release", Run(timeout=1800)),
    (r"build-release/bench/(writer|startup|pacing)_bench", Run()),
    (r"build-release/bench/chart_bench", Run(extra=" --benchmark_filter=BM_DecodeChart")),
    (r"python3 bench/(quote|profile_bulk|endless_body|long_line|search)_bench\.py build-release/marketdata-service", Run()),
    (r"python3 bench/dividends_bulk_bench\.py build-release/marketdata-service", Run(extra=" --runs 1")),
    (r"python3 bench/history_bench\.py build-release/marketdata-service", Run(extra=" --requests 20 --rounds 1")),
    (r"python3 bench/quote_bulk_bench\.py build-release/marketdata-service",
     Run(extra=" --runs 1 --memory-symbols 100")),
    (r"python3 bench/throttle_bench\.py build-release/marketdata-service( --plain)?",
     Run(extra=" --cases b,c --symbols 12 --profiles 2")),
    (r"python3 tests/replay/tls_rig\.py", Serve(tls_front_values)),
    (r"PORTFOLIO_YF_CONNECT_TO='<CONNECT_TO>' PORTFOLIO_YF_CA_BUNDLE='<CA_BUNDLE>' "
     r"build-release/marketdata-service", Run(stdin=QUOTE, check=answered_with_a_price)),
    (r"scripts/fuzz\.sh .*", NotRun("needs clang (scripts/setup.sh --fuzz) and runs for minutes per target")),
    (r"python3 tests/soak/soak\.py build-release/marketdata-service", Run(extra=" --requests 2000")),
    (r"python3 tests/soak/soak\.py build-asan/marketdata-service --requests 2000", NotRun(SANITIZERS)),
    (r'python3 tests/soak/soak\.py \S+ --requests 2000 --wrapper "valgrind [^"]+"',
     NotRun("needs valgrind, which the test command does not install")),
]


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def differences(first: Path, second: Path, work: Path) -> str:
    """The members of two .deb files that differ, and the listings of the data that differs."""
    lines = []
    for deb in (first, second):
        (work / deb.parent.name).mkdir()
        run("ar", "x", str(deb.resolve()), cwd=work / deb.parent.name)
    for member in sorted(p.name for p in (work / first.parent.name).iterdir()):
        a, b = work / first.parent.name / member, work / second.parent.name / member
        if a.read_bytes() != b.read_bytes():
            lines.append(f"{member} differs")
            if ".tar" in member:
                lines += ["  " + l for l in (run("tar", "-tvf", str(a)) + run("tar", "-tvf", str(b))).splitlines()]
    return "\n".join(lines)


def rule_of(command: Command):
    matches = [step for pattern, step in RULES if re.fullmatch(pattern, command.bare)]
    return matches[0] if len(matches) == 1 else None


def copy_of_the_repository(into: Path) -> Path:
    """The repository's files as the checkout has them (uncommitted changes included), without
    build folders or anything git ignores."""
    repo = into / "repo"
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=SOURCE,
                            capture_output=True)
    if listed.returncode == 0:
        names = [n for n in listed.stdout.decode().split("\0") if n and (SOURCE / n).is_file()]
        for name in names:
            (repo / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(SOURCE / name, repo / name, follow_symlinks=False)
    else:  # a copy of the repository without its history, as CI tests
        shutil.copytree(SOURCE, repo, symlinks=True,
                        ignore=lambda folder, names: [n for n in names if n == "__pycache__"
                                                      or (Path(folder) == SOURCE and n.startswith("build"))])
    return repo


class Server:
    """A command of a page that serves until its input closes, with what it printed."""

    def __init__(self, command: str, cwd: Path, env: dict, step: Serve):
        self.proc = subprocess.Popen(["bash", "-c", "exec " + command + step.port_option], cwd=cwd, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.lines = []
        self.values = None
        ready = threading.Event()

        def read():  # until the server ends, so that it never blocks on a full pipe
            for line in self.proc.stdout:
                self.lines.append(line.rstrip("\n"))
                if self.values is None:
                    self.values = step.values(self.lines)
                    if self.values is not None:
                        ready.set()
            ready.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        ready.wait(60)

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(10)
        self.proc.stdout.close()


def lower_priority():
    # The pages' builds and benchmarks run beside other tests: those keep their timing.
    os.nice(10)


class ReadmeCommandsTest(unittest.TestCase):
    def test_every_command_has_a_rule(self):
        commands = page_commands()
        self.assertGreater(len(commands), 10)
        for page in PAGES:
            with self.subTest(page=page.name):
                self.assertTrue(any(c.page == page for c in commands), "a page without commands")
        for command in commands:
            with self.subTest(at=where(command), command=command.bare):
                self.assertIsNotNone(rule_of(command), "no rule, or more than one, matches this command")
        for pattern, _ in RULES:
            with self.subTest(rule=pattern):
                self.assertTrue(any(re.fullmatch(pattern, c.bare) for c in commands), "a rule no command needs")

    def test_links_between_the_pages_lead_somewhere(self):
        for page in PAGES:
            links = local_links(page)
            self.assertTrue(links, page)
            for line, target in links:
                with self.subTest(at=f"{page.relative_to(SOURCE)}:{line}", link=target):
                    path, _, anchor = target.partition("#")
                    linked = (page.parent / path).resolve() if path else page
                    self.assertTrue(linked.exists(), "no such file")
                    if anchor:
                        self.assertIn(anchor, anchors(linked), "no such heading")

    def test_anchors_follow_the_heading_rule(self):
        for heading, anchor in [("Wire protocol", "wire-protocol"), ("Two commands (fresh Debian 12, as root)",
                                                                     "two-commands-fresh-debian-12-as-root"),
                                ("Running the service against a local Yahoo over TLS and HTTP/2",
                                 "running-the-service-against-a-local-yahoo-over-tls-and-http2"),
                                ("The `diagnostics` method", "the-diagnostics-method")]:
            with self.subTest(heading=heading):
                self.assertEqual(heading_anchor(heading), anchor)

    @unittest.skipUnless(SHIPPING, "the README builds in Release, as an optimised build without sanitizers does")
    def test_commands_work_as_written_in_a_copy_of_the_repository(self):
        with tempfile.TemporaryDirectory(prefix="mds-readme-") as tmp:
            self._run_all(Path(tmp))

    def _run_all(self, tmp: Path):
        repo = copy_of_the_repository(tmp)
        name, _, address = MAINTAINER.rpartition(" <")
        # As a user's shell runs them: the scripts find their modules without the tests' PYTHONPATH.
        shell = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        env = {**shell, "PORTFOLIO_YF_CACHE_DIR": str(tmp / "cache"),
               # The copy has no history: the package takes the commit's time and author from here.
               "SOURCE_DATE_EPOCH": os.environ["SOURCE_DATE_EPOCH"], "DEBFULLNAME": name,
               "DEBEMAIL": address.rstrip(">")}
        installed_env = {**env, "PATH": f"{repo / 'build-release'}{os.pathsep}{env['PATH']}"}
        server, substitutions, block = None, {}, None
        try:
            for command in page_commands():
                if command.block != block:
                    if server:
                        server.stop()
                    server, substitutions, block = None, {}, command.block
                step = rule_of(command)
                if isinstance(step, NotRun) or step is None:
                    continue
                text = command.bare
                for placeholder, value in substitutions.items():
                    text = text.replace(placeholder, value)
                with self.subTest(at=where(command), command=command.bare):
                    if isinstance(step, Serve):
                        if server:
                            server.stop()
                        server = Server(text, repo, env, step)
                        substitutions = server.values or {}
                        self.assertIsNotNone(server.values, "\n".join(server.lines))
                        continue
                    if step.rewrite:
                        text = step.rewrite(text)
                    done = subprocess.run(["bash", "-c", text + step.extra], cwd=repo, input=step.stdin,
                                          env=installed_env if step.installed else env, capture_output=True,
                                          timeout=step.timeout, preexec_fn=lower_priority)
                    stdout, stderr = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
                    self.assertIn(done.returncode, step.ok, f"{text}\nstdout:\n{stdout[-3000:]}\nstderr:\n{stderr[-3000:]}")
                    if step.check:
                        step.check(self, command, stdout)
        finally:
            if server:
                server.stop()
        with self.subTest(check="the package of the copy is this build folder's package"):
            self._same_package(repo, tmp)

    def _same_package(self, repo: Path, tmp: Path):
        if (os.environ.get("MDS_BUILD_TYPE") != "Release" or os.environ.get("MDS_CXX_FLAGS")
                or os.environ.get("MDS_DEB_HOMEPAGE")):
            self.skipTest("this build folder is not configured as scripts/package.sh configures its own")
        (copied,) = (repo / "build-release").glob("marketdata-service_*.deb")
        built = cpack(BUILD, tmp / "deb")
        if sha256(copied) != sha256(built):
            work = tmp / "members"
            work.mkdir()
            self.fail("the two packages differ:\n" + differences(built, copied, work))


if __name__ == "__main__":
    unittest.main()
