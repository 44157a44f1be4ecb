#include "runtime/client/call.h"

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/sync_stream.h>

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
          // The value is left out: it may be a credential.
          return utils::Error::Plain("invalid value of request header " + utils::GoQuote(name));
        }
      }
    }
  }
  return std::nullopt;
}

namespace {

void AddHeaders(grpc::ClientContext& context, const Metadata& headers) {
  for (const auto& [name, values] : headers) {
    for (const std::string& value : values) context.AddMetadata(name, value);
  }
}

Metadata ServerHeaders(const grpc::ClientContext& context) {
  Metadata out;
  for (const auto& [name, value] : context.GetServerInitialMetadata()) {
    out[std::string(name.data(), name.size())].emplace_back(value.data(), value.size());
  }
  return out;
}

// A message that does not decode is the server's fault, a status error like any other. gRPC's own
// decoding cannot be used: it reports a unary answer that does not decode as UNIMPLEMENTED "No
// message returned", and a stream item that does not decode as the stream's end, after which
// finishing the call waits forever when the server sent more. A name or a mask that does not parse
// is the same fault: the parser's INVALID_ARGUMENT would tell the user their request was refused.
// On an error nothing of the answer is left behind.
utils::MaybeError Decode(grpc::ByteBuffer& bytes, pb::Message& response) {
  const auto failed = [&response](const std::string& reason) {
    response.Clear();
    return utils::Error::Status(
        static_cast<int>(grpc::StatusCode::INTERNAL),
        "the response does not decode as " + response.GetDescriptor()->full_name() + reason);
  };
  grpc::ProtoBufferReader reader(&bytes);
  if (!reader.status().ok() || !response.ParseFromZeroCopyStream(&reader)) return failed("");
  if (auto err = object::NormalizeStringBackedFields(response)) {
    return failed(": " + err->Message());
  }
  return std::nullopt;
}

}  // namespace

utils::MaybeError UnaryCall(grpc::Channel& channel, const std::string& method,
                            const Metadata& request_headers, const pb::Message& request,
                            pb::Message* response, Metadata* response_headers) {
  if (auto err = CheckHeaders(request_headers)) return err;
  grpc::ClientContext context;
  AddHeaders(context, request_headers);
  const grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
  // The answer is read as a stream would be, so that a second message is seen: gRPC's own unary
  // call leaves it unread and then waits without end for the status behind it.
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(&channel, rpc, &context,
                                                                    request));
  // The headers are taken before any message is asked for: a call that the connection refuses
  // on its headers (a compression it does not take) then fails before a message that came with
  // them is inflated.
  reader->WaitForInitialMetadata();
  grpc::ByteBuffer bytes, another;
  const bool answered = reader->Read(&bytes);
  const bool twice = answered && reader->Read(&another);
  if (twice) context.TryCancel();
  grpc::Status status = reader->Finish();
  if (twice) {
    status = grpc::Status(grpc::StatusCode::INTERNAL,
                          "the server sent more than one response to a unary call");
  } else if (status.ok() && !answered) {
    status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "No message returned for unary request");
  }
  if (response_headers != nullptr) {
    for (auto& [name, values] : ServerHeaders(context)) {
      auto& into = (*response_headers)[name];
      into.insert(into.end(), values.begin(), values.end());
    }
  }
  // A failed call leaves nothing of the answer behind, not even what was decoded before a name
  // that does not parse.
  if (!status.ok()) {
    response->Clear();
    return StatusError(status);
  }
  return Decode(bytes, *response);
}

struct ServerStream::Reader {
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader;
};

ServerStream::~ServerStream() {
  // A stream left before its end is cancelled, so that finishing it does not wait for the server.
  if (!done_) {
    context_.TryCancel();
    (void)reader_->reader->Finish();
  }
}

utils::Result<std::unique_ptr<ServerStream>> ServerStream::Open(grpc::Channel& channel,
                                                                const std::string& method,
                                                                const Metadata& request_headers,
                                                                const pb::Message& request) {
  if (auto err = CheckHeaders(request_headers)) return *err;
  std::unique_ptr<ServerStream> stream(new ServerStream());
  stream->method_ = method;
  AddHeaders(stream->context_, request_headers);
  const grpc::internal::RpcMethod rpc(stream->method_.c_str(),
                                      grpc::internal::RpcMethod::SERVER_STREAMING);
  // The reader sends the request and closes the sending side; a failure to do so is the status
  // the first Recv reports.
  stream->reader_ = std::make_unique<Reader>();
  stream->reader_->reader.reset(grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
      &channel, rpc, &stream->context_, request));
  return stream;
}

utils::Result<bool> ServerStream::Recv(pb::Message* response) {
  if (done_) return *done_;
  // As for a unary answer, the headers come before the first message is asked for; asking for
  // them again afterwards is not allowed.
  if (!headers_received_) reader_->reader->WaitForInitialMetadata();
  headers_received_ = true;
  grpc::ByteBuffer bytes;
  if (reader_->reader->Read(&bytes)) {
    if (auto err = Decode(bytes, *response)) {
      context_.TryCancel();
      (void)reader_->reader->Finish();
      done_ = utils::Result<bool>(*err);
      return *done_;
    }
    return true;
  }
  response->Clear();
  const grpc::Status status = reader_->reader->Finish();
  done_ = status.ok() ? utils::Result<bool>(false) : utils::Result<bool>(StatusError(status));
  return *done_;
}

Metadata ServerStream::Headers() {
  if (!done_ && !headers_received_) reader_->reader->WaitForInitialMetadata();
  headers_received_ = true;
  return ServerHeaders(context_);
}

}  // namespace quarnel::client
