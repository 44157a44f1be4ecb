/*
 * Installs the parsers for string-backed field kinds and adds schema files to the object registry.
 * Each parser takes the target type's name and a text, and returns either the canonical form of
 * that text or the parse error. Cursor and order-by texts are parsed against the target's
 * descriptor, which is looked up when a text is parsed and not at registration.
 */
#include "runtime/resource/query/registration.h"

#include "runtime/object/string_backed.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/filter/filter.h"
#include "runtime/resource/query/ordering.h"
#include "runtime/utils/fatal.h"

namespace quarnel::resource {

namespace {

utils::Result<std::string> CanonicalCursorText(std::string_view target, std::string_view text) {
  const Descriptor* d = DescriptorOf(target);
  // The dereference below relies on Fatal not returning.
  if (d == nullptr) utils::Fatal("no resource " + std::string(target) + " for a page token field");
  PagerCursor cursor(*d);
  if (auto err = cursor.ParseProtoString(text)) return *err;
  return cursor.ProtoString();
}

utils::Result<std::string> CanonicalOrderByText(std::string_view target, std::string_view text) {
  const Descriptor* d = DescriptorOf(target);
  if (d == nullptr) utils::Fatal("no resource " + std::string(target) + " for an order-by field");
  OrderBy order_by(*d);
  if (auto err = order_by.ParseProtoString(text)) return *err;
  return order_by.ProtoString();
}

// A registered parser receives only target and text, so the kind is fixed as a template argument,
// giving each name kind its own function.
template <object::StringKind kKind>
utils::Result<std::string> NameText(std::string_view target, std::string_view text) {
  return CanonicalNameText(kKind, target, text);
}

}  // namespace

void RegisterSchemaFile(const object::FileInfo* file) {
  using object::StringKind;
  // A static local is initialized once, and concurrent first callers wait for it, so the parsers
  // are in place before any file is added below.
  static const bool parsers_set = [] {
    object::RegisterStringBackedParser(StringKind::kName, NameText<StringKind::kName>);
    object::RegisterStringBackedParser(StringKind::kReference, NameText<StringKind::kReference>);
    object::RegisterStringBackedParser(StringKind::kParentName, NameText<StringKind::kParentName>);
    object::RegisterStringBackedParser(StringKind::kParentReference,
                                       NameText<StringKind::kParentReference>);
    object::RegisterStringBackedParser(StringKind::kFilter, filter::CanonicalFilterText);
    object::RegisterStringBackedParser(StringKind::kPageToken, CanonicalCursorText);
    object::RegisterStringBackedParser(StringKind::kOrderBy, CanonicalOrderByText);
    return true;
  }();
  (void)parsers_set;
  object::RegisterFile(file);
}

}  // namespace quarnel::resource
