// Region rules of a multi-region policy: which regions are enabled, whether data may be read
// across regions, and to which regions a resource is synchronised. An absent policy has no
// enabled regions and no criteria. Resource types are given by their fully qualified type name
// (service domain, "/", singular type name).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plexum/common/types/multi_region_policy.pb.h"
#include "runtime/resource/descriptor.h"

namespace ovex::types {

bool RegionEnabled(const MultiRegionPolicy* policy, std::string_view name);
bool RegionsEnabled(const MultiRegionPolicy* policy, const std::vector<std::string>& regions);
bool CanCreateInRegion(const MultiRegionPolicy* policy, std::string_view region);
bool CanReadFromRegion(const MultiRegionPolicy* policy, std::string_view reading_region,
                       std::string_view data_region, std::string_view resource_type);
bool CanAccessDataFromRegion(const MultiRegionPolicy* policy, std::string_view reading_region,
                             const std::vector<std::string>& data_regions,
                             std::string_view resource_type);
// The enabled regions that data of the type owned by `owning_region` goes to, sorted.
std::vector<std::string> ComputeSyncingRegions(const MultiRegionPolicy* policy,
                                               std::string_view resource_type,
                                               std::string_view owning_region);

// The same rules for the type a resource descriptor describes.
bool CanReadFromRegion(const MultiRegionPolicy* policy, std::string_view reading_region,
                       std::string_view data_region, const quarnel::resource::Descriptor& type);
bool CanAccessDataFromRegion(const MultiRegionPolicy* policy, std::string_view reading_region,
                             const std::vector<std::string>& data_regions,
                             const quarnel::resource::Descriptor& type);
std::vector<std::string> ComputeSyncingRegions(const MultiRegionPolicy* policy,
                                               const quarnel::resource::Descriptor& type,
                                               std::string_view owning_region);

}  // namespace ovex::types
