// Helpers shared by the ACP client's tests: the scripted agent's command line and environment, a private
// state directory (permission decisions append to its audit log), and looking at processes from outside.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/acp.h"

namespace quillory::acp::testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline Argv fake_agent() {
  return {FAKE_AGENT};
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "acp-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    path_ = fs::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Every test program runs with its own empty state directory, so the audit log and the attestation
// setting never touch the developer's own.
class PrivateStateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ::setenv("QUILLORY_DESKTOP_HOME", (dir_->path() / "state").c_str(), 1);
    ::setenv("QUILLORY_DESKTOP_SECRETS", "memory", 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

inline ::testing::Environment* const PRIVATE_STATE_HOME =
    ::testing::AddGlobalTestEnvironment(new PrivateStateHome);

inline fs::path state_dir() {
  return fs::path(std::getenv("QUILLORY_DESKTOP_HOME"));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
// Read with plain calls: a process reaped between the open and the read fails the read with ESRCH, which
// a stream would throw.
inline bool process_gone(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return true;
  const std::string_view content(buffer, static_cast<std::size_t>(n));
  auto paren = content.rfind(')');
  return paren == std::string::npos || paren + 2 >= content.size() || content[paren + 2] == 'Z' ||
         content[paren + 2] == 'X';
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Runs the body on a thread of its own; when it has not returned within the limit, calls `way_out`, which
// must make it return, so that a fault shows as a failure rather than a test that hangs.
inline bool returns_in_time(const std::function<void()>& body, const std::function<void()>& way_out,
                            std::chrono::milliseconds limit = 10s) {
  std::atomic<bool> returned = false;
  std::thread runner([&] {
    body();
    returned = true;
  });
  const bool in_time = wait_until([&] { return returned.load(); }, limit);
  if (!in_time) way_out();
  runner.join();
  return in_time;
}

// The scripted agent, started with extra environment (inheriting ours), or the test fails.
inline Client start_fake(const EnvPairs& env = {}) {
  auto client = Client::start_with_env(fake_agent(), env);
  if (!client) {
    ADD_FAILURE() << client.error().text();
    std::abort();
  }
  return std::move(*client);
}

}  // namespace quillory::acp::testing_support
