// A private state directory for the tests of the state layer: QUILLORY_DESKTOP_HOME points at a fresh
// temp directory, the token store is the memory one, and everything is put back afterwards.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/test_support.h"
#include "state/secret.h"

namespace quillory::testing_support {

// Tests in other layers name it through this namespace.
using test_support::ScopedEnv;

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

// A token store in a directory, one file per key, replaced by rename: what the credential store is to
// several processes (each sees the others' writes at once), for tests that fork.
class DirectoryStore final : public secret::Store {
 public:
  explicit DirectoryStore(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }
  secret::Result<std::string> get(std::string_view key) override {
    std::ifstream in(dir_ / std::string(key), std::ios::binary);
    if (!in) return std::unexpected(secret::SecretError::not_found());
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().empty()) return std::unexpected(secret::SecretError::not_found());
    return text.str();
  }
  secret::Result<void> set(std::string_view key, std::string_view value) override {
    if (value.empty()) return remove(key);
    static std::atomic<unsigned> serial{0};
    const auto temp = dir_ / (std::string(key) + "." + std::to_string(::getpid()) + "-" +
                              std::to_string(serial++) + ".tmp");
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << value;
    if (::rename(temp.c_str(), (dir_ / std::string(key)).c_str()) != 0)
      return std::unexpected(secret::SecretError::io("rename failed"));
    return {};
  }
  secret::Result<void> remove(std::string_view key) override {
    ::unlink((dir_ / std::string(key)).c_str());
    return {};
  }

 private:
  std::filesystem::path dir_;
};

class StateHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    home_ = root_ / "home";
    std::filesystem::create_directory(home_);
    env_.set("QUILLORY_DESKTOP_HOME", home_.string());
    env_.set("QUILLORY_DESKTOP_SECRETS", "memory");
    env_.unset("QUILLORY_DESKTOP_KEYRING_SERVICE");
    secret::TOKEN_STORE.clear();
  }

  void TearDown() override { secret::TOKEN_STORE.clear(); }

  std::filesystem::path state_file() const { return home_ / "state.json"; }

  void write_state(const std::string& text, mode_t mode = 0600) const {
    write_file(state_file(), text, mode);
  }

  static void write_file(const std::filesystem::path& p, const std::string& text, mode_t mode = 0600) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
  }

  static std::string read_file(const std::filesystem::path& p) { return test_support::read_file(p); }

  std::string read_state() const { return read_file(state_file()); }

  static mode_t mode_of(const std::filesystem::path& p) { return test_support::mode_of(p); }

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
  test_support::TempDir dir_{"quillory-state"};
  test_support::EnvOverrides env_;
};

}  // namespace quillory::testing_support
