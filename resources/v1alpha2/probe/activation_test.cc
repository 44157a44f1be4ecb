// Tokens and short identifiers: their texts, their randomness and where the setters put them.
#include "resources/v1alpha2/probe/activation.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runtime/utils/text.h"
#include "schemas.h"

namespace ovex::sentrel::v1alpha2 {
namespace {

// A separate copy of the alphabet, so changing or reordering the one in the implementation makes
// decoding disagree here. A character's position is its digit value.
constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The 128-bit value a short identifier writes, or nothing when it is not one.
std::optional<unsigned __int128> DecodeShortId(const std::string& id) {
  unsigned __int128 value = 0;
  for (char c : id) {
    const size_t digit = kAlphabet.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    const unsigned __int128 next = value * kAlphabet.size() + digit;
    // Unsigned arithmetic wraps modulo 2^128. After a wrap, dividing by 57 gives less than the
    // value before the step, which exposes the overflow.
    if (next / kAlphabet.size() != value) return std::nullopt;  // beyond 128 bits
    value = next;
  }
  return value;
}

TEST(ActivationTest, ShortIdsAreDistinctVersion4UuidsInBase57) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = NewShortId();
    ASSERT_TRUE(id.ok()) << id.error().Text();
    EXPECT_EQ(id->size(), 22u) << *id;
    const auto value = DecodeShortId(*id);
    ASSERT_TRUE(value.has_value()) << *id;
    // The first byte is the most significant, so byte 6 covers bits 72 to 79 and its upper half,
    // the version, starts at bit 76. Byte 8 covers bits 56 to 63, which puts the two variant bits
    // at 62 and 63.
    EXPECT_EQ(static_cast<unsigned>(*value >> 76) & 0xF, 4u) << *id;  // version
    EXPECT_EQ(static_cast<unsigned>(*value >> 62) & 0x3, 2u) << *id;  // variant
    EXPECT_TRUE(seen.insert(*id).second) << "repeated: " << *id;
  }
}

TEST(ActivationTest, TokenValueIsBase64OfTypeRegionAndId) {
  // "I/eu/abc" is 8 bytes, so its last group is one short and gets one "=". "A//" is exactly 3
  // bytes and needs no padding, and it shows that the slashes stay even around empty parts.
  EXPECT_EQ((Token{"I", "eu", "abc"}.GetValue()), "SS9ldS9hYmM=");
  EXPECT_EQ((Token{"A", "", ""}.GetValue()), "QS8v");

  for (const char* type : {kTokenTypeIndividual, kTokenTypeShared, kTokenTypeAccess}) {
    auto token = GenerateToken(type, "us-1");
    ASSERT_TRUE(token.ok()) << type;
    EXPECT_EQ(token->token_type, type);
    EXPECT_EQ(token->region_id, "us-1");
    EXPECT_EQ(token->identifier.size(), 22u);
  }
  // The match is exact: lower case, an empty type and a longer text that starts with a valid
  // letter are all refused.
  for (const char* type : {"", "i", "X", "IA"}) {
    auto token = GenerateToken(type, "us-1");
    ASSERT_FALSE(token.ok()) << type;
    EXPECT_EQ(token.error().Message(), std::string("Incorrect token type: ") + type);
  }
}

TEST(ActivationTest, SettersPutANewTokenOfTheProbesRegion) {
  // The setters parse the probe's name through its resource descriptor, so the generated schemas
  // are registered first.
  quarnel::generated::RegisterAll();
  Probe probe;
  probe.set_name("projects/p/regions/eu/probes/x");

  ASSERT_FALSE(GenerateActivationTokenAndSet(&probe).has_value());
  const std::string first = probe.spec().activation().token();
  auto decoded = quarnel::utils::Base64Decode(first);
  ASSERT_TRUE(decoded.ok());
  // The prefix "I/eu/" is five characters long, so everything from position 5 on must be the
  // identifier.
  EXPECT_EQ(decoded->substr(0, 5), "I/eu/");
  EXPECT_TRUE(DecodeShortId(decoded->substr(5)).has_value()) << *decoded;
  // Only the token was written on the way down.
  EXPECT_EQ(probe.spec().ByteSizeLong(), probe.spec().activation().ByteSizeLong() + 2);
  EXPECT_FALSE(probe.has_status());

  ASSERT_FALSE(GenerateActivationTokenAndSet(&probe).has_value());
  // A second call replaces the token even though one is already set.
  EXPECT_NE(probe.spec().activation().token(), first);

  ASSERT_FALSE(GenerateAccessTokenAndSet(&probe).has_value());
  decoded = quarnel::utils::Base64Decode(probe.spec().access_token().access_token());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->substr(0, 5), "A/eu/");
}

TEST(ActivationTest, SettersRefuseAProbeWithoutAName) {
  quarnel::generated::RegisterAll();
  Probe probe;
  EXPECT_TRUE(GenerateActivationTokenAndSet(&probe).has_value());
  EXPECT_TRUE(GenerateAccessTokenAndSet(&probe).has_value());
  // Checked after both setters have failed: neither may leave an empty spec behind.
  EXPECT_FALSE(probe.has_spec());
  EXPECT_TRUE(GenerateActivationTokenAndSet(nullptr).has_value());
}

}  // namespace
}  // namespace ovex::sentrel::v1alpha2
