// The user actions the window's commands and the tray menu run: checking agent software, switching
// automatic checking, carrying out a suggested fix for an agent, switching open-at-login, installing the
// `quillory` command link and finding the account address. Each one blocks (callers run it on a thread of
// their own), does its work directly and reports back in an `Outcome` with fixed English texts; none of
// them returns an error value, a failure is an Outcome whose `ok` is false.
//
// The status and diagnostics actions are in product.h, the recovery actions in recovery.h.
#pragma once
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discover.h"
#include "service/actions_outcome.h"
#include "service/ipc.h"
#include "state/config.h"

namespace quillory::actions {

// The window's reply form: "ok", "headline", then "detail" and "technical" when not empty, in this order.
[[nodiscard]] nlohmann::ordered_json to_json(const Outcome& outcome);

struct DiagnosticRow {
  std::string label;
  std::string value;
  std::string tone;  // "ready", "attention" or "neutral"
  bool operator==(const DiagnosticRow&) const = default;
};
[[nodiscard]] DiagnosticRow row(std::string label, std::string value, std::string tone);

// The Diagnostics pane: a short table of checks and one text to copy for the whole of it.
struct Diagnostics {
  std::vector<DiagnosticRow> rows;
  std::string technical;
};
// {"rows": [{"label", "value", "tone"}...], "technical"}, keys in this order; technical always present.
[[nodiscard]] nlohmann::ordered_json to_json(const Diagnostics& diagnostics);

// The probe options of the actions: the hooks' factory's (the defaults without one) with ACP probing on,
// and the state's overrides and user agents where the options carry none.
[[nodiscard]] discover::Options discover_opts_merged(const ipc::Hooks& hooks, const config::State& state);

// Probes every agent afresh and stores the list with the current time as the state's agent cache. Fails
// with the state's error text when the state cannot be loaded or saved; the list is then dropped.
[[nodiscard]] std::expected<std::vector<discover::Agent>, std::string> refresh_agents_cache(
    const ipc::Hooks& hooks);

// The change of automatic checking shared with POST /discovery: when turning on, the agents are probed
// first and the fresh list becomes the agent cache in the same state transaction. Fails with the state's
// error text.
[[nodiscard]] std::expected<void, std::string> store_discovery(const ipc::Hooks& hooks, bool enabled);

// The change of open-at-login shared with POST /open-at-login: the preference is saved, then applied to
// the hooks' login item (the platform's without one). `saved` tells which of the two steps failed; the
// login item is not touched when saving failed.
struct LoginSettingError {
  bool saved = false;
  std::string text;
};
[[nodiscard]] std::expected<void, LoginSettingError> store_open_at_login(const ipc::Hooks& hooks,
                                                                         bool enabled);

// How many agents are ready; agent software counts as found unless its probe reports it not installed.
[[nodiscard]] Outcome discover_once(const ipc::Hooks& hooks);
[[nodiscard]] Outcome set_discovery(const ipc::Hooks& hooks, bool enabled);
// Carries out the suggested fix with this id (compared exactly) among the fixes of a fresh probe.
[[nodiscard]] Outcome agent_action(const ipc::Hooks& hooks, std::string_view action_id);
[[nodiscard]] Outcome set_open_at_login(const ipc::Hooks& hooks, bool enabled);
// Asks for no consent: its callers do.
[[nodiscard]] Outcome install_cli();
// The stored base URL, or the built-in one when it is empty or the state cannot be read.
[[nodiscard]] std::string account_url();

// The message, then a "--- stdout ---" and a "--- stderr ---" section for each stream that is not empty.
[[nodiscard]] std::string join_streams(std::string_view message, std::string_view out, std::string_view err);

}  // namespace quillory::actions
