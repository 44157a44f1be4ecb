/*
 * Builds RS256 tokens and the JSON Web Key that describes an RSA public key, and reads bare PKCS
 * #1 public keys. Signing joins the two base64url texts with a dot, signs exactly those bytes and
 * appends the encoded signature. The key description pulls the modulus and the exponent out of the
 * OpenSSL key through one helper. Failures come back as errors, with OpenSSL's own reason where it
 * left one.
 */
#include "common/rsa/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <memory>

#include "runtime/object/json.h"
#include "runtime/utils/text.h"

namespace vantle::rsa {

using quarnel::utils::Error;
using quarnel::utils::Result;

namespace {

// The big-endian bytes of one RSA parameter, without leading zeros.
Result<std::string> Param(const Key& key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which the unique_ptr below then owns.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), name, &raw) != 1) {
    return Error::Plain(OpenSslError("not an RSA key"));
  }
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(raw, BN_free);
  // BN_num_bytes counts just the significant bytes: the exponent 65537 gives 3 of them, 01 00 01,
  // which encode as "AQAB".
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

}  // namespace

Result<std::string> SignRS256(const Key& private_key, std::string_view header_json,
                              std::string_view payload_json) {
  if (private_key == nullptr || EVP_PKEY_get_base_id(private_key.get()) != EVP_PKEY_RSA) {
    return Error::Plain("RS256 needs an RSA private key");
  }
  const std::string input = quarnel::utils::Base64UrlEncode(header_json) + "." +
                            quarnel::utils::Base64UrlEncode(payload_json);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  size_t size = 0;
  // The call with a null output signs nothing; it reports the largest size the signature can take,
  // so that the buffer can be made first.
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, private_key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, data, input.size()) != 1) {
    return Error::Plain(OpenSslError("signing failed"));
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, data,
                     input.size()) != 1) {
    return Error::Plain(OpenSslError("signing failed"));
  }
  // The second call stored the true length in size, which may be below that maximum.
  signature.resize(size);
  return input + "." + quarnel::utils::Base64UrlEncode(signature);
}

Result<std::string> PublicJwk(const Key& key, std::string_view kid, std::string_view alg) {
  if (key == nullptr || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Error::Plain("a JSON Web Key needs an RSA key");
  }
  auto n = Param(key, OSSL_PKEY_PARAM_RSA_N);
  if (!n.ok()) return n.error();
  auto e = Param(key, OSSL_PKEY_PARAM_RSA_E);
  if (!e.ok()) return e.error();
  using quarnel::object::JsonString;
  return "{\"alg\":" + JsonString(alg) +
         ",\"e\":" + JsonString(quarnel::utils::Base64UrlEncode(*e)) +
         ",\"kid\":" + JsonString(kid) +
         ",\"kty\":\"RSA\",\"n\":" + JsonString(quarnel::utils::Base64UrlEncode(*n)) + "}";
}

Result<Key> ParsePubkeyPKCS1(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* raw = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) {
    return Error::Plain("failed to parse PKCS #1 public key: " +
                        OpenSslError("malformed public key"));
  }
  Key key(raw, EVP_PKEY_free);
  // d2i_PublicKey moves p past the bytes it read, so a p short of the end means extra bytes. The
  // key is already held, so this return frees it.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::Plain("failed to parse PKCS #1 public key: trailing data after the key");
  }
  return key;
}

}  // namespace vantle::rsa
