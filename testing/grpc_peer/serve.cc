/*
 * Runs a gRPC server on a loopback port, either as the body of a program that blocks until a
 * signal or inside the calling process. ServeUntilStopped masks the signals, builds the server,
 * publishes its port in a file and then sleeps in sigwait, while ServeInProcess returns the server
 * with a channel aimed at it. In both, the port is known only after BuildAndStart, which fills in
 * the variable handed to AddListeningPort.
 */
#include "testing/grpc_peer/serve.h"

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace vantle::testing {

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int ServeUntilStopped(const std::string& who, const std::function<void(grpc::ServerBuilder&)>& add,
                      const std::string& port_file, const std::string& cert_file,
                      const std::string& key_file) {
  // Blocked before gRPC starts its threads, so that the signals reach only the wait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (!cert_file.empty() && !key_file.empty()) {
    grpc::SslServerCredentialsOptions tls;
    // The pair takes the private key first and the certificate second, the reverse of this
    // function's parameters.
    tls.pem_key_cert_pairs.push_back({ReadAll(key_file), ReadAll(cert_file)});
    credentials = grpc::SslServerCredentials(tls);
  }
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", credentials, &port);
  add(builder);
  auto server = builder.BuildAndStart();
  // On failure no port file is written, so whoever waits for it has to watch for the exit as well.
  if (server == nullptr || port == 0) {
    std::cerr << who << ": cannot listen\n";
    return 2;
  }
  // Renamed into place, so that a reader never sees a part of the number.
  const std::string temp = port_file + ".tmp";
  std::ofstream(temp) << port << "\n";
  std::rename(temp.c_str(), port_file.c_str());
  int received = 0;
  sigwait(&signals, &received);
  // Calls still running get 200 ms to finish before gRPC cancels them, so an open stream does not
  // hold up the exit.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  return 0;
}

InProcessServer ServeInProcess(grpc::Service& service) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  InProcessServer served;
  served.server = builder.BuildAndStart();
  served.channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  return served;
}

}  // namespace vantle::testing
