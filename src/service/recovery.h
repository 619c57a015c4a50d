// Carrying out the recovery step the status names ("sign_in", "retry", "register", "start_worker"), from
// the window's button or the tray's item, and the repeatable step that gets this machine working:
// register it when it has no runtime id, then start the worker. Both reach the host only through its
// hooks and block for as long as those do.
#pragma once
#include <expected>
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

// The retry hook, else the cloud probe of the stored state; nullopt when the host offers neither.
[[nodiscard]] std::optional<ipc::HookResult> retry_connection(const ipc::Hooks& hooks);

}  // namespace quillory::actions
