// What the local service's tests share: a private HOME and state directory with an in-memory token
// store, a running service on a port of its own, and a client that presents the service token.
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/test_support.h"
#include "service/ipc.h"
#include "state/config.h"
#include "state/daemon.h"
#include "state/secret.h"

namespace quillory::service_test {

// Hooks whose probe finds no agent software at all, whatever this machine has installed.
inline ipc::Hooks hooks_finding_nothing(const std::filesystem::path& home) {
  ipc::Hooks hooks;
  hooks.discover_options = [home] {
    discover::Options o;
    o.home = home;
    o.resolve_command = [](std::string_view) { return std::optional<std::filesystem::path>(); };
    o.dir_exists = [](std::string_view) { return false; };
    return o;
  };
  return hooks;
}

// A keyring that answers "locked" until it is told to open, as one does after a reboot until its password
// is given.
class KeyringThatOpens final : public secret::Store {
 public:
  secret::Result<std::string> get(std::string_view key) override {
    ++reads;
    if (locked) return std::unexpected(secret::SecretError::unavailable("the keyring is locked"));
    return inner.get(key);
  }
  secret::Result<void> set(std::string_view key, std::string_view value) override {
    return inner.set(key, value);
  }
  secret::Result<void> remove(std::string_view key) override { return inner.remove(key); }
  std::optional<secret::Obstacle> obstacle() override {
    if (!locked) return std::nullopt;
    return secret::Obstacle{secret::Obstacle::Kind::Locked, "the keyring is locked", "unlock-it"};
  }

  std::atomic<bool> locked = true;
  std::atomic<int> reads = 0;
  secret::MemoryStore inner;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    state_ = dir_.path() / "state";
    std::filesystem::create_directories(home_);
    env_.set("HOME", home_.string());
    env_.set("QUILLORY_DESKTOP_HOME", state_.string());
    env_.set("QUILLORY_DESKTOP_SECRETS", "memory");
    env_.unset("QUILLORY_DESKTOP_KEYRING_SERVICE");
    env_.unset("XDG_CONFIG_HOME");
    env_.unset("QUILLORY_DESKTOP_IPC_ADDR");
    // One store for the whole test, so that tokens stored by one transaction are there for the next.
    secret::TOKEN_STORE.put(std::make_shared<secret::MemoryStore>());
  }
  void TearDown() override {
    if (server_) server_->shutdown();
    server_.reset();
    (void)daemon::release_if_owner(state_);
    secret::TOKEN_STORE.clear();
  }

  // Starts the service on a port of its own; the test fails when it cannot.
  void serve(ipc::Hooks hooks = {}, const ipc::Limits& limits = {}) {
    auto started = ipc::start("127.0.0.1:0", std::move(hooks), limits);
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
    const auto& addr = server_->bound_addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    auto token = config::read_ipc_token();
    ASSERT_TRUE(token);
    token_ = *token;
  }

  // A client of the running service; with the token header unless told otherwise.
  httplib::Client client(bool with_token = true) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(std::chrono::seconds(5));
    c.set_read_timeout(std::chrono::seconds(10));
    if (with_token) c.set_default_headers({{std::string(ipc::TOKEN_HEADER), token_}});
    return c;
  }

  // One request with the token; a POST or PATCH without body and type sends neither.
  httplib::Result send(const std::string& method, const std::string& path, const std::string& body = "",
                       const std::string& type = "application/json") const {
    auto c = client();
    if (method == "GET") return c.Get(path);
    if (method == "DELETE") return c.Delete(path);
    if (method == "PATCH") return c.Patch(path, body, type);
    if (body.empty() && type.empty()) return c.Post(path);
    return c.Post(path, body, type);
  }
  // The reply's body as JSON; discarded (not an object) when there is no reply or it is not JSON.
  static nlohmann::json json_of(const httplib::Result& res) {
    return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
  }
  static config::State state() {
    auto loaded = config::load();
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : config::State{};
  }

  std::filesystem::path state_file() const { return state_ / "state.json"; }

  test_support::TempDir dir_{"quillory-service"};
  test_support::EnvOverrides env_;
  std::filesystem::path home_;
  std::filesystem::path state_;
  std::optional<ipc::Server> server_;
  int port_ = 0;
  std::string token_;
};

}  // namespace quillory::service_test
