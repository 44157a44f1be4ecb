/*
 * Turns the generated service tables into descriptors that are looked up by full gRPC name, and
 * reads resource names out of messages. Each lookup goes through the one registry, which first
 * takes in newly registered files and then searches its maps. An ApiDescriptor builds its methods
 * from the table, and each method holds one message handle for its request and one for its
 * response. The handles settle from the message type whether a name or body path applies, and only
 * then read the message itself, so an absent field and an unset one give different results.
 */
#include "runtime/client/registry.h"

#include <google/protobuf/descriptor.h>

#include <map>

#include "runtime/resource/change.h"
#include "runtime/utils/fatal.h"

namespace quarnel::client {

namespace pb = google::protobuf;

namespace {

// The maps hold bare pointers into owned. Because owned keeps unique_ptrs, a descriptor stays at
// its address while the vector grows, so pointers handed out earlier remain good.
struct Registry {
  object::FileIndexer indexer;
  std::vector<std::unique_ptr<ApiDescriptor>> owned;
  std::map<std::string, const ApiDescriptor*, std::less<>> apis;
  std::map<std::string, const MethodDescriptor*, std::less<>> methods;
};

// The registry, holding the descriptors of every service of the files registered so far.
Registry& TheRegistry() {
  // Allocated once and never deleted, so descriptor pointers stay usable even while other static
  // objects are destroyed at exit.
  static auto* registry = new Registry();
  registry->indexer.CatchUp([](const object::FileInfo& file) {
    for (int i = 0; i < file.service_count; ++i) {
      registry->owned.push_back(std::make_unique<ApiDescriptor>(*file.services[i]));
      const ApiDescriptor* api = registry->owned.back().get();
      registry->apis[api->GetFullAPIName()] = api;
      for (const MethodDescriptor* m : api->AllMethodDescriptors()) {
        registry->methods[m->GetFullMethodName()] = m;
      }
    }
  });
  return *registry;
}

// A type with a slash carries its own package: "a.b/Probe" becomes "a.b.Probe". Without one the
// service's package is put in front, so "Probe" in "quarnel.gentest" becomes
// "quarnel.gentest.Probe". An empty type means the method has no resource.
const resource::Descriptor* ResolveResource(const std::string& type, const std::string& package) {
  if (type.empty()) return nullptr;
  const auto slash = type.rfind('/');
  const std::string full = slash != std::string::npos
                               ? type.substr(0, slash) + "." + type.substr(slash + 1)
                               : package + "." + type;
  return resource::DescriptorOf(full);
}

// Makes an empty message from the generated prototype; the caller owns it. Null means that no
// descriptor was found for the name.
std::unique_ptr<pb::Message> NewMessage(const char* full_name) {
  const pb::Descriptor* d = object::FindDescriptor(full_name);
  if (d == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Follows a dotted path to the message holding its last field; null when a message on the way
// is absent or a segment is unknown.
const pb::Message* Walk(const pb::Message& msg, std::string_view path,
                        const pb::FieldDescriptor** last) {
  const pb::Message* at = &msg;
  while (true) {
    const size_t dot = path.find('.');
    const std::string segment(path.substr(0, dot));
    const pb::FieldDescriptor* f = at->GetDescriptor()->FindFieldByName(segment);
    if (f == nullptr) return nullptr;
    // The last field is returned without asking whether it is set, so callers check HasField
    // themselves. The output is written only here; after a null result it must not be read.
    if (dot == std::string_view::npos) {
      *last = f;
      return at;
    }
    // The repeated check must stand before HasField, which protobuf reflection does not allow on a
    // repeated field.
    if (f->message_type() == nullptr || f->is_repeated() ||
        !at->GetReflection()->HasField(*at, f)) {
      return nullptr;
    }
    at = &at->GetReflection()->GetMessage(*at, f);
    path.remove_prefix(dot + 1);
  }
}

// The field a path names in the message type, whatever the message holds; null when a segment is
// unknown.
const pb::FieldDescriptor* FieldAt(const pb::Descriptor* type, std::string_view path) {
  const pb::FieldDescriptor* f = nullptr;
  while (type != nullptr) {
    const size_t dot = path.find('.');
    f = type->FindFieldByName(std::string(path.substr(0, dot)));
    if (f == nullptr || dot == std::string_view::npos) return f;
    // A scalar in the middle of a path has no message type, so the loop ends and the path counts
    // as unknown. A repeated message in the middle is passed through here, while Walk stops at it.
    type = f->message_type();
    path.remove_prefix(dot + 1);
  }
  return nullptr;
}

// Text that does not parse is not reported as an error: it gives the same empty name as an unset
// field.
resource::Name NameOrEmpty(const resource::Descriptor& d, const std::string& text) {
  auto name = d.ParseResourceName(text);
  return name.ok() ? std::move(name).value() : resource::Name(d);
}

// The name of a resource or change body: a resource's name field, or the name a change reports.
std::optional<resource::Name> NameOfBody(const resource::Descriptor& d, const pb::Message& body) {
  if (resource::ChangedResourceType(body.GetDescriptor()) != nullptr) {
    return resource::GetChangedName(&body);
  }
  const pb::FieldDescriptor* f =
      body.GetDescriptor()->FindFieldByName(d.GetNameDescriptor().field_path);
  // An unset name field gives nullopt, which leaves the replacement to the caller: an empty name
  // for a single body, a null name inside a list.
  if (f == nullptr || f->is_repeated() || !body.GetReflection()->HasField(body, f)) {
    return std::nullopt;
  }
  return NameOrEmpty(d, body.GetReflection()->GetString(body, f));
}

}  // namespace

void MethodMsgHandle::CheckType(const pb::Message& msg) const {
  // Compares full type names, not descriptor pointers.
  if (msg.GetDescriptor()->full_name() != message_type_) {
    utils::Fatal("a message handle of " + std::string(message_type_) + " was handed a " +
                 msg.GetDescriptor()->full_name());
  }
}

std::optional<resource::Name> MethodMsgHandle::ExtractResourceName(const pb::Message& msg) const {
  // Tested before the type check, so a handle without a resource answers none for a message of any
  // type.
  if (resource_ == nullptr) return std::nullopt;
  CheckType(msg);
  const pb::Descriptor* type = msg.GetDescriptor();
  const resource::Name empty(*resource_);
  const pb::FieldDescriptor* f = nullptr;
  // FieldAt looks at the type alone. Once it finds a singular field, the answer is a name, empty
  // if need be, and never none. The name path is tried before the body path.
  if (const auto* field = FieldAt(type, paths_.name); field != nullptr && !field->is_repeated()) {
    const pb::Message* holder = Walk(msg, paths_.name, &f);
    if (holder == nullptr || !holder->GetReflection()->HasField(*holder, f)) return empty;
    return NameOrEmpty(*resource_, holder->GetReflection()->GetString(*holder, f));
  }
  if (const auto* field = FieldAt(type, paths_.body);
      field != nullptr && !field->is_repeated() && field->message_type() != nullptr) {
    const pb::Message* holder = Walk(msg, paths_.body, &f);
    if (holder == nullptr || !holder->GetReflection()->HasField(*holder, f)) return empty;
    return NameOfBody(*resource_, holder->GetReflection()->GetMessage(*holder, f)).value_or(empty);
  }
  return std::nullopt;
}

std::optional<std::vector<resource::Name>> MethodMsgHandle::ExtractResourceNames(
    const pb::Message& msg) const {
  if (resource_ == nullptr) return std::nullopt;
  CheckType(msg);
  const pb::Descriptor* type = msg.GetDescriptor();
  // A repeated name field wins over a repeated body. When neither path leads to a repeated field
  // of its kind, the result is none rather than an empty list.
  const bool by_name = [&] {
    const auto* field = FieldAt(type, paths_.name);
    return field != nullptr && field->is_repeated();
  }();
  const auto* body = FieldAt(type, paths_.body);
  if (!by_name && (body == nullptr || !body->is_repeated() || body->message_type() == nullptr)) {
    return std::nullopt;
  }
  std::vector<resource::Name> names;
  const pb::FieldDescriptor* f = nullptr;
  const pb::Message* holder = Walk(msg, by_name ? paths_.name : paths_.body, &f);
  // A message on the way is absent, so the list exists but holds nothing.
  if (holder == nullptr) return names;
  const pb::Reflection* r = holder->GetReflection();
  // Decided once from the element type, since all items of a repeated field share it.
  const bool changes = !by_name && resource::ChangedResourceType(f->message_type()) != nullptr;
  for (int i = 0; i < r->FieldSize(*holder, f); ++i) {
    if (by_name) {
      auto name = resource_->ParseResourceName(r->GetRepeatedString(*holder, f, i));
      // An entry that does not parse becomes a null name instead of being dropped, so the names
      // keep the positions of the field's entries.
      names.push_back(name.ok() ? std::move(name).value() : resource::Name::Null(*resource_));
      continue;
    }
    const pb::Message& item = r->GetRepeatedMessage(*holder, f, i);
    if (changes && resource::KindOf(&item) == resource::ChangeKind::kNone) continue;
    names.push_back(NameOfBody(*resource_, item).value_or(resource::Name::Null(*resource_)));
  }
  return names;
}

std::optional<resource::ParentName> MethodMsgHandle::ExtractCollectionName(
    const pb::Message& msg) const {
  // Only an empty path gives none here. A path that is present but leads to no set singular string
  // field gives an empty parent name.
  if (resource_ == nullptr || paths_.collection[0] == '\0') return std::nullopt;
  CheckType(msg);
  const resource::ParentName empty(*resource_);
  const pb::FieldDescriptor* f = nullptr;
  const pb::Message* holder = Walk(msg, paths_.collection, &f);
  if (holder == nullptr || f->is_repeated() ||
      f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING ||
      !holder->GetReflection()->HasField(*holder, f)) {
    return empty;
  }
  auto parent = resource_->ParseParentName(holder->GetReflection()->GetString(*holder, f));
  return parent.ok() ? std::move(parent).value() : empty;
}

// The handles are built from resource_, which works because resource_ is declared before them in
// the class. The table is kept by pointer, so it must outlive the descriptor.
MethodDescriptor::MethodDescriptor(const ApiDescriptor& api, const object::MethodTable& table)
    : api_(&api),
      table_(&table),
      name_(table.name),
      verb_(table.verb),
      resource_(ResolveResource(table.resource, api.GetProtoPkgName())),
      request_(resource_, table.request, table.request_paths),
      response_(resource_, table.response, table.response_paths) {}

const std::string& MethodDescriptor::GetApiName() const { return api_->GetApiName(); }
std::string MethodDescriptor::GetFullMethodName() const {
  return api_->GetFullAPIName() + "/" + name_;
}
const std::string& MethodDescriptor::GetProtoPkgName() const { return api_->GetProtoPkgName(); }
const std::string& MethodDescriptor::GetServiceDomain() const { return api_->GetServiceDomain(); }
const std::string& MethodDescriptor::GetServiceVersion() const { return api_->GetServiceVersion(); }
std::unique_ptr<pb::Message> MethodDescriptor::NewEmptyClientMsg() const {
  return NewMessage(table_->request);
}
std::unique_ptr<pb::Message> MethodDescriptor::NewEmptyServerMsg() const {
  return NewMessage(table_->response);
}

ApiDescriptor::ApiDescriptor(const object::ServiceTable& table)
    : name_(table.name), package_(table.package), domain_(table.domain), version_(table.version) {
  // Each method stores the address of this object, so an ApiDescriptor must stay where it was
  // built. Package and name are already set when the loop starts, and the methods read the package
  // to resolve their resource.
  for (int i = 0; i < table.method_count; ++i) {
    methods_.push_back(std::make_unique<MethodDescriptor>(*this, table.methods[i]));
    method_ptrs_.push_back(methods_.back().get());
    // A table without a domain takes it from the first method that has a resource; later methods
    // do not change it.
    if (domain_.empty() && methods_.back()->HasResource()) {
      domain_ = methods_.back()->GetResourceDescriptor()->GetResourceTypeName().domain;
    }
  }
}

const ApiDescriptor* FindApiDescriptor(std::string_view full_api_name) {
  const auto& apis = TheRegistry().apis;
  // The maps compare with std::less<>, so a string_view is looked up without building a string.
  auto it = apis.find(full_api_name);
  return it == apis.end() ? nullptr : it->second;
}

const MethodDescriptor* FindMethodDescriptor(std::string_view full_method_name) {
  const auto& methods = TheRegistry().methods;
  auto it = methods.find(full_method_name);
  return it == methods.end() ? nullptr : it->second;
}

std::vector<const ApiDescriptor*> ApiDescriptorsOfPackage(std::string_view package) {
  std::vector<const ApiDescriptor*> out;
  // Walks owned rather than the map, which would give name order instead of registration order.
  // The package must match in full, so a parent package finds nothing.
  for (const auto& api : TheRegistry().owned) {
    if (api->GetProtoPkgName() == package) out.push_back(api.get());
  }
  return out;
}

}  // namespace quarnel::client
