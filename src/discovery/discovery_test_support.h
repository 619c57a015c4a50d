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
#include <string>

namespace quillory::testing_support {

namespace fs = std::filesystem;

// Sets (or with nullopt unsets) one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// root/home is HOME, root/state the state directory, root/bin the only PATH entry.
class FakeMachine : public ::testing::Test {
 protected:
  FakeMachine()
      : root_(make_root()),
        env_home_("HOME", (root_ / "home").string()),
        env_state_("QUILLORY_DESKTOP_HOME", (root_ / "state").string()),
        env_path_("PATH", (root_ / "bin").string()) {}
  ~FakeMachine() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path state() const { return root_ / "state"; }
  fs::path bin() const { return root_ / "bin"; }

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
  static fs::path make_root() {
    char pattern[] = "/tmp/quillory-discovery-test-XXXXXX";
    fs::path root = ::mkdtemp(pattern);
    fs::create_directories(root / "home");
    fs::create_directories(root / "bin");
    return root;
  }
  fs::path root_;
  ScopedEnv env_home_, env_state_, env_path_;
};

}  // namespace quillory::testing_support
