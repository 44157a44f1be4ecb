#include "devices/resources/v1alpha2/device/device.h"

namespace ovex::devices::v1alpha2 {

void EnsureSpecStatusMeta(Device* device) {
  if (device == nullptr) return;
  // mutable_* creates a missing part and leaves a present one untouched.
  device->mutable_metadata();
  device->mutable_spec();
  device->mutable_status();
}

}  // namespace ovex::devices::v1alpha2
