// What the storm tests of the local service share: a fixture whose requests are written by hand (so that
// heads, bodies and reads go exactly as a hostile peer sends them), and the raw socket helpers.
#pragma once
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "service/service_test_support.h"

namespace quillory::ipc {

using namespace std::chrono_literals;

class IpcStorm : public service_test::ServiceTest {
 protected:
  std::string head(std::string_view line, bool with_token, std::string_view extra = "") const {
    std::string text = std::string(line) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (with_token) text += std::string(TOKEN_HEADER) + ": " + token_ + "\r\n";
    return text + std::string(extra) + "\r\n";
  }

  // Both request threads of the service taken by start-worker requests whose route waits for `release`.
  struct HeldThreads {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> held{0};
    std::vector<std::future<httplib::Result>> holding;  // the two held requests' clients
  };
  void serve_with_held_threads(HeldThreads& threads, Limits limits) {
    Hooks hooks;
    hooks.start_worker = [&threads]() -> HookResult {
      ++threads.held;
      threads.released.wait();
      return {};
    };
    limits.request_threads = 2;
    serve(hooks, limits);
    if (HasFatalFailure()) return;
    for (int i = 0; i < 2; ++i)
      threads.holding.push_back(std::async(std::launch::async, [this] {
        auto c = client();
        c.set_read_timeout(60s);
        return c.Post("/start-worker");
      }));
    for (int i = 0; i < 2000 && threads.held.load() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(threads.held.load(), 2);
  }
};

inline void storm_send(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What the peer sent until `done` says it is enough, it closed, or `limit` passed.
inline std::string storm_read_until(int fd, std::chrono::seconds limit,
                                    const std::function<bool(const std::string&)>& done) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buffer[4096];
  while (!done(got)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Whether a text holds one whole reply: its head and as many body bytes as it announced.
inline bool storm_reply_whole(const std::string& got) {
  const auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const auto at = got.find("Content-Length: ");
  if (at == std::string::npos || at > end) return true;
  return got.size() >= end + 4 + std::stoul(got.substr(at + 16));
}

// One whole reply.
inline std::string storm_read_reply(int fd, std::chrono::seconds limit) {
  return storm_read_until(fd, limit, storm_reply_whole);
}

// How many replies a text holds.
inline std::size_t storm_replies(const std::string& got) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = got.find("HTTP/1.1 ", at)) != std::string::npos; ++at) ++n;
  return n;
}

// Whether the peer ends the connection within `limit` (what it sends before that is read away).
inline bool storm_closed_within(int fd, std::chrono::seconds limit) {
  storm_read_until(fd, limit, [](const std::string&) { return false; });
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0 && errno != EAGAIN;
}

// A health probe on a connection of its own; its reply's first line, empty when none came within `limit`.
inline std::string storm_probe(int port, std::chrono::seconds limit) {
  const int fd = test_support::connect_loopback(port);
  if (fd < 0) return "";
  storm_send(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string got = storm_read_reply(fd, limit);
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

// Keeps `count` connections open until `stop`, making a new one as soon as the service closes one: each
// sends `first` once it is made, then `then` at every round (without reading any reply).
inline void storm_keep_open(const std::stop_token& stop, int port, int count, const std::string& first,
                            const std::string& then) {
  test_support::keep_connections_open(
      stop, port, count, 2048,
      [&first](int fd) {
        pollfd made{fd, POLLOUT, 0};
        if (!first.empty() && ::poll(&made, 1, 100) == 1)
          (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
        return fd;
      },
      [&then](int fd) {
        if (!then.empty()) (void)::send(fd, then.data(), then.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      },
      then.empty() && first.empty() ? 1ms : 50ms);
}

}  // namespace quillory::ipc
