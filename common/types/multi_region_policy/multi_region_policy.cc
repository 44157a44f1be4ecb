/*
 * Answers region questions by scanning the policy message passed in, keeping nothing between
 * calls. Cross-region reads and the list of syncing regions share one scan of the disabled-sync
 * criteria, while enabled regions are found by a linear search for the exact name. The overloads
 * that take a descriptor turn it into its fully qualified type name and forward to the string
 * versions, so the rules are held in one place.
 */
#include "common/types/multi_region_policy/multi_region_policy.h"

#include <algorithm>

namespace ovex::types {
namespace {

// An empty field in a criterion matches anything: source eu with an empty destination and type
// matches eu data of every type, whichever region reads it. The first match settles the answer.
bool ForbiddingRuleExists(const MultiRegionPolicy* policy, std::string_view reading_region,
                          std::string_view data_region, std::string_view resource_type) {
  if (policy == nullptr) return false;
  for (const auto& c : policy->criteria_for_disabled_sync()) {
    // Source is where the data lives and destination is where it is read; swapping them would
    // reverse the direction of the rules.
    if (!c.source_region().empty() && c.source_region() != data_region) continue;
    if (!c.dest_region().empty() && c.dest_region() != reading_region) continue;
    if (c.resource_type_name().empty() || c.resource_type_name() == resource_type) return true;
  }
  return false;
}

}  // namespace

bool RegionEnabled(const MultiRegionPolicy* policy, std::string_view name) {
  if (policy == nullptr) return false;
  const auto& regions = policy->enabled_regions();
  return std::find(regions.begin(), regions.end(), name) != regions.end();
}

// An empty list gives true, even without a policy, because no element fails the test.
bool RegionsEnabled(const MultiRegionPolicy* policy, const std::vector<std::string>& regions) {
  return std::all_of(regions.begin(), regions.end(),
                     [&](const std::string& r) { return RegionEnabled(policy, r); });
}

bool CanCreateInRegion(const MultiRegionPolicy* policy, std::string_view region) {
  return RegionEnabled(policy, region);
}

bool CanReadFromRegion(const MultiRegionPolicy* policy, std::string_view reading_region,
                       std::string_view data_region, std::string_view resource_type) {
  // Reads within one region pass before the policy is looked at, so they work with a null policy
  // or in a region that is not enabled.
  if (reading_region == data_region) return true;
  if (ForbiddingRuleExists(policy, reading_region, data_region, resource_type)) return false;
  // The reading region must be enabled; the data region is not checked for that.
  return RegionEnabled(policy, reading_region);
}

bool CanAccessDataFromRegion(const MultiRegionPolicy* policy, std::string_view reading_region,
                             const std::vector<std::string>& data_regions,
                             std::string_view resource_type) {
  return std::all_of(data_regions.begin(), data_regions.end(), [&](const std::string& r) {
    return CanReadFromRegion(policy, reading_region, r, resource_type);
  });
}

std::vector<std::string> ComputeSyncingRegions(const MultiRegionPolicy* policy,
                                               std::string_view resource_type,
                                               std::string_view owning_region) {
  std::vector<std::string> out;
  if (policy == nullptr) return out;
  for (const std::string& region : policy->enabled_regions()) {
    // The owner skips the criteria but is listed only if enabled. With eu and us enabled, owner eu
    // and a criterion from eu to us, the result is eu alone.
    if (region == owning_region ||
        !ForbiddingRuleExists(policy, region, owning_region, resource_type)) {
      out.push_back(region);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool CanReadFromRegion(const MultiRegionPolicy* policy, std::string_view reading_region,
                       std::string_view data_region, const quarnel::resource::Descriptor& type) {
  return CanReadFromRegion(policy, reading_region, data_region,
                           type.GetResourceTypeName().FullyQualifiedTypeName());
}

bool CanAccessDataFromRegion(const MultiRegionPolicy* policy, std::string_view reading_region,
                             const std::vector<std::string>& data_regions,
                             const quarnel::resource::Descriptor& type) {
  return CanAccessDataFromRegion(policy, reading_region, data_regions,
                                 type.GetResourceTypeName().FullyQualifiedTypeName());
}

std::vector<std::string> ComputeSyncingRegions(const MultiRegionPolicy* policy,
                                               const quarnel::resource::Descriptor& type,
                                               std::string_view owning_region) {
  return ComputeSyncingRegions(policy, type.GetResourceTypeName().FullyQualifiedTypeName(),
                               owning_region);
}

}  // namespace ovex::types
