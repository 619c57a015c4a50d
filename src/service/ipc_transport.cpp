// One poll thread that owns connections between requests, and a fixed set of request threads that only
// ever see a complete request head.
#include "service/ipc_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillory::ipc {
namespace {

using Clock = std::chrono::steady_clock;

// Requests answered on one connection before it is closed.
constexpr std::size_t MAX_REQUESTS_PER_CONNECTION = 1000;
// Complete heads waiting for a request thread; beyond this a new one is answered 503.
constexpr std::size_t QUEUE_PER_THREAD = 8;
// How long one write may wait for the peer to take bytes.
constexpr std::chrono::milliseconds WRITE_LIMIT{5000};
// What a refused connection may still send (its unread body) before it is closed, so that the peer reads
// the refusal instead of a reset.
constexpr std::size_t MAX_DRAIN_BYTES = 2 * 1024 * 1024;
constexpr std::chrono::milliseconds DRAIN_LIMIT{1000};

thread_local bool CLOSE_AFTER_REPLY = false;

struct Connection {
  int fd = -1;
  std::string buffer;  // what has arrived of the next request; its head is complete once dispatched
  Clock::time_point deadline;
  Clock::time_point since;  // when it last entered the poll set, for dropping the oldest
  std::string peer_ip;
  int peer_port = 0;
  std::size_t requests = 0;
  bool draining = false;
  std::size_t drained = 0;
};

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Where the head of a request ends (just past its blank line), looking from `from`; npos while it goes on.
std::size_t head_end(const std::string& data, std::size_t from) {
  from = from >= 3 ? from - 3 : 0;
  const auto at = data.find("\r\n\r\n", from);
  return at == std::string::npos ? std::string::npos : at + 4;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

void write_best_effort(int fd, std::string_view data) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(200);
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline)) continue;
    return;
  }
}

std::string plain_reply(int status, std::string_view reason, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(text);
}

// A request as the router reads it: first the bytes the poll thread already took off the socket, then the
// socket itself, each read bounded by the request's deadline, and no more than one head and one body in
// all.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, const Limits& limits)
      : c_(connection), cap_(limits.max_head_bytes + limits.max_body_bytes + limits.max_head_bytes) {
    // A request with neither Content-Length nor Transfer-Encoding has no body (RFC 9112, 6.3); the library
    // would otherwise read one until the peer closes.
    const std::size_t end = head_end(c_.buffer, 0);
    if (end != std::string::npos) {
      std::string head = c_.buffer.substr(0, end);
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (head.find("\ncontent-length:") == std::string::npos &&
          head.find("\ntransfer-encoding:") == std::string::npos)
        body_end_ = end;
    }
  }

  bool is_readable() const override {
    return pos_ < c_.buffer.size() || wait_for(c_.fd, POLLIN, c_.deadline);
  }
  bool is_writable() const override { return wait_for(c_.fd, POLLOUT, Clock::now() + WRITE_LIMIT); }

  ssize_t read(char* ptr, size_t size) override {
    if (body_end_ && pos_ >= *body_end_) return 0;
    if (pos_ < c_.buffer.size()) {
      std::size_t n = std::min(size, c_.buffer.size() - pos_);
      if (body_end_) n = std::min(n, *body_end_ - pos_);
      std::memcpy(ptr, c_.buffer.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (taken_ >= cap_) return -1;
    size = std::min(size, cap_ - taken_);
    while (true) {
      const ssize_t n = ::recv(c_.fd, ptr, size, MSG_DONTWAIT);
      if (n >= 0) {
        taken_ += static_cast<std::size_t>(n);
        return n;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_for(c_.fd, POLLIN, c_.deadline)) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    const auto deadline = Clock::now() + WRITE_LIMIT;
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::send(c_.fd, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(c_.fd, POLLOUT, deadline)) continue;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peer_ip;
    port = c_.peer_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ip.clear();
    port = 0;
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }
  socket_t socket() const override { return c_.fd; }

  // What arrived after the request just served: the start of the next one.
  std::string take_unread() {
    std::string rest = c_.buffer.substr(std::min(pos_, c_.buffer.size()));
    pos_ = 0;
    return rest;
  }

 private:
  Connection& c_;
  std::optional<std::size_t> body_end_;  // set when the request ends with its head
  std::size_t pos_ = 0;
  std::size_t taken_ = 0;
  std::size_t cap_;
};

void describe_peer(const sockaddr_storage& address, Connection& c) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    c.peer_port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    c.peer_port = ntohs(v6->sin6_port);
  }
  c.peer_ip = text;
}

}  // namespace

void close_connection_after_reply() {
  CLOSE_AFTER_REPLY = true;
}

struct Transport::Core {
  Limits limits;
  std::unique_ptr<Router> router;
  int listen_fd = -1;
  int wake_read = -1;
  int wake_write = -1;

  std::atomic<bool> stopping{false};

  // Connections handed back by request threads, for the poll thread to take in.
  std::mutex inbox_mutex;
  std::vector<Connection> inbox;
  bool poller_gone = false;  // under inbox_mutex: nobody takes connections back any more

  // Complete heads waiting for a request thread.
  std::mutex queue_mutex;
  std::condition_variable queue_ready;
  std::deque<Connection> queue;
  std::size_t busy = 0;  // request threads running a request
  std::size_t threads_alive = 0;
  std::condition_variable threads_done;

  std::thread poller;
  std::vector<std::thread> workers;

  ~Core() {
    close_fd(listen_fd);
    close_fd(wake_read);
    close_fd(wake_write);
  }

  void wake() {
    const char byte = 0;
    while (::write(wake_write, &byte, 1) < 0 && errno == EINTR) {
    }
  }

  void hand_back(Connection c) {
    {
      std::lock_guard lock(inbox_mutex);
      if (poller_gone) {
        close_fd(c.fd);
        return;
      }
      inbox.push_back(std::move(c));
    }
    wake();
  }

  // From the poll thread: a connection whose head is complete goes to a request thread.
  void dispatch(Connection c) {
    {
      std::unique_lock lock(queue_mutex);
      if (queue.size() < limits.request_threads * QUEUE_PER_THREAD) {
        queue.push_back(std::move(c));
        lock.unlock();
        queue_ready.notify_one();
        return;
      }
    }
    write_best_effort(c.fd, plain_reply(503, "Service Unavailable", "busy"));
    close_fd(c.fd);
  }

  void poll_loop(const std::shared_ptr<Core>& self);
  void worker_loop();
  void serve(Connection c);
};

void Transport::Core::poll_loop(const std::shared_ptr<Core>& self) {
  (void)self;  // keeps the core alive while this thread runs
  std::list<Connection> connections;
  std::vector<pollfd> fds;
  std::vector<std::list<Connection>::iterator> at;
  const std::size_t room = limits.max_head_bytes + 1;

  const auto close_connection = [&](std::list<Connection>::iterator it) {
    close_fd(it->fd);
    return connections.erase(it);
  };

  while (!stopping.load()) {
    fds.clear();
    at.clear();
    fds.push_back({listen_fd, POLLIN, 0});
    fds.push_back({wake_read, POLLIN, 0});
    auto next_deadline = Clock::now() + std::chrono::seconds(60);
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      fds.push_back({it->fd, POLLIN, 0});
      at.push_back(it);
      next_deadline = std::min(next_deadline, it->deadline);
    }
    const int ready = ::poll(fds.data(), fds.size(), remaining_ms(next_deadline) + 1);
    if (ready < 0 && errno != EINTR) break;
    if (stopping.load()) break;
    const auto now = Clock::now();

    if (fds[1].revents != 0) {
      char scratch[256];
      while (::read(wake_read, scratch, sizeof scratch) > 0) {
      }
      std::vector<Connection> back;
      {
        std::lock_guard lock(inbox_mutex);
        back.swap(inbox);
      }
      for (auto& c : back) {
        c.since = now;
        if (!c.draining) c.deadline = now + (c.buffer.empty() ? limits.idle_timeout : limits.read_deadline);
        connections.push_back(std::move(c));
      }
    }

    for (std::size_t i = 0; i < at.size(); ++i) {
      const short revents = fds[i + 2].revents;
      if (revents == 0) continue;
      auto it = at[i];
      Connection& c = *it;
      if (c.draining) {
        char scratch[16 * 1024];
        const ssize_t n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) c.drained += static_cast<std::size_t>(n);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || c.drained > MAX_DRAIN_BYTES)
          close_connection(it);
        continue;
      }
      const std::size_t before = c.buffer.size();
      c.buffer.resize(room);
      const ssize_t n = ::recv(c.fd, c.buffer.data() + before, room - before, MSG_DONTWAIT);
      c.buffer.resize(before + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close_connection(it);
        continue;
      }
      if (n < 0) continue;
      if (before == 0) c.deadline = now + limits.read_deadline;  // a request has begun
      if (head_end(c.buffer, before) != std::string::npos) {
        Connection ready_connection = std::move(c);
        connections.erase(it);
        dispatch(std::move(ready_connection));
      } else if (c.buffer.size() > limits.max_head_bytes) {
        write_best_effort(c.fd,
                          plain_reply(431, "Request Header Fields Too Large", "request head too large"));
        close_connection(it);
      }
    }

    for (auto it = connections.begin(); it != connections.end();) {
      it = it->deadline <= now ? close_connection(it) : std::next(it);
    }

    if (fds[0].revents != 0) {
      for (int accepted = 0; accepted < 64; ++accepted) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd =
            ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EMFILE || errno == ENFILE) {
            // Out of descriptors: make room by dropping the oldest waiting connection.
            if (!connections.empty()) close_connection(connections.begin());
          }
          break;
        }
        // A reply goes out as a head and a body in two writes; without this the body would wait for the
        // client's delayed acknowledgement of the head (about 40 ms a request on Linux).
        const int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection c;
        c.fd = fd;
        c.since = now;
        c.deadline = now + limits.read_deadline;
        describe_peer(peer, c);
        connections.push_back(std::move(c));
      }
    }

    // A flood of idle or unfinished connections: the oldest go first.
    while (connections.size() > limits.max_waiting_connections) {
      auto oldest =
          std::min_element(connections.begin(), connections.end(),
                           [](const Connection& a, const Connection& b) { return a.since < b.since; });
      close_connection(oldest);
    }
  }

  for (auto& c : connections) close_fd(c.fd);
  connections.clear();
  close_fd(listen_fd);
  listen_fd = -1;
  {
    std::lock_guard lock(inbox_mutex);
    for (auto& c : inbox) close_fd(c.fd);
    inbox.clear();
    poller_gone = true;
  }
}

void Transport::Core::serve(Connection c) {
  while (true) {
    ConnectionStream stream(c, limits);
    const bool last = stopping.load() || c.requests + 1 >= MAX_REQUESTS_PER_CONNECTION;
    CLOSE_AFTER_REPLY = false;
    bool connection_closed = false;
    bool ok = false;
    try {
      ok = router->serve_one(stream, last, connection_closed);
    } catch (...) {
      ok = false;
    }
    ++c.requests;
    if (CLOSE_AFTER_REPLY && ok && !stopping.load()) {
      // Refused before its body was read: stop sending, let the peer's remaining bytes drain away.
      ::shutdown(c.fd, SHUT_WR);
      c.buffer.clear();
      c.draining = true;
      c.deadline = Clock::now() + DRAIN_LIMIT;
      hand_back(std::move(c));
      return;
    }
    if (!ok || connection_closed || last || CLOSE_AFTER_REPLY) {
      close_fd(c.fd);
      return;
    }
    c.buffer = stream.take_unread();
    // The next request is often on the wire already (a client reusing the connection right away): take
    // what is there without waiting, and serve it here when its head is complete.
    const std::size_t room = limits.max_head_bytes + 1;
    const std::size_t before = c.buffer.size();
    if (before < room) {
      c.buffer.resize(room);
      const ssize_t n = ::recv(c.fd, c.buffer.data() + before, room - before, MSG_DONTWAIT);
      c.buffer.resize(before + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n == 0) {
        close_fd(c.fd);
        return;
      }
    }
    if (c.buffer.empty() || head_end(c.buffer, 0) == std::string::npos) {
      hand_back(std::move(c));
      return;
    }
    c.deadline = Clock::now() + limits.read_deadline;
  }
}

void Transport::Core::worker_loop() {
  while (true) {
    Connection c;
    {
      std::unique_lock lock(queue_mutex);
      queue_ready.wait(lock, [&] { return !queue.empty() || stopping.load(); });
      if (queue.empty()) break;  // stopping, and nothing left that was already read
      c = std::move(queue.front());
      queue.pop_front();
      ++busy;
    }
    serve(std::move(c));
    std::lock_guard lock(queue_mutex);
    --busy;
  }
  std::lock_guard lock(queue_mutex);
  --threads_alive;
  threads_done.notify_all();
}

std::shared_ptr<Transport> Transport::start(int listen_fd, std::unique_ptr<Router> router,
                                            const Limits& limits) {
  auto core = std::make_shared<Core>();
  core->limits = limits;
  core->router = std::move(router);
  core->listen_fd = listen_fd;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  core->wake_read = wake[0];
  core->wake_write = wake[1];
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);

  core->threads_alive = std::max<std::size_t>(1, limits.request_threads);
  for (std::size_t i = 0; i < core->threads_alive; ++i)
    core->workers.emplace_back([core] { core->worker_loop(); });
  core->poller = std::thread([core] { core->poll_loop(core); });
  return std::shared_ptr<Transport>(new Transport(core));
}

bool Transport::shutdown(std::optional<std::chrono::milliseconds> limit) {
  auto core = core_;
  if (!core) return true;
  core->stopping.store(true);
  core->wake();
  if (core->poller.joinable()) core->poller.join();
  core->queue_ready.notify_all();
  bool all_done = true;
  {
    std::unique_lock lock(core->queue_mutex);
    const auto done = [&] { return core->threads_alive == 0; };
    if (limit)
      all_done = core->threads_done.wait_for(lock, *limit, done);
    else
      core->threads_done.wait(lock, done);
  }
  for (auto& t : core->workers) {
    if (!t.joinable()) continue;
    if (all_done)
      t.join();
    else
      t.detach();  // still inside a handler; it holds the core and ends on its own
  }
  core->workers.clear();
  return all_done;
}

Transport::~Transport() {
  shutdown(std::nullopt);
}

}  // namespace quillory::ipc
