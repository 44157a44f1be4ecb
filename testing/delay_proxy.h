// A server far away, as seen from 127.0.0.1: a TCP relay that holds what passes through it in
// each direction for half a round trip, so that a loopback peer answers as a distant one does. The
// end-to-end tests run it in their own process; bench/far_server.sh runs it as the program
// delay-proxy.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

namespace vantle::testing {

class DelayProxy {
 public:
  // Listens on a port of 127.0.0.1 that the system chooses, and relays each connection to
  // 127.0.0.1:`target_port`: every byte goes on `round_trip_ms` / 2 after it came, in order, and
  // the end of a direction goes on once what came before it has. What waits is held without
  // bound, so the relay never slows a stream down; a link's speed is not what it imitates.
  // port() is 0 when it cannot listen.
  DelayProxy(int target_port, int round_trip_ms);
  // Stops listening and ends every connection.
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int port() const;
  // From now on, what the server sends on the connections open now is held, as a TLS record cut
  // by a segment lost on the wire: its first `first` bytes go on `first_after` from now, and the
  // rest, its end included, `rest_after` from now. Connections made later are relayed as before.
  // Answers how many connections it cut.
  size_t Cut(size_t first, std::chrono::milliseconds first_after,
             std::chrono::milliseconds rest_after);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantle::testing
