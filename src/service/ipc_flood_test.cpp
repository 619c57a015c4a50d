// The service with its request threads held and its connections flooded: the work that waits for a
// thread is bounded, so a request beyond it is told at once that the service is busy while health probes
// and quits still get in; at the cap a connection whose peer reads no reply gives its place first, and
// one that has carried the token last.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/ipc_storm_test_support.h"

namespace quillory::ipc {
namespace {

// What arrived on each of `fds` until `enough` of them hold a whole reply or `limit` passed.
std::vector<std::string> flood_replies(const std::vector<int>& fds, std::size_t enough,
                                       std::chrono::seconds limit) {
  std::vector<std::string> got(fds.size());
  std::vector<bool> done(fds.size(), false);
  std::size_t whole = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (whole < enough && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> watch;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (!done[i]) {
        watch.push_back({fds[i], POLLIN, 0});
        which.push_back(i);
      }
    if (::poll(watch.data(), watch.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < watch.size(); ++k) {
      if (watch[k].revents == 0) continue;
      const std::size_t i = which[k];
      char buffer[4096];
      const ssize_t n = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) got[i].append(buffer, static_cast<std::size_t>(n));
      if (n == 0 || storm_reply_whole(got[i])) {
        done[i] = true;
        if (storm_reply_whole(got[i])) ++whole;
      }
    }
  }
  return got;
}

std::string flood_body(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Sign-ins that wait for the person hold every request thread while token requests pour in, more than
// the connections the service keeps: those beyond the work that may wait are told at once, in one line,
// that the service is busy, and a health probe and a quit still get in.
TEST_F(IpcStorm, HeldThreadsAndQueuedTokenRequestsLeaveRoomForHealthAndQuit) {
  HeldThreads threads;
  Limits limits;
  limits.read_deadline = 60s;
  limits.idle_timeout = 60s;
  limits.max_connections = 48;
  serve_with_held_threads(threads, limits);
  if (HasFatalFailure()) return;

  constexpr std::size_t SENT = 120;
  std::vector<int> queued;
  for (std::size_t i = 0; i < SENT; ++i) {
    queued.push_back(test_support::connect_loopback(port_));
    ASSERT_GE(queued.back(), 0);
    storm_send(queued.back(), head("GET /status", true));
  }
  // At most the cap's worth may wait; every other one is answered while the threads are still held.
  const auto replies = flood_replies(queued, SENT - limits.max_connections, 30s);
  std::size_t busy = 0;
  for (const auto& reply : replies) {
    if (reply.empty()) continue;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply;
    const std::string body = flood_body(reply);
    EXPECT_TRUE(!body.empty() && body.find('\n') == std::string::npos) << body;
    ++busy;
  }
  EXPECT_GE(busy, SENT - limits.max_connections);

  EXPECT_EQ(storm_probe(port_, 20s), "HTTP/1.1 200 OK");
  const int quit = test_support::connect_loopback(port_);
  ASSERT_GE(quit, 0);
  storm_send(quit, head("POST /quit", true, "Content-Length: 0\r\n"));
  const std::string quitted = storm_read_reply(quit, 20s);
  EXPECT_TRUE(quitted.starts_with("HTTP/1.1 200")) << quitted;
  ::close(quit);

  threads.release.set_value();
  for (auto& h : threads.holding) EXPECT_TRUE(h.get());
  for (int fd : queued) ::close(fd);
}

// A request that has waited for a request thread longer than the service lets it is told at once that
// the service is busy, while the threads are still held; its connection goes on.
TEST_F(IpcStorm, ARequestQueuedPastItsDeadlineIsToldTheServiceIsBusy) {
  HeldThreads threads;
  Limits limits;
  limits.queue_deadline = 200ms;
  serve_with_held_threads(threads, limits);
  if (HasFatalFailure()) return;
  const int fd = test_support::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  storm_send(fd, head("GET /status", true));
  const std::string busy = storm_read_reply(fd, 20s);
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503")) << busy;
  storm_send(fd, head("GET /health", false));
  const std::string health = storm_read_reply(fd, 20s);
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  ::close(fd);
  threads.release.set_value();
  for (auto& h : threads.holding) EXPECT_TRUE(h.get());
}

// Under each flood a local process without the token raises at the cap (silent connections, heads
// dribbled, refusals whose peers stay), an idle
// connection that carried a request with the token keeps its place, so a client that does not retry loses
// nothing, and fresh health probes and token requests are answered.
TEST_F(IpcStorm, ATrustedConnectionKeepsItsPlaceAndFreshRequestsGetInUnderEachFlood) {
  struct Shape {
    std::string name, first, then;
  };
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += head("GET /health", false);
  const Shape shapes[] = {
      {"silent", "", ""},
      {"pipelined, never read", burst, burst},
      {"dribbled head", "GET /health HTTP/1.1\r\n", "X-A: b\r\n"},
      {"refused, peer stays", "POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{",
       ""},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    if (server_) server_->shutdown();
    server_.reset();
    Limits limits;
    limits.read_deadline = 60s;
    limits.idle_timeout = 60s;
    limits.write_deadline = 60s;
    limits.max_connections = 16;
    serve({}, limits);
    if (HasFatalFailure()) return;

    const int trusted = test_support::connect_loopback(port_);
    ASSERT_GE(trusted, 0);
    storm_send(trusted, head("GET /status", true));
    const std::string first = storm_read_reply(trusted, 10s);
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200"))
        << "the trusted connection's first request: [" << first << "]";

    std::vector<std::jthread> flood;
    for (int t = 0; t < 2; ++t)
      flood.emplace_back([this, &shape](std::stop_token stop) {
        storm_keep_open(stop, port_, 24, shape.first, shape.then);
      });
    std::this_thread::sleep_for(1s);  // the flood is at the cap

    for (int i = 0; i < 6; ++i) {
      const int fd = test_support::connect_loopback(port_);
      ASSERT_GE(fd, 0);
      storm_send(fd, i % 2 == 0 ? head("GET /health", false) : head("GET /status", true));
      const std::string got = storm_read_reply(fd, 20s);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << "fresh request " << i << ": [" << got << "]";
      ::close(fd);
    }
    storm_send(trusted, head("GET /status", true));
    const std::string again = storm_read_reply(trusted, 20s);
    EXPECT_TRUE(again.starts_with("HTTP/1.1 200")) << "the trusted connection: [" << again << "]";
    ::close(trusted);
    for (auto& f : flood) f.request_stop();
  }
}

// At the cap, a peer that pipelines requests and reads none of the replies is the first to go once a
// reply waits for it, before an older connection that reads its replies and idles between them.
TEST_F(IpcStorm, APipelineThatIsNeverReadGoesBeforeAnIdleReader) {
  Limits limits;
  limits.read_deadline = 60s;
  limits.idle_timeout = 60s;
  limits.write_deadline = 60s;
  limits.max_connections = 3;  // the reader, the pipeline and a fresh probe, which fills it
  serve({}, limits);
  if (HasFatalFailure()) return;

  const int reader = test_support::connect_loopback(port_);
  ASSERT_GE(reader, 0);
  storm_send(reader, head("GET /health", false));
  ASSERT_TRUE(storm_read_reply(reader, 10s).starts_with("HTTP/1.1 200"));

  const int pipeline = test_support::connect_loopback_nonblocking(port_, 2048);
  ASSERT_GE(pipeline, 0);
  pollfd made{pipeline, POLLOUT, 0};
  ASSERT_EQ(::poll(&made, 1, 10'000), 1);
  std::string probes;
  for (int i = 0; i < 2000; ++i) probes += head("GET /health", false);
  std::string_view left = probes;
  // Until the replies it does not read have filled its window and have stopped coming.
  int unread = -1;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (!left.empty()) {
      const ssize_t n = ::send(pipeline, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) left.remove_prefix(static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(100ms);
    int now = 0;
    ASSERT_EQ(::ioctl(pipeline, FIONREAD, &now), 0);
    if (now > 0 && now == unread) break;
    unread = now;
  }
  ASSERT_GT(unread, 0) << "no reply reached the pipeline";

  const int fresh = test_support::connect_loopback(port_);
  ASSERT_GE(fresh, 0);
  storm_send(fresh, head("GET /health", false));
  EXPECT_TRUE(storm_read_reply(fresh, 20s).starts_with("HTTP/1.1 200"));
  pollfd ended{pipeline, 0, 0};
  EXPECT_EQ(::poll(&ended, 1, 20'000), 1) << "the pipeline kept its place";
  EXPECT_NE(ended.revents & (POLLHUP | POLLERR), 0);
  storm_send(reader, head("GET /health", false));
  const std::string again = storm_read_reply(reader, 20s);
  EXPECT_TRUE(again.starts_with("HTTP/1.1 200")) << "the reader lost its place: [" << again << "]";
  for (int fd : {reader, pipeline, fresh}) ::close(fd);
}

}  // namespace
}  // namespace quillory::ipc
