// Fuzzes the parsers of field paths and of values from text: the input's first line is a path,
// the rest a value text, tried on messages of every field shape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/object/field_path.h"
#include "runtime/object/message_info.h"
#include "runtime/object/value_parse.h"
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
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view path_text = input.substr(0, newline);
  const std::string_view value_text =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  for (const char* name : {"ovex.types.Meta", "quarnel.gentest.Widget", "quarnel.gentest.Checked",
                           "ovex.meta.v1alpha2.Region"}) {
    const auto* info = quarnel::object::FindMessageInfo(name);
    auto path = quarnel::object::ParseFieldPath(*info, path_text);
    if (!path.ok()) continue;
    (void)path->String();
    (void)path->JSONString();
    (void)quarnel::object::ParseFieldPathValue(*path, value_text);
    (void)quarnel::object::ParseFieldPathArrayOfValues(*path, value_text);
    (void)quarnel::object::ParseFieldPathArrayItemValue(*path, value_text);
  }
  return 0;
}
