// What the generated code of every schema file calls to register it. Kept to declarations only,
// so that the many generated files compile quickly.
#pragma once

#include "runtime/object/message_info.h"

namespace google::protobuf::internal {
struct DescriptorTable;
}  // namespace google::protobuf::internal

namespace quarnel::resource {

// Adds a schema file's tables (after the files it imports). Descriptors of its resources and
// services are made when first looked up; the parsers of every string-backed kind are set up on
// the first call.
void RegisterSchemaFile(const object::FileInfo* file);

}  // namespace quarnel::resource
