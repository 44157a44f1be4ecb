// API and method descriptors of every gRPC service of the schemas, and the registry that finds
// them by full gRPC name ("/ovex.sentrel.v1alpha2.TagService", ".../TagService/GetTag").
#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/object/message_info.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/name.h"

namespace quarnel::client {

class ApiDescriptor;

// Reads the resource names a request or response message of a method carries, from the fields the
// method's option names. Three results are told apart: none (the option names no field of that
// kind, or the method has no resource), an empty name or list (the field exists but holds
// nothing), and the names held.
class MethodMsgHandle {
 public:
  MethodMsgHandle(const resource::Descriptor* resource, const char* message_type,
                  const object::ResourcePaths& paths)
      : resource_(resource), message_type_(message_type), paths_(paths) {}
  // The one resource name the message addresses or carries: a singular name field, or the name
  // of a singular resource or change body.
  std::optional<resource::Name> ExtractResourceName(const google::protobuf::Message& msg) const;
  // The names of a list of names, resources or changes (a change without a case is skipped).
  std::optional<std::vector<resource::Name>> ExtractResourceNames(
      const google::protobuf::Message& msg) const;
  // The collection (parent) the message addresses.
  std::optional<resource::ParentName> ExtractCollectionName(
      const google::protobuf::Message& msg) const;

 private:
  // A message of another type than the handle's is a programming error that stops the program.
  void CheckType(const google::protobuf::Message& msg) const;

  const resource::Descriptor* resource_;
  const char* message_type_;
  object::ResourcePaths paths_;
};

class MethodDescriptor {
 public:
  MethodDescriptor(const ApiDescriptor& api, const object::MethodTable& table);

  const ApiDescriptor& GetApiDescriptor() const { return *api_; }
  const std::string& GetApiName() const;
  std::string GetFullMethodName() const;
  const std::string& GetMethodName() const { return name_; }
  const std::string& GetProtoPkgName() const;
  const std::string& GetServiceDomain() const;
  const std::string& GetServiceVersion() const;
  // The resource type the method acts on, or nullptr.
  const resource::Descriptor* GetResourceDescriptor() const { return resource_; }
  bool HasResource() const { return resource_ != nullptr; }
  const std::string& GetVerb() const { return verb_; }
  bool IsClientStream() const { return table_->client_stream; }
  bool IsServerStream() const { return table_->server_stream; }
  bool IsUnary() const { return !IsClientStream() && !IsServerStream(); }
  bool IsCollection() const { return table_->collection; }
  bool IsPlural() const { return table_->plural; }
  bool RequestHasResourceBody() const { return table_->request_paths.body[0] != '\0'; }
  std::unique_ptr<google::protobuf::Message> NewEmptyClientMsg() const;
  std::unique_ptr<google::protobuf::Message> NewEmptyServerMsg() const;
  const MethodMsgHandle& GetClientMsgReflectHandle() const { return request_; }
  const MethodMsgHandle& GetServerMsgReflectHandle() const { return response_; }
  // The generated table: the request and response types and the paths the method option names.
  const object::MethodTable& table() const { return *table_; }

 private:
  const ApiDescriptor* api_;
  const object::MethodTable* table_;
  std::string name_;
  std::string verb_;
  const resource::Descriptor* resource_;
  MethodMsgHandle request_;
  MethodMsgHandle response_;
};

class ApiDescriptor {
 public:
  explicit ApiDescriptor(const object::ServiceTable& table);

  const std::vector<const MethodDescriptor*>& AllMethodDescriptors() const { return method_ptrs_; }
  const std::string& GetApiName() const { return name_; }
  std::string GetFullAPIName() const { return "/" + package_ + "." + name_; }
  const std::string& GetProtoPkgName() const { return package_; }
  const std::string& GetServiceDomain() const { return domain_; }
  const std::string& GetServiceVersion() const { return version_; }

 private:
  std::string name_, package_, domain_, version_;
  std::vector<std::unique_ptr<MethodDescriptor>> methods_;
  std::vector<const MethodDescriptor*> method_ptrs_;
};

// The descriptors of every service of the registered schemas, by full name, made on first use.
const ApiDescriptor* FindApiDescriptor(std::string_view full_api_name);
const MethodDescriptor* FindMethodDescriptor(std::string_view full_method_name);
// The services of a protobuf package ("ovex.sentrel.v1alpha2"), in registration order.
std::vector<const ApiDescriptor*> ApiDescriptorsOfPackage(std::string_view package);

}  // namespace quarnel::client
