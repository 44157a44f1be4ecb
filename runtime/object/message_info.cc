#include "runtime/object/message_info.h"

#include <google/protobuf/descriptor.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/utils/fatal.h"

namespace quarnel::object {
namespace {

std::vector<const FileInfo*>& Files() {
  static auto* files = new std::vector<const FileInfo*>();
  return *files;
}

// Built on the first lookup, so that registration stays a list append.
struct Index {
  FileIndexer indexer;
  std::unordered_map<std::string_view, const MessageInfo*> by_name;
};

const std::unordered_map<std::string_view, const MessageInfo*>& ByName() {
  static auto* index = new Index();
  index->indexer.CatchUp([](const FileInfo& file) {
    for (int i = 0; i < file.message_count; ++i) {
      index->by_name.emplace(file.messages[i]->full_name, file.messages[i]);
    }
  });
  return index->by_name;
}

}  // namespace

void RegisterFile(const FileInfo* file) { Files().push_back(file); }

const MessageInfo* FindMessageInfo(std::string_view full_name) {
  const auto& by_name = ByName();
  auto it = by_name.find(full_name);
  return it == by_name.end() ? nullptr : it->second;
}

const google::protobuf::Descriptor* MessageInfo::descriptor() const {
  const google::protobuf::Descriptor* d = descriptor_cache.load(std::memory_order_acquire);
  if (d != nullptr) return d;
  d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (d == nullptr) utils::Fatal(std::string("no protobuf descriptor for message ") + full_name);
  descriptor_cache.store(d, std::memory_order_release);
  return d;
}

const MessageInfo* FindMessageInfo(const google::protobuf::Descriptor* descriptor) {
  return descriptor == nullptr ? nullptr : FindMessageInfo(descriptor->full_name());
}

bool IsMessageKind(const FieldInfo& f) {
  return f.kind == FieldKind::kMessage ||
         (f.kind == FieldKind::kList && f.element_kind == FieldKind::kMessage);
}

const MessageInfo& SubInfo(const FieldInfo& f) {
  const MessageInfo* info = FindMessageInfo(f.message_type);
  if (info == nullptr) utils::Fatal(std::string("no tables for message ") + f.message_type);
  return *info;
}

const std::vector<const FileInfo*>& RegisteredFiles() { return Files(); }

}  // namespace quarnel::object
