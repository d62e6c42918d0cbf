#include "service/setup.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/failure.h"
#include "net/exchange_log.h"
#include "yahoo/client.h"

namespace mds::service {

std::string cache_folder() {
  if (const char* dir = std::getenv("PORTFOLIO_YF_CACHE_DIR")) return dir;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  return home + "/.tolvani/marketdata-cache";
}

void create_cache_folder(const std::string& folder) {
  std::error_code ec;
  if (folder.empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  } else {
    std::filesystem::create_directories(folder, ec);
    if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) {
      ec = std::make_error_code(std::errc::not_a_directory);
    }
  }
  if (ec) throw Failure(FailureKind::Setup, "cannot create cache folder '" + folder + "': " + ec.message());
}

void warn_if_log_unusable() {
  const char* target = std::getenv("PORTFOLIO_YF_LOG");
  if (target == nullptr) return;
  // Opened as the client will open it, and closed again: the client, set up
  // on the first request, opens its own.
  const net::ExchangeLog log(target);
  if (log.problem().empty()) return;
  std::fprintf(stderr, "marketdata-service: warning: %s; the exchanges are not logged\n",
               log.problem().c_str());
}

std::unique_ptr<marketdata::MarketData> setup_client() {
  auto client = std::make_unique<yahoo::YahooClient>(yahoo::YahooConfig::from_env());
  const std::string folder = cache_folder();
  create_cache_folder(folder);
  try {
    client->set_cache_location(folder);
  } catch (const std::exception&) {
    // The client works without its cache; a folder it cannot use is no reason
    // to refuse requests.
  }
  // The client keeps no diagnostic log and never writes to standard output.
  return client;
}

}  // namespace mds::service
