/*
 * Relays loopback TCP connections with an added delay. An acceptor thread takes each client, dials
 * the target and hands both sockets to two one-way relays. In each of these a reader thread stamps
 * what it read with the time it is due, and a writer thread sends it then; a queue under a mutex
 * joins them. A cut changes the due times of what is read later. Teardown ends the acceptor first,
 * then the connections, then closes the listening descriptors.
 */
#include "testing/delay_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantle::testing {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Small writes go out at once, as they would from the peers at both ends.
void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One direction of a connection: what `from` sends reaches `to` `delay` later.
class Direction {
 public:
  // The threads start in the body, once the members are initialised, because both use the mutex,
  // queue and flags at once.
  Direction(int from, int to, Clock::duration delay) : from_(from), to_(to), delay_(delay) {
    reader_ = std::thread([this] { Read(); });
    writer_ = std::thread([this] { Write(); });
  }
  // What `from` sends from now on: its first `first` bytes go on at `first_due` at the earliest,
  // and the rest at `rest_due`.
  void Cut(size_t first, Clock::time_point first_due, Clock::time_point rest_due) {
    std::lock_guard<std::mutex> lock(mu_);
    cut_ = {true, first, first_due, rest_due};
  }
  // The stop flag wakes only the writer. The reader's join returns once its read() has ended,
  // which Connection brings about by shutting the sockets down first. Chunks still queued are
  // dropped.
  ~Direction() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    more_.notify_all();
    reader_.join();
    writer_.join();
  }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string bytes;  // empty: the sender closed its side
  };
  struct Held {
    bool on = false;
    size_t first = 0;  // of the bytes held, those still to go at first_due
    Clock::time_point first_due, rest_due;
  };

  // Queues what was read, held where a cut says.
  void Queue(std::string bytes, Clock::time_point due) {
    if (!cut_.on) {
      queue_.push_back({due, std::move(bytes)});
      return;
    }
    // With 5 bytes of the cut left, a read of 3 goes whole at first_due and leaves 2; a read of 10
    // after it splits into 2 at first_due and 8 at rest_due. Taking the later time keeps a cut
    // from shortening the normal delay.
    const size_t first = std::min(cut_.first, bytes.size());
    cut_.first -= first;
    if (first > 0) queue_.push_back({std::max(due, cut_.first_due), bytes.substr(0, first)});
    // An empty chunk means the end of the stream, so no empty rest is queued here. A real end
    // arrives empty itself and goes on at rest_due.
    if (first == bytes.size() && !bytes.empty()) return;
    queue_.push_back({std::max(due, cut_.rest_due), bytes.substr(first)});
  }

  void Read() {
    std::string buffer(256 << 10, '\0');
    for (;;) {
      const ssize_t n = read(from_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      const Clock::time_point due = Clock::now() + delay_;
      std::lock_guard<std::mutex> lock(mu_);
      if (!failed_) Queue(n > 0 ? buffer.substr(0, n) : std::string(), due);
      more_.notify_all();
      if (n <= 0) return;
    }
  }

  void Write() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      more_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      const Clock::time_point due = queue_.front().due;
      // A new chunk wakes this wait but joins behind the front, so the wait resumes; false means
      // the due time has come.
      if (more_.wait_until(lock, due, [this] { return stopped_; })) return;
      Chunk chunk = std::move(queue_.front());
      queue_.pop_front();
      // Sent without the lock, so that the reader goes on queueing while a slow receiver blocks
      // send().
      lock.unlock();
      if (chunk.bytes.empty()) {
        shutdown(to_, SHUT_WR);
        return;
      }
      for (size_t sent = 0; sent < chunk.bytes.size();) {
        const ssize_t n =
            send(to_, chunk.bytes.data() + sent, chunk.bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // The receiver is gone: what its sender still sends is dropped.
          lock.lock();
          failed_ = true;
          queue_.clear();
          lock.unlock();
          shutdown(from_, SHUT_RD);
          return;
        }
        sent += static_cast<size_t>(n);
      }
      lock.lock();
    }
  }

  const int from_, to_;
  const Clock::duration delay_;
  std::mutex mu_;
  std::condition_variable more_;
  std::deque<Chunk> queue_;
  bool stopped_ = false, failed_ = false;
  Held cut_;
  std::thread reader_, writer_;
};

struct Connection {
  Connection(int client, int server, Clock::duration delay)
      : client(client),
        server(server),
        up(std::make_unique<Direction>(client, server, delay)),
        down(std::make_unique<Direction>(server, client, delay)) {}
  ~Connection() {
    // The readers wait in read(): shutting both sockets down ends them.
    shutdown(client, SHUT_RDWR);
    // Each direction reads one socket and writes the other, so both go down before either is
    // destroyed. Closing waits for the joins, as the system may give a closed descriptor's number
    // out again.
    shutdown(server, SHUT_RDWR);
    up.reset();
    down.reset();
    close(client);
    close(server);
  }
  int client, server;
  std::unique_ptr<Direction> up, down;
};

}  // namespace

struct DelayProxy::State {
  int listener = -1, port = 0, target_port = 0;
  int wake[2] = {-1, -1};
  Clock::duration delay{};
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> connections;
  std::thread acceptor;

  void Accept() {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked first, so that a stop wins over a client still waiting.
      if (fds[1].revents != 0) return;
      const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in target = Loopback(target_port);
      if (server < 0 ||
          connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        if (server >= 0) close(server);
        close(client);
        continue;
      }
      NoDelay(client);
      NoDelay(server);
      std::lock_guard<std::mutex> lock(mu);
      connections.push_back(std::make_unique<Connection>(client, server, delay));
    }
  }
};

DelayProxy::DelayProxy(int target_port, int round_trip_ms) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.target_port = target_port;
  // Microseconds keep the half of an odd count: 25 ms gives 12500 us each way.
  s.delay = std::chrono::microseconds(int64_t{round_trip_ms} * 1000 / 2);
  s.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  // Port 0 lets the system choose, and getsockname reads the choice back. After a failed step port
  // stays 0 and no acceptor runs; the destructor closes what was opened.
  if (s.listener < 0 || pipe2(s.wake, O_CLOEXEC) != 0 ||
      bind(s.listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(s.listener, 16) != 0 ||
      getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return;
  }
  s.port = ntohs(address.sin_port);
  s.acceptor = std::thread([&s] { s.Accept(); });
}

// With the acceptor joined nothing adds connections any more, so the list is cleared without the
// lock. The thread is not joinable when the constructor returned early.
DelayProxy::~DelayProxy() {
  State& s = *state_;
  if (s.acceptor.joinable()) {
    const char stop = 0;
    (void)!write(s.wake[1], &stop, 1);
    s.acceptor.join();
  }
  s.connections.clear();
  for (int fd : {s.listener, s.wake[0], s.wake[1]}) {
    if (fd >= 0) close(fd);
  }
}

int DelayProxy::port() const { return state_->port; }

size_t DelayProxy::Cut(size_t first, std::chrono::milliseconds first_after,
                       std::chrono::milliseconds rest_after) {
  // Read once, so that the connections share the same due times.
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(state_->mu);
  for (const auto& connection : state_->connections) {
    connection->down->Cut(first, now + first_after, now + rest_after);
  }
  return state_->connections.size();
}

}  // namespace vantle::testing
