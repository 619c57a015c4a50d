// `serve` under `ulimit -n 1024`, started from a shell script as a service manager would, while local
// processes without the token flood it with requests that are refused and whose connections stay open. Its
// descriptors stay under the limit with room for its own work: requests with the token (which read the
// state file and the token store) are answered, and health probes too. With scripts/test's D-Bus session
// the tokens live in its Secret Service, whose client needs descriptors of its own for every call.
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/test_support.h"
#include "base/text.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path PROGRAM = QUILLORY_PROGRAM;
const fs::path SCRIPT = SERVE_LIMITED;
constexpr int LIMIT = 1024;

std::size_t descriptors_of(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// How many connections wait in the kernel's queue of the listening socket on `port`, or -1 when it is
// not found.
long listen_queue(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto colon = local.find(':'), queue_colon = queues.find(':');
    if (state != "0A" || colon == std::string::npos || queue_colon == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    return std::stol(queues.substr(queue_colon + 1), nullptr, 16);
  }
  return -1;
}

// `serve` of a home and state folder of its own below `dir`, through the script at descriptor limit
// `limit`; its tokens in the session's keyring when `keyring` and the test has a session bus.
process::Command limited_serve(const fs::path& dir, int limit, bool keyring) {
  const fs::path home = dir / "home";
  fs::create_directories(home);
  test_support::make_state_dir(dir / "state");
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string name(entry.substr(0, eq));
    if (eq == std::string_view::npos || name.starts_with("QUILLORY_") || name == "HOME") continue;
    env.emplace_back(name, std::string(entry.substr(eq + 1)));
  }
  env.emplace_back("HOME", home.string());
  env.emplace_back("QUILLORY_DESKTOP_HOME", (dir / "state").string());
  if (!keyring || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    env.emplace_back("QUILLORY_DESKTOP_SECRETS", "memory");
  else
    env.emplace_back("QUILLORY_DESKTOP_KEYRING_SERVICE", "quillory-flood-" + dir.filename().string());
  return process::Command{.program = "/bin/bash",
                          .args = {SCRIPT.string(), std::to_string(limit), PROGRAM.string()},
                          .env = env,
                          .cwd = dir};
}

// The port `serve` says it listens on; -1, with the failure recorded and the program ended, when it does
// not say so.
int listening_port(process::Child& child) {
  const std::string first = test_support::read_first_line(child.stdout_fd(), 30s);
  std::smatch m;
  static const std::regex LISTENING("listening on http://127\\.0\\.0\\.1:([0-9]+)");
  if (std::regex_search(first, m, LISTENING)) return std::stoi(m[1]);
  ADD_FAILURE() << "serve did not start: " << first;
  child.kill_group(SIGKILL);
  (void)child.wait();
  return -1;
}

struct Outcome {
  std::size_t most_descriptors = 0;
  // While the flood opens connections faster than a small machine accepts them, a fresh one may wait in
  // the kernel's queue for as long as the flood lasts: only the replies that came are judged.
  int replies_in_flood = 0;
  std::string wrong_in_flood;  // the first reply that was neither a 200 nor the one-line 503
  // Once the flood only holds what it opened, at the cap, every request is answered.
  int asked = 0;
  int answered = 0;  // 200 with the token
  int probes = 0;
  int healthy = 0;
  std::string first_failure;
  bool alive = false;
  int exit_status = -1;
};

class ServiceFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 4096) GTEST_SKIP() << "the hard descriptor limit is below 4096";
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }

  // Runs the flood against `serve` started by the script; as `user` when given (with in-memory tokens).
  Outcome flood(const passwd* user) {
    test_support::TempDir dir{"quillory-flood"};
    const fs::path state = dir.path() / "state";
    process::Command command = limited_serve(dir.path(), LIMIT, user == nullptr);
    if (user != nullptr) {
      for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        (void)::lchown(entry.path().c_str(), user->pw_uid, user->pw_gid);
      (void)::chown(dir.path().c_str(), user->pw_uid, user->pw_gid);
      command.program = "setpriv";
      command.args.insert(command.args.begin(),
                          {"--reuid=" + std::to_string(user->pw_uid),
                           "--regid=" + std::to_string(user->pw_gid), "--clear-groups", "--", "/bin/bash"});
    }
    auto child = process::Child::spawn(command);
    EXPECT_TRUE(child) << (child ? "" : child.error().text);
    Outcome out;
    if (!child) return out;
    const int port = listening_port(*child);
    if (port < 0) return out;
    const std::string token(text::trim(test_support::read_file(state / "ipc_token")));
    EXPECT_FALSE(token.empty());

    // Local processes' refused requests whose connections stay open, each keeping up to 400 and opening
    // more as fast as it can.
    std::atomic<bool> holding{false};
    std::vector<std::jthread> flood;
    for (int t = 0; t < 8; ++t)
      flood.emplace_back([port, &holding](std::stop_token stop) {
        const std::string refused =
            "POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{";
        std::vector<int> ring(400, -1);
        for (std::size_t next = 0; !stop.stop_requested(); next = (next + 1) % ring.size()) {
          if (holding.load()) {
            std::this_thread::sleep_for(5ms);
            continue;
          }
          if (ring[next] >= 0) ::close(ring[next]);
          // Sent as soon as the connection is made, without waiting for it to be taken.
          ring[next] = test_support::connect_loopback_nonblocking(port);
          if (ring[next] >= 0) (void)::send(ring[next], refused.data(), refused.size(), MSG_NOSIGNAL);
          std::this_thread::sleep_for(1ms);  // about a thousand a second from each
        }
        for (int fd : ring)
          if (fd >= 0) ::close(fd);
      });
    const pid_t pid = child->pid();
    std::atomic<std::size_t> most{0};
    std::jthread sampler([&](std::stop_token stop) {
      // The script's shell has become the program, so its process id is the service's.
      while (!stop.stop_requested()) {
        const std::size_t now = descriptors_of(pid);
        if (now > most.load()) most = now;
        std::this_thread::sleep_for(5ms);
      }
    });
    std::this_thread::sleep_for(1s);  // the flood is under way

    // The `turn`th request with the token asks for the status or the run permission, in turn.
    const auto ask = [&](int turn, std::chrono::seconds wait,
                         const std::function<void(int, const std::string&)>& got,
                         const std::function<void(bool)>& probed) {
      httplib::Client c("127.0.0.1", port);
      c.set_connection_timeout(wait);
      c.set_read_timeout(wait);
      c.set_default_headers({{"x-quillory-ipc-token", token}});
      if (auto res = c.Get(turn % 2 == 0 ? "/run-permission" : "/status"))
        got(res->status, res->body);
      else
        got(0, httplib::to_string(res.error()));
      httplib::Client probe("127.0.0.1", port);
      probe.set_connection_timeout(wait);
      probe.set_read_timeout(wait);
      auto health = probe.Get("/health");
      probed(health && health->status == 200);
    };
    // The requests during the flood go side by side: one after another, each may sit out its connection
    // limit behind the flood's queue, and the flood lasts as long as they take: on two cores, about 40 s of
    // both cores rather than 10.
    {
      std::mutex judged;
      std::vector<std::jthread> during;
      for (int i = 0; i < 6; ++i)
        during.emplace_back([&, i] {
          ask(
              i + 1, 5s,
              [&](int status, const std::string& body) {
                if (status == 0) return;
                const std::lock_guard lock(judged);
                ++out.replies_in_flood;
                const bool refused_for_descriptors =
                    status == 503 && body.find("descriptors") != std::string::npos;
                if (status != 200 && !refused_for_descriptors && out.wrong_in_flood.empty())
                  out.wrong_in_flood = std::to_string(status) + " " + body;
              },
              [](bool) {});
        });
    }

    // The flood keeps every connection it opened, so the service stays at its cap, but opens no more. What
    // it had queued is taken first: a small machine may need long for that, and a fresh connection that
    // finds the queue full is dropped and tried again only after ever longer pauses.
    holding = true;
    for (int i = 0; i < 6000 && listen_queue(port) > 0; ++i) std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 12; ++i) {
      ++out.asked;
      ++out.probes;
      ask(
          i + 7, 60s,
          [&](int status, const std::string& body) {
            if (status == 200)
              ++out.answered;
            else if (out.first_failure.empty())
              out.first_failure = status == 0 ? body : std::to_string(status) + " " + body;
          },
          [&](bool healthy) { out.healthy += healthy ? 1 : 0; });
      std::this_thread::sleep_for(50ms);
    }
    for (auto& f : flood) f.request_stop();
    flood.clear();
    sampler.request_stop();
    sampler.join();
    out.most_descriptors = most.load();
    out.alive = !child->try_wait();

    httplib::Client quit("127.0.0.1", port);
    quit.set_read_timeout(20s);
    quit.set_default_headers({{"x-quillory-ipc-token", token}});
    (void)quit.Post("/quit");
    for (int i = 0; i < 600 && !child->try_wait(); ++i) std::this_thread::sleep_for(50ms);
    if (!child->try_wait()) child->kill_group(SIGKILL);
    out.exit_status = child->wait();
    return out;
  }
};

void expect_held(const Outcome& out, const std::string& who) {
  ::testing::Test::RecordProperty("most_descriptors", static_cast<int>(out.most_descriptors));
  std::cerr << who << ": at most " << out.most_descriptors << " descriptors, " << out.answered << " of "
            << out.asked << " answered, " << out.replies_in_flood << " replies during the flood, "
            << out.healthy << " of " << out.probes << " probes\n";
  EXPECT_TRUE(out.alive) << who << ": the service ended during the flood";
  // A reserve of the limit stays free for the service's own work.
  EXPECT_LT(out.most_descriptors, static_cast<std::size_t>(LIMIT - 64)) << who;
  EXPECT_EQ(out.wrong_in_flood, "") << who << ": a reply during the flood";
  EXPECT_EQ(out.answered, out.asked) << who << ": first failure: " << out.first_failure;
  EXPECT_EQ(out.healthy, out.probes) << who;
}

TEST_F(ServiceFlood, RefusedRequestsKeepTheDescriptorsUnderTheLimitWithRoomForTheServicesWork) {
  expect_held(flood(nullptr), "as the test's user");
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) return;
  expect_held(flood(nobody), "as nobody");
}

// Keeps `count` connections of one shape open until `stop`, opening another as soon as the service
// closes one, as a local process without the token does.
void keep_flooding(const std::stop_token& stop, int port, const std::string& shape, int count) {
  const auto send_now = [](int fd, std::string_view text) {
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  };
  const std::string_view probe = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  test_support::keep_connections_open(
      stop, port, count, 0,
      [&](int fd) {
        pollfd made{fd, POLLOUT, 0};
        if (shape == "silent" || ::poll(&made, 1, 100) != 1) return fd;
        if (shape == "slow-head") send_now(fd, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        if (shape == "refused")
          send_now(fd, "POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{");
        if (shape == "half-closed" || shape == "churn") send_now(fd, probe);
        if (shape == "half-closed") ::shutdown(fd, SHUT_WR);
        if (shape != "churn") return fd;
        ::close(fd);
        return -1;
      },
      [&](int fd) {
        if (shape == "slow-head") send_now(fd, "X-A: b\r\n");
      },
      20ms);
}

// At `ulimit -n 256`, floods of a local process without the token at once (silent, dribbled heads,
// refusals whose peers stay, half-closed, churn), each past the connections the service keeps: fresh health
// probes and requests with the token are answered, a quit is answered, and the service then ends in order.
TEST_F(ServiceFlood, FloodsAtALowLimitLeaveHealthTokenRequestsAndQuitAnswered) {
  test_support::TempDir dir{"quillory-flood-shapes"};
  auto child = process::Child::spawn(limited_serve(dir.path(), 256, false));
  ASSERT_TRUE(child) << child.error().text;
  const int port = listening_port(*child);
  if (port < 0) return;
  const std::string token(text::trim(test_support::read_file(dir.path() / "state" / "ipc_token")));
  std::vector<std::jthread> flood;
  for (const std::string shape : {"silent", "slow-head", "refused", "half-closed", "churn"})
    flood.emplace_back([port, shape](std::stop_token stop) { keep_flooding(stop, port, shape, 100); });
  std::this_thread::sleep_for(1s);  // every shape under way

  const auto asked = [&](const std::string& method, const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(30s);
    c.set_read_timeout(30s);
    c.set_default_headers({{"x-quillory-ipc-token", token}});
    auto res = method == "GET" ? c.Get(path) : c.Post(path);
    return res ? std::to_string(res->status) + " " + res->body : httplib::to_string(res.error());
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(asked("GET", "/health").starts_with("200 ")) << i;
    EXPECT_TRUE(asked("GET", "/status").starts_with("200 ")) << i;
  }
  EXPECT_FALSE(child->try_wait()) << "the service ended during the flood";
  EXPECT_TRUE(asked("POST", "/quit").starts_with("200 "));
  const auto ended = child->wait_for(60s);
  flood.clear();
  if (!ended) child->kill_group(SIGKILL);
  ASSERT_TRUE(ended) << "the service did not end after its quit";
  EXPECT_EQ(*ended, 0);
}

// A descriptor limit too small to serve is refused at start, in one line that names the fix, rather than
// served until a library aborts the process for want of a descriptor.
TEST(ServiceFloodStart, ALimitTooSmallToServeIsRefusedInOneLine) {
  test_support::TempDir dir{"quillory-flood-start"};
  auto child = process::Child::spawn(limited_serve(dir.path(), 40, false));
  ASSERT_TRUE(child) << child.error().text;
  const auto status = child->wait_for(60s);
  if (!status) {
    child->kill_group(SIGKILL);
    (void)child->wait();
  }
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child->stderr_fd(), buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(n));
  ASSERT_TRUE(status) << "serve ran at a limit of 40 descriptors";
  EXPECT_EQ(*status, 1) << said;
  EXPECT_NE(said.find("ulimit -n"), std::string::npos) << said;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
  EXPECT_EQ(said.find("GLib"), std::string::npos) << said;
}

}  // namespace
}  // namespace quillory
