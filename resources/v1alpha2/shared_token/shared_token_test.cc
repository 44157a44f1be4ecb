// The SharedToken's own rules: placeholder expansion, the probe made from the template, the
// deduplication filter and the search for an existing probe over a fake store, the quota, the
// secret and the update and path checks.
#include "resources/v1alpha2/shared_token/shared_token.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/utils/text.h"
#include "schemas.h"
#include "testing/messages.h"

namespace ovex::sentrel::v1alpha2 {
namespace {

using vantle::testing::FromJson;
using vantle::testing::ToJson;

class SharedTokenTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the suite's first test, so the schemas are registered a
  // single time and every test here can parse and print messages.
  static void SetUpTestSuite() { quarnel::generated::RegisterAll(); }
};

TEST_F(SharedTokenTest, Placeholders) {
  // The two keys that begin with braces are there for the nested cases below, and the value of
  // "loop" is itself placeholder text, which shows whether expansion runs a second time over its
  // own output.
  const PlaceholderValues values =
      normalizeKeys({{"Site", "WAW"}, {"{a", "brace"}, {"{{a", "braces"}, {"loop", "{{ site }}"}});
  // A key runs from the first opening pair to the nearest closing pair. In "{{ {{a}} }}" the key
  // is therefore " {{a", trimmed to "{{a", which gives "braces", and the leftover " }}" stays as
  // text. A well-formed placeholder with an unknown key becomes empty, while text that does not
  // form a placeholder is left as it stands.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"probe {{ site }}", "probe WAW"},
      {"probe {{SITE}}", "probe WAW"},
      {"probe {{\tSite\t}}", "probe WAW"},
      {"{{site}}-{{site}}", "WAW-WAW"},
      {"probe {{\u00a0site\u3000}}",
       "probe WAW"},  // other blanks are part of the key, then trimmed
      {"probe {{ nope }}", "probe "},
      {"probe {{ my site }}", "probe {{ my site }}"},  // a blank inside a key: no placeholder
      {"probe {{ site\n}}", "probe {{ site\n}}"},      // nor over two lines
      {"{{{a}}", "brace"},
      {"{{ {{a}} }}", "braces }}"},
      {"{{ loop }}", "{{ site }}"},  // a value is not scanned again
      {"{{}}{{ }}", ""},
      {"", ""},
      {"no placeholders", "no placeholders"},
  };
  for (const Case& c : cases) {
    // The input is quoted in the failure message so that blanks at its edges can be seen.
    EXPECT_EQ(substitutePlaceHolders(c.text, values), c.want) << quarnel::utils::GoQuote(c.text);
  }
  // The empty key is looked up like any other. The table above has no value for it, so "{{}}"
  // vanished there; here it has one.
  EXPECT_EQ(substitutePlaceHolders("{{}}", normalizeKeys({{"", "empty key"}})), "empty key");
  // Keys that differ only in case fall on one key; the first in byte order keeps its value.
  EXPECT_EQ(normalizeKeys({{"A", "1"}, {"a", "2"}}), (PlaceholderValues{{"a", "1"}}));
}

TEST_F(SharedTokenTest, GenerateProbeFromTheTemplate) {
  // The name, secret and quota are set so that the comparison below would show if any of them
  // leaked from the token into the probe.
  const auto token = FromJson<SharedToken>(R"({
    "name": "projects/p/regions/r/sharedTokens/t", "secret": "s", "quota": 3,
    "probeTemplate": {
      "displayName": "probe {{ site }}",
      "metadata": {"tags": ["a", "{{site}}", ""], "labels": {"{{k}}": "x-{{ site }}"},
                   "annotations": {"n": "{{ nope }}"}},
      "spec": {
        "probeGroup": "projects/p/probeGroups/g",
        "primaryLocation": {"address": {"streetAddress": "{{street}} 1", "country": "PL"},
                            "coordinates": {"latitude": 1}, "accuracy": 5},
        "locationDiscovery": {"type": "PREFER_DISCOVERED", "requiredAccuracy": 50},
        "contactInfo": {"fullName": "{{site}} admin", "email": "{{ site }}@example.com",
                        "phones": [{"number": "{{n}}", "type": "MOBILE"}, {"number": "2", "type": "WORK"}]},
        "disableSpeedtest": true,
        "agentType": "HARDWARE_AGENT",
        "targetServers": {"udpTarget": {"enabled": true, "port": 53}}
      }
    }})");
  // The values are passed with upper-case keys and without normalizeKeys, so the match with "{{
  // site }}" and "{{n}}" depends on GenerateProbe normalising them itself.
  const Probe got = GenerateProbe(&token, {{"SITE", "WAW"}, {"street", "Main St"}, {"N", "+48 1"}});
  // Placeholders are expanded in label values but not in label keys, so "{{k}}" survives. Of the
  // primary location only the street address is carried over: country, coordinates and accuracy
  // are dropped. The activation type is not in the template and is added by GenerateProbe.
  const auto want = FromJson<Probe>(R"({
    "displayName": "probe WAW",
    "metadata": {"tags": ["a", "WAW", ""], "labels": {"{{k}}": "x-WAW"}, "annotations": {"n": ""}},
    "spec": {
      "probeGroup": "projects/p/probeGroups/g",
      "primaryLocation": {"address": {"streetAddress": "Main St 1"}},
      "locationDiscovery": {"type": "PREFER_DISCOVERED", "requiredAccuracy": 50},
      "contactInfo": {"fullName": "WAW admin", "email": "WAW@example.com",
                      "phones": [{"number": "+48 1", "type": "MOBILE"}, {"number": "2", "type": "WORK"}]},
      "disableSpeedtest": true,
      "agentType": "HARDWARE_AGENT",
      "targetServers": {"udpTarget": {"enabled": true, "port": 53}},
      "activation": {"type": "SHARED_TOKEN"}
    }})");
  // Equals also tells an unset submessage from an empty one, so a stray empty message in the
  // result fails the test; both sides are printed because the macro itself only reports false.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want))
      << "\n got: " << ToJson(got) << "\nwant: " << ToJson(want);

  // Without a token or template: an empty probe. Without a spec: only the activation type; a
  // location without an address gives an empty address.
  const auto generated = [](const std::string& token) {
    // The token lives only for this call; the probe is turned into text before it goes away.
    const auto t = FromJson<SharedToken>(token);
    return ToJson(GenerateProbe(&t, {}));
  };
  EXPECT_EQ(ToJson(GenerateProbe(nullptr, {})), "{}");
  EXPECT_EQ(generated("{}"), "{}");
  // Metadata and spec are present even though the template sets neither, unlike the two cases
  // above, which give a probe with no fields at all.
  EXPECT_EQ(generated(R"({"probeTemplate":{}})"),
            R"({"metadata":{},"spec":{"activation":{"type":"SHARED_TOKEN"}}})");
  EXPECT_EQ(generated(R"({"probeTemplate":{"spec":{"primaryLocation":{}}}})"),
            R"({"metadata":{},"spec":{"primaryLocation":{"address":{}},)"
            R"("activation":{"type":"SHARED_TOKEN"}}})");
}

// A store that answers what it is given and keeps the queries it was asked.
class FakeProbes : public ProbeAccess {
 public:
  // Returned whole for any query: neither the filter nor the limit is applied, so a test can hand
  // back more probes than were asked for.
  std::vector<Probe> probes;
  // When set, it is returned in place of the probes.
  std::optional<quarnel::utils::Error> error;
  std::vector<std::string> asked;  // filter, then limit

  quarnel::utils::Result<quarnel::resource::QueryResultSnapshot> QueryProbes(
      const quarnel::utils::CallContext&, const quarnel::resource::ListQuery& query) override {
    // The query is recorded before the error is looked at, so failed queries are kept too. Each
    // query adds two entries, and a missing filter or pager leaves a marker instead of being
    // dereferenced.
    asked.push_back(query.filter ? query.filter->String() : "<no filter>");
    asked.push_back(query.pager ? std::to_string(query.pager->GetLimit()) : "<no pager>");
    if (error) return *error;
    quarnel::resource::QueryResultSnapshot snapshot;
    // Each result is a fresh copy held by a shared pointer, so the snapshot does not depend on the
    // fake's own list.
    for (const Probe& p : probes) snapshot.results.push_back(std::make_shared<Probe>(p));
    return snapshot;
  }
};

TEST_F(SharedTokenTest, DeduplicationFilter) {
  const std::string serial = "status.system_info.serial_number";
  // The name supplies the project and region that reappear in the filter as
  // "projects/p/regions/r/probes/-".
  const auto token = [](const std::vector<std::string>& paths) {
    SharedToken t;
    t.set_name("projects/p/regions/r/sharedTokens/t");
    for (const auto& p : paths) t.add_deduplication_field_paths(p);
    return t;
  };
  // The argument is spliced into the JSON unquoted, so it must be a complete JSON object.
  const auto probe = [](const std::string& status) {
    return FromJson<Probe>(R"({"status":)" + status + "}");
  };
  // An empty string or exactly "unknown" drops its path from the filter, but "Unknown" is an
  // ordinary value. With serial "unknown" and model "M1" only the model condition remains, and
  // when no condition is left there is no filter. A field that cannot be reached because its
  // parent message is unset is an error, not a skipped path. Paths given in camel case come out in
  // snake case.
  struct Case {
    SharedToken token;
    Probe probe;
    std::string want;  // the filter's text, "<none>", or the error
  } cases[] = {
      {token({}), probe(R"({"systemInfo":{"serialNumber":"SN-1"}})"), "<none>"},
      {token({serial}), probe(R"({"systemInfo":{"serialNumber":""}})"), "<none>"},
      {token({serial}), probe(R"({"systemInfo":{"serialNumber":"unknown"}})"), "<none>"},
      {token({serial}), probe(R"({"systemInfo":{"serialNumber":"Unknown"}})"),
       R"((name = "projects/p/regions/r/probes/-" AND status.system_info.serial_number = "Unknown"))"},
      {token({serial}), probe(R"({"systemInfo":{"serialNumber":"SN-1"}})"),
       R"((name = "projects/p/regions/r/probes/-" AND status.system_info.serial_number = "SN-1"))"},
      {token({serial, "status.systemInfo.model"}),
       probe(R"({"systemInfo":{"serialNumber":"unknown","model":"M1"}})"),
       R"((name = "projects/p/regions/r/probes/-" AND status.system_info.model = "M1"))"},
      // Values of other kinds are never passed over, zero values included.
      {token({"status.connection"}), probe("{}"),
       R"((name = "projects/p/regions/r/probes/-" AND status.connection = "CONNECTION_STATUS_UNSPECIFIED"))"},
      {token({serial}), probe("{}"),
       "unable to get value from probe, path: status.system_info.serial_number"},
      {token({serial}), Probe(),
       "unable to get value from probe, path: status.system_info.serial_number"},
      {token({"status.no_such_field"}), probe("{}"), "unknown field path: status.no_such_field"},
  };
  for (const Case& c : cases) {
    auto filter = DedupeProbeFilter(&c.token, &c.probe);
    // There are three outcomes, and the error has to be ruled out first, since only a successful
    // result holds an optional to look into.
    const std::string got = !filter.ok()          ? filter.error().Text()
                            : filter->has_value() ? (*filter)->String()
                                                  : "<none>";
    EXPECT_EQ(got, c.want) << ToJson(c.token) << " " << ToJson(c.probe);
  }
  EXPECT_FALSE(DedupeProbeFilter(nullptr, nullptr)->has_value());
  // A token with paths needs a name to know its project and region.
  SharedToken unnamed;
  unnamed.add_deduplication_field_paths(serial);
  EXPECT_FALSE(DedupeProbeFilter(&unnamed, nullptr).ok());
}

TEST_F(SharedTokenTest, FetchExistingProbe) {
  SharedToken token;
  token.set_name("projects/p/regions/r/sharedTokens/t");
  token.add_deduplication_field_paths("status.system_info.serial_number");
  const auto registering = FromJson<Probe>(R"({"status":{"systemInfo":{"serialNumber":"SN-1"}}})");
  const quarnel::utils::CallContext context;

  FakeProbes none;
  auto got = FetchExistingProbe(context, none, &token, &registering);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, nullptr);
  // The limit of 2 is enough to tell a single match from an ambiguous one without fetching every
  // match.
  EXPECT_EQ(none.asked, (std::vector<std::string>{R"((name = "projects/p/regions/r/probes/-" AND )"
                                                  R"(status.system_info.serial_number = "SN-1"))",
                                                  "2"}));

  FakeProbes one;
  one.probes.push_back(FromJson<Probe>(R"({"name":"projects/p/regions/r/probes/x"})"));
  got = FetchExistingProbe(context, one, &token, &registering);
  ASSERT_TRUE(got.ok() && *got != nullptr);
  EXPECT_EQ((*got)->name(), "projects/p/regions/r/probes/x");

  FakeProbes three;
  // The fake ignores the limit, so three results arrive and must be refused just as two would be.
  three.probes.resize(3);
  got = FetchExistingProbe(context, three, &token, &registering);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "rpc error: code = FailedPrecondition desc = found two or more Probe resources that "
            "fullfill deduplication paths. Please check if `duplication_field_paths` of "
            "SharedToken is configured properly.");

  // The store's error comes back with its code and message unchanged and is not taken for "no
  // existing probe".
  FakeProbes failing;
  failing.error = quarnel::utils::Error::Status(quarnel::utils::Code::kUnavailable, "store down");
  got = FetchExistingProbe(context, failing, &token, &registering);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "rpc error: code = Unavailable desc = store down");

  // Without a filter the store is not asked; a bad path fails before it is.
  FakeProbes untouched;
  // This token has no name either, which does no harm: without paths the name is not needed.
  SharedToken no_paths;
  EXPECT_EQ(*FetchExistingProbe(context, untouched, &no_paths, &registering), nullptr);
  // The copy keeps the valid serial number path ahead of the bad one, so a usable first condition
  // does not lead to a query.
  SharedToken bad = token;
  bad.add_deduplication_field_paths("status.no_such_field");
  EXPECT_EQ(FetchExistingProbe(context, untouched, &bad, &registering).error().Text(),
            "unknown field path: status.no_such_field");
  // One check covers both calls above, as they share this fake.
  EXPECT_TRUE(untouched.asked.empty());
}

TEST_F(SharedTokenTest, Quota) {
  SharedToken token;
  token.set_quota(1);
  EXPECT_TRUE(CheckQuota(&token));
  DecreaseQuota(&token);
  EXPECT_EQ(token.quota(), 0);
  EXPECT_FALSE(CheckQuota(&token));
  // A quota of 0 must stay there. One step further would be -1, which CheckQuota accepts below, so
  // a used-up token would start to admit probes again.
  DecreaseQuota(&token);
  EXPECT_EQ(token.quota(), 0);
  // A quota of -1 passes the check and is not counted down, so it does not run out.
  token.set_quota(-1);
  EXPECT_TRUE(CheckQuota(&token));
  DecreaseQuota(&token);
  EXPECT_EQ(token.quota(), -1);
  EXPECT_FALSE(CheckQuota(nullptr));
  // There is nothing to compare here; the call only has to return without touching the null token.
  DecreaseQuota(nullptr);
}

TEST_F(SharedTokenTest, SecretIsMadeOnceAndKept) {
  SharedToken token;
  token.set_name("projects/p/regions/eu-1/sharedTokens/t");
  ASSERT_FALSE(GenerateActivationTokenAndSet(&token).has_value());
  const std::string first = token.secret();
  // The secret is Base64 text over "S/", the region from the token's name, "/" and 22 more
  // characters. For region eu-1 the prefix has 7 characters, so 29 are expected.
  auto decoded = quarnel::utils::Base64Decode(first);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded->starts_with("S/eu-1/")) << *decoded;
  EXPECT_EQ(decoded->size(), std::string("S/eu-1/").size() + 22);
  // A second call replaces the secret with a new one; an existing secret does not stop it.
  ASSERT_FALSE(GenerateActivationTokenAndSet(&token).has_value());
  EXPECT_NE(token.secret(), first);

  // A token without a usable name keeps its secret.
  SharedToken unnamed;
  unnamed.set_secret("kept");
  EXPECT_TRUE(GenerateActivationTokenAndSet(&unnamed).has_value());
  EXPECT_EQ(unnamed.secret(), "kept");

  SharedToken previous, updated;
  // Equal secrets pass, two unset ones included, and so does a pair of null tokens.
  EXPECT_FALSE(ValidateUpdate(&updated, &previous).has_value());
  EXPECT_FALSE(ValidateUpdate(nullptr, nullptr).has_value());
  previous.set_secret("a");
  updated.set_secret("a");
  EXPECT_FALSE(ValidateUpdate(&updated, &previous).has_value());
  // Clearing the secret counts as a change, just like replacing it.
  for (const std::string changed : {"b", ""}) {
    updated.set_secret(changed);
    const auto error = ValidateUpdate(&updated, &previous);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->Text(), "secret cannot be updated");
  }
  // Here `previous` stands in as the new token, with secret "a". Without an old token to compare
  // with, a set secret is refused.
  EXPECT_TRUE(ValidateUpdate(&previous, nullptr).has_value());
}

TEST_F(SharedTokenTest, EnsureFieldsParsesEveryPath) {
  SharedToken token;
  EXPECT_FALSE(EnsureFields(&token).has_value());
  // The cast gives the null pointer a type, which a bare nullptr lacks.
  EXPECT_FALSE(EnsureFields(static_cast<const SharedToken*>(nullptr)).has_value());
  token.add_deduplication_field_paths("status.systemInfo.serialNumber");
  token.add_deduplication_field_paths("status.no_such_field");
  token.add_deduplication_field_paths("nope");
  // The valid camel-case path is passed over and the error names the second path, the first to
  // fail; the third is not mentioned.
  EXPECT_EQ(EnsureFields(&token)->Text(), "unknown field path: status.no_such_field");
}

}  // namespace
}  // namespace ovex::sentrel::v1alpha2
