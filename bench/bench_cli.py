"""The command line that the latency benchmarks share: the binary, the latency the replay server
adds to every answer, the runs, and the TLS front; and how they print a duration."""

import argparse

import repo_paths  # noqa: F401 (puts tests/e2e and tests/replay on the import path)

import service


def latency_parser() -> argparse.ArgumentParser:
    """A parser with BINARY, --latency (seconds, 0.1), --runs (5) and --tls; a benchmark adds its own."""
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?")
    parser.add_argument("--latency", type=float, default=0.1)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--tls", action="store_true", help="through the TLS + HTTP/2 front")
    return parser


def parse(parser: argparse.ArgumentParser) -> argparse.Namespace:
    """The arguments, with the service's binary set to BINARY when it is given."""
    args = parser.parse_args()
    if args.binary:
        service.BINARY = args.binary
    return args


def ms(seconds: float) -> str:
    return f"{seconds * 1000:.0f} ms"
