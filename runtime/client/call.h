// Calls of any method of the schemas over a gRPC channel, with the request's and response's
// messages given through the protobuf interface, request headers and captured response headers.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/utils/error.h"

namespace quarnel::client {

using Metadata = std::map<std::string, std::vector<std::string>>;

// A status of the transport as an error ("rpc error: code = ... desc = ...").
utils::Error StatusError(const grpc::Status& status);

// Request header names must be lower-case letters, digits, "-", "_" or "." (and not begin with
// "grpc-"); values printable ASCII unless the name ends in "-bin".
utils::MaybeError CheckHeaders(const Metadata& headers);

// One unary call of `method` ("/package.Service/Method"). The response's string-backed fields are
// checked and canonicalised; the server's initial metadata is stored in `response_headers`.
utils::MaybeError UnaryCall(grpc::Channel& channel, const std::string& method,
                            const Metadata& request_headers,
                            const google::protobuf::Message& request,
                            google::protobuf::Message* response, Metadata* response_headers);

}  // namespace quarnel::client
