// Serving on 127.0.0.1 for the scripted peer and the benchmark's server: a port the system
// chooses, written to a file once the server listens (whoever started it waits for the file),
// plain text or TLS, and a stop on SIGTERM or SIGINT. Tests that call a service without a
// program serve it in their own process.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <string>

namespace vantle::testing {

// Serves what `add` registers on the builder until SIGTERM or SIGINT arrives, speaking TLS with
// `cert_file` and `key_file` when both are given, and answers the exit status of the process: 0,
// or 2 after saying on the standard error stream, after `who`, that it cannot listen. Call it
// before anything starts a thread, so that every thread of the server leaves the signals to it.
int ServeUntilStopped(const std::string& who, const std::function<void(grpc::ServerBuilder&)>& add,
                      const std::string& port_file, const std::string& cert_file = "",
                      const std::string& key_file = "");

// A plain-text server of `service` on 127.0.0.1, in this process, and a channel to it.
struct InProcessServer {
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};
InProcessServer ServeInProcess(grpc::Service& service);

}  // namespace vantle::testing
