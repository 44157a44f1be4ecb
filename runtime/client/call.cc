#include "runtime/client/call.h"

#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_method.h>

#include "runtime/object/string_backed.h"
#include "runtime/utils/text.h"

namespace quarnel::client {

namespace pb = google::protobuf;

utils::Error StatusError(const grpc::Status& status) {
  return utils::Error::Status(static_cast<int>(status.error_code()), status.error_message());
}

utils::MaybeError CheckHeaders(const Metadata& headers) {
  for (const auto& [name, values] : headers) {
    const bool binary = name.size() > 4 && name.compare(name.size() - 4, 4, "-bin") == 0;
    bool valid = !name.empty() && name.rfind("grpc-", 0) != 0;
    for (char c : name) {
      valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                        c == '.');
    }
    if (!valid) return utils::Error::Plain("invalid request header name " + utils::GoQuote(name));
    for (const std::string& value : values) {
      for (char c : value) {
        if (!binary &&
            (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)) {
          return utils::Error::Plain("invalid value of request header " + utils::GoQuote(name) +
                                     ": " + utils::GoQuote(value));
        }
      }
    }
  }
  return std::nullopt;
}

utils::MaybeError UnaryCall(grpc::Channel& channel, const std::string& method,
                            const Metadata& request_headers, const pb::Message& request,
                            pb::Message* response, Metadata* response_headers) {
  if (auto err = CheckHeaders(request_headers)) return err;
  grpc::ClientContext context;
  for (const auto& [name, values] : request_headers) {
    for (const std::string& value : values) context.AddMetadata(name, value);
  }
  const grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
  const grpc::Status status = grpc::internal::BlockingUnaryCall<pb::Message, pb::Message>(
      &channel, rpc, &context, request, response);
  if (response_headers != nullptr) {
    for (const auto& [name, value] : context.GetServerInitialMetadata()) {
      (*response_headers)[std::string(name.data(), name.size())].emplace_back(value.data(),
                                                                              value.size());
    }
  }
  if (!status.ok()) return StatusError(status);
  if (auto err = object::NormalizeStringBackedFields(*response)) return err;
  return std::nullopt;
}

}  // namespace quarnel::client
