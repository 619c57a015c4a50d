// The headless service as a service manager and a local client meet it: either program's `serve`, signed
// in to the stand-in cloud, started from a shell script and read from outside. Tokens travel through the
// Secret Service of scripts/test's D-Bus session, so the tests are skipped without one.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/test_support.h"
#include "state/config.h"
#include "state/daemon.h"
#include "state/secret.h"
#include "testing/fake_cloud.h"
#include "testing/worker_host/signed_in_host.h"
#include "testing/worker_host/slow_completions.h"

namespace quillory::service_stop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

inline const fs::path DESKTOP = QUILLORY_DESKTOP_PROGRAM;
inline const fs::path STANDALONE = QUILLORY_PROGRAM;
inline const fs::path AGENT = FAKE_AGENT;
inline const fs::path SCRIPT = SERVE_AS_SERVICE;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One line from the descriptor (without its line end), or "" when none came within the limit.
inline std::string next_line(int fd, std::chrono::milliseconds limit) {
  std::string line = test_support::read_first_line(fd, limit);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// What the child wrote until `needle` and a line end after it appeared, or the limit passed.
inline std::string read_until(int fd, std::string_view needle, std::chrono::milliseconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto done = [&] {
    const auto at = text.find(needle);
    return at != std::string::npos && text.find('\n', at) != std::string::npos;
  };
  while (!done() && std::chrono::steady_clock::now() < deadline)
    text += test_support::read_first_line(fd, 200ms);
  return text;
}

// Whether the process has ended (reaped, or a zombie its parent has not reaped yet).
inline bool ended(pid_t pid) {
  const std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close_paren = stat.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] == 'Z';
}

// The blocked-signal masks of every thread of the process, by thread id.
inline std::map<std::string, unsigned long long> blocked_masks(pid_t pid) {
  std::map<std::string, unsigned long long> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("SigBlk:"))
        out[task.path().filename().string()] = std::stoull(line.substr(7), nullptr, 16);
  }
  return out;
}

constexpr unsigned long long bit(int signal) {
  return 1ULL << (signal - 1);
}

class ServiceStop : public fake_cloud::SignedInHost {
 protected:
  ServiceStop() : SignedInHost("service-stop") {}

  // The script running `program serve`; its pid line read.
  struct Service {
    process::Child script;
    pid_t pid = 0;
    int port = 0;
  };
  // The script running `program` with SERVE_WORDS (`serve` when unset); its pid line read.
  // `soft_descriptors`: the soft descriptor limit the script gives it, as systemd gives its units 1024.
  std::optional<Service> spawn(const fs::path& program, const std::string& out_name = "out",
                               std::optional<unsigned> soft_descriptors = std::nullopt) {
    // What an earlier service printed must not be taken for this one's port.
    fs::remove(root_ / out_name);
    fs::remove(root_ / "err");
    hand_over();
    std::vector<std::string> args{program.string(), (root_ / out_name).string(), (root_ / "err").string()};
    if (soft_descriptors) args.push_back(std::to_string(*soft_descriptors));
    auto script = process::Child::spawn({.program = SCRIPT.string(),
                                         .args = args,
                                         .cwd = root_ / "ws",
                                         .in = process::Stdio::Pipe,
                                         .out = process::Stdio::Pipe,
                                         .err = process::Stdio::Null});
    EXPECT_TRUE(script) << (script ? "" : script.error().text);
    if (!script) return std::nullopt;
    Service service{std::move(*script)};
    const std::string first = next_line(service.script.stdout_fd(), 20s);
    EXPECT_TRUE(first.starts_with("pid ")) << first;
    if (!first.starts_with("pid ")) return std::nullopt;
    service.pid = std::stoi(first.substr(4));
    return service;
  }

  // `serve` started by the script, once it listens.
  std::optional<Service> start(const fs::path& program, const std::string& out_name = "out",
                               std::optional<unsigned> soft_descriptors = std::nullopt) {
    auto service = spawn(program, out_name, soft_descriptors);
    if (!service) return std::nullopt;
    // `serve` says it on standard output, the tray on its error output.
    static const std::regex LISTENING("(?:Daemon|IPC) listening on http://127\\.0\\.0\\.1:([0-9]+)\n");
    std::smatch m;
    std::string out;
    // A bound on a stall: the tray's window toolkit starts slowly under ASan beside a full test run.
    const bool listening = eventually(
        [&] {
          out = slurp(root_ / out_name) + slurp(root_ / "err");
          return std::regex_search(out, m, LISTENING);
        },
        120s);
    EXPECT_TRUE(listening) << out << slurp(root_ / "err");
    if (!listening) return std::nullopt;
    service->port = std::stoi(m[1]);
    return service;
  }

  // Has the script send the signal (by its name; "" sends nothing) and start its clock.
  void signal_through_script(Service& service, const std::string& signal) {
    const std::string line = signal + "\n";
    EXPECT_EQ(::write(service.script.stdin_fd(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
  }

  // The script's report once the program has ended: its status and how long the end took.
  std::pair<int, std::chrono::milliseconds> end_report(Service& service) {
    const std::string report = next_line(service.script.stdout_fd(), 60s);
    static const std::regex ENDED("status ([0-9]+) after ([0-9]+) ms");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(report, m, ENDED)) << "script said: " << report;
    (void)service.script.wait_for(10s);
    if (m.empty()) return {-1, 0ms};
    return {std::stoi(m[1]), std::chrono::milliseconds(std::stol(m[2]))};
  }

  // Sends the signal's name to the script; its report: the status and how long the end took.
  std::pair<int, std::chrono::milliseconds> stop_with(Service& service, const std::string& signal) {
    signal_through_script(service, signal);
    return end_report(service);
  }

  // Starts the service's worker, as the window's button does.
  ::testing::AssertionResult start_worker(const Service& service) const {
    auto started = local(service.port).Post("/start-worker", "", "application/json");
    if (!started) return ::testing::AssertionFailure() << "no answer to POST /start-worker";
    if (started->status != 200)
      return ::testing::AssertionFailure() << started->status << " " << started->body;
    return ::testing::AssertionSuccess();
  }

  std::string token() const {
    std::string token = slurp(root_ / "state" / "ipc_token");
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    return token;
  }

  httplib::Client local(int port) const {
    httplib::Client client("127.0.0.1", port);
    client.set_default_headers({{"x-quillory-ipc-token", token()}});
    client.set_read_timeout(60s);
    return client;
  }

  std::size_t completions(const std::string& task_id) const {
    return cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/complete").size();
  }
  bool went_offline() const {
    for (const auto& r : cloud_.requests("POST", "/agent-runtime/v1/runtimes/" + runtime_id_ + "/heartbeat"))
      if (json::parse(r.body).value("going_offline", false)) return true;
    return false;
  }
  // A host that runs as another user gets the test's folders, whatever the test wrote since.
  virtual void hand_over() {}
};

}  // namespace quillory::service_stop
