// Endorsement-key certificates: proving that a device's endorsement key belongs to a TPM of a
// trusted manufacturer. The certificate must carry exactly the presented key and chain to one of
// the policy's root certificates; missing issuers are fetched from the addresses the chain names.
#pragma once

#include <string_view>

#include "iam/resources/v1alpha2/attestation_domain/issuer_fetcher.h"
#include "plexum/iam/proto/v1alpha2/attestation_domain.pb.h"
#include "runtime/utils/call_context.h"
#include "runtime/utils/error.h"

namespace ovex::iam::v1alpha2 {

// The logger of every line the attestation checks write: module="attestation-domain".
inline quarnel::utils::FieldLogger AttestationLog(const quarnel::utils::CallContext& ctx) {
  return ctx.Log().With("module", "attestation-domain");
}

// How many fetched issuers a chain may need: the chain is verified at depths 0 to this number.
inline constexpr int kMaxCaChainDepth = 10;

// Verifies `ekcert` (DER, optionally behind the TPM's NV-storage header and followed by padding)
// against the DER SubjectPublicKeyInfo `ekpub` and the policy's manufacturer roots, fetching
// issuers through `fetcher`. Errors are status errors.
quarnel::utils::MaybeError verifyEkcert(const quarnel::utils::CallContext& ctx,
                                        const AttestationDomain_Policy& policy,
                                        std::string_view ekpub, std::string_view ekcert,
                                        const IssuerFetcher& fetcher);

}  // namespace ovex::iam::v1alpha2
