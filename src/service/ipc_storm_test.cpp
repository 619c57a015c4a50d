// The whole service under the storms a local process can raise: a flood of connections at a low
// descriptor limit, token-bearing clients that dribble their bodies, hundreds of idle connections behind a
// complete request, descriptors beyond what select() can watch, and a body announced to a guard that
// refuses it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "service/service_test_support.h"

namespace quillory::ipc {
namespace {

using namespace std::chrono_literals;

class IpcStorm : public service_test::ServiceTest {
 protected:
  std::string head(std::string_view line, bool with_token, std::string_view extra = "") const {
    std::string text = std::string(line) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (with_token) text += std::string(TOKEN_HEADER) + ": " + token_ + "\r\n";
    return text + std::string(extra) + "\r\n";
  }
};

void storm_send(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What the peer sent until `done` says it is enough, it closed, or `limit` passed.
std::string storm_read_until(int fd, std::chrono::seconds limit,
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

// One whole reply: its head and as many body bytes as it announced.
std::string storm_read_reply(int fd, std::chrono::seconds limit) {
  return storm_read_until(fd, limit, [](const std::string& got) {
    const auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto at = got.find("Content-Length: ");
    if (at == std::string::npos || at > end) return true;
    return got.size() >= end + 4 + std::stoul(got.substr(at + 16));
  });
}

// Waits for a child process to end; its wait status, or nothing when it still runs at the limit.
std::optional<int> storm_wait_child(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// A service whose process may hold only 256 descriptors meets a local process that opens 768 connections
// and sends nothing: the flood is shed, every request with the token is answered in full, and the service
// lives on to stop in order. A request's own work takes descriptors too: the state file, and the pipes of
// a program it starts.
TEST_F(IpcStorm, AFloodAtALowDescriptorLimitIsShedAndTokenRequestsAreAnswered) {
  int report[2];
  int hold[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    const rlimit low{256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(3);
    // A start takes a program's pipes, as a spawn does.
    Hooks hooks;
    hooks.start_worker = []() -> HookResult {
      int pipes[4][2];
      int made = 0;
      while (made < 4 && ::pipe2(pipes[made], O_CLOEXEC) == 0) ++made;
      const int error = errno;
      for (int i = 0; i < made; ++i) {
        ::close(pipes[i][0]);
        ::close(pipes[i][1]);
      }
      if (made < 4) return std::unexpected(std::string("cannot start the worker: ") + std::strerror(error));
      return {};
    };
    auto started = start("127.0.0.1:0", std::move(hooks), {});
    if (!started) ::_exit(2);
    const std::string addr = started->bound_addr() + "\n";
    if (::write(report[1], addr.data(), addr.size()) != static_cast<ssize_t>(addr.size())) ::_exit(4);
    char byte;
    while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(started->shutdown(5s) ? 0 : 5);
  }
  ::close(report[1]);
  ::close(hold[0]);
  pollfd reported{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&reported, 1, 60'000), 1);
  char text[64] = {};
  ASSERT_GT(::read(report[0], text, sizeof text - 1), 0);
  ::close(report[0]);
  const std::string addr(text);
  port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  token_ = config::read_ipc_token().value_or("");
  ASSERT_FALSE(token_.empty());

  // The requests come right behind the whole flood: every flood connection is made (waiting in the
  // listener's queue if not yet taken), so a request's connection is the newest the service has.
  std::vector<int> flood;
  for (int i = 0; i < 768; ++i) flood.push_back(test_support::connect_loopback_nonblocking(port_));
  const auto connected_by = std::chrono::steady_clock::now() + 30s;
  for (int fd : flood) {
    pollfd writable{fd, POLLOUT, 0};
    while (fd >= 0 && std::chrono::steady_clock::now() < connected_by && ::poll(&writable, 1, 100) == 0) {
    }
  }

  for (int i = 0; i < 20; ++i) {
    auto c = client();
    c.set_connection_timeout(30s);
    c.set_read_timeout(30s);
    auto res = i % 2 == 0 ? c.Get("/status") : c.Post("/start-worker");
    ASSERT_TRUE(res) << "request " << i << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << "request " << i << ": " << res->body;
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the service ended during the flood";
  }
  for (int fd : flood)
    if (fd >= 0) ::close(fd);

  ::close(hold[1]);
  const auto ended = storm_wait_child(child, 60s);
  if (!ended) ::kill(child, SIGKILL);
  ASSERT_TRUE(ended) << "the service did not stop";
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << "wait status " << *ended;
}

// Every request thread held by a handler and 600 connections that send nothing: a health probe is
// answered all the same, and the complete request that waits for a thread is answered once one is free,
// never dropped to make room.
TEST_F(IpcStorm, HealthAndACompleteRequestOutlastHeldThreadsAnd600IdleConnections) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  Hooks hooks;
  hooks.start_worker = [&]() -> HookResult {
    ++held;
    released.wait();
    return {};
  };
  Limits limits;
  limits.request_threads = 2;
  limits.read_deadline = 60s;
  limits.idle_timeout = 60s;
  limits.max_connections = 64;
  serve(hooks, limits);

  std::vector<std::future<httplib::Result>> holding;
  for (int i = 0; i < 2; ++i)
    holding.push_back(std::async(std::launch::async, [this] {
      auto c = client();
      c.set_read_timeout(60s);
      return c.Post("/start-worker");
    }));
  for (int i = 0; i < 2000 && held.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(held.load(), 2);

  // Generous against a loaded machine; without a lane of its own the probe waits for the release.
  const int probe = test_support::connect_loopback(port_);
  ASSERT_GE(probe, 0);
  storm_send(probe, head("GET /health", false));
  const std::string health = storm_read_reply(probe, 10s);
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  ::close(probe);

  const int waiting = test_support::connect_loopback(port_);
  ASSERT_GE(waiting, 0);
  storm_send(waiting, head("GET /status", true));
  std::this_thread::sleep_for(100ms);  // read, and waiting for a thread
  std::vector<int> idle;
  for (int i = 0; i < 600; ++i) idle.push_back(test_support::connect_loopback_nonblocking(port_));

  release.set_value();
  const std::string status = storm_read_reply(waiting, 30s);
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200")) << "[" << status << "]";
  ::close(waiting);
  for (auto& h : holding) EXPECT_TRUE(h.get());
  for (int fd : idle)
    if (fd >= 0) ::close(fd);
}

// Forty clients with the token announce bodies of 1000 bytes and send one byte every half second. Bodies
// are read as heads are, so the request threads stay free: a health probe and a request with the token
// are answered while the dribbling goes on.
TEST_F(IpcStorm, DribbledBodiesWithTheTokenHoldNoRequestThread) {
  Limits limits;
  limits.request_threads = 4;
  limits.read_deadline = 60s;
  serve({}, limits);
  std::vector<int> dribblers;
  for (int i = 0; i < 40; ++i) {
    dribblers.push_back(test_support::connect_loopback(port_));
    ASSERT_GE(dribblers.back(), 0);
    storm_send(dribblers.back(), head("POST /open-at-login", true, "Content-Length: 1000\r\n"));
  }
  // Stopped and joined however the test leaves this scope.
  std::jthread dribble([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (int fd : dribblers) ::send(fd, "x", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 10 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(1s);  // every dribbler has begun its body

  for (int i = 0; i < 3; ++i) {
    auto health = client(false).Get("/health");
    ASSERT_TRUE(health) << httplib::to_string(health.error());
    EXPECT_EQ(health->status, 200);
    auto status = client().Get("/status");
    ASSERT_TRUE(status) << httplib::to_string(status.error());
    EXPECT_EQ(status->status, 200);
  }
  dribble.request_stop();
  dribble.join();
  for (int fd : dribblers) ::close(fd);
}

// With over 1024 descriptors open, a connection's descriptor is past what select() can watch; it is
// served all the same.
TEST_F(IpcStorm, DescriptorsPast1024AreServed) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 1400) {
    if (limit.rlim_max < 1400) GTEST_SKIP() << "the hard descriptor limit is below 1400";
    limit.rlim_cur = 1400;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  std::vector<int> held;
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  for (int i = 0; i < 1100; ++i) held.push_back(::fcntl(null, F_DUPFD_CLOEXEC, 0));
  ASSERT_GE(held.back(), 1024);
  serve();

  const int fd = test_support::connect_loopback(port_);
  ASSERT_GE(fd, 1024);
  storm_send(fd, head("GET /health", false));
  const std::string health = storm_read_reply(fd, 20s);
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  storm_send(fd, head("GET /status", true));
  const std::string status = storm_read_reply(fd, 20s);
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200")) << status;
  ::close(fd);
  for (int h : held) ::close(h);
  ::close(null);
}

// A body announced with "Expect: 100-continue" is invited only once the guard let its head through: a
// peer without the token hears the refusal first.
TEST_F(IpcStorm, ContinueIsSentOnlyToAHeadTheGuardAccepts) {
  serve();
  const std::string body = R"({"enabled":false})";
  const std::string expect =
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nExpect: 100-continue\r\n";
  const auto first_line = [](const std::string& text) { return text.substr(0, text.find("\r\n")); };

  const int refused = test_support::connect_loopback(port_);
  storm_send(refused, head("POST /open-at-login", false, expect));
  const std::string refusal = storm_read_reply(refused, 20s);
  EXPECT_EQ(first_line(refusal), "HTTP/1.1 401 Unauthorized") << refusal;
  ::close(refused);

  const int accepted = test_support::connect_loopback(port_);
  storm_send(accepted, head("POST /open-at-login", true, expect));
  const std::string invited = storm_read_until(
      accepted, 20s, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
  EXPECT_EQ(invited, "HTTP/1.1 100 Continue\r\n\r\n");
  storm_send(accepted, body);
  const std::string reply = storm_read_reply(accepted, 20s);
  EXPECT_EQ(first_line(reply), "HTTP/1.1 200 OK") << reply;
  ::close(accepted);
}

}  // namespace
}  // namespace quillory::ipc
