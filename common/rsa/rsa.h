// RSA key pairs and their PEM texts: public keys are written as PKCS #1 ("RSA PUBLIC KEY") and
// read as PKIX ("PUBLIC KEY"); private keys are written as PKCS #8 ("PRIVATE KEY").
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/utils/error.h"

namespace vantle::rsa {

// An RSA key held by OpenSSL; a private key carries its public half.
using Key = std::shared_ptr<EVP_PKEY>;

// The RSA public key of the first PEM block of `pem`, which must be a "PUBLIC KEY" block.
quarnel::utils::Result<Key> DecodePubkeyPEMtoRSA(std::string_view pem);
// The RSA public key of a DER SubjectPublicKeyInfo.
quarnel::utils::Result<Key> ParsePubkeyPKIXtoRSA(std::string_view der);
// The DER SubjectPublicKeyInfo of a public key of any type OpenSSL can encode.
quarnel::utils::Result<std::string> PublicKeyDer(const EVP_PKEY* key);
// A new key pair with a modulus of `rsa_bits` bits.
quarnel::utils::Result<Key> GenerateKeyPair(int rsa_bits);
// The public and the private PEM texts of a key pair, in this order.
quarnel::utils::Result<std::pair<std::string, std::string>> RSAKeyPairToPEM(const Key& key);
// GenerateKeyPair, then RSAKeyPairToPEM.
quarnel::utils::Result<std::pair<std::string, std::string>> CreateRSAKeyPairPEM(int rsa_bits);

// The private key of the first private-key PEM block of `pem` (PKCS #8, or PKCS #1 for RSA), or
// nullptr when there is none.
Key ParsePrivateKeyPEM(std::string_view pem);

// One PEM block: its type, its decoded bytes and whether "Name: value" headers preceded them.
struct PemBlock {
  std::string type;
  std::string bytes;
  bool has_headers = false;
};
// The first well-formed PEM block of `text` at or after byte `from`, or nullopt when there is none;
// `from` is moved past the block (to the end of the text when there is none), so repeated calls
// walk every block. Text between blocks is passed over.
std::optional<PemBlock> NextPemBlock(std::string_view text, size_t& from);
// The first well-formed PEM block of `text`, or nullopt when there is none.
std::optional<PemBlock> FirstPemBlock(std::string_view text);
// A PEM block without headers, base64 lines of 64 characters.
std::string EncodePem(std::string_view type, std::string_view bytes);
// Whether the two byte strings are equal, in a time that does not depend on where equal-length
// strings differ (strings of different lengths are unequal).
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// The text of the most recent OpenSSL error of this thread (and clears the queue).
std::string OpenSslError(std::string_view fallback);

}  // namespace vantle::rsa
