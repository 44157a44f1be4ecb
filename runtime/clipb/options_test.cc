// Option records from the environment, durations, Booleans and request headers.
#include "runtime/clipb/options.h"

#include <gtest/gtest.h>

#include <map>

namespace quarnel::clipb {
namespace {

// The lambda holds its own copy of the map, so the returned Environment stays valid after the
// argument is gone. A name absent from the map reads as not set, while a name mapped to "" reads
// as set and empty; the tests below depend on that difference.
Environment Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(OptionsTest, FromTheEnvironment) {
  // An empty map stands in for the process's environment, so variables set on the machine running
  // the test cannot change the defaults.
  auto defaults = OptionsFromEnvironment("sentrel", Env({}));
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->dial.timeout_nanos, 10'000'000'000);
  EXPECT_EQ(defaults->output.response_format, "table");
  EXPECT_EQ(defaults->dial.service_name, "sentrel");
  EXPECT_FALSE(defaults->dial.insecure_skip_verify);

  auto set = OptionsFromEnvironment("audit", Env({{"TIMEOUT", "30s"},
                                                  {"RESPONSE_FORMAT", "json"},
                                                  {"HTTPHEADERS", "x-a: 1,x-b: 2"},
                                                  {"TLS_INSECURE_SKIP_VERIFY", "True"},
                                                  {"AUTH_TOKEN", "tok"},
                                                  {"SERVER_ADDR", ""},
                                                  {"RAWRESPONSE", "0"},
                                                  {"WITHRESPONSEHEADERS", "t"},
                                                  {"JWT_KEY", "k"},
                                                  {"INPUT_FILE", "-"},
                                                  {"TLS_CA_CERT_FILE", "/ca.pem"}}));
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->dial.timeout_nanos, 30'000'000'000);
  EXPECT_EQ(set->output.response_format, "json");
  // The variable's text is split at its comma into whole "name: value" entries, the form that
  // RequestHeaders takes.
  EXPECT_EQ(set->input.http_headers, (std::vector<std::string>{"x-a: 1", "x-b: 2"}));
  EXPECT_TRUE(set->dial.insecure_skip_verify);
  EXPECT_TRUE(set->output.with_response_headers);
  EXPECT_EQ(set->dial.token, "tok");
  EXPECT_EQ(set->input.input_file, "-");

  // Each pair is tried alone, so the error can only come from that variable. Set but empty is not
  // the same as unset: an empty TIMEOUT or Boolean fails instead of leaving the default, though
  // the empty SERVER_ADDR above is accepted.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"TIMEOUT", "10"},
                                                        {"TIMEOUT", ""},
                                                        {"TLS_INSECURE_SKIP_VERIFY", ""},
                                                        {"RAWRESPONSE", "yes"},
                                                        {"WITHRESPONSEHEADERS", "2"}}) {
    auto bad = OptionsFromEnvironment("x", Env({{name, value}}));
    ASSERT_FALSE(bad.ok()) << name << "=" << value;
    EXPECT_NE(bad.error().Text().find(name), std::string::npos) << bad.error().Text();
  }
}

TEST(OptionsTest, Durations) {
  // Units add up: 1h2m is 3600 s + 120 s = 3720 s. The bytes c2 b5 are the UTF-8 form of the micro
  // sign.
  const std::vector<std::pair<std::string, int64_t>> good = {{"0", 0},
                                                             {"10s", 10'000'000'000},
                                                             {"1.5s", 1'500'000'000},
                                                             {"1h2m", 3'720'000'000'000},
                                                             {"-5ms", -5'000'000},
                                                             {"300us", 300'000},
                                                             {"1\xc2\xb5s", 1000},
                                                             {"2ns", 2},
                                                             {"+1m", 60'000'000'000},
                                                             {".5s", 500'000'000}};
  for (const auto& [text, nanos] : good) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.ok()) << text;
    EXPECT_EQ(*d, nanos) << text;
  }
  // Only zero may go without a unit, so "10" fails where "0" passes. The last entry is well formed
  // but comes to about 3.6e23 ns, far past the int64_t limit of about 9.2e18.
  for (const char* bad : {"", "10", "s", "1x", "1.s.", "-", "1e3s", "99999999999h"}) {
    auto d = ParseDuration(bad);
    ASSERT_FALSE(d.ok()) << bad;
  }
  EXPECT_EQ(ParseDuration("abc").error().Text(), "invalid duration \"abc\"");
}

TEST(OptionsTest, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  // A refused spelling gives nullopt, which does not compare equal to false, so it could not pass
  // here unnoticed.
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(ParseBool(f), false) << f;
  // Case is matched by whole spellings, not letter by letter, and surrounding space is not
  // trimmed.
  for (const char* bad : {"", "yes", "tRUE", " true"})
    EXPECT_EQ(ParseBool(bad), std::nullopt) << bad;
}

TEST(OptionsTest, RequestHeaders) {
  using M = std::map<std::string, std::vector<std::string>>;
  // Entries whose names match once lower-cased share one key, and their values are appended in the
  // order given.
  EXPECT_EQ(RequestHeaders({"X-Trace: a, b", "X-Trace: c"}), (M{{"x-trace", {"a", "b", "c"}}}));
  EXPECT_EQ(RequestHeaders({"NoColonHere", "Empty-Header;"}), M{});
  EXPECT_EQ(RequestHeaders({":v"}), (M{{"", {"v"}}}));
  // Only the first colon separates name from value.
  EXPECT_EQ(RequestHeaders({"a: b:c"}), (M{{"a", {"b:c"}}}));
  // The blank piece before the comma is trimmed to "" and kept as a value.
  EXPECT_EQ(RequestHeaders({" a : , x "}), (M{{"a", {"", "x"}}}));
}

}  // namespace
}  // namespace quarnel::clipb
