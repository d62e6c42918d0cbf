// The Yahoo client's settings read from the environment: what each variable
// accepts, and the text that refuses the rest before any request.
#include "yahoo/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/failure.h"
#include "failure_of.h"
#include "scoped_env.h"
#include "temp_folder.h"

namespace mds::yahoo {
namespace {

using testing::failure_of;
using testing::ScopedEnv;

constexpr const char* kVariables[] = {"PORTFOLIO_YF_BASE_URL", "PORTFOLIO_YF_USER_AGENT",
                                      "PORTFOLIO_YF_STALL_TIMEOUT", "PORTFOLIO_YF_TRANSFER_TIMEOUT",
                                      "PORTFOLIO_YF_CA_BUNDLE",
                                      "PORTFOLIO_YF_CONNECT_TO"};

// The settings from an environment where only `name` is set, to `value`.
YahooConfig config_with(ScopedEnv& env, const char* name, const std::string& value) {
  for (const char* variable : kVariables) env.set(variable, nullptr);
  env.set(name, value.c_str());
  return YahooConfig::from_env();
}

// That `name` set to `value` alone is accepted (`refused` empty) or refused as
// a setting with exactly that text.
void expect_setting(const char* name, const std::string& value, const std::string& refused) {
  SCOPED_TRACE(std::string(name) + "='" + value + "'");
  ScopedEnv env;
  if (refused.empty()) {
    EXPECT_NO_THROW(config_with(env, name, value));
    return;
  }
  const Failure f = failure_of([&] { config_with(env, name, value); });
  EXPECT_EQ(f.kind(), FailureKind::Setup);
  EXPECT_EQ(f.message(), refused);
}

// A value of a setting, and the text that refuses it (empty: accepted).
struct SettingCase {
  const char* value;
  const char* refused = "";
};

TEST(YahooConfig, TimesAreWholeNumbersOfSecondsFromASecondToADay) {
  constexpr long kDefault = -1;
  const struct {
    const char* value;
    long seconds;  // 0: refused
  } cases[] = {
      {"1", 1},
      {"86400", 86400},
      {"30", 30},
      // Blanks on either side are ignored alike; a blank value is an unset one.
      {" 5", 5},
      {"5 ", 5},
      {"\t5\n", 5},
      {"", kDefault},
      {"   ", kDefault},
      {"0", 0},
      {"-5", 0},
      {"86401", 0},
      {"9223372036854775807", 0},
      {"9223372036854775808", 0},
      {"99999999999999999999999", 0},
      {"+5", 0},
      {"5s", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"5 5", 0},
      {"soon", 0},
      {"0x10", 0},
  };
  const struct {
    const char* name;
    std::chrono::seconds YahooConfig::*member;
    long fallback;
  } variables[] = {{"PORTFOLIO_YF_STALL_TIMEOUT", &YahooConfig::stall_timeout, 30},
                   {"PORTFOLIO_YF_TRANSFER_TIMEOUT", &YahooConfig::transfer_timeout, 300}};
  for (const auto& v : variables) {
    for (const auto& c : cases) {
      if (c.seconds == 0) {
        expect_setting(v.name, c.value,
                       std::string(v.name) + " must be a whole number of seconds from 1 to 86400 " +
                           "(a day), not '" + c.value + "'");
        continue;
      }
      ScopedEnv env;
      EXPECT_EQ((config_with(env, v.name, c.value).*v.member).count(),
                c.seconds == kDefault ? v.fallback : c.seconds)
          << v.name << "='" << c.value << "'";
    }
  }
}

class YahooConfigFiles : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return folder_.path(name); }

  const testing::TempFolder folder_{"mds-config"};
};

TEST_F(YahooConfigFiles, CaBundleIsARegularFileThatCanBeRead) {
  std::ofstream(path("roots.pem")) << "-----BEGIN CERTIFICATE-----\n";
  std::filesystem::create_symlink(path("roots.pem"), path("link.pem"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(path("folder"));
  const struct {
    std::string value;
    std::string refused;  // empty: accepted
  } cases[] = {
      {path("roots.pem"), ""},
      {path("link.pem"), ""},  // a link to the system's bundle is usual
      {path("fifo"), "PORTFOLIO_YF_CA_BUNDLE must name a regular file, not a FIFO: '" + path("fifo") + "'"},
      {path("folder"),
       "PORTFOLIO_YF_CA_BUNDLE must name a regular file, not a directory: '" + path("folder") + "'"},
      {"/dev/null", "PORTFOLIO_YF_CA_BUNDLE must name a regular file, not a device: '/dev/null'"},
      {path("missing.pem"), "PORTFOLIO_YF_CA_BUNDLE names a file that cannot be read: '" +
                                path("missing.pem") + "' (No such file or directory)"},
  };
  // At once: a FIFO with no writer is never waited on.
  for (const auto& c : cases) expect_setting("PORTFOLIO_YF_CA_BUNDLE", c.value, c.refused);
}

TEST(YahooConfig, BaseUrlIsAnAddressLibcurlCanRead) {
  const SettingCase cases[] = {
      {"http://127.0.0.1:8080/", ""},
      {"https://user:secret@mirror.example", ""},
      {"ftp://127.0.0.1:1", "PORTFOLIO_YF_BASE_URL must start with http:// or https://"},
      {"http://:8080", "PORTFOLIO_YF_BASE_URL is not a well-formed address: 'http://:8080'"},
      {"http://exa mple.com", "PORTFOLIO_YF_BASE_URL is not a well-formed address: 'http://exa mple.com'"},
      {"http://127.0.0.1:99999", "PORTFOLIO_YF_BASE_URL is not a well-formed address: 'http://127.0.0.1:99999'"},
      {"http://[::1", "PORTFOLIO_YF_BASE_URL is not a well-formed address: 'http://[::1'"},
      // The text never shows the user information.
      {"http://user:secret@bad host",
       "PORTFOLIO_YF_BASE_URL is not a well-formed address: 'http://bad host'"},
  };
  for (const auto& c : cases) expect_setting("PORTFOLIO_YF_BASE_URL", c.value, c.refused);
}

TEST(YahooConfig, ConnectToEntriesHaveFourFieldsAndPortsInRange) {
  const SettingCase cases[] = {
      {"query2.finance.yahoo.com:443:127.0.0.1:8443", ""},
      {"::127.0.0.1:8443, fc.yahoo.com:443:[::1]:8443 ,", ""},  // empty HOST and PORT: any
      {"[::1]:443:127.0.0.1:", ""},                               // empty CONNECT-PORT: the same
      {"fc.yahoo.com:443:127.0.0.1",
       "PORTFOLIO_YF_CONNECT_TO entries must read HOST:PORT:CONNECT-HOST:CONNECT-PORT, not "
       "'fc.yahoo.com:443:127.0.0.1'"},
      {"fc.yahoo.com:443:127.0.0.1:0",
       "PORTFOLIO_YF_CONNECT_TO ports must be whole numbers from 1 to 65535, not '0' in "
       "'fc.yahoo.com:443:127.0.0.1:0'"},
      {"fc.yahoo.com:65536:127.0.0.1:1",
       "PORTFOLIO_YF_CONNECT_TO ports must be whole numbers from 1 to 65535, not '65536' in "
       "'fc.yahoo.com:65536:127.0.0.1:1'"},
      {"fc.yahoo.com:https:127.0.0.1:1",
       "PORTFOLIO_YF_CONNECT_TO ports must be whole numbers from 1 to 65535, not 'https' in "
       "'fc.yahoo.com:https:127.0.0.1:1'"},
  };
  for (const auto& c : cases) expect_setting("PORTFOLIO_YF_CONNECT_TO", c.value, c.refused);
}

}  // namespace
}  // namespace mds::yahoo
