// RS256 compact signatures and JSON Web Keys of RSA public keys: the one signer behind every
// self-signed token the program makes.
#pragma once

#include <string>
#include <string_view>

#include "common/rsa/rsa.h"
#include "runtime/utils/error.h"

namespace vantle::rsa {

// The compact serialisation of a JSON Web Signature made with RSASSA-PKCS1-v1_5 and SHA-256:
// the unpadded base64url of the header, ".", of the payload, ".", of the signature over the
// first two parts. The JSON texts are signed as given.
quarnel::utils::Result<std::string> SignRS256(const Key& private_key, std::string_view header_json,
                                              std::string_view payload_json);

// The JSON Web Key of an RSA public key with its key id and algorithm: the members "alg", "e",
// "kid", "kty" and "n", in this order.
quarnel::utils::Result<std::string> PublicJwk(const Key& key, std::string_view kid,
                                              std::string_view alg);

// The RSA public key of the DER bytes of a PKCS #1 RSAPublicKey.
quarnel::utils::Result<Key> ParsePubkeyPKCS1(std::string_view der);

}  // namespace vantle::rsa
