// Hand-written behaviour of the Sentrel SharedToken: the probe a registration makes from the
// token's template (placeholders "{{ key }}" filled from the registration's values), the search
// for the probe that registers again (by the fields the registering probe reports about itself),
// the use quota, and the token's secret. Nothing here logs: the secret and the values a
// registration brings stay out of every log line.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/resource/filter/filter.h"
#include "runtime/resource/query/query.h"
#include "runtime/utils/call_context.h"
#include "runtime/utils/error.h"
#include "sentrel/proto/v1alpha2/shared_token.pb.h"

namespace ovex::sentrel::v1alpha2 {

// The values of a registration by key.
using PlaceholderValues = std::map<std::string, std::string>;

// The store of probes a registration is matched against.
class ProbeAccess {
 public:
  virtual ~ProbeAccess() = default;
  // The probes that satisfy the query's filter, at most as many as its pager's limit.
  virtual quarnel::utils::Result<quarnel::resource::QueryResultSnapshot> QueryProbes(
      const quarnel::utils::CallContext& context, const quarnel::resource::ListQuery& query) = 0;
};

// The values with their keys in lower case (Unicode simple mapping), values unchanged. Of keys
// that differ only in case, the first in byte order keeps its value.
PlaceholderValues normalizeKeys(const PlaceholderValues& values);

// The text with each placeholder ("{{", blanks or tabs, a key without white space, blanks or
// tabs, "}}") replaced by the value of its key, trimmed of Unicode white space and lowered, in
// the normalised values; a key without a value gives the empty text. Inserted values are not
// scanned again.
std::string substitutePlaceHolders(std::string_view text, const PlaceholderValues& normalized);
// The same for each value of a map (keys stay as they are) and each item of a list.
google::protobuf::Map<std::string, std::string> substitutePlaceHoldersMap(
    const google::protobuf::Map<std::string, std::string>& map,
    const PlaceholderValues& normalized);
google::protobuf::RepeatedPtrField<std::string> substitutePlaceHoldersSlice(
    const google::protobuf::RepeatedPtrField<std::string>& list,
    const PlaceholderValues& normalized);

// A new probe from the token's template: display name, metadata tags, label and annotation
// values, the contact's name, e-mail and phone numbers, and the primary location's street
// address (the only part of the location taken) with their placeholders filled; probe group,
// location discovery, speed-test switch, agent type and target servers taken over; activation
// by shared token. Without a token or template: an empty probe.
Probe GenerateProbe(const SharedToken* token, const PlaceholderValues& values);

// The filter that finds the probe a registering probe already is: every probe of the token's
// project and region whose deduplication fields equal the registering probe's ("" and
// "unknown" texts are passed over). No filter when the token has no deduplication paths or
// none of them gives a usable value. A path that does not parse, or that the registering probe
// has no value at, is an error; so is a token with paths and no usable name.
quarnel::utils::Result<std::optional<quarnel::filter::Filter>> DedupeProbeFilter(
    const SharedToken* token, const Probe* probe);

// The probe of the store that the registering probe already is, or null when there is none or
// no filter. Two or more matches fail with FAILED_PRECONDITION; the store's errors pass through.
quarnel::utils::Result<std::shared_ptr<const Probe>> FetchExistingProbe(
    const quarnel::utils::CallContext& context, ProbeAccess& store, const SharedToken* token,
    const Probe* probe);

// Whether the token may be used once more: a quota other than 0 (a negative quota never runs
// out). False without a token.
bool CheckQuota(const SharedToken* token);
// Lowers a positive quota by one; 0 and negative quotas stay. Does nothing without a token.
void DecreaseQuota(SharedToken* token);

// Sets the secret to a new shared token value ("S", the region of the token's name and a new
// identifier). A token without a name, or whose name does not parse, is refused and unchanged.
quarnel::utils::MaybeError GenerateActivationTokenAndSet(SharedToken* token);

// An update may not change the secret (an absent token has an empty one).
quarnel::utils::MaybeError ValidateUpdate(const SharedToken* updated, const SharedToken* previous);

// Every deduplication path must be a Probe field path.
quarnel::utils::MaybeError EnsureFields(const SharedToken* token);

}  // namespace ovex::sentrel::v1alpha2
