/*
 * Turns a shared token into probes and keeps the token's own rules. GenerateProbe copies the
 * template and runs its texts through the placeholder helpers, with the registration's keys
 * lowered once beforehand. FetchExistingProbe gets a filter from DedupeProbeFilter, queries the
 * store with it and returns a match only when it is the single one. The parsed token name gives
 * the filter its project and region and a new secret its region. The quota and secret functions
 * change just the token passed in, so saving it is the caller's part.
 */
#include "resources/v1alpha2/shared_token/shared_token.h"

#include <re2/re2.h>

#include <utility>
#include <vector>

#include "resources/v1alpha2/probe/activation.h"
#include "runtime/object/field_path.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/name.h"
#include "runtime/resource/query/ordering.h"
#include "runtime/utils/text.h"
#include "sentrel/proto/v1alpha2/probe.quarnel.h"
#include "sentrel/proto/v1alpha2/shared_token.quarnel.h"

namespace ovex::sentrel::v1alpha2 {
namespace {

using quarnel::filter::CompareCondition;
using quarnel::filter::ConditionPtr;
using quarnel::object::FieldPath;
using quarnel::object::Value;
using quarnel::resource::DescriptorFor;
using quarnel::utils::Code;
using quarnel::utils::Error;

// The most probes the store is asked for: one more than a match needs, to see a second one.
constexpr int64_t kExistingProbeLimit = 2;

const RE2& Placeholder() {
  // The lazy repeats end a match at the nearest }}, so {{a}}{{b}} gives two placeholders. A key
  // with a blank inside, as in {{ a b }}, does not match and stays in the text.
  static const RE2* const placeholder = new RE2(R"({{[\t ]*?\S*?[\t ]*?}})");
  return *placeholder;
}

// The token's name; a token without one, or with one that does not parse, is refused.
quarnel::utils::Result<quarnel::resource::Name> TokenName(const SharedToken& token) {
  if (!token.has_name()) return Error::Plain("the shared token has no name");
  return DescriptorFor(SharedToken_MessageInfo()).ParseResourceName(token.name());
}

ConditionPtr Equals(const FieldPath& path, Value value) {
  return std::make_shared<CompareCondition>("=", path.WithIValue(std::move(value)));
}

}  // namespace

PlaceholderValues normalizeKeys(const PlaceholderValues& values) {
  PlaceholderValues out;
  // emplace leaves an existing entry alone, and the map is walked in byte order: with Name=a and
  // name=b, Name comes first and the result holds name=a.
  for (const auto& [key, value] : values) out.emplace(quarnel::utils::SimpleLowerCase(key), value);
  return out;
}

// For "Hi {{ Name }}!" with name=Ann the match starts at 3 and is 10 long, so "Hi " is copied, the
// key name is looked up, Ann is added and done becomes 13. The final "!" follows after the loop.
std::string substitutePlaceHolders(std::string_view text, const PlaceholderValues& normalized) {
  std::string out;
  size_t done = 0;
  re2::StringPiece found;
  while (done <= text.size() &&
         Placeholder().Match(text, done, text.size(), RE2::UNANCHORED, &found, 1)) {
    const std::string_view match = found;
    const size_t start = static_cast<size_t>(match.data() - text.data());
    out.append(text.substr(done, start - done));
    // A match has at least the four braces, so the size minus 4 cannot fall below zero; {{}} gives
    // an empty key.
    const std::string key = quarnel::utils::SimpleLowerCase(
        quarnel::utils::TrimSpace(match.substr(2, match.size() - 4)));
    if (auto it = normalized.find(key); it != normalized.end()) out += it->second;
    done = start + match.size();
  }
  out.append(text.substr(done));
  return out;
}

google::protobuf::Map<std::string, std::string> substitutePlaceHoldersMap(
    const google::protobuf::Map<std::string, std::string>& map,
    const PlaceholderValues& normalized) {
  google::protobuf::Map<std::string, std::string> out;
  for (const auto& [key, value] : map) out[key] = substitutePlaceHolders(value, normalized);
  return out;
}

google::protobuf::RepeatedPtrField<std::string> substitutePlaceHoldersSlice(
    const google::protobuf::RepeatedPtrField<std::string>& list,
    const PlaceholderValues& normalized) {
  google::protobuf::RepeatedPtrField<std::string> out;
  for (const std::string& item : list) out.Add(substitutePlaceHolders(item, normalized));
  return out;
}

Probe GenerateProbe(const SharedToken* token, const PlaceholderValues& values) {
  const PlaceholderValues normalized = normalizeKeys(values);
  Probe probe;
  if (token == nullptr || !token->has_probe_template()) return probe;
  const SharedToken::ProbeTemplate& probe_template = token->probe_template();
  const SharedToken::ProbeTemplate::Spec& spec = probe_template.spec();
  const auto fill = [&normalized](std::string_view text) {
    return substitutePlaceHolders(text, normalized);
  };

  // Message fields are copied only when the template has them, so that an absent part stays absent
  // in the probe instead of appearing empty.
  Probe::Spec* probe_spec = probe.mutable_spec();
  if (spec.has_probe_group()) probe_spec->set_probe_group(spec.probe_group());
  if (spec.has_primary_location()) {
    // Only the street address is the probe's own; the rest of the place is found out later.
    probe_spec->mutable_primary_location()->mutable_address()->set_street_address(
        fill(spec.primary_location().address().street_address()));
  }
  if (spec.has_location_discovery()) {
    *probe_spec->mutable_location_discovery() = spec.location_discovery();
  }
  if (spec.has_contact_info()) {
    // Copied field by field because the texts may hold placeholders; a field added to
    // ContactInformation reaches the probe only when it is copied here too.
    const ContactInformation& contact = spec.contact_info();
    ContactInformation* probe_contact = probe_spec->mutable_contact_info();
    probe_contact->set_full_name(fill(contact.full_name()));
    probe_contact->set_email(fill(contact.email()));
    for (const ContactInformation::PhoneNumber& phone : contact.phones()) {
      ContactInformation::PhoneNumber* probe_phone = probe_contact->add_phones();
      probe_phone->set_number(fill(phone.number()));
      probe_phone->set_type(phone.type());
    }
  }
  probe_spec->set_disable_speedtest(spec.disable_speedtest());
  probe_spec->set_agent_type(spec.agent_type());
  // Copied as they are, so a placeholder inside them is not filled.
  if (spec.has_target_servers()) *probe_spec->mutable_target_servers() = spec.target_servers();
  probe_spec->mutable_activation()->set_type(Probe::Spec::ActivationSpec::SHARED_TOKEN);

  // Without template metadata this is protobuf's default instance, so the helpers below see empty
  // lists and maps; the probe still gets a metadata message.
  const SharedToken::ProbeTemplate::Meta& meta = probe_template.metadata();
  ovex::types::Meta* probe_meta = probe.mutable_metadata();
  *probe_meta->mutable_tags() = substitutePlaceHoldersSlice(meta.tags(), normalized);
  *probe_meta->mutable_labels() = substitutePlaceHoldersMap(meta.labels(), normalized);
  *probe_meta->mutable_annotations() = substitutePlaceHoldersMap(meta.annotations(), normalized);

  probe.set_display_name(fill(probe_template.display_name()));
  return probe;
}

quarnel::utils::Result<std::optional<quarnel::filter::Filter>> DedupeProbeFilter(
    const SharedToken* token, const Probe* probe) {
  // Tested before the name, so a token without paths needs none.
  if (token == nullptr || token->deduplication_field_paths().empty()) {
    return std::optional<quarnel::filter::Filter>();
  }
  auto token_name = TokenName(*token);
  if (!token_name.ok()) return token_name.error();
  const quarnel::resource::Descriptor& probes = DescriptorFor(Probe_MessageInfo());
  // Every probe of the token's project and region.
  quarnel::resource::Name any_probe(probes);
  if (auto err = any_probe.SetFromSegments({{"projects", token_name->id("projectId")},
                                            {"regions", token_name->id("regionId")},
                                            {"probes", "-"}})) {
    return *err;
  }
  const FieldPath name_path = FieldPath::Terminal(Probe_MessageInfo(), Probe_FieldPathSelectorName);
  std::vector<ConditionPtr> conditions = {
      Equals(name_path, Value::StringBacked(name_path.Type(), any_probe.String()))};

  for (const std::string& text : token->deduplication_field_paths()) {
    auto path = ParseProbe_FieldPath(text);
    if (!path.ok()) return Error::Plain("unknown field path: " + text);
    auto [value, present] = path->GetSingle(probe);
    // A missing value fails the whole search, while an empty or "unknown" text only drops its own
    // condition.
    if (!present || value.is_none()) {
      return Error::Plain("unable to get value from probe, path: " + text);
    }
    // Texts the agent reports when it does not know a value match nothing.
    const bool text_value =
        value.type().container == quarnel::object::ValueType::Container::kNone &&
        value.type().base == quarnel::object::ValueType::Base::kString;
    // The type is tested first because string_value is meant for plain strings; values of other
    // types are not passed over here and go into the filter.
    if (text_value && (value.string_value().empty() || value.string_value() == "unknown")) {
      continue;
    }
    conditions.push_back(Equals(*path, std::move(value)));
  }
  // Only the project and region condition is left, and a filter from it alone would match any
  // probe there, so no filter is returned.
  if (conditions.size() == 1) return std::optional<quarnel::filter::Filter>();
  quarnel::filter::Filter filter(probes);
  filter.set_condition(std::make_shared<quarnel::filter::CompositeCondition>("AND", conditions));
  return std::optional<quarnel::filter::Filter>(std::move(filter));
}

quarnel::utils::Result<std::shared_ptr<const Probe>> FetchExistingProbe(
    const quarnel::utils::CallContext& context, ProbeAccess& store, const SharedToken* token,
    const Probe* probe) {
  auto filter = DedupeProbeFilter(token, probe);
  if (!filter.ok()) return filter.error();
  if (!filter->has_value()) return std::shared_ptr<const Probe>();
  const quarnel::resource::Descriptor& probes = DescriptorFor(Probe_MessageInfo());
  quarnel::resource::ListQuery query(probes);
  query.filter = std::move(**filter);
  query.pager.emplace(probes);
  query.pager->SetLimit(kExistingProbeLimit);
  auto result = store.QueryProbes(context, query);
  if (!result.ok()) return result.error();
  const auto& found = result->results;
  if (found.empty()) return std::shared_ptr<const Probe>();
  // Picking one of several could tie the registration to the wrong probe, so this is an error.
  if (found.size() > 1) {
    return Error::Status(Code::kFailedPrecondition,
                         "found two or more Probe resources that fullfill deduplication paths. "
                         "Please check if `duplication_field_paths` of SharedToken is configured "
                         "properly.");
  }
  const google::protobuf::Message* match = found.front().get();
  if (match == nullptr || match->GetDescriptor()->full_name() != Probe::descriptor()->full_name()) {
    return Error::Status(Code::kInternal, "the probe store answered with something else");
  }
  if (const Probe* typed = google::protobuf::DynamicCastToGenerated<Probe>(match)) {
    // The returned pointer shares ownership of the message found and only views it as a Probe, so
    // nothing is copied.
    return std::shared_ptr<const Probe>(found.front(), typed);
  }
  auto copy = std::make_shared<Probe>();
  // The cast fails for a dynamic message of the same type, so its content goes through the wire
  // format into a generated Probe.
  copy->ParseFromString(match->SerializeAsString());
  return std::shared_ptr<const Probe>(std::move(copy));
}

// With a quota of 1 this holds once: DecreaseQuota takes it to 0 and the next check fails. A quota
// of -1 passes and is not lowered.
bool CheckQuota(const SharedToken* token) { return token != nullptr && token->quota() != 0; }

void DecreaseQuota(SharedToken* token) {
  if (token != nullptr && token->quota() > 0) token->set_quota(token->quota() - 1);
}

quarnel::utils::MaybeError GenerateActivationTokenAndSet(SharedToken* token) {
  if (token == nullptr) return Error::Plain("no shared token given");
  auto name = TokenName(*token);
  if (!name.ok()) return name.error();
  auto secret = GenerateToken(kTokenTypeShared, name->id("regionId"));
  if (!secret.ok()) return secret.error();
  // The token is written only here, after both steps that can fail, so an error leaves the old
  // secret in place.
  token->set_secret(secret->GetValue());
  return std::nullopt;
}

quarnel::utils::MaybeError ValidateUpdate(const SharedToken* updated, const SharedToken* previous) {
  const std::string_view now = updated != nullptr ? updated->secret() : std::string_view();
  const std::string_view before = previous != nullptr ? previous->secret() : std::string_view();
  // Setting a first secret and clearing one are refused as well, since either makes the texts
  // differ. The message leaves out both values.
  if (now != before) return Error::Plain("secret cannot be updated");
  return std::nullopt;
}

// Uses the parser and the error text of DedupeProbeFilter, so a bad path can be reported before a
// registration meets it. It stops at the first bad one.
quarnel::utils::MaybeError EnsureFields(const SharedToken* token) {
  if (token == nullptr) return std::nullopt;
  for (const std::string& text : token->deduplication_field_paths()) {
    if (!ParseProbe_FieldPath(text).ok()) return Error::Plain("unknown field path: " + text);
  }
  return std::nullopt;
}

}  // namespace ovex::sentrel::v1alpha2
