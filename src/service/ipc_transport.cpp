// Request threads, each with its own epoll set, a thread that accepts connections and hands each to the
// request thread with the fewest, and a timer thread for the deadlines.
//
// Every connection is registered in one thread's epoll set with EPOLLONESHOT, so an event goes to exactly
// one thread (its own, or the timer moving it to another set), which then holds the connection alone
// until it arms it again. The timer never touches a
// connection's buffers: it marks an armed connection expired and shuts its socket down, which raises an
// event; the thread that takes that event closes and frees it. A thread therefore frees only what it
// holds, and a connection is freed once.
#include "service/ipc_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quillory::ipc {
namespace {

using Clock = std::chrono::steady_clock;

// Requests answered on one connection before it is closed.
constexpr std::size_t MAX_REQUESTS_PER_CONNECTION = 1000;
// What a refused connection may still send (its unread body) before it is closed, so that the peer reads
// the refusal instead of a reset.
constexpr std::size_t MAX_DRAIN_BYTES = 2 * 1024 * 1024;
constexpr std::chrono::milliseconds DRAIN_LIMIT{1000};
// A body is read off the socket this much at a time.
constexpr std::size_t READ_CHUNK = 16 * 1024;
// A reply buffer larger than this is given back once sent, so an idle connection stays small.
constexpr std::size_t KEPT_REPLY_CAPACITY = 64 * 1024;
// Connections accepted in one go, so that the accepting thread sees a stop between batches.
constexpr int ACCEPT_BATCH = 64;
// How long a request may hold its thread before the connections that wait on that thread are handed to
// another, and new ones go elsewhere.
constexpr std::chrono::milliseconds HELD_TOO_LONG{20};

thread_local bool CLOSE_AFTER_REPLY = false;
// The transport whose request thread this is, so that a shutdown from a handler does not wait for itself.
thread_local const void* SERVING = nullptr;

enum State : int {
  ARMED,    // in the epoll set; the timer may expire it
  HELD,     // a request thread has it
  EXPIRED,  // its deadline passed or the service stops; the thread that takes its event frees it
};

struct Connection {
  int fd = -1;
  std::atomic<int> state{HELD};
  std::atomic<Clock::rep> deadline{0};  // while armed
  std::atomic<Clock::rep> since{0};     // when it was last armed: the oldest waiting goes first
  Connection* prev = nullptr;           // the registry's list, under its mutex
  Connection* next = nullptr;

  // Only for the thread that holds the connection, or the timer once it has taken its event.
  std::size_t home = 0;      // the worker whose epoll set it waits in
  std::uint32_t events = 0;  // what it waits for there

  // Only for the thread that holds the connection.
  std::string in;        // bytes read and not yet served
  std::string out;       // reply bytes not yet taken by the peer
  std::size_t sent = 0;  // of `out`
  Clock::time_point reply_deadline;
  std::string peer_ip;
  int peer_port = 0;
  std::string local_ip;
  int local_port = -1;  // -1: not looked up yet
  std::size_t requests = 0;
  bool closing = false;      // close once `out` is sent
  bool drain_after = false;  // and before that, let the peer's unread bytes drain away
  bool draining = false;
  std::size_t drained = 0;
};

Clock::rep ticks(Clock::time_point at) {
  return at.time_since_epoch().count();
}

// Where the head of a request ends (just past its blank line); npos while it goes on.
std::size_t head_end(const std::string& data) {
  const auto at = data.find("\r\n\r\n");
  return at == std::string::npos ? std::string::npos : at + 4;
}

// Whether a line of the head starts with `name` (lower case), in any case.
bool has_field(std::string_view head, std::string_view name) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    const std::string_view line = head.substr(at + 1, name.size());
    if (line.size() == name.size() && std::equal(line.begin(), line.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      return true;
  }
  return false;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0 && Clock::now() >= deadline) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Sends what the peer takes now. False when the connection is broken.
bool send_some(Connection& c) {
  while (c.sent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  if (c.out.capacity() > KEPT_REPLY_CAPACITY)
    std::string().swap(c.out);
  else
    c.out.clear();
  c.sent = 0;
  return true;
}

bool send_all(Connection& c, Clock::time_point deadline) {
  while (true) {
    if (!send_some(c)) return false;
    if (c.out.empty()) return true;
    if (!wait_for(c.fd, POLLOUT, deadline)) return false;
  }
}

std::string plain_reply(int status, std::string_view reason, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(text);
}

void address_text(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  port = 0;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// One request as the router sees it: first the bytes already read, then the socket, each wait bounded by
// the request's deadline and no more than one head and one body in all. The reply is collected for the
// transport to send without waiting.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, const Limits& limits, Clock::time_point deadline)
      : c_(connection),
        limits_(limits),
        deadline_(deadline),
        cap_(limits.max_head_bytes + limits.max_body_bytes + limits.max_head_bytes) {
    // A request with neither Content-Length nor Transfer-Encoding has no body (RFC 9112, 6.3); the library
    // would otherwise read one until the peer closes.
    const std::size_t end = head_end(c_.in);
    if (end != std::string::npos) {
      const std::string_view head(c_.in.data(), end);
      if (!has_field(head, "content-length:") && !has_field(head, "transfer-encoding:")) body_end_ = end;
    }
  }

  bool is_readable() const override { return pos_ < c_.in.size() || wait_for(c_.fd, POLLIN, deadline_); }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    if (body_end_ && pos_ >= *body_end_) return 0;
    if (pos_ >= c_.in.size()) {
      const ssize_t got = fill();
      if (got <= 0) return got;
    }
    std::size_t n = std::min(size, c_.in.size() - pos_);
    if (body_end_) n = std::min(n, *body_end_ - pos_);
    std::memcpy(ptr, c_.in.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    c_.out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peer_ip;
    port = c_.peer_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (c_.local_port < 0) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        address_text(address, c_.local_ip, c_.local_port);
    }
    ip = c_.local_ip;
    port = std::max(c_.local_port, 0);
  }
  socket_t socket() const override { return c_.fd; }

  // Drops what the request used; what stays is the start of the next one.
  void consume() {
    const std::size_t used = std::min(pos_, c_.in.size());
    c_.in.erase(0, used);
    if (body_end_) *body_end_ -= std::min(used, *body_end_);
    pos_ = 0;
  }

 private:
  // More of the body off the socket. Anything written so far goes out first: a peer that sent
  // "Expect: 100-continue" waits for it before sending the body.
  ssize_t fill() {
    if (taken_ >= cap_) return -1;
    if (!c_.out.empty() && !send_all(c_, Clock::now() + limits_.write_deadline)) return -1;
    consume();
    char chunk[READ_CHUNK];
    while (true) {
      const ssize_t n = ::recv(c_.fd, chunk, std::min(sizeof chunk, cap_ - taken_), MSG_DONTWAIT);
      if (n > 0) {
        taken_ += static_cast<std::size_t>(n);
        c_.in.append(chunk, static_cast<std::size_t>(n));
        return n;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_for(c_.fd, POLLIN, deadline_)) return -1;
    }
  }

  Connection& c_;
  const Limits& limits_;
  Clock::time_point deadline_;
  std::optional<std::size_t> body_end_;  // set when the request ends with its head
  std::size_t pos_ = 0;
  std::size_t taken_ = 0;
  std::size_t cap_;
};

}  // namespace

void close_connection_after_reply() {
  CLOSE_AFTER_REPLY = true;
}

// A request thread and the epoll set that only it waits on.
struct Worker {
  int epoll_fd = -1;
  // When the request it serves began; zero between requests. The timer reads it to find a thread that a
  // handler or a slow body holds, and moves that thread's ready connections to another.
  std::atomic<Clock::rep> busy_since{0};
  // Connections whose set this is. A new connection goes to the thread with the fewest, so that two busy
  // peers never share a thread while another thread idles.
  std::atomic<std::size_t> homed{0};
};

struct Transport::Core {
  Limits limits;
  std::unique_ptr<Router> router;
  int stop_fd = -1;  // an eventfd, readable once stopping: wakes every request thread

  // Only the accepting thread uses it, until a stop has ended that thread.
  int listen_fd = -1;

  std::atomic<bool> stopping{false};
  std::mutex stop_mutex;  // one stop at a time; guards `threads`

  // Every open connection, in the order they were accepted.
  std::mutex registry_mutex;
  std::condition_variable_any registry_changed;
  Connection* first = nullptr;
  std::size_t count = 0;

  // Each request thread waits on its own epoll set, so that a connection's events wake the thread that
  // served it before and no two threads meet on one set's lock.
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<std::size_t> next_home{0};

  std::mutex threads_mutex;
  std::condition_variable threads_done;
  std::size_t threads_alive = 0;
  std::vector<std::thread> threads;
  std::jthread timer;
  // New connections are accepted on a thread of their own: a listener in the request threads' sets
  // would wake several of them for each connection, to find it taken or to wait on one another, while
  // their own peers' requests wait.
  std::jthread acceptor;

  // What an epoll set says for the stop's eventfd, which is no connection.
  char stop_tag = 0;

  ~Core() {
    stop_acceptor();
    stop_timer();
    // No request thread is left to hold a connection: they all hold a reference to this core.
    close_all();
    close_fd(listen_fd);
    for (const auto& w : workers) close_fd(w->epoll_fd);
    close_fd(stop_fd);
  }

  // Only once no request thread runs.
  void close_all() {
    while (true) {
      Connection* c = nullptr;
      {
        std::lock_guard lock(registry_mutex);
        c = first;
      }
      if (c == nullptr) return;
      destroy(c);
    }
  }

  static void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
  }

  void stop_timer() {
    timer.request_stop();
    if (timer.joinable() && timer.get_id() != std::this_thread::get_id()) timer.join();
  }

  // The accepting thread runs no handler, so this never waits for itself.
  void stop_acceptor() {
    acceptor.request_stop();
    wake_all();
    if (acceptor.joinable()) acceptor.join();
  }

  // The stop's eventfd stays readable: every thread that waits on it wakes, now and later.
  void wake_all() const {
    const std::uint64_t one = 1;
    while (::write(stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void link(Connection* c) {
    std::lock_guard lock(registry_mutex);
    c->next = first;
    if (first != nullptr) first->prev = c;
    first = c;
    if (++count == 1) registry_changed.notify_all();
    // A flood of idle or unfinished connections: the one that has waited longest goes first.
    if (count > limits.max_waiting_connections) expire_oldest();
  }

  void destroy(Connection* c) {
    {
      std::lock_guard lock(registry_mutex);
      if (c->prev != nullptr) c->prev->next = c->next;
      if (c->next != nullptr) c->next->prev = c->prev;
      if (first == c) first = c->next;
      --count;
    }
    workers[c->home]->homed.fetch_sub(1, std::memory_order_relaxed);
    if (!c->out.empty()) {
      // A reply the peer did not take is dropped with a reset, not left for the kernel to keep sending.
      const linger abort{1, 0};
      (void)::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close_fd(c->fd);
    delete c;
  }

  // Under registry_mutex. The socket is shut down, not closed: its descriptor stays valid for whichever
  // thread takes the event this raises.
  static bool expire(Connection* c) {
    int armed = ARMED;
    if (!c->state.compare_exchange_strong(armed, EXPIRED, std::memory_order_acq_rel)) return false;
    ::shutdown(c->fd, SHUT_RDWR);
    return true;
  }

  // Under registry_mutex.
  bool expire_oldest() {
    Connection* oldest = nullptr;
    for (Connection* c = first; c != nullptr; c = c->next) {
      if (c->state.load(std::memory_order_acquire) != ARMED) continue;
      if (oldest == nullptr ||
          c->since.load(std::memory_order_relaxed) < oldest->since.load(std::memory_order_relaxed))
        oldest = c;
    }
    return oldest != nullptr && expire(oldest);
  }

  // Whether a request has held the worker for longer than `after`.
  static bool held_longer(const Worker& w, Clock::rep now, Clock::duration after) {
    const Clock::rep since = w.busy_since.load(std::memory_order_relaxed);
    return since != 0 && now - since >= after.count();
  }

  // The worker with the fewest connections among those no request holds for long; of equals, the next
  // in turn. When every one is held: a new connection (`avoid` out of range) goes to one of them anyway, a
  // connection being moved stays with `avoid`.
  std::size_t pick_worker(std::size_t avoid) {
    const std::size_t n = workers.size();
    const Clock::rep now = ticks(Clock::now());
    const std::size_t start = next_home.fetch_add(1, std::memory_order_relaxed);
    std::optional<std::size_t> best;
    std::size_t fewest = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (start + k) % n;
      if (i == avoid || held_longer(*workers[i], now, HELD_TOO_LONG)) continue;
      const std::size_t homed = workers[i]->homed.load(std::memory_order_relaxed);
      if (!best || homed < fewest) {
        best = i;
        fewest = homed;
      }
    }
    return best ? *best : avoid < n ? avoid : start % n;
  }

  void set_home(Connection* c, std::size_t to) {
    workers[to]->homed.fetch_add(1, std::memory_order_relaxed);
    c->home = to;
  }

  // Hands a held connection back to its worker's epoll set, to wait for `events` until `deadline`.
  void arm(Connection* c, std::uint32_t events, Clock::time_point deadline) {
    c->deadline.store(ticks(deadline), std::memory_order_relaxed);
    c->since.store(ticks(Clock::now()), std::memory_order_relaxed);
    c->events = events;
    c->state.store(ARMED, std::memory_order_release);
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.ptr = c;
    // Failing, no event can come for it, so this thread still holds it.
    if (::epoll_ctl(workers[c->home]->epoll_fd, EPOLL_CTL_MOD, c->fd, &ev) != 0) destroy(c);
  }

  // Takes the ready connections of workers that a request holds for long and hands them to others, so
  // that a slow handler or a peer's slow body delays no other peer for more than a moment. Taking a
  // connection's event is holding it, as for a request thread; the connection keeps its state and waits
  // in its new set for the same events, which are still pending there.
  void rescue() {
    const Clock::rep now = ticks(Clock::now());
    for (std::size_t i = 0; i < workers.size(); ++i) {
      if (!held_longer(*workers[i], now, HELD_TOO_LONG)) continue;
      epoll_event events[64];
      const int n = ::epoll_wait(workers[i]->epoll_fd, events, 64, 0);
      for (int k = 0; k < n; ++k) {
        if (events[k].data.ptr == &stop_tag) continue;
        auto* c = static_cast<Connection*>(events[k].data.ptr);
        const std::size_t to = pick_worker(i);
        epoll_event ev{};
        ev.events = c->events | EPOLLONESHOT;
        ev.data.ptr = c;
        if (to != i && ::epoll_ctl(workers[i]->epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr) == 0) {
          workers[i]->homed.fetch_sub(1, std::memory_order_relaxed);
          set_home(c, to);
          if (::epoll_ctl(workers[to]->epoll_fd, EPOLL_CTL_ADD, c->fd, &ev) != 0) destroy(c);
        } else if (::epoll_ctl(workers[i]->epoll_fd, EPOLL_CTL_MOD, c->fd, &ev) != 0) {
          destroy(c);
        }
      }
    }
  }

  bool any_held() const {
    return std::any_of(workers.begin(), workers.end(),
                       [](const auto& w) { return w->busy_since.load(std::memory_order_relaxed) != 0; });
  }

  void timer_loop(std::stop_token stop) {
    const auto shortest =
        std::min({limits.read_deadline, limits.idle_timeout, limits.write_deadline, DRAIN_LIMIT});
    const auto tick = std::clamp<std::chrono::milliseconds>(shortest / 8, std::chrono::milliseconds(5),
                                                            std::chrono::milliseconds(250));
    auto next_expiry = Clock::now() + tick;
    std::unique_lock lock(registry_mutex);
    while (!stop.stop_requested()) {
      if (count == 0) {
        registry_changed.wait(lock, stop, [&] { return count > 0; });
        next_expiry = Clock::now() + tick;
        continue;
      }
      // While a request runs, look more often for the peers it may hold up.
      const auto wait = any_held() ? std::min<std::chrono::milliseconds>(tick, HELD_TOO_LONG) : tick;
      registry_changed.wait_for(lock, stop, wait, [] { return false; });
      if (stop.stop_requested()) break;
      const auto now = Clock::now();
      if (now >= next_expiry) {
        next_expiry = now + tick;
        for (Connection* c = first; c != nullptr; c = c->next) {
          if (c->state.load(std::memory_order_acquire) == ARMED &&
              c->deadline.load(std::memory_order_relaxed) <= ticks(now))
            expire(c);
        }
      }
      lock.unlock();
      rescue();
      lock.lock();
    }
  }

  void accept_loop(std::stop_token stop) {
    while (!stop.stop_requested() && !stopping.load()) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0 || fds[1].revents != 0) continue;
      if ((fds[0].revents & POLLNVAL) != 0) break;
      accept_ready();
    }
  }

  void accept_ready() {
    bool out_of_descriptors = false;
    for (int accepted = 0; accepted < ACCEPT_BATCH; ++accepted) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int fd =
          ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Make room by dropping the connection that has waited longest.
          std::lock_guard registry(registry_mutex);
          out_of_descriptors = !expire_oldest();
        }
        break;
      }
      // A reply goes out in one write, but a peer's next request should not wait on Nagle either.
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto* c = new Connection;
      c->fd = fd;
      set_home(c, pick_worker(workers.size()));
      c->events = EPOLLIN;
      address_text(peer, c->peer_ip, c->peer_port);
      const auto now = Clock::now();
      c->deadline.store(ticks(now + limits.read_deadline), std::memory_order_relaxed);
      c->since.store(ticks(now), std::memory_order_relaxed);
      c->state.store(ARMED, std::memory_order_release);
      link(c);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT;
      ev.data.ptr = c;
      if (::epoll_ctl(workers[c->home]->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) destroy(c);
    }
    // Nothing to drop and no descriptor free: wait a little rather than spin on the listener.
    if (out_of_descriptors) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The request thread that took the connection's event now holds it: one step, then it is armed again
  // or gone.
  void on_event(Worker& w, Connection* c, std::uint32_t events) {
    int armed = ARMED;
    if (!c->state.compare_exchange_strong(armed, HELD, std::memory_order_acq_rel) || stopping.load() ||
        (events & EPOLLERR) != 0) {
      destroy(c);
      return;
    }
    if (!c->out.empty()) {
      if (!send_some(*c)) return destroy(c);
      if (!c->out.empty()) return arm(c, EPOLLOUT, c->reply_deadline);
    }
    if (c->closing) return close_after_reply(c);
    if (c->draining) return drain(c);

    const auto now = Clock::now();
    if (head_end(c->in) == std::string::npos) {
      const bool begun = !c->in.empty();
      char chunk[16 * 1024];
      const std::size_t room = limits.max_head_bytes + 1 - c->in.size();
      const ssize_t n = ::recv(c->fd, chunk, std::min(sizeof chunk, room), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return destroy(c);
      if (n > 0) c->in.append(chunk, static_cast<std::size_t>(n));
      if (head_end(c->in) == std::string::npos) {
        if (c->in.size() > limits.max_head_bytes) {
          c->out = plain_reply(431, "Request Header Fields Too Large", "request head too large");
          c->closing = true;
          c->reply_deadline = now + limits.write_deadline;
          return after_reply(c);
        }
        // A request's deadline runs from its first byte; an idle connection keeps its own.
        const auto deadline = begun || c->in.empty() ? Clock::time_point(Clock::duration(c->deadline.load()))
                                                     : now + limits.read_deadline;
        return arm(c, EPOLLIN, deadline);
      }
    }
    w.busy_since.store(ticks(now), std::memory_order_relaxed);
    serve(*c, now);
    w.busy_since.store(0, std::memory_order_relaxed);
    after_reply(c);
  }

  void serve(Connection& c, Clock::time_point now) {
    ConnectionStream stream(c, limits, now + limits.read_deadline);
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
    stream.consume();
    c.reply_deadline = Clock::now() + limits.write_deadline;
    if (CLOSE_AFTER_REPLY && ok && !stopping.load()) {
      // Refused before its body was read: once the refusal is out, let the peer's remaining bytes drain.
      c.closing = true;
      c.drain_after = true;
    } else if (!ok || connection_closed || last || CLOSE_AFTER_REPLY) {
      c.closing = true;
    }
  }

  // The reply of the held connection is ready: send it, then wait for what comes next.
  void after_reply(Connection* c) {
    if (stopping.load()) {
      // The last reply still goes out, for a moment; then the connection ends.
      (void)send_all(*c, std::min(c->reply_deadline, Clock::now() + std::chrono::milliseconds(1000)));
      return destroy(c);
    }
    if (!send_some(*c)) return destroy(c);
    if (!c->out.empty()) return arm(c, EPOLLOUT, c->reply_deadline);
    if (c->closing) return close_after_reply(c);
    const auto now = Clock::now();
    // A further request that is already here waits its turn behind the connections that are ready now:
    // armed for a write, which the socket takes at once, it goes to the back of the set's ready list.
    if (head_end(c->in) != std::string::npos) return arm(c, EPOLLOUT, now + limits.read_deadline);
    arm(c, EPOLLIN, now + (c->in.empty() ? limits.idle_timeout : limits.read_deadline));
  }

  void close_after_reply(Connection* c) {
    if (!c->drain_after) return destroy(c);
    ::shutdown(c->fd, SHUT_WR);
    c->drain_after = false;
    c->closing = false;
    c->draining = true;
    c->in.clear();
    arm(c, EPOLLIN, Clock::now() + DRAIN_LIMIT);
  }

  void drain(Connection* c) {
    char scratch[16 * 1024];
    while (true) {
      const ssize_t n = ::recv(c->fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n > 0) {
        c->drained += static_cast<std::size_t>(n);
        if (c->drained > MAX_DRAIN_BYTES) return destroy(c);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return arm(c, EPOLLIN, Clock::time_point(Clock::duration(c->deadline.load())));
      return destroy(c);
    }
  }

  void worker_loop(Worker& w) {
    SERVING = this;
    while (!stopping.load()) {
      epoll_event ev{};
      const int n = ::epoll_wait(w.epoll_fd, &ev, 1, -1);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0 || ev.data.ptr == &stop_tag) continue;
      on_event(w, static_cast<Connection*>(ev.data.ptr), ev.events);
    }
    SERVING = nullptr;
    std::lock_guard lock(threads_mutex);
    --threads_alive;
    threads_done.notify_all();
  }

  // Idempotent.
  void begin_stop() {
    if (stopping.exchange(true)) return;
    stop_acceptor();
    close_fd(listen_fd);
    listen_fd = -1;
    stop_timer();
    // The peers of waiting connections see them closed now, not when the last request ends.
    std::lock_guard lock(registry_mutex);
    for (Connection* c = first; c != nullptr; c = c->next) expire(c);
  }
};

std::shared_ptr<Transport> Transport::start(int listen_fd, std::unique_ptr<Router> router,
                                            const Limits& limits) {
  auto core = std::make_shared<Core>();
  core->limits = limits;
  core->router = std::move(router);
  core->listen_fd = listen_fd;
  core->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->stop_fd < 0) return nullptr;
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  const std::size_t count = std::max<std::size_t>(1, limits.request_threads);
  for (std::size_t i = 0; i < count; ++i) {
    auto w = std::make_unique<Worker>();
    w->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (w->epoll_fd < 0) return nullptr;
    const int epoll_fd = w->epoll_fd;
    core->workers.push_back(std::move(w));
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.ptr = &core->stop_tag;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, core->stop_fd, &stop) != 0) return nullptr;
  }

  auto transport = std::shared_ptr<Transport>(new Transport(core));
  try {
    core->timer =
        std::jthread([raw = core.get()](std::stop_token token) { raw->timer_loop(std::move(token)); });
    for (std::size_t i = 0; i < count; ++i) {
      {
        std::lock_guard lock(core->threads_mutex);
        ++core->threads_alive;
      }
      try {
        core->threads.emplace_back([core, i] { core->worker_loop(*core->workers[i]); });
      } catch (...) {
        std::lock_guard lock(core->threads_mutex);
        --core->threads_alive;
        throw;
      }
    }
    core->acceptor =
        std::jthread([raw = core.get()](std::stop_token token) { raw->accept_loop(std::move(token)); });
  } catch (...) {
    return nullptr;  // the transport's destructor stops what did start
  }
  return transport;
}

bool Transport::shutdown(std::optional<std::chrono::milliseconds> limit) {
  const auto core = core_;
  if (!core) return true;
  {
    std::lock_guard lock(core->stop_mutex);
    core->begin_stop();
  }
  // A handler that shuts its own service down runs on one of these threads.
  const bool inside = SERVING == core.get();
  bool all_done = true;
  {
    std::unique_lock lock(core->threads_mutex);
    const auto done = [&] { return core->threads_alive <= (inside ? 1u : 0u); };
    if (limit)
      all_done = core->threads_done.wait_for(lock, *limit, done);
    else
      core->threads_done.wait(lock, done);
  }
  if (!all_done) return false;
  std::lock_guard lock(core->stop_mutex);
  for (auto& t : core->threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  core->threads.clear();
  // Every request thread has ended, so nothing holds a connection: close what still waits.
  if (!inside) core->close_all();
  return true;
}

Transport::~Transport() {
  if (!core_) return;
  (void)shutdown(STOP_LIMIT);
  // Threads still inside a handler hold the core and end on their own.
  std::lock_guard lock(core_->stop_mutex);
  for (auto& t : core_->threads)
    if (t.joinable()) t.detach();
  core_->threads.clear();
}

}  // namespace quillory::ipc
