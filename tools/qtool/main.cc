// qtool: the framework's texts in, its answers out. A test instrument: each verb prints its result
// on standard output (exit 0) or the error text on standard error (exit 1).
//
//   qtool path  <Message> <text>               the path's String and JSONString, one per line
//   qtool value <Message> <path> <value-text>  the value parsed for the path, as JSON
//   qtool mask  <Message> <path>,<path>...     the mask's String
//   qtool name  <Resource> <text>              the name, IsFullyQualified, IsSpecified and the
//   qtool parent <Resource> <text>               fully qualified name (or its error), one per line
//   qtool name-or-id <Resource> <text>           the same for a full name or a bare id
//   qtool filter <Resource> <text>             the canonical filter, order-by or page token
//   qtool order-by <Resource> <text>
//   qtool cursor <Resource> <text>
//   qtool validate <Message> <json>            "ok", or the validation error
//   qtool diff  <Message> <json-a> <json-b>    the difference mask's String
//   qtool merge <Message> <json-a> <json-b>    json-b merged into json-a, as compact JSON
//   qtool view  <Resource> <view> [<paths>]    the view mask's String, then the table's column
//                                                titles joined with " | " (no paths: no mask)
#include <google/protobuf/util/json_util.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/runtime/api/view.pb.h"
#include "resources/v1alpha2/hooks.h"
#include "runtime/object/field_mask.h"
#include "runtime/object/field_path.h"
#include "runtime/object/json.h"
#include "runtime/object/message_info.h"
#include "runtime/object/object_ext.h"
#include "runtime/object/string_backed.h"
#include "runtime/object/value_parse.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/name.h"
#include "runtime/resource/view_mask.h"
#include "runtime/utils/text.h"
#include "runtime/validate/validation.h"
#include "schemas.h"

namespace quarnel::generated {
// The test schemas, so that the cases can show every shape of name and field.
void RegisterGeneratorFixtures();
}  // namespace quarnel::generated

namespace {

namespace qo = quarnel::object;
using Base = qo::ValueType::Base;
using Container = qo::ValueType::Container;

constexpr char kUsage[] =
    "usage: qtool path|value|mask|name|name-or-id|parent|filter|order-by|cursor|validate|diff|"
    "merge|view <Message> <text> [<text>]";

int Fail(const std::string& text) {
  std::cerr << text << "\n";
  return 1;
}

nlohmann::json ToJson(const qo::Value& v) {
  if (v.is_none() || v.is_absent()) return nullptr;
  if (v.type().container == Container::kList) {
    nlohmann::json out = nlohmann::json::array();
    for (const qo::Value& item : v.list()) out.push_back(ToJson(item));
    return out;
  }
  if (v.type().container == Container::kMap) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, item] : v.map()) out[k] = ToJson(item);
    return out;
  }
  switch (v.type().base) {
    case Base::kBool:
      return v.bool_value();
    case Base::kInt32:
    case Base::kInt64:
      return v.int_value();
    case Base::kUInt32:
    case Base::kUInt64:
      return v.uint_value();
    case Base::kFloat:
    case Base::kDouble:
      return v.double_value();
    case Base::kString:
    case Base::kStringBacked:
      return v.string_value();
    case Base::kBytes:
      return quarnel::utils::Base64Encode(v.string_value());
    case Base::kEnum:
      return quarnel::utils::EnumValueName(v.type().enum_type, static_cast<int>(v.int_value()));
    case Base::kMessage: {
      std::string text;
      google::protobuf::util::JsonPrintOptions options;
      options.preserve_proto_field_names = false;
      qo::PrepareForAny(v.message()->GetDescriptor());
      if (!google::protobuf::util::MessageToJsonString(*v.message(), &text, options).ok()) {
        return nullptr;
      }
      return nlohmann::json::parse(text);
    }
    case Base::kNone:
      break;
  }
  return nullptr;
}

// A record of the message from its protobuf JSON, its string-backed fields checked.
quarnel::utils::Result<std::unique_ptr<google::protobuf::Message>> FromJson(
    const qo::MessageInfo& info, const std::string& json) {
  std::unique_ptr<google::protobuf::Message> m(google::protobuf::MessageFactory::generated_factory()
                                                   ->GetPrototype(info.descriptor())
                                                   ->New());
  if (auto err = qo::ReadRecordJson(json, *m)) return *err;
  return m;
}

std::vector<std::string> SplitPaths(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string_view part =
        text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The mask of the comma-separated paths in `text`, or the first path's error; `skip_empty` passes
// over empty paths.
quarnel::utils::Result<qo::FieldMask> ParseMask(const qo::MessageInfo& info, std::string_view text,
                                                bool skip_empty) {
  qo::FieldMask mask(info);
  for (const std::string& part : SplitPaths(text)) {
    if (skip_empty && part.empty()) continue;
    auto path = qo::ParseFieldPath(info, part);
    if (!path.ok()) return path.error();
    mask.AppendPath(std::move(path).value());
  }
  return mask;
}

}  // namespace

int main(int argc, char** argv) {
  quarnel::generated::RegisterAll();
  quarnel::generated::RegisterGeneratorFixtures();
  ovex::sentrel::v1alpha2::RegisterResourceHooks();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) {
    return Fail(kUsage);
  }
  const std::string& verb = args[0];
  const qo::MessageInfo* info = qo::FindMessageInfo(args[1]);
  if (info == nullptr) return Fail("unknown message " + args[1]);
  if ((verb == "name" || verb == "name-or-id" || verb == "parent") && args.size() == 3) {
    const quarnel::resource::Descriptor* d = quarnel::resource::DescriptorOf(*info);
    if (d == nullptr) return Fail("not a resource: " + args[1]);
    auto print = [](const auto& name) {
      auto fq = name.FullyQualifiedName();
      std::cout << name.String() << "\n"
                << (name.IsFullyQualified() ? "true" : "false") << "\n"
                << (name.IsSpecified() ? "true" : "false") << "\n"
                << (fq.ok() ? *fq : fq.error().Text()) << "\n";
    };
    if (verb == "name" || verb == "name-or-id") {
      auto name = verb == "name" ? d->ParseResourceName(args[2]) : d->ParseNameOrId(args[2]);
      if (!name.ok()) return Fail(name.error().Text());
      print(*name);
    } else {
      auto parent = d->ParseParentName(args[2]);
      if (!parent.ok()) return Fail(parent.error().Text());
      print(*parent);
    }
    return 0;
  }
  if ((verb == "filter" || verb == "order-by" || verb == "cursor") && args.size() == 3) {
    if (quarnel::resource::DescriptorOf(*info) == nullptr)
      return Fail("not a resource: " + args[1]);
    const auto kind = verb == "filter"     ? qo::StringKind::kFilter
                      : verb == "order-by" ? qo::StringKind::kOrderBy
                                           : qo::StringKind::kPageToken;
    auto text = qo::CanonicalStringBacked(kind, info->full_name, args[2]);
    if (!text.ok()) return Fail(text.error().Text());
    std::cout << *text << "\n";
    return 0;
  }
  if (verb == "validate" && args.size() == 3) {
    auto record = FromJson(*info, args[2]);
    if (!record.ok()) return Fail(record.error().Text());
    if (auto failure = quarnel::validate::Validate(record->get())) return Fail(failure->Text());
    std::cout << "ok\n";
    return 0;
  }
  if (!info->has_families) return Fail("no field paths for message " + args[1]);
  if ((verb == "diff" || verb == "merge") && args.size() == 4) {
    auto a = FromJson(*info, args[2]);
    if (!a.ok()) return Fail(a.error().Text());
    auto b = FromJson(*info, args[3]);
    if (!b.ok()) return Fail(b.error().Text());
    if (verb == "diff") {
      std::cout << qo::MakeDiffFieldMask(*info, a->get(), b->get()).String() << "\n";
      return 0;
    }
    qo::Merge(**a, b->get());
    auto json = qo::MessageToJson(**a);
    if (!json.ok()) return Fail(json.error().Text());
    std::cout << *json << "\n";
    return 0;
  }

  if (verb == "path" && args.size() == 3) {
    auto path = qo::ParseFieldPath(*info, args[2]);
    if (!path.ok()) return Fail(path.error().Text());
    std::cout << path->String() << "\n" << path->JSONString() << "\n";
    return 0;
  }
  if (verb == "value" && args.size() == 4) {
    auto path = qo::ParseFieldPath(*info, args[2]);
    if (!path.ok()) return Fail(path.error().Text());
    auto value = qo::ParseFieldPathValue(*path, args[3]);
    if (!value.ok()) return Fail(value.error().Text());
    std::cout << ToJson(value->GetRawValue()).dump() << "\n";
    return 0;
  }
  if (verb == "view" && (args.size() == 3 || args.size() == 4)) {
    if (info->resource == nullptr) return Fail("not a resource: " + args[1]);
    int view = 0;
    if (const auto* v = quarnel::view::View_descriptor()->FindValueByName(args[2])) {
      view = v->number();
    } else {
      view = std::atoi(args[2].c_str());
    }
    qo::FieldMask extra = qo::FieldMask::Absent(*info);
    if (args.size() == 4) {
      auto mask = ParseMask(*info, args[3], /*skip_empty=*/true);
      if (!mask.ok()) return Fail(mask.error().Text());
      extra = std::move(mask).value();
    }
    std::cout << quarnel::resource::ResourceViewFieldMask(*info, view, extra).String() << "\n";
    const auto columns = quarnel::resource::ResourceViewColumns(*info, view, extra);
    for (size_t i = 0; i < columns.titles.size(); ++i) {
      std::cout << (i ? " | " : "") << columns.titles[i];
    }
    std::cout << "\n";
    return 0;
  }
  if (verb == "mask" && args.size() == 3) {
    auto mask = ParseMask(*info, args[2], /*skip_empty=*/false);
    if (!mask.ok()) return Fail(mask.error().Text());
    std::cout << mask->String() << "\n";
    return 0;
  }
  return Fail(kUsage);
}
