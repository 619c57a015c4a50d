// The invoke commands of the window page: the one way the page reaches the core. A call names one of 28
// commands and carries an object of named arguments; the reply is one JSON value or one line of error.
// Three window commands run at once on the main thread; every other body runs on a small pool of
// threads of its own, so that file access, probes, installs and network calls never hold the main thread.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.h"
#include "desktop/gui/app.h"
#include "desktop/gui/backend.h"
#include "service/ipc.h"

namespace quillory::gui {

// Larger bridge messages are refused unread.
inline constexpr std::size_t MAX_INVOKE_MESSAGE = 1024 * 1024;

// What a command body gives back: its reply value, or its error text as the page shows it.
using BodyResult = std::expected<nlohmann::ordered_json, std::string>;
// A body gets the core's hooks (those of the tray host for the commands that need the core, else empty).
using Body = std::function<BodyResult(const ipc::Hooks& hooks)>;

// Main thread. One message of the bridge, the JSON text of {"cmd": text, "args": object}; `reply` is
// called exactly once, on the main thread.
void invoke_handler(App& app, std::string_view message, ReplyFn reply);
// Main thread. False when `cmd` is not one of the commands (the caller answers "command {} not found");
// otherwise the call is under way and `reply` will be called once, on the main thread.
bool dispatch(App& app, std::string_view cmd, const json::Node& args, ReplyFn reply);

// Runs a body on the command pool and replies with its value or error; a body that throws replies
// "background task failed: {}".
void run_body(App& app, Body body, ipc::Hooks hooks, ReplyFn reply);

// The names of the commands, in table order.
[[nodiscard]] const std::vector<std::string_view>& command_names();

}  // namespace quillory::gui
