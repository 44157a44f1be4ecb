// Hand-written behaviour of the devices service's Device.
#pragma once

#include "plexum/devices/proto/v1alpha2/device.pb.h"

namespace ovex::devices::v1alpha2 {

// Gives the device an empty metadata, spec and status where it has none, so that code
// filling them need not test each part first; parts already there are kept as they are. Does
// nothing for an absent device.
void EnsureSpecStatusMeta(Device* device);

}  // namespace ovex::devices::v1alpha2
