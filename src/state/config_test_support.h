// A private state directory for the tests of the state layer: QUILLORY_DESKTOP_HOME points at a fresh
// temp directory, the token store is the memory one, and everything is put back afterwards.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "state/secret.h"

namespace quillory::testing_support {

// Sets an environment variable for the life of the object (nullptr unsets it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A token store that records every call and can be told to fail.
class RecordingStore final : public secret::Store {
 public:
  secret::Result<std::string> get(std::string_view key) override {
    calls.push_back("get " + std::string(key));
    if (key == failing_get) return std::unexpected(secret::SecretError::credential_store("locked"));
    return inner.get(key);
  }
  secret::Result<void> set(std::string_view key, std::string_view value) override {
    calls.push_back("set " + std::string(key) + "=" + std::string(value));
    if (fail_writes) return std::unexpected(secret::SecretError::credential_store("read-only"));
    return inner.set(key, value);
  }
  secret::Result<void> remove(std::string_view key) override {
    calls.push_back("delete " + std::string(key));
    return inner.remove(key);
  }
  // The calls that change something.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind("get ", 0) != 0) out.push_back(c);
    return out;
  }

  secret::MemoryStore inner;
  std::vector<std::string> calls;
  std::string failing_get;
  bool fail_writes = false;
};

class StateHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillory-state-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    std::filesystem::create_directory(home_);
    home_env_.emplace("QUILLORY_DESKTOP_HOME", home_.c_str());
    secrets_env_.emplace("QUILLORY_DESKTOP_SECRETS", "memory");
    service_env_.emplace("QUILLORY_DESKTOP_KEYRING_SERVICE", nullptr);
    secret::TOKEN_STORE.clear();
  }

  void TearDown() override {
    secret::TOKEN_STORE.clear();
    service_env_.reset();
    secrets_env_.reset();
    home_env_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path state_file() const { return home_ / "state.json"; }

  void write_state(const std::string& text, mode_t mode = 0600) const {
    write_file(state_file(), text, mode);
  }

  static void write_file(const std::filesystem::path& p, const std::string& text, mode_t mode = 0600) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
  }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string read_state() const { return read_file(state_file()); }

  static mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  static std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      out.insert(e.path().filename().string());
    return out;
  }

  std::filesystem::path root_;
  std::filesystem::path home_;

 private:
  std::optional<ScopedEnv> home_env_;
  std::optional<ScopedEnv> secrets_env_;
  std::optional<ScopedEnv> service_env_;
};

}  // namespace quillory::testing_support
