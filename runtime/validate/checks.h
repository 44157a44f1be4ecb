// Format checks shared by field validation (host names, e-mail addresses, PEM text, IP
// addresses, protobuf durations) and the printed form of a span of time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/utils/error.h"

namespace quarnel::validate {

// A DNS host name: at most 253 bytes, an optional final ".", parts of 1 to 63 letters, digits or
// hyphens that neither start nor end with a hyphen. Letters of any case. Empty text passes.
utils::MaybeError ValidateHostname(std::string_view hostname);

// One e-mail address ("local@domain", or "Display Name <local@domain>") whose domain part is a
// host name. Parse failures are reported as "mail: ..."; empty text passes.
utils::MaybeError ValidateEmail(std::string_view email);

// Text made only of PEM blocks (anything before a block's BEGIN line is passed over). Empty text
// passes; otherwise the error names the 1-based position of the first byte no block covers.
utils::MaybeError ValidatePEM(std::string_view pem);

// Whether the text is an IPv4 dotted-decimal address or an IPv6 address in textual form
// (no zone, no brackets).
bool IsIPAddress(std::string_view text);

// seconds * 1e9 + nanos (a protobuf duration in nanoseconds), clamped to the int64 range.
int64_t SaturatedNanos(int64_t seconds, int32_t nanos);

// A span of time printed the way Go prints a time.Duration ("1h2m3.004s", "1.5ms", "0s");
// spans beyond the int64 range of nanoseconds saturate.
std::string DurationText(int64_t seconds, int32_t nanos);

// Checks the ranges of a google.protobuf.Duration: at most 10000 years either way, nanos below
// one second, and seconds and nanos not of opposite signs.
utils::MaybeError CheckDuration(int64_t seconds, int32_t nanos);

}  // namespace quarnel::validate
