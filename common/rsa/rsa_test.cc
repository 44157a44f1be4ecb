/*
 * Exercises key generation, the PEM and DER readers, the block scanner and the byte comparison.
 * Keys are made fresh on each run, so the tests compare them through OpenSSL or check error texts
 * instead of relying on stored keys. Objects and buffers obtained from OpenSSL directly are freed
 * by hand.
 */
#include "common/rsa/rsa.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vector>

#include "runtime/utils/text.h"

namespace {

using namespace vantle::rsa;

// Encodes through OpenSSL directly, independent of PublicKeyDer; the buffer that i2d_PUBKEY
// allocates is copied, then freed.
std::string Der(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

TEST(RsaTest, KeyPairTextsDescribeOneKey) {
  auto pair = CreateRSAKeyPairPEM(2048);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  auto pub = FirstPemBlock(pair->first);
  auto priv = FirstPemBlock(pair->second);
  ASSERT_TRUE(pub && priv);
  EXPECT_EQ(pub->type, "RSA PUBLIC KEY");
  EXPECT_EQ(priv->type, "PRIVATE KEY");

  const auto* p = reinterpret_cast<const unsigned char*>(priv->bytes.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, priv->bytes.size());
  ASSERT_NE(info, nullptr);
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  // The earlier parse moved p through the private bytes, so it is set anew for the public ones.
  p = reinterpret_cast<const unsigned char*>(pub->bytes.data());
  EVP_PKEY* public_half = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, pub->bytes.size());
  ASSERT_NE(public_half, nullptr);
  // EVP_PKEY_eq compares the public parts, the only ones the second key has.
  EXPECT_EQ(EVP_PKEY_eq(key, public_half), 1);

  // The PKIX reading of the same key round-trips; the PKCS #1 text written above does not.
  auto decoded = DecodePubkeyPEMtoRSA(EncodePem("PUBLIC KEY", Der(key)) + "junk");
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  EXPECT_EQ(EVP_PKEY_eq(decoded->get(), key), 1);
  EXPECT_EQ(DecodePubkeyPEMtoRSA(pair->first).error().Text(),
            "unexpected key type RSA PUBLIC KEY, expected PUBLIC KEY");
  EVP_PKEY_free(public_half);
  EVP_PKEY_free(key);
}

TEST(RsaTest, DecodeFailures) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  const std::string ec_pem = EncodePem("PUBLIC KEY", Der(ec));
  EVP_PKEY_free(ec);
  EXPECT_EQ(DecodePubkeyPEMtoRSA(ec_pem).error().Text(), "decoded pubkey is not rsa");
  EXPECT_EQ(DecodePubkeyPEMtoRSA("").error().Text(), "no PEM blocks found");
  EXPECT_EQ(DecodePubkeyPEMtoRSA("just text").error().Text(), "no PEM blocks found");
  // The CERTIFICATE block comes first and decides the result; had the scan gone on to the second
  // block, the error would be "decoded pubkey is not rsa".
  EXPECT_EQ(DecodePubkeyPEMtoRSA(EncodePem("CERTIFICATE", "x") + ec_pem).error().Text(),
            "unexpected key type CERTIFICATE, expected PUBLIC KEY");
  // A sequence header announcing 3 content bytes with just 1 present, so the parser runs out of
  // input.
  EXPECT_EQ(ParsePubkeyPKIXtoRSA("\x30\x03\x01").error().Text().rfind("failed to parse PKIX: ", 0),
            0u);
  EXPECT_EQ(CreateRSAKeyPairPEM(-1).error().Text().rfind("failed to generate key pair: ", 0), 0u);

  // Bytes after the key, and a boundary that does not start a line, are not a key.
  auto pair = CreateRSAKeyPairPEM(1024);
  ASSERT_TRUE(pair.ok());
  const Key key = ParsePrivateKeyPEM(pair->second);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(ParsePubkeyPKIXtoRSA(Der(key.get()) + "x").error().Text(),
            "failed to parse PKIX: trailing data after ASN.1 of public-key");
  EXPECT_FALSE(FirstPemBlock("xx" + EncodePem("PUBLIC KEY", Der(key.get()))).has_value());

  // An encrypted private key is unreadable; nothing asks for its pass phrase.
  BIO* out = BIO_new(BIO_s_mem());
  ASSERT_EQ(
      PEM_write_bio_PrivateKey(out, key.get(), EVP_aes_128_cbc(),
                               reinterpret_cast<const unsigned char*>("pw"), 2, nullptr, nullptr),
      1);
  char* data = nullptr;
  // data points into the BIO's own memory, so it is copied into a string before BIO_free.
  const long size = BIO_get_mem_data(out, &data);
  EXPECT_EQ(ParsePrivateKeyPEM(std::string(data, static_cast<size_t>(size))), nullptr);
  BIO_free(out);
}

TEST(PemTest, NextPemBlockWalksEveryWellFormedBlock) {
  // Of the three blocks, the middle one fails because "!!!" is not base64, and the last carries a
  // header line.
  const std::string text = "lead\n" + EncodePem("A", "1") +
                           "-----BEGIN BROKEN-----\n!!!\n-----END BROKEN-----\n" +
                           "-----BEGIN B-----\nProc-Type: 4,ENCRYPTED\n\n" +
                           quarnel::utils::Base64Encode("2") + "\n-----END B-----\ntail";
  std::vector<PemBlock> blocks;
  size_t from = 0;
  while (auto block = NextPemBlock(text, from)) blocks.push_back(*block);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, "A");
  EXPECT_EQ(blocks[0].bytes, "1");
  EXPECT_FALSE(blocks[0].has_headers);
  EXPECT_EQ(blocks[1].type, "B");
  EXPECT_EQ(blocks[1].bytes, "2");
  EXPECT_TRUE(blocks[1].has_headers);
  // The last call found no block in "tail" and moved from to the end.
  EXPECT_EQ(from, text.size());
}

TEST(ConstantTimeEqualTest, LengthAndContent) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  // The explicit length 3 keeps the bytes after the zero; a plain literal would end at "a", and
  // the unequal pair below would compare equal.
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_FALSE(ConstantTimeEqual("ab", "abc"));
}

}  // namespace
