// What the user-action tests share: the service test machine, hooks whose probe sees a chosen number of
// ready user-defined agents and counts how often it runs, and readers of the stored state.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/ipc.h"
#include "service/service_test_support.h"
#include "state/config.h"

namespace quillory::service_test {

// The file's lines; none when it cannot be read.
inline std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The file's lines once it has `count` of them, or what it has after 10 s: for programs that write
// their log after the caller has moved on.
inline std::vector<std::string> await_lines(const std::filesystem::path& file, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto lines = read_lines(file);
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = read_lines(file);
  }
  return lines;
}

class ActionsTest : public ServiceTest {
 protected:
  // Hooks whose probe finds no built-in harness and one ready user agent per name.
  ipc::Hooks hooks_with_ready(std::vector<std::string> names = {}) {
    ipc::Hooks hooks;
    hooks.discover_options = [home = home_, names, probes = probes_] {
      ++*probes;
      discover::Options o;
      o.home = home;
      for (std::size_t i = 0; i < names.size(); ++i)
        o.user_agents.push_back({.id = "user" + std::to_string(i), .name = names[i], .command = "/bin/true"});
      o.resolve_command = [](std::string_view command) {
        return command == "/bin/true" ? std::optional<std::filesystem::path>("/bin/true") : std::nullopt;
      };
      o.dir_exists = [](std::string_view) { return false; };
      o.entry_probe = [](const discover::Options::Argv&) { return std::expected<void, std::string>(); };
      return o;
    };
    return hooks;
  }

  int probes() const { return *probes_; }

  static config::State stored() {
    auto loaded = config::load();
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text());
    return loaded ? *loaded : config::State{};
  }

  // A state file no reader accepts.
  void break_state() const {
    std::filesystem::create_directories(state_);
    std::ofstream(state_file()) << "{not json";
    std::filesystem::permissions(state_file(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  std::shared_ptr<std::atomic<int>> probes_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace quillory::service_test
