// The service over real sockets: binding, the route table, the control routes, and what a hostile local
// process can and cannot do to it.
#include "service/ipc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/datetime.h"
#include "service/service_test_support.h"

// A small quarantine under AddressSanitizer, so that the peak memory a test measures is the service's
// own and not freed blocks the sanitizer holds back. It replaces the build's defaults
// (cmake/sanitizer_defaults.cpp), so it begins with them.
extern "C" const char* __asan_default_options() {
  return "handle_sigill=1:quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
}

namespace quillory::ipc {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class Ipc : public service_test::ServiceTest {};

nlohmann::json body_of(const httplib::Result& res) {
  return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
}

TEST(IpcAddress, ResolvedFromTheEnvironmentTrimmed) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  for (const auto& [value, want] : std::vector<Case>{{" 127.0.0.1:18000 ", "127.0.0.1:18000"},
                                                     {"   ", "127.0.0.1:17321"},
                                                     {std::nullopt, "127.0.0.1:17321"},
                                                     {"\xff:1", "127.0.0.1:17321"},
                                                     {"localhost:9", "localhost:9"}}) {
    test_support::ScopedEnv env("QUILLORY_DESKTOP_IPC_ADDR", value);
    EXPECT_EQ(resolve_addr(), want) << value.value_or("(unset)");
  }
}

TEST_F(Ipc, BindsLoopbackOnlyAndAloneOnItsPort) {
  auto empty = start("", {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_THAT(empty->url(), MatchesRegex("http://127\\.0\\.0\\.1:[1-9][0-9]*"));
  // No other process may share the port (SO_REUSEPORT would let it take a share of the requests).
  auto same = start(empty->bound_addr(), {});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "bind " + empty->bound_addr() + ": Address already in use");
  empty->shutdown();

  auto wildcard = start("0.0.0.0:0", {});
  ASSERT_FALSE(wildcard);
  EXPECT_THAT(wildcard.error(), MatchesRegex("ipc must bind loopback, got 0\\.0\\.0\\.0:[0-9]+"));
  auto mapped = start("[::ffff:127.0.0.1]:0", {});
  ASSERT_FALSE(mapped);
  EXPECT_THAT(mapped.error(), StartsWith("ipc must bind loopback, got [::ffff:127.0.0.1]:"));
  auto nonsense = start("no-port", {});
  ASSERT_FALSE(nonsense);
  EXPECT_THAT(nonsense.error(), StartsWith("bind no-port: "));
}

TEST_F(Ipc, HealthAnswersWithoutTokenAndUnknownRoutesAreNotFound) {
  serve();
  auto anonymous = client(false);
  for (std::string path : {"/health", "/health?x=1"}) {
    auto res = anonymous.Get(path, {{"Origin", "https://evil.example"}});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, R"({"ok":true})") << path;
  }
  auto refused = anonymous.Get("//health");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "unauthorized: missing or invalid ipc token");

  auto c = client();
  const auto ask = [&](int which) {
    return which == 0   ? c.Get("/nowhere")
           : which == 1 ? c.Post("/status", "", "application/json")
                        : c.Get("/quit");
  };
  for (int which = 0; which < 3; ++which) {
    auto res = ask(which);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(body_of(res), (nlohmann::json{{"error", "not found"}}));
  }
  auto big = c.Post("/open-at-login", std::string(1024 * 1024 + 1, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST_F(Ipc, QuitAnswersAtOnceAndRunsTheHookAfterwards) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  Hooks hooks;
  hooks.on_quit = [&, released] {
    ++calls;
    released.wait();
  };
  serve(hooks);
  auto c = client();
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    auto res = c.Post("/quit");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"ok":true})");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  for (int i = 0; i < 100 && calls.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), 2);
  release.set_value();
}

// Work that waits long (a sign-in waiting for the browser) holds every request thread, and more waits
// in the queue: a quit is answered all the same. A waiting request learns that its client has gone, and
// the stop cancels the rest, so it ends without waiting them out.
TEST_F(Ipc, AQuitIsAnsweredWhileEveryRequestThreadWaitsAndTheWaitsAreCancelled) {
  constexpr int THREADS = 2;
  std::atomic<int> waiting{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> quits{0};
  Hooks hooks;
  hooks.on_login = [&]() -> HookResult {
    const std::stop_token cancel = request_cancelled();
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    ++waiting;
    never.wait_for(lock, cancel, 60s, [] { return false; });
    --waiting;
    if (!cancel.stop_requested()) return {};
    ++cancelled;
    return std::unexpected(std::string("cancelled"));
  };
  hooks.on_quit = [&] { ++quits; };
  Limits limits;
  limits.request_threads = THREADS;
  serve(hooks, limits);
  const std::string login = "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(TOKEN_HEADER) + ": " +
                            token_ + "\r\nContent-Length: 0\r\n\r\n";
  // One after the other, so that the last is the one that waits in the queue.
  std::vector<int> clients;
  for (int i = 0; i < THREADS + 1; ++i) {
    clients.push_back(test_support::connect_loopback(port_));
    ASSERT_GE(clients.back(), 0);
    ASSERT_EQ(::send(clients.back(), login.data(), login.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(login.size()));
    if (i < THREADS) {
      ASSERT_TRUE(test_support::eventually([&] { return waiting.load() == i + 1; }, 10s));
    }
  }

  auto quit = client().Post("/quit");
  ASSERT_TRUE(quit) << "a quit waits behind the work";
  EXPECT_EQ(quit->status, 200);
  EXPECT_TRUE(test_support::eventually([&] { return quits.load() == 1; }, 10s));

  // The first client hangs up: its wait ends, and the one queued behind it takes the thread.
  ::close(clients.front());
  EXPECT_TRUE(
      test_support::eventually([&] { return cancelled.load() == 1 && waiting.load() == THREADS; }, 10s))
      << cancelled.load() << " cancelled, " << waiting.load() << " waiting";
  EXPECT_TRUE(server_->shutdown(30s)) << "the stop waited for work nobody waits for";
  EXPECT_EQ(cancelled.load(), THREADS + 1);
  for (std::size_t i = 1; i < clients.size(); ++i) ::close(clients[i]);
}

TEST_F(Ipc, HookRoutesReportMissingAndFailingHooks) {
  Hooks hooks;
  hooks.on_register = [] { return HookResult(std::unexpected(std::string("empty runtime response"))); };
  int logins = 0;
  hooks.on_login = [&] {
    ++logins;
    return HookResult();
  };
  serve(hooks);
  auto c = client();
  struct Case {
    std::string path;
    int status;
    nlohmann::json body;
  };
  for (const auto& [path, status, body] : std::vector<Case>{
           {"/start-worker",
            503,
            {{"error", "start_worker not configured (host must run the claim-loop worker)"}}},
           {"/register", 500, {{"error", "empty runtime response"}}},
           {"/login", 200, {{"ok", true}}},
           {"/retry", 200, {{"ok", true}}},  // no probe at all: nothing to retry
       }) {
    // A body is never read by these routes.
    auto res = c.Post(path, "{not json", "text/plain");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, status) << path;
    EXPECT_EQ(body_of(res), body) << path;
  }
  EXPECT_EQ(logins, 1);
}

TEST_F(Ipc, RetryWithOnlyTheCloudProbeReportsAnUnreadableState) {
  Hooks hooks;
  hooks.cloud_probe = [](const config::State&) { return HookResult(); };
  serve(hooks);
  std::ofstream(state_file()) << "{ broken";
  ::chmod(state_file().c_str(), 0600);
  auto res = client().Post("/retry");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_THAT(body_of(res)["error"].get<std::string>(), StartsWith("json: "));
}

TEST_F(Ipc, OpenAtLoginNeedsABooleanAndStoresIt) {
  serve();
  auto c = client();
  struct Case {
    std::string body, type;
    int status;
    std::string reply;
  };
  for (const auto& [body, type, status, reply] : std::vector<Case>{
           {"{}", "application/json", 400, R"({"error":"enabled bool required"})"},
           {R"({"enabled": null})", "application/json", 400, R"({"error":"enabled bool required"})"},
           {R"({"enabled": false})", "text/plain", 415,
            "Expected request with `Content-Type: application/json`"},
           {"{", "application/json", 400, "Failed to parse the request body as JSON: "},
           {R"({"enabled": "on"})", "application/json", 422,
            "Failed to deserialize the JSON body into the target type: enabled: invalid type: string \"on\""},
           {R"({"enabled": true, "enabled": false})", "application/json", 422,
            "Failed to deserialize the JSON body into the target type: "},
       }) {
    auto res = c.Post("/open-at-login", body, type);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, status) << body;
    EXPECT_THAT(res->body, StartsWith(reply)) << body;
  }
  EXPECT_FALSE(std::filesystem::exists(state_file()));  // nothing refused was stored

  auto res = c.Post("/open-at-login", R"({"enabled": false, "other": 1})", "application/json; charset=utf-8");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"open_at_login":false})");
  auto state = config::load();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->open_at_login, std::optional<bool>(false));
}

TEST_F(Ipc, InstallCliNeedsConsentAndReplacesOnlyALink) {
  serve();
  auto c = client();
  const std::string consent =
      R"({"error":"consent required: pass {\"confirm\": true} to install ~/.local/bin/quillory"})";
  const auto link = home_ / ".local" / "bin" / "quillory";
  for (std::string body : {"", R"({"confirm": false})", R"({"confirm": "true"})", "[true]"}) {
    auto res = c.Post("/install-cli", body, "application/json");
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(res->body, consent) << body;
  }
  EXPECT_FALSE(std::filesystem::exists(home_ / ".local"));

  auto res = c.Post("/install-cli", R"({"yes": true})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto reply = body_of(res);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["hint"], "ensure ~/.local/bin is on PATH, then run: quillory whoami");
  EXPECT_THAT(reply["message"].get<std::string>(), StartsWith("Installed " + link.string() + " \u2192 /"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));

  std::filesystem::remove(link);
  std::ofstream(link) << "an older quillory";
  res = c.Post("/install-cli", R"({"confirm": true})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(body_of(res)["error"],
            "refusing to replace " + link.string() +
                ": not a link to a Quillory program; move it away first, then run path-install again");
  EXPECT_EQ(test_support::read_file(link), "an older quillory");
}

// The staleness reaches the routes with its default filled in: a heartbeat 10 s old is online under
// 45 s and offline under 1 s.
TEST_F(Ipc, HeartbeatStalenessBelowOneSecondMeans45Seconds) {
  ASSERT_TRUE(config::update([](config::State& s) {
    s.access_token = "a";
    s.runtime_id = "rt";
    s.worker_heartbeat_at = datetime::now() - 10s;
  }));
  struct Case {
    std::chrono::nanoseconds stale;
    bool online;
  };
  for (auto [stale, online] : {Case{0s, true}, Case{500ms, true}, Case{-3s, true}, Case{1s, false}}) {
    Hooks hooks;
    hooks.heartbeat_stale = stale;
    serve(hooks);
    auto res = client().Get("/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(body_of(res)["worker_online"], online) << stale.count();
    server_->shutdown();
    server_.reset();
  }
}

// ---- what any local process may try ----

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whether the peer closed the connection within the limit (reading and dropping what it sent).
bool closed_within(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

TEST_F(Ipc, FloodsAndDribblersHoldNeitherThreadsNorMemory) {
  std::atomic<int> quits{0};
  Hooks hooks;
  hooks.on_quit = [&] { ++quits; };
  Limits limits;
  // Long enough that a request stuck behind the dribblers would show, however loaded the machine.
  limits.read_deadline = 8s;
  limits.idle_timeout = 8s;
  serve(hooks, limits);
  ASSERT_TRUE(test_support::reset_peak_memory());
  const long peak_before = test_support::peak_memory_kib();

  // One line of 64 MiB without a break.
  std::atomic<bool> flood_cut{false};
  std::thread flood([&] {
    const int fd = test_support::connect_loopback(port_);
    const std::string chunk(64 * 1024, 'A');
    send_all(fd, "GET /");
    std::size_t sent = 0;
    while (sent < (64u << 20)) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    flood_cut = sent < (64u << 20);
    ::close(fd);
  });
  // More dribbling connections than there are request threads, one byte at a time.
  std::vector<int> dribblers;
  for (int i = 0; i < 64; ++i) dribblers.push_back(test_support::connect_loopback(port_));
  std::atomic<bool> dribbling{true};
  std::thread dribble([&] {
    const std::string head = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (std::size_t at = 0; dribbling && at < head.size(); ++at) {
      for (int fd : dribblers) ::send(fd, &head[at], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
    }
  });

  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 5; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    auto health = client(false).Get("/health");
    auto quit = client().Post("/quit");
    ASSERT_TRUE(health && quit);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(quit->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
    std::this_thread::sleep_for(100ms);
  }
  flood.join();
  EXPECT_TRUE(flood_cut) << "the whole line was taken in";
  // The dribblers are cut off at their deadline.
  for (int fd : dribblers) EXPECT_TRUE(closed_within(fd, 12s));
  dribbling = false;
  dribble.join();
  for (int fd : dribblers) ::close(fd);
  EXPECT_LT(test_support::peak_memory_kib() - peak_before, 16 * 1024);
  for (int i = 0; i < 100 && quits.load() < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(quits.load(), 5);
}

// How many entries a /proc folder of this process has: its threads, its open descriptors.
std::size_t entries_of(const char* dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Local processes without the token keep 200 connections that send pipelined GET /health and never read
// a reply (a connection the service drops is opened again; half of them have a small receive buffer, so
// that the service soon cannot write to them). A well-behaved client is answered at once
// all along, and when the attackers leave, nothing of theirs stays behind.
TEST_F(Ipc, PipeliningPeersThatNeverReadCannotStallTheService) {
  serve();  // with the limits the service runs with
  ASSERT_TRUE(client(false).Get("/health"));
  const std::size_t threads_before = entries_of("/proc/self/task");
  const std::size_t fds_before = entries_of("/proc/self/fd");
  ASSERT_TRUE(test_support::reset_peak_memory());
  const long peak_before = test_support::peak_memory_kib();

  std::atomic<bool> attacking{true};
  std::thread attacker([&] {
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> fds(200, -1);
    std::vector<pollfd> polled;
    while (attacking) {
      polled.clear();
      for (std::size_t i = 0; i < fds.size(); ++i) {
        int& fd = fds[i];
        if (fd < 0) fd = test_support::connect_loopback_nonblocking(port_, i % 2 == 0 ? 2048 : 0);
        if (fd >= 0) polled.push_back({fd, POLLOUT, 0});
      }
      ::poll(polled.data(), polled.size(), 20);
      for (const pollfd& p : polled) {
        bool gone = (p.revents & (POLLERR | POLLHUP)) != 0;
        if (!gone && (p.revents & POLLOUT) != 0) {
          const ssize_t n = ::send(p.fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          gone = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        }
        if (gone) {
          ::close(p.fd);
          *std::find(fds.begin(), fds.end(), p.fd) = -1;
        }
      }
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  });

  // Long enough for the peers' buffers to fill and for connections to be dropped and opened again.
  const auto until = std::chrono::steady_clock::now() + 8s;
  std::chrono::steady_clock::duration worst{};
  int probes = 0;
  while (std::chrono::steady_clock::now() < until) {
    const auto asked = std::chrono::steady_clock::now();
    auto c = client(false);
    c.set_read_timeout(20s);
    auto health = c.Get("/health");
    const auto took = std::chrono::steady_clock::now() - asked;
    worst = std::max(worst, took);
    ++probes;
    EXPECT_TRUE(health && health->status == 200) << "probe " << probes;
    // A stall lasts as long as the attack; a loaded machine's slow answer does not.
    if (!health || took >= 10s) break;  // the fault shows; no need to wait the attack out
    std::this_thread::sleep_for(100ms);
  }
  attacking = false;
  attacker.join();
  EXPECT_LT(worst, 10s) << "slowest of " << probes << " answers took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
  EXPECT_LT(test_support::peak_memory_kib() - peak_before, 32 * 1024);

  // The service lets go of every connection of the attack, and started no thread for it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline &&
         (entries_of("/proc/self/fd") > fds_before || entries_of("/proc/self/task") > threads_before))
    std::this_thread::sleep_for(50ms);
  EXPECT_LE(entries_of("/proc/self/fd"), fds_before);
  EXPECT_LE(entries_of("/proc/self/task"), threads_before);
  auto after = client(false).Get("/health");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// A client that keeps its connection and pipelines requests is served in order.
TEST_F(Ipc, KeepAliveAndPipelinedRequests) {
  serve();
  const int fd = test_support::connect_loopback(port_);
  const std::string one = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  send_all(fd, one + one + one);
  std::string got;
  char buffer[4096];
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (std::count(got.begin(), got.end(), '}') < 3) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t answers = 0;
  for (std::size_t at = 0; (at = got.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) ++answers;
  EXPECT_EQ(answers, 3u) << got;
}

}  // namespace
}  // namespace quillory::ipc
