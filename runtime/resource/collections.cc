/*
 * Stores resources and change records under text built from a name's pattern and ids, so that
 * separate Name objects of equal value reach the same entry. Set finds the name through NameOf,
 * while Get and Delete build the key straight from the name they are given.
 */
#include "runtime/resource/collections.h"

#include <google/protobuf/descriptor.h>

#include "runtime/resource/change.h"
#include "runtime/utils/fatal.h"

namespace quarnel::resource {

namespace pb = google::protobuf;

// The separator keeps ids apart: "a", "bc" and "ab", "c" give different keys. The null name has a
// key of its own, a single NUL.
std::string NameKey(const Name& name) {
  if (name.is_null()) return std::string(1, '\0');
  std::string key = name.pattern();
  for (const auto& [k, id] : name.GetIdParts()) key += '\x1f' + id;
  return key;
}

std::optional<Name> ResourceMap::NameOf(const pb::Message& item) const {
  if (item.GetDescriptor() == d_->message().descriptor()) {
    const pb::FieldDescriptor* f =
        item.GetDescriptor()->FindFieldByName(d_->GetNameDescriptor().field_path);
    if (f == nullptr || !item.GetReflection()->HasField(item, f)) return std::nullopt;
    auto name = d_->ParseResourceName(item.GetReflection()->GetString(item, f));
    if (!name.ok()) return std::nullopt;
    return std::move(name).value();
  }
  if (ChangedResourceType(item.GetDescriptor()) == d_) return GetChangedName(&item);
  utils::Fatal("a " + item.GetDescriptor()->full_name() + " cannot go into a map of " +
               d_->full_name());
}

void ResourceMap::Set(Item item) {
  if (item == nullptr) return;
  // Items without a usable name share the null key, so a later one replaces the one before.
  Name name = NameOf(*item).value_or(Name::Null(*d_));
  std::string key = NameKey(name);
  items_.insert_or_assign(std::move(key), std::make_pair(std::move(name), std::move(item)));
}

ResourceMap::Item ResourceMap::Get(const Name& name) const {
  auto it = items_.find(NameKey(name));
  return it == items_.end() ? nullptr : it->second.second;
}

void ResourceMap::Delete(const Name& name) { items_.erase(NameKey(name)); }

void ResourceMap::ForEach(const std::function<bool(const Name&, const Item&)>& visit) const {
  for (const auto& [key, entry] : items_) {
    if (!visit(entry.first, entry.second)) return;
  }
}

}  // namespace quarnel::resource
