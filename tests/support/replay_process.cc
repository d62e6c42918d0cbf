/*
 * Runs the Python replay server as a child process and turns what it prints at start into
 * addresses and client settings. The constructor reads the reported ports and paths from the
 * child's output, and the config methods build on that map later. Control calls and log queries go
 * over HTTP straight to the replay server, even when clients go through the TLS front. The child
 * lives as long as its standard input stays open, so the destructor closes that pipe and then
 * reaps the process. Shared instances sit in one map, keyed by transport.
 */
#include "replay_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>

#include "child_process.h"
#include "json/parser.h"

namespace mds::testing {
namespace {

// A variable that is set but empty counts as unset and gives the fallback.
const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string replay_script() {
  return env_or("MDS_REPLAY", MDS_SOURCE_DIR "/tests/replay/yahoo_replay.py");
}

// tls_rig.py lives next to the replay server and imports it from there.
std::string rig_script() {
  // Keeps everything up to the last slash, so "/x/yahoo_replay.py" gives "/x/tls_rig.py". Without
  // a slash, npos + 1 wraps to 0 and the bare "tls_rig.py" is left. Overriding MDS_REPLAY
  // therefore moves the front's script too.
  const std::string replay = replay_script();
  return replay.substr(0, replay.rfind('/') + 1) + "tls_rig.py";
}

}  // namespace

ReplayProcess::ReplayProcess(Transport transport) {
  const std::string python = env_or("PYTHON3", "python3");
  const std::string script = transport == Transport::kTls ? rig_script() : replay_script();
  const PipedChild child = spawn_with_pipes({python, script, "--fixtures", MDS_FIXTURES_DIR});
  pid_ = child.pid;
  stdin_ = child.in;
  FILE* from = fdopen(child.out, "r");
  // "KEY value" lines: PORT first; the front adds CA_BUNDLE, CONNECT_TO and
  // BACKEND_PORT.
  const std::size_t expected = transport == Transport::kTls ? 4 : 1;
  char line[4096] = "";
  // Blocks until enough distinct keys have arrived, or until the child closes its output, for
  // instance by exiting early. A repeated key overwrites its entry and doesn't count twice.
  while (reported_.size() < expected && std::fgets(line, sizeof line, from)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Splits at the first space only, so a value may itself hold spaces; a line without one is
    // skipped.
    const std::size_t space = text.find(' ');
    if (space != std::string::npos) reported_[text.substr(0, space)] = text.substr(space + 1);
  }
  std::fclose(from);
  // The destructor doesn't run when a constructor throws, so the pipe and the child are cleaned up
  // here.
  if (reported_.size() < expected) {
    close(stdin_);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the replay server did not start: " + script);
  }
  if (transport == Transport::kTls) {
    base_url_ = "https://query2.finance.yahoo.com";
    control_url_ = "http://127.0.0.1:" + reported_["BACKEND_PORT"];
  } else {
    base_url_ = control_url_ = "http://127.0.0.1:" + reported_["PORT"];
  }
}

ReplayProcess::~ReplayProcess() {
  // Must come before waitpid: end of input is what stops the server, and waiting first would block
  // forever.
  close(stdin_);
  waitpid(pid_, nullptr, 0);
}

net::HttpConfig ReplayProcess::http_config() const {
  net::HttpConfig config{.user_agent = "Mozilla/5.0 (test)"};
  if (auto it = reported_.find("CA_BUNDLE"); it != reported_.end()) config.ca_bundle = it->second;
  if (auto it = reported_.find("CONNECT_TO"); it != reported_.end()) {
    // Splits at commas: for "a,b" start goes 0, 2, 4 and the loop ends, as 4 is past the size of
    // 3.
    for (std::size_t start = 0; start <= it->second.size();) {
      std::size_t end = it->second.find(',', start);
      if (end == std::string::npos) end = it->second.size();
      config.connect_to.push_back(it->second.substr(start, end - start));
      start = end + 1;
    }
  }
  return config;
}

yahoo::YahooConfig ReplayProcess::yahoo_config() const {
  const net::HttpConfig http = http_config();
  yahoo::YahooConfig config;
  config.base_url = base_url_;
  config.user_agent = http.user_agent;
  config.ca_bundle = http.ca_bundle;
  config.connect_to = http.connect_to;
  return config;
}

void ReplayProcess::control(const std::string& path, const std::string& body) {
  const net::HttpResponse r = http_.perform(
      {.url = control_url_ + "/__control/" + path, .headers = {}, .post_body = body, .post = true});
  if (r.status != 200) throw std::runtime_error("control " + path + ": " + r.body);
}

json::Array ReplayProcess::requests() {
  const net::HttpResponse r = http_.perform({.url = control_url_ + "/__control/requests"});
  std::optional<json::Value> log = json::parse(r.body);
  if (!log || !log->is_array()) throw std::runtime_error("bad request log: " + r.body);
  return std::move(log->as_array());
}

std::size_t ReplayProcess::count(const std::string& endpoint) {
  const net::HttpResponse r =
      http_.perform({.url = control_url_ + "/__control/count?endpoint=" + endpoint});
  const std::optional<json::Value> answer = json::parse(r.body);
  const json::Value* n = answer ? answer->find("count") : nullptr;
  if (!n || !n->is_int()) throw std::runtime_error("bad count: " + r.body);
  return static_cast<std::size_t>(n->as_int());
}

namespace {

std::map<Transport, std::unique_ptr<ReplayProcess>>& shared_replays() {
  static std::map<Transport, std::unique_ptr<ReplayProcess>> all;
  return all;
}

}  // namespace

ReplayProcess& shared_replay(Transport transport) {
  // A first lookup inserts a null pointer. If the start throws, it stays null and the next call
  // tries again.
  std::unique_ptr<ReplayProcess>& server = shared_replays()[transport];
  if (!server) server = std::make_unique<ReplayProcess>(transport);
  return *server;
}

// Ends every shared server, so references from shared_replay() dangle afterwards; a later call
// starts a fresh one.
void stop_shared_replays() { shared_replays().clear(); }

}  // namespace mds::testing
