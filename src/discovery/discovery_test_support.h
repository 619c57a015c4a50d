// Test scaffolding shared by the discovery tests: a throw-away machine in a temp directory with its own
// home, state directory and PATH, and fake programs to put on it.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/test_support.h"

namespace quillory::testing_support {

namespace fs = std::filesystem;

// The whole file, empty when it cannot be read.
inline std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// root/home is HOME, root/state the state directory, root/bin the only PATH entry.
class FakeMachine : public ::testing::Test {
 protected:
  FakeMachine() {
    fs::create_directories(home());
    fs::create_directories(bin());
    env_.set("HOME", home().string());
    env_.set("QUILLORY_DESKTOP_HOME", state().string());
    env_.set("PATH", bin().string());
  }

  fs::path root() const { return dir_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path state() const { return root() / "state"; }
  fs::path bin() const { return root() / "bin"; }

  // An executable shell script.
  static fs::path script(const fs::path& file, const std::string& body) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
    return file;
  }
  static fs::path file(const fs::path& file, const std::string& content = "x") {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content;
    return file;
  }
  // A `node` that prints this version.
  static fs::path node(const fs::path& dir, const std::string& version) {
    return script(dir / "node", "echo '" + version + "'");
  }
  fs::path managed_node(const std::string& version_line) const {
    return node(state() / "runtime" / "node-v24.18.1" / "bin", version_line);
  }

 private:
  test_support::TempDir dir_{"quillory-discovery-test"};
  test_support::EnvOverrides env_;
};

}  // namespace quillory::testing_support
