// The ProbingDistribution's own behaviour: the path-probing default, and the checks of its
// selectors, target mode and intervals that validation ends with.
#include "resources/v1alpha2/probing_distribution/probing_distribution.h"

#include <gtest/gtest.h>

#include <string>

#include "resources/v1alpha2/hooks.h"
#include "runtime/resource/defaults.h"
#include "runtime/utils/text.h"
#include "schemas.h"
#include "testing/messages.h"

namespace ovex::sentrel::v1alpha2 {
namespace {

using vantle::testing::FromJson;

// Tests here go through the framework's entry points as well as calling the functions directly, so
// they depend on the registrations made below.
class ProbingDistributionTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the suite's first test, not before each one; the
  // registrations are process-wide state the tests share.
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    RegisterResourceHooks();
  }
};

// Defaults are applied through the framework, so a pass also shows that the defaulter was
// registered for this type. The cases cover absent attempts, an explicit 0, a value that must
// survive, and disabled path probing.
TEST_F(ProbingDistributionTest, EnabledPathProbingGetsTenAttempts) {
  struct Case {
    const char* path_probing;
    // Optional keeps "no attempts field" apart from a field holding 0, which reading the value
    // alone could not do.
    std::optional<uint32_t> want;  // nullopt: no attempts
  } cases[] = {
      {R"({"enabled":true})", 10},
      {R"({"enabled":true,"attempts":0})", 10},
      {R"({"enabled":true,"attempts":3})", 3},
      {R"({"enabled":false})", std::nullopt},
  };
  for (const Case& c : cases) {
    // The three closing braces end the probing settings, the spec and the whole message, in that
    // order.
    ProbingDistribution d = FromJson<ProbingDistribution>(
        std::string(R"({"spec":{"probingSettings":{"pathProbing":)") + c.path_probing + "}}}");
    // An empty result means that defaulting reported no error.
    EXPECT_FALSE(quarnel::resource::MaybePopulateDefaults(&d).has_value());
    const PathProbe& got = d.spec().probing_settings().path_probing();
    // Presence is compared, not just the value: disabled path probing must come out without an
    // attempts field, and reading an absent one would simply give 0.
    EXPECT_EQ(got.has_attempts(), c.want.has_value()) << c.path_probing;
    if (c.want) {
      EXPECT_EQ(got.attempts().value(), *c.want) << c.path_probing;
    }
  }
  // Nothing is created where there is nothing to default.
  ProbingDistribution empty;
  // Called directly on a message without a spec. Had the function reached for a mutable accessor
  // before testing presence, has_spec() would turn true.
  PopulateDefaults(&empty);
  EXPECT_FALSE(empty.has_spec());
  PopulateDefaults(nullptr);
}

// Calls the custom check directly, so the schema's own rules cannot answer first. Full message
// texts are compared, which pins down which check stopped the validation and therefore their order
// as well. Rewording a message in the implementation means changing it here too.
TEST_F(ProbingDistributionTest, SelectorsModesAndIntervals) {
  // Expected from a lone "=" on an unlisted mode, and from an AND member that implies no single
  // mode, whether through its value, its operator or several IN values.
  const std::string one_of = "targetSelector.mode filter should be one of ICMP/UDP/HTTP/SPEED_TEST";
  const std::string once =
      "targetSelector.mode filter should be specified exactly once in probing distribution";
  // Covers selectors that never mention the mode and the empty selector; both stop before the mode
  // is worked out.
  const std::string no_mode =
      "Mode selector is mandatory for probing distribution. Please choose targetSelector.mode = "
      "one of ICMP/UDP/HTTP/SPEED_TEST";
  // The argument is the suffix ConditionTypeName appends for the refused member's kind, such as
  // "NotIn".
  const auto not_accepted = [](const char* kind) {
    return std::string("condition type *probing_target.FilterCondition") + kind +
           " is not accepted for probing distribution";
  };
  // A distribution with a probe selector, the target selector and the interval given; `extra`
  // adds members to the probing settings.
  const auto distribution = [](const std::string& selector, const std::string& interval,
                               const std::string& extra = "") {
    // The selector is quoted because it contains quotation marks of its own; the interval and
    // `extra` are inserted as they are. `extra` therefore has to begin with a comma, as it follows
    // the interval's closing quote.
    return R"({"spec":{"probeSelector":"display_name = \"p\"","targetSelector":)" +
           quarnel::utils::GoQuote(selector) + R"(,"probingSettings":{"interval":")" + interval +
           "\"" + extra + "}}}";
  };
  // ICMP at 1s sits exactly on its minimum, so selector cases using it cannot fail on the
  // interval. Other cases use a short interval on purpose: mode IN ["UDP"] at 0.1s yields the UDP
  // message, which proves that the IN form was resolved to UDP, and HTTP at 0.5s does the same for
  // an IN inside an AND.
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      // Probes must be selected; this is looked at before anything else.
      {R"({"spec":{"targetSelector":"mode = \"ICMP\"","probingSettings":{"interval":"1s"}}})",
       "one of probe selector/interface selector is mandatory for probing distribution"},
      {R"({"spec":{"interfaceSelector":"interface_name = \"eth0\"","targetSelector":"mode = \"ICMP\"",
                   "probingSettings":{"interval":"1s"}}})",
       "ok"},
      // Whole seconds of the speed-test duration, from 1 to 10.
      {distribution("mode = \"ICMP\"", "1s", R"(,"speedtestSettings":{"duration":"10.9s"})"), "ok"},
      {distribution("mode = \"ICMP\"", "1s", R"(,"speedtestSettings":{"duration":"0.5s"})"),
       "speedtest duration needs to be between 1 and 10 seconds"},
      {distribution("mode = \"ICMP\"", "1s", R"(,"speedtestSettings":{})"),
       "speedtest duration needs to be between 1 and 10 seconds"},
      // The minimum interval of each mode.
      {distribution("mode = \"ICMP\"", "1s"), "ok"},
      {distribution("mode = \"ICMP\"", "0.999s"),
       "ICMP Probing distribution needs minimum interval of 1s"},
      {distribution("mode = \"HTTP\"", "0.999s"),
       "HTTP Probing distribution needs minimum interval of 1s"},
      {distribution("mode = \"UDP\"", "0.200s"), "ok"},
      {distribution("mode = \"UDP\"", "0.1999s"),
       "UDP Probing distribution needs minimum interval of 200ms"},
      {distribution("mode = \"SPEED_TEST\"", "3600s"), "ok"},
      {distribution("mode = \"SPEED_TEST\"", "3599.999s"),
       "SpeedTest Probing distribution needs minimum interval of 1 hour"},
      // How the target selector fixes the mode.
      {distribution("mode = \"TCP\"", "1s"), one_of},
      {distribution("mode = \"PROBING_MODE_UNSPECIFIED\"", "1s"), one_of},
      {distribution("mode != \"ICMP\"", "1s"), "targetSelector.mode filter condition should be ="},
      {distribution("mode IN [\"ICMP\", \"UDP\"]", "1s"),
       "targetSelector.mode should be only one of ICMP/UDP/HTTP/SPEED_TEST"},
      {distribution("mode IN [\"TCP\"]", "1s"),
       "targetSelector.mode filter IN should be one of ICMP/UDP/HTTP/SPEED_TEST"},
      {distribution("mode IN [\"UDP\"]", "0.1s"),
       "UDP Probing distribution needs minimum interval of 200ms"},
      {distribution("mode = \"ICMP\" AND address = \"x\" AND addresses CONTAINS \"a\"", "1s"),
       "ok"},
      {distribution("mode = \"ICMP\" AND mode = \"UDP\"", "1s"), once},
      {distribution("address = \"x\" AND category = \"c\"", "1s"), no_mode},
      {distribution("mode = \"ICMP\" OR address = \"x\"", "1s"),
       "only AND operator allowed in probing distribution, OR is not allowed"},
      {distribution("address = \"x\" AND mode IN [\"HTTP\"]", "0.5s"),
       "HTTP Probing distribution needs minimum interval of 1s"},
      {distribution("mode IN [\"HTTP\", \"ICMP\"] AND address = \"x\"", "1s"), one_of},
      {distribution("mode != \"ICMP\" AND address = \"x\"", "1s"), one_of},
      // Members of other kinds are refused even when they are not about the mode.
      {distribution("mode = \"ICMP\" AND address NOT IN [\"x\"]", "1s"), not_accepted("NotIn")},
      {distribution("mode = \"ICMP\" AND address IS NULL", "1s"), not_accepted("IsNull")},
      {distribution("mode = \"ICMP\" AND NOT address = \"x\"", "1s"), not_accepted("Not")},
      {distribution("mode = \"ICMP\" AND (address = \"x\" OR address = \"y\")", "1s"),
       not_accepted("Composite")},
      {distribution("NOT mode = \"ICMP\"", "1s"),
       "targetSelector.mode should be either IN or \"=\", got NOT mode = \"ICMP\""},
      {distribution("mode IS NULL", "1s"),
       "targetSelector.mode should be either IN or \"=\", got mode IS NULL"},
      {distribution("address = \"x\"", "1s"), no_mode},
      {distribution("", "1s"), no_mode},
      // Path probing, when on, needs 300 s between probes.
      {distribution("mode = \"ICMP\"", "1s",
                    R"(,"pathProbing":{"enabled":true,"interval":"299s"})"),
       "path probing requires minimum interval of 300 seconds"},
      {distribution("mode = \"ICMP\"", "1s",
                    R"(,"pathProbing":{"enabled":true,"interval":"300s"})"),
       "ok"},
      {distribution("mode = \"ICMP\"", "1s", R"(,"pathProbing":{"interval":"1s"})"), "ok"},
  };
  for (const Case& c : cases) {
    const auto failure = QuarnelCustomValidate(FromJson<ProbingDistribution>(c.json));
    // "ok" stands for no failure, so accepted and refused cases share one comparison; the JSON is
    // printed to identify the case.
    EXPECT_EQ(failure ? failure->Text() : "ok", c.want) << c.json;
  }
}

// Runs the complete validation to show how the schema's rules and the custom check are ordered,
// then calls the check alone for cases the schema would answer itself.
TEST_F(ProbingDistributionTest, ValidationEndsWithTheChecks) {
  // Without a target selector the schema's required rule answers, not the selector check.
  const ProbingDistribution d =
      FromJson<ProbingDistribution>(R"({"spec":{"probingSettings":{"interval":"1s"}}})");
  // This message also lacks a probe and an interface selector, yet the custom check's complaint
  // about those does not appear, because the schema's rule is reported first.
  EXPECT_EQ(quarnel::validate::Validate(&d)->Text(),
            "validation error: ProbingDistribution.spec.targetSelector: field is required (got: "
            "<nil>)");
  // Once the schema's rules pass, the checks answer.
  const ProbingDistribution icmp = FromJson<ProbingDistribution>(
      R"({"spec":{"probeSelector":"display_name = \"p\"","targetSelector":"mode = \"ICMP\"",
                  "probingSettings":{"interval":"0.5s"}}})");
  // Both selectors are present and the mode is a valid one, so the interval is the only thing left
  // to refuse: 0.5 s is under the 1 s ICMP needs.
  EXPECT_EQ(quarnel::validate::Validate(&icmp)->Text(),
            "ICMP Probing distribution needs minimum interval of 1s");
  // The check itself puts the missing selectors first.
  EXPECT_EQ(QuarnelCustomValidate(ProbingDistribution())->Text(),
            "one of probe selector/interface selector is mandatory for probing distribution");
  // The probe selector gets this message past the first check, and without speed-test settings the
  // second is skipped, which leaves the absent target selector as the first failure.
  ProbingDistribution no_target =
      FromJson<ProbingDistribution>(R"({"spec":{"probeSelector":"display_name = \"p\""}})");
  // An absent target selector has its own message; one that is present but empty gets the "Mode
  // selector is mandatory" text in the table above.
  EXPECT_EQ(QuarnelCustomValidate(no_target)->Text(),
            "target selector with mode is mandatory for probing distribution");
}

}  // namespace
}  // namespace ovex::sentrel::v1alpha2
