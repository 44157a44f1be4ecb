// The attestation policy check: whether one device's TPM evidence (endorsement key and its
// certificate, event log, reported register values) satisfies an attestation domain. Policies are
// tried in list order and the first that passes accepts the device; why the others failed goes to
// the log only, policy by policy, so the caller sees one fixed error.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <string_view>
#include <vector>

#include "iam/resources/v1alpha2/attestation_domain/event_log.h"
#include "iam/resources/v1alpha2/attestation_domain/issuer_fetcher.h"
#include "plexum/iam/proto/v1alpha2/attestation_domain.pb.h"
#include "plexum/iam/proto/v1alpha2/common.pb.h"
#include "runtime/utils/call_context.h"
#include "runtime/utils/error.h"

namespace ovex::iam::v1alpha2 {

// `ekpub`: the endorsement public key as DER SubjectPublicKeyInfo; `ekcert`: its certificate as
// the TPM stores it (may be empty); `eventlog`: the binary TPM event log; `provided_pcrs`: the
// register values the device reported; `log_pcrs`: the same registers in the form the event-log
// replay takes. The two lists are not compared with each other. Answers nothing when the device is
// accepted, else an INVALID_ARGUMENT status error. Only reads the domain.
quarnel::utils::MaybeError PolicyCheck(const AttestationDomain& domain,
                                       const quarnel::utils::CallContext& ctx,
                                       std::string_view ekpub, std::string_view ekcert,
                                       std::string_view eventlog,
                                       const google::protobuf::RepeatedPtrField<PCR>& provided_pcrs,
                                       const std::vector<TpmPcrValue>& log_pcrs,
                                       const IssuerFetcher& fetcher = DefaultIssuerFetcher());

}  // namespace ovex::iam::v1alpha2
