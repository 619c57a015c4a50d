// The recovery actions and the step that keeps the local agent running.
#include "service/recovery.h"

#include <fmt/core.h>

#include <condition_variable>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/platform_words.h"
#include "cloud/auth.h"
#include "state/config.h"

#ifndef QUILLORY_KEYRING_RETRY_SECONDS
#define QUILLORY_KEYRING_RETRY_SECONDS 30
#endif

namespace quillory::actions {
namespace {

constexpr std::string_view NOT_CONFIGURED = "action not configured";

// A hook's result; a missing hook and an escaped exception are failures like any other.
template <class Hook, class... Args>
ipc::HookResult call(const Hook& hook, const Args&... args) {
  if (!hook) return std::unexpected(std::string(NOT_CONFIGURED));
  try {
    return hook(args...);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("hook failed"));
  }
}

struct Texts {
  std::string_view ok_headline, ok_detail, failed_headline, failed_detail, after;
};

Outcome finish(const ipc::Hooks& hooks, const ipc::HookResult& result, const Texts& texts) {
  if (!result) {
    Outcome out = Outcome::failed(std::string(texts.failed_headline), result.error());
    return std::move(out).with_detail(std::string(texts.failed_detail));
  }
  if (!texts.after.empty()) {
    // The user asked for the step that just worked; a worker that still does not start is for the
    // status to show, not a failure of that step.
    if (auto ensured = ensure_local_agent(hooks); !ensured)
      std::cerr << "ensure local agent after " << texts.after << ": " << ensured.error() << '\n';
  }
  return Outcome::success(std::string(texts.ok_headline), std::string(texts.ok_detail));
}

}  // namespace

std::optional<ipc::HookResult> retry_connection(const ipc::Hooks& hooks) {
  if (hooks.retry_probe) return call(hooks.retry_probe);
  if (!hooks.cloud_probe) return std::nullopt;
  auto state = config::load();
  if (!state) return ipc::HookResult(std::unexpected(state.error().text()));
  return call(hooks.cloud_probe, *state);
}

Outcome recovery(const ipc::Hooks& hooks, std::string_view action) {
  if (action == "sign_in")
    return finish(hooks, call(hooks.on_login),
                  {"Signed in to Quillory",
                   platform_words::adapt_fixed("This Mac stays ready for Send to AI while Desktop is open."),
                   "Sign-in did not finish",
                   "The browser window must be completed for Quillory to receive access.", "sign-in"});
  if (action == "retry") {
    auto retried = retry_connection(hooks).value_or(std::unexpected(std::string("retry not configured")));
    return finish(hooks, retried,
                  {"Reached Quillory", "", "Still can't reach Quillory",
                   "Check your network connection, then try again.", "retry"});
  }
  if (action == "register")
    return finish(hooks, call(hooks.on_register),
                  {platform_words::adapt_fixed("This Mac is connected to Quillory"),
                   "The local agent is running while Desktop is open.",
                   platform_words::adapt_fixed("Could not connect this Mac"), "", "register"});
  if (action == "start_worker")
    return finish(
        hooks, call(hooks.start_worker),
        {"Local agent is running", platform_words::adapt_fixed("Send to AI jobs can now run on this Mac."),
         "Could not start the local agent", "", ""});
  return Outcome::failed("Action failed", "unknown recovery action: " + std::string(action));
}

std::expected<void, std::string> ensure_local_agent(const ipc::Hooks& hooks) {
  auto state = config::load();
  if (!state) return std::unexpected(state.error().text());
  if (state->access_token.empty() && state->refresh_token.empty()) return {};
  if (state->runtime_id.empty()) {
    if (auto registered = call(hooks.on_register); !registered) return registered;
  }
  return call(hooks.start_worker);
}

std::chrono::seconds keyring_retry_interval() {
  return std::chrono::seconds(QUILLORY_KEYRING_RETRY_SECONDS);
}

void ensure_local_agent_when_readable(const ipc::Hooks& hooks, std::chrono::seconds every,
                                      std::stop_token stop,
                                      const std::function<void(const std::string&)>& say, bool ask) {
  // On a desktop the keyring's dialog asks for the password once, on a thread of its own, while the loop
  // below looks again every `every` without asking, so that an unlock by other means is seen while the
  // dialog is open. That thread is never waited for: the dialog cannot be closed from here (see
  // secret::may_ask), and a quit must not wait on it.
  struct Asking {
    std::mutex mutex;
    std::condition_variable_any answered_cv;
    bool answered = false;
  };
  auto asking = std::make_shared<Asking>();
  bool asked = false;
  bool told = false;
  while (!stop.stop_requested()) {
    auto state = config::load_without_asking();
    if (!state && state.error().kind == config::ConfigError::Kind::Secret) {
      if (!told) {
        told = true;
        const auto obstacle = config::get_token_store()->obstacle();
        say(fmt::format("{}; the worker starts once the sign-in can be read (looking every {} s)",
                        obstacle ? obstacle->line() : state.error().text(), every.count()));
      }
      if (ask && !asked) {
        asked = true;
        try {
          std::thread([asking] {
            {
              secret::AskScope dialog(true);
              (void)secret::load_tokens(*config::get_token_store());
            }
            std::lock_guard lock(asking->mutex);
            asking->answered = true;
            asking->answered_cv.notify_all();
          }).detach();
        } catch (const std::system_error&) {
          // No thread for the dialog: the loop still looks again until an unlock by other means.
        }
      }
      std::unique_lock lock(asking->mutex);
      asking->answered_cv.wait_for(lock, stop, every, [&] { return std::exchange(asking->answered, false); });
      continue;
    }
    if (told) say("the keyring can be read now: bringing the worker online");
    auto ensured = ensure_local_agent(hooks);
    if (ensured) return;
    // Another program's refresh held the sign-in too long: it ends soon, and the worker comes online then.
    if (auth::refreshing_elsewhere(ensured.error())) {
      say(fmt::format("ensure local agent at launch: {}; looking again in {} s", ensured.error(),
                      every.count()));
      std::unique_lock lock(asking->mutex);
      asking->answered_cv.wait_for(lock, stop, every, [] { return false; });
      continue;
    }
    say("ensure local agent at launch: " + ensured.error());
    return;
  }
}

}  // namespace quillory::actions
