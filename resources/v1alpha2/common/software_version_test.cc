/*
 * Pins down how versions parse and rank, how ranges combine comparisons, and which versions pass
 * each feature gate. The tests are tables: a text goes into a SoftwareVersion message through
 * Version, then through a gate or SatisfiesRange, while the precedence test calls ParseSemVer and
 * CompareSemVer directly. Gates answer false on an error and SatisfiesRange returns it, so bad
 * input is checked through both.
 */
#include "resources/v1alpha2/common/software_version.h"

#include <gtest/gtest.h>

#include <string>

namespace ovex::sentrel::v1alpha2 {
namespace {

// Stores the text unchecked, so malformed versions reach the code under test exactly as written.
SoftwareVersion Version(const std::string& text) {
  SoftwareVersion v;
  v.set_version(text);
  return v;
}

// The rows close in on each minimum from both sides. SupportsTargetId, for instance, must refuse
// 0.2.15-1 and accept 0.2.15-alpha, so moving its minimum past either one breaks a row.
TEST(SoftwareVersion, Gates) {
  struct Case {
    std::string version;
    bool target_id, admin4_labels, admin_area_ids;
  };
  const Case cases[] = {
      {"0.2.15-alpha", true, true, true},
      {"0.2.15-beta", true, true, true},
      {"0.2.15", true, true, true},
      {"0.3.0-rc1", true, true, true},
      {"1.0.0", true, true, true},
      {"0.2.14", false, true, true},
      // A numeric prerelease ranks below a textual one.
      {"0.2.15-1", false, true, true},
      // Numbers compare as numbers, not as text.
      {"0.10.0", true, true, true},
      {"0.2.8", false, false, false},
      // Upper-case letters rank below lower-case ones; more identifiers rank higher.
      {"0.2.11-Alpha", false, true, false},
      {"0.2.11-alpha.1", false, true, true},
      // Build metadata changes nothing.
      {"0.2.15-alpha+build.7", true, true, true},
      {"0.2.14+build.99", false, true, true},
  };
  // The version is streamed into each message because the loop shares its assertions among all
  // rows.
  for (const Case& c : cases) {
    const SoftwareVersion v = Version(c.version);
    EXPECT_EQ(SupportsTargetId(&v), c.target_id) << c.version;
    EXPECT_EQ(SupportsContinentsAdmin4Labels(&v), c.admin4_labels) << c.version;
    EXPECT_EQ(SupportsAdminAreaWithIds(&v), c.admin_area_ids) << c.version;
  }
}

// Several of these would pass the gates if read leniently: trimming " 0.3.0" or dropping the "v"
// of "v0.3.0" gives 0.3.0, which is above the tested minimums. 18446744073709551616 is 2^64, one
// more than a 64-bit number holds.
TEST(SoftwareVersion, VersionsThatDoNotParseCloseEveryGate) {
  const std::string bad[] = {"",          "v0.3.0",
                             " 0.3.0",    "0.3.0 ",
                             "0.3",       "0.3.0.1",
                             "00.3.0",    "0.03.0",
                             "0.3.0-",    "0.3.0-a..b",
                             "0.3.0+",    "0.3.0-01",
                             "0.3.0-a_b", "18446744073709551616.0.0",
                             "0.3.0+a+b", "-1.0.0",
                             "1.0.0-é"};
  for (const std::string& text : bad) {
    const SoftwareVersion v = Version(text);
    EXPECT_FALSE(SupportsTargetId(&v)) << text;
    EXPECT_FALSE(SupportsContinentsAdmin4Labels(&v)) << text;
    EXPECT_FALSE(SupportsAdminAreaWithIds(&v)) << text;
    // The range itself is valid, so the error can only come from the version. It has to be an
    // error and not a plain false, a difference the gates hide.
    EXPECT_FALSE(SatisfiesRange(&v, ">=0.0.0").ok()) << text;
  }
  // A null message reads as the empty version text, so it fails the same way as the "" row above.
  EXPECT_FALSE(SupportsTargetId(nullptr));
  EXPECT_FALSE(SatisfiesRange(nullptr, ">=0.0.0").ok());
}

TEST(SoftwareVersion, Precedence) {
  // Each version ranks below the next one.
  const std::string order[] = {"1.0.0-0.3.7",
                               "1.0.0-alpha",
                               "1.0.0-alpha.1",
                               "1.0.0-alpha.beta",
                               "1.0.0-beta",
                               "1.0.0-beta.2",
                               "1.0.0-beta.11",
                               "1.0.0-rc.1",
                               "1.0.0",
                               "1.0.1",
                               "1.10.0",
                               "2.0.0",
                               "18446744073709551615.0.0"};
  // Comparing neighbours is enough to fix the whole order, and i + 1 keeps the last pair inside
  // the array. Both directions are checked, so a comparison that ignores its argument order would
  // fail.
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    auto a = ParseSemVer(order[i]);
    auto b = ParseSemVer(order[i + 1]);
    // The results are dereferenced below, so a version that does not parse has to end the test
    // here.
    ASSERT_TRUE(a.ok() && b.ok()) << order[i] << " " << order[i + 1];
    EXPECT_LT(CompareSemVer(*a, *b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(CompareSemVer(*b, *a), 0) << order[i + 1] << " > " << order[i];
    EXPECT_EQ(CompareSemVer(*a, *a), 0) << order[i];
  }
  // Numeric identifiers of any length compare as numbers.
  auto big = ParseSemVer("1.0.0-99999999999999999999999");
  // Despite the names, big holds the lower value: it has one digit fewer. Both exceed 64 bits, and
  // comparing them as text would put the leading 1 before the 9 and reverse the result.
  auto small = ParseSemVer("1.0.0-100000000000000000000000");
  ASSERT_TRUE(big.ok() && small.ok());
  EXPECT_LT(CompareSemVer(*big, *small), 0);
}

TEST(SoftwareVersion, Ranges) {
  struct Case {
    std::string range, version;
    bool holds;
  };
  // With ">=1.0.0 || <0.1.0", 0.5.0 fails both alternatives, while 0.0.9 needs only the second.
  // "=1.2.3" holds for 1.2.3+meta because build metadata is dropped, and "<1.2.3" holds for
  // 1.2.3-rc.1 because a prerelease ranks below its release.
  const Case cases[] = {
      {">=0.2.0 <0.3.0", "0.2.99", true},
      {">=0.2.0 <0.3.0", "0.3.0", false},
      {">=0.2.0 <0.3.0", "0.1.9", false},
      {">=1.0.0 || <0.1.0", "0.0.9", true},
      {">=1.0.0 || <0.1.0", "1.2.0", true},
      {">=1.0.0 || <0.1.0", "0.5.0", false},
      {">=1.0.0||<0.1.0", "0.0.9", true},
      {"1.2.3", "1.2.3", true},
      {"=1.2.3", "1.2.3+meta", true},
      {"==1.2.3", "1.2.4", false},
      {"!=1.2.3", "1.2.4", true},
      {"!=1.2.3", "1.2.3", false},
      {">1.2.3", "1.2.3", false},
      {"> 1.2.3", "1.2.4", true},
      {"<= 1.2.3", "1.2.3", true},
      {"<1.2.3", "1.2.3-rc.1", true},
      // A prerelease is not kept out of a range whose bounds carry other numbers.
      {">=1.0.0 <2.0.0", "1.5.0-alpha", true},
      {"  >=1.0.0\t <2.0.0  ", "1.0.0", true},
  };
  for (const Case& c : cases) {
    const SoftwareVersion v = Version(c.version);
    auto result = SatisfiesRange(&v, c.range);
    // Reading *result needs a value, so a range that fails to parse stops the test instead of
    // moving on to the next row.
    ASSERT_TRUE(result.ok()) << c.range << ": " << result.error().Text();
    EXPECT_EQ(*result, c.holds) << c.range << " on " << c.version;
  }
}

TEST(SoftwareVersion, RangesThatDoNotParse) {
  // A valid version, so each failure below must come from the range.
  const SoftwareVersion v = Version("1.0.0");
  // Empty alternatives are refused wherever they stand: first, last or between two others.
  // "=>1.0.0" fails because after "=" the rest, ">1.0.0", is no version, and the lone hyphen in
  // "1.0.0 - 2.0.0" is none either.
  const std::string bad[] = {"",
                             "   ",
                             "||",
                             "|| >=1.0.0",
                             ">=1.0.0 ||",
                             ">=1.0.0 || || <2.0.0",
                             ">=",
                             ">= ",
                             "=>1.0.0",
                             "~1.0.0",
                             "^1.0.0",
                             "1.x",
                             "1.0.0 - 2.0.0",
                             ">=v1.0.0",
                             ">=1.0",
                             ">=1.0.0 | <2.0.0",
                             "<>1.0.0"};
  for (const std::string& range : bad) {
    auto result = SatisfiesRange(&v, range);
    EXPECT_FALSE(result.ok()) << "'" << range << "'";
  }
  // The range is read before the version: a bad range fails even for a good version, and a bad
  // version fails only once the range reads.
  const SoftwareVersion bad_version = Version("x");
  // Both inputs are bad here, so the wording of the error shows which of them was read first.
  auto range_first = SatisfiesRange(&bad_version, ">=");
  ASSERT_FALSE(range_first.ok());
  EXPECT_NE(range_first.error().Text().find("version range"), std::string::npos)
      << range_first.error().Text();
}

}  // namespace
}  // namespace ovex::sentrel::v1alpha2
