/*
 * Runs one thread that polls a loopback listener, a wake pipe and both ends of each connection,
 * first storing what clients send and later relaying it to the target port. The list of
 * connections belongs to that thread alone; the flags and counters that other threads use are
 * guarded by `mu_`. LetThrough and the destructor set their flag first and then write a byte to
 * the pipe, so that a poll with no timeout returns and the loop reads the flag.
 */
#include "testing/silent_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

namespace vantle::testing {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Sends all of `bytes`; false where the peer is gone.
bool SendAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer an error returned here instead of a SIGPIPE, which by
    // default would end the whole test binary.
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A connection accepted: the client's end, and the target's once it is let through.
struct Held {
  // -1 here marks a connection that has ended and is about to be erased; -1 in `target` alone
  // marks one still held.
  int client = -1;
  int target = -1;
  std::string sent;  // what the client sent while it was held
};

}  // namespace

SilentServer::SilentServer(int target_port, std::string accepted)
    : target_port_(target_port), accepted_(std::move(accepted)) {
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return;
  }
  // Set before the thread starts and not changed after, so port() reads it without the lock. The
  // early returns above leave it 0 and start no thread.
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

SilentServer::~SilentServer() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    (void)!write(wake_[1], "x", 1);
    thread_.join();
  }
  // Closed only after the join, since the thread polls these descriptors until it ends.
  for (const int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

int SilentServer::connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

size_t SilentServer::held() {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

void SilentServer::LetThrough() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    through_ = true;
  }
  (void)!write(wake_[1], "x", 1);
}

void SilentServer::Serve() {
  std::vector<Held> held;
  auto end = [](Held& c) {
    for (int* fd : {&c.client, &c.target}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  };
  // A connection let through goes on to the target with what its client sent meanwhile.
  auto through = [this, &end](Held& c) {
    c.target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = Loopback(target_port_);
    if (c.target < 0 ||
        connect(c.target, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 ||
        !SendAll(c.target, c.sent.data(), c.sent.size())) {
      end(c);
    }
    c.sent.clear();
  };
  char buffer[16 << 10];
  while (true) {
    // The flags are copied so that the lock is not kept through the connects, sends and poll
    // below.
    bool stop, let_through;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop = stop_;
      let_through = through_;
    }
    if (stop) break;
    // Looked at on each pass, so a connection accepted after LetThrough gets its target on the
    // next one.
    if (let_through) {
      for (Held& c : held) {
        if (c.client >= 0 && c.target < 0) through(c);
      }
    }
    // The listener is at 0, the pipe at 1, and held[i] at 2 + 2i and 3 + 2i, so held[1] has 4 and
    // 5. `held` must therefore keep its size and order until the loop over it is done; erasing and
    // accepting come after.
    std::vector<pollfd> watched = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const Held& c : held) {
      watched.push_back({c.client, POLLIN, 0});
      watched.push_back({c.target, POLLIN, 0});  // ignored by poll where -1
    }
    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Unread bytes would make every later poll return at once. Several wakes may be drained
    // together, as the flags carry the meaning.
    if (watched[1].revents != 0) (void)!read(wake_[0], buffer, sizeof buffer);
    for (size_t i = 0; i < held.size(); ++i) {
      Held& c = held[i];
      const pollfd& from_client = watched[2 + 2 * i];
      const pollfd& from_target = watched[3 + 2 * i];
      if (c.client >= 0 && from_client.revents != 0) {
        const ssize_t n = read(c.client, buffer, sizeof buffer);
        if (n <= 0) {
          end(c);
        } else if (c.target >= 0) {
          if (!SendAll(c.target, buffer, static_cast<size_t>(n))) end(c);
        } else {
          c.sent.append(buffer, static_cast<size_t>(n));
          std::lock_guard<std::mutex> lock(mu_);
          // Only ever grows: passing the bytes on or losing the client takes nothing off.
          held_ += static_cast<size_t>(n);
        }
      }
      // Checked again because the client's branch may just have ended the connection and closed
      // the target.
      if (c.target >= 0 && from_target.revents != 0) {
        const ssize_t n = read(c.target, buffer, sizeof buffer);
        if (n <= 0 || !SendAll(c.client, buffer, static_cast<size_t>(n))) end(c);
      }
    }
    std::erase_if(held, [](const Held& c) { return c.client < 0; });
    if (watched[0].revents != 0) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      bool first;
      {
        std::lock_guard<std::mutex> lock(mu_);
        first = connections_++ == 0;
      }
      held.push_back({client, -1, {}});
      // Made after the connection is counted, so whoever sees the file finds connections() at 1 or
      // more.
      if (first && !accepted_.empty()) std::ofstream(accepted_) << "";
    }
  }
  for (Held& c : held) end(c);
}

}  // namespace vantle::testing
