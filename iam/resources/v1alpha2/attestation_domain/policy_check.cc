/*
 * Decides whether a device's attestation evidence satisfies at least one policy of a domain.
 * PolicyCheck first works out what does not depend on the policy, namely whether the key is
 * enrolled and the reported registers as a set, and an error there ends the check. It then tries
 * the policies in order, running enrollment, register, event log and certificate checks, and the
 * first policy to pass them decides. A failed policy is logged and skipped, so the caller sees one
 * general error while the reasons stay in the log.
 */
#include "iam/resources/v1alpha2/attestation_domain/policy_check.h"

#include <map>
#include <string>
#include <utility>

#include "common/rsa/rsa.h"
#include "iam/resources/v1alpha2/attestation_domain/ekcert.h"
#include "plexum/iam/proto/v1alpha2/attestation_domain.quarnel.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/name.h"
#include "runtime/utils/text.h"

namespace ovex::iam::v1alpha2 {

using quarnel::utils::CallContext;
using quarnel::utils::Code;
using quarnel::utils::Error;
using quarnel::utils::FieldLogger;
using quarnel::utils::MaybeError;
using quarnel::utils::Result;

namespace {

// Register values by (bank, register), walked in that order so that the register a failure names
// does not depend on how the set happens to be stored.
using PcrKey = std::pair<int, uint32_t>;
using PcrSet = std::map<PcrKey, std::string>;

// The bank's algorithm number comes first, then the register: bank 11, register 7 reads 11-7.
std::string KeyText(const PcrKey& key) {
  return std::to_string(key.first) + "-" + std::to_string(key.second);
}

// The domain's id for the log; a domain without a parsable name shows its name text as stored.
std::string DomainId(const AttestationDomain& domain) {
  const quarnel::resource::Descriptor* d =
      quarnel::resource::DescriptorOf(AttestationDomain_MessageInfo());
  if (d != nullptr && domain.has_name()) {
    auto name = d->ParseResourceName(domain.name());
    if (name.ok()) return name->own_id();
  }
  return domain.name();
}

// The device key is parsed before the list is looked at, so a bad key is an error even when
// nothing is enrolled. The walk stops at the first match: a broken entry after the device's own
// key goes unnoticed, one before it is an error.
Result<bool> isEnrolled(const AttestationDomain& domain, std::string_view ekpub) {
  auto key = vantle::rsa::ParsePubkeyPKIXtoRSA(ekpub);
  if (!key.ok()) {
    return Error::Status(Code::kInvalidArgument,
                         "Failed to parse EK pubkey: " + key.error().Text());
  }
  for (int i = 0; i < domain.enrollment_list_size(); ++i) {
    auto enrolled = vantle::rsa::DecodePubkeyPEMtoRSA(domain.enrollment_list(i).pubkey_pem());
    if (!enrolled.ok()) {
      return Error::Status(Code::kInvalidArgument, "failed to decode enrolled pubkey at idx " +
                                                       std::to_string(i) + ": " +
                                                       enrolled.error().Text());
    }
    // Equality is exactly 1. OpenSSL returns 0 for different keys and negative values when they
    // cannot be compared, so a plain truth test would take those for a match.
    if (EVP_PKEY_eq(enrolled->get(), key->get()) == 1) return true;
  }
  return false;
}

// Serves both the reported and the expected registers, so its errors are plain and each caller
// adds its own status code and context.
Result<PcrSet> toPcrSet(const google::protobuf::RepeatedPtrField<PCR>& pcrs) {
  PcrSet set;
  for (const PCR& pcr : pcrs) {
    const PcrKey key{pcr.digest_alg(), pcr.index()};
    // The same register may appear once in each bank. A repeat within a bank is refused, since
    // keeping either value would silently drop the other.
    if (set.contains(key)) {
      return Error::Plain("duplicate combination of digest alg and index (" + KeyText(key) + ")");
    }
    auto digest = quarnel::utils::HexDecode(pcr.digest_hex());
    if (!digest.ok()) {
      return Error::Plain("failed to decode hex string " + pcr.digest_hex() + ": " +
                          digest.error().Text());
    }
    // Stored as raw bytes, so later comparisons do not depend on how the hex was written.
    set.emplace(key, std::move(digest).value());
  }
  return set;
}

bool verifyEnrollmentStatus(const AttestationDomain_Policy& policy, bool enrolled) {
  return !policy.require_enrollment() || enrolled;
}

// Whether every register the policy expects was reported with exactly the expected digest. A
// register that was not reported at all is an error, which wins over any mismatch.
Result<bool> verifyPlatformPcrRequirements(const AttestationDomain_Policy& policy,
                                           const PcrSet& provided) {
  // The expectations are parsed anew for each policy. A policy with none leaves the loop without a
  // turn and counts as matching. Errors in the policy's own values are kFailedPrecondition, to set
  // them apart from bad input by the device.
  auto expected = toPcrSet(policy.expected_pcrs());
  if (!expected.ok()) {
    return Error::Status(Code::kFailedPrecondition,
                         "failed to prepare expected PCR set: " + expected.error().Text());
  }
  bool all_match = true;
  for (const auto& [key, digest] : *expected) {
    // The lookup goes from expected to reported, so extra registers reported by the device are
    // ignored here.
    const auto reported = provided.find(key);
    if (reported == provided.end()) {
      return Error::Status(Code::kInvalidArgument,
                           "expected PCR index " + KeyText(key) + " not found in provided set");
    }
    // Every register is compared, so the time taken does not tell which one differs.
    all_match &= vantle::rsa::ConstantTimeEqual(reported->second, digest);
  }
  return all_match;
}

// Replays the log against the registers the device reported (not the policy's expectations).
MaybeError verifyEventLogIntegrity(std::string_view eventlog,
                                   const std::vector<TpmPcrValue>& pcrs) {
  // Parsing and replay both end in kInvalidArgument; the message tells a malformed log from one
  // that does not match the registers.
  auto log = ParseTpmEventLog(eventlog);
  if (!log.ok()) {
    return Error::Status(Code::kInvalidArgument,
                         "failed to parse provided event log: " + log.error().Text());
  }
  if (MaybeError error = VerifyTpmEventLog(*log, pcrs)) {
    return Error::Status(Code::kInvalidArgument,
                         "failed to verify provided event log: " + error->Text());
  }
  return std::nullopt;
}

// Warns about a policy whose configuration gives weak assurance.
void printConfigurationSecurityWarnings(const FieldLogger& log, int p,
                                        const AttestationDomain_Policy& policy, bool skip_ekcert) {
  const bool enrollment = policy.require_enrollment();
  const bool pcrs = policy.expected_pcrs_size() > 0;
  // Silent when the certificate is verified and the policy also requires enrollment or registers.
  // Past this point at least one of the two blocks below applies, so the warning text is never
  // empty.
  if (!skip_ekcert && (enrollment || pcrs)) return;
  std::string text;
  if (skip_ekcert) {
    text += "No manufacturer EKcert verification (this allows forging of arbitrary keys)";
    if (pcrs) {
      text +=
          ", despite requiring PCR verification (PCRs provide no security guarantees unless "
          "they're attested to have been generated by a TPM)";
    }
    if (enrollment) text += ", despite requiring enrollment";
    text += ". ";
  }
  // Both blocks can apply: with verification skipped and nothing required, the text names both
  // problems in one warning.
  if (!enrollment && !pcrs) {
    text += "No enrollment requirement and no PCR values (will accept impostors)";
    if (!skip_ekcert) {
      text +=
          ", despite checking EKcert with its issuer (an attacker can just buy a 4$ TPM chip from "
          "the same manufatcurer and EKcert check will pass)";
    }
    if (policy.verify_event_log()) {
      text +=
          ", despite requiring verification of event log (relying on event log verification is "
          "not secure, see "
          "https://docs.kernel.org/security/tpm/tpm_event_log.html)";
    }
    text += ". ";
  }
  // The warning does not affect the verdict; the policy is still judged by its own checks.
  log.Warn("INSECURE CONFIGURATION WARNING for policy " + std::to_string(p) + ". " + text +
           "Good configurations MUST verify EKCert and MUST either require enrollment or "
           "PCR-based platform attestation");
}

}  // namespace

// Returns nothing on success. The registers come in two forms: provided_pcrs is compared with each
// policy's expectations, log_pcrs is what the event log is replayed against.
MaybeError PolicyCheck(const AttestationDomain& domain, const CallContext& ctx,
                       std::string_view ekpub, std::string_view ekcert, std::string_view eventlog,
                       const google::protobuf::RepeatedPtrField<PCR>& provided_pcrs,
                       const std::vector<TpmPcrValue>& log_pcrs, const IssuerFetcher& fetcher) {
  const FieldLogger log = AttestationLog(ctx);
  log.Info("Checking policies for attestation domain " + DomainId(domain));
  // An undecodable enrolled key ahead of the device's own ends the check for every device, as
  // stored domains have always been judged.
  auto enrolled = isEnrolled(domain, ekpub);
  if (!enrolled.ok()) {
    return enrolled.error().WrapStatus("failed to check if key is enrolled: ");
  }
  // Built once and shared by all policies, so a duplicate or undecodable reported register fails
  // the call before any policy is tried.
  auto provided = toPcrSet(provided_pcrs);
  if (!provided.ok()) {
    return Error::Status(Code::kInvalidArgument,
                         "failed to calculate expected PCR values: " + provided.error().Text());
  }
  // A setting of the domain, so it applies to each of its policies alike.
  const bool skip_ekcert = domain.insecure_skip_manufacturer_ekcert_verification();
  for (int p = 0; p < domain.policies_size(); ++p) {
    const AttestationDomain_Policy& policy = domain.policies(p);
    const std::string failed = "policy " + std::to_string(p) + " failed - ";
    printConfigurationSecurityWarnings(log, p, policy, skip_ekcert);
    if (!verifyEnrollmentStatus(policy, *enrolled)) {
      log.Warn(failed + "requires enrollment");
      continue;
    }
    // An error, such as an expected register that was not reported, and a plain mismatch both move
    // on to the next policy; they differ only in what is logged.
    auto pcrs = verifyPlatformPcrRequirements(policy, *provided);
    if (!pcrs.ok()) {
      log.Warn(failed + "PCR verification error: " + pcrs.error().Text());
      continue;
    }
    if (!*pcrs) {
      log.Warn(failed + "PCR mismatch");
      continue;
    }
    // The log is looked at only when the policy asks for it, so a malformed one does no harm to a
    // policy that does not.
    if (policy.verify_event_log()) {
      if (MaybeError error = verifyEventLogIntegrity(eventlog, log_pcrs)) {
        log.Warn(failed + "event log verification failed: " + error->Text());
        continue;
      }
    }
    // Comes last because it is the step that is handed the fetcher and may need the network; a
    // policy that has already failed costs no fetch.
    if (!skip_ekcert) {
      if (MaybeError error = verifyEkcert(ctx, policy, ekpub, ekcert, fetcher)) {
        log.Warn(failed + "EKcert verification failed: " + error->Text());
        continue;
      }
    }
    log.Debug("policy " + std::to_string(p) + " passed");
    // Later policies are not tried, so the order of the policies decides which warnings reach the
    // log.
    return std::nullopt;
  }
  // Also the result for a domain without policies: nothing is accepted by default.
  return Error::Status(Code::kInvalidArgument,
                       "failed to pass any attestation domain policy, see server logs for more "
                       "information");
}

}  // namespace ovex::iam::v1alpha2
