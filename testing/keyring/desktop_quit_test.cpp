// The desktop quit in each of the ways a user or the session quits it, while its own refresh of the
// sign-in is out on a token route that rotates the refresh token as soon as the request arrives and holds
// the answer (a laptop waking on a slow network): the desktop says that it finishes that refresh, stores
// what arrives and only then ends, so the sign-in stands and the next refresh needs no new login. A task's
// outcome that the cloud refused for its token waits for that refresh and goes with what it stores, once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "testing/keyring/sign_in_fixture.h"
#include "testing/keyring/tray_start.h"

namespace quillory {
namespace {

using namespace keyring_test;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const fs::path DESKTOP = QUILLORY_DESKTOP_PROGRAM;
constexpr std::string_view FINISHING = "finishing the sign-in's refresh already sent";

class DesktopQuitOnce : public OutcomeSignIn {
 protected:
  bool with_display() const override { return true; }

  void SetUp() override {
    OutcomeSignIn::SetUp();
    if (HasFatalFailure()) return;
    env_.set("QUILLORY_DESKTOP_IPC_ADDR", "127.0.0.1:0");
    env_.set("XDG_CONFIG_HOME", (root_ / "home" / ".config").string());
    ASSERT_TRUE(config::update([](config::State& st) { st.auto_update_checks = false; }));
  }

  void TearDown() override {
    hold_token_answers(false);
    if (tray_) {
      tray_->kill_group(SIGKILL);
      (void)tray_->wait_for(30s);
      tray_.reset();
    }
    panel_.reset();
    OutcomeSignIn::TearDown();
  }

  std::string tray_log() const { return test_support::read_file(root_ / "tray.log"); }

  // The tray as the desktop starts it at login, beside a panel that can click its menu, once its worker is
  // online.
  void start_desktop() {
    auto panel = process::Child::spawn({.program = "/usr/bin/python3",
                                        .args = {TRAY_CLICK},
                                        .in = process::Stdio::Pipe,
                                        .out = process::Stdio::Pipe,
                                        .err = process::Stdio::Null});
    ASSERT_TRUE(panel) << panel.error().text;
    panel_ = std::move(*panel);
    ASSERT_EQ(test_support::read_first_line(panel_->stdout_fd(), 60s), "ready\n");
    const auto heard = cloud_.runtime_records().runtimes[runtime_id_].heartbeats;
    tray_ = start_tray(DESKTOP, root_ / "ws", root_ / "tray.log");
    tell_panel(std::to_string(tray_->pid()));
    ASSERT_TRUE(
        eventually([&] { return cloud_.runtime_records().runtimes[runtime_id_].heartbeats > heard; }, 120s))
        << "the worker did not come online\n"
        << tray_log();
  }
  void tell_panel(const std::string& line) const {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(panel_->stdin_fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The desktop's own service asked for its status, as the window and the tray ask it, with the stored
  // access token due: its cloud probe refreshes the sign-in. True once that refresh reached the cloud.
  bool own_refresh_sent() {
    if (!config::update([](config::State& s) { s.expires_at = datetime::now() - 1s; })) return false;
    const std::size_t before = cloud_.requests("POST", "/oauth/token").size();
    std::thread poll([this] { (void)local_status(); });
    const bool sent = cloud_.wait_for_arrivals("POST", "/oauth/token", before + 1, 60s);
    poll.join();
    return sent;
  }

  // Quits the desktop as `how` says: the tray's Quit, `stop`, `restart`, a stop signal, or a session's
  // log-out (SIGTERM, and then the display goes). Returns what ends it: its status.
  std::function<std::optional<int>()> quit(const std::string& how) {
    std::shared_future<process::Output> stop;
    if (how == "tray") {
      tell_panel("Quit Quillory Desktop");
      EXPECT_EQ(test_support::read_first_line(panel_->stdout_fd(), 120s), "clicked\n");
    } else if (how == "stop") {
      stop = std::async(std::launch::async, [this] { return run({"stop"}, 180s); }).share();
    } else if (how == "restart") {
      // It serves in the foreground once the desktop has gone; the fixture stops it at the end.
      service_ = start({"restart", "--addr", "127.0.0.1:0"});
    } else {
      const int signal = how == "INT" ? SIGINT : how == "HUP" ? SIGHUP : SIGTERM;
      EXPECT_EQ(::kill(tray_->pid(), signal), 0);
      // The session's display server ends beside it, while the quit runs.
      if (how == "log-out") {
        display_->kill_group(SIGTERM);
        (void)display_->wait_for(30s);
      }
    }
    return [this, stop]() -> std::optional<int> {
      if (stop.valid()) {
        EXPECT_EQ(stop.get().status, 0) << stop.get().out << stop.get().err;
      }
      auto status = tray_->wait_for(180s);
      if (status) tray_.reset();
      return status;
    };
  }

  // The sign-in still stands: a refresh of it works without a new login, and the cloud revoked nothing.
  void sign_in_stands() {
    EXPECT_THAT(cloud_.oauth_records().revoked_grants, IsEmpty()) << "the cloud saw a spent refresh token";
    auto refreshed = run({"refresh"}, 120s);
    EXPECT_EQ(refreshed.status, 0) << refreshed.err;
    EXPECT_THAT(refreshed.err, Not(HasSubstr("login")));
  }

  std::optional<process::Child> tray_;
  std::optional<process::Child> panel_;
};

class DesktopQuit : public DesktopQuitOnce, public ::testing::WithParamInterface<std::string> {};

TEST_P(DesktopQuit, SaysItFinishesItsOwnRefreshStoresWhatArrivesAndThenEnds) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  hold_token_answers(true);
  ASSERT_TRUE(own_refresh_sent()) << "the desktop sent no refresh\n" << tray_log();
  auto ended = quit(GetParam());
  EXPECT_TRUE(eventually([&] { return tray_log().find(FINISHING) != std::string::npos; }, 120s))
      << tray_log();
  EXPECT_FALSE(tray_->try_wait().has_value()) << "the desktop ended before the answer came\n" << tray_log();
  hold_token_answers(false);
  const auto status = ended();
  ASSERT_TRUE(status) << "the desktop did not end\n" << tray_log();
  EXPECT_EQ(*status, 0) << tray_log();
  sign_in_stands();
}

// The quit's own refresh is out when the turn ends and when the quit comes; the route answers only once
// the quit's time for outcomes has passed.
TEST_P(DesktopQuit, SendsTheOutcomeThatWaitedForItsOwnRefreshOnce) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const auto refused = turn_refused_behind("doc-" + GetParam(), [&] { return own_refresh_sent(); });
  ASSERT_TRUE(refused) << tray_log();
  auto ended = quit(GetParam());
  past_the_quits_time_for_outcomes();
  hold_token_answers(false);
  const auto status = ended();
  ASSERT_TRUE(status) << "the desktop did not end\n" << tray_log();
  EXPECT_EQ(*status, 0) << tray_log();
  EXPECT_EQ(accepted(*refused), 1u) << "the outcome that waited for the quit's own refresh was lost\n"
                                    << tray_log();
  sign_in_stands();
}

// A second signal gives the refresh up at once, saying what that may cost, as it does for `serve`.
TEST_F(DesktopQuitOnce, ASecondSignalAbandonsTheRefreshAtOnceSayingSo) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  hold_token_answers(true);
  ASSERT_TRUE(own_refresh_sent()) << "the desktop sent no refresh\n" << tray_log();
  ASSERT_EQ(::kill(tray_->pid(), SIGTERM), 0);
  // Signals of one kind do not queue: the second goes once the first has been taken.
  ASSERT_TRUE(eventually([&] { return quitting(); }, 60s)) << "no quit began\n" << tray_log();
  const auto second = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(tray_->pid(), SIGTERM), 0);
  const auto status = tray_->wait_for(60s);
  ASSERT_TRUE(status) << "the second signal left the refresh carried\n" << tray_log();
  tray_.reset();
  EXPECT_EQ(*status, 128 + SIGTERM) << tray_log();
  EXPECT_LT(std::chrono::steady_clock::now() - second, 10s) << tray_log();
  EXPECT_THAT(tray_log(), HasSubstr("abandoned the sign-in's refresh; the sign-in may need a new login"));
}

INSTANTIATE_TEST_SUITE_P(Quits, DesktopQuit,
                         ::testing::Values("tray", "stop", "restart", "TERM", "INT", "HUP", "log-out"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace quillory
