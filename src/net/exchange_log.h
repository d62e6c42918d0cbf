// The opt-in log of HTTP exchanges (PORTFOLIO_YF_LOG): one line per request
// that ends, is sent again or is held back, with the address without its
// user information and query (net/address.h), so that no password or
// crumb is ever written, and never a header or cookie.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace mds::net {

class ExchangeLog {
 public:
  // `target` is "stderr" or a file path (appended to); empty: no log, and
  // nothing is ever written. A file that cannot be opened also means no log,
  // and problem() says why.
  explicit ExchangeLog(const std::string& target);
  ~ExchangeLog();
  ExchangeLog(const ExchangeLog&) = delete;
  ExchangeLog& operator=(const ExchangeLog&) = delete;

  bool enabled() const noexcept { return out_ != nullptr; }
  // Why the file named could not be opened, e.g. "cannot open log file
  // '/x/y.log': No such file or directory"; empty when it was, or none named.
  const std::string& problem() const noexcept { return problem_; }
  // Writes "<UTC time> <method> <shown_address(url)> <what>" and a line feed.
  void write(std::string_view method, std::string_view url, std::string_view what);

 private:
  std::mutex mu_;
  std::FILE* out_ = nullptr;
  bool owned_ = false;
  std::string problem_;
};

}  // namespace mds::net
