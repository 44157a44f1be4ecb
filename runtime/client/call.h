// Calls of any method of the schemas over a gRPC channel, with the request's and response's
// messages given through the protobuf interface, request headers and captured response headers.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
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
// checked and canonicalised; an answer that does not decode, or holds a text that does not parse,
// fails INTERNAL "the response does not decode as <type>[: <the parser's reason>]". The server's
// initial metadata is stored in `response_headers`. On an error `response` is left empty.
utils::MaybeError UnaryCall(grpc::Channel& channel, const std::string& method,
                            const Metadata& request_headers,
                            const google::protobuf::Message& request,
                            google::protobuf::Message* response, Metadata* response_headers);

// One server-streaming call of `method`: opening it sends the request as the stream's one message
// and closes the sending side; each Recv hands out the next response, its string-backed fields
// checked and canonicalised as a unary answer's are, until the end of the stream or a status.
class ServerStream {
 public:
  static utils::Result<std::unique_ptr<ServerStream>> Open(
      grpc::Channel& channel, const std::string& method, const Metadata& request_headers,
      const google::protobuf::Message& request);
  ~ServerStream();

  // Reads the next response into `response`: true; false at the end of the stream; the status
  // error (CANCELLED among them) otherwise, `response` then left empty. After the end or an error
  // every call answers the same.
  utils::Result<bool> Recv(google::protobuf::Message* response);
  // The server's initial metadata, waiting for it when needed.
  Metadata Headers();
  // Ends the call from the client's side; a Recv waiting then answers CANCELLED.
  void Cancel() { context_.TryCancel(); }

 private:
  ServerStream() = default;
  struct Reader;

  std::string method_;
  grpc::ClientContext context_;
  std::unique_ptr<Reader> reader_;
  std::optional<utils::Result<bool>> done_;
  bool headers_received_ = false;
};

}  // namespace quarnel::client
