/*
 * Converts agent records to and from JSON, checks their text and builds probe options from them. A
 * user record is checked field by field, with its command and arguments handed to the two token
 * checks, and the first refusal text ends the run. The checks trim only a view and leave the
 * record as it was, so trim_for_storage is the separate step that changes the text itself.
 */
#include "state/discover_agents.h"

#include <algorithm>

#include "base/text.h"

namespace quillory::discover {
namespace {

// The characters a shell gives meaning to that the system refuses in a stored command line.
constexpr std::string_view SHELL_METACHARACTERS = "|&;<>()$`\\\"'\n\r";

bool has_metacharacter(std::string_view s) {
  return s.find_first_of(SHELL_METACHARACTERS) != s.npos;
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Compares whole segments, so "/opt/.../agent" passes while "/opt/agent/.." is caught. The bound
// is <= because a text ending in a separator leaves start at size(), where substr still gives an
// empty segment; the next step moves start past the end.
bool has_dot_dot_segment(std::string_view s) {
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = start;
    while (end < s.size() && !is_separator(s[end])) ++end;
    if (s.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool is_built_in_id(std::string_view id) {
  return std::find(std::begin(BUILT_IN_IDS), std::end(BUILT_IN_IDS), id) != std::end(BUILT_IN_IDS);
}

json::Status json_read(json::Reader& r, const json::Node& n, UserAgentSpec& out) {
  return json::Fields("struct UserAgentSpec")
      .required("id", out.id)
      .required("name", out.name)
      .required("command", out.command)
      .optional("acp_args", out.acp_args)
      .optional("enabled", out.enabled)
      .optional("supports_session_mcp", out.supports_session_mcp)
      .optional("auth_hint", out.auth_hint)
      .read(r, n);
}

nlohmann::ordered_json to_json(const UserAgentSpec& spec) {
  nlohmann::ordered_json j;
  j["id"] = spec.id;
  j["name"] = spec.name;
  j["command"] = spec.command;
  j["acp_args"] = spec.acp_args;
  j["enabled"] = spec.enabled;
  j["supports_session_mcp"] = spec.supports_session_mcp;
  if (!spec.auth_hint.empty()) j["auth_hint"] = spec.auth_hint;
  return j;
}

json::Status json_read(json::Reader& r, const json::Node& n, AgentOverride& out) {
  return json::Fields("struct AgentOverride")
      .optional("enabled", out.enabled)
      .optional("command", out.command)
      .optional("acp_args", out.acp_args)
      .read(r, n);
}

nlohmann::ordered_json to_json(const AgentOverride& override_) {
  // Starts as an object because a default-built value is null and would be written as "null" when
  // no field is set.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (override_.enabled) j["enabled"] = *override_.enabled;
  if (override_.command) j["command"] = *override_.command;
  if (override_.acp_args) j["acp_args"] = *override_.acp_args;
  return j;
}

std::optional<std::string> validate_arg_token(std::string_view arg) {
  if (has_metacharacter(arg))
    return "invalid acp arg " + text::quoted(arg) + ": shell metacharacters not allowed";
  return std::nullopt;
}

// The backslash is refused with the metacharacters, so "C:\Tools" never gets as far as the path
// rules and "/" is the only separator they meet. The empty check has to stay ahead of front().
std::optional<std::string> validate_command_token(std::string_view command) {
  std::string_view t = text::trim(command);
  if (t.empty()) return "command must not be empty";
  if (has_metacharacter(t)) return "command must not contain shell metacharacters";
  if (has_dot_dot_segment(t)) return "command must not contain '..' path segments";
  bool absolute = is_separator(t.front());
  // Only the colon and the separator are tested, so "1:/agent" passes as well, while "C:agent/x"
  // has 'a' at index 2 and is refused as relative.
  bool drive = t.size() >= 3 && t[1] == ':' && is_separator(t[2]);
  bool bare = std::none_of(t.begin(), t.end(), is_separator);
  if (absolute || drive || bare) return std::nullopt;
  return "relative multi-component paths are not allowed; use absolute path";
}

std::optional<std::string> validate_user_spec(const UserAgentSpec& spec) {
  if (text::trim(spec.id).empty()) return "id required";
  // Runs on the untrimmed id, so " mine " is refused. all_of is true for an empty text, which is
  // why the emptiness check comes first.
  if (!std::all_of(spec.id.begin(), spec.id.end(), is_id_char))
    return "id must be alphanumeric, underscore, or hyphen";
  if (is_built_in_id(spec.id))
    return "id " + text::quoted(spec.id) + " collides with a built-in harness; use an override instead";
  if (text::trim(spec.name).empty()) return "name required";
  if (auto e = validate_command_token(spec.command)) return e;
  for (const auto& arg : spec.acp_args)
    if (auto e = validate_arg_token(arg)) return e;
  return std::nullopt;
}

void trim_for_storage(UserAgentSpec& spec) {
  spec.command = std::string(text::trim(spec.command));
}

void trim_for_storage(AgentOverride& override_) {
  if (override_.command) override_.command = std::string(text::trim(*override_.command));
}

Options options_from_prefs(const std::map<std::string, AgentOverride>& overrides,
                           const std::vector<UserAgentSpec>& user_agents) {
  Options o;
  o.overrides = overrides;
  o.user_agents = user_agents;
  return o;
}

}  // namespace quillory::discover
