/*
 * Turns the options into one record per agent by asking the file system, PATH and, when probing is
 * on, the agent itself. prepare moves the callbacks into a Machine, which probe_with then hands to
 * probe_built_in for each table row and to probe_user for each user-defined agent. A built-in
 * harness goes through fixed stages: disabling override, entry lookup, product CLI, JavaScript
 * runtime and last check_acp. The first stage that fails writes status, availability and detail
 * into the record and returns, so a later stage may rely on what the earlier ones found.
 */
#include "discovery/discover_probe.h"

#include <fmt/core.h>

#include <cstdlib>
#include <functional>
#include <system_error>
#include <utility>

#include "agent/acp.h"
#include "base/fsutil.h"
#include "base/process.h"
#include "base/text.h"
#include "discovery/adapter_install.h"
#include "discovery/node_runtime.h"
#include "state/config.h"

namespace quillory::discover {
namespace fs = std::filesystem;
using adapter_install::AcpKind;
using adapter_install::Availability;
namespace {

// Shown with the "~" as it stands; nothing here expands it, so it must not be used as a path.
constexpr std::string_view DEFAULT_PREFIX_TEXT = "~/.quillory-desktop/adapters";
// Both reasons follow "task scope proof failed: " in check_acp, hence no full stop.
constexpr std::string_view PROOF_FAILED = "ACP adapter lacks trusted task MCP scope capability";
constexpr std::string_view OUTSIDE_PREFIX = "adapter executable is not under the app-private prefix";

// A backslash counts as a separator on every system, so "sub\agent" is taken for a path on Linux
// too and is not searched on PATH. "bin/x" is relative but still a path, looked up from the
// current directory.
bool is_path_like(std::string_view text) {
  return fs::path(text).is_absolute() || text.find_first_of("/\\") != text.npos;
}

// Links are followed and a directory gives false. The error_code overload turns an unreadable or
// missing path into false instead of an exception.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// An unset PATH (nullopt) stays distinct from an empty one, because the program search reports the
// two differently. The view points into the process environment and must be used before PATH is
// changed.
std::optional<std::string_view> path_env() {
  const char* value = std::getenv("PATH");
  return value ? std::optional<std::string_view>(value) : std::nullopt;
}

// The probe's view of the machine: the options' callbacks, or the defaults in their place.
struct Machine {
  // Compared as exact lower-case text: "windows", "macos" or "darwin"; any other value gets no
  // platform lookup.
  std::string os;
  fs::path home;
  std::function<std::optional<fs::path>(std::string_view)> resolve_command;
  std::function<bool(std::string_view)> dir_exists;
  std::function<std::expected<void, std::string>(const Argv&)> entry_probe;
  std::function<std::expected<nlohmann::json, std::string>(const Argv&)> initialize_probe;
  bool probe_acp = false;
  // Borrowed from the Options passed to prepare, which must outlive this object.
  const std::map<std::string, AgentOverride>* overrides = nullptr;
};

// Moves the callbacks out of the options and keeps a pointer into them, so the caller must keep
// the object alive and must not call its callbacks afterwards. The user agents stay in place for
// probe_with.
Machine prepare(Options& options) {
  Machine m;
  // An empty name selects the macOS lookups whatever system this runs on.
  m.os = options.os.empty() ? "macos" : options.os;
  // The home directory matters only for the per-user application folders. When it is unknown, "/"
  // still gives a well-formed candidate such as "/Applications/Codex.app".
  if (options.home)
    m.home = *options.home;
  else
    m.home = fsutil::home_dir().value_or(fs::path("/"));
  m.resolve_command = options.resolve_command ? std::move(options.resolve_command) : default_resolve_command;
  m.dir_exists = options.dir_exists ? std::move(options.dir_exists) : [](std::string_view path) {
    std::error_code ec;
    return fs::is_directory(fs::path(path), ec);
  };
  m.entry_probe = options.entry_probe ? std::move(options.entry_probe) : default_acp_probe;
  if (options.initialize_probe) {
    m.initialize_probe = std::move(options.initialize_probe);
  } else {
    // The timeout is captured by value, so the callback holds no reference to the options. The
    // error is reduced to its text, which check_acp appends to the detail: a timeout ends up as
    // "task scope proof failed: timeout".
    m.initialize_probe =
        [timeout = options.acp_timeout](const Argv& argv) -> std::expected<nlohmann::json, std::string> {
      auto result = acp::probe_initialize(argv, timeout, adapter_install::adapter_spawn_env_for_command);
      if (!result) return std::unexpected(result.error().text());
      return std::move(*result);
    };
  }
  m.probe_acp = options.probe_acp;
  m.overrides = &options.overrides;
  return m;
}

// A program found for a name: the candidate that matched and its displayed path.
struct Found {
  // Becomes the record's command, so on Windows it can carry the extension that matched, such as
  // "gemini.cmd".
  std::string name;
  std::string path;
};

// The name itself and, for Windows, the name with ".exe" and with ".cmd", in that order.
std::optional<Found> resolve_for_os(const Machine& m, std::string_view name) {
  std::vector<std::string> candidates{std::string(name)};
  if (m.os == "windows") {
    candidates.push_back(fmt::format("{}.exe", name));
    candidates.push_back(fmt::format("{}.cmd", name));
  }
  // Moving the candidate out of the vector is harmless because the loop returns at once.
  for (auto& candidate : candidates)
    if (auto path = m.resolve_command(candidate))
      return Found{std::move(candidate), adapter_install::displayed(*path)};
  return std::nullopt;
}

// An application bundle or program directory of a harness whose program was not found.
std::optional<std::string> platform_hit(const Machine& m, const BuiltInSpec& spec) {
  std::vector<std::string> candidates;
  if (m.os == "macos" || m.os == "darwin") {
    for (auto app : spec.mac_apps) candidates.emplace_back(app);
    // Kept relative on purpose: joining an absolute path to the home directory would replace it. A
    // harness without a per-user bundle gives an empty text and adds no candidate.
    std::string_view user_app = spec.id == "codex"         ? "Applications/Codex.app"
                                : spec.id == "grok_build"  ? "Applications/Grok.app"
                                : spec.id == "claude_code" ? "Applications/Claude.app"
                                                           : "";
    if (!user_app.empty()) candidates.push_back(adapter_install::displayed(m.home / user_app));
  } else if (m.os == "windows") {
    const char* local = std::getenv("LOCALAPPDATA");
    const char* program_files = std::getenv("ProgramFiles");
    const std::string local_dir = local ? local : "";
    const std::string programs_dir = program_files ? program_files : "C:\\Program Files";
    // For each directory the per-user place comes before the machine-wide one: "Grok" gives
    // "<LOCALAPPDATA>\Programs\Grok", then "C:\Program Files\Grok". The parts are joined as text
    // because fs::path would put "/" between them on other systems.
    for (auto dir : spec.windows_dirs) {
      candidates.push_back(fmt::format("{}\\Programs\\{}", local_dir, dir));
      candidates.push_back(fmt::format("{}\\{}", programs_dir, dir));
    }
  }
  // On Linux (and any other system) the home-relative folders would mark every harness, since
  // ".local/bin" is listed for each; they decide nothing and are not looked at.
  for (auto& candidate : candidates)
    if (m.dir_exists(candidate)) return std::move(candidate);
  return std::nullopt;
}

// The last component of an override text when it has a valid UTF-8 one, else the whole text.
std::string override_file_name(const std::string& text) {
  // "/somewhere/else/codex-acp" gives "codex-acp", and a bare "grok" gives itself. A trailing
  // slash leaves an empty component, and then the whole text is used.
  const std::string name = fs::path(text).filename().native();
  if (name.empty() || !text::is_valid_utf8(name)) return text;
  return name;
}

// The ACP entry of an adapter harness named by an override: only an executable inside the prefix counts.
std::optional<Found> adapter_override_entry(const Machine& m, const std::string& command) {
  const std::string name = override_file_name(command);
  // The file name alone is tried first, so a path that ends in the name of an installed adapter
  // selects the one in the prefix, even if the directory in the override does not exist.
  if (auto pinned = adapter_install::resolve_adapter_binary(name)) {
    // A hit outside the prefix ends the search; the two lookups below are not tried.
    if (!adapter_install::path_is_under_adapter_prefix(*pinned)) return std::nullopt;
    return Found{name, adapter_install::displayed(*pinned)};
  }
  if (is_file(command) && adapter_install::path_is_under_adapter_prefix(command))
    return Found{command, command};
  // Here the resolved path is tested and not the text of the override, so a program found on PATH
  // outside the prefix is refused.
  if (auto found = resolve_for_os(m, command);
      found && adapter_install::path_is_under_adapter_prefix(fs::path(found->path)))
    return found;
  return std::nullopt;
}

// Native programs may lie anywhere. The second step still accepts an existing file when a caller's
// own resolve_command does not know it.
std::optional<Found> native_override_entry(const Machine& m, const std::string& command) {
  if (auto found = resolve_for_os(m, command)) return found;
  if (is_file(command)) return Found{command, command};
  return std::nullopt;
}

// The first name that is found wins, so the order of the row's executables is a preference.
// Adapter names do not go through resolve_command, and an adapter that is merely on PATH is not
// seen.
std::optional<Found> table_entry(const Machine& m, const BuiltInSpec& spec, bool adapter) {
  for (auto name : spec.executables) {
    if (adapter) {
      if (auto pinned = adapter_install::resolve_adapter_binary(name))
        return Found{std::string(name), adapter_install::displayed(*pinned)};
    } else if (auto found = resolve_for_os(m, name)) {
      return found;
    }
  }
  return std::nullopt;
}

// Sets the four fields together so that they cannot contradict each other. Command, path and argv
// are left alone: what the caller found before the failure stays visible.
void not_ready(Agent& agent, Availability availability, std::string detail) {
  agent.ready = false;
  agent.status = Status::not_ready;
  agent.availability = availability;
  agent.detail = std::move(detail);
}

// Entry check, handshake and task scope proof of a built-in agent whose entry was found.
void check_acp(const Machine& m, Agent& agent) {
  // The entry check comes first because its default starts nothing; when it fails, no handshake is
  // attempted.
  if (auto entry = m.entry_probe(agent.acp_argv); !entry)
    return not_ready(agent, Availability::acp_unreachable,
                     fmt::format("ACP entrypoint found; handshake failed: {}", entry.error()));
  auto failed = [&](std::string_view reason) {
    not_ready(agent, Availability::acp_unreachable,
              fmt::format("ACP reachable; task scope proof failed: {}", reason));
  };
  const bool native = acp_kind_for_harness(agent.id) == AcpKind::native;
  // Tested before the handshake, so an adapter outside the prefix is not started at all.
  if (!native && (agent.acp_argv.empty() ||
                  !adapter_install::path_is_under_adapter_prefix(fs::path(agent.acp_argv.front()))))
    return failed(OUTSIDE_PREFIX);
  auto result = m.initialize_probe(agent.acp_argv);
  if (!result) return failed(result.error());
  // The second argument selects the provenance to accept: an adapter that attests to being a
  // wrapper fails here, and so does a native agent that attests to being a pinned adapter.
  if (!acp::Client::trusted_task_mcp_capability(*result, native)) return failed(PROOF_FAILED);
  agent.ready = true;
  agent.status = Status::ready;
  agent.availability = Availability::available;
  agent.detail = "ACP reachable";
}

// The record starts as not_ready and not_installed, so a branch that sets only the availability or
// only the detail keeps those values. Each return leaves a complete record.
Agent probe_built_in(const Machine& m, const BuiltInSpec& spec) {
  const bool adapter = acp_kind_for_harness(spec.id) == AcpKind::adapter;
  const adapter_install::AdapterPackage* package = adapter_install::adapter_package_for(spec.id);
  const std::string first_executable = spec.executables.empty() ? "" : std::string(spec.executables[0]);

  std::optional<Found> cli;
  // Looked up before any decision, so that even a disabled record reports where the product CLI
  // is. A row without one leaves this empty, which counts against adapters only.
  if (spec.underlying_cli) cli = resolve_for_os(m, *spec.underlying_cli);

  const AgentOverride* override_ = nullptr;
  if (!m.overrides->empty())
    if (auto it = m.overrides->find(std::string(spec.id)); it != m.overrides->end()) override_ = &it->second;

  Agent agent;
  agent.id = std::string(spec.id);
  agent.name = std::string(spec.label);
  agent.source = "built_in";
  agent.supports_session_mcp = spec.supports_session_mcp;
  agent.acp_kind = adapter ? AcpKind::adapter : AcpKind::native;
  agent.availability = Availability::not_installed;
  if (cli) agent.underlying_cli_path = cli->path;
  if (package) agent.adapter_npm_package = std::string(package->npm_package);

  // Only an explicit false switches the harness off; an override that gives just a command or
  // arguments goes on.
  if (override_ && override_->enabled == false) {
    agent.command = first_executable;
    agent.source = "override";
    agent.enabled = false;
    not_ready(agent, Availability::disabled, "disabled by override");
    return agent;
  }

  std::optional<Found> entry;
  // A given command replaces the table's names altogether. When it is not found there is no return
  // to the table, and the record's command stays empty.
  if (override_ && override_->command) {
    const std::string& command = *override_->command;
    agent.source = "override";
    entry = adapter ? adapter_override_entry(m, command) : native_override_entry(m, command);
    if (!entry) {
      if (adapter)
        not_ready(agent, Availability::adapter_missing,
                  fmt::format("override adapter {} is not under the app-private prefix ({}); install the "
                              "pinned adapter",
                              command, adapter_prefix_text()));
      else
        not_ready(agent, Availability::not_installed, fmt::format("override command not found: {}", command));
      return agent;
    }
  } else {
    entry = table_entry(m, spec, adapter);
  }

  if (!entry) {
    agent.command = first_executable;
    if (cli && package) {
      // The runtime is asked for before the adapter is reported missing: when both are absent, the
      // advice names the command that installs the two together.
      if (!node_runtime::resolve_node())
        not_ready(agent, Availability::runtime_missing,
                  fmt::format("CLI found at {}; no JavaScript runtime available to run the {} connector. "
                              "Quillory can install a pinned runtime and the connector together (quillory "
                              "agent setup --install --yes).",
                              cli->path, spec.id));
      else
        not_ready(agent, Availability::adapter_missing,
                  fmt::format("CLI found at {}; ACP adapter missing. Install the pinned adapter into {} "
                              "(quillory agent install-adapter {} --yes). Package: {}",
                              cli->path, adapter_prefix_text(), spec.id, package->npm_package));
      return agent;
    }
    // A partial record has a path but no command line, so nothing can be started from it.
    if (auto hit = platform_hit(m, spec)) {
      agent.path = std::move(*hit);
      agent.status = Status::partial;
      agent.availability = Availability::partial;
      agent.detail = "Partial / CLI not on PATH";
      return agent;
    }
    // The adapters are looked up only in the private prefix, so a global npm install would never be
    // found: the advice names the command that installs there.
    agent.detail = package ? fmt::format(
                                 "not installed (need CLI + adapter). Adapter: quillory agent "
                                 "install-adapter {} --yes (package {})",
                                 spec.id, package->npm_package)
                           : "not found on PATH";
    return agent;
  }

  agent.command = entry->name;
  agent.path = entry->path;
  // The override's arguments replace the table's and are not added to them: "--x" for grok gives
  // the path and "--x", without "agent --no-leader stdio". An empty list counts as not given.
  if (override_ && override_->acp_args && !override_->acp_args->empty()) {
    agent.acp_argv = {entry->path};
    agent.acp_argv.insert(agent.acp_argv.end(), override_->acp_args->begin(), override_->acp_args->end());
    // In A1 only an override command makes the record an override's.
    if (!adapter || cli) agent.source = "override";
  } else {
    agent.acp_argv = spec.argv_builder(entry->path);
  }
  // Tested after path and argv are filled in, so the record still shows the adapter that was
  // found.
  if (adapter && !cli) {
    not_ready(agent, Availability::cli_missing,
              fmt::format("ACP adapter at {}, but underlying CLI missing (install/auth the product CLI)",
                          entry->path));
    return agent;
  }
  if (adapter && !node_runtime::resolve_node()) {
    not_ready(agent, Availability::runtime_missing,
              fmt::format("connector present at {}, but no JavaScript runtime is available to run it. "
                          "Quillory can install a pinned runtime (quillory agent setup --install --yes).",
                          entry->path));
    return agent;
  }
  // Nothing has been proved yet, so the record is available while ready stays false and the status
  // stays not_ready. Readers have to tell the two apart.
  if (!m.probe_acp) {
    agent.availability = Availability::available;
    agent.detail = "ACP entrypoint on PATH (ACP not probed)";
    return agent;
  }
  check_acp(m, agent);
  return agent;
}

// User-defined agents are only looked up, and with probing on entry-checked; never started.
Agent probe_user(const Machine& m, const UserAgentSpec& spec) {
  Agent agent;
  agent.id = spec.id;
  agent.name = spec.name;
  agent.command = spec.command;
  agent.source = "user";
  agent.supports_session_mcp = spec.supports_session_mcp;
  agent.acp_kind = AcpKind::native;
  if (!spec.enabled) {
    agent.enabled = false;
    not_ready(agent, Availability::disabled, "disabled");
    return agent;
  }
  // The command is asked for as written, without the extensions that resolve_for_os adds.
  auto path = m.resolve_command(spec.command);
  if (!path) {
    agent.detail =
        spec.auth_hint.empty() ? "not found on PATH" : fmt::format("not found on PATH ({})", spec.auth_hint);
    return agent;
  }
  agent.path = adapter_install::displayed(*path);
  agent.acp_argv = {agent.path};
  agent.acp_argv.insert(agent.acp_argv.end(), spec.acp_args.begin(), spec.acp_args.end());
  if (!m.probe_acp) {
    agent.availability = Availability::available;
    agent.detail = "found on PATH (ACP not probed)";
    return agent;
  }
  // Passing this check is enough for ready. Unlike for a built-in agent, there is no handshake and
  // no scope proof behind the same "ACP reachable".
  if (auto entry = m.entry_probe(agent.acp_argv); !entry) {
    not_ready(agent, Availability::acp_unreachable,
              fmt::format("CLI found; ACP not reachable: {}", entry.error()));
    return agent;
  }
  agent.ready = true;
  agent.status = Status::ready;
  agent.availability = Availability::available;
  agent.detail = "ACP reachable";
  return agent;
}

}  // namespace

// A path comes back as given, so a relative one stays relative. Why a search on PATH failed is
// dropped; default_acp_probe keeps the reason.
std::optional<fs::path> default_resolve_command(std::string_view command) {
  if (is_path_like(command)) {
    fs::path path(command);
    if (is_file(path)) return path;
    return std::nullopt;
  }
  auto found = process::find_program(command, path_env());
  if (!found) return std::nullopt;
  return *found;
}

// Judges only the first element; the arguments are not looked at. An unset PATH gives another
// message than a program that is not on it.
std::expected<void, std::string> default_acp_probe(const Argv& command) {
  if (command.empty()) return std::unexpected(std::string("no command"));
  const std::string& program = command.front();
  if (is_path_like(program)) {
    if (!is_file(program)) return std::unexpected(fmt::format("binary not found: {}", program));
    return {};
  }
  if (auto found = process::find_program(program, path_env()); !found)
    return std::unexpected(found.error().text);
  return {};
}

std::string adapter_prefix_text() {
  auto dir = config::dir();
  if (!dir) return std::string(DEFAULT_PREFIX_TEXT);
  return adapter_install::displayed(*dir / "adapters");
}

// Takes the options by value and holds them to the end, since the Machine points into them. Agents
// are probed one after the other, and the built-in ones keep positions 0 to 3 whatever ids the
// user's agents carry.
std::vector<Agent> probe_with(Options options) {
  const Machine m = prepare(options);
  std::vector<Agent> agents;
  agents.reserve(BUILT_IN_SPECS.size() + options.user_agents.size());
  for (const auto& spec : BUILT_IN_SPECS) agents.push_back(probe_built_in(m, spec));
  for (const auto& spec : options.user_agents) agents.push_back(probe_user(m, spec));
  return agents;
}

}  // namespace quillory::discover
