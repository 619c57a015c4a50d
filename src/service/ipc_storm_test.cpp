// The whole service under the storms a local process can raise: a flood of connections at a low
// descriptor limit, token-bearing clients that dribble their bodies, hundreds of idle connections behind a
// complete request, descriptors beyond what select() can watch, and a body announced to a guard that
// refuses it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "service/ipc_storm_test_support.h"

namespace quillory::ipc {
namespace {

using namespace std::chrono_literals;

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

// Whether every connection to the service's port has been taken from the listener's queue and every byte
// sent to it has been read by the service, within `limit` (from the kernel's socket table).
bool storm_all_read(int port, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char local[16];
  std::snprintf(local, sizeof local, ":%04X ", port);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    bool waiting = false;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, own, remote, state, queues;
      fields >> slot >> own >> remote >> state >> queues;
      // The listener's receive queue is its accept queue; a connection's, its unread bytes.
      if ((own + " ").find(local) != std::string::npos && queues.substr(queues.find(':') + 1) != "00000000")
        waiting = true;
    }
    if (!waiting) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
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
  HeldThreads threads;
  Limits limits;
  limits.read_deadline = 60s;
  limits.idle_timeout = 60s;
  limits.max_connections = 64;
  serve_with_held_threads(threads, limits);
  if (HasFatalFailure()) return;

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

  threads.release.set_value();
  const std::string status = storm_read_reply(waiting, 30s);
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200")) << "[" << status << "]";
  ::close(waiting);
  for (auto& h : threads.holding) EXPECT_TRUE(h.get());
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

// Heads the HTTP grammar refuses, and a GET whose body is over the limit, from a peer with the token, at
// a moment when the routes they name would block: each is answered from the I/O thread without its route
// (400 and closed; 413 for the body), and health probes from others are answered all along. A head the
// parser may read (an obs-fold line) goes to a request thread like any other.
TEST_F(IpcStorm, MalformedHeadsAndOversizedBodiesRunNoRouteOnTheIOThreads) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> logins{0};
  std::atomic<int> probes{0};
  Hooks hooks = service_test::hooks_finding_nothing(home_);
  const auto find_nothing = hooks.discover_options;
  hooks.discover_options = [&, find_nothing] {
    ++probes;
    released.wait();
    return find_nothing();
  };
  hooks.on_login = [&]() -> HookResult {
    ++logins;
    released.wait();
    return {};
  };
  serve(hooks);
  // Whatever the test finds, the blocked routes end, and the service stops while what they use is here.
  struct Release {
    std::promise<void>& p;
    std::optional<Server>& server;
    ~Release() {
      p.set_value();
      if (server) server->shutdown(10s);
    }
  } release_at_end{release, server_};
  const std::string token = std::string(TOKEN_HEADER) + ": " + token_ + "\r\n";

  struct Case {
    std::string name, request, status;
  };
  for (const auto& [name, request, status] : std::vector<Case>{
           {"two spaces after the method", "POST  /login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "\r\n",
            "HTTP/1.1 400 Bad Request"},
           {"a header line without a colon",
            "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "No colon here\r\n\r\n",
            "HTTP/1.1 400 Bad Request"},
           {"a GET with a body over the limit",
            "GET /agents HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "Content-Length: 2000000\r\n\r\n{}",
            "HTTP/1.1 413 Payload Too Large"},
       }) {
    const int fd = test_support::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    storm_send(fd, request);
    EXPECT_EQ(storm_probe(port_, 5s), "HTTP/1.1 200 OK") << name;
    const std::string reply = storm_read_reply(fd, 10s);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), status) << name << ": " << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << name << ": " << reply;
    EXPECT_TRUE(storm_closed_within(fd, 10s)) << name;
    ::close(fd);
  }
  EXPECT_EQ(logins.load(), 0);
  EXPECT_EQ(probes.load(), 0);

  // Folded header lines: the parser unfolds them, and the sign-in then waits on a request thread.
  const int folded = test_support::connect_loopback(port_);
  storm_send(folded, "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "X-Folded: a\r\n b\r\n\r\n");
  for (int i = 0; i < 500 && logins.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(storm_probe(port_, 5s), "HTTP/1.1 200 OK") << "while a folded head's sign-in waits";
  ::close(folded);
}

// At its cap, the service sheds the connections it has already answered before any other: refusals whose
// peers stay, then connections idle between requests, then silent ones. A request that has arrived is
// never shed, even one pipelined behind a health probe.
TEST_F(IpcStorm, AnsweredConnectionsAreShedFirstAndArrivedRequestsNever) {
  Limits limits;
  limits.read_deadline = 60s;
  limits.idle_timeout = 60s;
  limits.max_connections = 64;
  serve({}, limits);

  // Refused, with a body the service will not read; the peers stay.
  std::vector<int> refused;
  for (int i = 0; i < 30; ++i) {
    refused.push_back(test_support::connect_loopback(port_));
    storm_send(refused.back(), head("POST /open-at-login", false, "Content-Length: 100000\r\n") + "{");
    const std::string got = storm_read_reply(refused.back(), 10s);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 401")) << got;
  }
  // Idle between requests.
  std::vector<int> idle;
  for (int i = 0; i < 30; ++i) {
    idle.push_back(test_support::connect_loopback(port_));
    storm_send(idle.back(), head("GET /health", false));
    ASSERT_TRUE(storm_read_reply(idle.back(), 10s).starts_with("HTTP/1.1 200"));
  }
  // Past the cap: room is made from the refused connections alone.
  std::vector<int> fresh;
  for (int i = 0; i < 20; ++i) fresh.push_back(test_support::connect_loopback(port_));
  for (int fd : refused) EXPECT_TRUE(storm_closed_within(fd, 10s)) << "a refused connection kept";
  for (std::size_t i = 0; i < idle.size(); ++i) {
    storm_send(idle[i], head("GET /health", false));
    EXPECT_TRUE(storm_read_reply(idle[i], 10s).starts_with("HTTP/1.1 200")) << "idle connection " << i;
  }

  // Requests pipelined behind health probes while silent connections pour in. A connection a health probe
  // has left idle goes first, then the silent ones; one whose requests are still on their way may look
  // silent (a flood overflows the listener's queue, and the kernel holds back what the peer sent), but none
  // whose requests arrived goes.
  std::vector<int> flood;
  for (int i = 0; i < 60; ++i) flood.push_back(test_support::connect_loopback_nonblocking(port_));
  std::this_thread::sleep_for(300ms);
  const std::string pipelined = head("GET /health", false) + head("GET /status", true);
  std::vector<int> pipelines;
  for (int round = 0; round < 300; ++round) {
    pipelines.push_back(test_support::connect_loopback(port_));
    storm_send(pipelines.back(), pipelined);
    flood.push_back(test_support::connect_loopback_nonblocking(port_));
  }
  int whole = 0;
  int halved = 0;
  for (int fd : pipelines) {
    const std::string got = storm_read_until(
        fd, 20s, [](const std::string& text) { return storm_replies(text) >= 2 && text.ends_with("}"); });
    if (storm_replies(got) >= 2) ++whole;
    if (storm_replies(got) == 1) ++halved;
    ::close(fd);
  }
  EXPECT_EQ(halved, 0) << "of " << pipelines.size()
                       << " pipelines lost the reply to a request that had arrived";
  // On a quiet machine most are answered in full; on a busy one more of them still look silent when the
  // flood needs room, so only a tenth is asked for: what matters is that none lost an arrived request.
  EXPECT_GE(whole, 30) << "of " << pipelines.size() << " pipelines were answered in full";
  for (auto* fds : {&refused, &idle, &fresh, &flood})
    for (int fd : *fds)
      if (fd >= 0) ::close(fd);
}

// A body of 400 KB in chunks of one byte, 2.4 MB on the wire, is read in time proportional to it: it is
// answered within the service's own read deadline, and health probes from others stay quick meanwhile.
TEST_F(IpcStorm, AChunkedBodyOfOneByteChunksIsReadInLinearTime) {
  serve();  // with the deadlines the service runs with
  std::string body = R"({"enabled":false,"x":")" + std::string(400 * 1024, 'x') + "\"}";
  std::string chunks;
  chunks.reserve(body.size() * 6 + 8);
  for (char c : body) chunks += std::string("1\r\n") + c + "\r\n";
  chunks += "0\r\n\r\n";
  const int fd = test_support::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  std::jthread sender([&] {
    storm_send(fd, head("POST /open-at-login", true,
                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
    storm_send(fd, chunks);
  });
  std::chrono::steady_clock::duration worst{};
  for (int i = 0; i < 10; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(storm_probe(port_, 10s), "HTTP/1.1 200 OK");
    worst = std::max(worst, std::chrono::steady_clock::now() - asked);
  }
  const std::string reply = storm_read_reply(fd, 30s);
  sender.join();
  // The body is read whole, and the route has it.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 200);
  EXPECT_TRUE(reply.ends_with(R"({"open_at_login":false})")) << reply.substr(0, 400);
  // Far above a loaded machine's answer; a scan of the body from its start at every read takes longer.
  EXPECT_LT(worst, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
  ::close(fd);
}

// The service keeps to the descriptor limit the process was given, so that every program the process
// starts gets it, whoever starts it; for an ordinary user as for root, who may raise limits at will.
TEST_F(IpcStorm, ChildrenKeepTheDescriptorLimitTheProcessWasGiven) {
  rlimit hard{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &hard), 0);
  if (hard.rlim_max < 2048) GTEST_SKIP() << "the hard descriptor limit is below 2048";
  const passwd* nobody = ::getpwnam("nobody");
  for (const bool as_nobody : {false, true}) {
    if (as_nobody && (::geteuid() != 0 || nobody == nullptr)) continue;
    if (as_nobody) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      ASSERT_EQ(::chown(dir_.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const auto child = test_support::run_in_child([&](const test_support::Say& say) {
      rlimit limit = hard;
      limit.rlim_cur = 1024;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
      if (as_nobody && !test_support::become(nobody->pw_uid, nobody->pw_gid, /*dumpable=*/false)) return 3;
      auto started = start("127.0.0.1:0", {}, {});
      if (!started) return 2;
      // What the service itself may now open, and what a program it starts sees from its first line.
      rlimit own{};
      (void)::getrlimit(RLIMIT_NOFILE, &own);
      auto shell = process::run({.program = "sh", .args = {"-c", "ulimit -Sn"}}, 10s);
      say(std::to_string(own.rlim_cur) + " " + (shell ? shell->out : std::string()));
      return started->shutdown(5s) ? 0 : 5;
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << "the service did not stop";
    ASSERT_EQ(WEXITSTATUS(child.status), 0) << (as_nobody ? "as nobody" : "as the test's user");
    const std::string& got = child.said;
    std::istringstream words(got);
    std::size_t own = 0;
    std::string spawned;
    words >> own >> spawned;
    EXPECT_EQ(own, 1024u) << got;
    EXPECT_EQ(spawned, "1024") << (as_nobody ? "as nobody: " : "") << got;
  }
}

// A client that pipelines requests and then half-closes its side gets every reply: the end of its
// requests is no end of the connection.
TEST_F(IpcStorm, AHalfClosedPeerGetsEveryPipelinedReply) {
  serve();
  struct Case {
    int count;
    bool mixed;  // every third a request with the token, served by a request thread
  };
  for (const auto& [count, mixed] : {Case{10, false}, Case{300, true}}) {
    std::string requests;
    for (int i = 0; i < count; ++i)
      requests += mixed && i % 3 == 2 ? head("GET /status", true) : head("GET /health", false);
    const int fd = test_support::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    std::jthread sender([&] {
      storm_send(fd, requests);
      ::shutdown(fd, SHUT_WR);
    });
    const std::string got = storm_read_until(fd, 30s, [](const std::string&) { return false; });
    sender.join();
    EXPECT_EQ(storm_replies(got), static_cast<std::size_t>(count)) << count << " pipelined";
    ::close(fd);
  }
}

// Silent connections pour in past the cap, from local processes that reconnect as soon as they are shed,
// while clients send health probes and requests with the token on fresh connections: the service sheds
// silent connections only, and every request that reached it is answered.
TEST_F(IpcStorm, ASilentFloodAtTheCapLosesNoRequestThatArrived) {
  serve();  // at the cap the descriptor limit leaves, at most the default
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::size_t cap = std::min<std::size_t>(Limits{}.max_connections, limit.rlim_cur / 2);
  std::vector<std::jthread> flood;
  for (int t = 0; t < 8; ++t)
    flood.emplace_back([this, cap](std::stop_token stop) {
      storm_keep_open(stop, port_, static_cast<int>(cap / 8 + 64), "", "");
    });
  std::this_thread::sleep_for(1s);  // the flood is at the cap

  std::atomic<int> lost{0};
  std::atomic<int> asked{0};
  {
    std::vector<std::jthread> clients;
    for (int t = 0; t < 4; ++t)
      clients.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          const int fd = test_support::connect_loopback(port_);
          if (fd < 0) continue;  // never reached the service
          ++asked;
          storm_send(fd, (i + t) % 2 == 0 ? head("GET /health", false) : head("GET /status", true));
          const std::string got = storm_read_reply(fd, 30s);
          if (!got.starts_with("HTTP/1.1 200")) ++lost;
          ::close(fd);
        }
      });
  }
  for (auto& f : flood) f.request_stop();
  flood.clear();
  EXPECT_EQ(lost.load(), 0) << "of " << asked.load() << " requests got no reply";
  EXPECT_GE(asked.load(), 20);
}

// Requests with the token wait for busy request threads when the service stops: each of them has its
// answer, a refusal to say the service is stopping, rather than a closed connection.
TEST_F(IpcStorm, AStopAnswersEveryRequestItHasRead) {
  HeldThreads threads;
  serve_with_held_threads(threads, {});
  if (HasFatalFailure()) return;

  std::vector<int> queued;
  for (int i = 0; i < 100; ++i) {
    queued.push_back(test_support::connect_loopback(port_));
    ASSERT_GE(queued.back(), 0);
    storm_send(queued.back(), head("GET /status", true));
  }
  ASSERT_TRUE(storm_all_read(port_, 30s)) << "the service did not take in every request";
  std::jthread stopping([this] { server_->shutdown(10s); });

  int answered = 0;
  for (int fd : queued) {
    const std::string got = storm_read_reply(fd, 30s);
    if (got.starts_with("HTTP/1.1 ")) ++answered;
    ::close(fd);
  }
  threads.release.set_value();
  stopping.join();
  for (auto& h : threads.holding) h.wait();
  EXPECT_EQ(answered, 100) << "queued requests were dropped without a reply";
}

// Every storm of these tests at once: silent connections, refused bodies, token-bearing bodies dribbled
// byte by byte, pipelining peers that never read, and a body in one-byte chunks. Fresh connections' health
// probes are all answered: accepting is never starved. How quickly is the benchmark's to say.
TEST_F(IpcStorm, AcceptingIsNeverStarvedByTheCombinedStorms) {
  Limits limits;
  limits.max_connections = 256;
  serve({}, limits);
  std::vector<std::jthread> storms;
  const auto keep = [this](int count, std::string first, std::string then) {
    return [this, count, first, then](std::stop_token stop) {
      storm_keep_open(stop, port_, count, first, then);
    };
  };
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += head("GET /health", false);
  storms.emplace_back(keep(100, "", ""));
  storms.emplace_back(
      keep(60, head("POST /open-at-login", false, "Content-Length: 100000\r\n"), std::string(512, 'x')));
  storms.emplace_back(keep(20, head("POST /open-at-login", true, "Content-Length: 100000\r\n"), "x"));
  storms.emplace_back(keep(60, burst, burst));
  storms.emplace_back([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int fd = test_support::connect_loopback(port_);
      if (fd < 0) continue;
      storm_send(fd, head("POST /open-at-login", true, "Transfer-Encoding: chunked\r\n"));
      for (int i = 0; i < 20000 && !stop.stop_requested(); ++i)
        if (::send(fd, "1\r\nx\r\n", 6, MSG_NOSIGNAL) <= 0) break;
      ::close(fd);
    }
  });
  std::this_thread::sleep_for(1s);  // every storm under way

  int answered = 0;
  for (int i = 0; i < 30; ++i)
    if (storm_probe(port_, 30s) == "HTTP/1.1 200 OK") ++answered;
  for (auto& storm : storms) storm.request_stop();
  storms.clear();
  EXPECT_EQ(answered, 30);
}

// Twenty thousand connections of every kind a local process makes (answered and kept until the peer
// closes, refused with a body left unread, silent, cut off inside a head) leave no descriptor behind, and
// the memory the service holds does not grow with them.
TEST_F(IpcStorm, TwentyThousandConnectionsLeaveNoDescriptorOrMemoryBehind) {
  serve();
  const auto descriptors = [] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  };
  const auto connect_all = [this](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      const int fd = test_support::connect_loopback(port_);
      if (fd < 0) continue;
      switch (i % 4) {
        case 0:
          storm_send(fd, head("GET /health", false));
          (void)storm_read_reply(fd, 10s);
          break;
        case 1:
          storm_send(fd, head("POST /status", false, "Content-Length: 5000\r\n") + "{");
          (void)storm_read_reply(fd, 10s);
          break;
        case 2:
          break;
        case 3:
          storm_send(fd, "GET /health HTTP/1.1\r\nHo");
          break;
      }
      ::close(fd);
    }
  };
  const auto run = [&](int total) {
    std::vector<std::jthread> clients;
    for (int t = 0; t < 4; ++t) clients.emplace_back([&, t] { connect_all(t * total / 4, total / 4); });
  };
  // The count that met the bound, not a second look: a connection the kernel still queued when the
  // clients ended may be taken (and closed again) in between.
  const auto settled = [&](std::size_t most) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::size_t n = descriptors();
    while (n > most && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      n = descriptors();
    }
    return n;
  };
  const std::size_t before = descriptors();
  run(4000);  // the service's own buffers are warm
  ASSERT_LE(settled(before), before);
  ASSERT_TRUE(test_support::reset_peak_memory());
  const long peak_before = test_support::peak_memory_kib();

  run(20'000);
  EXPECT_LE(settled(before), before);
  EXPECT_LT(test_support::peak_memory_kib() - peak_before, 32 * 1024);
  EXPECT_EQ(storm_probe(port_, 10s), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace quillory::ipc
