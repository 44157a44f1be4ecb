// Key material of service-account keys: sizes by algorithm, the API-key token checked with
// OpenSSL, the JSON Web Key, the validity period and the copy without secrets.
#include "iam/resources/v1alpha2/service_account_key/service_account_key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/rsa/jws.h"
#include "common/rsa/rsa.h"
#include "iam/resources/v1alpha2/service_account/service_account.h"
#include "runtime/utils/text.h"
#include "schemas.h"

namespace ovex::iam::v1alpha2 {
namespace {

using quarnel::utils::Code;

constexpr char kKeyName[] = "projects/p1/regions/eu-1/serviceAccounts/sa1/serviceAccountKeys/k.1";

class KeyMaterialTest : public ::testing::Test {
 protected:
  // Names are parsed through registered descriptors, so registration has to come before the first
  // test.
  static void SetUpTestSuite() { quarnel::generated::RegisterAll(); }
};

// Whole seconds, cut off the same way as the token's nbf, so the two can be compared directly.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads the public half back from its PEM text and pins the PKCS #1 label. The checks are EXPECT
// because ASSERT can't be used in a function that returns a value.
vantle::rsa::Key PublicKeyOf(const ServiceAccountKey& key) {
  auto block = vantle::rsa::FirstPemBlock(key.public_key_data());
  EXPECT_TRUE(block.has_value());
  EXPECT_EQ(block->type, "RSA PUBLIC KEY");
  auto pub = vantle::rsa::ParsePubkeyPKCS1(block->bytes);
  EXPECT_TRUE(pub.ok());
  return pub.ok() ? *pub : nullptr;
}

// Decodes one base64url part of a token; a part that doesn't decode fails the test and gives an
// empty string.
std::string Decode(std::string_view part) {
  auto bytes = quarnel::utils::Base64UrlDecode(part);
  EXPECT_TRUE(bytes.ok()) << part;
  return bytes.ok() ? *bytes : "";
}

// Checks the token's signature with the key pair's public half and answers header and payload.
std::pair<std::string, std::string> VerifiedToken(const ServiceAccountKey& key) {
  const std::vector<std::string_view> parts = quarnel::utils::Split(key.api_key(), '.');
  EXPECT_EQ(parts.size(), 3u);
  // Stops here because the code below indexes all three parts.
  if (parts.size() != 3) return {};
  // Token parts are base64url without padding, so no equals sign may appear.
  EXPECT_EQ(key.api_key().find('='), std::string::npos);
  const vantle::rsa::Key pub = PublicKeyOf(key);
  // The signature covers the encoded header and payload with the dot between them, exactly as they
  // stand in the token, not the decoded JSON.
  const std::string input = std::string(parts[0]) + "." + std::string(parts[1]);
  const std::string signature = Decode(parts[2]);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // With an RSA key, OpenSSL defaults to PKCS #1 v1.5 padding, which together with SHA-256 is what
  // RS256 means.
  EXPECT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pub.get()), 1);
  // The result must be compared with 1: a bad signature gives 0 and other errors may give a
  // negative value.
  EXPECT_EQ(EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()),
            1);
  return {Decode(parts[0]), Decode(parts[1])};
}

// Runs each algorithm number through AlgoToBits, then passes the refused ones to
// GenerateAndAssignKeyPair as well, to show that a refusal changes nothing in the key.
TEST_F(KeyMaterialTest, AlgorithmSizes) {
  struct Case {
    int algorithm;
    int bits;  // 0: refused with `error`
    const char* error;
  } cases[] = {
      {ServiceAccountKey::KEY_ALGORITHM_UNSPECIFIED, 0,
       "no key generation algorithm was specified"},
      {ServiceAccountKey::RSA_1024, 1024, ""},
      {ServiceAccountKey::RSA_2048, 2048, ""},
      {ServiceAccountKey::RSA_4096, 4096, ""},
      {ServiceAccountKey::API_KEY, 2048, ""},
      {5, 0, "unknown key generation algorithm"},
      {-1, 0, "unknown key generation algorithm"},
  };
  for (const Case& c : cases) {
    auto bits = AlgoToBits(c.algorithm);
    if (c.bits != 0) {
      ASSERT_TRUE(bits.ok()) << c.algorithm;
      EXPECT_EQ(*bits, c.bits);
      // Accepted sizes end here; generating real pairs is left to the tests below.
      continue;
    }
    ASSERT_FALSE(bits.ok()) << c.algorithm;
    EXPECT_EQ(bits.error().StatusCode(), static_cast<int>(Code::kInvalidArgument));
    EXPECT_EQ(bits.error().Message(), c.error);

    // The key keeps its old material.
    ServiceAccountKey key;
    // The cast lets 5 and -1, which name no algorithm, into the message.
    key.set_algorithm(static_cast<ServiceAccountKey::Algorithm>(c.algorithm));
    key.set_public_key_data("old public");
    key.set_private_key_data("old private");
    auto err = GenerateAndAssignKeyPair(key);
    ASSERT_TRUE(err.has_value());
    // Wrap puts its prefix before the status error's full text, while the status code checked
    // below still comes through.
    EXPECT_EQ(err->Text(), std::string("couldn't decide on rsaBits: rpc error: code = "
                                       "InvalidArgument desc = ") +
                               c.error);
    EXPECT_EQ(err->StatusCode(), static_cast<int>(Code::kInvalidArgument));
    EXPECT_EQ(key.public_key_data(), "old public");
    EXPECT_EQ(key.private_key_data(), "old private");
  }
}

// Uses 4096 bits so that the size can't be mistaken for the 2048 that API_KEY shares with
// RSA_2048.
TEST_F(KeyMaterialTest, RsaKeysGetAPairOfTheirSizeAndKeepAnOldToken) {
  ServiceAccountKey key;
  key.set_algorithm(ServiceAccountKey::RSA_4096);
  key.set_api_key("earlier token");
  ASSERT_FALSE(GenerateAndAssignKeyPair(key).has_value());
  EXPECT_EQ(EVP_PKEY_get_bits(PublicKeyOf(key).get()), 4096);
  const vantle::rsa::Key priv = vantle::rsa::ParsePrivateKeyPEM(key.private_key_data());
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(priv.get()), 4096);
  // The halves use different containers: the private one carries the PKCS #8 label, the public one
  // the PKCS #1 label checked in PublicKeyOf.
  EXPECT_EQ(vantle::rsa::FirstPemBlock(key.private_key_data())->type, "PRIVATE KEY");
  // A new pair for a plain RSA algorithm doesn't touch api_key, even though this token belongs to
  // no such pair.
  EXPECT_EQ(key.api_key(), "earlier token");
}

// Checks the token as text, not just as JSON, so claim order and spacing are pinned too. The
// nameless case shows the "<nil>" key id and a payload without iss and sub.
TEST_F(KeyMaterialTest, ApiKeyToken) {
  const std::string email = std::string("sa1@p1.eu-1.serviceaccounts.") + kIamDomain;
  struct Case {
    const char* name;  // nullptr: a key without a name
    std::string header;
    std::string payload;  // with NBF in place of the signing time
  } cases[] = {
      {kKeyName, std::string(R"({"alg":"RS256","kid":")") + kKeyName + R"(","typ":"JWT"})",
       std::string(R"({"aud":[")") + kIamDomain + R"("],"iss":")" + email +
           R"(","nbf":NBF,"sub":")" + email + R"("})"},
      {nullptr, R"({"alg":"RS256","kid":"<nil>","typ":"JWT"})",
       std::string(R"({"aud":[")") + kIamDomain + R"("],"nbf":NBF})"},
  };
  for (const Case& c : cases) {
    ServiceAccountKey key;
    if (c.name != nullptr) key.set_name(c.name);
    key.set_algorithm(ServiceAccountKey::API_KEY);
    // The signing time can't be known in advance, so it is bracketed by two clock readings; both
    // bounds are inclusive because a run may fit within one second.
    const int64_t before = Now();
    ASSERT_FALSE(GenerateAndAssignKeyPair(key).has_value());
    const int64_t after = Now();
    EXPECT_EQ(EVP_PKEY_get_bits(PublicKeyOf(key).get()), 2048);
    auto [header, payload] = VerifiedToken(key);
    EXPECT_EQ(header, c.header);
    const int64_t nbf = nlohmann::json::parse(payload).at("nbf").get<int64_t>();
    EXPECT_GE(nbf, before);
    EXPECT_LE(nbf, after);
    std::string expected = c.payload;
    // Puts the time actually signed in place of the three letters NBF, after which the whole
    // payload can be compared.
    expected.replace(expected.find("NBF"), 3, std::to_string(nbf));
    EXPECT_EQ(payload, expected);
  }
}

// Goes through the failures first, no PEM block and then the wrong key encoding, and ends with a
// good key whose members are compared with the generated pair.
TEST_F(KeyMaterialTest, JsonWebKey) {
  ServiceAccountKey key;
  auto missing = AsJSONWebKey(key);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().StatusCode(), static_cast<int>(Code::kFailedPrecondition));
  EXPECT_EQ(missing.error().Message(), "key of name \"<nil>\" is not PEM-encoded");
  key.set_name(kKeyName);
  EXPECT_EQ(AsJSONWebKey(key).error().Message(),
            std::string("key of name \"") + kKeyName + "\" is not PEM-encoded");

  // A PKIX public key is not the PKCS #1 form the key holds.
  auto pair = vantle::rsa::GenerateKeyPair(1024);
  ASSERT_TRUE(pair.ok());
  unsigned char* der = nullptr;
  // i2d_PUBKEY allocates the buffer and writes a SubjectPublicKeyInfo, which wraps the PKCS #1 key
  // in an algorithm identifier and so must be refused.
  const int len = i2d_PUBKEY(pair->get(), &der);
  key.set_public_key_data(vantle::rsa::EncodePem(
      "PUBLIC KEY", std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len))));
  OPENSSL_free(der);
  auto pkix = AsJSONWebKey(key);
  ASSERT_FALSE(pkix.ok());
  // rfind with position 0 matches at the start alone, so this is a prefix test that leaves the
  // rest of OpenSSL's text open.
  EXPECT_EQ(pkix.error().Text().rfind("failed to parse PKCS #1 public key", 0), 0u)
      << pkix.error().Text();

  // Text before the block is skipped; its type label is not looked at.
  key.set_public_key_data("junk\n" + vantle::rsa::RSAKeyPairToPEM(*pair)->first);
  auto jwk = AsJSONWebKey(key);
  ASSERT_TRUE(jwk.ok()) << jwk.error().Text();
  const auto json = nlohmann::json::parse(*jwk);
  EXPECT_EQ(json.at("kid"), kKeyName);
  EXPECT_EQ(json.at("alg"), "RS256");
  EXPECT_EQ(json.at("kty"), "RSA");
  // The five members are kid, alg, kty, n and e; a private member slipping in would change the
  // count.
  EXPECT_EQ(json.size(), 5u);
  BIGNUM* n = nullptr;
  // With n null, OpenSSL allocates the number and the caller frees it.
  ASSERT_EQ(EVP_PKEY_get_bn_param(pair->get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
  // BN_num_bytes counts no leading zero bytes, as the JSON Web Key form of n requires; a 1024-bit
  // modulus takes 128 bytes.
  std::string modulus(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(modulus.data()));
  BN_free(n);
  EXPECT_EQ(json.at("n"), quarnel::utils::Base64UrlEncode(modulus));
  // The exponent 65537 is the bytes 01 00 01, which base64url writes as AQAB.
  EXPECT_EQ(json.at("e"), "AQAB");
}

// Covers a key with neither end set, one with just a start, and one with both.
TEST_F(KeyMaterialTest, ValidPeriod) {
  ServiceAccountKey key;
  const int64_t before = Now();
  MaybeSetValidPeriod(key);
  EXPECT_GE(key.valid_not_before().seconds(), before);
  EXPECT_LE(key.valid_not_before().seconds(), Now());
  // 3650 days of 86400 seconds make 315360000; the number is written out so that a change to the
  // constant shows up here.
  EXPECT_EQ(key.valid_not_after().seconds(), key.valid_not_before().seconds() + 315360000);
  EXPECT_EQ(key.valid_not_after().nanos(), key.valid_not_before().nanos());

  // The end counts from now, not from a start already there, and may then lie before it.
  ServiceAccountKey later;
  // The start lies two default periods ahead, so an end one period from now falls before it.
  later.mutable_valid_not_before()->set_seconds(Now() + 2 * 315360000);
  MaybeSetValidPeriod(later);
  EXPECT_EQ(later.valid_not_before().seconds(), Now() + 2 * 315360000);
  EXPECT_LE(later.valid_not_after().seconds(), Now() + 315360000);
  EXPECT_LT(later.valid_not_after().seconds(), later.valid_not_before().seconds());

  // Both ends are set by now, so a second call must change nothing; comparing the serialized form
  // covers the nanoseconds too.
  const ServiceAccountKey both = key;
  MaybeSetValidPeriod(key);
  EXPECT_EQ(key.SerializeAsString(), both.SerializeAsString());
}

// Fills fields of several kinds, nested messages included, so that a clone losing more than the
// two secrets is noticed.
TEST_F(KeyMaterialTest, PubkeyOnlyCloneDropsTheSecrets) {
  ServiceAccountKey key;
  key.set_name(kKeyName);
  key.set_display_name("d");
  key.set_public_key_data("pub");
  key.set_private_key_data("secret");
  key.set_api_key("token");
  key.set_algorithm(ServiceAccountKey::API_KEY);
  key.mutable_valid_not_after()->set_seconds(7);
  key.mutable_metadata()->add_tags("t");
  const ServiceAccountKey copy = PubkeyOnlyClone(key);
  // The clone works on a copy, so the original must still hold its secrets.
  EXPECT_EQ(key.private_key_data(), "secret");
  EXPECT_EQ(key.api_key(), "token");
  // The expected message is the original minus the two secrets, so the comparison covers each
  // field set above.
  ServiceAccountKey expected = key;
  expected.clear_private_key_data();
  expected.clear_api_key();
  EXPECT_EQ(copy.SerializeAsString(), expected.SerializeAsString());
}

}  // namespace
}  // namespace ovex::iam::v1alpha2
