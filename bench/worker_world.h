// The world the worker benchmarks run `quillory worker` in: a private home and state directory signed in
// to the in-process stand-in cloud with a registered runtime, the scripted agent on PATH as the default
// harness, and readings of a process's resident size and CPU time.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "state/config.h"
#include "testing/fake_cloud.h"
#include "testing/worker_host/signed_in_state.h"

namespace worker_bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quillory;

// Set by each benchmark's main from --host and --agent.
inline fs::path HOST, AGENT;

// A private world: HOME, state directory, keyring service, a workspace and the agent on PATH as `gemini`,
// signed in to the cloud with a registered runtime.
class World {
 public:
  explicit World(fake_cloud::FakeCloud& cloud) : cloud_(cloud) {
    std::string pattern = "/var/tmp/quillory-worker-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(pattern);
    for (const char* d : {"home", "state", "ws", "bin"}) fs::create_directories(root_ / d);
    fs::create_symlink(AGENT, root_ / "bin" / "gemini");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("QUILLORY_DESKTOP_HOME", (root_ / "state").c_str(), 1);
    ::setenv("QUILLORY_DESKTOP_KEYRING_SERVICE",
             ("quillory-worker-bench-" + root_.filename().string()).c_str(), 1);
    ::unsetenv("QUILLORY_DESKTOP_SECRETS");
    ::setenv("PATH", ((root_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);

    runtime_id_ = cloud_.add_runtime();
    check(fake_cloud::sign_in_state(cloud_).stored, "sign-in could not be stored (is a keyring running?)");
    check(config::update([&](config::State& st) {
            st.runtime_id = runtime_id_;
            st.allow_full_user_agent = true;
            st.default_workspace_roots = {(root_ / "ws").string()};
          }).has_value(),
          "state could not be written");
  }
  ~World() {
    (void)config::clear_session();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  process::Child start_host(std::chrono::seconds poll) const {
    process::Command command{.program = HOST.string(),
                             .args = {"worker", "--poll", std::to_string(poll.count()) + "s"},
                             .cwd = root_ / "ws",
                             .out = process::Stdio::Null,
                             .err = process::Stdio::Null};
    auto child = process::Child::spawn(command);
    check(child.has_value(), "quillory worker did not start");
    return std::move(*child);
  }

  // Until the host has made its first claim: it is past start-up and in its loop.
  void wait_running() const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (cloud_.requests("POST", "/agent-runtime/v1/tasks/claim").empty()) {
      check(std::chrono::steady_clock::now() < deadline, "quillory worker never claimed");
      std::this_thread::sleep_for(5ms);
    }
  }

  const std::string& runtime_id() const { return runtime_id_; }

  static void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
  }

 private:
  fake_cloud::FakeCloud& cloud_;
  fs::path root_;
  std::string runtime_id_;
};

inline void stop_host(process::Child& host) {
  ::kill(host.pid(), SIGTERM);
  if (!host.wait_for(10s)) host.kill_group(SIGKILL);
}

// Resident set size in MB from /proc/<pid>/status.
inline double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// User + system CPU seconds from /proc/<pid>/stat (fields 14 and 15, after the parenthesised name).
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Takes --host PATH and --agent PATH out of argv (made absolute: the host starts in a workspace of its
// own); false when either is missing.
inline bool take_paths(int& argc, char** argv) {
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--host" || arg == "--agent") && i + 1 < argc) {
      (arg == "--host" ? HOST : AGENT) = fs::absolute(argv[++i]);
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  return !HOST.empty() && !AGENT.empty();
}

}  // namespace worker_bench
