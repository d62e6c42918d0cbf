// Addresses as texts show them: never a password, a user name or a crumb,
// however the address was written.
#include "net/address.h"

#include <gtest/gtest.h>

#include <string>

namespace mds::net {
namespace {

TEST(ShownAddress, LeavesOutUserInformationPathAndQuery) {
  const struct {
    const char* url;
    const char* without_user_info;
    const char* address;  // shown_address()
    const char* origin;   // shown_origin()
    const char* host;
  } cases[] = {
      {"https://query2.finance.yahoo.com/v8/finance/chart/AAPL?range=1mo&crumb=abc",
       "https://query2.finance.yahoo.com/v8/finance/chart/AAPL?range=1mo&crumb=abc",
       "https://query2.finance.yahoo.com/v8/finance/chart/AAPL", "https://query2.finance.yahoo.com:443",
       "query2.finance.yahoo.com"},
      {"http://alice:s3cret@127.0.0.1:8123/v1/test/getcrumb", "http://127.0.0.1:8123/v1/test/getcrumb",
       "http://127.0.0.1:8123/v1/test/getcrumb", "http://127.0.0.1:8123", "127.0.0.1"},
      {"htps://alice:s3cret@proxy.example:3128", "htps://proxy.example:3128", "htps://proxy.example:3128",
       "htps://proxy.example:3128", "proxy.example"},
      // Unescaped '@', '/', '?', '#' and "://" in a password: the last '@' ends it.
      {"http://alice:p@ss/word@proxy:3128", "http://proxy:3128", "http://proxy:3128", "http://proxy:3128",
       "proxy"},
      {"http://alice:p?ss#w@proxy:3128/", "http://proxy:3128/", "http://proxy:3128/", "http://proxy:3128",
       "proxy"},
      {"http://alice:pa://ss@proxy:3128", "http://proxy:3128", "http://proxy:3128", "http://proxy:3128",
       "proxy"},
      // A proxy written without a scheme.
      {"alice:s3cret@proxy:3128", "proxy:3128", "proxy:3128", "proxy:3128", "proxy"},
      {"alice:pa://ss@proxy:3128", "proxy:3128", "proxy:3128", "proxy:3128", "proxy"},
      {"proxy.example", "proxy.example", "proxy.example", "proxy.example", "proxy.example"},
      {"HTTP://alice@[::1]/x#frag", "HTTP://[::1]/x#frag", "HTTP://[::1]/x", "HTTP://[::1]:80", "[::1]"},
      {"https://[::1]:8443", "https://[::1]:8443", "https://[::1]:8443", "https://[::1]:8443", "[::1]"},
      // An '@' in a query hides more than needed, never less.
      {"https://finance.yahoo.com/quote?x=a@b", "https://b", "https://b", "https://b:443", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(without_user_info(c.url), c.without_user_info);
    EXPECT_EQ(shown_address(c.url), c.address);
    EXPECT_EQ(shown_origin(c.url), c.origin);
    EXPECT_EQ(shown_host(c.url), c.host);
  }
  // A proxy's port is libcurl's when it names none: none is made up for it.
  EXPECT_EQ(shown_origin("http://alice:s3cret@proxy.example", false), "http://proxy.example");
}

}  // namespace
}  // namespace mds::net
