// The sign-in's loopback listener as any local process sees it: raw connections that send too much,
// too slowly, the wrong thing, or nothing at all.
#include "cloud/auth_callback.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"

namespace quillory::auth {
namespace {

using namespace std::chrono_literals;

int connect_to(int port) {
  const int fd = test_support::connect_loopback(port);
  EXPECT_GE(fd, 0) << "the listener refused a connection";
  return fd;
}

// Loops because send may take only part of the text. An error ends it quietly: the listener may
// answer and close before it has read everything, and the test judges the reply instead.
// MSG_NOSIGNAL keeps a send to a closed connection from raising SIGPIPE, which would end the test
// program.
void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the listener sends until it closes the connection, or what came within the limit.
std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out anew each round, so the limit bounds the whole read and not each wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The suffix tells a connection left open from one closed without a reply, which gives an
    // empty string.
    if (left <= 0ms) return out + "(still open)";
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the check of the time left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // An error such as a reset counts as closed, like an orderly end, and what came before it is
    // kept.
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string status_line(std::string_view reply) {
  // Without a line end, find gives npos and the whole reply is returned.
  return std::string(reply.substr(0, reply.find("\r\n")));
}

// Binds and serves in its constructor, so a test can connect at once.
class Listener {
 public:
  explicit Listener(CallbackLimits limits = {}) : listener_(limits) {
    auto bound = listener_.bind();
    // The streamed error() is evaluated only when the expectation fails, which is when bound holds
    // an error.
    EXPECT_TRUE(bound) << bound.error();
    port = bound.value_or(0);
    outcome = listener_.serve("the-state");
  }
  // A whole exchange on a connection of its own.
  std::string ask(std::string_view request) {
    const int fd = connect_to(port);
    send_text(fd, request);
    std::string reply = read_until_closed(fd, 5s);
    ::close(fd);
    return reply;
  }
  // Also true once the promise is broken, so it does not prove that a code came. Call it before
  // outcome.get(), which leaves the future invalid.
  bool decided() { return outcome.wait_for(0s) == std::future_status::ready; }

  CallbackListener listener_;
  int port = 0;
  std::future<CallbackListener::Outcome> outcome;
};

TEST(CallbackListener, AnswersWhatIsNotTheCallbackWithoutDecidingAnything) {
  Listener l;
  // Valid but for the blank line that ends the head, so a case built on it is refused for the
  // header it adds.
  const std::string ok = "GET /callback?code=c&state=the-state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    std::string request, want;
  };
  for (const auto& [request, want] : {
           // Announces a body that is never sent: the reply has to come without waiting for it.
           Case{"POST /callback?code=c&state=the-state HTTP/1.1\r\nContent-Length: 4000000000\r\n\r\n",
                "HTTP/1.1 405 Method Not Allowed"},
           Case{ok + "Content-Length: 5\r\n\r\nhello", "HTTP/1.1 413 Payload Too Large"},
           Case{ok + "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                "HTTP/1.1 413 Payload Too Large"},
           Case{ok + "X-Big: " + std::string(8200, 'a') + "\r\n\r\n",
                "HTTP/1.1 431 Request Header Fields Too Large"},
           Case{"GET /other?code=c&state=the-state HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
           Case{"GET /callback?code=c&state=wrong HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           Case{"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request"},
       }) {
    EXPECT_EQ(status_line(l.ask(request)), want) << request.substr(0, 80);
    EXPECT_FALSE(l.decided()) << request.substr(0, 80);
  }

  // HEAD is answered like GET, without the body; then a request just under the limit decides.
  const std::string head = l.ask("HEAD /callback?state=wrong HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(head), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  const std::string padding(8192 - ok.size() - std::string("X-Pad: \r\n\r\n").size(), 'p');
  const std::string reply = l.ask(ok + "X-Pad: " + padding + "\r\n\r\n");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << reply;
  ASSERT_TRUE(l.decided());
  EXPECT_EQ(l.outcome.get(), CallbackListener::Outcome("c"));
}

TEST(CallbackListener, ClosesAConnectionAtItsDeadlineHoweverItDribbles) {
  Listener l({.connection_deadline = 300ms});
  const int idle = connect_to(l.port);
  const int dribbling = connect_to(l.port);
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    // 47 bytes at 50 ms each take about 2.35 s, so the 300 ms deadline falls in mid-line.
    for (char c : std::string("GET /callback?code=c&state=the-state HTTP/1.1\r\n")) {
      if (stop || ::send(dribbling, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_EQ(status_line(read_until_closed(dribbling, 5s)), "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(status_line(read_until_closed(idle, 5s)), "HTTP/1.1 408 Request Timeout");
  stop = true;
  // Joined before the close, so that the thread cannot send on a closed or reused descriptor.
  dribbler.join();
  ::close(idle);
  ::close(dribbling);
  EXPECT_FALSE(l.decided());
}

TEST(CallbackListener, TheNewestConnectionIsServedWhenTooManyAreOpen) {
  Listener l({.max_connections = 4});
  std::vector<int> idle;
  // With the request below, seven connections compete for four places.
  for (int i = 0; i < 6; ++i) idle.push_back(connect_to(l.port));
  EXPECT_EQ(status_line(l.ask("GET /callback?code=c&state=the-state HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  // Empty means closed without any reply, not even the 408 of a passed deadline.
  EXPECT_EQ(read_until_closed(idle.front(), 5s), "") << "the oldest was dropped";
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(l.decided());
}

TEST(CallbackListener, StopsAtOnceWhateverConnectionsAreOpen) {
  Listener l;
  const int open = connect_to(l.port);
  send_text(open, "GET /callback?state=the-state");
  // Gives the listener time to take in the unfinished request, so that the stop meets a connection
  // in progress.
  std::this_thread::sleep_for(50ms);
  auto stopped = std::async(std::launch::async, [&] { l.listener_.stop(); });
  // Two seconds is less than the default 5 s deadline, so a stop that waited for the open
  // connection would fail here.
  const bool returned = stopped.wait_for(2s) == std::future_status::ready;
  ::close(open);
  EXPECT_TRUE(returned);
  // Ready here because the promise was broken, as the next line shows.
  ASSERT_TRUE(l.decided());
  EXPECT_THROW(l.outcome.get(), std::future_error) << "no outcome came";
  EXPECT_EQ(test_support::connect_loopback(l.port), -1) << "the port is free again";
}

// The sign-in stops the listener the moment the code is handed over, which can be before the browser's
// reply has gone out; that reply must still arrive, whole, for GET and HEAD alike.
TEST(CallbackListener, AStopRightAfterTheOutcomeStillDeliversTheReply) {
  // The race depends on timing, hence many rounds: even ones send GET, odd ones HEAD. Each needs
  // its own listener, since one decides only once.
  for (int round = 0; round < 200; ++round) {
    const bool head = round % 2 == 1;
    Listener l;
    const int fd = connect_to(l.port);
    auto browser = std::async(std::launch::async, [&] {
      send_text(fd,
                std::string(head ? "HEAD" : "GET") + " /callback?code=c&state=the-state HTTP/1.1\r\n\r\n");
      return read_until_closed(fd, 10s);
    });
    ASSERT_EQ(l.outcome.wait_for(10s), std::future_status::ready) << round;
    l.listener_.stop();
    const std::string reply = browser.get();
    ::close(fd);
    ASSERT_EQ(status_line(reply), "HTTP/1.1 200 OK") << (head ? "HEAD" : "GET") << " round " << round;
    if (!head) {
      EXPECT_NE(reply.find("Signed in."), std::string::npos) << round;
    }
  }
}

TEST(CallbackListener, AWakeFromAnotherThreadEndsServingWithoutAnOutcome) {
  Listener l;
  // The wake may come before the serving thread first polls, and must still take effect.
  l.listener_.wake();
  ASSERT_EQ(l.outcome.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(l.outcome.get(), std::future_error);
  l.listener_.stop();
  EXPECT_EQ(test_support::connect_loopback(l.port), -1);
}

}  // namespace
}  // namespace quillory::auth
