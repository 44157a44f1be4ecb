#include "runtime/object/message_info.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/api.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/source_context.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/type.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/utils/fatal.h"

namespace quarnel::object {
namespace {

namespace pb = google::protobuf;

// An Any may hold any well-known type, whether or not a schema of the program names it, and JSON
// finds it by its type URL. A static link keeps only the protobuf files something refers to, so
// every well-known file is referred to here (registration always links this file), to be known
// as it is when protobuf is a shared library.
[[gnu::used]] constexpr const pb::Descriptor* (*kWellKnownTypes[])() = {
    &pb::Any::descriptor,
    &pb::Api::descriptor,
    &pb::FileDescriptorProto::descriptor,
    &pb::Duration::descriptor,
    &pb::Empty::descriptor,
    &pb::FieldMask::descriptor,
    &pb::SourceContext::descriptor,
    &pb::Struct::descriptor,
    &pb::Timestamp::descriptor,
    &pb::Type::descriptor,
    &pb::Int32Value::descriptor};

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

bool IsWellKnownType(const pb::Descriptor* descriptor) {
  return descriptor->file()->package() == "google.protobuf";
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
