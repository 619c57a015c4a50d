// The user's own agent choices as the state file keeps them: user-defined ACP agents, per-harness overrides
// of the built-in harnesses, the checks every path that stores them runs first, and the probe options built
// from them. They live here, below the discovery layer that reads them, because `state.json` stores them.
//
// The checks keep shell syntax and relative multi-component paths out of every command line the system
// will later start. They check a command with white space trimmed from its ends, so whoever stores a
// record stores it through `trim_for_storage`: the text that was checked is the text that is later run.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quillory::discover {

// The four built-in harness ids, in table order.
inline constexpr std::string_view BUILT_IN_IDS[] = {"grok_build", "claude_code", "codex", "gemini_cli"};
[[nodiscard]] bool is_built_in_id(std::string_view id);

// One user-defined agent (`agents_user` of the state file).
struct UserAgentSpec {
  std::string id{};
  std::string name{};
  std::string command{};  // an absolute or drive path, or a bare name looked up on PATH
  std::vector<std::string> acp_args{};
  bool enabled = true;
  bool supports_session_mcp = true;
  std::string auth_hint{};  // shown when the program is not found; empty = none

  bool operator==(const UserAgentSpec&) const = default;
};

// `id`, `name`, `command` required; unknown keys ignored; null refused for every key.
json::Status json_read(json::Reader& r, const json::Node& n, UserAgentSpec& out);
// Keys in declared order; `acp_args`, `enabled`, `supports_session_mcp` always, `auth_hint` when not empty.
nlohmann::ordered_json to_json(const UserAgentSpec& spec);

// The changes to one built-in harness (`agents_overrides` of the state file, keyed by harness id).
// An absent field changes nothing.
struct AgentOverride {
  std::optional<bool> enabled{};
  std::optional<std::string> command{};
  std::optional<std::vector<std::string>> acp_args{};  // empty list = no change

  bool operator==(const AgentOverride&) const = default;
};

// Every key optional, null counts as absent, unknown keys ignored.
json::Status json_read(json::Reader& r, const json::Node& n, AgentOverride& out);
// Only the fields that are set, in the order enabled, command, acp_args; `{}` when none is.
nlohmann::ordered_json to_json(const AgentOverride& override_);

// Each returns nothing when the input passes, else the refusal text shown to the user.
[[nodiscard]] std::optional<std::string> validate_user_spec(const UserAgentSpec& spec);
[[nodiscard]] std::optional<std::string> validate_command_token(std::string_view command);
[[nodiscard]] std::optional<std::string> validate_arg_token(std::string_view arg);

// Trims white space from the ends of the command, the one text the validators check trimmed. Run it
// before validating and storing, so that " /opt/x" cannot pass as absolute and later start as relative.
void trim_for_storage(UserAgentSpec& spec);
void trim_for_storage(AgentOverride& override_);

// The inputs of one probe of the agents on this machine. The callbacks, when set, stand in for the
// file-system, PATH and process work of the probe (tests set them); an unset callback means the default.
struct Options {
#if defined(__APPLE__)
  static constexpr std::string_view DEFAULT_OS = "macos";
#elif defined(_WIN32)
  static constexpr std::string_view DEFAULT_OS = "windows";
#else
  static constexpr std::string_view DEFAULT_OS = "linux";
#endif
  using Argv = std::vector<std::string>;

  // "macos"/"darwin", "windows" and "linux" select platform lookups; an empty text counts as "macos".
  std::string os{DEFAULT_OS};
  std::vector<UserAgentSpec> user_agents{};
  std::optional<std::filesystem::path> home{};  // none: the user's home, else "/"
  std::chrono::milliseconds acp_timeout{2000};
  std::map<std::string, AgentOverride> overrides{};  // by built-in harness id
  // Command name or path -> the executable it names, if any.
  std::function<std::optional<std::filesystem::path>(std::string_view)> resolve_command{};
  // Path -> whether it is an existing directory.
  std::function<bool(std::string_view)> dir_exists{};
  // ACP command line -> success or the error text of the entry check.
  std::function<std::expected<void, std::string>(const Argv&)> entry_probe{};
  // ACP command line -> the agent's initialize result, or an error text.
  std::function<std::expected<nlohmann::json, std::string>(const Argv&)> initialize_probe{};
  bool probe_acp = false;
};

// Options holding copies of both inputs, every other field at its default.
[[nodiscard]] Options options_from_prefs(const std::map<std::string, AgentOverride>& overrides,
                                         const std::vector<UserAgentSpec>& user_agents);

}  // namespace quillory::discover
