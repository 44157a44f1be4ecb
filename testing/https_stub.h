// Loopback fixtures for tests: certificates made for the run, and an HTTPS server on 127.0.0.1
// that answers each request with the next scripted response and records what it was sent.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantle::testing {

// Writes ca.crt, server.crt and server.key (for "localhost" and 127.0.0.1) into `dir` with the
// openssl tool; false when that fails.
bool MakeCertificates(const std::string& dir);

class HttpsStub {
 public:
  struct Request {
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // What its connection was: the TLS version ("TLSv1.3"), the application protocols that the
    // client offered (ALPN), and how many session tickets it was sent before the answer.
    std::string tls;
    std::vector<std::string> offered;
    int tickets = 0;
  };
  struct Response {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};  // beside the fixed ones
    // When not 0: the status line is sent at once, and the rest of the answer one byte every this
    // many milliseconds, as a provider that stalls in mid-answer sends it, until a write fails
    // (the client gone) or the stub stops.
    int byte_ms = 0;
  };

  HttpsStub(const std::string& cert_file, const std::string& key_file);
  ~HttpsStub();

  int port() const { return port_; }
  // Scripts the answers, in order; the last one repeats.
  void Script(std::vector<Response> responses);
  // Answers each request with what `answer` makes of it (on the server's thread), in place of the
  // script.
  void Answer(std::function<Response(const Request&)> answer);
  std::vector<Request> Requests();
  // From now on, a connection is sent no session ticket with its handshake, and `count` TLS 1.3
  // session tickets once its request has been read, before it is answered: as a provider's
  // tickets reach the client after the request has left.
  void TicketsAfterRequest(int count);

 private:
  void Serve();

  void* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Response> script_;
  std::function<Response(const Request&)> answer_;
  size_t next_ = 0;
  std::atomic<int> tickets_after_request_{-1};
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace vantle::testing
