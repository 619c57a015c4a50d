// The recovery actions and ensuring the local agent, with hooks that record their calls.
#include "service/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/platform_words.h"
#include "service/actions_test_support.h"

namespace quillory::actions {
namespace {

// Runs `recovery`, `ensure_local_agent` and the launch loop against hooks that only note their
// calls, so a test can check the returned result and also which host steps ran, in what order.
// Tests set the stored sign-in with `sign_in`, choose refusals through `failing`, take hooks from
// `recording` and then compare `calls`. The state and the keyring come from the base fixture.
class Recovery : public service_test::ActionsTest {
 protected:
  // Every hook present, each writing its name to `calls` and failing when its name is in `failing`.
  ipc::Hooks recording() {
    ipc::Hooks hooks;
    // Each returned hook owns its name but reaches `calls` and `failing` through `this`, so a
    // change to `failing` after `recording()` still takes effect, and the hooks must not outlive
    // the fixture. The name is noted before the refusal, so a refused call is listed too.
    auto hook = [this](std::string name) {
      return [this, name]() -> ipc::HookResult {
        calls.push_back(name);
        if (failing.contains(name)) return std::unexpected(name + " refused");
        return {};
      };
    };
    hooks.on_login = hook("login");
    hooks.on_register = hook("register");
    hooks.start_worker = hook("start");
    hooks.retry_probe = hook("retry");
    // Noting the runtime id shows that `retry_connection` hands over the loaded state: with "rt-1"
    // stored the entry is "cloud_probe rt-1".
    hooks.cloud_probe = [this](const config::State& s) -> ipc::HookResult {
      calls.push_back("cloud_probe " + s.runtime_id);
      if (failing.contains("cloud_probe")) return std::unexpected(std::string("cloud_probe refused"));
      return {};
    };
    return hooks;
  }
  // One token is enough to count as signed in. An empty `runtime_id` gives a sign-in that is not
  // yet registered, which makes `ensure_local_agent` call the register hook.
  static void sign_in(std::string runtime_id) {
    ASSERT_TRUE(config::update([&](config::State& s) {
      s.refresh_token = "refresh";
      s.runtime_id = runtime_id;
    }));
  }

  // No lock guards this list. A test with a launch thread reads it while the locked keyring keeps
  // the hooks from running, or after that thread has set `ended`.
  std::vector<std::string> calls;
  std::set<std::string> failing;
};

TEST_F(Recovery, OutcomesOfEachAction) {
  sign_in("rt-1");
  // `change` edits the hooks for one case, mostly to remove some, and `calls` is the exact order
  // expected, including the follow-up start after a success.
  struct Case {
    std::string_view action;
    std::set<std::string> failing;
    std::function<void(ipc::Hooks&)> change;
    Outcome want;
    std::vector<std::string> calls;
  };
  const auto keep = [](ipc::Hooks&) {};
  // The stored id "rt-1" keeps the follow-up step from registering, so a successful "register"
  // lists "register" once and then "start". The register hook here stores no id; with an empty one
  // the list would be register, register, start.
  const std::vector<Case> cases{
      {"sign_in",
       {},
       keep,
       Outcome::success(
           "Signed in to Quillory",
           platform_words::adapt_fixed("This Mac stays ready for Send to AI while Desktop is open.")),
       {"login", "start"}},
      {"sign_in",
       {"login"},
       keep,
       Outcome::failed("Sign-in did not finish", "login refused")
           .with_detail("The browser window must be completed for Quillory to receive access."),
       {"login"}},
      {"sign_in",
       {},
       [](ipc::Hooks& h) { h.on_login = {}; },
       Outcome::failed("Sign-in did not finish", "action not configured")
           .with_detail("The browser window must be completed for Quillory to receive access."),
       {}},
      {"retry", {}, keep, Outcome::success("Reached Quillory"), {"retry", "start"}},
      {"retry",
       {},
       [](ipc::Hooks& h) { h.retry_probe = {}; },
       Outcome::success("Reached Quillory"),
       {"cloud_probe rt-1", "start"}},
      {"retry",
       {"cloud_probe"},
       [](ipc::Hooks& h) { h.retry_probe = {}; },
       Outcome::failed("Still can't reach Quillory", "cloud_probe refused")
           .with_detail("Check your network connection, then try again."),
       {"cloud_probe rt-1"}},
      {"retry",
       {},
       [](ipc::Hooks& h) {
         // With neither probe, `retry_connection` returns nullopt and `recovery` supplies "retry
         // not configured", a different text from the "action not configured" that `call` gives
         // for a missing hook.
         h.retry_probe = {};
         h.cloud_probe = {};
       },
       Outcome::failed("Still can't reach Quillory", "retry not configured")
           .with_detail("Check your network connection, then try again."),
       {}},
      {"register",
       {},
       keep,
       Outcome::success(platform_words::adapt_fixed("This Mac is connected to Quillory"),
                        "The local agent is running while Desktop is open."),
       {"register", "start"}},
      {"register",
       {"register"},
       keep,
       Outcome::failed(platform_words::adapt_fixed("Could not connect this Mac"), "register refused"),
       {"register"}},
      {"start_worker",
       {},
       keep,
       Outcome::success("Local agent is running",
                        platform_words::adapt_fixed("Send to AI jobs can now run on this Mac.")),
       {"start"}},
      {"start_worker",
       {"start"},
       keep,
       Outcome::failed("Could not start the local agent", "start refused"),
       {"start"}},
      {"start_worker",
       {},
       [](ipc::Hooks& h) { h.start_worker = {}; },
       Outcome::failed("Could not start the local agent", "action not configured"),
       {}},
      {"Retry", {}, keep, Outcome::failed("Action failed", "unknown recovery action: Retry"), {}},
      {"", {}, keep, Outcome::failed("Action failed", "unknown recovery action: "), {}},
  };
  for (const auto& c : cases) {
    calls.clear();
    failing = c.failing;
    auto hooks = recording();
    c.change(hooks);
    EXPECT_EQ(recovery(hooks, c.action), c.want) << c.action;
    EXPECT_EQ(calls, c.calls) << c.action;
  }
}

TEST_F(Recovery, FailedFollowUpStartKeepsTheSuccessAndGoesToStderr) {
  sign_in("rt-1");
  failing = {"start"};
  ::testing::internal::CaptureStderr();
  const auto out = recovery(recording(), "register");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, Outcome::success(platform_words::adapt_fixed("This Mac is connected to Quillory"),
                                  "The local agent is running while Desktop is open."));
  // The register hook worked and only the start after it was refused, so `finish` reports the
  // refusal here and leaves the outcome a success.
  EXPECT_EQ(err, "ensure local agent after register: start refused\n");

  ::testing::internal::CaptureStderr();
  (void)recovery(recording(), "sign_in");
  (void)recovery(recording(), "retry");
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "ensure local agent after sign-in: start refused\nensure local agent after retry: start refused\n");
}

TEST_F(Recovery, EnsureLocalAgentRegistersOnlyWhenUnpairedAndStopsOnFailure) {
  // Signed out: no hook at all.
  EXPECT_TRUE(ensure_local_agent(recording()));
  EXPECT_TRUE(calls.empty());

  sign_in("");
  failing = {"register"};
  EXPECT_EQ(ensure_local_agent(recording()), std::unexpected(std::string("register refused")));
  // The refused registration is returned before the start hook is reached.
  EXPECT_EQ(calls, (std::vector<std::string>{"register"}));

  calls.clear();
  failing.clear();
  EXPECT_TRUE(ensure_local_agent(recording()));
  // The register hook leaves the stored id empty, so the state is still unregistered for the next
  // step.
  EXPECT_EQ(calls, (std::vector<std::string>{"register", "start"}));

  // "start_worker" never registers first.
  calls.clear();
  failing = {"start"};
  EXPECT_FALSE(recovery(recording(), "start_worker").ok);
  EXPECT_EQ(calls, (std::vector<std::string>{"start"}));

  sign_in("rt-1");
  calls.clear();
  failing.clear();
  EXPECT_TRUE(ensure_local_agent(recording()));
  EXPECT_EQ(calls, (std::vector<std::string>{"start"}));

  ipc::Hooks none;
  // "rt-1" is stored by now, so registration is skipped and the missing hook reported is the start
  // hook.
  EXPECT_EQ(ensure_local_agent(none), std::unexpected(std::string("action not configured")));
}

// A headless start waits for a keyring it cannot read: it says why once, looks again, and brings the
// worker online as soon as the sign-in can be read; a stop ends the wait at once, however long it is.
TEST_F(Recovery, AHeadlessStartWaitsForAReadableKeyring) {
  sign_in("rt-1");
  auto keyring = std::make_shared<service_test::KeyringThatOpens>();
  // The token goes straight into the inner store, so it can be read after the unlock. Without a
  // sign-in, `ensure_local_agent` would succeed without calling the start hook.
  ASSERT_TRUE(keyring->inner.set(secret::REFRESH_TOKEN_KEY, "refresh"));
  secret::TOKEN_STORE.put(keyring);

  // The launch thread appends to `said` while the test polls it, so `lines` hands out a copy made
  // under the lock.
  std::mutex mutex;
  std::vector<std::string> said;
  auto say = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    said.push_back(line);
  };
  auto lines = [&] {
    std::lock_guard lock(mutex);
    return said;
  };
  const ipc::Hooks hooks = recording();
  std::atomic<bool> ended = false;
  // Declared after everything it refers to, so it is destroyed first: if an assertion leaves the
  // test early, the jthread requests a stop and joins while those locals still exist.
  std::jthread launch([&](std::stop_token stop) {
    ensure_local_agent_when_readable(hooks, std::chrono::seconds(1), stop, say);
    ended = true;
  });
  ASSERT_TRUE(test_support::eventually([&] { return keyring->reads >= 4; }, std::chrono::seconds(30)));
  // At least four reads have happened by now, and `told` keeps the later looks silent, so one line
  // is all there is.
  EXPECT_EQ(lines(), (std::vector<std::string>{"the keyring is locked; unlock it in this session (over SSH: "
                                               "unlock-it); the worker starts once the sign-in can be read "
                                               "(looking every 1 s)"}));
  EXPECT_TRUE(calls.empty());
  // Nothing wakes the loop on an unlock; it notices at its next look, after a wait of about one
  // second.
  keyring->locked = false;
  ASSERT_TRUE(test_support::eventually([&] { return ended.load(); }, std::chrono::seconds(30)));
  EXPECT_EQ(calls, (std::vector<std::string>{"start"}));
  EXPECT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines().back(), "the keyring can be read now: bringing the worker online");

  keyring->locked = true;
  ended = false;
  said.clear();
  // With an hour between looks, only the stop token given to `wait_for` can end this within the
  // ten seconds allowed below.
  std::jthread waiting([&](std::stop_token stop) {
    ensure_local_agent_when_readable(hooks, std::chrono::hours(1), stop, say);
    ended = true;
  });
  ASSERT_TRUE(test_support::eventually([&] { return !lines().empty(); }, std::chrono::seconds(30)));
  waiting.request_stop();
  EXPECT_TRUE(test_support::eventually([&] { return ended.load(); }, std::chrono::seconds(10)));
  // `calls` was not cleared, so the single "start" is from the first launch and the stopped one
  // called no hook.
  EXPECT_EQ(calls, (std::vector<std::string>{"start"}));
}

// A start held up by another program's refresh of the sign-in is tried again shortly, and the worker
// comes online once that refresh is over; any other failure is said once and left to the user.
TEST_F(Recovery, AStartHeldUpByAnotherProgramsRefreshIsTriedAgain) {
  sign_in("rt-1");
  // The hook compares before it decrements: 2 and 1 refuse, 0 lets the third call succeed. That
  // gives three starts and two messages.
  std::atomic<int> refusals = 2;
  std::vector<std::string> said;
  auto hooks = recording();
  hooks.start_worker = [&]() -> ipc::HookResult {
    calls.push_back("start");
    if (refusals-- > 0)
      return std::unexpected(
          std::string("another program (pid 42) is refreshing the sign-in; try again in a moment"));
    return {};
  };
  // A zero interval makes each wait end at once, and the empty stop token never asks for a stop,
  // so the loop must end by its own return.
  ensure_local_agent_when_readable(hooks, std::chrono::seconds(0), {},
                                   [&](const std::string& line) { said.push_back(line); });
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "start", "start"}));
  ASSERT_EQ(said.size(), 2u);
  EXPECT_THAT(said[0], ::testing::EndsWith("; looking again in 0 s"));

  calls.clear();
  said.clear();
  // "start refused" is not taken for another program's refresh, so the loop returns after one
  // attempt.
  failing = {"start"};
  ensure_local_agent_when_readable(recording(), std::chrono::seconds(0), {},
                                   [&](const std::string& line) { said.push_back(line); });
  EXPECT_EQ(calls, (std::vector<std::string>{"start"}));
  EXPECT_EQ(said, (std::vector<std::string>{"ensure local agent at launch: start refused"}));
}

TEST_F(Recovery, UnreadableStateAndThrowingHooksAreFailures) {
  auto hooks = recording();
  // `call` turns the exception into a failure carrying its `what()` text, so nothing escapes from
  // `recovery`.
  hooks.on_login = []() -> ipc::HookResult { throw std::runtime_error("browser gone"); };
  EXPECT_EQ(recovery(hooks, "sign_in").technical, "browser gone");

  break_state();
  EXPECT_FALSE(ensure_local_agent(recording()));
  // The retry probe would run without loading the state; removing it sends the retry through
  // `config::load`, whose error is returned before the cloud probe is called.
  hooks.retry_probe = {};
  const auto retried = recovery(hooks, "retry");
  EXPECT_EQ(retried.headline, "Still can't reach Quillory");
  EXPECT_THAT(retried.technical, ::testing::HasSubstr("json: "));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace quillory::actions
