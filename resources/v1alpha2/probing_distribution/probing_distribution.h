// Hand-written behaviour of the Sentrel ProbingDistribution: the default number of path-probing
// attempts, and the checks the schema cannot state: probes are selected at all, the speed-test
// duration is sane, the target selector fixes exactly one probing mode, and the probing
// interval (and the path-probing interval) is long enough for that mode.
#pragma once

#include <optional>

#include "runtime/validate/validation.h"
#include "sentrel/proto/v1alpha2/probing_distribution.pb.h"

namespace ovex::sentrel::v1alpha2 {

// The attempts enabled path probing gets when it has none (or 0).
inline constexpr uint32_t kDefaultPathProbingAttempts = 10;

// Gives enabled path probing of the probing settings 10 attempts when it has none or 0; nothing
// is created and nothing else is touched. Does nothing for an absent distribution.
void PopulateDefaults(ProbingDistribution* distribution);

// The checks run after the schema's rules, in this order: a probe or interface selector; a
// speed-test duration of 1 to 10 whole seconds; a target selector that fixes exactly one of the
// modes ICMP, UDP, HTTP and SPEED_TEST (by "=", by IN with one value, or as the one mode member
// of an AND); the minimum interval of that mode (1 s for ICMP and HTTP, 200 ms for UDP, 1 hour
// for SPEED_TEST); at least 300 s between path probes when path probing is on.
std::optional<quarnel::validate::Failure> QuarnelCustomValidate(
    const ProbingDistribution& distribution);

// Registers the defaulting and the checks with the framework.
void RegisterProbingDistributionHooks();

}  // namespace ovex::sentrel::v1alpha2
