/*
 * Checks that a generated key survives the PKCS #1 round trip, that its JSON Web Key has the
 * expected text, and that unsuitable input is refused.
 */
#include "common/rsa/jws.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "runtime/utils/text.h"

namespace {

using namespace vantle::rsa;

TEST(JwsTest, PublicKeyFormsAndJsonWebKey) {
  auto key = GenerateKeyPair(1024);
  ASSERT_TRUE(key.ok());
  auto pem = RSAKeyPairToPEM(*key);
  ASSERT_TRUE(pem.ok());
  // The first text of the pair is the public one; its block holds the bare DER.
  const std::string pkcs1 = FirstPemBlock(pem->first)->bytes;
  auto pub = ParsePubkeyPKCS1(pkcs1);
  ASSERT_TRUE(pub.ok()) << pub.error().Text();
  EXPECT_EQ(EVP_PKEY_eq(pub->get(), key->get()), 1);

  // The PKIX form, and trailing bytes, are refused.
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key->get(), &der);
  const std::string pkix(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  EXPECT_FALSE(ParsePubkeyPKCS1(pkix).ok());
  EXPECT_EQ(ParsePubkeyPKCS1(pkcs1 + "x").error().Text(),
            "failed to parse PKCS #1 public key: trailing data after the key");

  auto jwk = PublicJwk(*pub, "k\"1", "RS256");
  ASSERT_TRUE(jwk.ok());
  // rfind at position 0 is a prefix test; the modulus that follows differs from run to run.
  EXPECT_EQ(jwk->rfind(R"({"alg":"RS256","e":"AQAB","kid":"k\"1","kty":"RSA","n":")", 0), 0u)
      << *jwk;
  const auto n = nlohmann::json::parse(*jwk).at("n").get<std::string>();
  EXPECT_EQ(n.find('='), std::string::npos);
  // 1024 bits / 8 = 128 bytes, so no leading zero byte was encoded.
  EXPECT_EQ(quarnel::utils::Base64UrlDecode(n)->size(), 128u);

  EXPECT_FALSE(SignRS256(nullptr, "{}", "{}").ok());
}

}  // namespace
