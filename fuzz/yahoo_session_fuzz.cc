// Feeds arbitrary bytes to the cookie and crumb handling. The first byte
// chooses what the rest is:
//   0  a getcrumb answer (the next byte picks its HTTP status)
//   1  a page that may hold the consent form
//   2  a redirect address that may belong to the consent pages
//   3  the saved session file in the cache folder
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "net/http.h"
#include "yahoo/session_consent.h"
#include "yahoo/session.h"
#include "yahoo/session_file.h"

namespace {

namespace md = mds::yahoo;

constexpr long kStatuses[] = {200, 200, 200, 200, 401, 404, 429, 500, 502, 302};
constexpr const char* kCrumbUrl = "http://127.0.0.1:8123/v1/test/getcrumb";
constexpr std::int64_t kNow = 1'760'000'000;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void crumb_answer(std::string_view input) {
  if (input.empty()) return;
  const mds::net::HttpResponse response{
      .status = kStatuses[static_cast<unsigned char>(input[0]) % std::size(kStatuses)],
      .body = std::string(input.substr(1))};
  try {
    // A crumb handed out is always one that may be sent.
    check(md::is_usable_crumb(md::crumb_from(response)));
  } catch (const mds::Failure&) {
    // Refusing an answer that holds no crumb is the expected outcome.
  }
}

void consent_page(std::string_view input) {
  // The form answer is URL-encoded fields that end with the agreement.
  if (const std::optional<std::string> form = md::consent_form(input)) {
    check(form->ends_with("agree=agree&agree=agree"));
    check(form->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                  "-._~%=&") == std::string::npos);
  }
}

// A folder of this process for the session files, removed at exit.
const std::string& folder() {
  static const std::string path = [] {
    std::string dir = "/tmp/yahoo-auth-fuzz-XXXXXX";
    check(::mkdtemp(dir.data()) != nullptr);
    return dir;
  }();
  static const bool cleaned_at_exit = std::atexit([] {
    for (const char* name : {"/yahoo-session.json", "/copy.json"}) ::unlink((path + name).c_str());
    ::rmdir(path.c_str());
  }) == 0;
  (void)cleaned_at_exit;
  return path;
}

void saved_session(std::string_view input) {
  const std::string path = folder() + "/" + std::string(md::kSessionFile);
  FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr);
  check(std::fwrite(input.data(), 1, input.size(), file) == input.size());
  std::fclose(file);
  check(::chmod(path.c_str(), 0600) == 0);  // a file of ours, whatever the umask
  const md::SessionLoad loaded = md::load_session(path, kCrumbUrl, kNow);
  check(loaded.session.has_value() == (loaded.status == md::kSessionUsed));
  if (!loaded.session) return;
  // A session that is used has values that may be sent, and it comes back
  // unchanged from the file it is saved to.
  const md::SavedSession& session = *loaded.session;
  check(md::is_saved_crumb(session.crumb) && md::is_saved_user_agent(session.user_agent));
  for (const std::string& line : session.cookies) check(md::is_saved_cookie_line(line, kCrumbUrl));
  const std::string copy = folder() + "/copy.json";
  check(md::save_session(copy, kCrumbUrl, session));
  const md::SessionLoad again = md::load_session(copy, kCrumbUrl, kNow);
  check(again.session && again.session->crumb == session.crumb && again.session->cookies == session.cookies &&
        again.session->user_agent == session.user_agent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: crumb_answer(input); break;
    case 1: consent_page(input); break;
    case 2: (void)md::is_consent_hop(input); break;
    case 3: saved_session(input); break;
  }
  return 0;
}
