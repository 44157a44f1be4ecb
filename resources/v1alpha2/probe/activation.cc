/*
 * Makes the token texts that probes carry. A setter asks NewTokenValue for a value, which takes
 * the region from the probe's name, has GenerateToken pair it with a fresh identifier from
 * NewShortId, and encodes the three parts. Errors travel back up the same path before the probe is
 * changed.
 */
#include "resources/v1alpha2/probe/activation.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "resources/v1alpha2/probe/probe.h"
#include "runtime/utils/text.h"

namespace ovex::sentrel::v1alpha2 {
namespace {

using quarnel::utils::Code;
using quarnel::utils::Error;

constexpr char kShortIdAlphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// The subtraction drops the terminating zero byte that sizeof counts.
constexpr unsigned kShortIdBase = sizeof(kShortIdAlphabet) - 1;  // 57
// 57^22 > 2^128 > 57^21: every 128-bit value fits in 22 digits.
constexpr int kShortIdLength = 22;

// The value of a new token of the type for the region of the probe's name.
quarnel::utils::Result<std::string> NewTokenValue(const Probe* probe, const char* token_type) {
  if (probe == nullptr) return Error::Status(Code::kInvalidArgument, "no probe given");
  auto name = ParseProbeName(*probe);
  if (!name.ok()) return name.error();
  auto token = GenerateToken(token_type, name->id("regionId"));
  if (!token.ok()) return token.error();
  return token->GetValue();
}

}  // namespace

std::string Token::GetValue() const {
  return quarnel::utils::Base64Encode(token_type + "/" + region_id + "/" + identifier);
}

quarnel::utils::Result<std::string> NewShortId() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Error::Status(Code::kInternal, "the random source failed to give an identifier");
  }
  // Six of the 128 bits are fixed here and on the next line, leaving 122 random ones.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  unsigned __int128 value = 0;
  for (unsigned char b : bytes) value = (value << 8) | b;
  // Filled with the zero digit, so the loop can stop once the value runs out and the leading
  // places are already padded.
  std::string out(kShortIdLength, kShortIdAlphabet[0]);
  for (int i = kShortIdLength - 1; i >= 0 && value != 0; --i) {
    // Digits come out lowest first, hence the backward walk. A value of 58 is 1 * 57 + 1 and would
    // end in "33".
    out[i] = kShortIdAlphabet[static_cast<unsigned>(value % kShortIdBase)];
    value /= kShortIdBase;
  }
  return out;
}

quarnel::utils::Result<Token> GenerateToken(std::string_view token_type,
                                            std::string_view region_id) {
  // The view is compared by content, so the caller need not pass the constants themselves.
  if (token_type != kTokenTypeIndividual && token_type != kTokenTypeShared &&
      token_type != kTokenTypeAccess) {
    return Error::Status(Code::kInvalidArgument,
                         "Incorrect token type: " + std::string(token_type));
  }
  auto id = NewShortId();
  if (!id.ok()) return id.error();
  return Token{std::string(token_type), std::string(region_id), std::move(id).value()};
}

quarnel::utils::MaybeError GenerateActivationTokenAndSet(Probe* probe) {
  // The value is made before any mutable_ call, so a failure creates no spec, and a null probe is
  // refused before it is dereferenced.
  auto value = NewTokenValue(probe, kTokenTypeIndividual);
  if (!value.ok()) return value.error();
  probe->mutable_spec()->mutable_activation()->set_token(std::move(value).value());
  return std::nullopt;
}

quarnel::utils::MaybeError GenerateAccessTokenAndSet(Probe* probe) {
  auto value = NewTokenValue(probe, kTokenTypeAccess);
  if (!value.ok()) return value.error();
  probe->mutable_spec()->mutable_access_token()->set_access_token(std::move(value).value());
  return std::nullopt;
}

}  // namespace ovex::sentrel::v1alpha2
