// Fuzzes the parsers of resource names, bare ids and parent names of resources of every name
// shape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/resource/descriptor.h"
#include "runtime/resource/name.h"
#include "schemas.h"

namespace quarnel::generated {
void RegisterGeneratorFixtures();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
    return true;
  }();
  (void)registered;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const quarnel::resource::Descriptor* d : quarnel::resource::AllDescriptors()) {
    auto name = d->ParseResourceName(text);
    if (name.ok()) {
      (void)name->String();
      (void)name->FullyQualifiedName();
      (void)name->GetIUnderlyingParentName();
      quarnel::resource::Name copy(*d);
      (void)copy.SetFromSegments(name->GetSegments());
    }
    // A bare id holds no pattern; nothing that reads it may assume one.
    auto bare = d->ParseNameOrId(text);
    if (bare.ok()) {
      (void)bare->String();
      (void)bare->FullyQualifiedName();
      (void)bare->GetIParentName();
      (void)bare->GetIUnderlyingParentName();
      (void)bare->GetIdParts();
    }
    auto parent = d->ParseParentName(text);
    if (parent.ok()) {
      (void)parent->String();
      (void)parent->GetUnderlyingName();
    }
  }
  return 0;
}
