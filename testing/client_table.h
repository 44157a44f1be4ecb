// A service client as the schemas make it: its API and method descriptors from the client
// registry, checked against a table, and one call of every method against the scripted peer.
#pragma once

#include <string>
#include <vector>

namespace vantle::testing {

struct MethodRow {
  std::string name;  // "GetProbe"
  std::string verb;  // "get"
  bool server_stream = false;
  bool collection = false;
  bool plural = false;
  bool body = false;           // the request carries a resource body
  std::string response;        // full name of the response message
  std::string request = "{}";  // protobuf JSON of the request sent; the peer must record it so
  bool resource = true;        // the method acts on a resource of the service's domain and version
  bool client_stream = false;  // requests are streamed: the client has no call of the method
};

// Checks the descriptors of the service `full_api_name` ("/pkg.Service") against `rows`, in the
// schema's order: each method's name, verb, kind and flags, its response type, and that a method
// with a resource acts on one of the service's own domain and version, while the name extractors
// of a method without one find nothing. Then calls every method but those with streamed requests
// once on the scripted grpc-peer with the row's request, reads the answer (for a stream, several
// items and then its end) and checks what the peer recorded.
void CheckServiceClient(const std::string& full_api_name, const std::vector<MethodRow>& rows);

// Calls every method of the service `full_api_name` but those with streamed requests, as the
// client registry lists them, on the scripted grpc-peer, with samples of the method's request and
// response (SampleMessage). A unary answer must arrive unchanged with the response headers; a
// stream must hand out several items unchanged, then the peer's status, and show the headers. The
// peer must record each request as it was sent.
void CheckServiceCalls(const std::string& full_api_name);

}  // namespace vantle::testing
