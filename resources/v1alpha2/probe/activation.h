// Activation and access tokens of probes (and of shared tokens, which make theirs the same way):
// a token type letter, the region of the resource and a new short unique identifier, written as
// standard Base64 of "type/region/identifier". Tokens are secrets: nothing here logs them.
#pragma once

#include <string>
#include <string_view>

#include "runtime/utils/error.h"
#include "sentrel/proto/v1alpha2/probe.pb.h"

namespace ovex::sentrel::v1alpha2 {

// The token type letters: a probe's own activation, a shared token's activation, a probe's
// access token.
inline constexpr char kTokenTypeIndividual[] = "I";
inline constexpr char kTokenTypeShared[] = "S";
inline constexpr char kTokenTypeAccess[] = "A";

struct Token {
  std::string token_type;
  std::string region_id;
  std::string identifier;

  // Standard Base64 (with padding) of "<type>/<region>/<identifier>".
  std::string GetValue() const;
};

// A new random identifier: a version 4 UUID drawn from the cryptographic random source, written
// in base 57 over "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz", most significant
// digit first and padded with the first letter to 22 characters (the length of the largest
// 128-bit value). Fails only when the random source does.
quarnel::utils::Result<std::string> NewShortId();

// A new token for a resource of the region. The type must be one of the three letters; any
// other is refused with an error (nothing else is generated).
quarnel::utils::Result<Token> GenerateToken(std::string_view token_type,
                                            std::string_view region_id);

// Sets spec.activation.token, respectively spec.access_token.access_token, to the value of a new
// "I", respectively "A", token for the region of the probe's name, creating the records on the
// way and replacing an earlier token. A probe without a name, or whose name does not parse, is
// refused and left as it was.
quarnel::utils::MaybeError GenerateActivationTokenAndSet(Probe* probe);
quarnel::utils::MaybeError GenerateAccessTokenAndSet(Probe* probe);

}  // namespace ovex::sentrel::v1alpha2
