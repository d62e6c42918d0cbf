// Why a transfer brought no answer, read from libcurl's result code alone.
#include "net/engine_transfer.h"

#include <gtest/gtest.h>

namespace mds::net {
namespace {

TEST(NetworkCause, FromTheResultCode) {
  using enum NetworkCause;
  const struct {
    CURLcode code;
    NetworkCause direct;        // without a proxy, before any answer
    NetworkCause proxied;       // through a proxy, before any answer
    NetworkCause after_answer;  // without a proxy, once the answer had begun
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, kNameLookup, kNameLookup, kNameLookup},
      {CURLE_COULDNT_RESOLVE_PROXY, kProxy, kProxy, kProxy},
      {CURLE_PROXY, kProxy, kProxy, kProxy},
      // Connecting through a proxy is connecting to it; an unknown proxy scheme ends here too.
      {CURLE_COULDNT_CONNECT, kConnect, kProxy, kConnect},
      {CURLE_GOT_NOTHING, kConnect, kConnect, kConnect},
      {CURLE_RECV_ERROR, kConnect, kConnect, kCutShort},
      {CURLE_SEND_ERROR, kConnect, kConnect, kCutShort},
      {CURLE_PARTIAL_FILE, kCutShort, kCutShort, kCutShort},
      {CURLE_HTTP2, kCutShort, kCutShort, kCutShort},
      {CURLE_HTTP2_STREAM, kCutShort, kCutShort, kCutShort},
      {CURLE_OPERATION_TIMEDOUT, kTimeout, kTimeout, kTimeout},
      {CURLE_SSL_CONNECT_ERROR, kTls, kTls, kTls},
      {CURLE_PEER_FAILED_VERIFICATION, kTls, kTls, kTls},
      {CURLE_SSL_CACERT_BADFILE, kTls, kTls, kTls},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, kTls, kTls, kTls},
      {CURLE_URL_MALFORMAT, kOther, kOther, kOther},
      {CURLE_WEIRD_SERVER_REPLY, kOther, kOther, kOther},
      {CURLE_OUT_OF_MEMORY, kOther, kOther, kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(curl_easy_strerror(c.code));
    EXPECT_EQ(network_cause({.code = c.code}), c.direct);
    EXPECT_EQ(network_cause({.code = c.code, .through_proxy = true}), c.proxied);
    EXPECT_EQ(network_cause({.code = c.code, .answer_started = true}), c.after_answer);
  }
  // A proxy that refuses CONNECT (407) is the proxy's failure, whatever the code.
  EXPECT_EQ(network_cause({.code = CURLE_RECV_ERROR, .through_proxy = true, .proxy_status = 407}),
            kProxy);
}

TEST(HeadersTooLarge, OnlyWhatLibcurlRefusesForTheHeadersSize) {
  const struct {
    TransferEnd end;
    bool too_large;
  } cases[] = {
      // libcurl's refusal of more than 300 KB, after over 200 KB of whole lines.
      {{.code = CURLE_RECV_ERROR, .answer_started = true, .header_bytes = 306'000}, true},
      {{.code = CURLE_RECV_ERROR, .answer_started = true, .header_bytes = 200 << 10}, false},
      // A connection that broke under an answer of ordinary headers.
      {{.code = CURLE_RECV_ERROR, .answer_started = true, .header_bytes = 900}, false},
      // A header line over 100 KB, once the status line had come.
      {{.code = CURLE_OUT_OF_MEMORY, .answer_started = true, .header_bytes = 17}, true},
      {{.code = CURLE_OUT_OF_MEMORY}, false},
      {{.code = CURLE_PARTIAL_FILE, .answer_started = true, .header_bytes = 306'000}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(headers_too_large(c.end), c.too_large)
        << curl_easy_strerror(c.end.code) << ", " << c.end.header_bytes << " bytes";
  }
}

}  // namespace
}  // namespace mds::net
