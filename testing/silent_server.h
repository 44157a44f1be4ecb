// A server that accepts connections and says nothing, as an identity provider whose TLS handshake
// hangs: the tests of a run stopped while it connects.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace vantle::testing {

// Listens on a port of 127.0.0.1 that the system chooses and accepts every connection, then
// answers nothing: what a client sends (the start of a TLS handshake) is read and held, so that no
// request that would follow the handshake can reach it. Once let through, each connection, those
// held with what they sent included, is relayed to 127.0.0.1:`target_port`, as a server that was
// slow to answer goes on. port() is 0 when it cannot listen.
class SilentServer {
 public:
  // `accepted`, when given, is a file made once the first connection is accepted: a signal of a
  // run may count its time from it.
  explicit SilentServer(int target_port, std::string accepted = {});
  // Stops listening and ends every connection.
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  // The connections accepted so far.
  int connections();
  // The bytes held: sent to it before it was let through.
  size_t held();
  // From now on, relays each connection to the target.
  void LetThrough();

 private:
  void Serve();

  const int target_port_;
  const std::string accepted_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;
  bool through_ = false;
  bool stop_ = false;
  int connections_ = 0;
  size_t held_ = 0;
  std::thread thread_;
};

}  // namespace vantle::testing
