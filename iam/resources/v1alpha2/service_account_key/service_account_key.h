// The credential material of a service-account key: RSA key pairs by algorithm, the self-signed
// API-key token, the JSON Web Key of the public half, the default validity period and the copy
// without secrets.
//
// private_key_data and api_key are secrets: whatever prints or logs a key uses PubkeyOnlyClone.
#pragma once

#include <string>

#include "plexum/iam/proto/v1alpha2/service_account_key.pb.h"
#include "runtime/utils/error.h"

namespace ovex::iam::v1alpha2 {

// Ten years of 365 days.
inline constexpr int64_t kDefaultKeyValiditySeconds = int64_t{3650} * 24 * 60 * 60;

// The RSA modulus size of an algorithm: 1024, 2048 or 4096 bits, and 2048 for API_KEY;
// INVALID_ARGUMENT for KEY_ALGORITHM_UNSPECIFIED and for a number that names no algorithm.
quarnel::utils::Result<int> AlgoToBits(int algorithm);

// Writes a new key pair of the key's algorithm into public_key_data and private_key_data, and for
// API_KEY an RS256 token into api_key (header alg, kid, typ; claims aud, iss, nbf, sub; no expiry,
// as peers expect). An algorithm without a size leaves the key as it was; a failed generation
// leaves both PEM fields empty.
quarnel::utils::MaybeError GenerateAndAssignKeyPair(ServiceAccountKey& key);

// The JSON Web Key of public_key_data (a PKCS #1 public key in the first PEM block), with the
// key's name as key id and the algorithm RS256; FAILED_PRECONDITION without a PEM block.
quarnel::utils::Result<std::string> AsJSONWebKey(const ServiceAccountKey& key);

// Sets an absent valid_not_before to now and an absent valid_not_after to now plus ten years.
void MaybeSetValidPeriod(ServiceAccountKey& key);

// A copy of the whole key without private_key_data and api_key.
ServiceAccountKey PubkeyOnlyClone(const ServiceAccountKey& key);

}  // namespace ovex::iam::v1alpha2
