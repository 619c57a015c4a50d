// The sign-in's loopback listener on plain sockets: one thread, one poll loop, a fixed amount of memory
// per connection.
#include "cloud/auth_callback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <map>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "cloud/http_util.h"

namespace quillory::auth {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";
constexpr std::string_view SIGNED_IN_PAGE =
    "<!doctype html><title>Quillory Desktop</title>\n"
    "<p>Signed in. You can close this tab and return to the terminal.</p>\n"
    "<p>Run <code>quillory-desktop whoami</code> to confirm the connected account.</p>";

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a space, %XX a byte; malformed escapes stay as they are and
// bytes that are not UTF-8 are replaced.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return text::to_valid_utf8(out);
}

// The query of a request target as a map; a repeated key keeps its last value.
std::map<std::string, std::string> decode_query(std::string_view target) {
  std::map<std::string, std::string> out;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      out[form_decode(pair.substr(0, eq))] =
          eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

struct Reply {
  int status = 200;
  std::string content_type = std::string(PLAIN_TEXT);
  std::string body{};
  std::string extra_headers{};
};

std::string render(const Reply& reply, bool with_body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}",
      reply.status, http_util::reason_phrase(reply.status), reply.content_type, reply.body.size(),
      reply.extra_headers, with_body ? reply.body : std::string());
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The lines of a request head (without the blank line that ends it), split at LF with a CR before it
// dropped.
std::vector<std::string_view> head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  return lines;
}

// Where the head ends (just after its blank line), searching from `from`; npos while it goes on.
std::size_t head_end(std::string_view data, std::size_t from) {
  for (std::size_t i = from; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    if (i >= 1 && data[i - 1] == '\n') return i + 1;
    if (i >= 2 && data[i - 1] == '\r' && data[i - 2] == '\n') return i + 1;
  }
  return std::string_view::npos;
}

struct Connection {
  int fd = -1;
  Clock::time_point deadline;
  std::string head{};   // what has arrived of the request head, never much more than the limit
  std::string reply{};  // once answered: the bytes still to send
  bool answered = false;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::expected<int, std::string> CallbackListener::bind() {
  const auto failed = [&](std::string_view what) {
    const int error = errno;
    close_fd(listen_fd_);
    return std::unexpected(
        fmt::format("cannot {} the callback listener on 127.0.0.1: {}", what, errno_text(error)));
  };
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return failed("open");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return failed("bind");
  if (::listen(listen_fd_, 64) != 0) return failed("start");
  socklen_t length = sizeof address;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return failed("read the port of");
  return ntohs(address.sin_port);
}

std::future<CallbackListener::Outcome> CallbackListener::serve(std::string expected_state) {
  expected_state_ = std::move(expected_state);
  slot_.emplace();
  auto outcome = slot_->get_future();
  int wake[2];
  if (listen_fd_ < 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    slot_.reset();  // breaks the future: nothing will be served
    return outcome;
  }
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  thread_ = std::thread([this] { run(); });
  return outcome;
}

void CallbackListener::wake() {
  if (wake_write_ < 0) return;
  const char byte = 0;
  while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
}

void CallbackListener::stop() {
  if (thread_.joinable()) {
    wake();
    thread_.join();
  }
  close_fd(wake_read_);
  close_fd(wake_write_);
  close_fd(listen_fd_);
  slot_.reset();
}

void CallbackListener::run() {
  std::vector<Connection> connections;

  const auto hand_over = [&](Outcome outcome) {
    if (!slot_) return;
    slot_->set_value(std::move(outcome));
    slot_.reset();
  };

  const auto callback = [&](std::string_view target) -> Reply {
    const std::map<std::string, std::string> query = decode_query(target);
    const auto field = [&](const std::string& key) -> const std::string* {
      const auto it = query.find(key);
      return it == query.end() ? nullptr : &it->second;
    };
    // The state is checked before anything else, so that a request not answering our own authorization
    // request (another page, a stale tab) can neither end nor decide the sign-in.
    const std::string* state = field("state");
    if (expected_state_.empty() || state == nullptr || !crypto::constant_time_equal(*state, expected_state_))
      return {.status = 400, .body = "state mismatch"};
    if (const std::string* error = field("error")) {
      const std::string* description = field("error_description");
      const std::string reason = description != nullptr ? *description : *error;
      hand_over(std::unexpected("authorization failed: " + http_util::one_line(reason)));
      return {.status = 400, .body = "authorization failed: " + reason};
    }
    const std::string* code = field("code");
    if (code == nullptr || code->empty()) {
      hand_over(std::unexpected(std::string("missing authorization code")));
      return {.status = 400, .body = "missing code"};
    }
    hand_over(*code);
    return {.status = 200, .content_type = "text/html; charset=utf-8", .body = std::string(SIGNED_IN_PAGE)};
  };

  // The reply to a complete request head. Nothing after the head is ever read: a body is refused.
  const auto answer = [&](std::string_view head) -> std::string {
    const std::vector<std::string_view> lines = head_lines(head);
    std::vector<std::string_view> words;
    if (!lines.empty()) {
      std::string_view rest = lines.front();
      while (!rest.empty()) {
        const auto space = rest.find(' ');
        if (space != 0) words.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
      }
    }
    if (words.size() != 3 || !words[2].starts_with("HTTP/1.") || !words[1].starts_with("/"))
      return render({.status = 400, .body = "bad request"}, true);
    const std::string_view method = words[0];
    const std::string_view target = words[1];
    const bool head_only = method == "HEAD";
    if (target.substr(0, target.find('?')) != "/callback")
      return render({.status = 404, .body = "not found"}, !head_only);
    if (method != "GET" && !head_only)
      return render({.status = 405, .body = "method not allowed", .extra_headers = "Allow: GET, HEAD\r\n"},
                    true);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = text::trim(line.substr(colon + 1));
      if ((equals_ignoring_case(name, "content-length") && value != "0") ||
          equals_ignoring_case(name, "transfer-encoding"))
        return render({.status = 413, .body = "a request body is not accepted"}, !head_only);
    }
    return render(callback(target), !head_only);
  };

  const auto drop = [&](std::size_t i) {
    close_fd(connections[i].fd);
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
  };
  // Sends what the socket takes now; false once the connection is done with (all sent, or it failed).
  const auto send_reply = [&](Connection& c) {
    for (;;) {
      const ssize_t n = ::send(c.fd, c.reply.data(), c.reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n > 0) c.reply.erase(0, static_cast<std::size_t>(n));
      if (n > 0 && !c.reply.empty()) continue;
      if (n > 0) ::shutdown(c.fd, SHUT_WR);
      return false;
    }
  };
  const auto drop_oldest = [&] {
    if (connections.empty()) return;
    const auto oldest =
        std::min_element(connections.begin(), connections.end(),
                         [](const auto& a, const auto& b) { return a.deadline < b.deadline; });
    drop(static_cast<std::size_t>(oldest - connections.begin()));
  };

  // Once stopped, nothing new is accepted or read, but a reply already written still goes out (the
  // browser's page that says the sign-in is done), each within its connection's own deadline.
  bool stopping = false;
  std::vector<pollfd> polled;
  for (;;) {
    const auto now = Clock::now();
    for (std::size_t i = connections.size(); i-- > 0;) {
      if (connections[i].deadline > now) continue;
      if (!connections[i].answered) {
        const std::string late = render({.status = 408, .body = "request timeout"}, true);
        (void)!::send(connections[i].fd, late.data(), late.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      drop(i);
    }
    if (stopping) {
      for (std::size_t i = connections.size(); i-- > 0;)
        if (!connections[i].answered) drop(i);
      if (connections.empty()) break;
    }

    polled.clear();
    const std::size_t first = stopping ? 0 : 2;  // where the connections begin in `polled`
    if (!stopping) {
      polled.push_back({wake_read_, POLLIN, 0});
      polled.push_back({listen_fd_, POLLIN, 0});
    }
    auto next_deadline = Clock::time_point::max();
    for (const auto& c : connections) {
      polled.push_back({c.fd, static_cast<short>(c.answered ? POLLOUT : POLLIN), 0});
      next_deadline = std::min(next_deadline, c.deadline);
    }
    int timeout_ms = -1;
    if (next_deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }
    if (::poll(polled.data(), polled.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!stopping && polled[0].revents != 0) stopping = true;

    // Connections first, by their place in `polled`; accepting afterwards keeps those places valid.
    for (std::size_t i = connections.size(); i-- > 0;) {
      const short events = polled[i + first].revents;
      if (events == 0) continue;
      Connection& c = connections[i];
      if (c.answered) {
        if (!send_reply(c)) drop(i);
        continue;
      }
      if (stopping) continue;  // dropped above on the next turn
      char buffer[4096];
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        drop(i);
        continue;
      }
      const std::size_t searched = c.head.size() >= 2 ? c.head.size() - 2 : 0;
      c.head.append(buffer, static_cast<std::size_t>(n));
      const std::size_t end = head_end(c.head, searched);
      if (end != std::string::npos && end <= limits_.max_head_bytes) {
        c.reply = answer(std::string_view(c.head).substr(0, end));
      } else if (end != std::string::npos || c.head.size() > limits_.max_head_bytes) {
        c.reply = render({.status = 431, .body = "request head too large"}, true);
      } else {
        continue;
      }
      c.head.clear();
      c.head.shrink_to_fit();
      c.answered = true;
      // At once rather than on the next turn: the outcome handed over just now may stop the listener
      // before then.
      if (!send_reply(c)) drop(i);
    }

    if (!stopping && polled[1].revents != 0) {
      for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          // Out of descriptors: make room, so that the browser's connection gets one.
          if ((errno == EMFILE || errno == ENFILE) && !connections.empty()) drop_oldest();
          break;
        }
        if (connections.size() >= limits_.max_connections) drop_oldest();
        connections.push_back({.fd = fd, .deadline = Clock::now() + limits_.connection_deadline});
      }
    }
  }

  for (auto& c : connections) close_fd(c.fd);
  // Dropping the sending end tells a waiting sign-in that no outcome will come.
  slot_.reset();
}

}  // namespace quillory::auth
