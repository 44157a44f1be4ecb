// The ProbingTarget's own behaviour: the defaults and the address rules of each probing mode,
// through the framework's defaulting and validation once the hooks are registered.
#include "resources/v1alpha2/probing_target/probing_target.h"

#include <gtest/gtest.h>

#include <string>

#include "resources/v1alpha2/hooks.h"
#include "runtime/resource/defaults.h"
#include "runtime/validate/validation.h"
#include "schemas.h"
#include "testing/messages.h"

namespace ovex::sentrel::v1alpha2 {
namespace {

using vantle::testing::FromJson;

// Registers the generated parts and the hand-written hooks once for the suite, so the tests reach
// PopulateDefaults and QuarnelCustomValidate through the framework's own entry points and not only
// by direct calls.
class ProbingTargetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    RegisterResourceHooks();
  }

  // Flattens the result to one text so that a table row can hold either ok or the full message.
  // The defaulting is not run, so an address is judged exactly as the row gives it.
  static std::string Validate(const ProbingTarget& target) {
    const auto failure = quarnel::validate::Validate(&target);
    return failure ? failure->Text() : "ok";
  }
};

// The rows show what stays as well as what changes: the blank inside "a b" survives the trimming,
// TCP and UDP targets keep speed-test port 0, a given 5201 is not replaced by 8080, and the 53 in
// a UDP address is not copied into udp_port.
TEST_F(ProbingTargetTest, Defaults) {
  struct Case {
    const char* target;
    const char* address;
    int speedtest_tcp_port;
    int udp_port;
  } cases[] = {
      {R"({"mode":"ICMP","address":" 10.0.0.1\n"})", "10.0.0.1", 0, 0},
      {R"({"mode":"TCP","address":"\u00a0a b\u3000"})", "a b", 0, 0},
      {R"({"mode":"SPEED_TEST","address":"1.2.3.4"})", "1.2.3.4", 8080, 0},
      {R"({"mode":"SPEED_TEST","address":"1.2.3.4","speedtestTcpPort":5201})", "1.2.3.4", 5201, 0},
      {R"({"mode":"UDP","address":"1.2.3.4:53"})", "1.2.3.4:53", 0, 0},
  };
  for (const Case& c : cases) {
    ProbingTarget target = FromJson<ProbingTarget>(c.target);
    // A returned value would be an error, so its absence means the defaulting succeeded.
    EXPECT_FALSE(quarnel::resource::MaybePopulateDefaults(&target).has_value());
    EXPECT_EQ(target.address(), c.address) << c.target;
    EXPECT_EQ(target.speedtest_tcp_port(), c.speedtest_tcp_port) << c.target;
    EXPECT_EQ(target.udp_port(), c.udp_port) << c.target;
  }
  // Passes if the call returns at all; a null target must not be dereferenced.
  PopulateDefaults(nullptr);
}

// Pins the exact message, since the UDP branch can give three kinds: the port hint, a reason with
// the address in front, and the refusal of the host. The bracketed rows take SplitHostPort through
// its branches: [::1] ends at its bracket and [::1]x:5 has an x where the colon belongs, so both
// get the port hint, while [::1]:5:6 has a colon there and is told of too many.
TEST_F(ProbingTargetTest, AddressRulesOfEachMode) {
  const std::string icmp = "target address must be a valid IP address or domain name for ICMP";
  const std::string udp = "target address must be a valid IP address or domain name for UDP";
  const std::string udp_port =
      "UDP Target needs ports number. Expected format ipaddress:portnumber (in rfc2732 format "
      "for ipv6)";
  const std::string speed =
      "target address must be a valid IP address or domain name for SpeedTest";
  // The mode is the enum value's name, turned into the enum in the loop; want is the whole text
  // that Validate returns.
  struct Case {
    const char* mode;
    std::string address;
    std::string want;
  } cases[] = {
      {"ICMP", "WiFi/LAN", "ok"},
      {"ICMP", "wifi/lan", icmp},
      {"ICMP", " ", icmp},  // not trimmed without the defaults
      {"ICMP", "192.168.1.1", "ok"},
      {"ICMP", "192.168.01.1", icmp},
      {"ICMP", "256.1.1.1", icmp},
      {"ICMP", "fe80::1", "ok"},
      {"ICMP", "::ffff:10.0.0.1", "ok"},
      {"ICMP", "fe80::1%eth0", icmp},
      {"ICMP", "[fe80::1]", icmp},
      // Domain names by the service's rule.
      {"ICMP", "example.com", "ok"},
      {"ICMP", "my-host.sub.example.com", "ok"},
      {"ICMP", "Host1.example.COM", "ok"},
      {"ICMP", "a\\b.com", "ok"},  // a backslash separates labels too
      {"ICMP", "sub.Example.com", icmp},
      {"ICMP", "localhost", icmp},
      {"ICMP", "example.c", icmp},
      {"ICMP", "example.abcdefg", icmp},
      {"ICMP", "exa_mple.com", icmp},
      {"ICMP", "example.com.", icmp},
      {"ICMP", "example.com\n", icmp},
      // host:port, the port never examined.
      {"UDP", "1.2.3.4:53", "ok"},
      {"UDP", "example.com:53", "ok"},
      {"UDP", "[2001:db8::1]:53", "ok"},
      {"UDP", "example.com:", "ok"},
      {"UDP", "example.com:abc", "ok"},
      {"UDP", "1.2.3.4", udp_port},
      {"UDP", "[::1]", udp_port},
      {"UDP", "[::1]x:5", udp_port},
      {"UDP", "2001:db8::1", "address 2001:db8::1: too many colons in address"},
      {"UDP", "[::1]:5:6", "address [::1]:5:6: too many colons in address"},
      {"UDP", "[::1:53", "address [::1:53: missing ']' in address"},
      {"UDP", "a[b:53", "address a[b:53: unexpected '[' in address"},
      {"UDP", "[a]:53]", "address [a]:53]: unexpected ']' in address"},
      {"UDP", "a]:53", "address a]:53: unexpected ']' in address"},
      // An address that holds the words of the port reason is judged by the reason itself.
      {"UDP", "missing port in address:a:b",
       "address missing port in address:a:b: too many colons in address"},
      {"UDP", "bad_host:53", udp},
      {"SPEED_TEST", "1.2.3.4", "ok"},
      {"SPEED_TEST", "speed.example.com", "ok"},
      {"SPEED_TEST", "WiFi/LAN", speed},
      {"TCP", "not an address", "ok"},
      // The schema's rules come first: mode 0 and the required address.
      {"PROBING_MODE_UNSPECIFIED", "x",
       "validation error: ProbingTarget.mode: field must not be equal to any of the following "
       "values: 0 (got: PROBING_MODE_UNSPECIFIED)"},
  };
  for (const Case& c : cases) {
    // A fresh message per row keeps a mode or address from carrying over.
    ProbingTarget target;
    ProbingMode mode = PROBING_MODE_UNSPECIFIED;
    // An unknown name ends the test here, since the row would otherwise be judged under
    // PROBING_MODE_UNSPECIFIED.
    ASSERT_TRUE(ProbingMode_Parse(c.mode, &mode)) << c.mode;
    target.set_mode(mode);
    target.set_address(c.address);
    EXPECT_EQ(Validate(target), c.want) << c.mode << " " << c.address;
  }
  ProbingTarget unset;
  // Called directly because validation would stop at the schema's own rule for mode 0 and not
  // reach this message.
  EXPECT_EQ(QuarnelCustomValidate(unset)->Text(), "probing mode is required");
}

TEST_F(ProbingTargetTest, HttpUrls) {
  struct Case {
    const char* target;
    std::string want;
  } cases[] = {
      {R"({"address":"example.com/path"})", "ok"},
      {R"({"address":"http://10.0.0.1:8080/x?y#z"})", "ok"},
      {R"({"address":"https://[2001:db8::1]:8443/x"})", "ok"},
      {R"({"address":"https://user:pw@example.com"})", "ok"},
      {R"({"address":"http://ex%61mple.com"})", "ok"},  // the host's escapes are decoded
      {R"({"address":"HTTP://example.com"})",
       "host component HTTP in url must be a valid IP address or domain name"},
      {R"({"address":"http://localhost:80"})",
       "host component localhost in url must be a valid IP address or domain name"},
      {R"({"address":"x","httpProbingConfig":{"httpRequest":{"url":"https://example.com/a"}}})",
       "ok"},
      {R"({"address":"example.com","httpProbingConfig":{"httpRequest":{"url":"http://a b"}}})",
       "invalid target address: invalid character \" \" in host name"},
      {R"({"address":"example.com:abc"})",
       "invalid target address: invalid port \":abc\" after host"},
      {R"({"address":"http://[::1/x"})", "invalid target address: missing ']' in host"},
      {R"({"address":"http://a%2"})", "invalid target address: invalid URL escape \"%2\""},
      {R"({"address":"http://a\u0001.com"})",
       "invalid target address: invalid control character in URL"},
      {R"({"address":"http://[]"})",
       "host component  in url must be a valid IP address or domain name"},
      // A bound probe is refused whatever the address.
      {R"({"address":"example.com","agent":"projects/p/regions/r/probes/a"})",
       "validation error: ProbingTarget.agent: not supported for http. Please use mode speedtest "
       "with smaller size limit instead (got: \"\")"},
      // The schema asks for an address before the URL is looked at.
      {R"({"httpProbingConfig":{"httpRequest":{"url":"https://example.com"}}})",
       "validation error: ProbingTarget.address: field is required (got: \"\")"},
  };
  for (const Case& c : cases) {
    ProbingTarget target = FromJson<ProbingTarget>(c.target);
    // The mode is set here for all rows, so the JSON leaves it out.
    target.set_mode(HTTP);
    EXPECT_EQ(Validate(target), c.want) << c.target;
  }
  ProbingTarget empty;
  empty.set_mode(HTTP);
  // Called directly again: validation asks for an address first, and with no configured URL
  // either, the hook itself must report that there is nothing to check.
  EXPECT_EQ(QuarnelCustomValidate(empty)->Text(), "target Address is required");
}

}  // namespace
}  // namespace ovex::sentrel::v1alpha2
