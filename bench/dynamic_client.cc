// The floor of start-up time for a gRPC command-line client linked dynamically: it links gRPC,
// protobuf, RE2, OpenSSL and libcurl from the distribution's shared libraries and calls each on a
// path no run takes, so that the linker keeps every library and the loader loads and resolves them
// all at each start, as it would for a real client.
#include <curl/curl.h>
#include <google/protobuf/struct.pb.h>
#include <grpcpp/grpcpp.h>
#include <openssl/ssl.h>
#include <re2/re2.h>

int main(int argc, char** argv) {
  if (argc < 1000) return 0;
  auto channel = grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials());
  google::protobuf::Struct message;
  const bool parsed = message.ParseFromString(argv[2]);
  const bool matched = RE2::FullMatch(argv[3], argv[4]);
  SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
  curl_easy_cleanup(curl_easy_init());
  return channel != nullptr && parsed && matched ? 0 : 1;
}
