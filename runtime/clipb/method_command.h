// The command of one method of a service, derived from the schemas alone: the method's option
// (verb, resource, plural, where its messages carry names, bodies and collections), its request
// and response messages and the resource's options (name patterns, views, completed references).
// Every command of every tree is one of these records, the standard methods of a resource as much
// as the operations on one (a test run through a probe) and the methods bound to no resource;
// nothing is written per resource or per method.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/client/registry.h"
#include "runtime/object/field_path.h"
#include "runtime/object/message_info.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/view_mask.h"
#include "runtime/utils/error.h"

namespace quarnel::clipb {

// How a command calls its method and prints what comes back.
enum class RunKind {
  kUnary,   // one call; the response is printed as one entry (get, create, update, delete, other
            // verbs such as listMy)
  kBatch,   // one call; each resource of the response's list is printed (batchGet)
  kPaged,   // one call per page while JSON output follows the next-page tokens (list, search)
  kStream,  // a server stream; each message is printed as it comes (watch)
};

// A name, parent or reference of the request that the command completes from the name-segment
// flags and the context defaults.
struct NameSlot {
  std::string path;   // in the request: "name", "parent", "probe.spec.home"
  std::string label;  // what errors call it: the path in kebab case, "/" between segments
  const resource::Descriptor* type;
  bool parent;            // a parent name or parent reference (else a name or reference)
  bool reference;         // errors speak of a "reference" (else of a "name")
  bool accept_wildcards;  // completed ids may stay "-" (else the value must be fully qualified)
  std::string mask_path;  // update: the path of the resource the mask gains when it is filled
  // An update's reference in the body: completed only when it is given or the flag of its own
  // last id gives one (a context default, or a flag that only places the updated resource, would
  // change the resource unasked); once completed it joins the mask, a mask the user gave too.
  bool update_reference = false;
  // The segment keys whose flag gives an update's absent reference: the last id of each of its
  // patterns, less the keys of the updated resource's own name, whose flags place the resource
  // (an area's hierarchy shares "admin-area" with the area, a profile's source project "project").
  std::vector<std::string> own_flag_keys = {};
};

struct MethodCommand {
  const client::MethodDescriptor* method;
  const resource::Descriptor* resource;  // nullptr for a method bound to no resource
  const object::MessageInfo* request;
  const object::MessageInfo* response;  // nullptr for a response without tables (Empty)
  std::string verb;                     // "batch-get"
  // "probe", or "probes" for a plural method; "" for a method bound to no resource, whose command
  // sits directly in the tree under the name of its verb.
  std::string noun;
  RunKind kind;
  // The request fields that flags fill, in registration order: every top-level field, the body
  // given as its fields but its own name, and no field that the positional argument fills.
  std::vector<std::string> flag_paths;
  // Where a positional name or id goes ("name", or the body's "probe.name"); "" when a positional
  // argument is accepted and ignored.
  std::string positional;
  // The body holding the resource ("probe"); "".
  std::string body;
  // What completion fills, in order, each name once: the name, the body's name, the collection,
  // the body's references, then the request's further names that the method option lists. A
  // request that addresses one resource by its name alone (or a method bound to none) first takes
  // every name and reference at its top level, in declaration order. A field the schema keeps as
  // given has no slot.
  std::vector<NameSlot> names;
  // A create: a parent and a body name that are not given are made from each other first.
  bool align_name_and_parent = false;
  // An update's mask of the fields to change ("update_mask"); "".
  std::string update_mask;
  // The request has a view, which the command sets to BASIC when none was given.
  bool view_default = false;
  // The response's list of resources (batch and paged kinds); "".
  std::string items;
  // The response's and request's page tokens: paging is possible.
  bool pages = false;
  // What the schemas cannot say of a request: a check of the built request (from flags or a
  // document) before it is sent, whose error refuses it; none when unset.
  std::function<utils::MaybeError(const google::protobuf::Message& request)> check;
};

// Whether a method gets a command of its own: its client does not stream, and it acts on a
// resource or its option gives it a verb.
bool HasCommand(const client::MethodDescriptor& method);

// Where the command of a method that has one sits: its verb in kebab case, and its noun ("" for a
// method bound to no resource), as DeriveMethodCommand gives them; made from the method's tables
// alone, without reading the schemas of its messages.
struct CommandPlace {
  std::string verb;
  std::string noun;
};
CommandPlace PlaceOf(const client::MethodDescriptor& method);

// The command of a method that has one. A method option that names a field the messages lack is
// a mistake of the schemas that stops the program.
MethodCommand DeriveMethodCommand(const client::MethodDescriptor& method);

// The columns of resources read with a view (a quarnel.view.View number) and extra paths: the
// schema's list for the view (NAME, or BASIC where the resource has one) with its titles, then
// one column per extra path titled after its last segment; FULL, or no list and no extra path,
// gives every top-level field.
resource::TableColumns ViewColumns(const resource::Descriptor& resource, int view,
                                   const std::vector<std::string>& extra_paths);

}  // namespace quarnel::clipb
