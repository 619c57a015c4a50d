// Sign-in and refresh against an authorization server we did not write (oidc-provider, run by node from
// testing/peers), through the browser shim: dynamic registration, PKCE, resource indicators, the extra
// `iss` on the callback, and refresh-token rotation with reuse detection. Skipped when the peers are not
// installed (npm ci in testing/peers).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/test_support.h"
#include "cloud/auth.h"
#include "state/config_test_support.h"

namespace quillory::auth {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing_support::ScopedEnv;

const std::filesystem::path PEERS = std::filesystem::path(QUILLORY_SOURCE_DIR) / "testing" / "peers";

class AuthPeerTest : public testing_support::StateHomeTest {
 protected:
  void SetUp() override {
    StateHomeTest::SetUp();
    if (!std::filesystem::exists(PEERS / "node_modules" / "oidc-provider"))
      GTEST_SKIP() << "oidc-provider is not installed; run npm ci in testing/peers";
    if (!process::find_program("node", std::getenv("PATH")
                                           ? std::optional<std::string_view>(std::getenv("PATH"))
                                           : std::nullopt))
      GTEST_SKIP() << "node is not on PATH";
    secret::TOKEN_STORE.put(std::make_shared<secret::MemoryStore>());

    auto child = process::Child::spawn(
        {.program = "node", .args = {"oauth_server.mjs"}, .cwd = PEERS, .err = process::Stdio::Null});
    ASSERT_TRUE(child) << child.error().text;
    server_.emplace(std::move(*child));
    std::string line = test_support::read_first_line(server_->stdout_fd(), std::chrono::seconds(30));
    ASSERT_NE(line.find('\n'), std::string::npos) << "the peer did not report its port";
    base_url_ = "http://127.0.0.1:" + std::to_string(std::stoi(line));
  }

  void TearDown() override {
    if (server_) server_->kill_group(SIGKILL);
    StateHomeTest::TearDown();
  }

  std::optional<process::Child> server_;
  std::string base_url_;
};

TEST_F(AuthPeerTest, SignsInRefreshesAndIsRefusedAReusedRefreshToken) {
  ScopedEnv browser("BROWSER", (PEERS.parent_path() / "shims" / "xdg-open").c_str());
  std::ostringstream printed;
  LoginHooks hooks{.out = &printed};
  hooks.wait = std::chrono::seconds(60);

  auto signed_in = login(config::State{}, base_url_, false, hooks);
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  EXPECT_FALSE(signed_in->client_id.empty());
  EXPECT_FALSE(signed_in->access_token.empty());
  EXPECT_FALSE(signed_in->refresh_token.empty());
  EXPECT_EQ(signed_in->token_type, "Bearer");
  EXPECT_EQ(signed_in->resource, base_url_ + "/mcp");
  ASSERT_TRUE(signed_in->expires_at);
  ASSERT_TRUE(config::merge_auth_session(*signed_in));

  auto refreshed = force_refresh(*signed_in);
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_NE(refreshed->access_token, signed_in->access_token);
  EXPECT_NE(refreshed->refresh_token, signed_in->refresh_token) << "the peer rotates refresh tokens";
  EXPECT_EQ(config::load().value_or(config::State{}).refresh_token, refreshed->refresh_token)
      << "stored by the refresh";

  // The rotated-out refresh token is refused. The peer also revokes the whole grant on such a reuse, so
  // the newest refresh token is refused as well, and that ends the local session.
  auto reused = refresh(*signed_in);
  ASSERT_FALSE(reused);
  EXPECT_TRUE(is_invalid_grant(reused.error())) << reused.error().text();

  auto after_reuse = force_refresh(*refreshed);
  ASSERT_FALSE(after_reuse);
  EXPECT_THAT(after_reuse.error().text(), HasSubstr("invalid_grant"));
  EXPECT_THAT(after_reuse.error().text(), EndsWith("; local session cleared — run login again"));
  auto stored = config::load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token, "");
  EXPECT_EQ(stored->client_id, "");
}

// The body in a child process; each process gets its own HTTP client, as a forked copy would share the
// parent's open connections.
pid_t start_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}
// The child's exit status; -1 when it did not exit.
int wait_child(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
int in_child(const std::function<int()>& body) {
  return wait_child(start_child(body));
}

// Two processes of one state directory hold the same expired session and refresh at the same moment.
// The peer revokes the whole grant when a rotated-out refresh token comes back, so unless they take
// turns one of them signs the user out.
TEST_F(AuthPeerTest, TwoProcessesRefreshingOneSessionBothStaySignedIn) {
  secret::TOKEN_STORE.put(std::make_shared<testing_support::DirectoryStore>(root_ / "tokens"));
  ScopedEnv browser("BROWSER", (PEERS.parent_path() / "shims" / "xdg-open").c_str());
  const int signed_in = in_child([&] {
    std::ostringstream printed;
    auto session =
        login(config::State{}, base_url_, false, {.out = &printed, .wait = std::chrono::seconds(60)});
    if (!session) return std::fprintf(stderr, "login: %s\n", session.error().text().c_str()), 1;
    session->expires_at = datetime::now() - std::chrono::seconds(1);
    return config::merge_auth_session(*session) ? 0 : 2;
  });
  ASSERT_EQ(signed_in, 0);

  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> refreshers;
  for (int i = 0; i < 2; ++i)
    refreshers.push_back(start_child([&] {
      ::close(gate[1]);
      auto stale = config::load();
      if (!stale) return 1;
      char c;
      (void)!::read(gate[0], &c, 1);  // returns when the parent closes its end: both start at once
      auto refreshed = ensure_access(*stale);
      if (!refreshed) return std::fprintf(stderr, "refresh: %s\n", refreshed.error().text().c_str()), 2;
      return 0;
    }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : refreshers) EXPECT_EQ(wait_child(pid), 0);

  // The stored session still works: the grant was not revoked.
  EXPECT_EQ(in_child([] {
              auto stored = config::load();
              return stored && !stored->refresh_token.empty() && force_refresh(*stored) ? 0 : 1;
            }),
            0);
}

}  // namespace
}  // namespace quillory::auth
