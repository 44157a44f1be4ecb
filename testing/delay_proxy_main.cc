// delay-proxy: a server far away, for benchmarks that run the program against a loopback peer.
//
//   delay-proxy PORT_FILE TARGET_PORT ROUND_TRIP_MS
//
// Relays each connection made to it to 127.0.0.1:TARGET_PORT, holding what passes in each
// direction for half of ROUND_TRIP_MS (see testing/delay_proxy.h). The chosen port is written to
// PORT_FILE once it listens; SIGTERM or SIGINT stops it.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "testing/delay_proxy.h"

int main(int argc, char** argv) {
  char* end = nullptr;
  const long target = argc == 4 ? std::strtol(argv[2], &end, 10) : 0;
  const bool target_ok = end != nullptr && *end == '\0' && target > 0 && target < 65536;
  const long round_trip = argc == 4 ? std::strtol(argv[3], &end, 10) : -1;
  if (!target_ok || *end != '\0' || round_trip < 0 || round_trip > 600'000) {
    std::cerr << "usage: delay-proxy PORT_FILE TARGET_PORT ROUND_TRIP_MS\n";
    return 2;
  }
  // Blocked before the relay starts its threads, so that the signals reach only the wait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  vantle::testing::DelayProxy proxy(static_cast<int>(target), static_cast<int>(round_trip));
  if (proxy.port() == 0) {
    std::cerr << "delay-proxy: cannot listen\n";
    return 2;
  }
  // Renamed into place, so that a reader never sees a part of the number.
  const std::string temp = std::string(argv[1]) + ".tmp";
  std::ofstream(temp) << proxy.port() << "\n";
  std::rename(temp.c_str(), argv[1]);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
