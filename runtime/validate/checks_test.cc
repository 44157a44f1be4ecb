/*
 * Table-driven tests that pin the exact results and error texts of the format checks. A test lists
 * inputs with the wanted output, and one loop then runs the check row after row. Checks that
 * report a MaybeError go through TextOf, so a passing row is one that wants an empty text. The
 * host name texts are shared constants because the e-mail check applies the same rules to the
 * domain part; changing such a text affects both tables.
 */
#include "runtime/validate/checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quarnel::validate {
namespace {

// The error text, or "" when there is no error.
std::string TextOf(const utils::MaybeError& error) { return error ? error->Text() : ""; }

struct TextCase {
  std::string input;
  std::string want;  // the error text; "" when the input passes
};

// The e-mail table expects these texts without the "mail: " prefix, which marks parse failures
// alone.
constexpr char kPartLength[] = "hostname part cannot be empty and cannot exceed 63 characters";
constexpr char kHyphen[] = "hostname part cannot start or end with a hyphen";
// A std::string, unlike its neighbours, so that rows can append the quoted offending character
// with +.
const std::string kBadChar = "hostname part can contain only letters, digits or hyphens, got ";

TEST(ValidateHostnameTest, Cases) {
  // The longest part that passes; one byte more, as in part63 + "a.lab", makes 64 and fails.
  const std::string part63(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes.
  const std::string longest = part63 + "." + part63 + "." + part63 + "." + std::string(61, 'b');
  // Some rows break several rules at once and so fix the order of the checks: total length, then
  // part by part its length, its hyphens and its characters. 254 underscores report the length,
  // "-_" the hyphen, and "a_b.-c" the underscore, because the first part is finished before the
  // second is looked at.
  const std::vector<TextCase> cases = {
      {"", ""},
      {"Probe-7.Lab.", ""},
      {"localhost", ""},
      {"0.a-b.XN--Z9", ""},
      {part63, ""},
      {longest, ""},
      {longest + "c", "hostname cannot exceed 253 characters"},
      {longest + ".", "hostname cannot exceed 253 characters"},  // counted before the dot goes
      {std::string(254, '_'), "hostname cannot exceed 253 characters"},
      {part63 + "a.lab", kPartLength},
      {"a..b", kPartLength},
      {".", kPartLength},
      {".a", kPartLength},
      {"a..", kPartLength},  // only one final dot is dropped
      {"-a", kHyphen},
      {"a.b-", kHyphen},
      {"-_", kHyphen},  // hyphens are checked before characters
      {"a_b.lab", kBadChar + "\"_\""},
      {"a_b.-c", kBadChar + "\"_\""},  // parts are checked in order
      {"a.b c", kBadChar + "\" \""},
      {"caf\xc3\xa9.lab", kBadChar + "\"\xc3\xa9\""},  // one whole UTF-8 character
      {"x\xf0\x9f\x98\x80y", kBadChar + "\"\xf0\x9f\x98\x80\""},
      {"a\xff", kBadChar + "\"\\xff\""},    // a byte that is not UTF-8
      {"a\xc3.b", kBadChar + "\"\\xc3\""},  // a cut-short sequence
      {"a\"b", kBadChar + "\"\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(TextOf(ValidateHostname(c.input)), c.want) << c.input;
}

TEST(ValidateEmailTest, Cases) {
  // Parsing comes first, so "a@b..com" fails as a misplaced dot and not as an empty host name
  // part. Text without an "@" fails in two ways: the single word "not-an-address" is taken as a
  // bare address lacking its "@", while the two words of "John Doe" are taken as a display name
  // lacking its angle brackets.
  const std::vector<TextCase> cases = {
      {"", ""},
      {"jd@example.com", ""},
      {"John Doe <jd@Example.com>", ""},
      {"  jd@example.com\t", ""},
      {"<jd@example.com>", ""},
      {"John Q. Doe <jd@example.com>", ""},
      {"\"Doe, John\" <jd@example.com>", ""},
      {"J\xc3\xb6rg <j@example.com>", ""},
      {"\"j d\\\"x\"@example.com", ""},
      {"first.last+tag!#$%&'*/=?^_`{|}~-@sub.example.com", ""},
      {"John Doe < jd@example.com >", ""},
      // Only the host part meets the hostname rules.
      {"a@b_c.com", kBadChar + "\"_\""},
      {"John <jd@-x.com>", kHyphen},
      {"a@" + std::string(64, 'h') + ".com", kPartLength},
      // Parse failures.
      {"not-an-address", "mail: missing @ in addr-spec"},
      {"John Doe", "mail: no angle-addr"},
      {"a@b.com, c@d.com", "mail: expected single address"},
      {"<a@b.com> x", "mail: expected single address"},
      {"a@b.com <c@d.com>", "mail: expected single address"},
      {"   ", "mail: no address"},
      {"<a@b.com", "mail: unclosed angle-addr"},
      {"<>", "mail: invalid string"},
      {"@b.com", "mail: missing word in phrase"},
      {"a@", "mail: missing domain in addr-spec"},
      {"a@[1.2.3.4]", "mail: missing domain in addr-spec"},
      {"a@b..com", "mail: misplaced dot in dot-atom"},
      {".a@b.com", "mail: missing word in phrase"},
      {"a.@b.com", "mail: misplaced dot in dot-atom"},
      {"\"abc <a@b.com>", "mail: unclosed quoted-string"},
      {"\"a\x01\"@b.com", "mail: bad character in quoted-string"},
      {"J\xff <a@b.com>", "mail: no angle-addr"},  // not UTF-8, so not a word
      {"John (x) <a@b.com>", "mail: no angle-addr"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextOf(ValidateEmail(c.input)), c.want) << c.input;
}

// Positions count from 1. A block without its newline fills bytes 1 to size and the newline is
// size + 1, so the first uncovered byte is size + 2: the 48-byte block below gives 50.
std::string NotSatisfied(size_t position) {
  return "PEM encoding not satisfied starting at byte " + std::to_string(position);
}

TEST(ValidatePEMTest, Cases) {
  const std::string block = "-----BEGIN TEST-----\nAAECAw==\n-----END TEST-----";
  const std::string crlf = "-----BEGIN TEST-----\r\nAAEC\r\nAw==\r\n-----END TEST-----\r\n";
  const std::string bad_body = "-----BEGIN TEST-----\n!!!!\n-----END TEST-----\n";
  // The position is where the undecoded rest begins, not where the fault lies: a wrong END label
  // still reports byte 1. Text before a good block is passed over, but text after the last block
  // is uncovered and fails.
  const std::vector<TextCase> cases = {
      {"", ""},
      {block, ""},
      {block + "\n", ""},
      {block + "  \n", ""},  // blanks may end the END line
      {crlf, ""},
      {block + "\n" + block + "\n", ""},
      {block + "\n" + crlf + block, ""},
      {"preamble\ntext\n" + block + "\n", ""},
      {"-----BEGIN TEST-----\n-----END TEST-----\n", ""},  // empty body
      {"-----BEGIN KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: X,00\n\nAAEC\nAw==\n"
       "-----END KEY-----\n",
       ""},
      {block + "\n\n", NotSatisfied(block.size() + 2)},
      {"hello", NotSatisfied(1)},
      {"\n", NotSatisfied(1)},
      {block + "\njunk", NotSatisfied(block.size() + 2)},
      {block + "junk", NotSatisfied(1)},  // the END line must end there
      {block + "\n" + bad_body, NotSatisfied(block.size() + 2)},
      // An invalid block ends decoding even when a good one follows.
      {bad_body + block, NotSatisfied(1)},
      {"-----BEGIN TEST-----\nAAECAw=\n-----END TEST-----\n", NotSatisfied(1)},
      {"-----BEGIN TEST-----\nAAECAw==\n-----END OTHER-----\n", NotSatisfied(1)},
      {"-----BEGIN TEST-----\nAAECAw==\n", NotSatisfied(1)},
      {"-----BEGIN TEST-----", NotSatisfied(1)},
      {"-----BEGIN TEST----\nAAECAw==\n-----END TEST----\n", NotSatisfied(1)},
      {"-----END TEST-----\n", NotSatisfied(1)},
      {"x-----BEGIN TEST-----\nAAECAw==\n-----END TEST-----\n", NotSatisfied(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(TextOf(ValidatePEM(c.input)), c.want) << c.input;
}

TEST(IsIPAddressTest, Cases) {
  // An IPv6 address has eight groups and a dotted tail counts as two, so six groups and a tail are
  // complete. "::" may stand for a single group, as in "1:2:3:4:5:6:7::".
  const std::vector<std::string> good = {
      "0.0.0.0",
      "127.0.0.1",
      "255.255.255.255",
      "::",
      "::1",
      "1::",
      "2001:db8::8a2e:370:7334",
      "2001:0db8:0000:0000:0000:ff00:0042:8329",
      "ABCD:ef01::",
      "1:2:3:4:5:6:7::",
      "::2:3:4:5:6:7:8",
      "::ffff:192.0.2.1",
      "::1.2.3.4",
      "1:2:3:4:5:6:1.2.3.4",
      "1::5:6:1.2.3.4",
  };
  // Near misses of the good rows: "1:2:3:4:5:6:7:8::" leaves no group for "::" to replace, and
  // seven groups plus a dotted tail make nine. A leading zero is refused in dotted parts, though
  // "0db8" is fine as an IPv6 group.
  const std::vector<std::string> bad = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.4.",
      "256.0.0.1",
      "1.2.3.1000",
      "01.2.3.4",
      "1.2.3.00",
      "1..2.3",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.-4",
      "1.2.3.+4",
      "a.b.c.d",
      ":",
      ":::",
      ":1::",
      "1:",
      ":1",
      "1::2::3",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "12345::",
      "g::",
      "fe80::1%eth0",
      "[::1]",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::1.2.3.4:5",
      "1.2.3.4::",
      "::01.2.3.4",
      "::ffff:1.2.3",
      ":: 1",
  };
  for (const auto& text : good) EXPECT_TRUE(IsIPAddress(text)) << text;
  for (const auto& text : bad) EXPECT_FALSE(IsIPAddress(text)) << text;
}

TEST(DurationTextTest, Cases) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t seconds;
    int32_t nanos;
    std::string want;
  };
  // 9223372036 s and 854775807 ns make exactly the largest int64 count; one nanosecond more prints
  // the same text. With 9223372037 s the seconds alone overflow as nanoseconds, but the negative
  // nanos bring the sum back in range, so clamping must follow the addition.
  const std::vector<Case> cases = {
      {0, 0, "0s"},
      {0, 1, "1ns"},
      {0, 999, "999ns"},
      {0, 1000, "1\xc2\xb5s"},
      {0, 1500, "1.5\xc2\xb5s"},
      {0, 1'500'000, "1.5ms"},
      {0, 50'000'000, "50ms"},
      {0, 100'000'000, "100ms"},
      {0, 999'999'999, "999.999999ms"},
      {1, 0, "1s"},
      {1, 1, "1.000000001s"},
      {1, 500'000'000, "1.5s"},
      {10, 0, "10s"},
      {60, 0, "1m0s"},
      {3600, 0, "1h0m0s"},
      {604800, 0, "168h0m0s"},
      {2419200, 0, "672h0m0s"},
      {3723, 4'000'000, "1h2m3.004s"},
      {0, -1, "-1ns"},
      {-1, -500'000'000, "-1.5s"},
      {-3723, -4'000'000, "-1h2m3.004s"},
      {1, -1, "999.999999ms"},  // mixed signs add up
      {-1, 1, "-999.999999ms"},
      {0, 2'000'000'000, "2s"},
      {9223372036, 854'775'807, "2562047h47m16.854775807s"},
      {kMax, 0, "2562047h47m16.854775807s"},  // saturates
      {9223372036, 854'775'808, "2562047h47m16.854775807s"},
      {9223372037, -999'999'999, "2562047h47m16.000000001s"},  // back in range
      {kMin, 0, "-2562047h47m16.854775808s"},
      {-9223372036, -854'775'809, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationText(c.seconds, c.nanos), c.want) << c.seconds << " " << c.nanos;
  }
}

TEST(CheckDurationTest, Cases) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    std::string want;
  };
  // 315576000000 seconds are 10000 years of 365.25 days. The limit applies to the seconds alone,
  // so 999999999 nanos still pass on top of it. The row with 315576000001 and -5 breaks the sign
  // rule too, but the year limit is reported first.
  const std::vector<Case> cases = {
      {0, 0, ""},
      {1, 0, ""},
      {0, -5, ""},
      {315576000000, 999'999'999, ""},
      {-315576000000, -999'999'999, ""},
      {-315576000001, 0, "duration (seconds:-315576000001 nanos:0) exceeds -10000 years"},
      {315576000001, -5, "duration (seconds:315576000001 nanos:-5) exceeds +10000 years"},
      {0, 1'000'000'000, "duration (seconds:0 nanos:1000000000) has out-of-range nanos"},
      {-1, -1'000'000'000, "duration (seconds:-1 nanos:-1000000000) has out-of-range nanos"},
      {-1, 5, "duration (seconds:-1 nanos:5) has seconds and nanos with different signs"},
      {1, -1, "duration (seconds:1 nanos:-1) has seconds and nanos with different signs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextOf(CheckDuration(c.seconds, c.nanos)), c.want) << c.seconds << " " << c.nanos;
  }
}

}  // namespace
}  // namespace quarnel::validate
