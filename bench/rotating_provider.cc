// rotating_provider: an identity provider on 127.0.0.1 over HTTPS for bench/edit_race.sh, which
// honours each refresh token once, as providers with refresh-token rotation do: a refresh whose
// new refresh token is not kept loses the login.
//
//   rotating_provider CERT_FILE KEY_FILE PORT_FILE HONOURED_FILE FIRST_TOKEN
//
// A refresh (a form holding refresh_token=T) of the one token it honours is answered with a new
// access token and a new refresh token, which it honours from then on; the access token runs out
// after 5 s, which a run takes as run out already, so that every run refreshes. Any other token is
// refused with invalid_grant. The port is written to PORT_FILE once it listens, and the token it
// honours to HONOURED_FILE (renamed into place) before each answer. SIGTERM or SIGINT stops it.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "testing/https_stub.h"

namespace {

// Writes `text` to `path` by a rename, so that a reader finds the old text or the new one.
bool WriteWhole(const std::string& path, const std::string& text) {
  const std::string next = path + ".next";
  std::ofstream(next) << text;
  return std::rename(next.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: rotating_provider CERT_FILE KEY_FILE PORT_FILE HONOURED_FILE FIRST_TOKEN\n";
    return 2;
  }
  const std::string honoured_file = argv[4];
  // Stopped by the signals it waits for below, on no thread of its own.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::mutex mu;
  std::string honoured = argv[5];
  int issued = 0;
  if (!WriteWhole(honoured_file, honoured)) return 1;
  vantle::testing::HttpsStub stub(argv[1], argv[2]);
  stub.Answer([&](const vantle::testing::HttpsStub::Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    const size_t at = r.body.find("refresh_token=");
    const std::string token =
        at == std::string::npos ? "" : r.body.substr(at + 14, r.body.find('&', at) - at - 14);
    if (token != honoured) {
      return vantle::testing::HttpsStub::Response{400, R"({"error":"invalid_grant"})"};
    }
    honoured = "rot-" + std::to_string(++issued);
    WriteWhole(honoured_file, honoured);
    return vantle::testing::HttpsStub::Response{
        200, R"({"access_token":"a)" + honoured + R"(","token_type":"bearer","refresh_token":")" +
                 honoured + R"(","expires_in":5})"};
  });
  if (stub.port() <= 0 || !WriteWhole(argv[3], std::to_string(stub.port()))) return 1;
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
