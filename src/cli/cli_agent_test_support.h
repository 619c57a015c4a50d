// A throw-away machine for the agent and developer commands' tests: its own HOME, state directory, tokens
// in process memory and a PATH holding only what the test puts there; and a run of a command with its
// standard output caught.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "cli/cli.h"
#include "state/secret.h"

namespace quillory::cli::testing_support {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

struct Ran {
  Result result;
  std::string out;

  [[nodiscard]] std::string error() const { return result ? std::string() : result.error(); }
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class AgentMachine : public ::testing::Test {
 protected:
  AgentMachine() {
    fs::create_directories(home());
    fs::create_directories(bin());
    env_.set("HOME", home().string());
    env_.set("QUILLORY_DESKTOP_HOME", state().string());
    env_.set("QUILLORY_DESKTOP_SECRETS", "memory");
    env_.set("PATH", bin().string());
    for (const char* name : {"FAKE_AGENT_SCENARIO", "FAKE_AGENT_CONFIG", "FAKE_AGENT_PROMPT",
                             "FAKE_AGENT_LOG", "FAKE_AGENT_REPLY", "XDG_CONFIG_HOME"})
      env_.unset(name);
    // One store for the whole test, so that what a sign-in stored is there for the command's load.
    secret::TOKEN_STORE.put(std::make_shared<secret::MemoryStore>());
  }
  ~AgentMachine() override { secret::TOKEN_STORE.clear(); }

  fs::path root() const { return dir_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path state() const { return root() / "state"; }
  fs::path bin() const { return root() / "bin"; }

  // The program at `target` on PATH under `name`.
  void link(const std::string& name, const fs::path& target) const {
    fs::create_symlink(target, bin() / name);
  }
  static fs::path script(const fs::path& file, const std::string& body) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
    return file;
  }
  // A system Node.js new enough that no private runtime is needed.
  void usable_node() const { script(bin() / "node", "echo v22.1.0"); }

  static Ran capture(const std::function<Result()>& command) {
    ::testing::internal::CaptureStdout();
    Result result = command();
    std::fflush(stdout);
    return {std::move(result), ::testing::internal::GetCapturedStdout()};
  }

  test_support::EnvOverrides env_;

 private:
  test_support::TempDir dir_{"quillory-cli-agent"};
};

}  // namespace quillory::cli::testing_support
