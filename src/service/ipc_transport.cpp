// The event loop, the request threads and the hand-over between them.
//
// The event loop owns every connection except one whose request a request thread serves: it hands the
// connection over through the queue, takes it out of its epoll set, and gets it back through the list of
// served connections, woken by an eventfd. Once the loop has ended (a stop), a request thread that
// finishes sends its reply for a moment itself and closes the connection.
#include "service/ipc_transport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillory::ipc {
// A named namespace: the transport's core, which has external linkage, holds these.
namespace event_loop {

using Clock = std::chrono::steady_clock;

enum class Phase {
  READING,   // a request, or the next one, is on its way; an interim reply may be going out
  WORKING,   // a request thread has it (queued or serving)
  WRITING,   // a reply waits for the peer to take it
  DRAINING,  // refused: the peer's unread bytes are read and dropped until it closes
};

struct Connection {
  int fd = -1;
  Connection* prev = nullptr;  // the registry's list, newest first, under its mutex
  Connection* next = nullptr;

  // Only for the event loop.
  Phase phase = Phase::READING;
  Clock::time_point deadline;
  std::uint32_t events = 0;  // what its epoll set waits for; 0: not in the set
  bool trusted = false;      // one of its heads passed the guard with the token
  bool dead = false;         // closed; freed once the event loop's current batch is done
  bool again = false;        // holds a further request, to take up on the loop's next turn
  Clock::time_point accepted;

  // For the event loop, or for the request thread while that has it.
  std::string in;              // bytes read and not yet served
  std::size_t head_bytes = 0;  // of the request at the front of `in`; 0 while its head is incomplete
  std::size_t request_bytes = 0;
  bool close_requested = false;  // its Connection header asked for it
  std::string out;               // reply bytes not yet taken by the peer
  std::size_t sent = 0;          // of `out`
  Clock::time_point reply_deadline;
  std::string peer_ip;
  int peer_port = 0;
  std::string local_ip;
  int local_port = -1;  // -1: not looked up yet
  std::size_t requests = 0;
  bool closing = false;      // close once `out` is sent
  bool drain_after = false;  // and before that, let the peer's unread bytes drain away
  std::size_t drained = 0;
};

}  // namespace event_loop

namespace {

using event_loop::Connection;
using event_loop::Phase;

using Clock = std::chrono::steady_clock;

// Requests answered on one connection before it is closed; the replies' Keep-Alive says the same.
constexpr std::size_t MAX_REQUESTS_PER_CONNECTION = 1000;
// What a refused connection may still send (its unread body) before it is closed, so that the peer reads
// the refusal instead of a reset.
constexpr std::size_t MAX_DRAIN_BYTES = 2 * 1024 * 1024;
constexpr std::chrono::milliseconds DRAIN_LIMIT{1000};
// How long the last replies may take to go out once the service stops.
constexpr std::chrono::milliseconds LAST_REPLY_LIMIT{1000};
constexpr std::size_t READ_CHUNK = 16 * 1024;
// A reply buffer larger than this is given back once sent, so an idle connection stays small.
constexpr std::size_t KEPT_REPLY_CAPACITY = 64 * 1024;
// Connections accepted in one go, so that the loop serves the others between batches.
constexpr int ACCEPT_BATCH = 64;
// A chunk-size line longer than this is no chunked body.
constexpr std::size_t MAX_CHUNK_LINE = 1024;
// Descriptors kept free for the work a request does: its state file, the keyring's connection, a spawned
// agent's pipes, an outgoing connection to the cloud; a few for each request thread, and some for the
// rest of the process.
constexpr std::size_t RESERVE_PER_THREAD = 8;
constexpr std::size_t RESERVE_FOR_PROCESS = 32;
// A connection this young is shed only when no older one can be: its request may be on its way.
constexpr std::chrono::milliseconds SHED_GRACE{100};
// However few descriptors the process has, it keeps serving this many connections.
constexpr std::size_t MIN_CONNECTIONS = 16;

constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

thread_local bool CLOSE_AFTER_REPLY = false;
// The transport whose request thread this is, so that a shutdown from a handler does not wait for itself.
thread_local const void* SERVING = nullptr;
// Whether this thread is the event loop, whose batch of events may still name a connection it closed.
thread_local bool ON_LOOP = false;

// Where the head of a request ends (just past its blank line); npos while it goes on.
std::size_t head_end(const std::string& data) {
  const auto at = data.find("\r\n\r\n");
  return at == std::string::npos ? std::string::npos : at + 4;
}

bool equal_lower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Whether a comma-separated header value holds `token` (lower case), in any case.
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (equal_lower(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The request line and header fields of a head, as the guard reads them. False when it is no request.
bool parse_head(std::string_view head, httplib::Request& req) {
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto first = line.find(' ');
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (first == 0 || second == std::string_view::npos || second == first + 1) return false;
  req.method = std::string(line.substr(0, first));
  req.target = std::string(line.substr(first + 1, second - first - 1));
  req.path = req.target.substr(0, req.target.find('?'));
  req.version = std::string(line.substr(second + 1));
  for (std::size_t at = line_end + 2; at < head.size();) {
    const auto end = head.find("\r\n", at);
    if (end == std::string_view::npos || end == at) break;
    const std::string_view field = head.substr(at, end - at);
    at = end + 2;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    req.headers.emplace(std::string(field.substr(0, colon)), std::string(trim(field.substr(colon + 1))));
  }
  return true;
}

// Takes "Expect: 100-continue" out of the head at the front of `in`: the event loop invites the body
// itself, and only once the guard let the head through. Whether there was one.
bool take_expect_continue(std::string& in, std::size_t& head_bytes) {
  bool found = false;
  for (std::size_t at = in.find("\r\n") + 2; at < head_bytes;) {
    const auto end = in.find("\r\n", at);
    if (end == std::string::npos || end >= head_bytes || end == at) break;
    const std::string_view field(in.data() + at, end - at);
    const auto colon = field.find(':');
    if (colon != std::string_view::npos && equal_lower(field.substr(0, colon), "expect") &&
        equal_lower(trim(field.substr(colon + 1)), "100-continue")) {
      in.erase(at, end + 2 - at);
      head_bytes -= end + 2 - at;
      found = true;
      continue;
    }
    at = end + 2;
  }
  return found;
}

struct Framing {
  enum Kind { MORE, WHOLE, BAD, TOO_LARGE } kind = MORE;
  std::size_t end = 0;  // of the whole request, when WHOLE
};

// Where a chunked body that starts at `from` ends, counting no more than `max_body` bytes of data.
Framing chunked_end(const std::string& in, std::size_t from, std::size_t max_body, std::size_t max_head) {
  std::size_t at = from;
  std::size_t total = 0;
  while (true) {
    const auto eol = in.find("\r\n", at);
    if (eol == std::string::npos) return {in.size() - at > MAX_CHUNK_LINE ? Framing::BAD : Framing::MORE};
    if (eol - at > MAX_CHUNK_LINE) return {Framing::BAD};
    std::string_view size_text = trim(std::string_view(in).substr(at, eol - at));
    size_text = trim(size_text.substr(0, size_text.find(';')));
    if (size_text.empty() || size_text.size() > 15 ||
        !std::all_of(size_text.begin(), size_text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      return {Framing::BAD};
    const std::size_t size = std::stoull(std::string(size_text), nullptr, 16);
    at = eol + 2;
    if (size == 0) {
      // The trailer section, ended by an empty line.
      const std::size_t trailers = at;
      while (true) {
        const auto end = in.find("\r\n", at);
        if (end == std::string::npos) return {in.size() - trailers > max_head ? Framing::BAD : Framing::MORE};
        if (end == at) return {Framing::WHOLE, end + 2};
        at = end + 2;
      }
    }
    total += size;
    if (total > max_body) return {Framing::TOO_LARGE};
    if (in.size() < at + size + 2) return {Framing::MORE};
    if (in.compare(at + size, 2, "\r\n") != 0) return {Framing::BAD};
    at += size + 2;
  }
}

// Where the request at the front of `in` ends: by its Content-Length whatever the method, by its chunks,
// or with its head.
Framing frame_request(const std::string& in, std::size_t head_bytes, const Limits& limits) {
  const std::string_view head(in.data(), head_bytes);
  std::optional<std::string_view> length;
  std::optional<std::string_view> coding;
  for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
    const auto end = head.find("\r\n", at);
    if (end == std::string_view::npos || end == at) break;
    const std::string_view field = head.substr(at, end - at);
    at = end + 2;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trim(field.substr(colon + 1));
    if (equal_lower(name, "content-length")) {
      if (length && *length != value) return {Framing::BAD};
      length = value;
    } else if (equal_lower(name, "transfer-encoding")) {
      if (coding) return {Framing::BAD};
      coding = value;
    }
  }
  if (coding) {
    const auto last = coding->rfind(',');
    if (length ||
        !equal_lower(trim(last == std::string_view::npos ? *coding : coding->substr(last + 1)), "chunked"))
      return {Framing::BAD};
    return chunked_end(in, head_bytes, limits.max_body_bytes, limits.max_head_bytes);
  }
  if (!length) return {Framing::WHOLE, head_bytes};
  if (length->empty() || length->size() > 15 || !std::all_of(length->begin(), length->end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      }))
    return {Framing::BAD};
  const std::size_t size = std::stoull(std::string(*length));
  if (size > limits.max_body_bytes) return {Framing::TOO_LARGE};
  return {in.size() >= head_bytes + size ? Framing::WHOLE : Framing::MORE, head_bytes + size};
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

// One whole request as the router sees it: the bytes already read, up to the request's end and no
// further, so the library never waits on the socket. The reply is collected for the transport to send.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, std::size_t end) : c_(connection), end_(end) {}

  bool is_readable() const override { return pos_ < end_; }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, end_ - pos_);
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

 private:
  Connection& c_;
  std::size_t end_;
  std::size_t pos_ = 0;
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

// Raises the soft descriptor limit to the hard one, as servers do, and returns what it leaves for
// connections once the descriptors open now and the reserve for the requests' own work are set aside.
std::size_t descriptor_budget(std::size_t threads) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return MIN_CONNECTIONS;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const std::size_t soft =
      limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t used = open_descriptors() + RESERVE_FOR_PROCESS + RESERVE_PER_THREAD * threads;
  return soft > used ? soft - used : 0;
}

}  // namespace

void close_connection_after_reply() {
  CLOSE_AFTER_REPLY = true;
}

struct Transport::Core {
  Limits limits;
  std::unique_ptr<Router> router;
  std::size_t cap = MIN_CONNECTIONS;
  int listen_fd = -1;  // the event loop's, until it ends
  int epoll_fd = -1;
  int wake_fd = -1;  // an eventfd: a served connection is back, or the service stops

  std::atomic<bool> stopping{false};
  std::mutex stop_mutex;  // one stop at a time; guards `threads` and `stop_deadline`
  std::optional<Clock::time_point> stop_deadline;

  // Every open connection, newest first.
  std::mutex registry_mutex;
  Connection* first = nullptr;
  std::atomic<std::size_t> count{0};

  // Whole requests for the request threads, in the order they became whole.
  std::mutex queue_mutex;
  std::condition_variable queue_ready;
  std::deque<Connection*> queue;

  // Served connections for the event loop to take back; once it has ended, a request thread closes its
  // own.
  std::mutex served_mutex;
  std::vector<Connection*> served;
  bool loop_ended = false;

  std::mutex threads_mutex;
  std::condition_variable threads_done;
  std::size_t threads_alive = 0;
  std::vector<std::thread> threads;

  // Only for the event loop.
  bool accepting_paused = false;
  std::vector<Connection*> closed;  // to free once the current batch of events is done
  // Connections with a further request already read, taken up one request each per turn so that a peer
  // that pipelines many holds up no other.
  std::vector<Connection*> again;

  // What the epoll set says for descriptors that are no connection.
  char listen_tag = 0;
  char wake_tag = 0;

  ~Core() {
    // No thread is left to hold a connection: they all hold a reference to this core.
    close_all();
    close_fd(listen_fd);
    close_fd(epoll_fd);
    close_fd(wake_fd);
  }

  // Only once no thread of the transport runs.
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

  void wake() const {
    const std::uint64_t one = 1;
    while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void link(Connection* c) {
    std::lock_guard lock(registry_mutex);
    c->next = first;
    if (first != nullptr) first->prev = c;
    first = c;
    ++count;
  }

  void destroy(Connection* c) {
    {
      std::lock_guard lock(registry_mutex);
      if (c->prev != nullptr) c->prev->next = c->next;
      if (c->next != nullptr) c->next->prev = c->prev;
      if (first == c) first = c->next;
      --count;
    }
    if (!c->out.empty()) {
      // A reply the peer did not take is dropped with a reset, not left for the kernel to keep sending.
      const linger abort{1, 0};
      (void)::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close_fd(c->fd);  // which also takes it out of the epoll set
    c->fd = -1;
    c->dead = true;
    if (!ON_LOOP)
      delete c;
    else if (!c->again)  // else freed when its turn comes
      closed.push_back(c);
  }

  void free_closed() {
    for (Connection* c : closed) delete c;
    closed.clear();
  }

  // The event loop's: what the connection's epoll set waits for. False when it could not be set, and the
  // connection is closed.
  bool watch(Connection* c, std::uint32_t events) {
    if (events == c->events) return true;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = c;
    const int op = c->events == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (::epoll_ctl(epoll_fd, op, c->fd, &ev) != 0 && op != EPOLL_CTL_DEL) {
      destroy(c);
      return false;
    }
    c->events = events;
    return true;
  }

  // What a flood sheds first, of the connections without the token that have sent nothing: the newest one
  // past its grace; when all are younger, the oldest of them. A request's connection made right behind a
  // burst is the newest of all, and its head may be a moment behind it. Under registry_mutex.
  Connection* untrusted_to_shed() const {
    const auto graced = Clock::now() - SHED_GRACE;
    Connection* oldest_young = nullptr;
    for (Connection* c = first; c != nullptr; c = c->next) {
      if (c->trusted || c->phase != Phase::READING || c->head_bytes != 0) continue;
      if (c->accepted <= graced) return c;
      oldest_young = c;  // the list runs from the newest to the oldest
    }
    return oldest_young;
  }

  // Makes room for one more connection. False when every connection is trusted or has a request.
  bool shed_one() {
    Connection* victim = nullptr;
    {
      std::lock_guard lock(registry_mutex);
      victim = untrusted_to_shed();
    }
    if (victim == nullptr) return false;
    destroy(victim);
    return true;
  }

  void accept_ready() {
    for (int accepted = 0; accepted < ACCEPT_BATCH; ++accepted) {
      // Shed before a descriptor is taken, so the reserve for the requests' work stays free.
      if (count >= cap && !shed_one()) return pause_accepting();
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int fd =
          ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && shed_one()) continue;
        if (errno == EMFILE || errno == ENFILE) pause_accepting();
        return;
      }
      // A reply goes out in one write, but a peer's next request should not wait on Nagle either.
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto* c = new Connection;
      c->fd = fd;
      address_text(peer, c->peer_ip, c->peer_port);
      c->accepted = Clock::now();
      c->deadline = c->accepted + limits.read_deadline;
      link(c);
      // What came with the connection is judged before the next arrival may shed it.
      if (watch(c, EPOLLIN)) on_event(c, EPOLLIN);
    }
  }

  // Nothing to shed and no room: the listener waits for the next tick.
  void pause_accepting() {
    if (accepting_paused) return;
    accepting_paused = ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr) == 0;
  }

  void resume_accepting() {
    if (!accepting_paused || count >= cap) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &listen_tag;
    accepting_paused = ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev) != 0;
  }

  void on_event(Connection* c, std::uint32_t events) {
    if (c->dead) return;
    if ((events & EPOLLERR) != 0) return destroy(c);
    switch (c->phase) {
      case Phase::WORKING:
        return;
      case Phase::WRITING:
        if (!send_some(*c)) return destroy(c);
        if (c->out.empty()) reply_sent(c);
        return;
      case Phase::DRAINING:
        return drain(c);
      case Phase::READING:
        if (!c->out.empty()) {
          if (!send_some(*c)) return destroy(c);
          if (c->out.empty() && !watch(c, EPOLLIN)) return;
        }
        if ((events & (EPOLLIN | EPOLLHUP)) != 0) read_more(c);
        return;
    }
  }

  // How many bytes the request at the front of `in` may still take in.
  std::size_t room(const Connection& c) const {
    if (c.head_bytes == 0)
      return limits.max_head_bytes + 1 - std::min(c.in.size(), limits.max_head_bytes + 1);
    if (c.request_bytes != 0) return c.request_bytes - std::min(c.in.size(), c.request_bytes);
    // A chunked body: its data is bounded by the framing, its chunk lines by this.
    const std::size_t most = c.head_bytes + 2 * limits.max_body_bytes + limits.max_head_bytes;
    return most - std::min(c.in.size(), most);
  }

  void read_more(Connection* c) {
    const std::size_t space = room(*c);
    if (space == 0 && c->head_bytes == 0) return advance(c);
    if (space == 0) {
      // Chunk lines that carry next to no data.
      c->out = plain_reply(413, "Payload Too Large", "request body too large");
      c->closing = true;
      c->drain_after = true;
      c->reply_deadline = Clock::now() + limits.write_deadline;
      return after_reply(c);
    }
    char chunk[READ_CHUNK];
    const ssize_t n = ::recv(c->fd, chunk, std::min(sizeof chunk, space), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return destroy(c);
    if (n < 0) return;
    // A request's deadline runs from its first byte; an idle connection keeps its own.
    if (c->in.empty()) c->deadline = Clock::now() + limits.read_deadline;
    c->in.append(chunk, static_cast<std::size_t>(n));
    advance(c);
  }

  // Takes the request at the front of `in` as far as its bytes allow: judges its head once complete,
  // answers it here when the judge says so, and hands it to a request thread once whole.
  void advance(Connection* c) {
    if (c->head_bytes == 0) {
      const std::size_t end = head_end(c->in);
      if (end == std::string::npos || end > limits.max_head_bytes + 1) {
        if (end == std::string::npos && c->in.size() <= limits.max_head_bytes) return;
        c->out = plain_reply(431, "Request Header Fields Too Large", "request head too large");
        c->closing = true;
        c->reply_deadline = Clock::now() + limits.write_deadline;
        return after_reply(c);
      }
      c->head_bytes = end;
      const bool expects_continue = take_expect_continue(c->in, c->head_bytes);
      httplib::Request req;
      if (!parse_head(std::string_view(c->in.data(), c->head_bytes), req))
        return serve_here(c, c->head_bytes, true);  // the library says what is wrong with it
      req.remote_addr = c->peer_ip;
      req.remote_port = c->peer_port;
      const auto connection = req.headers.find("Connection");
      c->close_requested = connection != req.headers.end() && has_token(connection->second, "close");
      const auto verdict = router->judge_head ? router->judge_head(req) : Router::Head::Trusted;
      if (verdict == Router::Head::Refused) return serve_here(c, c->head_bytes, true);
      const auto framing = frame_request(c->in, c->head_bytes, limits);
      if (verdict == Router::Head::Open) {
        // Answered from its head alone: a body from a peer without the token is never taken in.
        const bool bodiless = framing.kind == Framing::WHOLE && framing.end == c->head_bytes;
        return serve_here(c, c->head_bytes, !bodiless);
      }
      c->trusted = true;
      if (framing.kind == Framing::MORE && expects_continue) {
        c->out.append(CONTINUE);
        if (!send_some(*c)) return destroy(c);
        if (!c->out.empty() && !watch(c, EPOLLIN | EPOLLOUT)) return;
      }
    }
    const auto framing = frame_request(c->in, c->head_bytes, limits);
    switch (framing.kind) {
      case Framing::MORE:
        if (framing.end != 0) c->request_bytes = framing.end;
        return;
      case Framing::WHOLE:
        c->request_bytes = framing.end;
        return hand_over(c);
      case Framing::BAD:
        c->out = plain_reply(400, "Bad Request", "malformed request body framing");
        c->closing = true;
        c->reply_deadline = Clock::now() + limits.write_deadline;
        return after_reply(c);
      case Framing::TOO_LARGE:
        // The library answers a Content-Length over the limit without reading the body.
        if (frame_is_chunked(*c)) {
          c->out = plain_reply(413, "Payload Too Large", "request body too large");
          c->closing = true;
          c->drain_after = true;
          c->reply_deadline = Clock::now() + limits.write_deadline;
          return after_reply(c);
        }
        return serve_here(c, c->head_bytes, true);
    }
  }

  static bool frame_is_chunked(const Connection& c) {
    httplib::Request req;
    return parse_head(std::string_view(c.in.data(), c.head_bytes), req) &&
           req.has_header("Transfer-Encoding");
  }

  // Serves the request's first `end` bytes on the event loop; with `then_close` the rest of what the peer
  // sends is drained away once the reply is out.
  void serve_here(Connection* c, std::size_t end, bool then_close) {
    serve(*c, end);
    if (then_close) {
      c->closing = true;
      c->drain_after = !stopping.load();
      c->in.clear();
    }
    after_reply(c);
  }

  void hand_over(Connection* c) {
    c->phase = Phase::WORKING;
    if (!watch(c, 0)) return;
    {
      std::lock_guard lock(queue_mutex);
      queue.push_back(c);
    }
    queue_ready.notify_one();
  }

  // One request on the calling thread: the first `end` bytes of `in`, which it then drops whatever the
  // library made of them.
  void serve(Connection& c, std::size_t end) {
    ConnectionStream stream(c, end);
    const bool last = stopping.load() || c.close_requested || c.requests + 1 >= MAX_REQUESTS_PER_CONNECTION;
    CLOSE_AFTER_REPLY = false;
    bool connection_closed = false;
    bool ok = false;
    try {
      ok = router->serve_one(stream, last, connection_closed);
    } catch (...) {
      ok = false;
    }
    ++c.requests;
    c.in.erase(0, end);
    c.head_bytes = 0;
    c.request_bytes = 0;
    c.close_requested = false;
    c.reply_deadline = Clock::now() + limits.write_deadline;
    if (CLOSE_AFTER_REPLY && ok && !stopping.load()) {
      // Refused before its body was read: once the refusal is out, let the peer's remaining bytes drain.
      c.closing = true;
      c.drain_after = true;
      c.in.clear();
    } else if (!ok || connection_closed || last || CLOSE_AFTER_REPLY) {
      c.closing = true;
    }
  }

  // The event loop's: the reply is ready; send it, then wait for what comes next.
  void after_reply(Connection* c) {
    c->phase = Phase::WRITING;
    if (!send_some(*c)) return destroy(c);
    if (!c->out.empty()) {
      c->deadline = c->reply_deadline;
      watch(c, EPOLLOUT);
      return;
    }
    reply_sent(c);
  }

  void reply_sent(Connection* c) {
    if (c->closing) return close_after_reply(c);
    c->phase = Phase::READING;
    const auto now = Clock::now();
    if (!watch(c, EPOLLIN)) return;
    if (c->in.empty()) {
      // Idle from now: a reply that took long to go out does not shorten the wait for the next request.
      c->deadline = now + limits.idle_timeout;
      return;
    }
    c->deadline = now + limits.read_deadline;
    if (c->again) return;  // already waiting for its turn
    c->again = true;
    again.push_back(c);
  }

  void take_turns() {
    std::vector<Connection*> turn;
    turn.swap(again);
    for (Connection* c : turn) {
      c->again = false;
      if (c->dead)
        delete c;
      else if (c->phase == Phase::READING)
        advance(c);
    }
  }

  void close_after_reply(Connection* c) {
    if (!c->drain_after) return destroy(c);
    ::shutdown(c->fd, SHUT_WR);
    c->drain_after = false;
    c->closing = false;
    c->phase = Phase::DRAINING;
    c->in.clear();
    c->deadline = Clock::now() + DRAIN_LIMIT;
    watch(c, EPOLLIN);
  }

  void drain(Connection* c) {
    char scratch[READ_CHUNK];
    while (true) {
      const ssize_t n = ::recv(c->fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n > 0) {
        c->drained += static_cast<std::size_t>(n);
        if (c->drained > MAX_DRAIN_BYTES) return destroy(c);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return destroy(c);
    }
  }

  void expire_overdue() {
    const auto now = Clock::now();
    std::vector<Connection*> overdue;
    {
      std::lock_guard lock(registry_mutex);
      for (Connection* c = first; c != nullptr; c = c->next)
        if (c->phase != Phase::WORKING && c->deadline <= now) overdue.push_back(c);
    }
    for (Connection* c : overdue) destroy(c);
  }

  void take_back_served() {
    std::uint64_t ignored = 0;
    (void)::read(wake_fd, &ignored, sizeof ignored);
    std::vector<Connection*> back;
    {
      std::lock_guard lock(served_mutex);
      back.swap(served);
    }
    for (Connection* c : back) {
      if (stopping.load()) {
        last_reply(c, Clock::now() + LAST_REPLY_LIMIT);
        continue;
      }
      after_reply(c);
    }
  }

  // The reply still goes out, for a moment; then the connection ends.
  void last_reply(Connection* c, Clock::time_point until) {
    (void)send_all(*c, std::min(c->reply_deadline, until));
    destroy(c);
  }

  void event_loop() {
    ON_LOOP = true;
    const auto shortest =
        std::min({limits.read_deadline, limits.idle_timeout, limits.write_deadline, DRAIN_LIMIT});
    const auto tick = std::clamp<std::chrono::milliseconds>(shortest / 8, std::chrono::milliseconds(5),
                                                            std::chrono::milliseconds(250));
    auto next_tick = Clock::now() + tick;
    epoll_event events[64];
    while (!stopping.load()) {
      const int n = ::epoll_wait(epoll_fd, events, 64, again.empty() ? remaining_ms(next_tick) : 0);
      if (n < 0 && errno != EINTR) break;
      for (int k = 0; k < n && !stopping.load(); ++k) {
        if (events[k].data.ptr == &listen_tag) {
          accept_ready();
        } else if (events[k].data.ptr == &wake_tag) {
          take_back_served();
        } else {
          auto* c = static_cast<Connection*>(events[k].data.ptr);
          // A connection destroyed earlier in this batch is no longer registered: its descriptor was
          // closed, and a later event for it cannot come from this wait.
          on_event(c, events[k].events);
        }
      }
      if (!stopping.load()) take_turns();
      if (Clock::now() >= next_tick) {
        expire_overdue();
        resume_accepting();
        next_tick = Clock::now() + tick;
      }
      free_closed();
    }
    end_loop();
    free_closed();
    ON_LOOP = false;
  }

  // The service stops: the connections that wait are closed now, the replies already served go out for
  // a moment, and requests in progress are left to their threads.
  void end_loop() {
    for (Connection* c : again) {
      c->again = false;
      if (c->dead) closed.push_back(c);
    }
    again.clear();
    close_fd(listen_fd);
    listen_fd = -1;
    std::vector<Connection*> back;
    {
      std::lock_guard lock(served_mutex);
      loop_ended = true;
      back.swap(served);
    }
    std::deque<Connection*> unstarted;
    {
      std::lock_guard lock(queue_mutex);
      unstarted.swap(queue);
    }
    const auto until = Clock::now() + LAST_REPLY_LIMIT;
    for (Connection* c : back) last_reply(c, until);
    for (Connection* c : unstarted) destroy(c);
    std::vector<Connection*> waiting;
    {
      std::lock_guard lock(registry_mutex);
      for (Connection* c = first; c != nullptr; c = c->next)
        if (c->phase != Phase::WORKING) waiting.push_back(c);
    }
    for (Connection* c : waiting) destroy(c);
  }

  void worker_loop() {
    SERVING = this;
    while (true) {
      Connection* c = nullptr;
      {
        std::unique_lock lock(queue_mutex);
        queue_ready.wait(lock, [&] { return stopping.load() || !queue.empty(); });
        if (stopping.load()) break;
        c = queue.front();
        queue.pop_front();
      }
      serve(*c, c->request_bytes);
      bool handed_back = false;
      {
        std::lock_guard lock(served_mutex);
        if (!loop_ended) {
          served.push_back(c);
          handed_back = true;
        }
      }
      if (handed_back)
        wake();
      else
        last_reply(c, Clock::now() + LAST_REPLY_LIMIT);
    }
    SERVING = nullptr;
    thread_ended();
  }

  void thread_ended() {
    std::lock_guard lock(threads_mutex);
    --threads_alive;
    threads_done.notify_all();
  }

  // Idempotent.
  void begin_stop() {
    if (stopping.exchange(true)) return;
    wake();
    { std::lock_guard lock(queue_mutex); }
    queue_ready.notify_all();
  }
};

std::shared_ptr<Transport> Transport::start(int listen_fd, std::unique_ptr<Router> router,
                                            const Limits& limits) {
  auto core = std::make_shared<Core>();
  core->limits = limits;
  core->router = std::move(router);
  core->listen_fd = listen_fd;
  const std::size_t count = std::max<std::size_t>(1, limits.request_threads);
  core->cap = std::max(MIN_CONNECTIONS, std::min(limits.max_connections, descriptor_budget(count)));
  // What the replies promise is what the connection gets.
  core->router->set_keep_alive_max_count(MAX_REQUESTS_PER_CONNECTION);
  core->router->set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count());
  core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  core->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (core->wake_fd < 0 || core->epoll_fd < 0) return nullptr;
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &core->listen_tag;
  if (::epoll_ctl(core->epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev) != 0) return nullptr;
  ev.data.ptr = &core->wake_tag;
  if (::epoll_ctl(core->epoll_fd, EPOLL_CTL_ADD, core->wake_fd, &ev) != 0) return nullptr;

  auto transport = std::shared_ptr<Transport>(new Transport(core));
  try {
    for (std::size_t i = 0; i <= count; ++i) {
      {
        std::lock_guard lock(core->threads_mutex);
        ++core->threads_alive;
      }
      try {
        if (i == 0)
          core->threads.emplace_back([core] {
            core->event_loop();
            core->thread_ended();
          });
        else
          core->threads.emplace_back([core] { core->worker_loop(); });
      } catch (...) {
        std::lock_guard lock(core->threads_mutex);
        --core->threads_alive;
        throw;
      }
    }
  } catch (...) {
    return nullptr;  // the transport's destructor stops what did start
  }
  return transport;
}

std::size_t Transport::connection_cap() const {
  return core_ ? core_->cap : 0;
}

bool Transport::shutdown(std::optional<std::chrono::milliseconds> limit) {
  const auto core = core_;
  if (!core) return true;
  std::optional<Clock::time_point> until;
  {
    std::lock_guard lock(core->stop_mutex);
    core->begin_stop();
    // The first stop's bound holds for every later one.
    if (limit) until = Clock::now() + *limit;
    if (core->stop_deadline && (!until || *core->stop_deadline < *until)) until = core->stop_deadline;
    if (!core->stop_deadline && limit) core->stop_deadline = until;
  }
  // A handler that shuts its own service down runs on one of these threads.
  const bool inside = SERVING == core.get();
  bool all_done = true;
  {
    std::unique_lock lock(core->threads_mutex);
    const auto done = [&] { return core->threads_alive <= (inside ? 1u : 0u); };
    if (until)
      all_done = core->threads_done.wait_until(lock, *until, done);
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
