#include "runtime/object/message_info.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/api.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/generated_message_reflection.h>
#include <google/protobuf/source_context.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/type.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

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
  std::unordered_map<const MessageInfo*, const FileInfo*> file_of;
};

const Index& TheIndex() {
  static auto* index = new Index();
  index->indexer.CatchUp([](const FileInfo& file) {
    for (int i = 0; i < file.message_count; ++i) {
      index->by_name.emplace(file.messages[i]->full_name, file.messages[i]);
      index->file_of.emplace(file.messages[i], &file);
    }
  });
  return *index;
}

// Registers a file with protobuf's pool and message factory, its imports first; once per file,
// safe from any thread (the protobuf code's own first use of the file does the same).
void MakeKnownToProtobuf(const FileInfo& file) {
  if (file.protobuf_table == nullptr) return;
  pb::internal::AssignDescriptors(
      static_cast<const pb::internal::DescriptorTable*>(file.protobuf_table));
}

bool CanHoldAny(const pb::Descriptor* type, std::unordered_set<const pb::Descriptor*>& seen) {
  if (type == nullptr || !seen.insert(type).second) return false;
  if (type->full_name() == "google.protobuf.Any") return true;
  // A Struct's values hold no Any; the other well-known types hold no messages of other files.
  if (IsWellKnownType(type)) return false;
  for (int i = 0; i < type->field_count(); ++i) {
    if (CanHoldAny(type->field(i)->message_type(), seen)) return true;
  }
  return false;
}

}  // namespace

void RegisterFile(const FileInfo* file) { Files().push_back(file); }

const MessageInfo* FindMessageInfo(std::string_view full_name) {
  const auto& by_name = TheIndex().by_name;
  auto it = by_name.find(full_name);
  return it == by_name.end() ? nullptr : it->second;
}

const google::protobuf::Descriptor* MessageInfo::descriptor() const {
  const google::protobuf::Descriptor* d = descriptor_cache.load(std::memory_order_acquire);
  if (d != nullptr) return d;
  const auto& file_of = TheIndex().file_of;
  if (auto it = file_of.find(this); it != file_of.end()) MakeKnownToProtobuf(*it->second);
  d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (d == nullptr) utils::Fatal(std::string("no protobuf descriptor for message ") + full_name);
  descriptor_cache.store(d, std::memory_order_release);
  return d;
}

const pb::Descriptor* FindDescriptor(const std::string& full_name) {
  if (const MessageInfo* info = FindMessageInfo(full_name)) return info->descriptor();
  return pb::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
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

void MakeEveryFileKnownToProtobuf() {
  static FileIndexer known;
  known.CatchUp(MakeKnownToProtobuf);
}

bool PrepareForAny(const pb::Descriptor* type) {
  if (type == nullptr) return false;
  static std::mutex mu;
  static auto* holds_any = new std::unordered_map<const pb::Descriptor*, bool>();
  bool can;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = holds_any->find(type);
    if (it == holds_any->end()) {
      std::unordered_set<const pb::Descriptor*> seen;
      it = holds_any->emplace(type, CanHoldAny(type, seen)).first;
    }
    can = it->second;
  }
  if (can) MakeEveryFileKnownToProtobuf();
  return can;
}

}  // namespace quarnel::object
