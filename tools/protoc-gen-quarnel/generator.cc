#include "tools/protoc-gen-quarnel/generator.h"

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include "google/api/client.pb.h"
#include "google/api/resource.pb.h"
#include "quarnel/annotations/quarnel.pb.h"
#include "quarnel/annotations/resource.pb.h"
#include "quarnel/annotations/service.pb.h"
#include "quarnel/annotations/validate.pb.h"
#include "runtime/utils/naming.h"

namespace quarnel::gen {
namespace {

namespace pb = google::protobuf;

std::string StripProto(const std::string& path) {
  return path.size() > 6 && path.compare(path.size() - 6, 6, ".proto") == 0
             ? path.substr(0, path.size() - 6)
             : path;
}

// The identifier protobuf derives from a file path ("a/b.proto" -> "a_2fb_2eproto").
std::string FileId(const std::string& path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Files of the protobuf runtime itself carry no tables.
bool HasTables(const pb::FileDescriptor* file) {
  return file->name().rfind("google/protobuf/", 0) != 0;
}

std::string RegisterFunction(const pb::FileDescriptor* file) {
  return "RegisterFile_" + FileId(file->name());
}

std::string CQuote(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7F && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string CppClass(const pb::Descriptor* message) {
  std::string ns;
  for (char c : message->file()->package()) {
    if (c == '.') {
      ns += "::";
    } else {
      ns.push_back(c);
    }
  }
  std::string name = message->name();
  for (const pb::Descriptor* p = message->containing_type(); p != nullptr;
       p = p->containing_type()) {
    name = p->name() + "_" + name;
  }
  return "::" + ns + (ns.empty() ? "" : "::") + name;
}

std::string CppNamespace(const pb::FileDescriptor* file) {
  std::string ns;
  for (char c : file->package()) {
    if (c == '.') {
      ns += "::";
    } else {
      ns.push_back(c);
    }
  }
  return ns;
}

bool IsResource(const pb::Descriptor* message) {
  return message->options().HasExtension(quarnel::resource::resource) &&
         message->options().HasExtension(google::api::resource);
}

std::string NName(const pb::Descriptor* message) {
  std::string name = message->name();
  for (const pb::Descriptor* p = message->containing_type(); p != nullptr;
       p = p->containing_type()) {
    name = p->name() + "_" + name;
  }
  return name;
}

std::string PName(const pb::Descriptor* message) {
  std::string name = message->name();
  for (const pb::Descriptor* p = message->containing_type(); p != nullptr;
       p = p->containing_type()) {
    name = p->name() + name;
  }
  return name;
}

bool HasFamilies(const pb::Descriptor* message) {
  if (message->options().map_entry()) return false;
  return message->file()->options().GetExtension(quarnel::file_families) == 1 ||
         message->options().GetExtension(quarnel::message_families) == 1;
}

// The member number of the field-type option that is set (1 to 8), or 0.
int StringKindOf(const pb::FieldDescriptor* field) {
  if (!field->options().HasExtension(quarnel::resource::type)) return 0;
  const int kind =
      static_cast<int>(field->options().GetExtension(quarnel::resource::type).kind_case());
  return kind >= 0 && kind <= 8 ? kind : 0;
}

// The full message name of the resource a string-backed field or typed mask refers to: a bare
// name is a message of the field's own package, "pkg/Name" the message Name of package pkg.
std::string StringTargetOf(const pb::FieldDescriptor* field) {
  const int kind = StringKindOf(field);
  if (kind == 0) return "";
  const auto& type = field->options().GetExtension(quarnel::resource::type);
  const pb::FieldDescriptor* set = type.GetDescriptor()->FindFieldByNumber(kind);
  const std::string target =
      static_cast<const quarnel::resource::TypeRef&>(type.GetReflection()->GetMessage(type, set))
          .type();
  if (target.empty()) return "";
  const auto slash = target.rfind('/');
  if (slash != std::string::npos) return target.substr(0, slash) + "." + target.substr(slash + 1);
  const std::string& package = field->containing_type()->file()->package();
  return package.empty() ? target : package + "." + target;
}

const char* KindName(const pb::FieldDescriptor* field) {
  if (field->type() == pb::FieldDescriptor::TYPE_BYTES) return "kBytes";
  if (field->type() == pb::FieldDescriptor::TYPE_STRING) {
    switch (StringKindOf(field)) {
      case 1:
      case 2:
      case 7:
      case 8:
        return "kName";
      case 3:
      case 4:
      case 5:
        return "kOptionalObject";
      default:
        return "kScalar";
    }
  }
  if (field->message_type() != nullptr) {
    if (StringKindOf(field) == 6) return "kOptionalObject";
    return HasFamilies(field->message_type()) ? "kMessage" : "kOptionalObject";
  }
  return "kScalar";
}

// The leading comment of a field in its schema, each line trimmed, the lines joined by blanks.
std::string LeadingComment(const pb::FieldDescriptor* field) {
  pb::SourceLocation location;
  if (!field->GetSourceLocation(&location)) return "";
  std::string out;
  std::istringstream lines(location.leading_comments);
  for (std::string line; std::getline(lines, line);) {
    const size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) continue;
    const size_t end = line.find_last_not_of(" \t\r");
    out += (out.empty() ? "" : " ") + line.substr(begin, end - begin + 1);
  }
  return out;
}

// Enumerator names of qo::StringKind by option member number.
constexpr const char* kStringKinds[] = {"kNone",      "kName",       "kReference",
                                        "kFilter",    "kPageToken",  "kOrderBy",
                                        "kFieldMask", "kParentName", "kParentReference"};

struct Emitter {
  std::ostringstream out;
  int next = 0;
  std::vector<std::string> message_vars;
  // Per message: (its table variable, the message).
  std::vector<std::pair<std::string, const pb::Descriptor*>> messages;

  void Message(const pb::Descriptor* message) {
    if (message->options().map_entry()) return;
    const std::string var = "kM" + std::to_string(next++);
    std::vector<std::string> spelling_vars;
    for (int i = 0; i < message->field_count(); ++i) {
      const std::string sv = var + "S" + std::to_string(i);
      out << "constexpr const char* " << sv << "[] = {";
      for (const auto& s : utils::AcceptedSpellings(message->field(i)->name())) {
        out << CQuote(s) << ", ";
      }
      out << "nullptr};\n";
      spelling_vars.push_back(sv);
    }
    if (message->field_count() > 0) {
      out << "const qo::FieldInfo " << var << "F[] = {\n";
      for (int i = 0; i < message->field_count(); ++i)
        Field(message->field(i), i, spelling_vars[i]);
      out << "};\n";
    }
    const bool resource = Resource(message, var);
    std::string change_of;
    if (message->options().HasExtension(quarnel::resource::change)) {
      const std::string& r = message->options().GetExtension(quarnel::resource::change).resource();
      change_of = r.find('.') != std::string::npos || message->file()->package().empty()
                      ? r
                      : message->file()->package() + "." + r;
    }
    out << "const qo::MessageInfo " << var << " = {\n"
        << "    .full_name = " << CQuote(message->full_name()) << ",\n"
        << "    .n_name = " << CQuote(NName(message)) << ",\n"
        << "    .p_name = " << CQuote(PName(message)) << ",\n"
        << "    .has_families = " << (HasFamilies(message) ? "true" : "false") << ",\n"
        << "    .fields = " << (message->field_count() > 0 ? var + "F" : "nullptr") << ",\n"
        << "    .field_count = " << message->field_count() << ",\n"
        << "    .descriptor = &" << CppClass(message) << "::descriptor,\n"
        << "    .resource = " << (resource ? "&" + var + "R" : "nullptr") << ",\n"
        << "    .change_of = " << CQuote(change_of) << ",\n"
        << "};\n\n";
    message_vars.push_back(var);
    messages.emplace_back(var, message);
    for (int i = 0; i < message->nested_type_count(); ++i) Message(message->nested_type(i));
  }

  // The resource table of a message with the resource options; false for other messages.
  bool Resource(const pb::Descriptor* message, const std::string& var) {
    if (!IsResource(message)) return false;
    const auto& spec = message->options().GetExtension(quarnel::resource::resource);
    const auto& api = message->options().GetExtension(google::api::resource);
    std::string domain;
    if (const auto slash = api.type().find('/'); slash != std::string::npos) {
      domain = api.type().substr(0, slash);
    }
    std::string version = message->file()->package();
    if (const auto dot = version.rfind('.'); dot != std::string::npos) version.erase(0, dot + 1);
    std::string plural = spec.plural();
    if (!plural.empty() && plural[0] >= 'a' && plural[0] <= 'z')
      plural[0] = static_cast<char>(plural[0] - 'a' + 'A');
    out << "const char* const " << var << "Patterns[] = {";
    for (const auto& p : api.pattern()) out << CQuote(p) << ", ";
    out << "nullptr};\n";
    out << "const char* const " << var << "Parents[] = {";
    for (const auto& p : spec.parents()) out << CQuote(p) << ", ";
    out << "nullptr};\n";
    for (int v = 0; v < spec.views_size(); ++v) {
      out << "const qo::ViewField " << var << "View" << v << "[] = {";
      for (const auto& f : spec.views(v).fields()) {
        out << "{" << CQuote(f.path()) << ", " << CQuote(f.title()) << "}, ";
      }
      out << "{nullptr, nullptr}};\n";
    }
    if (spec.views_size() > 0) {
      out << "const qo::ResourceView " << var << "Views[] = {";
      for (int v = 0; v < spec.views_size(); ++v) {
        out << "{" << spec.views(v).view() << ", " << var << "View" << v << ", "
            << spec.views(v).fields_size() << "}, ";
      }
      out << "};\n";
    }
    out << "const qo::ResourceTable " << var << "R = {\n"
        << "    .singular = " << CQuote(message->name()) << ",\n"
        << "    .plural = " << CQuote(plural) << ",\n"
        << "    .collection = " << CQuote(spec.collection()) << ",\n"
        << "    .domain = " << CQuote(domain) << ",\n"
        << "    .version = " << CQuote(version) << ",\n"
        << "    .name_field = " << CQuote(spec.name_field()) << ",\n"
        << "    .id_pattern = " << CQuote(spec.id_pattern()) << ",\n"
        << "    .patterns = " << var << "Patterns,\n"
        << "    .parents = " << var << "Parents,\n"
        << "    .views = " << (spec.views_size() > 0 ? var + "Views" : "nullptr") << ",\n"
        << "    .view_count = " << spec.views_size() << ",\n"
        << "};\n";
    return true;
  }

  void Field(const pb::FieldDescriptor* field, int selector, const std::string& spellings) {
    std::string kind = KindName(field);
    std::string element = "kNone";
    const pb::FieldDescriptor* element_field = field;
    if (field->is_map()) {
      element_field = field->message_type()->map_value();
      element = KindName(element_field);
      kind = "kMap";
    } else if (field->is_repeated()) {
      element = kind;
      kind = "kList";
    }
    const pb::Descriptor* message_type = element_field->message_type();
    const auto& opts = field->options();
    const bool has_merge =
        opts.HasExtension(quarnel::merge) && opts.GetExtension(quarnel::merge).has_list();
    const auto& merge = opts.GetExtension(quarnel::merge).list();
    std::string rules;
    if (opts.HasExtension(quarnel::validate::rules)) {
      opts.GetExtension(quarnel::validate::rules).SerializeToString(&rules);
    }
    const pb::OneofDescriptor* oneof = field->real_containing_oneof();
    out << "    {.selector = " << selector << ", .number = " << field->number()
        << ", .proto_name = " << CQuote(field->name()) << ", .spellings = " << spellings
        << ", .lower_camel = " << CQuote(utils::LowerCamel(field->name()))
        << ",\n     .kind = qo::FieldKind::" << kind
        << ", .element_kind = qo::FieldKind::" << element
        << ", .oneof_index = " << (oneof != nullptr ? oneof->index() : -1)
        << ",\n     .string_kind = qo::StringKind::" << kStringKinds[StringKindOf(field)]
        << ", .string_target = " << CQuote(StringTargetOf(field))
        << ", .output_only = " << (opts.GetExtension(quarnel::output_only) ? "true" : "false")
        << ",\n     .merge = {" << (has_merge ? "true" : "false") << ", "
        << CQuote(merge.key_field()) << ", " << (merge.replace() ? "true" : "false") << ", "
        << (merge.sorted() ? "true" : "false")
        << "}, .message_type = " << CQuote(message_type ? message_type->full_name() : "")
        << ",\n     .validation = std::string_view(" << CQuote(rules) << ", " << rules.size()
        << "), .comment = " << CQuote(LeadingComment(field)) << "},\n";
  }
};

bool WriteFile(pb::compiler::GeneratorContext* context, const std::string& name,
               const std::string& content) {
  std::unique_ptr<pb::io::ZeroCopyOutputStream> stream(context->Open(name));
  void* data;
  int size;
  size_t written = 0;
  while (written < content.size()) {
    if (!stream->Next(&data, &size)) return false;
    const size_t n = std::min(content.size() - written, static_cast<size_t>(size));
    std::memcpy(data, content.data() + written, n);
    written += n;
    if (n < static_cast<size_t>(size)) stream->BackUp(size - static_cast<int>(n));
  }
  return true;
}

std::map<std::string, std::string> ParseParameter(const std::string& parameter) {
  std::map<std::string, std::string> out;
  std::istringstream in(parameter);
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto eq = item.find('=');
    out[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
  }
  return out;
}

std::string PathsText(const quarnel::service::ResourcePaths& p) {
  return "{" + CQuote(p.name()) + ", " + CQuote(p.body()) + ", " + CQuote(p.collection()) + "}";
}

// The table of a service: its methods with the resource each acts on, as the schema says.
std::string ServiceTableText(const pb::ServiceDescriptor* service, int index) {
  std::ostringstream out;
  const std::string var = "kS" + std::to_string(index);
  out << "const qo::MethodTable " << var << "M[] = {\n";
  for (int m = 0; m < service->method_count(); ++m) {
    const pb::MethodDescriptor* method = service->method(m);
    const auto& spec = method->options().GetExtension(quarnel::service::method);
    out << "    {" << CQuote(method->name()) << ", " << CQuote(method->input_type()->full_name())
        << ", " << CQuote(method->output_type()->full_name()) << ", "
        << (method->client_streaming() ? "true" : "false") << ", "
        << (method->server_streaming() ? "true" : "false") << ",\n     " << CQuote(spec.resource())
        << ", " << CQuote(spec.verb()) << ", " << (spec.collection() ? "true" : "false") << ", "
        << (spec.plural() ? "true" : "false") << ", " << PathsText(spec.request_paths()) << ", "
        << PathsText(spec.response_paths()) << "},\n";
  }
  if (service->method_count() == 0) out << "    {},\n";
  std::string version = service->file()->package();
  if (const auto dot = version.rfind('.'); dot != std::string::npos) version.erase(0, dot + 1);
  out << "};\n"
      << "const qo::ServiceTable " << var << " = {" << CQuote(service->name()) << ", "
      << CQuote(service->file()->package()) << ", "
      << CQuote(service->options().GetExtension(google::api::default_host)) << ", "
      << CQuote(version) << ", " << var << "M, " << service->method_count() << "};\n\n";
  return out.str();
}

// The typed names a message's hand-written code uses: its table, and for a message with the
// families the path selector, path builders, mask type and, for a resource, value parsers. They
// only bind the runtime to the message's table.
void TypedLayer(std::ostringstream& h, const pb::Descriptor* message) {
  const std::string n = NName(message);
  const std::string p = PName(message);
  h << "\n// " << message->full_name() << "\n"
    << "const ::quarnel::object::MessageInfo& " << n << "_MessageInfo();\n";
  if (!HasFamilies(message)) return;
  h << "enum " << p << "_FieldPathSelector : int {\n";
  for (int i = 0; i < message->field_count(); ++i) {
    h << "  " << p << "_FieldPathSelector" << utils::UpperCamel(message->field(i)->name()) << " = "
      << i << ",\n";
  }
  h << "};\n"
    << "using " << p << "_FieldPath = ::quarnel::object::FieldPath;\n"
    << "inline ::quarnel::utils::Result<" << p << "_FieldPath> Build" << p
    << "_FieldPath(const ::quarnel::object::RawFieldPath& raw) {\n"
    << "  return ::quarnel::object::BuildFieldPath(" << n << "_MessageInfo(), raw);\n}\n"
    << "inline ::quarnel::utils::Result<" << p << "_FieldPath> Parse" << p
    << "_FieldPath(std::string_view text) {\n"
    << "  return ::quarnel::object::ParseFieldPath(" << n << "_MessageInfo(), text);\n}\n"
    << "class " << n << "_FieldMask : public ::quarnel::object::FieldMask {\n"
    << " public:\n"
    << "  " << n << "_FieldMask() : FieldMask(" << n << "_MessageInfo()) {}\n"
    << "  explicit " << n << "_FieldMask(::quarnel::object::FieldMask mask)"
    << " : FieldMask(std::move(mask)) {}\n"
    << "};\n"
    << "inline " << n << "_FieldMask Full" << n << "_FieldMask() {\n"
    << "  return " << n << "_FieldMask(::quarnel::object::FieldMask::Full(" << n
    << "_MessageInfo()));\n}\n";
  if (!IsResource(message)) return;
  for (const char* what : {"Value", "ArrayOfValues", "ArrayItemValue"}) {
    h << "inline ::quarnel::utils::Result<::quarnel::object::FieldPath" << what << "> Parse" << p
      << "_FieldPath" << what << "(std::string_view path, std::string_view text) {\n"
      << "  return ::quarnel::object::ParseMessageFieldPath" << what << "(" << n
      << "_MessageInfo(), path, text);\n}\n";
  }
}

}  // namespace

bool Generator::Generate(const pb::FileDescriptor* file, const std::string& parameter,
                         pb::compiler::GeneratorContext* context, std::string* error) const {
  const std::string base = StripProto(file->name());
  const std::string fn = RegisterFunction(file);

  Emitter emitter;
  for (int i = 0; i < file->message_type_count(); ++i) emitter.Message(file->message_type(i));

  const std::string ns = CppNamespace(file);
  std::ostringstream h;
  h << "// Generated by protoc-gen-quarnel from " << file->name() << ". Do not edit.\n"
    << "#pragma once\n\n"
    << "#include <string_view>\n"
    << "#include <utility>\n\n"
    << "#include \"runtime/object/field_mask.h\"\n"
    << "#include \"runtime/object/field_path.h\"\n"
    << "#include \"runtime/object/message_info.h\"\n"
    << "#include \"runtime/object/value_parse.h\"\n\n"
    << "namespace quarnel::generated {\n\n"
    << "// Registers the tables of " << file->name() << " and of the files it imports.\n"
    << "void " << fn << "();\n\n"
    << "}  // namespace quarnel::generated\n";
  if (!emitter.messages.empty()) {
    h << "\nnamespace " << ns << " {\n";
    for (const auto& [var, message] : emitter.messages) TypedLayer(h, message);
    h << "\n}  // namespace " << ns << "\n";
  }

  std::ostringstream cc;
  cc << "// Generated by protoc-gen-quarnel from " << file->name() << ". Do not edit.\n"
     << "#include \"" << base << ".quarnel.h\"\n\n"
     << "#include <string_view>\n\n"
     << "#include \"" << base << ".pb.h\"\n"
     << "#include \"runtime/object/message_info.h\"\n"
     << "#include \"runtime/client/registry.h\"\n"
     << "#include \"runtime/resource/descriptor.h\"\n"
     << "#include \"runtime/resource/query/query.h\"\n";
  for (int i = 0; i < file->dependency_count(); ++i) {
    if (HasTables(file->dependency(i))) {
      cc << "#include \"" << StripProto(file->dependency(i)->name()) << ".quarnel.h\"\n";
    }
  }
  cc << "\nnamespace {\n\nnamespace qo = ::quarnel::object;\n\n" << emitter.out.str();
  for (int i = 0; i < file->service_count(); ++i) cc << ServiceTableText(file->service(i), i);
  cc << "const qo::MessageInfo* const kMessages[] = {";
  for (const auto& var : emitter.message_vars) cc << "&" << var << ", ";
  if (emitter.message_vars.empty()) cc << "nullptr";
  cc << "};\n"
     << "const qo::ServiceTable* const kServices[] = {";
  for (int i = 0; i < file->service_count(); ++i) cc << "&kS" << i << ", ";
  if (file->service_count() == 0) cc << "nullptr";
  cc << "};\n"
     << "const qo::FileInfo kFile = {" << CQuote(file->name()) << ", kMessages, "
     << emitter.message_vars.size() << ", kServices, " << file->service_count() << "};\n\n"
     << "}  // namespace\n\n";
  if (!emitter.messages.empty()) {
    cc << "namespace " << ns << " {\n\n";
    for (const auto& [var, message] : emitter.messages) {
      cc << "const ::quarnel::object::MessageInfo& " << NName(message) << "_MessageInfo() { return "
         << var << "; }\n";
    }
    cc << "\n}  // namespace " << ns << "\n\n";
  }
  cc << "namespace quarnel::generated {\n\n"
     << "void " << fn << "() {\n"
     << "  static bool registered = false;\n"
     << "  if (registered) return;\n"
     << "  registered = true;\n";
  for (int i = 0; i < file->dependency_count(); ++i) {
    if (HasTables(file->dependency(i)))
      cc << "  " << RegisterFunction(file->dependency(i)) << "();\n";
  }
  // Referencing the descriptor table keeps the file's protobuf registration in the binary.
  cc << "  (void)&::descriptor_table_" << FileId(file->name()) << ";\n"
     << "  qo::RegisterFile(&kFile);\n";
  for (const auto& [var, message] : emitter.messages) {
    if (IsResource(message)) {
      cc << "  ::quarnel::resource::RegisterResourceTable(" << var << ");\n"
         << "  ::quarnel::resource::RegisterQueryTypes(" << var << ");\n";
    }
  }
  for (int i = 0; i < file->service_count(); ++i) {
    cc << "  ::quarnel::client::RegisterServiceTable(kS" << i << ");\n";
  }
  cc << "}\n\n"
     << "}  // namespace quarnel::generated\n";

  if (!WriteFile(context, base + ".quarnel.h", h.str()) ||
      !WriteFile(context, base + ".quarnel.cc", cc.str())) {
    *error = "cannot write the output of " + file->name();
    return false;
  }
  return true;
}

bool Generator::GenerateAll(const std::vector<const pb::FileDescriptor*>& files,
                            const std::string& parameter, pb::compiler::GeneratorContext* context,
                            std::string* error) const {
  const auto params = ParseParameter(parameter);
  const auto all = params.find("register_all");
  if (all == params.end()) return CodeGenerator::GenerateAll(files, parameter, context, error);

  const auto out_name = params.find("register_file");
  std::ostringstream cc;
  cc << "// Generated by protoc-gen-quarnel. Do not edit.\n";
  for (const auto* file : files) {
    if (HasTables(file)) cc << "#include \"" << StripProto(file->name()) << ".quarnel.h\"\n";
  }
  cc << "\nnamespace quarnel::generated {\n\n"
     << "// Registers every schema of the program; main calls it before anything else.\n"
     << "void " << all->second << "() {\n";
  for (const auto* file : files) {
    if (HasTables(file)) cc << "  " << RegisterFunction(file) << "();\n";
  }
  cc << "}\n\n}  // namespace quarnel::generated\n";
  const std::string name =
      out_name != params.end() ? out_name->second : all->second + ".quarnel.cc";
  if (!WriteFile(context, name, cc.str())) {
    *error = "cannot write " + name;
    return false;
  }
  return true;
}

}  // namespace quarnel::gen
