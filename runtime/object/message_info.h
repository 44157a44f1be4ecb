// The tables the generator emits for every schema message, and the registry that finds them by
// the message's full protobuf name. The families of the runtime read fields through these tables.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
}  // namespace google::protobuf

namespace quarnel::object {

// How the families treat a field's value.
enum class FieldKind : uint8_t {
  kNone,            // no element (the element kind of a field that is not a list or a map)
  kScalar,          // string, bool, integers, floating point, enumerations
  kBytes,           // byte strings
  kName,            // string-backed name, reference, parent name or parent reference
  kOptionalObject,  // well-known and other plain messages, filters, order-bys, cursors, typed masks
  kMessage,         // a message that has the families itself
  kList,            // repeated field; see the element kind
  kMap,             // map with string keys; the element kind is the value's
};

// The kind of a string-backed field: the member of the field-type option that is set.
enum class StringKind : uint8_t {
  kNone = 0,
  kName = 1,
  kReference = 2,
  kFilter = 3,
  kPageToken = 4,
  kOrderBy = 5,
  kFieldMask = 6,
  kParentName = 7,
  kParentReference = 8,
};

// How a list field merges. A rule present with no member set merges as if none were given.
struct ListMergeRule {
  bool present = false;
  const char* key_field = "";
  bool replace = false;
  bool sorted = false;
};

struct FieldInfo {
  int selector;  // position in declaration order, from 0
  int number;    // field number
  const char* proto_name;
  const char* const* spellings;  // accepted path spellings, proto name first; ends with nullptr
  const char* lower_camel;       // the name's form in JSON paths
  FieldKind kind;
  FieldKind element_kind;  // for lists and maps
  int oneof_index;         // -1 when the field is not a oneof member
  StringKind string_kind;
  const char* string_target;  // full name of the resource message a string-backed field or
                              // typed mask refers to
  bool output_only;
  ListMergeRule merge;
  const char* message_type;     // full name of the (element) message type, else ""
  std::string_view validation;  // serialized quarnel.validate.FieldRules; empty when none
  const char* comment = "";     // the field's leading comment in the schema, its lines trimmed and
                                // joined by blanks; the usage text of the field's flag
};

// A column of a resource view: a field path and the title the schema gives it ("" when none).
struct ViewField {
  const char* path;
  const char* title;
};

struct ResourceView {
  int view;  // a quarnel.view.View number
  const ViewField* fields;
  int field_count;
};

// What the schema says of a resource message: its type name, collection and name patterns.
struct ResourceTable {
  const char* singular;         // "ProbingTarget"
  const char* plural;           // "ProbingTargets"
  const char* collection;       // "probingTargets"
  const char* domain;           // the service domain of the resource type
  const char* version;          // "v1alpha2"
  const char* name_field;       // "name"
  const char* id_pattern;       // the own id rule; "" for the default rule
  const char* const* patterns;  // name patterns in schema order; ends with nullptr
  const char* const* parents;   // parent resource types; ends with nullptr
  const ResourceView* views;
  int view_count;
};

struct MessageInfo {
  const char* full_name;  // "ovex.types.MultiRegionPolicy.CriteriaForDisabledSync"
  const char* n_name;     // "MultiRegionPolicy_CriteriaForDisabledSync"
  const char* p_name;     // "MultiRegionPolicyCriteriaForDisabledSync"
  bool has_families;      // field paths, masks and object extensions exist
  const FieldInfo* fields;
  int field_count;
  const google::protobuf::Descriptor* (*descriptor)();
  const ResourceTable* resource = nullptr;  // set for resource messages
  const char* change_of = "";               // for change records: the resource's full name

  const FieldInfo& field(int selector) const { return fields[selector]; }
};

// Where a request or response carries the resource a method acts on (dotted field paths).
struct ResourcePaths {
  const char* name;        // the resource name (or names)
  const char* body;        // the resource body (or bodies)
  const char* collection;  // the parent collection
};

struct MethodTable {
  const char* name;     // "GetProbe"
  const char* request;  // full message names
  const char* response;
  bool client_stream;
  bool server_stream;
  const char* resource;  // the resource type the method acts on; "" for none
  const char* verb;      // "get", "batchGet", "listMy"...
  bool collection;
  bool plural;
  ResourcePaths request_paths;
  ResourcePaths response_paths;
};

struct ServiceTable {
  const char* name;     // "ProbeService"
  const char* package;  // "ovex.sentrel.v1alpha2"
  const char* domain;   // the service's host domain; "" when the schema names none
  const char* version;  // "v1alpha2"
  const MethodTable* methods;
  int method_count;
};

struct FileInfo {
  const char* path;
  const MessageInfo* const* messages;
  int message_count;
  const ServiceTable* const* services = nullptr;
  int service_count = 0;
};

// Adds a schema file's tables. Called by the generated registration, once per file, on the
// starting thread before any lookup.
void RegisterFile(const FileInfo* file);

// The tables of a message by full name, or nullptr.
const MessageInfo* FindMessageInfo(std::string_view full_name);
const MessageInfo* FindMessageInfo(const google::protobuf::Descriptor* descriptor);

// Whether a field holds messages: a message field or a list of them.
bool IsMessageKind(const FieldInfo& f);
// The tables of the (element) message type of a field that holds messages; the program stops
// when they were never registered.
const MessageInfo& SubInfo(const FieldInfo& f);

// The registered files, in registration order.
const std::vector<const FileInfo*>& RegisteredFiles();

}  // namespace quarnel::object
