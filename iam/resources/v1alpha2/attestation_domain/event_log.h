// TPM event logs as firmware writes them (the PC Client binary formats): parsing, and replaying
// the measured events to check the platform configuration registers a device reported.
//
// Two layouts exist. The crypto-agile log starts with a SHA-1-format record whose data is the
// "Spec ID Event03" header listing the hash algorithms and their digest sizes; every later record
// carries one digest per algorithm. The legacy log holds SHA-1-format records only. Both are
// little-endian. The bytes come from the device, so every length is checked against what is left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/utils/error.h"

namespace ovex::iam::v1alpha2 {

// TPM algorithm identifiers of the two banks that can be replayed.
inline constexpr uint16_t kTpmAlgSha1 = 0x0004;
inline constexpr uint16_t kTpmAlgSha256 = 0x000B;

// Events of this type are informational: they are never extended into a register.
inline constexpr uint32_t kTpmEventNoAction = 0x00000003;

struct TpmEvent {
  uint32_t pcr_index = 0;
  uint32_t type = 0;
  std::vector<std::pair<uint16_t, std::string>> digests;  // (algorithm, digest) in log order
  std::string data;
};

struct TpmEventLog {
  bool crypto_agile = false;
  // (algorithm, digest size) of every bank the log carries; SHA-1 alone in a legacy log.
  std::vector<std::pair<uint16_t, uint16_t>> algorithms;
  // Every record after the crypto-agile header, informational ones included.
  std::vector<TpmEvent> events;
  // The locality the platform started from, when a StartupLocality record names it: register 0
  // then starts with that value in its last byte instead of all zeros.
  std::optional<uint8_t> startup_locality;
};

// A register value a device reported: the register, its digest and its bank (a TPM algorithm).
struct TpmPcrValue {
  uint32_t index = 0;
  std::string digest;
  uint16_t alg = kTpmAlgSha256;
};

// Reads a binary event log. An empty, truncated or inconsistent log is an error.
quarnel::utils::Result<TpmEventLog> ParseTpmEventLog(std::string_view bytes);

// Replays the log's events into each reported register whose bank the log carries, from the
// register's start value (PCR = H(PCR || digest)), and fails on the first register whose replayed
// value differs from the reported one: a register no event extends must still hold its start
// value. Registers of a bank the log does not carry are not judged, but a log that confirms none
// of the reported registers fails: it would prove nothing.
quarnel::utils::MaybeError VerifyTpmEventLog(const TpmEventLog& log,
                                             const std::vector<TpmPcrValue>& pcrs);

}  // namespace ovex::iam::v1alpha2
