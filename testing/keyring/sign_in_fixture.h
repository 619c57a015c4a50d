// The sign-in as several programs share it, from outside: `serve` with the status polls of a window and a
// tray, and the commands beside it, against the stand-in cloud through a keyring of the test's own.
#pragma once
#include <sched.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "testing/keyring/keyring_session.h"

namespace quillory::keyring_test {

class SignInWrites : public KeyringStates {
 protected:
  void SetUp() override {
    KeyringStates::SetUp();
    if (HasFatalFailure()) return;
    start_keyring(true);
    if (HasFatalFailure()) return;
    set_up_machine();
  }

  void TearDown() override {
    stop_polling();
    if (service_) {
      (void)run({"stop"});
      if (!service_->wait_for(30s)) service_->kill_group(SIGKILL);
      service_.reset();
    }
    KeyringStates::TearDown();
  }

  // `serve` running, with the window's and the tray's status polls: each asks the service, whose cloud
  // probe reads the sign-in and reaches the cloud with it.
  void serve_and_poll() {
    service_ = start({"serve", "--addr", "127.0.0.1:0"});
    ASSERT_TRUE(service_);
    ASSERT_TRUE(eventually([&] { return local_status().status == 200; }, 60s));
    for (int i = 0; i < 3; ++i)
      pollers_.emplace_back([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          (void)local_status();
          polls_.fetch_add(1);
        }
      });
  }
  void stop_polling() {
    for (auto& p : pollers_) p.request_stop();
    pollers_.clear();
  }
  // Until the polls that were under way have ended: a write-back they would make has landed by then.
  void let_polls_pass(int count = 4) {
    const int until = polls_.load() + count;
    ASSERT_TRUE(eventually([&] { return polls_.load() >= until; }, 60s));
  }

  // The program in the background, its output dropped; with `err`, its error output kept in that file.
  std::optional<process::Child> start(const std::vector<std::string>& args, const fs::path& err = {}) const {
    std::vector<std::string> words = args;
    std::string program = PROGRAM.string();
    if (!err.empty()) {
      // The shell replaces itself with the program: the child's pid stays the program's.
      words.insert(words.begin(),
                   {"-c", R"(err=$1; shift; exec "$@" 2>"$err")", "sh", err.string(), program});
      program = "/bin/sh";
    }
    auto child = process::Child::spawn({.program = program,
                                        .args = words,
                                        .cwd = root_ / "ws",
                                        .out = process::Stdio::Null,
                                        .err = process::Stdio::Null});
    EXPECT_TRUE(child) << child.error().text;
    if (!child) return std::nullopt;
    return std::move(*child);
  }
  config::State stored() const {
    auto state = config::load();
    EXPECT_TRUE(state) << state.error().text();
    return state.value_or(config::State{});
  }
  void sign_in_again() { ASSERT_TRUE(fake_cloud::sign_in_state(cloud_, runtime_id_).stored); }

  std::optional<process::Child> service_;
  std::vector<std::jthread> pollers_;
  std::atomic<int> polls_ = 0;
};

class SignInWaits : public SignInWrites {
 protected:
  void TearDown() override {
    if (stopped_refresh_) {
      ::kill(stopped_refresh_->pid(), SIGCONT);
      release_token_route();
      if (!stopped_refresh_->wait_for(90s)) stopped_refresh_->kill_group(SIGKILL);
      stopped_refresh_.reset();
    }
    release_token_route();
    SignInWrites::TearDown();
  }

  void serve_until_online(const fs::path& err = {}) {
    service_ = start({"serve", "--addr", "127.0.0.1:0"}, err);
    ASSERT_TRUE(service_);
    ASSERT_TRUE(eventually([&] { return local_status().status == 200; }, 60s));
    ASSERT_TRUE(
        eventually([&] { return cloud_.runtime_records().runtimes[runtime_id_].heartbeats > 0; }, 60s));
  }

  void set_oauth(const std::function<void(fake_cloud::OAuthSettings&)>& change) {
    auto settings = cloud_.oauth_settings();
    change(settings);
    cloud_.set_oauth(settings);
  }
  void release_token_route() {
    set_oauth([](auto& s) { s.hold_token_requests = false; });
  }
  // The stored access token's expiry, as its refresh left it.
  void expires_in(std::chrono::seconds left) {
    ASSERT_TRUE(config::update([&](config::State& s) { s.expires_at = datetime::now() + left; }));
  }

  // Polls made all at once, as a window, a tray and a few terminals polling together do.
  std::vector<Reply> poll_together(int count, std::chrono::seconds limit) const {
    std::vector<std::future<Reply>> polls;
    for (int i = 0; i < count; ++i)
      polls.push_back(std::async(std::launch::async, [&] { return local_get("/status", limit); }));
    std::vector<Reply> replies;
    for (auto& p : polls) replies.push_back(p.get());
    return replies;
  }

  std::string enqueue(const std::string& document) {
    return cloud_.enqueue_task(document, "hello", {{"runtime_id", runtime_id_}, {"kind", "answer_comment"}});
  }
  // A turn whose agent answers only once `end_turn` is called, however long the machine takes to get there.
  struct HeldTurn {
    std::string task;
    fs::path end_file;
    void end_turn() const { std::ofstream(end_file).flush(); }
  };
  HeldTurn enqueue_held_turn(const std::string& document, const std::string& kind) {
    HeldTurn turn;
    turn.end_file = root_ / ("end-of-turn-" + document);
    turn.task = cloud_.enqueue_task(document, "fake:until:" + turn.end_file.string(),
                                    {{"runtime_id", runtime_id_}, {"kind", kind}});
    return turn;
  }

  // Completions the cloud accepted for the task: exactly one for an outcome delivered once.
  std::size_t accepted(const std::string& task_id) const {
    std::size_t n = 0;
    for (const auto& r : cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/complete"))
      if (r.status == 200) ++n;
    return n;
  }
  // Read from the request log, not the task's status: the cloud changes the status before it logs the
  // request, and a loaded machine may run a test's check in between.
  bool delivered(const std::string& task_id) const { return accepted(task_id) > 0; }

  std::optional<process::Child> stopped_refresh_;
};

// Outcomes refused for their sign-in by a cloud that takes only the newest access token, with the quits of
// the program that runs the worker.
class OutcomeSignIn : public SignInWaits {
 protected:
  void SetUp() override {
    SignInWaits::SetUp();
    if (HasFatalFailure()) return;
    set_oauth([](auto& s) { s.newest_access_token_only = true; });
  }

  std::string enqueue_turn(const std::string& document, const std::string& prompt, const std::string& kind) {
    return cloud_.enqueue_task(document, prompt, {{"runtime_id", runtime_id_}, {"kind", kind}});
  }
  static std::string complete_path(const std::string& task) {
    return "/agent-runtime/v1/tasks/" + task + "/complete";
  }
  void hold_token_answers(bool hold) {
    set_oauth([hold](auto& s) { s.hold_token_answers = hold; });
  }
  // Where in the cloud's log the first request to `path` that it accepted lies; npos when none.
  std::size_t first_accepted(const std::string& path) const {
    const auto log = cloud_.requests();
    for (std::size_t i = 0; i < log.size(); ++i)
      if (log[i].method == "POST" && log[i].path == path && log[i].status == 200) return i;
    return std::string::npos;
  }

  // A turn that ends after a refresh whose answer the route holds went out, so that the cloud refuses its
  // outcome: the task, once its outcome has been refused at least once. `refresher` starts the refresh.
  std::optional<std::string> turn_refused_behind(const std::string& document,
                                                 const std::function<bool()>& refresher) {
    const auto turn = enqueue_held_turn(document, "answer_comment");
    const std::string& task = turn.task;
    if (!eventually([&] { return cloud_.task(task)->status == "running"; }, 60s)) {
      ADD_FAILURE() << "the turn did not start";
      return std::nullopt;
    }
    cloud_.clear_log();
    hold_token_answers(true);
    if (!refresher() || !cloud_.wait_for_arrivals("POST", "/oauth/token", 1, 60s)) {
      ADD_FAILURE() << "no refresh went out";
      return std::nullopt;
    }
    turn.end_turn();
    if (delivered(task) || !cloud_.wait_for_requests("POST", complete_path(task), 1, 60s) ||
        delivered(task)) {
      ADD_FAILURE()
          << "the outcome was not refused: the cloud took a retired token";
      return std::nullopt;
    }
    return task;
  }

  // The service's own refresh, its status poll's with the stored token due.
  bool own_refresh() {
    if (!config::update([](config::State& s) { s.expires_at = datetime::now() - 1s; })) return false;
    return local_status().status == 200;
  }

  // Resends at growing pauses are in their longest one by now, where they would be counted; and the outcome
  // has had its reload after the last refusal, so that only a newer token stored from here on takes it out.
  void into_the_longest_pause(const std::string& task) {
    (void)cloud_.wait_for_requests("POST", complete_path(task), 5, 17s);
    const auto last = cloud_.requests("POST", complete_path(task)).back().received_at;
    (void)eventually([&] { return std::chrono::steady_clock::now() - last > 700ms; }, 10s);
  }

  // Past the quit's time for outcomes, as long as the program has not gone offline by then.
  void past_the_quits_time_for_outcomes() const {
    (void)eventually(
        [&] {
          for (const auto& r :
               cloud_.requests("POST", "/agent-runtime/v1/runtimes/" + runtime_id_ + "/heartbeat"))
            if (r.body.find("\"going_offline\":true") != std::string::npos) return true;
          return false;
        },
        16s);
  }

  // The service has begun its quit: it refuses to start its worker again.
  bool quitting() const {
    const std::string addr = daemon::running_addr(root_ / "state");
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) return true;
    httplib::Client client("127.0.0.1", std::stoi(addr.substr(colon + 1)));
    std::string token = test_support::read_file(root_ / "state" / "ipc_token");
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    client.set_default_headers({{"x-quillory-ipc-token", token}});
    client.set_read_timeout(10s);
    auto reply = client.Post("/start-worker", "", "application/json");
    return !reply || reply->body.find("shutting down") != std::string::npos;
  }

  // `serve`, or for "Ctrl-C" the `worker` command in the foreground, once its worker is online.
  void start_worker_for(const std::string& how) {
    if (how != "Ctrl-C") return serve_until_online();
    const auto heard = cloud_.runtime_records().runtimes[runtime_id_].heartbeats;
    service_ = start({"worker"});
    ASSERT_TRUE(service_);
    ASSERT_TRUE(
        eventually([&] { return cloud_.runtime_records().runtimes[runtime_id_].heartbeats > heard; }, 60s));
  }

  // The quit of the running program: `stop`, SIGTERM as a service manager sends it to the service's main
  // process, or Ctrl-C of the `worker` command. Returns what ends it: the program's status.
  std::function<std::optional<int>()> begin_quit(const std::string& how) {
    std::shared_future<process::Output> stop;
    if (how == "stop")
      stop = std::async(std::launch::async, [this] { return run({"stop"}, 120s); }).share();
    else
      EXPECT_EQ(::kill(service_->pid(), how == "TERM" ? SIGTERM : SIGINT), 0);
    if (how != "Ctrl-C") {
      EXPECT_TRUE(eventually([&] { return quitting(); }, 30s)) << how << ": no quit began";
    }
    return [this, stop]() -> std::optional<int> {
      if (stop.valid()) {
        EXPECT_EQ(stop.get().status, 0) << stop.get().out << stop.get().err;
      }
      auto status = service_->wait_for(120s);
      if (status) service_.reset();
      return status;
    };
  }
};

}  // namespace quillory::keyring_test
