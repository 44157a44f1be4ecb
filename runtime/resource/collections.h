// Maps of resources and of change records keyed by the value of a name (its pattern and ids),
// as the query results and the watch handling use them. Lists are plain vectors.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "runtime/resource/descriptor.h"
#include "runtime/resource/name.h"

namespace quarnel::resource {

// The key of a name's value: its pattern and every id.
std::string NameKey(const Name& name);

class ResourceMap {
 public:
  using Item = std::shared_ptr<const google::protobuf::Message>;
  explicit ResourceMap(const Descriptor& descriptor) : d_(&descriptor) {}

  // Stores the item under its name (a resource under its name field, a change record under
  // its changed name); an item without a name is stored under the null name.
  void Set(Item item);
  Item Get(const Name& name) const;
  void Delete(const Name& name);
  size_t Length() const { return items_.size(); }
  // Calls `visit` per entry, in no fixed order, until it answers false.
  void ForEach(const std::function<bool(const Name&, const Item&)>& visit) const;

 private:
  std::optional<Name> NameOf(const google::protobuf::Message& item) const;
  const Descriptor* d_;
  std::map<std::string, std::pair<Name, Item>> items_;
};

}  // namespace quarnel::resource
