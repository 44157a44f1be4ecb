// The tables the generator emits for every schema message, and the registry that finds them by
// the message's full protobuf name. The families of the runtime read fields through these tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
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
  int selector;                  // position in declaration order, from 0
  int number;                    // field number
  const char* proto_name;        // the path text: the schema name, in snake case where the schema
                                 // declares it in camel case (see utils::PathName)
  const char* const* spellings;  // accepted path spellings, path text first; ends with nullptr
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
                                // joined by line breaks, paragraphs parted by an empty line
  bool usage_as_written = false;  // the comment is the usage text of the field's flag line by
                                  // line; else its paragraphs are broken anew
  // A request's name or reference that commands neither complete nor give segment flags.
  bool no_segment_flags = false;
  // A response field whose value table output never clips.
  bool whole_in_tables = false;
  // The validation rules once decoded (owned by the validation runtime), so that checking a
  // record neither decodes them again nor takes a lock.
  mutable std::atomic<const void*> rules_cache{nullptr};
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

// One step of an id rule: from `min` to `max` characters of one class.
struct IdRuleItem {
  uint64_t ascii[2];  // bit c % 64 of ascii[c / 64]: the ASCII character c is in the class
  bool any;           // every character but a line break; `ascii` is then unused
  uint16_t min;
  uint16_t max;
};

// The rule an id of one name segment follows, compiled by the generator from the expression the
// schema states ("[\w][\w.-]{0,127}": a word character, then up to 127 word characters, dots or
// hyphens). Lengths count characters; an invalid UTF-8 byte counts as one.
struct IdRule {
  const char* expression;
  const IdRuleItem* items;
  int item_count;
};

// A name pattern and the id rule of each of its segments, outermost first, the own id last.
struct NamePatternInfo {
  const char* text;  // "projects/{project}/regions/{region}/probes/{probe}"
  const IdRule* const* segment_rules;
};

// What the schema says of a resource message: its type name, collection and name patterns.
struct ResourceTable {
  const char* singular;             // "ProbingTarget"
  const char* plural;               // "ProbingTargets"
  const char* collection;           // "probingTargets"
  const char* domain;               // the service domain of the resource type
  const char* version;              // "v1alpha2"
  const char* name_field;           // "name"
  const NamePatternInfo* patterns;  // in schema order
  int pattern_count;
  const char* const* parents;  // parent resource types; ends with nullptr
  const ResourceView* views;
  int view_count;
  // The references commands complete, in order (ends with nullptr); null when the schema lists
  // none.
  const char* const* completed_references = nullptr;
  int default_page_size = 0;  // of the type's pagers when none is asked for; 0: the usual one
};

struct MessageInfo {
  const char* full_name;  // "ovex.types.MultiRegionPolicy.CriteriaForDisabledSync"
  const char* n_name;     // "MultiRegionPolicy_CriteriaForDisabledSync"
  const char* p_name;     // "MultiRegionPolicyCriteriaForDisabledSync"
  bool has_families;      // field paths, masks and object extensions exist
  const FieldInfo* fields;
  int field_count;
  const ResourceTable* resource = nullptr;  // set for resource messages
  const char* change_of = "";               // for change records: the resource's full name
  // The protobuf descriptor, found by name on first use (its file made known to protobuf then):
  // building descriptors is left until a message is used, so that starting stays cheap.
  mutable std::atomic<const google::protobuf::Descriptor*> descriptor_cache{nullptr};

  const FieldInfo& field(int selector) const { return fields[selector]; }
  const google::protobuf::Descriptor* descriptor() const;
};

// Where a request or response carries the resource a method acts on (dotted field paths).
struct ResourcePaths {
  const char* name;        // the resource name (or names)
  const char* body;        // the resource body (or bodies)
  const char* collection;  // the parent collection
  // Further names a request's commands complete, in order (ends with nullptr); null for none.
  const char* const* completed = nullptr;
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
  // The protobuf code's table of the file (a google::protobuf::internal::DescriptorTable).
  // Holding its address keeps that code in the program. The program's schemas are made known to
  // protobuf's pool when first used rather than before main (the build takes the protobuf code's
  // registration at start-up out): the first lookup of a message of the file registers it with
  // its imports.
  const void* protobuf_table = nullptr;
};

// Adds a schema file's tables. Called by the generated registration, once per file, on the
// starting thread before commands run; a file registered after the first lookup is found too.
void RegisterFile(const FileInfo* file);

// The tables of a message by full name, or nullptr.
const MessageInfo* FindMessageInfo(std::string_view full_name);
const MessageInfo* FindMessageInfo(const google::protobuf::Descriptor* descriptor);
// The protobuf descriptor of a message type by full name: a schema's through its tables, any
// other (protobuf's own types) from protobuf's pool; nullptr when neither knows it.
const google::protobuf::Descriptor* FindDescriptor(const std::string& full_name);

// Whether a message type is one of protobuf's own (package google.protobuf): the well-known types,
// which have JSON forms of their own and no tables.
bool IsWellKnownType(const google::protobuf::Descriptor* descriptor);

// Whether a field holds messages: a message field or a list of them.
bool IsMessageKind(const FieldInfo& f);
// The tables of the (element) message type of a field that holds messages; the program stops
// when they were never registered.
const MessageInfo& SubInfo(const FieldInfo& f);

// The registered files, in registration order (a file's imports before the file).
const std::vector<const FileInfo*>& RegisteredFiles();

// Makes every registered schema known to protobuf's pool and message factory, as the pool
// needs before it can find a type by name that nothing has used yet: a type named only in an Any,
// or a search of the pool as a whole. Other lookups go through MessageInfo::descriptor(), which
// makes known only the message's own file and its imports.
void MakeEveryFileKnownToProtobuf();
// Calls MakeEveryFileKnownToProtobuf() when a message of the type can hold an Any, whose type
// protobuf's JSON reader and writer, its comparison and its text form find by name in the pool;
// whether it can.
bool PrepareForAny(const google::protobuf::Descriptor* type);

// Keeps an index up to date with the registered files: CatchUp calls `add` for each file
// registered since its last call, in order. Indexes built on first use stay correct when a
// schema registers later, and a lookup that finds nothing new takes no lock.
class FileIndexer {
 public:
  template <typename Add>
  void CatchUp(Add&& add) {
    const auto& files = RegisteredFiles();
    if (seen_.load(std::memory_order_acquire) == files.size()) return;
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = seen_.load(std::memory_order_relaxed); i < files.size(); ++i) add(*files[i]);
    seen_.store(files.size(), std::memory_order_release);
  }

 private:
  std::mutex mu_;
  std::atomic<size_t> seen_{0};
};

}  // namespace quarnel::object
