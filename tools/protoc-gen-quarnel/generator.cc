#include "tools/protoc-gen-quarnel/generator.h"

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <re2/re2.h>

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "google/api/client.pb.h"
#include "google/api/resource.pb.h"
#include "quarnel/annotations/cli.pb.h"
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

// Writes `items` as the null-terminated array `var` and returns `var`. An empty list is written
// too where `keep_empty`; otherwise it is not, and the answer is "nullptr".
template <typename Strings>
std::string StringList(std::ostream& out, const std::string& var, const Strings& items,
                       bool keep_empty) {
  if (items.empty() && !keep_empty) return "nullptr";
  out << "constexpr const char* " << var << "[] = {";
  for (const std::string& item : items) out << CQuote(item) << ", ";
  out << "nullptr};\n";
  return var;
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

// The record name of a message: the names of its enclosing messages and its own, outermost first,
// each in upper camel case with a letter after a digit raised ("Signal5g" gives "Signal5G"),
// joined by `separator`. Every text that names the message uses it.
std::string RecordName(const pb::Descriptor* message, std::string_view separator) {
  std::string name = utils::UpperCamel(message->name());
  for (const pb::Descriptor* p = message->containing_type(); p != nullptr;
       p = p->containing_type()) {
    name = utils::UpperCamel(p->name()) + std::string(separator) + name;
  }
  return name;
}

std::string NName(const pb::Descriptor* message) { return RecordName(message, "_"); }

std::string PName(const pb::Descriptor* message) { return RecordName(message, ""); }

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

// The last field of a dotted path that runs through singular message fields, or null where a
// segment names no field or a field on the way is repeated or holds no message. The last field
// itself may be repeated.
const pb::FieldDescriptor* SingularPathField(const pb::Descriptor* message,
                                             const std::string& path) {
  const pb::Descriptor* at = message;
  for (size_t begin = 0; at != nullptr;) {
    const size_t dot = path.find('.', begin);
    const pb::FieldDescriptor* f =
        at->FindFieldByName(path.substr(begin, dot == std::string::npos ? dot : dot - begin));
    if (f == nullptr || dot == std::string::npos) return f;
    at = f->is_repeated() ? nullptr : f->message_type();
    begin = dot + 1;
  }
  return nullptr;
}

// The full message name of a resource type an option names: a bare name is a message of the
// schema's own package, "pkg/Name" the message Name of package pkg.
std::string QualifiedType(const std::string& type, const std::string& package) {
  if (type.empty()) return "";
  const auto slash = type.rfind('/');
  if (slash != std::string::npos) return type.substr(0, slash) + "." + type.substr(slash + 1);
  return package.empty() ? type : package + "." + type;
}

// The full message name of the resource a string-backed field or typed mask refers to.
std::string StringTargetOf(const pb::FieldDescriptor* field) {
  const int kind = StringKindOf(field);
  if (kind == 0) return "";
  const auto& type = field->options().GetExtension(quarnel::resource::type);
  const pb::FieldDescriptor* set = type.GetDescriptor()->FindFieldByNumber(kind);
  return QualifiedType(
      static_cast<const quarnel::resource::TypeRef&>(type.GetReflection()->GetMessage(type, set))
          .type(),
      field->containing_type()->file()->package());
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

// The leading comment of a field in its schema: its lines trimmed and joined by line breaks, an
// empty line kept where it parts two paragraphs.
std::string LeadingComment(const pb::FieldDescriptor* field) {
  pb::SourceLocation location;
  if (!field->GetSourceLocation(&location)) return "";
  std::string out;
  bool paragraph_ended = false;
  std::istringstream lines(location.leading_comments);
  for (std::string line; std::getline(lines, line);) {
    const size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) {
      paragraph_ended = !out.empty();
      continue;
    }
    const size_t end = line.find_last_not_of(" \t\r");
    if (!out.empty()) out += paragraph_ended ? "\n\n" : "\n";
    out += line.substr(begin, end - begin + 1);
    paragraph_ended = false;
  }
  return out;
}

// Enumerator names of qo::StringKind by option member number.
constexpr const char* kStringKinds[] = {"kNone",      "kName",       "kReference",
                                        "kFilter",    "kPageToken",  "kOrderBy",
                                        "kFieldMask", "kParentName", "kParentReference"};

// The rule of an id that the schema does not state: a word character, then up to 127 word
// characters, dots or hyphens.
constexpr const char* kDefaultIdRule = R"([\w][\w.-]{0,127})";

// One step of a compiled id rule (see object::IdRuleItem).
struct RuleItem {
  std::bitset<128> ascii;
  bool any = false;
  int min = 1;
  int max = 1;
};

void AddWordClass(std::bitset<128>& set) {
  for (int c = '0'; c <= '9'; ++c) set.set(c);
  for (int c = 'a'; c <= 'z'; ++c) set.set(c);
  for (int c = 'A'; c <= 'Z'; ++c) set.set(c);
  set.set('_');
}

// Compiles an id expression of the shapes the schemas use: character classes ("[a-zA-Z0-9-.]",
// with ranges, \w and \d), "." (any character but a line break), \w, \d and literal characters,
// each optionally counted by {n} or {m,n}. Anything else is refused, so that an expression the
// runtime would read differently fails the build.
std::optional<std::vector<RuleItem>> CompileIdRule(const std::string& expr, std::string* error) {
  std::vector<RuleItem> items;
  size_t i = 0;
  auto fail = [&](const std::string& why) {
    *error = "id expression \"" + expr + "\": " + why;
    return std::nullopt;
  };
  // One character of a class or a literal, with its escape; false on an unsupported one.
  auto literal = [&](size_t& at, int* c) {
    if (at >= expr.size()) return false;
    if (expr[at] == '\\') {
      if (at + 1 >= expr.size()) return false;
      const char e = expr[at + 1];
      if (std::isalnum(static_cast<unsigned char>(e))) return false;
      *c = static_cast<unsigned char>(e);
      at += 2;
      return true;
    }
    *c = static_cast<unsigned char>(expr[at++]);
    return true;
  };
  while (i < expr.size()) {
    RuleItem item;
    const char c = expr[i];
    if (c == '[') {
      ++i;
      if (i < expr.size() && expr[i] == '^') return fail("negated classes are not supported");
      bool closed = false;
      while (i < expr.size()) {
        if (expr[i] == ']') {
          closed = true;
          ++i;
          break;
        }
        if (expr.compare(i, 2, "\\w") == 0 || expr.compare(i, 2, "\\d") == 0) {
          if (expr[i + 1] == 'w') {
            AddWordClass(item.ascii);
          } else {
            for (int d = '0'; d <= '9'; ++d) item.ascii.set(d);
          }
          i += 2;
          continue;
        }
        int lo = 0;
        if (!literal(i, &lo)) return fail("unsupported escape in a class");
        int hi = lo;
        if (i + 1 < expr.size() && expr[i] == '-' && expr[i + 1] != ']') {
          ++i;
          if (!literal(i, &hi)) return fail("unsupported escape in a class");
          if (hi < lo) return fail("invalid class range");
        }
        if (hi >= 128) return fail("only ASCII characters are supported");
        for (int x = lo; x <= hi; ++x) item.ascii.set(x);
      }
      if (!closed) return fail("unterminated class");
    } else if (c == '.') {
      item.any = true;
      ++i;
    } else if (expr.compare(i, 2, "\\w") == 0) {
      AddWordClass(item.ascii);
      i += 2;
    } else if (expr.compare(i, 2, "\\d") == 0) {
      for (int d = '0'; d <= '9'; ++d) item.ascii.set(d);
      i += 2;
    } else if (std::strchr("()|^$*+?{}]", c) != nullptr) {
      return fail(std::string("unsupported '") + c + "'");
    } else {
      int lit = 0;
      if (!literal(i, &lit)) return fail("unsupported escape");
      if (lit >= 128) return fail("only ASCII characters are supported");
      item.ascii.set(lit);
    }
    if (i < expr.size() && expr[i] == '{') {
      const size_t close = expr.find('}', i);
      if (close == std::string::npos) return fail("unterminated count");
      const std::string count = expr.substr(i + 1, close - i - 1);
      const size_t comma = count.find(',');
      auto number = [](const std::string& t, int* out) {
        if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos) {
          return false;
        }
        *out = std::stoi(t);
        return *out <= 65535;
      };
      if (comma == std::string::npos) {
        if (!number(count, &item.min)) return fail("invalid count");
        item.max = item.min;
      } else if (!number(count.substr(0, comma), &item.min) ||
                 !number(count.substr(comma + 1), &item.max) || item.max < item.min) {
        return fail("invalid count");
      }
      i = close + 1;
    }
    if (item.max == 0) return fail("a step that takes no character");
    items.push_back(item);
  }
  if (items.empty()) return fail("empty");
  return items;
}

// The schema's own mistakes that the runtime would otherwise meet at run time, each naming the
// file and the message or field.
struct Checker {
  const pb::FileDescriptor* file;
  std::vector<std::string> errors;

  void Fail(const std::string& where, const std::string& what) {
    errors.push_back(where + ": " + what);
  }

  const pb::Descriptor* Resolve(const std::string& full_name) const {
    return file->pool()->FindMessageTypeByName(full_name);
  }

  void StringBacked(const pb::FieldDescriptor* field) {
    const int kind = StringKindOf(field);
    if (kind == 0) return;
    const std::string& where = field->full_name();
    if (kind == 6) {
      if (field->message_type() == nullptr ||
          field->message_type()->full_name() != "google.protobuf.FieldMask") {
        Fail(where, "a field mask must be a google.protobuf.FieldMask");
      }
    } else if (field->type() != pb::FieldDescriptor::TYPE_STRING) {
      Fail(where, "a string-backed field must be a string");
    } else if (!field->is_repeated() && !field->has_optional_keyword()) {
      Fail(where, "a singular string-backed field must be declared optional");
    }
    const std::string target = StringTargetOf(field);
    if (target.empty()) {
      Fail(where, "the field type option names no resource");
      return;
    }
    const pb::Descriptor* message = Resolve(target);
    if (message == nullptr) {
      Fail(where, "the field type option names " + target + ", which no imported schema defines");
    } else if (kind == 6 ? !HasFamilies(message) : !IsResource(message)) {
      Fail(where, "the field type option names " + target + ", which is not " +
                      (kind == 6 ? "a message with field paths" : "a resource"));
    }
  }

  // Whether a rule set fits a value of the field's (element) type; `element` is the field itself
  // for singular fields, the map value for maps.
  void Rules(const std::string& where, const quarnel::validate::FieldRules& rules,
             const pb::FieldDescriptor* element, int string_kind, bool repeated, bool map) {
    using CT = pb::FieldDescriptor::CppType;
    const CT type = element->cpp_type();
    const std::string message =
        element->message_type() != nullptr ? element->message_type()->full_name() : "";
    auto wrong = [&](const char* rule, const std::string& what) {
      Fail(where, std::string("the ") + rule + " rule does not apply to " + what);
    };
    const std::string what = repeated          ? "a list"
                             : map             ? "a map"
                             : message.empty() ? element->type_name()
                                               : message;
    if (rules.has_repeated() && !repeated) wrong("repeated", what);
    if (rules.has_map() && !map) wrong("map", what);
    if (repeated || map) {
      for (const char* other :
           {"int32", "uint32", "string", "enum", "duration", "message", "filter"}) {
        const pb::FieldDescriptor* f = rules.GetDescriptor()->FindFieldByName(other);
        if (rules.GetReflection()->HasField(rules, f)) wrong(other, what);
      }
      if (repeated && rules.repeated().has_items()) {
        Rules(where, rules.repeated().items(), element, string_kind, false, false);
      }
      if (map && rules.map().has_values()) {
        Rules(where, rules.map().values(), element, string_kind, false, false);
      }
      return;
    }
    if (rules.has_int32() && type != CT::CPPTYPE_INT32 && type != CT::CPPTYPE_INT64) {
      wrong("int32", what);
    }
    if (rules.has_uint32() && type != CT::CPPTYPE_UINT32 && type != CT::CPPTYPE_UINT64 &&
        message != "google.protobuf.UInt32Value") {
      wrong("uint32", what);
    }
    if (rules.has_string()) {
      if (type != CT::CPPTYPE_STRING || element->type() == pb::FieldDescriptor::TYPE_BYTES) {
        wrong("string", what);
      } else if (const std::string& regex = rules.string().format().regex(); !regex.empty()) {
        RE2 re(regex, RE2::Quiet);
        if (!re.ok()) Fail(where, "the format expression \"" + regex + "\": " + re.error());
      }
    }
    if (rules.has_enum_() && type != CT::CPPTYPE_ENUM) wrong("enum", what);
    if (rules.has_duration() && message != "google.protobuf.Duration") wrong("duration", what);
    if (rules.has_message() && type != CT::CPPTYPE_MESSAGE) wrong("message", what);
    if (rules.has_filter() && string_kind != 3) wrong("filter", what);
  }

  void Validation(const pb::FieldDescriptor* field) {
    if (!field->options().HasExtension(quarnel::validate::rules)) return;
    const pb::FieldDescriptor* element =
        field->is_map() ? field->message_type()->map_value() : field;
    Rules(field->full_name(), field->options().GetExtension(quarnel::validate::rules), element,
          StringKindOf(field), field->is_repeated() && !field->is_map(), field->is_map());
  }

  // A view path: dotted field names, a map field's key last.
  void ViewPath(const pb::Descriptor* message, const std::string& path) {
    const pb::Descriptor* at = message;
    std::string rest = path;
    while (true) {
      const size_t dot = rest.find('.');
      const std::string segment = rest.substr(0, dot);
      const pb::FieldDescriptor* f = at == nullptr ? nullptr : at->FindFieldByName(segment);
      if (f == nullptr) {
        Fail(message->full_name(), "the view path \"" + path + "\" names no field");
        return;
      }
      if (dot == std::string::npos) return;
      rest = rest.substr(dot + 1);
      if (f->is_map()) {
        if (rest.empty() || rest.find('.') != std::string::npos) {
          Fail(message->full_name(), "the view path \"" + path + "\" names no field");
        }
        return;
      }
      at = f->message_type();
    }
  }

  // A name that commands complete: singular message fields down to a singular reference, or to a
  // singular name where `names_too`. `what` says what the schema calls it.
  void CompletedName(const pb::Descriptor* message, const std::string& path,
                     const std::string& where, const std::string& what, bool names_too) {
    const pb::FieldDescriptor* f = SingularPathField(message, path);
    if (f == nullptr || f->is_repeated()) {
      Fail(where, "the " + what + " \"" + path + "\" names no singular field");
      return;
    }
    const int kind = StringKindOf(f);
    if (kind != 2 && !(names_too && kind == 1)) {
      Fail(where, "the " + what + " \"" + path + "\" names no " +
                      (names_too ? "name or reference field" : "reference field"));
    }
  }

  // A change record: the oneof of added (1), modified (2), removed (3) and current (4) records
  // with the fields the runtime reads from each.
  void Change(const pb::Descriptor* message, const std::string& resource) {
    const std::string& where = message->full_name();
    const pb::Descriptor* target = Resolve(resource);
    if (target == nullptr || !IsResource(target)) {
      Fail(where, "the change option names " + resource + ", which is not a resource");
      return;
    }
    struct Want {
      int number;
      const char* type;  // "resource", "string", "int32" or "mask"
    };
    const std::vector<std::pair<int, std::vector<Want>>> layout = {
        {1, {{1, "resource"}, {2, "int32"}}},
        {2, {{1, "string"}, {2, "resource"}, {3, "mask"}, {4, "int32"}, {5, "int32"}}},
        {3, {{1, "string"}, {2, "int32"}}},
        {4, {{1, "resource"}}},
    };
    for (const auto& [number, fields] : layout) {
      const pb::FieldDescriptor* member = message->FindFieldByNumber(number);
      if (member == nullptr || member->message_type() == nullptr ||
          member->real_containing_oneof() == nullptr || member->is_repeated()) {
        Fail(where, "a change record needs a oneof member " + std::to_string(number) +
                        " holding a message");
        continue;
      }
      for (const Want& want : fields) {
        const pb::FieldDescriptor* f = member->message_type()->FindFieldByNumber(want.number);
        const std::string type = want.type;
        const bool ok =
            f != nullptr && !f->is_repeated() &&
            (type == "resource" ? f->message_type() == target
             : type == "mask"   ? f->message_type() != nullptr &&
                                    f->message_type()->full_name() == "google.protobuf.FieldMask"
             : type == "string" ? f->type() == pb::FieldDescriptor::TYPE_STRING
                                : f->type() == pb::FieldDescriptor::TYPE_INT32);
        if (!ok) {
          Fail(member->message_type()->full_name(), "a change record needs field " +
                                                        std::to_string(want.number) + " of type " +
                                                        (type == "resource" ? resource
                                                         : type == "mask"   ? "FieldMask"
                                                                            : type));
        }
      }
    }
  }

  // The method option: the client's name extractors follow its paths by field name, so a path
  // that names no field of the right kind would extract nothing without a word.
  void Method(const pb::MethodDescriptor* method) {
    if (!method->options().HasExtension(quarnel::service::method)) return;
    const auto& spec = method->options().GetExtension(quarnel::service::method);
    const std::string& where = method->full_name();
    if (spec.resource().empty()) {
      if (spec.has_request_paths() || spec.has_response_paths()) {
        Fail(where, "the method option names paths but no resource");
      }
      return;
    }
    const std::string resource = QualifiedType(spec.resource(), method->file()->package());
    const pb::Descriptor* target = Resolve(resource);
    if (target == nullptr || !IsResource(target)) {
      Fail(where, "the method option names " + resource + ", which is not a resource");
      return;
    }
    enum Want { kString, kSingularString, kMessage };
    const auto check = [&](const char* side, const char* kind, const std::string& path,
                           const pb::Descriptor* message, Want want) {
      if (path.empty()) return;
      const pb::FieldDescriptor* f = SingularPathField(message, path);
      const bool is_string = f != nullptr && f->type() == pb::FieldDescriptor::TYPE_STRING;
      const bool ok = want == kMessage  ? f != nullptr && f->message_type() != nullptr
                      : want == kString ? is_string
                                        : is_string && !f->is_repeated();
      if (!ok) {
        Fail(where, std::string("the ") + side + " " + kind + " path \"" + path + "\" names no " +
                        (want == kMessage  ? "message"
                         : want == kString ? "string"
                                           : "singular string") +
                        " field of " + message->full_name());
      }
    };
    const auto check_all = [&](const char* side, const quarnel::service::ResourcePaths& paths,
                               const pb::Descriptor* message) {
      check(side, "name", paths.name(), message, kString);
      check(side, "body", paths.body(), message, kMessage);
      check(side, "collection", paths.collection(), message, kSingularString);
    };
    check_all("request", spec.request_paths(), method->input_type());
    check_all("response", spec.response_paths(), method->output_type());
    for (const std::string& path : spec.request_paths().completed()) {
      CompletedName(method->input_type(), path, where, "completed name", true);
    }
  }
};

struct Emitter {
  Checker& check;
  std::ostringstream out;
  int next = 0;
  std::vector<std::string> message_vars;
  // Per message: (its table variable, the message).
  std::vector<std::pair<std::string, const pb::Descriptor*>> messages;
  // Compiled id rules by expression, each emitted once per file.
  std::map<std::string, std::string> id_rules;

  explicit Emitter(Checker& c) : check(c) {}

  void Message(const pb::Descriptor* message) {
    if (message->options().map_entry()) return;
    const std::string var = "kM" + std::to_string(next++);
    std::vector<std::string> spelling_vars;
    for (int i = 0; i < message->field_count(); ++i) {
      spelling_vars.push_back(
          StringList(out, var + "S" + std::to_string(i),
                     utils::AcceptedSpellings(utils::PathName(message->field(i)->name())), true));
      check.StringBacked(message->field(i));
      check.Validation(message->field(i));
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
      check.Change(message, change_of);
    }
    out << "const qo::MessageInfo " << var << " = {\n"
        << "    .full_name = " << CQuote(message->full_name()) << ",\n"
        << "    .n_name = " << CQuote(NName(message)) << ",\n"
        << "    .p_name = " << CQuote(PName(message)) << ",\n"
        << "    .has_families = " << (HasFamilies(message) ? "true" : "false") << ",\n"
        << "    .fields = " << (message->field_count() > 0 ? var + "F" : "nullptr") << ",\n"
        << "    .field_count = " << message->field_count() << ",\n"
        << "    .resource = " << (resource ? "&" + var + "R" : "nullptr") << ",\n"
        << "    .change_of = " << CQuote(change_of) << ",\n"
        << "};\n\n";
    message_vars.push_back(var);
    messages.emplace_back(var, message);
    for (int i = 0; i < message->nested_type_count(); ++i) Message(message->nested_type(i));
  }

  // The variable of a compiled id rule, emitted on first use; "" when the expression is refused.
  std::string IdRule(const std::string& expression, const std::string& where) {
    if (auto it = id_rules.find(expression); it != id_rules.end()) return it->second;
    std::string error;
    const auto items = CompileIdRule(expression, &error);
    if (!items) {
      check.Fail(where, error);
      return id_rules[expression] = "";
    }
    const std::string var = "kIdRule" + std::to_string(id_rules.size());
    out << "constexpr qo::IdRuleItem " << var << "Items[] = {";
    for (const RuleItem& item : *items) {
      uint64_t words[2] = {0, 0};
      for (int c = 0; c < 128; ++c) {
        if (item.ascii.test(c)) words[c / 64] |= uint64_t{1} << (c % 64);
      }
      out << "{{0x" << std::hex << words[0] << "ull, 0x" << words[1] << std::dec << "ull}, "
          << (item.any ? "true" : "false") << ", " << item.min << ", " << item.max << "}, ";
    }
    out << "};\n"
        << "constexpr qo::IdRule " << var << " = {" << CQuote(expression) << ", " << var
        << "Items, " << items->size() << "};\n";
    return id_rules[expression] = var;
  }

  // The resource table of a message with the resource options; false for other messages.
  bool Resource(const pb::Descriptor* message, const std::string& var) {
    if (!IsResource(message)) return false;
    const auto& spec = message->options().GetExtension(quarnel::resource::resource);
    const auto& api = message->options().GetExtension(google::api::resource);
    const std::string& where = message->full_name();
    std::string domain;
    if (const auto slash = api.type().find('/'); slash != std::string::npos) {
      domain = api.type().substr(0, slash);
    }
    std::string version = message->file()->package();
    if (const auto dot = version.rfind('.'); dot != std::string::npos) version.erase(0, dot + 1);
    std::string plural = spec.plural();
    if (!plural.empty() && plural[0] >= 'a' && plural[0] <= 'z')
      plural[0] = static_cast<char>(plural[0] - 'a' + 'A');
    // Id rules: the own segment's from the resource option, the parent segments' from its list
    // of segment rules; the usual rule where the schema states none.
    std::map<std::string, std::string> segment_rules;
    for (const auto& rule : spec.segment_id_rules())
      segment_rules[rule.collection()] = rule.id_pattern();
    std::set<std::string> parent_collections;
    if (api.pattern_size() == 0) check.Fail(where, "a resource needs a name pattern");
    for (int k = 0; k < api.pattern_size(); ++k) {
      const std::string& pattern = api.pattern(k);
      std::vector<std::string> parts;
      std::istringstream split(pattern);
      for (std::string part; std::getline(split, part, '/');) parts.push_back(part);
      if (parts.size() < 2 || parts.size() % 2 != 0) {
        check.Fail(where, "the name pattern \"" + pattern + "\" is not collection/{id} pairs");
        continue;
      }
      if (parts[parts.size() - 2] != spec.collection()) {
        check.Fail(where, "the name pattern \"" + pattern + "\" does not end in the collection \"" +
                              spec.collection() + "\"");
      }
      std::vector<std::string> rules;
      for (size_t i = 0; i < parts.size(); i += 2) {
        const bool own = i + 2 == parts.size();
        std::string expression = own ? spec.id_pattern() : segment_rules[parts[i]];
        if (!own) parent_collections.insert(parts[i]);
        if (expression.empty()) expression = kDefaultIdRule;
        rules.push_back(IdRule(expression, where));
      }
      out << "const qo::IdRule* const " << var << "P" << k << "Rules[] = {";
      for (const std::string& r : rules) out << (r.empty() ? "nullptr" : "&" + r) << ", ";
      out << "};\n";
    }
    for (const auto& [collection, rule] : segment_rules) {
      if (parent_collections.count(collection) == 0) {
        check.Fail(where, "a segment id rule names \"" + collection +
                              "\", which is no parent segment of its name patterns");
      }
    }
    out << "const qo::NamePatternInfo " << var << "Patterns[] = {";
    for (int k = 0; k < api.pattern_size(); ++k) {
      out << "{" << CQuote(api.pattern(k)) << ", " << var << "P" << k << "Rules}, ";
    }
    out << "};\n";
    const std::string parents = StringList(out, var + "Parents", spec.parents(), true);
    for (int v = 0; v < spec.views_size(); ++v) {
      out << "const qo::ViewField " << var << "View" << v << "[] = {";
      for (const auto& f : spec.views(v).fields()) {
        check.ViewPath(message, f.path());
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
    for (const std::string& path : spec.completed_references()) {
      check.CompletedName(message, path, message->full_name(), "completed reference", false);
    }
    const std::string completed =
        StringList(out, var + "Completed", spec.completed_references(), false);
    out << "const qo::ResourceTable " << var << "R = {\n"
        << "    .singular = " << CQuote(message->name()) << ",\n"
        << "    .plural = " << CQuote(plural) << ",\n"
        << "    .collection = " << CQuote(spec.collection()) << ",\n"
        << "    .domain = " << CQuote(domain) << ",\n"
        << "    .version = " << CQuote(version) << ",\n"
        << "    .name_field = " << CQuote(spec.name_field()) << ",\n"
        << "    .patterns = " << var << "Patterns,\n"
        << "    .pattern_count = " << api.pattern_size() << ",\n"
        << "    .parents = " << parents << ",\n"
        << "    .views = " << (spec.views_size() > 0 ? var + "Views" : "nullptr") << ",\n"
        << "    .view_count = " << spec.views_size() << ",\n"
        << "    .completed_references = " << completed << ",\n"
        << "    .default_page_size = " << spec.default_page_size() << ",\n"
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
    const std::string path_name = utils::PathName(field->name());
    out << "    {.selector = " << selector << ", .number = " << field->number()
        << ", .proto_name = " << CQuote(path_name) << ", .spellings = " << spellings
        << ", .lower_camel = " << CQuote(utils::LowerCamel(path_name))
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
        << "), .comment = " << CQuote(LeadingComment(field)) << ", .usage_as_written = "
        << (field->file()->options().GetExtension(quarnel::usage_as_written) ? "true" : "false")
        << (opts.GetExtension(quarnel::cli::no_segment_flags) ? ", .no_segment_flags = true" : "")
        << (opts.GetExtension(quarnel::cli::whole_in_tables) ? ", .whole_in_tables = true" : "")
        << "},\n";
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

// `completed`: the variable of the list of completed names, or "nullptr".
std::string PathsText(const quarnel::service::ResourcePaths& p,
                      const std::string& completed = "nullptr") {
  return "{" + CQuote(p.name()) + ", " + CQuote(p.body()) + ", " + CQuote(p.collection()) + ", " +
         completed + "}";
}

// The table of a service: its methods with the resource each acts on, as the schema says.
std::string ServiceTableText(const pb::ServiceDescriptor* service, int index) {
  std::ostringstream lists;  // the methods' lists of completed names, ahead of the table
  std::ostringstream out;
  const std::string var = "kS" + std::to_string(index);
  out << "const qo::MethodTable " << var << "M[] = {\n";
  for (int m = 0; m < service->method_count(); ++m) {
    const pb::MethodDescriptor* method = service->method(m);
    const auto& spec = method->options().GetExtension(quarnel::service::method);
    const std::string completed = StringList(lists, var + "M" + std::to_string(m) + "Completed",
                                             spec.request_paths().completed(), false);
    out << "    {" << CQuote(method->name()) << ", " << CQuote(method->input_type()->full_name())
        << ", " << CQuote(method->output_type()->full_name()) << ", "
        << (method->client_streaming() ? "true" : "false") << ", "
        << (method->server_streaming() ? "true" : "false") << ",\n     " << CQuote(spec.resource())
        << ", " << CQuote(spec.verb()) << ", " << (spec.collection() ? "true" : "false") << ", "
        << (spec.plural() ? "true" : "false") << ", " << PathsText(spec.request_paths(), completed)
        << ", " << PathsText(spec.response_paths()) << "},\n";
  }
  if (service->method_count() == 0) out << "    {},\n";
  std::string version = service->file()->package();
  if (const auto dot = version.rfind('.'); dot != std::string::npos) version.erase(0, dot + 1);
  out << "};\n"
      << "const qo::ServiceTable " << var << " = {" << CQuote(service->name()) << ", "
      << CQuote(service->file()->package()) << ", "
      << CQuote(service->options().GetExtension(google::api::default_host)) << ", "
      << CQuote(version) << ", " << var << "M, " << service->method_count() << "};\n\n";
  return lists.str() + out.str();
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

  Checker check{file, {}};
  Emitter emitter(check);
  for (int i = 0; i < file->message_type_count(); ++i) emitter.Message(file->message_type(i));
  for (int i = 0; i < file->service_count(); ++i) {
    for (int m = 0; m < file->service(i)->method_count(); ++m) {
      check.Method(file->service(i)->method(m));
    }
  }
  if (!check.errors.empty()) {
    // protoc puts the file's name before the first line; the others carry it themselves.
    *error = check.errors[0];
    for (size_t i = 1; i < check.errors.size(); ++i) {
      *error += "\n" + file->name() + ": " + check.errors[i];
    }
    return false;
  }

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

  // The tables need only the light registration header: the protobuf classes are reached through
  // their descriptors, by name, so this file compiles without the schema's own headers.
  std::ostringstream cc;
  cc << "// Generated by protoc-gen-quarnel from " << file->name() << ". Do not edit.\n"
     << "#include <string_view>\n\n"
     << "#include \"runtime/resource/query/registration.h\"\n\n"
     << "// The protobuf code's table of the schema (see FileInfo::protobuf_table).\n"
     << "extern const ::google::protobuf::internal::DescriptorTable descriptor_table_"
     << FileId(file->name()) << ";\n\n"
     << "namespace quarnel::generated {\n";
  for (int i = 0; i < file->dependency_count(); ++i) {
    if (HasTables(file->dependency(i)))
      cc << "void " << RegisterFunction(file->dependency(i)) << "();\n";
  }
  cc << "}  // namespace quarnel::generated\n"
     << "\nnamespace {\n\nnamespace qo = ::quarnel::object;\n\n"
     << emitter.out.str();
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
     << emitter.message_vars.size() << ", kServices, " << file->service_count()
     << ", &::descriptor_table_" << FileId(file->name()) << "};\n\n"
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
  cc << "  ::quarnel::resource::RegisterSchemaFile(&kFile);\n"
     << "}\n\n"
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
  cc << "// Generated by protoc-gen-quarnel. Do not edit.\n"
     << "\nnamespace quarnel::generated {\n\n";
  for (const auto* file : files) {
    if (HasTables(file)) cc << "void " << RegisterFunction(file) << "();\n";
  }
  cc << "\n"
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
