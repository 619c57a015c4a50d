// Carrying out the recovery step the status names ("sign_in", "retry", "register", "start_worker"), from
// the window's button or the tray's item, and the repeatable step that gets this machine working:
// register it when it has no runtime id, then start the worker. Both reach the host only through its
// hooks and block for as long as those do.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "service/actions.h"
#include "service/ipc.h"

namespace quillory::actions {

// The action name is compared exactly. Never fails as a call: every failure, a missing hook and an
// unknown name included, is an Outcome with `ok` false and the failure text as `technical`. After a
// successful sign-in, retry or registration the local agent is ensured; a failure of that only goes to
// standard error.
[[nodiscard]] Outcome recovery(const ipc::Hooks& hooks, std::string_view action);

// Signed out: nothing, success. Otherwise registers first when the state has no runtime id (a failed
// registration starts nothing), then starts the worker. Safe to repeat: the start-worker hook only
// stamps the heartbeat when the claim loop already runs.
[[nodiscard]] std::expected<void, std::string> ensure_local_agent(const ipc::Hooks& hooks);

// How often a headless service looks again at a keyring it could not read (a build setting: 30 s, shorter
// in the test build).
[[nodiscard]] std::chrono::seconds keyring_retry_interval();

// ensure_local_agent at the start of a headless service, once the stored sign-in can be read. After a
// reboot the keyring may stay locked until its user logs in, and there is no window to ask for its
// password: until it can be read, says why (once) and looks again every `every`, until `stop`. Every
// line for the user goes to `say`. With `ask` (a desktop) the keyring's dialog asks for the password once
// meanwhile; a quit does not wait for its answer, and an unlock by other means is seen all the same.
void ensure_local_agent_when_readable(const ipc::Hooks& hooks, std::chrono::seconds every,
                                      std::stop_token stop,
                                      const std::function<void(const std::string&)>& say, bool ask = false);

// The retry hook, else the cloud probe of the stored state; nullopt when the host offers neither.
[[nodiscard]] std::optional<ipc::HookResult> retry_connection(const ipc::Hooks& hooks);

}  // namespace quillory::actions
