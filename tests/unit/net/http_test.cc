// The HTTP session and its network engine against the local replay server,
// over plain HTTP and through the TLS + HTTP/2 front: many threads and
// batches at once, the one retry of a GET that the transport or a gateway
// broke, the body limit, the send gate, the shared cookie jar, and closing
// the session in the middle of a transfer.
#include "net/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "failure_of.h"
#include "gzip_of.h"
#include "json/parser.h"
#include "json/writer.h"
#include "net/address.h"
#include "replay_process.h"
#include "scoped_env.h"

namespace mds::net {
namespace {

using testing::failure_of;
using testing::ScopedEnv;
using testing::Transport;

// Every recorded chart: a few days of each are small answers.
const std::vector<std::string> kSymbols = {"AAPL",   "TSLA",          "MSFT",       "QQQ",
                                           "OCDO.L", "0P000071W8.TO", "0P0000XTS7", "CAPIO.ST"};

// The symbol a chart answer is about, or "" when it is not one.
std::string chart_symbol(const HttpResponse& response) {
  const std::optional<json::Value> v = json::parse(response.body);
  const json::Value* chart = v ? v->find("chart") : nullptr;
  const json::Value* result = chart ? chart->find("result") : nullptr;
  if (!result || !result->is_array() || result->as_array().empty()) return "";
  const json::Value* meta = result->as_array()[0].find("meta");
  const json::Value* symbol = meta ? meta->find("symbol") : nullptr;
  return symbol && symbol->is_string() ? symbol->as_string() : "";
}

// The process's peak resident memory in MB (VmHWM). Unused under the
// sanitizers, which keep memory of their own.
[[maybe_unused]] double peak_memory_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// One replay server per transport and test process, started on first use.
class HttpTest : public testing::ReplayTest {
 protected:
  static bool tls() { return GetParam() == Transport::kTls; }
  // The scheme, host and port of the replay server's address, as failures name it.
  static std::string origin() {
    return tls() ? "https://query2.finance.yahoo.com:443" : replay().base_url();
  }
  static void scenario(const std::string& rules) { replay().control("scenario", rules); }

  // A session of its own for each test, so no connection outlives it.
  HttpClient& session() {
    if (!session_) session_ = std::make_unique<HttpClient>(replay().http_config());
    return *session_;
  }
  static HttpRequest chart(const std::string& symbol,
                           const std::string& query = "range=5d&interval=1d") {
    return {.url = replay().base_url() + "/v8/finance/chart/" + url_escape(symbol) + "?" + query};
  }

  std::unique_ptr<HttpClient> session_;
};

using testing::transport_name;

// --- many callers at once

class HttpEngine : public HttpTest {};

TEST_P(HttpEngine, ManyThreadsPerformingAtOnceEachGetTheirOwnAnswers) {
  constexpr int kThreads = 20, kEach = 5;
  std::vector<std::string> wrong[kThreads];  // per thread, so no lock is needed
  HttpClient& http = session();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string& symbol = kSymbols[(t + i) % kSymbols.size()];
        try {
          const HttpResponse r = http.perform(chart(symbol));
          if (r.status != 200 || chart_symbol(r) != symbol) {
            wrong[t].push_back(symbol + ": HTTP " + std::to_string(r.status) + " for " +
                               chart_symbol(r));
          }
        } catch (const Failure& f) {
          wrong[t].push_back(symbol + ": " + f.message());
        }
        http.cookies();  // the jar is read while other transfers run
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(wrong[t], std::vector<std::string>{}) << "thread " << t;
  EXPECT_EQ(replay().count("chart"), std::size_t{kThreads * kEach});
}

TEST_P(HttpEngine, BatchesOfTwoThreadsKeepTheirOwnAnswers) {
  scenario(R"([{"endpoint":"chart","delay":0.05}])");  // so that the batches overlap
  // Each batch maps its tags to the symbols in another order: an answer that
  // went to the wrong batch would name the wrong symbol.
  HttpClient& http = session();
  const auto run = [&](bool reversed, std::vector<std::string>& wrong) {
    HttpMulti batch(http);
    const auto symbol_of = [&](std::size_t tag) {
      return kSymbols[reversed ? kSymbols.size() - 1 - tag : tag];
    };
    for (std::size_t tag = 0; tag < kSymbols.size(); ++tag) batch.start(chart(symbol_of(tag)), tag);
    std::set<std::size_t> seen;
    for (std::size_t i = 0; i < kSymbols.size(); ++i) {
      auto [tag, response] = batch.next();
      if (!seen.insert(tag).second || chart_symbol(response) != symbol_of(tag)) {
        wrong.push_back("tag " + std::to_string(tag) + ": " + chart_symbol(response));
      }
    }
    const Failure f = failure_of([&] { batch.next(); });
    if (f.message() != "no HTTP transfer is running")
      wrong.push_back("next() of none: " + f.message());
  };
  std::vector<std::string> wrong_a, wrong_b;
  std::thread a([&] { run(false, wrong_a); });
  std::thread b([&] { run(true, wrong_b); });
  a.join();
  b.join();
  EXPECT_EQ(wrong_a, std::vector<std::string>{});
  EXPECT_EQ(wrong_b, std::vector<std::string>{});
  EXPECT_EQ(replay().count("chart"), 2 * kSymbols.size());
}

TEST_P(HttpEngine, ABatchLeftBehindDoesNotHoldUpTheSession) {
  scenario(R"([{"endpoint":"chart","symbol":"MSFT","kind":"stall","seconds":30}])");
  {
    HttpMulti batch(session());
    batch.start(chart("MSFT"), 0);
    batch.start(chart("AAPL"), 1);
    EXPECT_EQ(batch.next().first, 1u);
  }  // MSFT still stalls: abandoned
  EXPECT_EQ(chart_symbol(session().perform(chart("QQQ"))), "QQQ");
}

TEST_P(HttpEngine, ClosingTheSessionFailsATransferThatStalls) {
  scenario(R"([{"endpoint":"chart","kind":"stall","seconds":30}])");
  std::optional<Failure> failure;
  std::thread caller([&] { failure = failure_of([&] { session().perform(chart("AAPL")); }); });
  while (replay().count("chart") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  session_.reset();
  caller.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), FailureKind::Network);
  EXPECT_EQ(failure->message(), "the HTTP client closed before an answer (" + origin() + ")");
}

// --- every transfer ends

class HttpTimeLimit : public HttpTest {};

TEST_P(HttpTimeLimit, DripsStallsAndLongAnswersEndInTime) {
  const struct {
    const char* name;
    const char* rule;
    std::chrono::seconds stall;
    std::chrono::seconds total;
    std::string text;
    double within;  // seconds from the request
  } cases[] = {
      // Two bytes a second never stall, but bring under 1 KB a second.
      {"drip", R"([{"endpoint":"chart","kind":"drip","bytes":2}])", std::chrono::seconds(2),
       std::chrono::seconds(300), "timed out: the answer came at under 1 KB a second for 2 s", 2},
      // Bytes of the body, then nothing: a stall from the last byte.
      {"stall after body bytes", R"([{"endpoint":"chart","kind":"stall","bytes":500}])",
       std::chrono::seconds(2), std::chrono::seconds(300), "timed out: no data for 2 s", 2},
      // A drip fast enough for the rate check still ends at the time limit.
      {"too long", R"([{"endpoint":"chart","kind":"drip","bytes":4096}])", std::chrono::seconds(2),
       std::chrono::seconds(3), "timed out: the answer took longer than 3 s", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(c.rule);
    HttpConfig config = replay().http_config();
    config.stall_timeout = c.stall;
    config.transfer_timeout = c.total;
    HttpClient client(config);
    const auto start = std::chrono::steady_clock::now();
    const Failure f = failure_of([&] { client.perform(chart("AAPL", "range=1y&interval=1d")); });
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(f.kind(), FailureKind::Network);
    EXPECT_EQ(f.network_cause(), NetworkCause::kTimeout);
    EXPECT_EQ(f.message(), c.text + " (" + origin() + ")");
    EXPECT_GE(took, c.within - 0.5);
    EXPECT_LT(took, c.within + 2.5);
  }
}

// --- one more attempt for a GET broken by the transport or a gateway

class HttpRetry : public HttpTest {};

TEST_P(HttpRetry, BrokenOrGatewayFailedGetsAreSentOnceMore) {
  const std::string kCutShort = "the answer was cut short: the connection dropped";
  struct Outcome {
    long status = 0;      // the answer's status, or 0 for a failure
    std::string failure;  // the failure's message up to " (address)"
    NetworkCause cause = NetworkCause::kNone;
    std::size_t requests = 0;
  };
  const struct {
    const char* name;
    std::string rules;
    bool post = false;
    Outcome plain, tls;  // the front answers a backend that drops the connection with 502
  } cases[] = {
      {.name = "502 once",
       .rules = R"([{"endpoint":"chart","kind":"upstream_error","times":1}])",
       .plain = {.status = 200, .requests = 2},
       .tls = {.status = 200, .requests = 2}},
      {.name = "502 always",
       .rules = R"([{"endpoint":"chart","kind":"upstream_error"}])",
       .plain = {.status = 502, .requests = 2},
       .tls = {.status = 502, .requests = 2}},
      {.name = "503 once",
       .rules = R"([{"endpoint":"chart","kind":"outage","times":1}])",
       .plain = {.status = 200, .requests = 2},
       .tls = {.status = 200, .requests = 2}},
      {.name = "504 always",
       .rules = R"([{"endpoint":"chart","status":504,"body":"timeout"}])",
       .plain = {.status = 504, .requests = 2},
       .tls = {.status = 504, .requests = 2}},
      {.name = "500 is an answer",
       .rules = R"([{"endpoint":"chart","status":500,"body":"no"}])",
       .plain = {.status = 500, .requests = 1},
       .tls = {.status = 500, .requests = 1}},
      {.name = "a POST is not repeated",
       .rules = R"([{"endpoint":"chart","kind":"upstream_error"}])",
       .post = true,
       .plain = {.status = 502, .requests = 1},
       .tls = {.status = 502, .requests = 1}},
      {.name = "reset before any byte, once",
       .rules = R"([{"endpoint":"chart","kind":"drop","times":1}])",
       .plain = {.status = 200, .requests = 2},
       .tls = {.status = 200, .requests = 2}},
      {.name = "reset before any byte, always",
       .rules = R"([{"endpoint":"chart","kind":"drop"}])",
       .plain = {.failure = "the connection broke before an answer",
                 .cause = NetworkCause::kConnect,
                 .requests = 2},
       .tls = {.status = 502, .requests = 2}},
      // Behind the front, a response that breaks off resets its HTTP/2 stream.
      {.name = "reset after the headers, once",
       .rules = R"([{"endpoint":"chart","kind":"reset","seconds":0.2,"times":1}])",
       .plain = {.failure = kCutShort, .cause = NetworkCause::kCutShort, .requests = 1},
       .tls = {.status = 200, .requests = 2}},
      {.name = "reset after the headers, always",
       .rules = R"([{"endpoint":"chart","kind":"reset","seconds":0.2}])",
       .plain = {.failure = kCutShort, .cause = NetworkCause::kCutShort, .requests = 1},
       // The retry's stream, on the same connection.
       .tls = {.failure = kCutShort, .cause = NetworkCause::kCutShort, .requests = 2}},
      {.name = "body cut short",
       .rules = R"([{"endpoint":"chart","kind":"truncate"}])",
       .plain = {.failure = kCutShort, .cause = NetworkCause::kCutShort, .requests = 1},
       .tls = {.failure = kCutShort, .cause = NetworkCause::kCutShort, .requests = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replay().control("reset");
    scenario(c.rules);
    session_.reset();  // a fresh connection: libcurl repeats a request itself on a reused one
    HttpRequest request = chart("AAPL");
    request.post = c.post;
    const Outcome& expected = tls() ? c.tls : c.plain;
    if (expected.status != 0) {
      EXPECT_EQ(session().perform(request).status, expected.status);
    } else {
      const Failure f = failure_of([&] { session().perform(request); });
      EXPECT_EQ(f.kind(), FailureKind::Network);
      EXPECT_EQ(f.network_cause(), expected.cause);
      EXPECT_EQ(f.message(), expected.failure + " (" + origin() + ")");
    }
    EXPECT_EQ(replay().count("chart"), expected.requests);
  }
}

// --- the body limit

class HttpBodyLimit : public HttpTest {};

TEST_P(HttpBodyLimit, RepliesAboveTheLimitFailWithTheAddressWithoutItsQuery) {
  const std::string kilobyte(1024, 'x');
  const struct {
    const char* name;
    std::string rules;
    std::size_t max_body;
    const char* larger_than;  // nullptr: the reply is read
  } cases[] = {
      {"announced length above the limit", R"([{"endpoint":"chart","body":")" + kilobyte + "x\"}]",
       1024, "1 KB"},
      {"exactly the limit", R"([{"endpoint":"chart","body":")" + kilobyte + "\"}]", 1024, nullptr},
      {"one byte more than an odd limit", R"([{"endpoint":"chart","body":")" + kilobyte + "\"}]",
       1023, "1023 bytes"},
      {"an endless body", R"([{"endpoint":"chart","kind":"endless"}])", 64 << 10, "64 KB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(c.rules);
    HttpRequest request = chart("AAPL", "range=5d&crumb=secret");
    request.max_body = c.max_body;
    if (!c.larger_than) {
      EXPECT_EQ(session().perform(request).body.size(), c.max_body);
      continue;
    }
    const Failure f = failure_of([&] { session().perform(request); });
    EXPECT_EQ(f.kind(), FailureKind::BadReply);
    EXPECT_EQ(f.message(), "reply from " + replay().base_url() +
                               "/v8/finance/chart/AAPL is larger than " + c.larger_than);
  }
  EXPECT_EQ(HttpRequest{}.max_body, std::size_t{32} << 20);
}

using testing::gzip_of;

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    for (std::size_t k = 0; k < 4; ++k)
      out += i + k <= bytes.size() ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// A chart answer with these body bytes and this Content-Encoding, once.
std::string encoded_reply(std::string_view body, const std::string& encoding) {
  return R"([{"endpoint":"chart","times":1,"content_type":"application/json","body_base64":")" +
         base64(body) + R"(","headers":{"Content-Encoding":")" + encoding + R"("}}])";
}

TEST_P(HttpBodyLimit, GzipRepliesAreDecodedAndHeldToTheLimitOnceDecoded) {
  const HttpResponse plain = session().perform(chart("TSLA", "range=max&interval=1d"));
  scenario(R"({"gzip":true})");
  const HttpResponse packed = session().perform(chart("TSLA", "range=max&interval=1d"));
  EXPECT_EQ(packed.body, plain.body);
  const json::Array log = replay().requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(json::to_string(*log[1].find("headers")->find("accept-encoding")), "\"gzip\"");

  const std::string bomb = gzip_of(std::string(33 << 20, '\0'));  // about 33 KB
  const std::string address = replay().base_url() + "/v8/finance/chart/AAPL";
  const struct {
    const char* name;
    std::string rules;
    const char* message;
  } cases[] = {
      {"a gzip bomb", encoded_reply(bomb, "gzip"), " is larger than 32 MB"},
      {"a corrupt gzip body", encoded_reply("\x1f\x8b\x08\0garbage", "gzip"), " is not valid gzip"},
      {"an encoding not asked for", encoded_reply("{}", "br"),
       " has an unknown content encoding 'br'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(c.rules);
    const Failure f = failure_of([&] { session().perform(chart("AAPL")); });
    EXPECT_EQ(f.kind(), FailureKind::BadReply);
    EXPECT_EQ(f.message(), "reply from " + address + c.message);
    EXPECT_EQ(chart_symbol(session().perform(chart("AAPL"))), "AAPL");  // the next is served
  }
}

TEST_P(HttpBodyLimit, HeadersTooLargeForLibcurlFailAsAReplyThatCannotBeRead) {
  // libcurl reads no header line over 100 KB and no more than 300 KB of them.
  std::string many = "[";
  for (int i = 0; i < 400; ++i) many += (i ? ",\"" : "\"") + std::string(1000, 'x') + "\"";
  many += "]";
  const struct {
    const char* name;
    std::string rules;
  } cases[] = {
      {"400 header lines of 1 KB",
       R"([{"endpoint":"chart","body":"{}","headers":{"X-Pad":)" + many + "}}]"},
      {"one header line of 200 KB",
       R"([{"endpoint":"chart","body":"{}","headers":{"X-Long":")" + std::string(200 << 10, 'x') +
           "\"}}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(c.rules);
    if (tls()) {
      // The front refuses such an answer of its backend itself.
      EXPECT_EQ(session().perform(chart("AAPL")).status, 502);
      continue;
    }
    const Failure f = failure_of([&] { session().perform(chart("AAPL", "range=5d&crumb=secret")); });
    EXPECT_EQ(f.kind(), FailureKind::BadReply);
    EXPECT_EQ(f.message(), "reply from " + replay().base_url() +
                               "/v8/finance/chart/AAPL has headers too large to read");
  }
}

TEST_P(HttpBodyLimit, TwentyEndlessRepliesHoldNoMoreThanTheirLimits) {
  scenario(R"([{"endpoint":"chart","kind":"endless"}])");
  HttpClient& http = session();
  std::vector<std::string> messages(20);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < messages.size(); ++t) {
    threads.emplace_back([&, t] {
      HttpRequest request = chart("AAPL");
      request.max_body = 4 << 20;
      messages[t] = failure_of([&] { http.perform(request); }).message();
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string too_large =
      "reply from " + replay().base_url() + "/v8/finance/chart/AAPL is larger than 4 MB";
  EXPECT_EQ(messages, std::vector<std::string>(messages.size(), too_large));
#if !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)  // they keep memory of their own
  EXPECT_LT(peak_memory_mb(), 200);
#endif
}

// --- the send gate

// Holds every request once for a moment and records what it was asked.
class RecordingGate final : public SendGate {
 public:
  std::optional<marketdata::Seconds> hold(const HttpRequest& request) override {
    std::lock_guard<std::mutex> lock(mu_);
    asked_.push_back(request.url);
    if (refusal_) throw *refusal_;
    held_ = !held_;
    return held_ ? std::optional(marketdata::Seconds(0.02)) : std::nullopt;
  }
  void refuse(Failure f) {
    std::lock_guard<std::mutex> lock(mu_);
    refusal_ = std::move(f);
  }
  std::size_t asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;  // guarded by mu_
  bool held_ = false;               // guarded by mu_
  std::optional<Failure> refusal_;  // guarded by mu_
};

class HttpGate : public HttpTest {
 protected:
  HttpClient& gated() {
    if (!session_) {
      HttpConfig config = replay().http_config();
      config.gate = gate_;
      session_ = std::make_unique<HttpClient>(std::move(config));
    }
    return *session_;
  }
  std::shared_ptr<RecordingGate> gate_ = std::make_shared<RecordingGate>();
};

TEST_P(HttpGate, EverySendWaitsForTheGateRetriesIncluded) {
  scenario(R"([{"endpoint":"chart","kind":"upstream_error","times":1}])");
  EXPECT_EQ(gated().perform(chart("AAPL")).status, 200);
  EXPECT_EQ(replay().count("chart"), 2u);
  EXPECT_EQ(gate_->asked(), 4u);  // each send held once, then let through
}

TEST_P(HttpGate, ARefusalOfTheGateIsTheRequestsFailure) {
  gate_->refuse(Failure(FailureKind::RateLimit, "sending is paused"));
  const Failure f = failure_of([&] { gated().perform(chart("AAPL")); });
  EXPECT_EQ(f.kind(), FailureKind::RateLimit);
  EXPECT_EQ(f.message(), "sending is paused");
  EXPECT_EQ(replay().count("chart"), 0u);
}

// --- the cookie jar

class HttpCookies : public HttpTest {};

TEST_P(HttpCookies, TheJarIsSharedByTransfersAndCallers) {
  // The cookie host sets the session cookie (for all of yahoo.com through the front).
  session().perform({.url = (tls() ? "https://fc.yahoo.com" : replay().base_url()) + "/"});
  const auto session_cookie = [&]() -> std::optional<std::string> {
    for (const std::string& line : session().cookies()) {
      if (line.find("\tA3\t") != std::string::npos) return line;
    }
    return std::nullopt;
  };
  const std::optional<std::string> a3 = session_cookie();
  ASSERT_TRUE(a3);
  session().clear_cookies();
  EXPECT_TRUE(session().cookies().empty());
  // A cookie loaded by a caller goes out with the next transfer.
  session().add_cookie(*a3);
  EXPECT_EQ(session_cookie(), a3);
  replay().control("reset");
  session().perform(chart("AAPL"));
  const json::Array log = replay().requests();
  ASSERT_EQ(log.size(), 1u);
  const json::Value* cookie = log[0].find("headers")->find("cookie");
  ASSERT_TRUE(cookie);
  EXPECT_NE(cookie->as_string().find("A3="), std::string::npos) << cookie->as_string();
}

// --- addresses and answers libcurl cannot use

// A server on 127.0.0.1 that answers the first connection with `reply`
// whatever was asked, and closes it.
class RawServer {
 public:
  explicit RawServer(std::string reply) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;  // closed without a connection
      char request[4096];
      (void)!::read(c, request, sizeof request);
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a wait in accept()
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpAddresses, WhatLibcurlRefusesIsWordedByTheService) {
  const RawServer not_http("SSH-2.0-OpenSSH_9.2\r\n");
  const RawServer listening("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const struct {
    const char* name;
    std::string url;
    std::string message;
  } cases[] = {
      {"a scheme other than http and https", "ftp://127.0.0.1:21/quote",
       "the address's scheme is not supported (ftp://127.0.0.1:21)"},
      {"a blank in the host", "http://exa mple.com/quote",
       "the address is not well-formed (http://exa mple.com:80)"},
      {"a port above 65535", "http://127.0.0.1:70000/quote",
       "the address is not well-formed (http://127.0.0.1:70000)"},
      {"an address of over 8,000,000 bytes", listening.origin() + "/" + std::string(8'000'000, 'x'),
       "the address is too long (" + listening.origin() + ")"},
      {"an answer without a status line", not_http.origin() + "/quote",
       "the server's answer is not HTTP (" + not_http.origin() + ")"},
  };
  HttpClient http(HttpConfig{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Failure f = failure_of([&] { http.perform({.url = c.url}); });
    EXPECT_EQ(f.kind(), FailureKind::Network);
    EXPECT_EQ(f.network_cause(), NetworkCause::kOther);
    EXPECT_EQ(f.message(), c.message);
  }
}

TEST(HttpAddresses, WellFormedAsLibcurlReadsThem) {
  for (const char* good : {"http://127.0.0.1:8080/", "https://query2.finance.yahoo.com/",
                           "http://[::1]:80/", "http://user:p%40ss@proxy.example/"}) {
    EXPECT_TRUE(is_well_formed_url(good)) << good;
  }
  for (const char* bad : {"http:///", "http://exa mple.com/", "http://127.0.0.1:70000/",
                          "http://[::1/", "http://host\t/", "no scheme at all"}) {
    EXPECT_FALSE(is_well_formed_url(bad)) << bad;
  }
}

INSTANTIATE_TEST_SUITE_P(Http, HttpEngine, ::testing::Values(Transport::kPlain, Transport::kTls),
                         transport_name);
INSTANTIATE_TEST_SUITE_P(Http, HttpTimeLimit, ::testing::Values(Transport::kPlain, Transport::kTls),
                         transport_name);
INSTANTIATE_TEST_SUITE_P(Http, HttpRetry, ::testing::Values(Transport::kPlain, Transport::kTls),
                         transport_name);
INSTANTIATE_TEST_SUITE_P(Http, HttpBodyLimit, ::testing::Values(Transport::kPlain, Transport::kTls),
                         transport_name);
INSTANTIATE_TEST_SUITE_P(Http, HttpGate, ::testing::Values(Transport::kPlain), transport_name);
INSTANTIATE_TEST_SUITE_P(Http, HttpCookies, ::testing::Values(Transport::kPlain, Transport::kTls),
                         transport_name);

TEST(ProxyFor, NoProxyExemptsHostsDomainsAndNetworks) {
  const struct {
    const char* no_proxy;
    const char* url;
    bool proxied;
  } cases[] = {
      {"", "https://query2.finance.yahoo.com/v8", true},
      {"*", "https://query2.finance.yahoo.com/v8", false},
      {"yahoo.com", "https://query2.finance.yahoo.com/v8", false},
      {".yahoo.com", "https://fc.yahoo.com/", false},
      {"finance.yahoo.com.", "https://finance.yahoo.com/quote", false},
      {"FINANCE.Yahoo.com", "https://finance.yahoo.com/quote", false},
      {"ahoo.com", "https://fc.yahoo.com/", true},
      {"fc.yahoo.com.org", "https://fc.yahoo.com/", true},
      {"localhost, 127.0.0.1", "https://127.0.0.1:8443/", false},
      {"localhost 127.0.0.2", "https://127.0.0.1:8443/", true},
      {"10.0.0.0/8,example.com", "https://10.1.2.3/", false},
      {"10.0.0.0/8", "https://11.1.2.3/", true},
      {"127.0.0.1/33", "https://127.0.0.1/", true},
      {"::1", "https://[::1]:8443/", false},
      {"fe80::/10", "https://[fe80::1]/", false},
      {"fe80::/10", "https://[fec0::1]/", true},
      // The user information of the address is not its host.
      {"alice", "https://alice:s3cret@fc.yahoo.com/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " / " + c.url);
    ScopedEnv env;
    env.set("https_proxy", "http://proxy.example:3128");
    env.set("NO_PROXY", nullptr);
    env.set("no_proxy", c.no_proxy);
    EXPECT_EQ(proxy_for(c.url).has_value(), c.proxied);
  }
  ScopedEnv env;  // the lower-case variable first, as libcurl reads them
  env.set("https_proxy", "http://proxy.example:3128");
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", "yahoo.com");
  EXPECT_EQ(proxy_for("https://fc.yahoo.com/"), std::nullopt);
  env.set("no_proxy", "example.com");
  EXPECT_EQ(proxy_for("https://fc.yahoo.com/"), "http://proxy.example:3128");
  env.set("https_proxy", nullptr);
  env.set("HTTPS_PROXY", nullptr);
  env.set("ALL_PROXY", nullptr);
  env.set("all_proxy", nullptr);
  EXPECT_EQ(proxy_for("https://fc.yahoo.com/"), std::nullopt);
}

TEST(UrlEscape, SymbolsCannotChangeThePathOrQuery) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"AAPL", "AAPL"},         {"0P000071W8.TO", "0P000071W8.TO"},
      {"BRK-B", "BRK-B"},       {"^GSPC", "%5EGSPC"},
      {"a/../b", "a%2F..%2Fb"}, {"X?y=1&z#", "X%3Fy%3D1%26z%23"},
      {"..", "%2E%2E"},         {"100%", "100%25"},
      {"a b", "a%20b"},         {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_escape(c.in), c.out) << c.in;
  EXPECT_EQ(url_escape("EURUSD=X", "="), "EURUSD=X");
}

}  // namespace
}  // namespace mds::net
