/*
 * Runs a one-thread HTTPS server for tests, and makes certificates for it with the openssl tool.
 * The constructor binds a loopback port and starts the thread, which takes one connection at a
 * time, reads one request, records it, chooses a response and closes. OpenSSL callbacks note what
 * they see of a connection in a Seen on that thread's stack, which is then copied into the
 * recorded request. The script, the answer function and the records are shared with the test's
 * thread under a mutex; the stop flag and the ticket count are atomics.
 */
#include "testing/https_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include "testing/process.h"

namespace vantle::testing {

namespace {

// What a connection has done, for its request to tell: its SSL's app data.
struct Seen {
  std::vector<std::string> offered;
  int tickets = 0;
};

// Counts the session tickets that the connection writes.
void CountTickets(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl,
                  void*) {
  // write_p is 1 for messages this side sends, and the first byte of a handshake message is its
  // type, so a ticket counts once written, whether or not the client reads it.
  if (write_p == 1 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
      static_cast<const unsigned char*>(buf)[0] == SSL3_MT_NEWSESSION_TICKET) {
    ++static_cast<Seen*>(SSL_get_app_data(ssl))->tickets;
  }
}

// Keeps the protocols that the client offers, and chooses none of them: the stub speaks HTTP/1.1.
int Offered(SSL* ssl, const unsigned char**, unsigned char*, const unsigned char* in,
            unsigned int inlen, void*) {
  auto* seen = static_cast<Seen*>(SSL_get_app_data(ssl));
  // The list is a run of names, each after a length byte: 2 "h2" 8 "http/1.1" takes 12 bytes, with
  // lengths at offsets 0 and 3. A length reaching past the end stops the walk and keeps the names
  // before it.
  for (unsigned int at = 0; at < inlen;) {
    const unsigned int size = in[at];
    if (at + 1 + size > inlen) break;
    seen->offered.emplace_back(reinterpret_cast<const char*>(in + at + 1), size);
    at += 1 + size;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

bool MakeCertificates(const std::string& dir) {
  const std::string script =
      "cd '" + dir +
      "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
      "-subj /CN=test-ca && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj /CN=localhost && "
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext && "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
      "-out server.crt -days 2 -extfile ext";
  // The commands are joined by &&, so the first that fails gives the shell a nonzero status.
  return RunProgram({"/bin/sh", "-c", script}, {}).status == 0;
}

HttpsStub::HttpsStub(const std::string& cert_file, const std::string& key_file) {
  // A client that hangs up before the whole answer is written must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_alpn_select_cb(ctx, Offered, nullptr);
  ctx_ = ctx;
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener_, 16);
  socklen_t len = sizeof addr;
  // The port was left 0 for bind, which lets the system choose one; this reads back its choice.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because Serve uses the context and the listener from its first turn.
  thread_ = std::thread([this] { Serve(); });
}

HttpsStub::~HttpsStub() {
  stop_ = true;
  // An idle thread notices stop_ within its 50 ms poll. It must be gone before the listener and
  // the context it uses are released.
  thread_.join();
  close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsStub::Script(std::vector<Response> responses) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(responses);
  // A new script begins at its first response, however far the previous one had got.
  next_ = 0;
}

void HttpsStub::Answer(std::function<Response(const Request&)> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_ = std::move(answer);
}

void HttpsStub::TicketsAfterRequest(int count) { tickets_after_request_ = count; }

std::vector<HttpsStub::Request> HttpsStub::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void HttpsStub::Serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    Seen seen;
    // Set before SSL_accept, since both callbacks reach through this pointer during the handshake.
    SSL_set_app_data(ssl, &seen);
    SSL_set_msg_callback(ssl, CountTickets);
    // Read once, so that the handshake and the loop after the request agree even if the test
    // changes the count in between. The initial -1 keeps OpenSSL's default tickets; 0 or more
    // turns off those of the handshake.
    const int tickets_after_request = tickets_after_request_;
    if (tickets_after_request >= 0) SSL_set_num_tickets(ssl, 0);
    if (SSL_accept(ssl) == 1) {
      std::string data;
      char buffer[4096];
      size_t header_end = std::string::npos;
      size_t length = 0;
      while (true) {
        if (header_end == std::string::npos) {
          header_end = data.find("\r\n\r\n");
          if (header_end != std::string::npos) {
            std::string lower = data.substr(0, header_end);
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            const size_t at = lower.find("content-length:");
            if (at != std::string::npos)
              length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
          }
        }
        // With the blank line found at 50 and a content-length of 7, the request is whole at 50 +
        // 4 + 7 = 61 bytes. Without that header the length stays 0 and the request ends at the
        // blank line.
        if (header_end != std::string::npos && data.size() >= header_end + 4 + length) break;
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        // A client that closes early still has its request recorded; path, headers and body stay
        // empty if the blank line never came.
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
      }
      Request request;
      if (header_end != std::string::npos) {
        const std::string head = data.substr(0, header_end);
        const size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        // In "POST /v1/x HTTP/1.1" the spaces are at 4 and 10, so the path is the 5 characters
        // from 5. A line with a single space gives equal positions and leaves the path empty.
        const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        if (sp1 != std::string::npos && sp2 > sp1)
          request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          size_t end = head.find("\r\n", pos);
          if (end == std::string::npos) end = head.size();
          const std::string line = head.substr(pos, end - pos);
          const size_t colon = line.find(':');
          if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
          }
          pos = end + 2;
        }
        request.body = data.substr(header_end + 4, length);
      }
      // These calls only queue the tickets; SSL_do_handshake writes them, which is when
      // CountTickets sees them, so both come before the count is copied below.
      for (int i = 0; i < tickets_after_request; ++i) SSL_new_session_ticket(ssl);
      if (tickets_after_request > 0) SSL_do_handshake(ssl);
      request.tls = SSL_get_version(ssl);
      request.offered = seen.offered;
      request.tickets = seen.tickets;
      Response response;
      std::function<Response(const Request&)> answer;
      {
        // Recorded before the answer is sent, so a client that has its response finds the request
        // in Requests(). The lock is released before the answer function runs, which may therefore
        // call the stub's own locking methods.
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
        answer = answer_;
        if (!script_.empty()) {
          // Three responses are used as 0, 1, 2, 2, 2; with no script the default stands, status
          // 200 and an empty body.
          response = script_[std::min(next_, script_.size() - 1)];
          ++next_;
        }
      }
      if (answer) response = answer(request);
      std::string out = "HTTP/1.1 " + std::to_string(response.status) +
                        " Stub\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(response.body.size()) + "\r\nConnection: close\r\n";
      for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
      out += "\r\n" + response.body;
      if (response.byte_ms <= 0) {
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      } else {
        // The first write ends after the status line's line break: 17 + 2 = 19 bytes for "HTTP/1.1
        // 200 Stub".
        size_t sent = out.find("\r\n") + 2;
        bool going = SSL_write(ssl, out.data(), static_cast<int>(sent)) > 0;
        for (; going && sent < out.size() && !stop_; ++sent) {
          std::this_thread::sleep_for(std::chrono::milliseconds(response.byte_ms));
          going = SSL_write(ssl, out.data() + sent, 1) > 0;
        }
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }
}

}  // namespace vantle::testing
