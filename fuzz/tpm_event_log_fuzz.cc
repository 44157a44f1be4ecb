// Fuzzes the TPM event-log parser and its replay: a log comes from the device being judged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "iam/resources/v1alpha2/attestation_domain/event_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovex::iam::v1alpha2;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto log = ParseTpmEventLog(bytes);
  if (!log.ok()) return 0;
  // Registers of both banks, with digests of the right and of a wrong length, each list alone
  // (the first mismatch ends a replay): ordinary registers, a dynamic-launch one and one past the
  // register file.
  for (const uint32_t index : {0u, 4u, 7u, 17u, 23u, 0xFFFFFFFFu}) {
    for (const TpmPcrValue& pcr : {TpmPcrValue{index, std::string(20, '\0'), kTpmAlgSha1},
                                   TpmPcrValue{index, std::string(32, '\0'), kTpmAlgSha256},
                                   TpmPcrValue{index, std::string(3, '\0'), kTpmAlgSha256}}) {
      (void)VerifyTpmEventLog(*log, {pcr});
    }
  }
  std::vector<TpmPcrValue> banks;
  for (const auto& [alg, digest_size] : log->algorithms) {
    banks.push_back({1, std::string(digest_size, '\0'), alg});
  }
  (void)VerifyTpmEventLog(*log, banks);
  return 0;
}
