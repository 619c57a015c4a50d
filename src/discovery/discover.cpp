/*
 * Holds the fixed table of supported harnesses and turns discovered agents into JSON and short
 * texts. A table row ties an id to its label, its executable names, the places to search and the
 * functions that build its arguments, so the differences between harnesses are data and not
 * branches. Labels are looked up in the table by id, and the enum names defined here feed both the
 * JSON and the summary line. Nothing here searches the disk or starts a process.
 */
#include "discovery/discover.h"

#include "base/text.h"

namespace quillory::discover {
namespace {

constexpr std::string_view GROK_EXECUTABLES[] = {"grok", "grok-build", "grok-acp"};
// Only claude-agent-acp comes from the npm package that the app can install; no package of ours
// provides claude-code-acp.
constexpr std::string_view CLAUDE_EXECUTABLES[] = {"claude-agent-acp", "claude-code-acp"};
constexpr std::string_view CODEX_EXECUTABLES[] = {"codex-acp"};
constexpr std::string_view GEMINI_EXECUTABLES[] = {"gemini"};

constexpr std::string_view GROK_MAC_APPS[] = {"/Applications/Grok.app", "/Applications/Grok Build.app"};
constexpr std::string_view CLAUDE_MAC_APPS[] = {"/Applications/Claude.app"};
constexpr std::string_view CODEX_MAC_APPS[] = {"/Applications/Codex.app"};

constexpr std::string_view GROK_WINDOWS_DIRS[] = {"Grok", "Grok Build"};
constexpr std::string_view CLAUDE_WINDOWS_DIRS[] = {"claude-code", "Claude"};
constexpr std::string_view CODEX_WINDOWS_DIRS[] = {"Codex"};
constexpr std::string_view GEMINI_WINDOWS_DIRS[] = {"Gemini CLI", "gemini-cli"};

// Unlike the application paths above, these have no leading slash and have to be joined to a base
// directory.
constexpr std::string_view GROK_HOME_DIRS[] = {".local/bin", ".grok"};
constexpr std::string_view LOCAL_BIN[] = {".local/bin"};

}  // namespace

// The row count is part of the type: a row too many does not compile, but a missing one would
// leave an entry with an empty id. The model fields of a row must agree: grok_build takes the
// model as spawn arguments and so has model_grok, while claude_code and codex are told through a
// session option after the start and get no arguments or environment for it. These two are also
// the rows with an underlying CLI, and both share the acp_codex builder.
const std::array<BuiltInSpec, 4> BUILT_IN_SPECS = {{
    {
        .underlying_cli = std::nullopt,
        .id = "grok_build",
        .label = "Grok Build",
        .executables = GROK_EXECUTABLES,
        .model_note =
            "grok agent -m <MODEL> --reasoning-effort <EFFORT>; probed over ACP. Unknown model ids are "
            "IGNORED silently (agent falls back to its default), so the reported model must be verified "
            "after initialize",
        .mac_apps = GROK_MAC_APPS,
        .windows_dirs = GROK_WINDOWS_DIRS,
        .home_dirs = GROK_HOME_DIRS,
        .argv_builder = acp_grok,
        .model_args = model_grok,
        .model_env = no_model_env,
        .model_support = ModelSupport::verified,
        .model_mechanism = ModelMechanism::spawn_args,
        .supports_session_mcp = true,
    },
    {
        .underlying_cli = "claude",
        .id = "claude_code",
        .label = "Claude Code (ACP)",
        .executables = CLAUDE_EXECUTABLES,
        .model_note =
            "session/set_config_option configId=model|effort; probed against claude-agent-acp 0.62.0 "
            "(opus -> haiku). Adapter ignores argv",
        .mac_apps = CLAUDE_MAC_APPS,
        .windows_dirs = CLAUDE_WINDOWS_DIRS,
        .home_dirs = LOCAL_BIN,
        .argv_builder = acp_codex,
        .model_args = no_model_args,
        .model_env = no_model_env,
        .model_support = ModelSupport::verified,
        .model_mechanism = ModelMechanism::config_option,
        .supports_session_mcp = true,
    },
    {
        .underlying_cli = "codex",
        .id = "codex",
        .label = "Codex (ACP)",
        .executables = CODEX_EXECUTABLES,
        .model_note =
            "session/set_config_option configId=model|reasoning_effort; probed against codex-acp 1.1.7 "
            "(gpt-5.4 -> gpt-5.6-luna). Ignores argv",
        .mac_apps = CODEX_MAC_APPS,
        .windows_dirs = CODEX_WINDOWS_DIRS,
        .home_dirs = LOCAL_BIN,
        .argv_builder = acp_codex,
        .model_args = no_model_args,
        .model_env = no_model_env,
        .model_support = ModelSupport::verified,
        .model_mechanism = ModelMechanism::config_option,
        .supports_session_mcp = true,
    },
    {
        .underlying_cli = std::nullopt,
        .id = "gemini_cli",
        .label = "Gemini CLI (ACP)",
        .executables = GEMINI_EXECUTABLES,
        .model_note = "gemini CLI not installed here; nothing verifiable",
        .mac_apps = {},
        .windows_dirs = GEMINI_WINDOWS_DIRS,
        .home_dirs = LOCAL_BIN,
        .argv_builder = acp_gemini,
        .model_args = no_model_args,
        .model_env = no_model_env,
        .model_support = ModelSupport::unsupported,
        .model_mechanism = ModelMechanism::none,
        .supports_session_mcp = true,
    },
}};

// Compares ids exactly and returns null for an unknown one. The pointer leads into the constant
// table, so it stays valid and must not be freed.
const BuiltInSpec* built_in_spec(std::string_view id) {
  for (const auto& spec : BUILT_IN_SPECS)
    if (spec.id == id) return &spec;
  return nullptr;
}

// The switch has no default, so a compiler can warn when a new enumerator is not handled. The
// return after it is reached only by a value outside the enum.
std::string_view name(ModelSupport support) {
  switch (support) {
    case ModelSupport::verified:
      return "verified";
    case ModelSupport::unverified:
      return "unverified";
    case ModelSupport::unsupported:
      return "unsupported";
  }
  return "unsupported";
}

std::string_view name(ModelMechanism mechanism) {
  switch (mechanism) {
    case ModelMechanism::config_option:
      return "config_option";
    case ModelMechanism::spawn_args:
      return "spawn_args";
    case ModelMechanism::none:
      return "none";
  }
  return "none";
}

std::string_view name(Status status) {
  switch (status) {
    case Status::ready:
      return "ready";
    case Status::not_ready:
      return "not_ready";
    case Status::partial:
      return "partial";
    case Status::busy:
      return "busy";
  }
  // A value outside the enum is reported as not ready, so it cannot pass for a usable agent.
  return "not_ready";
}

// ordered_json keeps the order of insertion, so the order of these statements is the order of the
// keys in the output.
nlohmann::ordered_json to_json(const Agent& agent) {
  nlohmann::ordered_json j;
  j["id"] = agent.id;
  j["name"] = agent.name;
  j["command"] = agent.command;
  // Optional texts are left out when empty, so a reader must treat a missing key as "none". Flags,
  // status and availability are written even when false or negative.
  if (!agent.path.empty()) j["path"] = agent.path;
  j["ready"] = agent.ready;
  j["status"] = name(agent.status);
  if (!agent.detail.empty()) j["detail"] = agent.detail;
  if (!agent.source.empty()) j["source"] = agent.source;
  if (!agent.acp_argv.empty()) j["acp_argv"] = agent.acp_argv;
  j["enabled"] = agent.enabled;
  j["supports_session_mcp"] = agent.supports_session_mcp;
  j["acp_kind"] = adapter_install::name(agent.acp_kind);
  j["availability"] = agent.availability.name();
  if (!agent.underlying_cli_path.empty()) j["underlying_cli_path"] = agent.underlying_cli_path;
  if (!agent.adapter_npm_package.empty()) j["adapter_npm_package"] = agent.adapter_npm_package;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<Agent>& agents) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& agent : agents) list.push_back(to_json(agent));
  return list;
}

std::string agent_label(std::string_view harness_id) {
  const BuiltInSpec* spec = built_in_spec(harness_id);
  // An unknown id serves as its own label, so the caller always has something to show.
  std::string_view label = spec ? spec->label : harness_id;
  // Drops a trailing remark in brackets: "Claude Code (ACP)" is cut at position 11 and gives
  // "Claude Code", while "Grok Build" has none and stays whole.
  if (auto cut = label.find(" ("); cut != label.npos) label = label.substr(0, cut);
  return std::string(text::trim(label));
}

// Gives pairs in list order, such as "grok_build=ready codex=partial", with no blank at either
// end; an empty list gives an empty text.
std::string summary_line(const std::vector<Agent>& agents) {
  std::string line;
  for (const auto& agent : agents) {
    if (!line.empty()) line += ' ';
    line += agent.id;
    line += '=';
    line += name(agent.status);
  }
  return line;
}

}  // namespace quillory::discover
