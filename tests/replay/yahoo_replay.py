#!/usr/bin/env python3
"""Local replay of the Yahoo Finance HTTP API for the market-data service's tests and benchmarks.

`ReplayServer` answers the chart, quoteSummary, v7 quote, cookie (fc.yahoo.com), consent and
getcrumb endpoints from the recordings in tests/fixtures/yahoo, on one http://127.0.0.1:<port>
base URL that stands in for every Yahoo host. Requests that carry a real Yahoo host name (through
the TLS front of tls_rig.py) are answered like that host: each host serves only its own paths,
cookies and redirects stay as recorded. Scenarios inject the failures Yahoo produces
(throttling, outages, broken transfers). README.md next to this file describes the scenario format.

This file is the entry point: the code is in the package replay/ beside it, one job per module
(README.md lists them), and the names its users import are re-exported here.

Script use: yahoo_replay.py --fixtures DIR [--scenarios FILE.json] [--latency SECONDS] [--frozen-clock]
prints "PORT <n>" and serves until its piped stdin reaches EOF, Ctrl-C or SIGTERM.
"""

import sys

from replay.chart import ChartQuery, ChartRecording
from replay.cli import main
from replay.consent import consent_step_key, rewrite_location, usable_cookie
from replay.fixtures import (AUTH_MODES, CHART_RECORDINGS, CONSENT_CHAINS, CRUMB_RECORDINGS, QUOTE_RECORDINGS,
                             QUOTE_SUMMARY_RECORDINGS, SEARCH_RECORDINGS, UNKNOWN_CHART_RECORDING, Fixtures, Recording,
                             default_fixtures_dir, load_recording)
from replay.responses import Delivery, Response
from replay.routing import ENDPOINTS, YAHOO_HOSTS, Request, classify, yahoo_host
from replay.scenario import Rule, Scenario
from replay.server import LocalServer, ReplayServer
from replay.throttle import Throttle, TokenBucket

__all__ = ["AUTH_MODES", "CHART_RECORDINGS", "CONSENT_CHAINS", "CRUMB_RECORDINGS", "ENDPOINTS",
           "QUOTE_RECORDINGS", "QUOTE_SUMMARY_RECORDINGS", "SEARCH_RECORDINGS", "UNKNOWN_CHART_RECORDING", "YAHOO_HOSTS",
           "ChartQuery", "ChartRecording", "Delivery", "Fixtures", "LocalServer", "Recording", "ReplayServer",
           "Request", "Response", "Rule", "Scenario", "Throttle", "TokenBucket", "classify",
           "consent_step_key", "default_fixtures_dir", "load_recording", "main", "rewrite_location",
           "usable_cookie", "yahoo_host"]

if __name__ == "__main__":
    sys.exit(main())
