/*
 * Produces and reshapes the credential material held in a ServiceAccountKey message.
 * GenerateAndAssignKeyPair maps the algorithm to a size, generates the pair, stores both halves as
 * PEM and, for API_KEY, signs a token with the key still in memory. The token and the JSON Web Key
 * both take their key id from KeyId, so a verifier can match one to the other. The name should
 * therefore be set before the token is made, as it also supplies the issuer and subject.
 */
#include "iam/resources/v1alpha2/service_account_key/service_account_key.h"

#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <optional>

#include "common/rsa/jws.h"
#include "common/rsa/rsa.h"
#include "iam/resources/v1alpha2/service_account/service_account.h"
#include "plexum/iam/proto/v1alpha2/service_account_key.quarnel.h"
#include "runtime/object/json.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/name.h"

namespace ovex::iam::v1alpha2 {

using quarnel::utils::Code;
using quarnel::utils::Error;
using quarnel::utils::MaybeError;
using quarnel::utils::Result;

namespace {

// The key's name, when it has one whose text parses.
std::optional<quarnel::resource::Name> NameOf(const ServiceAccountKey& key) {
  if (!key.has_name()) return std::nullopt;
  auto name = quarnel::resource::DescriptorFor(ServiceAccountKey_MessageInfo())
                  .ParseResourceName(key.name());
  if (!name.ok()) return std::nullopt;
  return std::move(name).value();
}

// The name in text form, as the token header and the JSON Web Key name the key.
std::string KeyId(const ServiceAccountKey& key) {
  // This placeholder ends up in the token header, the JSON Web Key and the error text of a
  // nameless key.
  if (!key.has_name()) return "<nil>";
  auto name = NameOf(key);
  // A name that doesn't parse is still used as the key id, in its raw text.
  return name ? name->String() : key.name();
}

// The e-mail address of the key's service account; "" without a name on the key's pattern.
std::string ServiceAccountEmail(const ServiceAccountKey& key) {
  auto name = NameOf(key);
  if (!name) return "";
  // The parent of a key's name is its service account's name, which is what FormatEmail expects.
  auto account = name->GetIUnderlyingParentName();
  return account ? FormatEmail(&*account) : "";
}

// The API-key token: no expiry, as the service's peers expect of these keys.
Result<std::string> ApiKeyToken(const ServiceAccountKey& key, const vantle::rsa::Key& private_key,
                                int64_t now) {
  using quarnel::object::JsonString;
  // Header and claims are put together as text, so member order and spacing are fixed; JsonString
  // quotes and escapes the values.
  const std::string header =
      "{\"alg\":\"RS256\",\"kid\":" + JsonString(KeyId(key)) + ",\"typ\":\"JWT\"}";
  const std::string email = ServiceAccountEmail(key);
  std::string claims = "{\"aud\":[" + JsonString(kIamDomain) + "]";
  // Without an address, iss and sub are left out altogether instead of being written empty.
  if (!email.empty()) claims += ",\"iss\":" + JsonString(email);
  claims += ",\"nbf\":" + std::to_string(now);
  if (!email.empty()) claims += ",\"sub\":" + JsonString(email);
  claims += "}";
  return vantle::rsa::SignRS256(private_key, header, claims);
}

}  // namespace

// Takes an int so that a number outside the enum can reach the default branch.
Result<int> AlgoToBits(int algorithm) {
  switch (algorithm) {
    case ServiceAccountKey::KEY_ALGORITHM_UNSPECIFIED:
      return Error::Status(Code::kInvalidArgument, "no key generation algorithm was specified");
    case ServiceAccountKey::RSA_1024:
      return 1024;
    case ServiceAccountKey::RSA_2048:
    case ServiceAccountKey::API_KEY:
      return 2048;
    case ServiceAccountKey::RSA_4096:
      return 4096;
    default:
      return Error::Status(Code::kInvalidArgument, "unknown key generation algorithm");
  }
}

MaybeError GenerateAndAssignKeyPair(ServiceAccountKey& key) {
  auto bits = AlgoToBits(key.algorithm());
  // Returns before the key is touched, so its old material survives.
  if (!bits.ok()) return bits.error().Wrap("couldn't decide on rsaBits: ");
  // The failure texts are those of vantle::rsa::CreateRSAKeyPairPEM; the key is kept for signing.
  auto private_key = vantle::rsa::GenerateKeyPair(*bits);
  // A failure to generate and a failure to encode both land in pair, so one branch below handles
  // them.
  auto pair = private_key.ok() ? vantle::rsa::RSAKeyPairToPEM(*private_key)
                               : private_key.error().Wrap("failed to generate key pair: ");
  if (!pair.ok()) {
    key.clear_public_key_data();
    key.clear_private_key_data();
    return pair.error().Wrap("error when generating key: ");
  }
  key.set_public_key_data(std::move(pair->first));
  key.set_private_key_data(std::move(pair->second));
  // For the other algorithms an api_key already present stays as it was.
  if (key.algorithm() != ServiceAccountKey::API_KEY) return std::nullopt;

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto token = ApiKeyToken(key, *private_key, now);
  // At this point the new pair is already stored; a signing failure leaves it there and api_key
  // unchanged.
  if (!token.ok()) return token.error();
  key.set_api_key(std::move(token).value());
  return std::nullopt;
}

Result<std::string> AsJSONWebKey(const ServiceAccountKey& key) {
  auto block = vantle::rsa::FirstPemBlock(key.public_key_data());
  if (!block) {
    return Error::Status(Code::kFailedPrecondition,
                         "key of name \"" + KeyId(key) + "\" is not PEM-encoded");
  }
  auto public_key = vantle::rsa::ParsePubkeyPKCS1(block->bytes);
  if (!public_key.ok()) return public_key.error();
  return vantle::rsa::PublicJwk(*public_key, KeyId(key), "RS256");
}

void MaybeSetValidPeriod(ServiceAccountKey& key) {
  // The clock is read once, so when both ends are absent they lie exactly the default period
  // apart, nanoseconds included.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // For example, 1'700'000'000'250'000'000 ns splits into 1'700'000'000 seconds and 250'000'000
  // nanoseconds.
  const int64_t seconds = nanos / 1'000'000'000;
  const int32_t rest = static_cast<int32_t>(nanos % 1'000'000'000);
  if (!key.has_valid_not_before()) {
    key.mutable_valid_not_before()->set_seconds(seconds);
    key.mutable_valid_not_before()->set_nanos(rest);
  }
  if (!key.has_valid_not_after()) {
    key.mutable_valid_not_after()->set_seconds(seconds + kDefaultKeyValiditySeconds);
    key.mutable_valid_not_after()->set_nanos(rest);
  }
}

ServiceAccountKey PubkeyOnlyClone(const ServiceAccountKey& key) {
  // Copies everything and then drops the secrets, so a secret field added to the message later
  // needs its own clear here.
  ServiceAccountKey copy = key;
  copy.clear_private_key_data();
  copy.clear_api_key();
  return copy;
}

}  // namespace ovex::iam::v1alpha2
