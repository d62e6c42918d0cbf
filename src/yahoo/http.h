// The HTTP session that every request to Yahoo goes through (libcurl).
//
// One HttpSession serves the whole process and is safe for concurrent use:
// its transfers share connections, DNS answers, TLS sessions and cookies
// through one libcurl share handle guarded by locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>



namespace mds::yahoo {

struct HttpConfig {
  std::string user_agent;
  std::chrono::seconds connect_timeout{10};
  // A transfer slower than one byte per second for this long fails.
  std::chrono::seconds stall_timeout{30};
  // A PEM file of trusted roots replacing the system's; empty: the system's.
  std::string ca_bundle;
  // libcurl connect-to entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"): the
  // connection for HOST:PORT goes to the other address, while TLS still
  // checks HOST's name.
  std::vector<std::string> connect_to;
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string post_body;             // sent as a POST when not empty
  bool post = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string content_type;
  std::string location;  // the Location header of a redirect
};

class HttpSession {
 public:
  explicit HttpSession(HttpConfig config);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Performs one transfer without following redirects. Throws
  // Failure(FailureKind::Network) with libcurl's error text and the address (without its
  // query) when no HTTP answer arrived.
  HttpResponse perform(const HttpRequest& request);

  // Cookies of the shared jar in Netscape format, and loading them back.
  std::vector<std::string> cookies();
  void add_cookie(const std::string& netscape_line);
  void clear_cookies();

 private:
  friend class HttpMulti;
  struct Easy;  // one prepared transfer (defined in http.cc)

  // An easy handle for `request` with the session's shared data and options;
  // perform() and HttpMulti both start their transfers from it.
  std::unique_ptr<Easy> prepare(const HttpRequest& request);
  // The answer of a finished transfer; throws as perform() does.
  static HttpResponse finish(Easy& easy, int curl_code);

  static void lock(void* handle, int data, int access, void* self);
  static void unlock(void* handle, int data, void* self);

  HttpConfig config_;
  void* share_;  // the libcurl share handle (CURLSH)
  void* connect_to_ = nullptr;  // config_.connect_to as a curl_slist
  std::mutex locks_[8];  // one per kind of shared data, indexed by curl_lock_data
};

// Transfers that run side by side on the calling thread through libcurl's
// multi interface, sharing the session's connections (several transfers
// multiplexed over one HTTP/2 connection where the server offers it).
// Belongs to the thread that created it; transfers still running when it is
// destroyed are abandoned.
class HttpMulti {
 public:
  explicit HttpMulti(HttpSession& session);
  ~HttpMulti();
  HttpMulti(const HttpMulti&) = delete;
  HttpMulti& operator=(const HttpMulti&) = delete;

  // Starts `request`; `tag` names it in the result of next().
  void start(const HttpRequest& request, std::size_t tag);
  // Transfers started and not yet handed out by next().
  std::size_t in_flight() const noexcept;
  // Waits until one of the transfers finishes and returns its tag and answer.
  // Throws as HttpSession::perform does for that transfer (the others keep
  // running). Requires in_flight() > 0.
  std::pair<std::size_t, HttpResponse> next();

 private:
  struct State;
  HttpSession& session_;
  std::unique_ptr<State> state_;
};

// Percent-encodes `text` for one URL path segment or query value: everything
// but letters, digits and "-._~" is escaped, so the text cannot change the
// path or the query. `keep` lists further characters left as they are.
std::string url_escape(std::string_view text, std::string_view keep = "");

}  // namespace mds::yahoo
