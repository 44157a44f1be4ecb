// Completes resource names that a user did not give whole: missing ids come from per-segment
// flags ("--project", "--region"...), then from the active context's default values, else the
// wildcard "-". One provider per command tree; every flag of one segment key in the tree shares
// one cell.
#pragma once

#include <google/protobuf/descriptor.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/resource/name.h"
#include "runtime/utils/error.h"

namespace quarnel::clipb {

// The kebab-case key of a segment name: "probeGroup", "ProbeGroup" and "probe_group" give
// "probe-group".
std::string SegmentKey(std::string_view name);
// "probeGroup" gives "ProbeGroup".
std::string UpperCamelWords(std::string_view name);

class NameProvider {
 public:
  // A segment flag to register on a leaf command, bound to the tree's cell of its key.
  struct SegmentFlag {
    std::string name;   // the segment key
    std::string usage;  // the segment name in upper camel case
    std::shared_ptr<std::string> cell;
  };

  // `defaults`: the active context's default values (keys in any case style).
  explicit NameProvider(const std::map<std::string, std::string>& defaults);

  // The segment flags of a request type: one per segment of every name-typed field, walking
  // singular message fields by type, each segment once. Every cell handed out is reset to "".
  std::vector<SegmentFlag> SegmentFlagsFor(const google::protobuf::Descriptor& request);

  // The value a flag of the key received ("" when none).
  std::shared_ptr<std::string> Cell(const std::string& key);

  // Completes a name that is not specified: each missing id from its flag, else the context,
  // else "-", within the pattern that the given values fit best. A name whose pattern the type
  // lacks is refused and left as it is.
  utils::MaybeError FillName(resource::Name& name) const;
  utils::MaybeError FillParentName(resource::ParentName& name) const;

  // Whether a flag of one of the segment keys received a value.
  bool AnyFlagGiven(const std::vector<std::string>& keys) const;

 private:
  struct Candidate {
    resource::NameSegments segments;
    int by_flags = 0;
    int by_context = 0;
  };
  template <typename N>
  std::optional<resource::NameSegments> Choose(const N& name, bool full) const;

  std::map<std::string, std::shared_ptr<std::string>> from_flags_;
  std::map<std::string, std::string> from_context_;
};

}  // namespace quarnel::clipb
