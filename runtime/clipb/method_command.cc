/*
 * Derives the command record of a service method from its tables. DeriveMethodCommand picks how
 * the method is run, splits the request's fields between the positional argument and the flags,
 * and gathers the names to complete; PlaceOf supplies verb and noun, and ViewColumns the columns
 * for printing resources. Names enter the record through AddSlot, which keeps the first slot made
 * for a path, so the order of the calls decides which wildcard and mask settings a name gets. A
 * path that its message lacks stops the program instead of yielding a partial record.
 */
#include "runtime/clipb/method_command.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <set>

#include "runtime/clipb/name_provider.h"
#include "runtime/clipb/texts.h"
#include "runtime/resource/view_mask.h"
#include "runtime/utils/fatal.h"
#include "runtime/utils/naming.h"
#include "runtime/utils/text.h"

namespace quarnel::clipb {

namespace {

using object::FieldInfo;
using object::FieldKind;
using object::MessageInfo;
using object::StringKind;

// Searches the top level only, by the schema's field name, and gives nullptr when there is no
// match. Callers decide what that means: a missing response list is fatal, a missing view or
// update mask just leaves the feature off.
const FieldInfo* FieldNamed(const MessageInfo& message, std::string_view name) {
  for (int i = 0; i < message.field_count; ++i) {
    if (name == message.fields[i].proto_name) return &message.fields[i];
  }
  return nullptr;
}

// The field a dotted path of the message ends at; a path the message lacks stops the program.
const FieldInfo& FieldAt(const MessageInfo& message, const std::string& path,
                         const std::string& why) {
  auto parsed = object::ParseFieldPath(message, path);
  if (!parsed.ok()) {
    utils::Fatal(why + ": field path " + path + " not found in message " + message.full_name);
  }
  return parsed->Last().field();
}

// Names, parents and references share this kind; string_kind tells them apart.
bool IsSingularName(const FieldInfo& f) { return f.kind == FieldKind::kName; }

// The path in the form errors name it: each segment in kebab case, "/" between them.
std::string Label(const std::string& path) {
  std::string out;
  for (std::string_view segment : utils::Split(path, '.')) {
    out += (out.empty() ? "" : "/") + RequestFlagName(segment);
  }
  return out;
}

// Adds the slot of a name that completion fills, unless the schema keeps the field as given or
// the name has its slot already.
void AddSlot(std::vector<NameSlot>& names, const MessageInfo& request, const std::string& path,
             bool accept_wildcards, std::string mask_path, const std::string& method) {
  const FieldInfo& f = FieldAt(request, path, method);
  if (!IsSingularName(f)) utils::Fatal(method + ": " + path + " holds no single resource name");
  // Comes after the kind check, so even a field that gets no slot must hold a single name.
  if (f.no_segment_flags) return;
  // The first slot of a path wins whole: a later call with other wildcard or mask settings changes
  // nothing.
  for (const NameSlot& slot : names) {
    if (slot.path == path) return;
  }
  const resource::Descriptor* type = resource::DescriptorOf(f.string_target);
  if (type == nullptr) utils::Fatal(method + ": " + path + " names no resource");
  // The two properties are independent: a parent reference sets both, a plain name neither.
  const bool parent =
      f.string_kind == StringKind::kParentName || f.string_kind == StringKind::kParentReference;
  const bool reference =
      f.string_kind == StringKind::kReference || f.string_kind == StringKind::kParentReference;
  names.push_back(
      NameSlot{path, Label(path), type, parent, reference, accept_wildcards, std::move(mask_path)});
}

// Every singular reference reached through singular messages, in declaration order.
void CollectReferences(const MessageInfo& message, const std::string& prefix,
                       std::set<const MessageInfo*>& visiting, std::vector<std::string>& out) {
  // Guards against message types that contain themselves: a type already being walked further up
  // is not entered again.
  if (!visiting.insert(&message).second) return;
  for (int i = 0; i < message.field_count; ++i) {
    const FieldInfo& f = message.fields[i];
    if (f.kind == FieldKind::kName && f.string_kind == StringKind::kReference) {
      out.push_back(prefix + f.proto_name);
    } else if (f.kind == FieldKind::kMessage) {
      // The prefix grows with a dot per level, so a reference "home" inside "spec" is collected as
      // "spec.home".
      CollectReferences(object::SubInfo(f), prefix + f.proto_name + ".", visiting, out);
    }
  }
  // Only the current chain of messages is remembered, so two sibling fields of the same type both
  // contribute their references.
  visiting.erase(&message);
}

// Adds every singular name and reference at the top of the request, in declaration order: what a
// request that addresses one resource by its name, or none, refers to.
void AddTopLevelNames(std::vector<NameSlot>& names, const MessageInfo& request,
                      const std::string& method) {
  // Parents are passed over here; a request's parent gets its slot from the name, collection or
  // completed paths of the method option.
  for (int i = 0; i < request.field_count; ++i) {
    const FieldInfo& f = request.fields[i];
    if (f.kind == FieldKind::kName &&
        (f.string_kind == StringKind::kName || f.string_kind == StringKind::kReference)) {
      AddSlot(names, request, f.proto_name, false, "", method);
    }
  }
}

// The segment keys of every name of the type.
std::set<std::string> SegmentKeys(const resource::Descriptor& type) {
  std::set<std::string> keys;
  for (const resource::Descriptor::Pattern& p : type.patterns()) {
    for (const resource::NameSegmentPattern& segment : p.segments) {
      keys.insert(SegmentKey(segment.singular));
    }
  }
  return keys;
}

// The keys of the last ids of a reference's patterns (of their parent parts for a parent), each
// once, but those in `placing`.
std::vector<std::string> OwnFlagKeys(const NameSlot& slot, const std::set<std::string>& placing) {
  std::vector<std::string> keys;
  for (const resource::Descriptor::Pattern& p : slot.type->patterns()) {
    // A parent's ids are those of the pattern without its last segment. With segments project,
    // area and probe, a parent is keyed by area and a full reference by probe.
    const size_t count = slot.parent ? p.segments.size() - 1 : p.segments.size();
    // A pattern of one segment has no parent part, hence no key.
    if (count == 0) continue;
    std::string key = SegmentKey(p.segments[count - 1].singular);
    // A key in `placing` already says which resource is updated; taking it as a new reference
    // value too would change the resource unasked.
    if (placing.count(key) > 0 || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
  }
  return keys;
}

// Paths are relative to the resource, so the caller puts the body's path in front. A list in the
// table replaces the walk entirely, and a list that is present but empty gives no references at
// all.
std::vector<std::string> CompletedReferences(const resource::Descriptor& resource) {
  std::vector<std::string> out;
  if (const char* const* listed = resource.table().completed_references) {
    for (; *listed != nullptr; ++listed) out.emplace_back(*listed);
    return out;
  }
  std::set<const MessageInfo*> visiting;
  CollectReferences(resource.message(), "", visiting, out);
  return out;
}

}  // namespace

// Mirrors the first check of DeriveMethodCommand, which stops the program for a method with
// neither resource nor verb, so test a method here before deriving its command.
bool HasCommand(const client::MethodDescriptor& method) {
  return !method.IsClientStream() && (method.HasResource() || !method.GetVerb().empty());
}

// The noun follows the method's plural setting, so a get and a list of one resource sit under
// different nouns; without a resource it stays empty.
CommandPlace PlaceOf(const client::MethodDescriptor& method) {
  CommandPlace place{SegmentKey(method.GetVerb()), ""};
  if (const resource::Descriptor* resource = method.GetResourceDescriptor()) {
    const resource::TypeName& type = resource->GetResourceTypeName();
    place.noun = SegmentKey(method.IsPlural() ? type.plural : type.singular);
  }
  return place;
}

// Later steps build on earlier ones: the run kind decides whether the response list is checked,
// the body gives the path of the resource's own name, and the update mask must be known before
// slots get their mask paths.
MethodCommand DeriveMethodCommand(const client::MethodDescriptor& method) {
  const object::MethodTable& t = method.table();
  const std::string where = method.GetFullMethodName();
  MethodCommand c;
  c.method = &method;
  c.resource = method.GetResourceDescriptor();
  const std::string& verb = method.GetVerb();
  if (c.resource == nullptr && verb.empty()) {
    utils::Fatal(where + ": the method acts on no resource and has no verb");
  }
  c.request = object::FindMessageInfo(t.request);
  if (c.request == nullptr) utils::Fatal(where + ": no tables for " + t.request);
  // May be nullptr; only the batch and paged kinds, which read a list from the response, insist on
  // it further down.
  c.response = object::FindMessageInfo(t.response);
  CommandPlace place = PlaceOf(method);
  c.verb = std::move(place.verb);
  c.noun = std::move(place.noun);
  // Without a resource there is no body, positional argument or mask to work out, so the fields
  // become flags as they stand and the record is returned early.
  if (c.resource == nullptr) {
    c.kind = method.IsServerStream() ? RunKind::kStream : RunKind::kUnary;
    for (int i = 0; i < c.request->field_count; ++i) {
      c.flag_paths.push_back(c.request->fields[i].proto_name);
    }
    AddTopLevelNames(c.names, *c.request, where);
    if (const char* const* listed = t.request_paths.completed) {
      for (; *listed != nullptr; ++listed) AddSlot(c.names, *c.request, *listed, false, "", where);
    }
    return c;
  }
  const resource::TypeName& type = c.resource->GetResourceTypeName();

  const std::string name_path = t.request_paths.name;
  const std::string collection = t.request_paths.collection;
  c.body = t.request_paths.body;
  const std::string listed = t.response_paths.body;
  // Streaming is tested first, so a list that streams is not paged. A batchGet or list whose
  // option names no response list falls through to a unary call.
  if (method.IsServerStream()) {
    c.kind = RunKind::kStream;
  } else if (verb == "batchGet" && !listed.empty()) {
    c.kind = RunKind::kBatch;
  } else if ((verb == "list" || verb == "search") && !listed.empty()) {
    c.kind = RunKind::kPaged;
  } else {
    c.kind = RunKind::kUnary;
  }
  if (c.kind == RunKind::kBatch || c.kind == RunKind::kPaged) {
    c.items = listed;
    if (c.response == nullptr) utils::Fatal(where + ": no tables for " + t.response);
    const FieldInfo* items = FieldNamed(*c.response, listed);
    // The items are printed as this resource, so the field has to be a list of exactly its message
    // type.
    if (items == nullptr || items->kind != FieldKind::kList ||
        c.resource->full_name() != items->message_type) {
      utils::Fatal(where + ": " + listed + " is no top-level list of " + type.singular);
    }
  }
  // For a body "probe" whose name field is "name" this is "probe.name"; empty without a body.
  const std::string own_name = c.body.empty() ? "" : c.body + "." + c.resource->table().name_field;
  if (!c.body.empty()) {
    const FieldInfo& body = FieldAt(*c.request, c.body, where);
    if (body.kind != FieldKind::kMessage || c.resource->full_name() != body.message_type) {
      utils::Fatal(where + ": " + c.body + " holds no " + type.singular);
    }
  }
  // The empty test comes first because FieldAt stops the program on a path it cannot find. A name
  // path that ends at a list gives false.
  const bool single_name =
      !name_path.empty() && IsSingularName(FieldAt(*c.request, name_path, where));
  // Get and delete take the request's name, create and update the name inside the body; other
  // verbs leave the positional path empty.
  if ((verb == "get" || verb == "delete") && single_name) c.positional = name_path;
  if ((verb == "create" || verb == "update") && !own_name.empty()) c.positional = own_name;

  for (int i = 0; i < c.request->field_count; ++i) {
    const std::string field = c.request->fields[i].proto_name;
    // Catches a positional field at the top level only; a name inside the body is dropped in the
    // loop below.
    if (field == c.positional) continue;
    if (field != c.body) {
      c.flag_paths.push_back(field);
      continue;
    }
    // The body is spread into its fields. A create with the fields parent and probe, where a probe
    // has name and display_name, yields the flags "parent" and "probe.display_name".
    const MessageInfo& r = c.resource->message();
    for (int j = 0; j < r.field_count; ++j) {
      if (std::string_view(r.fields[j].proto_name) == c.resource->table().name_field) continue;
      c.flag_paths.push_back(field + "." + r.fields[j].proto_name);
    }
  }

  const bool update = verb == "update";
  if (update) {
    // The field's name is not enough: it must be a field mask for this very resource, else the
    // update counts as having none.
    if (const FieldInfo* mask = FieldNamed(*c.request, "update_mask");
        mask != nullptr && mask->string_kind == StringKind::kFieldMask &&
        c.resource->full_name() == mask->string_target) {
      c.update_mask = mask->proto_name;
    }
  }
  if (single_name && c.kind != RunKind::kBatch) {
    // A request that addresses one resource by its name alone refers to more than the resource:
    // the probe a test runs on, the target it runs to, a session.
    if (c.body.empty() && collection.empty()) AddTopLevelNames(c.names, *c.request, where);
    // Does nothing when the top-level names just added include this path; it matters for a name
    // path they pass over, such as a parent, and for requests with a body or collection.
    AddSlot(c.names, *c.request, name_path, false, "", where);
  }
  // Only a create lets the ids of the body's name stay "-". The mask path is set only when there
  // is a mask to extend.
  if (!own_name.empty()) {
    AddSlot(c.names, *c.request, own_name, verb == "create",
            c.update_mask.empty() ? "" : c.resource->table().name_field, where);
  }
  if (!collection.empty()) AddSlot(c.names, *c.request, collection, true, "", where);
  if (!c.body.empty()) {
    // Filled for updates alone, the only verb that uses own_flag_keys.
    const std::set<std::string> placing =
        update ? SegmentKeys(*c.resource) : std::set<std::string>();
    for (const std::string& path : CompletedReferences(*c.resource)) {
      // AddSlot may add nothing, for a field kept as given or one that has its slot already.
      // Comparing sizes makes sure that back() is the new slot and not an earlier name.
      const size_t before = c.names.size();
      AddSlot(c.names, *c.request, c.body + "." + path, false, c.update_mask.empty() ? "" : path,
              where);
      if (c.names.size() > before && update) {
        NameSlot& slot = c.names.back();
        slot.update_reference = true;
        slot.own_flag_keys = OwnFlagKeys(slot, placing);
      }
    }
  }
  // Added last, so a path listed here that already has a slot keeps its earlier settings.
  if (const char* const* listed = t.request_paths.completed) {
    for (; *listed != nullptr; ++listed) AddSlot(c.names, *c.request, *listed, false, "", where);
  }
  c.align_name_and_parent = verb == "create" && !own_name.empty() && !collection.empty();

  if (const FieldInfo* view = FieldNamed(*c.request, "view"); view != nullptr) {
    // A field called "view" may be of another type, so the default is set only for the shared view
    // enum; enum_type() is nullptr for a field that is no enum.
    const google::protobuf::FieldDescriptor* d =
        c.request->descriptor()->FindFieldByName(view->proto_name);
    c.view_default = d != nullptr && d->enum_type() != nullptr &&
                     d->enum_type()->full_name() == "quarnel.view.View";
  }
  // Following pages needs both halves: a token to read from the response and a field to send it
  // back in.
  c.pages = c.kind == RunKind::kPaged && FieldNamed(*c.request, "page_token") != nullptr &&
            c.response != nullptr && FieldNamed(*c.response, "next_page_token") != nullptr;
  return c;
}

// Extra paths are relative to the resource, not to a request, and one that the resource lacks
// stops the program.
resource::TableColumns ViewColumns(const resource::Descriptor& resource, int view,
                                   const std::vector<std::string>& extra_paths) {
  object::FieldMask extra(resource.message());
  for (const std::string& path : extra_paths) {
    auto parsed = object::ParseFieldPath(resource.message(), path);
    if (!parsed.ok()) utils::Fatal(parsed.error().Text());
    extra.AppendPath(std::move(parsed).value());
  }
  return resource::ResourceViewColumns(resource.message(), view, extra);
}

}  // namespace quarnel::clipb
