// The local Yahoo replay server (tests/replay/yahoo_replay.py) as a child
// process: alone over plain HTTP on 127.0.0.1, or behind its TLS + HTTP/2
// front (tests/replay/tls_rig.py) under the real Yahoo host names. Each
// instance picks free ports of its own and stops its server, by closing the
// server's standard input, when destroyed.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "json/value.h"
#include "net/http.h"
#include "yahoo/config.h"

namespace mds::testing {

enum class Transport { kPlain, kTls };

// "plain" or "tls", in test names and messages.
inline void PrintTo(Transport transport, std::ostream* out) {
  *out << (transport == Transport::kTls ? "tls" : "plain");
}

// The name of a test instantiated for a transport.
inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return ::testing::PrintToString(info.param);
}

class ReplayProcess {
 public:
  // Starts the server; throws std::runtime_error when it does not come up.
  explicit ReplayProcess(Transport transport = Transport::kPlain);
  ~ReplayProcess();
  ReplayProcess(const ReplayProcess&) = delete;
  ReplayProcess& operator=(const ReplayProcess&) = delete;

  // Where a client sends its requests: "http://127.0.0.1:PORT", or
  // "https://query2.finance.yahoo.com" through the front.
  const std::string& base_url() const { return base_url_; }
  // A session set-up that reaches base_url(): for the front, its connect-to
  // entries and its test CA.
  net::HttpConfig http_config() const;
  // The settings of a Yahoo client that reaches base_url() that way.
  yahoo::YahooConfig yahoo_config() const;

  // POST /__control/PATH with `body`; throws std::runtime_error unless 200.
  void control(const std::string& path, const std::string& body = "");
  // The requests served since the last reset, oldest first.
  json::Array requests();
  // How many of them went to `endpoint` ("chart", "quoteSummary", "fc", ...).
  std::size_t count(const std::string& endpoint);

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::string base_url_;
  std::string control_url_;  // the replay server itself, never through the front
  std::map<std::string, std::string> reported_;  // what the script printed at start
  net::HttpClient http_{net::HttpConfig{.user_agent = "Mozilla/5.0 (test)"}};
};

// One replay server per transport for the tests of a suite, started on
// first use; stop_shared_replays() (from TearDownTestSuite) stops them.
ReplayProcess& shared_replay(Transport transport);
void stop_shared_replays();

// A suite run once per transport against that transport's shared replay
// server, reset (scenario and request log) before each test.
class ReplayTest : public ::testing::TestWithParam<Transport> {
 protected:
  static void TearDownTestSuite() { stop_shared_replays(); }
  void SetUp() override { replay().control("reset"); }

  static ReplayProcess& replay() { return shared_replay(GetParam()); }
  // The settings of a client that reaches every Yahoo host as in production:
  // through the TLS front by their own names (the cookie host and getcrumb
  // included), over plain HTTP by the replay server's base URL.
  static yahoo::YahooConfig hosts_config() {
    yahoo::YahooConfig config = replay().yahoo_config();
    if (GetParam() == Transport::kTls) config.base_url.clear();
    return config;
  }
};

}  // namespace mds::testing
