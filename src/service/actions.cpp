// The user actions of the window and the tray, and the state changes they share with the local service.
#include "service/actions.h"

#include <fmt/core.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "base/datetime.h"
#include "base/platform_words.h"
#include "base/text.h"
#include "cloud/auth.h"
#include "discovery/adapter_install_doctor.h"
#include "discovery/adapter_install_run.h"
#include "discovery/discover_probe.h"
#include "service/doc_cli_link.h"
#include "service/status.h"
#include "state/platform.h"

namespace quillory::actions {
namespace {

// Shared by discover_once and agent_action, so a failed refresh has the same headline whichever
// action started it.
constexpr std::string_view CHECK_FAILED = "Could not check your agent software";

// The system's URL opener; it reports only whether some opener could be started.
std::expected<void, std::string> open_url(const std::string& url) {
  if (auth::open_in_browser(url)) return {};
  return std::unexpected(std::string("no browser opener could be started ($BROWSER, xdg-open)"));
}

// Installs the connector or the runtime for the fix's agent and ends in one of three ways: the
// install returned an error, it ran but reported failure, or it succeeded. The cache is refreshed
// only in the last two, where an install result exists. The two kinds differ in wording and in
// which failure carries the extra detail line: the runtime's when an error was returned, the
// connector's when the install ran and failed.
Outcome install_fix(const ipc::Hooks& hooks, const adapter_install::AgentAction& fix) {
  const bool runtime = fix.kind == adapter_install::ActionKind::install_runtime;
  // The connector headlines name the agent id; setting up the runtime names the agent's label.
  const std::string failed_headline =
      runtime ? fmt::format("Could not set up {}", discover::agent_label(fix.agent_id))
              : fmt::format("Could not install the connector for {}", fix.agent_id);
  std::expected<adapter_install::InstallResult, adapter_install::Error> ran;
  try {
    // A standard exception is turned into the same error value that a returned failure has, so the
    // one branch below handles both and the caller still gets an Outcome.
    ran = adapter_install::install_adapter(fix.agent_id);
  } catch (const std::exception& e) {
    ran = std::unexpected(adapter_install::Error{e.what()});
  }
  if (!ran) {
    Outcome out = Outcome::failed(failed_headline, ran.error().text);
    return runtime ? std::move(out).with_detail(platform_words::adapt("Nothing on this Mac was changed."))
                   : out;
  }
  // The agents' state changed whatever the install's outcome; the next view should show it.
  (void)refresh_agents_cache(hooks);
  // Joined once for both endings, so the technical text holds the installer's message and output
  // tails on success as well as on failure.
  const std::string output = join_streams(ran->message, ran->stdout_tail, ran->stderr_tail);
  if (!ran->ok) {
    Outcome out = Outcome::failed(failed_headline, output);
    return runtime ? out
                   : std::move(out).with_detail(platform_words::adapt("Nothing on this Mac was changed."));
  }
  const std::string headline = runtime ? fmt::format("{} is set up", discover::agent_label(fix.agent_id))
                                       : fmt::format("Installed the connector for {}", fix.agent_id);
  return Outcome::success(headline, "This agent should now report Ready.", output);
}

// The URL is checked before anything is started, so a fix without one fails with its own headline.
// On success the URL is part of the reply, which lets the user open it by hand if no page appears.
Outcome open_fix_page(const adapter_install::AgentAction& fix) {
  if (fix.url.empty()) return Outcome::failed("No page to open for this fix", "action has no url");
  if (auto opened = open_url(fix.url); !opened)
    return Outcome::failed("Could not open your browser",
                           fmt::format("open {}: {}", fix.url, opened.error()));
  return Outcome::success("Opened in your browser", fix.url);
}

// Runs nothing itself: the instructions are handed back in the outcome for the user to copy. An
// agent without instructions is reported as a failure.
Outcome manual_steps(const adapter_install::AgentAction& fix) {
  auto steps = adapter_install::manual_install_instructions(fix.agent_id);
  if (!steps)
    return Outcome::failed("No manual steps for this agent",
                           fmt::format("no instructions for {}", fix.agent_id));
  return Outcome::success("Manual steps are ready to copy",
                          platform_words::adapt("Run these in Terminal, then choose Check now."), *steps);
}

}  // namespace

// ordered_json writes keys in the order they are added, while plain nlohmann::json would sort them
// by name. The order of these statements is therefore the order in the reply.
nlohmann::ordered_json to_json(const Outcome& outcome) {
  nlohmann::ordered_json out{{"ok", outcome.ok}, {"headline", outcome.headline}};
  if (!outcome.detail.empty()) out["detail"] = outcome.detail;
  if (!outcome.technical.empty()) out["technical"] = outcome.technical;
  return out;
}

DiagnosticRow row(std::string label, std::string value, std::string tone) {
  return DiagnosticRow{std::move(label), std::move(value), std::move(tone)};
}

nlohmann::ordered_json to_json(const Diagnostics& diagnostics) {
  // Made an array explicitly because a default-constructed value is null: with no rows the reply
  // must hold [] and not null.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& r : diagnostics.rows)
    rows.push_back(nlohmann::ordered_json{{"label", r.label}, {"value", r.value}, {"tone", r.tone}});
  return nlohmann::ordered_json{{"rows", std::move(rows)}, {"technical", diagnostics.technical}};
}

discover::Options discover_opts_merged(const ipc::Hooks& hooks, const config::State& state) {
  // The factory hook is optional, and calling an empty one would throw, hence the test first.
  discover::Options options = hooks.discover_options ? hooks.discover_options() : discover::Options{};
  options.probe_acp = true;
  // Each list is taken whole from one source, never merged entry by entry. If the hooks supply a
  // single override, all overrides in the state are ignored, while the user agents are still
  // decided separately on the next line.
  if (options.overrides.empty()) options.overrides = state.agents_overrides;
  if (options.user_agents.empty()) options.user_agents = state.agents_user;
  return options;
}

std::expected<std::vector<discover::Agent>, std::string> refresh_agents_cache(const ipc::Hooks& hooks) {
  // Agent settings and the cache hold no token: the keyring is not asked.
  auto state = config::load_file_only();
  if (!state) return std::unexpected(state.error().text());
  auto agents = discover::probe_with(discover_opts_merged(hooks, *state));
  // The time is read after the probe has finished, so the cache is dated by when its results were
  // complete. A failed save discards the fresh list, so a caller never shows agents that the
  // stored state lacks.
  if (auto stored = status::cache_and_save_agents(agents, datetime::now()); !stored)
    return std::unexpected(stored.error());
  return agents;
}

// The probe is finished before the update begins, and a state that cannot be loaded ends the call
// with the setting unchanged. Turning checking off probes nothing and leaves the cached agents as
// they are.
std::expected<void, std::string> store_discovery(const ipc::Hooks& hooks, bool enabled) {
  std::optional<std::vector<discover::Agent>> probed;
  if (enabled) {
    auto state = config::load_file_only();
    if (!state) return std::unexpected(state.error().text());
    probed = discover::probe_with(discover_opts_merged(hooks, *state));
  }
  const auto now = datetime::now();
  auto saved = config::update_file_only([&](config::State& s) {
    s.discovery_enabled = enabled;
    // Edits only the state object handed to the callback; update_file_only does the saving. The
    // saving variant used by refresh_agents_cache would start a second write inside this one.
    if (probed) status::cache_agents(s, *probed, now);
  });
  if (!saved) return std::unexpected(saved.error().text());
  return {};
}

// There is no rollback: if the login item cannot be changed, the new preference stays stored, and
// the caller learns this from the `saved` flag being true.
std::expected<void, LoginSettingError> store_open_at_login(const ipc::Hooks& hooks, bool enabled) {
  if (auto saved = config::update_file_only([&](config::State& s) { s.open_at_login = enabled; }); !saved)
    return std::unexpected(LoginSettingError{false, saved.error().text()});
  auto item = hooks.open_at_login ? hooks.open_at_login : platform::default_open_at_login();
  if (auto set = item->set(enabled, hooks.exe); !set)
    return std::unexpected(LoginSettingError{true, set.error().text});
  return {};
}

Outcome discover_once(const ipc::Hooks& hooks) {
  auto agents = refresh_agents_cache(hooks);
  if (!agents) return Outcome::failed(std::string(CHECK_FAILED), agents.error());
  // The probe lists every built-in harness whether installed or not, so an empty list alone would never
  // tell the user that nothing was found.
  const bool found = std::ranges::any_of(*agents, [](const discover::Agent& agent) {
    // Anything but not_installed counts as found, ready or not. With two harnesses not installed
    // and a third installed but not ready, `found` is true and the ready count is 0, which gives
    // the "none is ready yet" text.
    return agent.availability != adapter_install::Availability::not_installed;
  });
  if (!found) return Outcome::success(platform_words::adapt("No agent software found on this Mac"));
  const auto ready = std::ranges::count_if(*agents, &discover::Agent::ready);
  if (ready == 0) return Outcome::success("Found agent software, but none is ready yet");
  if (ready == 1) return Outcome::success("1 agent is ready");
  return Outcome::success(fmt::format("{} agents are ready", ready));
}

Outcome set_discovery(const ipc::Hooks& hooks, bool enabled) {
  // The probe made while switching on is not reported here; its result goes into the agent cache,
  // and only an error reaches the user.
  if (auto stored = store_discovery(hooks, enabled); !stored)
    return Outcome::failed("Could not change automatic checking", stored.error());
  if (enabled) return Outcome::success("Quillory will keep checking your agent software");
  return Outcome::success("Automatic checking is off",
                          "Use Check now when you install or update agent software.");
}

// The id comes from a view that may be out of date, so the fixes are worked out again from a fresh
// probe and the id is looked up among those. A fix that has become unnecessary is answered with a
// failure and not carried out. An install that runs therefore refreshes the cache twice, here and
// again in install_fix.
Outcome agent_action(const ipc::Hooks& hooks, std::string_view action_id) {
  auto agents = refresh_agents_cache(hooks);
  if (!agents) return Outcome::failed(std::string(CHECK_FAILED), agents.error());
  const auto fixes = adapter_install::actions_for_agents(*agents);
  const auto fix = std::ranges::find(fixes, action_id, &adapter_install::AgentAction::id);
  if (fix == fixes.end())
    return Outcome::failed("That fix no longer applies",
                           fmt::format("action {} not present after refresh", text::quoted(action_id)))
        .with_detail("Agent state changed while the window was open. Reopen Agents to see current fixes.");
  using Kind = adapter_install::ActionKind;
  // Without a default label, compilers can warn when a new kind is added but not handled. Every
  // listed kind returns, so the line after the switch is reached only for a value outside this
  // list.
  switch (fix->kind) {
    case Kind::install_adapter:
    case Kind::install_runtime:
      return install_fix(hooks, *fix);
    case Kind::open_cli_docs:
    case Kind::open_adapter_docs:
    case Kind::open_nodejs:
      return open_fix_page(*fix);
    case Kind::manual_instructions:
      return manual_steps(*fix);
  }
  return Outcome::failed("That fix no longer applies", "unknown fix kind");
}

// The message always comes first, even when empty. For example "done", no output and "warn" give
// "done", a blank line, the stderr heading and "warn", with no stdout heading.
std::string join_streams(std::string_view message, std::string_view out, std::string_view err) {
  std::string joined(message);
  if (!out.empty()) joined.append("\n\n--- stdout ---\n").append(out);
  if (!err.empty()) joined.append("\n\n--- stderr ---\n").append(err);
  return joined;
}

Outcome set_open_at_login(const ipc::Hooks& hooks, bool enabled) {
  // Both failing steps share one headline; the `saved` flag is not passed on, so only the error
  // text tells them apart.
  if (auto stored = store_open_at_login(hooks, enabled); !stored)
    return Outcome::failed("Could not change the login setting", stored.error().text);
  return Outcome::success(enabled ? "Quillory will open when you log in"
                                  : "Quillory will no longer open at login");
}

// The value returned by the installer is passed on as the technical text, next to the advice about
// PATH.
Outcome install_cli() {
  auto installed = doc_cli::install_quillory_path_shim();
  if (!installed) return Outcome::failed("Could not install the quillory command", installed.error());
  return Outcome::success("Installed the quillory command",
                          "Make sure ~/.local/bin is on your PATH, then run: quillory whoami", *installed);
}

// An unreadable state is not reported: the reason is dropped so that the caller has an address to
// use in any case. Reading only the file is enough for this and leaves the keyring alone.
std::string account_url() {
  if (auto state = config::load_file_only(); state && !state->base_url.empty()) return state->base_url;
  return config::default_base_url();
}

}  // namespace quillory::actions
