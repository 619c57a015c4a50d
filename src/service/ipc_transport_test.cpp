// The transport on its own, with routes made for the test: replies larger than the socket buffers, peers
// that stop reading, and stops while a handler still runs.
#include "service/ipc_transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "service/ipc_connection.h"
#include "service/ipc_shedding.h"

namespace quillory::ipc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string BIG(8 * 1024 * 1024, 'x');

class TransportTest : public ::testing::Test {
 protected:
  // `queued` runs once the port listens, before the service takes any connection.
  void start(const Limits& limits, const std::function<void()>& queued = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, SOMAXCONN), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    if (queued) queued();
    auto router = std::make_unique<Router>();
    router->Get("/big",
                [](const httplib::Request&, httplib::Response& res) { res.set_content(BIG, "text/plain"); });
    router->Get("/small",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    router->Post("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    router->Post("/mark", [this](const httplib::Request&, httplib::Response& res) {
      ++marked_;
      res.set_content("marked", "text/plain");
    });
    router->Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      held_.set_value();
      release_.wait();
      res.set_content("released", "text/plain");
    });
    auto started = Transport::start(fd, std::move(router), limits);
    ASSERT_TRUE(started) << started.error();
    transport_ = *started;
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20s);
    return c;
  }

  int port_ = 0;
  std::atomic<int> marked_{0};
  std::promise<void> held_;
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
  std::shared_ptr<Transport> transport_;
};

void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A reply much larger than the socket buffers reaches a client that reads it slowly, while a peer that
// asked for the same and reads nothing is dropped at the write deadline; neither holds a request thread.
TEST_F(TransportTest, LargeRepliesReachSlowReadersAndNonReadersAreDropped) {
  Limits limits;
  limits.request_threads = 1;
  // Long enough that a loaded machine's slow answer to the small request below stays well apart from the
  // wait it would have if the stalled peer held the only thread.
  limits.write_deadline = 4s;
  start(limits);

  const int stalled = test_support::connect_loopback(port_);
  ASSERT_GE(stalled, 0);
  send_text(stalled, "GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n");

  // Meanwhile the only request thread answers others.
  std::this_thread::sleep_for(200ms);
  const auto asked = Clock::now();
  auto small = client().Get("/small");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "ok");
  EXPECT_LT(Clock::now() - asked, 30s);  // not held until the stalled reader's deadline

  // The slow reader takes a few pauses shorter than the deadline, and still gets every byte.
  const int slow = test_support::connect_loopback(port_);
  ASSERT_GE(slow, 0);
  send_text(slow, "GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string got;
  char buffer[64 * 1024];
  timeval tv{10, 0};
  ::setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (int pause = 0; got.size() < BIG.size() + 60; ++pause) {
    if (pause < 3) std::this_thread::sleep_for(200ms);
    const ssize_t n = ::recv(slow, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
    if (const auto head = got.find("\r\n\r\n");
        head != std::string::npos && got.size() - head - 4 >= BIG.size())
      break;
  }
  ::close(slow);
  const auto head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(got.size() - head - 4, BIG.size());

  // The peer that never read is cut off: what it can still read ends well short of the reply.
  std::this_thread::sleep_for(4500ms);
  std::size_t received = 0;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (true) {
    const ssize_t n = ::recv(stalled, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  ::close(stalled);
  EXPECT_LT(received, BIG.size());
}

// Asks for /small on a kept connection and reads the reply; false when none comes within `limit`.
bool small_answered(int fd, std::chrono::seconds limit) {
  send_text(fd, "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buffer[1024];
  while (got.find("\r\n\r\nok") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// What the peer sends until it closes or `until` passes, and which of the two (or what else) ended it.
struct Received {
  std::string bytes;
  std::string end;
};

Received read_to_close(int fd, Clock::time_point until) {
  Received received;
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
    if (left <= 0us) break;
    timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      received.bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      received.end = "closed";
      return received;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      received.end = std::strerror(errno);
      return received;
    }
  }
  received.end = "still open at the deadline";
  return received;
}

// Connections the listener queued before the service took any, more than it takes in one pass, are all
// served although no other connection comes to wake it. One that is not says what it got instead.
TEST_F(TransportTest, ABacklogIsServedWithoutAnotherConnectionComing) {
  constexpr std::size_t BACKLOG = 300;
  // Room for every request of the backlog to wait for a request thread, however long: on a loaded machine
  // the I/O threads can read every head before a request thread has run once, and beyond its room the queue
  // answers that the service is busy, as it must.
  Limits limits;
  limits.max_queued_requests = BACKLOG;
  limits.queue_deadline = 60s;
  limits.read_deadline = 60s;
  std::vector<int> peers;
  start(limits, [&] {
    for (std::size_t i = 0; i < BACKLOG; ++i) {
      const int fd = test_support::connect_loopback(port_);
      ASSERT_GE(fd, 0);
      peers.push_back(fd);
      send_text(fd, "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
  });
  // The clients' own descriptors, open before the start, are left out of the service's budget.
  ASSERT_GE(transport_->connection_cap(), BACKLOG + limits.request_threads + shedding::OPEN_ROOM)
      << "the descriptor limit leaves the service no room for the backlog";
  // One deadline for the whole backlog, so that a service that stops answering is reported, not timed out.
  const auto until = Clock::now() + 60s;
  std::map<std::string, int> unanswered;  // what they got, and how many got it
  int answered = 0;
  for (const int fd : peers) {
    const auto [bytes, end] = read_to_close(fd, until);
    ::close(fd);
    if (bytes.starts_with("HTTP/1.1 200") && bytes.ends_with("ok") && end == "closed") {
      ++answered;
      continue;
    }
    // A reply's status line and body say what it was; its headers only repeat the framing.
    const auto head_end = bytes.find("\r\n\r\n");
    const std::string said = bytes.empty() ? "nothing"
                             : head_end == std::string::npos
                                 ? "part of a head: " + bytes
                                 : bytes.substr(0, bytes.find("\r\n")) + " " + bytes.substr(head_end + 4);
    ++unanswered[said + ", then " + end];
  }
  std::string report;
  for (const auto& [what, count] : unanswered) report += "\n  " + std::to_string(count) + " got " + what;
  EXPECT_EQ(answered, static_cast<int>(peers.size())) << "the others:" << report;
}

// A request that holds its thread, in a handler or waiting for its body, holds up no other connection,
// not even those that wait on that same thread.
TEST_F(TransportTest, ALongRequestHoldsUpNoOtherConnection) {
  Limits limits;
  limits.request_threads = 3;
  limits.read_deadline = 60s;
  limits.idle_timeout = 60s;
  start(limits);
  // Kept connections, spread over the threads before two of them are held.
  std::vector<int> kept;
  for (int i = 0; i < 6; ++i) {
    kept.push_back(test_support::connect_loopback(port_));
    ASSERT_TRUE(small_answered(kept.back(), 20s));
  }

  // A body that does not come.
  const int slow_body = test_support::connect_loopback(port_);
  send_text(slow_body, "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nx");
  std::this_thread::sleep_for(200ms);
  for (int fd : kept) EXPECT_TRUE(small_answered(fd, 10s)) << "behind a slow body";

  // A handler that does not return.
  auto held = held_.get_future();
  auto asking = std::async(std::launch::async, [this] { return client().Get("/hold"); });
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  for (int fd : kept) EXPECT_TRUE(small_answered(fd, 10s)) << "behind a held handler";
  // And new connections are answered too.
  for (int i = 0; i < 4; ++i) {
    const int fd = test_support::connect_loopback(port_);
    EXPECT_TRUE(small_answered(fd, 10s)) << "a new connection";
    ::close(fd);
  }

  release_promise_.set_value();
  ASSERT_TRUE(asking.get());
  ::close(slow_body);
  for (int fd : kept) ::close(fd);
}

// A second stop with a shorter bound, as a second signal asks for, cuts the wait of a stop already
// waiting for a handler short: the first returns at the second's bound, not its own.
TEST_F(TransportTest, AShorterStopCutsAWaitingStopShort) {
  start(Limits{});
  auto held = held_.get_future();
  auto asking = std::async(std::launch::async, [this] { return client().Get("/hold"); });
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);

  auto first = std::async(std::launch::async, [this] { return transport_->shutdown(60s); });
  EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout) << "the first stop did not wait";
  EXPECT_FALSE(transport_->shutdown(0ms));
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready) << "the first stop still waits for its own bound";
  EXPECT_FALSE(first.get());

  release_promise_.set_value();
  auto res = asking.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "released");
}

// A stop waits for a handler only as long as it is told, and so does the transport's destructor; the
// handler then ends on its own thread.
TEST_F(TransportTest, ShutdownAndDestructionReturnWithinTheirLimits) {
  start(Limits{});
  auto held = held_.get_future();
  auto asking = std::async(std::launch::async, [this] { return client().Get("/hold"); });
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);

  // An idle keep-alive connection is closed by the stop, not left to its idle timeout.
  const int idle = test_support::connect_loopback(port_);
  ASSERT_GE(idle, 0);
  std::this_thread::sleep_for(300ms);  // accepted

  auto before = Clock::now();
  EXPECT_FALSE(transport_->shutdown(300ms));
  EXPECT_LT(Clock::now() - before, 3s);
  char byte;
  timeval tv{3, 0};
  ::setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  errno = 0;
  EXPECT_LE(::recv(idle, &byte, 1, 0), 0);
  EXPECT_NE(errno, EAGAIN) << "still open";
  ::close(idle);
  // No one can connect any more.
  EXPECT_LT(test_support::connect_loopback(port_), 0);

  // One bound for the whole stop: the destructor does not wait for the same handler again.
  before = Clock::now();
  transport_.reset();
  EXPECT_LT(Clock::now() - before, 3s);

  release_promise_.set_value();
  auto res = asking.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "released");
}

// What one connection's replies promise holds: an idle connection waits its whole idle time from the end
// of a reply that took long to go out; "Connection: close" in any form ends it; a body is framed by its
// Content-Length whatever the method; and the Keep-Alive max is what is served.
std::string read_replies(int fd, std::size_t count, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buffer[16 * 1024];
  const auto replies = [&] {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = got.find("HTTP/1.1 ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  while (replies() < count || !got.ends_with("ok")) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

bool closed_soon(int fd) {
  char byte;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return ::recv(fd, &byte, 1, 0) <= 0 && errno != EAGAIN;
}

TEST_F(TransportTest, IdleDeadlineRunsFromTheEndOfASlowReply) {
  Limits limits;
  limits.write_deadline = 3s;
  limits.idle_timeout = 30s;
  start(limits);
  const int fd = test_support::connect_loopback(port_);
  const auto asked = Clock::now();
  send_text(fd, "GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Read all of it, a little late so that the reply has to wait for the socket.
  std::this_thread::sleep_for(100ms);
  std::string got;
  char buffer[64 * 1024];
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (true) {
    const auto head = got.find("\r\n\r\n");
    if (head != std::string::npos && got.size() - head - 4 >= BIG.size()) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(got.size() - got.find("\r\n\r\n") - 4, BIG.size());
  // Past the reply's write deadline, well within the idle time.
  std::this_thread::sleep_until(asked + 4s);
  EXPECT_TRUE(small_answered(fd, 10s));
  ::close(fd);
}

TEST_F(TransportTest, ConnectionCloseAndBodiesKeepTheConnectionInStep) {
  start(Limits{});
  for (std::string value : {"close", "Close", "CLOSE", "keep-alive, close", "Keep-Alive,Close"}) {
    const int fd = test_support::connect_loopback(port_);
    send_text(fd, "GET /small HTTP/1.1\r\nHost: localhost\r\nConnection: " + value + "\r\n\r\n");
    const std::string got = read_replies(fd, 1, 10s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << value;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << value << ": " << got;
    EXPECT_TRUE(closed_soon(fd)) << value;
    ::close(fd);
  }

  // A GET with a body, then two more requests: three answers, none of them about the body's bytes.
  const int fd = test_support::connect_loopback(port_);
  send_text(
      fd,
      "GET /small HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nxy"
      "GET /small HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "POST /small HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n");
  const std::string got = read_replies(fd, 3, 10s);
  std::size_t answers = 0;
  for (std::size_t at = 0; (at = got.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) ++answers;
  EXPECT_EQ(answers, 3u) << got;
  EXPECT_EQ(got.find("HTTP/1.1 4"), std::string::npos) << got;
  ::close(fd);
}

TEST_F(TransportTest, KeepAliveMaxIsWhatTheConnectionServes) {
  start(Limits{});
  const int fd = test_support::connect_loopback(port_);
  const std::string one = "GET /small HTTP/1.1\r\nHost: localhost\r\n\r\n";
  send_text(fd, one);
  const std::string first = read_replies(fd, 1, 10s);
  const auto at = first.find("Keep-Alive: timeout=5, max=");
  ASSERT_NE(at, std::string::npos) << first;
  const std::size_t max = std::stoul(first.substr(at + 27));
  ASSERT_GT(max, 1u);
  // The rest of what the connection may carry, and one more.
  std::string rest;
  for (std::size_t i = 1; i < max; ++i) rest += one;
  std::thread sender([&] { send_text(fd, rest + one); });
  const std::string got = read_replies(fd, max - 1, 30s);
  sender.join();
  std::size_t answers = 0;
  for (std::size_t p = 0; (p = got.find("HTTP/1.1 200 OK", p)) != std::string::npos; ++p) ++answers;
  EXPECT_EQ(answers, max - 1);
  const auto last = got.rfind("HTTP/1.1 200 OK");
  ASSERT_NE(last, std::string::npos);
  EXPECT_NE(got.find("Connection: close\r\n", last), std::string::npos) << got.substr(last);
  EXPECT_TRUE(closed_soon(fd));
  ::close(fd);
}

// A request whose framing the transport cannot be sure of is answered 400 and its connection closed: a
// Transfer-Encoding that does not end in chunked leaves the body's end unknown, and what follows must never
// be read as a request of its own; an HTTP/1.1 request without exactly one Host is malformed. An HTTP/1.0
// request may leave Host out.
TEST_F(TransportTest, UncertainFramingIsRefusedAndItsBodyNeverRunsAsARequest) {
  start(Limits{});
  const std::string smuggled = "POST /mark HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    std::string name, request;
  };
  std::vector<Case> cases;
  for (std::string coding : {"identity", "gzip", "chunked, gzip", "xchunked", "chunked, chunked"})
    cases.push_back(
        {"Transfer-Encoding: " + coding,
         "POST /small HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + smuggled});
  cases.push_back(
      {"Transfer-Encoding on HTTP/1.0",
       "POST /small HTTP/1.0\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled});
  cases.push_back({"no Host", "POST /small HTTP/1.1\r\nContent-Length: 0\r\n\r\n" + smuggled});
  cases.push_back({"two Hosts",
                   "POST /small HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n"
                   "Content-Length: 0\r\n\r\n" +
                       smuggled});
  for (const auto& [name, request] : cases) {
    const int fd = test_support::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    send_text(fd, request);
    const std::string got = read_to_close(fd, Clock::now() + 10s).bytes;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << name << ": " << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << name << ": " << got;
    EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << name << ": a second reply in " << got;
    ::close(fd);
  }
  EXPECT_EQ(marked_.load(), 0) << "a body ran as a request";

  // What stays open: a final chunked coding, and HTTP/1.0 without Host.
  const int fd = test_support::connect_loopback(port_);
  send_text(fd,
            "POST /mark HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"
            "GET /small HTTP/1.0\r\n\r\n");
  const std::string got = read_replies(fd, 2, 10s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("HTTP/1.1 200", 5), std::string::npos) << got;
  EXPECT_EQ(marked_.load(), 1);
  ::close(fd);
}

}  // namespace
}  // namespace quillory::ipc

namespace quillory::ipc::serving {
namespace {

// The request threads' queue turns a request away only when every thread is taken and the queue's own
// room is full: not while a thread has yet to reach its first wait (right after the service starts) or
// is on its way back from a reply.
TEST(WorkQueueTest, ThreadsNotServingCountAsFreeWhereverTheyAre) {
  asio::io_context io;
  WorkQueue queue;
  queue.limit(0, 2);  // two threads, no room beyond them
  const auto push = [&] { return queue.push(Work{nullptr, {}, asio::make_work_guard(io), {}}); };

  // Neither thread has come to wait yet.
  EXPECT_EQ(push(), WorkQueue::Pushed::Queued);
  EXPECT_EQ(push(), WorkQueue::Pushed::Queued);
  EXPECT_EQ(push(), WorkQueue::Pushed::Full);

  // Both take theirs; one is done and has not come back to wait.
  ASSERT_TRUE(queue.pop());
  ASSERT_TRUE(queue.pop());
  EXPECT_EQ(push(), WorkQueue::Pushed::Full);
  queue.done();
  EXPECT_EQ(push(), WorkQueue::Pushed::Queued);
  EXPECT_EQ(push(), WorkQueue::Pushed::Full);

  EXPECT_EQ(queue.close().size(), 1u);
}

}  // namespace
}  // namespace quillory::ipc::serving
