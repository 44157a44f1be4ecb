/*
 * Fills in a default on probing distributions and checks them, stopping at the first check that
 * fails. Validation parses the target selector into a condition, SelectedMode reduces that
 * condition to a single probing mode, and CheckModeInterval then picks the interval limit by that
 * mode, so the steps depend on each other in this order. A mode is recognised by asking whether
 * the condition implies one of the prebuilt conditions held by Modes(), not by reading its value.
 * Interval limits are checked on nanosecond counts. The registration function at the end hands
 * both behaviours to the framework.
 */
#include "resources/v1alpha2/probing_distribution/probing_distribution.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "runtime/object/field_path.h"
#include "runtime/resource/defaults.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/filter/filter.h"
#include "runtime/validate/checks.h"
#include "sentrel/proto/v1alpha2/probing_target.quarnel.h"

namespace ovex::sentrel::v1alpha2 {
namespace {

using quarnel::filter::Condition;
using quarnel::filter::ConditionKind;
using quarnel::filter::ConditionPtr;
using quarnel::utils::Error;
using quarnel::validate::Failure;

constexpr int64_t kNanosPerMillisecond = 1'000'000;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerMinute = 60 * kNanosPerSecond;

// The conditions a target selector's mode is recognised by, built once: per mode, "mode = M" and
// "mode IN [M]", in the order modes are looked up.
struct ModeFilters {
  struct Entry {
    ProbingMode mode;
    ConditionPtr equals;
    ConditionPtr in;
  };
  // Also used apart from the entries, to tell whether a condition concerns the mode at all.
  quarnel::object::FieldPath path;
  std::array<Entry, 4> entries;
};

// The table is built on the first call, which C++ makes thread-safe for a local static, and is
// never freed, so the returned reference stays valid until the process ends.
const ModeFilters& Modes() {
  static const ModeFilters* const filters = [] {
    const auto path = quarnel::object::FieldPath::Terminal(ProbingTarget_MessageInfo(),
                                                           ProbingTarget_FieldPathSelectorMode);
    const auto entry = [&path](ProbingMode mode) {
      const auto value = quarnel::object::Value::Enum(ProbingMode_descriptor(), mode);
      return ModeFilters::Entry{
          mode, std::make_shared<quarnel::filter::CompareCondition>("=", path.WithIValue(value)),
          std::make_shared<quarnel::filter::InCondition>(false, path.WithIArrayOfValues({value}))};
    };
    // Another mode needs a larger array and its own case in CheckModeInterval, whose default
    // branch accepts whatever interval it gets.
    return new ModeFilters{path, {entry(ICMP), entry(UDP), entry(HTTP), entry(SPEED_TEST)}};
  }();
  return *filters;
}

// The first mode whose "=" (or, with `in`, whose IN) condition `c` implies.
std::optional<ProbingMode> ModeOf(const Condition& c, bool in) {
  // A condition on an unlisted mode, such as mode = "TCP", satisfies no entry and falls through to
  // nullopt.
  for (const auto& entry : Modes().entries) {
    if (c.Satisfies((in ? entry.in : entry.equals).get())) return entry.mode;
  }
  return std::nullopt;
}

// How the service names the kinds of target conditions in its messages.
std::string ConditionTypeName(const Condition* c) {
  // SelectedMode passes a composite's null member here, so null needs a printable name.
  if (c == nullptr) return "<nil>";
  const char* kind = "";
  switch (c->kind()) {
    case ConditionKind::kComposite:
      kind = "Composite";
      break;
    case ConditionKind::kNot:
      kind = "Not";
      break;
    case ConditionKind::kIsNull:
      kind = "IsNull";
      break;
    case ConditionKind::kIsNaN:
      kind = "IsNaN";
      break;
    case ConditionKind::kCompare:
      kind = "Compare";
      break;
    case ConditionKind::kContains:
      kind = "Contains";
      break;
    case ConditionKind::kIn:
      kind = "In";
      break;
    case ConditionKind::kNotIn:
      kind = "NotIn";
      break;
  }
  return std::string("*probing_target.FilterCondition") + kind;
}

constexpr char kOneOfModes[] =
    "targetSelector.mode filter should be one of ICMP/UDP/HTTP/SPEED_TEST";

// The one probing mode the target selector's condition fixes, or the reason it fixes none.
quarnel::utils::Result<ProbingMode> SelectedMode(const Condition& c) {
  // The caller must already have established that the condition concerns the mode; the simple "="
  // and IN branches do not check the path again.
  switch (c.kind()) {
    case ConditionKind::kCompare: {
      const auto& compare = static_cast<const quarnel::filter::CompareCondition&>(c);
      // Tested before the value, so mode != "ICMP" is answered with the operator message and not
      // with the list of modes.
      if (compare.op() != "=") {
        return Error::Plain("targetSelector.mode filter condition should be =");
      }
      if (auto mode = ModeOf(c, false)) return *mode;
      return Error::Plain(kOneOfModes);
    }
    case ConditionKind::kComposite: {
      const auto& composite = static_cast<const quarnel::filter::CompositeCondition&>(c);
      std::optional<ProbingMode> mode;
      int mode_members = 0;
      for (const ConditionPtr& member : composite.conditions()) {
        // Null is ruled out first because kind() dereferences the member. The kind is judged
        // before the path, so a nested composite is refused here and never searched for a mode.
        const bool accepted = member != nullptr && (member->kind() == ConditionKind::kCompare ||
                                                    member->kind() == ConditionKind::kContains ||
                                                    member->kind() == ConditionKind::kIn);
        if (!accepted) {
          return Error::Plain("condition type " + ConditionTypeName(member.get()) +
                              " is not accepted for probing distribution");
        }
        // Conditions on other fields narrow the targets without affecting the mode, so they are
        // passed over and not counted.
        if (!member->SpecifiesFieldPath(Modes().path)) continue;
        if (member->kind() == ConditionKind::kContains) {
          return Error::Plain("condition type " + ConditionTypeName(member.get()) +
                              " is not accepted for targetSelector.mode");
        }
        // The "=" form serves IN members too: mode IN ["HTTP"] implies mode = "HTTP", while IN
        // ["HTTP", "ICMP"] implies no single mode and ends in the error below.
        mode = ModeOf(*member, false);
        if (!mode) return Error::Plain(kOneOfModes);
        ++mode_members;
      }
      // Repeating a mode condition fails even if both name the same mode. From here on the count
      // is one, so the optional holds the value dereferenced at the end.
      if (mode_members != 1) {
        return Error::Plain(
            "targetSelector.mode filter should be specified exactly once in probing distribution");
      }
      // Comes after the count: mode = "ICMP" OR mode = "UDP" is reported as a repeated mode, and
      // only an OR with a single mode member gets this message.
      if (composite.op() != "AND") {
        return Error::Plain("only AND operator allowed in probing distribution, " + composite.op() +
                            " is not allowed");
      }
      return *mode;
    }
    case ConditionKind::kIn: {
      const auto& in = static_cast<const quarnel::filter::InCondition&>(c);
      if (in.values().GetRawValues().size() != 1) {
        return Error::Plain("targetSelector.mode should be only one of ICMP/UDP/HTTP/SPEED_TEST");
      }
      if (auto mode = ModeOf(c, true)) return *mode;
      return Error::Plain(
          "targetSelector.mode filter IN should be one of ICMP/UDP/HTTP/SPEED_TEST");
    }
    default:
      return Error::Plain("targetSelector.mode should be either IN or \"=\", got " + c.String());
  }
}

// A span in nanoseconds counted in a unit: whole units plus the rest as a fraction, so that long
// spans keep their precision.
double InUnits(int64_t nanos, int64_t unit) {
  // Division truncates and the remainder keeps its sign, so both parts add up: 90 s in minutes is
  // 1 + 30/60 = 1.5. The unit must not be zero.
  return static_cast<double>(nanos / unit) +
         static_cast<double>(nanos % unit) / static_cast<double>(unit);
}

// The interval the mode needs at least, checked on the interval in nanoseconds.
std::optional<Failure> CheckModeInterval(ProbingMode mode, int64_t nanos) {
  switch (mode) {
    case ICMP:
      if (InUnits(nanos, kNanosPerSecond) < 1.0) {
        return Failure::Plain("ICMP Probing distribution needs minimum interval of 1s");
      }
      break;
    case HTTP:
      if (InUnits(nanos, kNanosPerSecond) < 1.0) {
        return Failure::Plain("HTTP Probing distribution needs minimum interval of 1s");
      }
      break;
    case UDP:
      // Integer division drops the part below a millisecond: 199.9 ms counts as 199 and fails, 200
      // ms passes.
      if (nanos / kNanosPerMillisecond < 200) {
        return Failure::Plain("UDP Probing distribution needs minimum interval of 200ms");
      }
      break;
    case SPEED_TEST:
      // Counted in minutes: 3599.999 s is 59 whole minutes plus almost one more, still below 60.
      if (InUnits(nanos, kNanosPerMinute) < 60.0) {
        return Failure::Plain("SpeedTest Probing distribution needs minimum interval of 1 hour");
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}

// An unset duration reads as zero seconds and zero nanos, so a forgotten interval is treated as
// too short.
int64_t Nanos(const google::protobuf::Duration& d) {
  return quarnel::validate::SaturatedNanos(d.seconds(), d.nanos());
}

}  // namespace

// Presence is tested through the read-only accessors first, because the mutable ones below would
// create the spec and its settings.
void PopulateDefaults(ProbingDistribution* distribution) {
  if (distribution == nullptr || !distribution->spec().probing_settings().has_path_probing()) {
    return;
  }
  PathProbe* path_probing =
      distribution->mutable_spec()->mutable_probing_settings()->mutable_path_probing();
  // An absent attempts wrapper also reads as 0, so one comparison covers both absent and explicit
  // zero.
  if (path_probing->enabled() && path_probing->attempts().value() == 0) {
    path_probing->mutable_attempts()->set_value(kDefaultPathProbingAttempts);
  }
}

std::optional<Failure> QuarnelCustomValidate(const ProbingDistribution& distribution) {
  const ProbingDistribution::Spec& spec = distribution.spec();
  if (!spec.has_probe_selector() && !spec.has_interface_selector()) {
    return Failure::Plain(
        "one of probe selector/interface selector is mandatory for probing distribution");
  }
  const ProbingSettings& settings = spec.probing_settings();
  if (settings.has_speedtest_settings()) {
    // Only the seconds part counts: 10.9 s reads as 10 and passes, 0.5 s reads as 0 and fails, as
    // do settings with no duration.
    const int64_t seconds = settings.speedtest_settings().duration().seconds();
    if (seconds < 1 || seconds > 10) {
      return Failure::Plain("speedtest duration needs to be between 1 and 10 seconds");
    }
  }
  if (!spec.has_target_selector()) {
    return Failure::Plain("target selector with mode is mandatory for probing distribution");
  }
  // An empty selector holds no condition, so it fixes no mode either.
  ConditionPtr condition;
  if (!spec.target_selector().empty()) {
    auto parsed = quarnel::filter::ParseCondition(
        quarnel::resource::DescriptorFor(ProbingTarget_MessageInfo()), spec.target_selector());
    if (!parsed.ok()) return Failure{nullptr, parsed.error()};
    condition = std::move(parsed).value();
  }
  // The null test must come first, since an empty selector leaves no condition to ask.
  if (condition == nullptr || !condition->SpecifiesFieldPath(Modes().path)) {
    return Failure::Plain(
        "Mode selector is mandatory for probing distribution. Please choose targetSelector.mode "
        "= one of ICMP/UDP/HTTP/SPEED_TEST");
  }
  auto mode = SelectedMode(*condition);
  if (!mode.ok()) return Failure{nullptr, mode.error()};
  if (auto failure = CheckModeInterval(*mode, Nanos(settings.interval()))) return failure;
  if (settings.has_path_probing() && settings.path_probing().enabled()) {
    // Applies whatever the mode is, and enabled path probing without an interval fails here as
    // well.
    if (InUnits(Nanos(settings.path_probing().interval()), kNanosPerSecond) < 300.0) {
      return Failure::Plain("path probing requires minimum interval of 300 seconds");
    }
  }
  return std::nullopt;
}

// The lambda adapts PopulateDefaults to the defaulter's signature; it returns nullopt because
// defaulting has no way to fail.
void RegisterProbingDistributionHooks() {
  quarnel::resource::RegisterDefaulterFor<ProbingDistribution>(
      [](ProbingDistribution& distribution) -> quarnel::utils::MaybeError {
        PopulateDefaults(&distribution);
        return std::nullopt;
      });
  quarnel::validate::RegisterCustomValidatorFor<ProbingDistribution>(QuarnelCustomValidate);
}

}  // namespace ovex::sentrel::v1alpha2
