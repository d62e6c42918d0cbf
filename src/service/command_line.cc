/*
 * Turns a single command-line option into a text and an exit status. Each text is built whole as a
 * string and then written in one go: version, help and check report to standard output, usage
 * errors to standard error. The version text and the check both go beyond fixed strings, the first
 * by loading the Yahoo settings from the environment and the second by running the connection
 * check. No state is kept between calls, but the build has to define MDS_VERSION or compilation
 * stops here.
 */
#include "service/command_line.h"

#include <cstdio>
#include <string_view>

#include "base/failure.h"
#include "json/parser.h"
#include "net/http.h"
#include "service/check.h"
#include "yahoo/client.h"

#ifndef MDS_VERSION
#error "MDS_VERSION must be defined by the build (the CMake project version)"
#endif

namespace mds::service {
namespace {

// A raw string, so line breaks and quotes appear in the output just as they stand here; a closing
// parenthesis directly followed by a double quote would end it early. The text starts right after
// the opening parenthesis, which avoids a blank first line. The limits and defaults quoted in it,
// such as 8 at once or 32 in flight, are plain text not tied to any constant, so a change to one
// of them has to be repeated here by hand.
constexpr std::string_view kHelp = R"(Usage: marketdata-service [--version | --help | --check]

Market data from Yahoo Finance for a host application. Started without
arguments, the service reads one JSON request per line on standard input,
{"id": ID, "method": NAME, "params": {...}}, and answers each with one JSON
line on standard output, in order: {"id": ID, "ok": true, "result": ...} or
{"id": ID, "ok": false, "error": TEXT}. The id is echoed unchanged; blank and
invalid lines get no answer. Requests are answered strictly one after
another, so a long request delays the ones behind it. Nothing but answers is
written on standard output.

Methods (params in brackets are optional):
  quote         ticker                   last price, currency, previous close
  quote_bulk    tickers [concurrency] [max_retries]
                                         many quotes, 50 to a request of
                                         Yahoo's v7 quote, the rest from charts
                                         side by side (8 at once by default, at
                                         most 20), each ok or failed
  history       ticker [from] [to] [repair]
                                         daily close and adjusted close (dates
                                         YYYY-MM-DD, to exclusive), all splits;
                                         repair (default true) fixes prices
                                         Yahoo served wrongly, false leaves
                                         them as served
  history_bulk  [tickers] [from] [to] [fromByTicker]
                                         the histories of many symbols
  splits_bulk   [tickers]                the split histories of many symbols
  dividends_bulk [tickers] [concurrency]
                                         the dividend and capital-gain histories
                                         of many symbols, side by side (8 at
                                         once by default, at most 20)
  profile       ticker                   name, category, type, sector, expense
                                         ratio, asset class, region, size, style
  profile_bulk  tickers [concurrency] [max_retries]
                                         many profiles (1 at once by default,
                                         at most 20), each ok or failed
  search        query [limit]            the securities a symbol, name or
                                         identifier names: symbol, name, type,
                                         exchange (10 by default, at most 25)
  diagnostics                            what the service has seen of Yahoo:
                                         traffic, breaker, identity, session,
                                         log

Example: a portfolio's quotes in one request, and its answer (one line,
folded here):
  {"id": 2, "method": "quote_bulk", "params": {"tickers": ["AAPL", "NOPE"]}}
  {"id": 2, "ok": true, "result": [{"ticker": "AAPL", "ok": true, "result":
    {"ticker": "AAPL", "price": 269.7, "currency": "USD", "previousClose":
    269.0}}, {"ticker": "NOPE", "ok": false, "error": "No data found, symbol
    may be delisted"}]}

Throttling (every such text starts "Too Many Requests"): chart requests start
in rounds of 4, doubling once a round is answered, up to 32 in flight; a
wave of 429s backs that kind off for 1 s and halves its limit; a second wave
within a minute sets a pace, which grows back with answers and goes after a
minute without 429s; throttling that goes on doubles the back-off up to
32 s, and a new request that would wait over 10 s fails at once saying when
the next goes (a bulk method's retry waits). Only 429s for 30 s open the
breaker: nothing is sent for 60 s, 5 min, then 15 min, each followed by one
probe. Repeated symbols are asked once.

Options:
  --version     print the version, the library versions and the User-Agent
  --help, -h    print this text
  --check       check that Yahoo Finance answers this machine: one chart
                request and the cookie and crumb exchange, with the settings
                below; exit status 0 only when both work, else 1

Environment:
  PORTFOLIO_YF_CACHE_DIR      cache folder (default ~/.tolvani/marketdata-cache)
  PORTFOLIO_YF_BASE_URL       replaces the scheme and host of every Yahoo
                              address, e.g. http://127.0.0.1:8123 (a replay
                              server or a mirror)
  PORTFOLIO_YF_USER_AGENT     the User-Agent sent to Yahoo (default: a desktop
                              browser's)
  PORTFOLIO_YF_STALL_TIMEOUT  seconds, 1 to 86400, a transfer may stall or
                              drip (under 1 KB/s) before it fails (default 30)
  PORTFOLIO_YF_TRANSFER_TIMEOUT
                              seconds, 1 to 86400, a transfer may take
                              (default 300)
  PORTFOLIO_YF_CA_BUNDLE      PEM file of trusted roots replacing the system's
  PORTFOLIO_YF_CONNECT_TO     libcurl connect-to entries, comma separated:
                              HOST:PORT:CONNECT-HOST:CONNECT-PORT
  PORTFOLIO_YF_LOG            log of the HTTP exchanges: "stderr" or a file
                              appended to, the user's own regular file (no
                              link); one that cannot be used is warned of on
                              standard error at start-up; lines its output
                              does not take are dropped, never waited for
  HTTPS_PROXY, https_proxy, ALL_PROXY, NO_PROXY
                              the proxy, read by libcurl

Files:
  <cache folder>/yahoo-session.json   Yahoo's session, reused by the next start

Stopping and exit status:
  Closing standard input: every request read is answered, then exit status 0.
  Standard output closed by the host: exit at once, status 0.
  Reading standard input or writing standard output fails otherwise (a folder
  as input, a full disk): exit status 1, the cause on standard error.
  SIGTERM, SIGINT, SIGHUP: not handled; the process ends at once and the
  request in progress gets no answer. SIGPIPE is ignored.
  Exit status 2: an unknown argument. A failed request never ends the service.

See marketdata-service(1).
)";

// Writes by length, so the view needs no terminating zero and a percent sign in a text is not
// taken as a format.
void print(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

}  // namespace

// The macro has to expand to a quoted string; the view then points at a literal, which lives as
// long as the process.
std::string_view service_version() noexcept { return MDS_VERSION; }

// Joins its parts with line feeds and ends with one, so the caller prints the result as it is.
std::string version_text() {
  std::string user_agent;
  // Unusable settings must not keep the versions from being shown, so a Failure becomes part of
  // the text: with the message "bad value", the last line reads "User-Agent: (settings unusable:
  // bad value)". Other exceptions pass through to the caller.
  try {
    // The whole configuration is built for this one field, so a Failure thrown here may be about a
    // setting other than the User-Agent.
    user_agent = yahoo::YahooConfig::from_env().user_agent;
  } catch (const Failure& f) {
    user_agent = "(settings unusable: " + f.message() + ")";
  }
  return "marketdata-service " + std::string(service_version()) + "\n" + net::http_library_versions() +
         "\n" + std::string(json::parser_version()) + "\nUser-Agent: " + user_agent + "\n";
}

std::string help_text() { return std::string(kHelp); }

// Needs argc of at least 2: with argc 1, argv[1] is the null pointer that ends the array, and a
// string_view cannot be built from it. Every accepted form also requires argc to be exactly 2, so
// an option followed by anything falls through to the usage error instead of running.
int command_line(int argc, const char* const* argv) {
  // As a string_view, the option is compared by its characters; comparing the bare pointers with
  // == would not do that.
  const std::string_view option = argv[1];
  if (argc == 2 && option == "--version") {
    print(stdout, version_text());
    return 0;
  }
  if (argc == 2 && (option == "--help" || option == "-h")) {
    print(stdout, help_text());
    return 0;
  }
  // The report is printed whether or not the check succeeded, since it is what explains a failure;
  // only the exit status tells the two apart.
  if (argc == 2 && option == "--check") {
    const CheckReport report = run_check();
    print(stdout, report.text);
    return report.ok ? 0 : 1;
  }
  // A known option followed by more arguments: the first extra one is wrong.
  const bool known = option == "--version" || option == "--help" || option == "-h" || option == "--check";
  // A known option gets this far only when argc is above 2, which is what makes argv[2] readable.
  // "--version foo" therefore names foo, while "--foo bar" names --foo. Keep the list above in
  // step with the branches: an option listed there without a branch would read the null argv[2]
  // when given alone, and one with a branch but not listed would itself be called unknown when
  // followed by more.
  const std::string_view wrong = known ? std::string_view(argv[2]) : option;
  // Goes to standard error so that a script capturing standard output does not take the hint for a
  // result.
  print(stderr, "marketdata-service: unknown argument: " + std::string(wrong) +
                    "\nUsage: marketdata-service [--version | --help | --check]\n");
  return 2;
}

}  // namespace mds::service
