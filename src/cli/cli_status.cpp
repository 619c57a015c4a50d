// `status` computes the connection snapshot in its own process, as the tray and the local service do,
// rather than asking a running service.
#include "cli/cli_status.h"

#include <fmt/format.h>

#include <chrono>

#include "base/datetime.h"
#include "base/text.h"
#include "cli/doc_cli.h"
#include "cloud/auth.h"
#include "cloud/mcp.h"
#include "discovery/discover.h"
#include "service/status.h"
#include "state/daemon.h"

namespace quillory::cli {
namespace {

std::string_view icon_word(status::IconState icon) {
  switch (icon) {
    case status::IconState::Working:
      return "Working";
    case status::IconState::Attention:
      return "Attention";
    case status::IconState::Paused:
      return "Paused";
    case status::IconState::Idle:
      break;
  }
  return "Idle";
}

// The signed-in line when the token store cannot be asked: the sign-in is neither known nor guessed.
constexpr std::string_view KEYRING_UNREACHABLE =
    "unknown: the keyring could not be reached; run this in your desktop session, or unlock a Secret Service "
    "keyring in this one";

// The command that carries out the recovery the snapshot names: the window's buttons do it in place, a
// terminal user needs the command.
std::string recovery_command(const Program& program, std::string_view action, bool service_running) {
  if (action == "sign_in") return program.name + " login";
  if (action == "register") return program.name + " register";
  // A service that runs starts the worker at its start and whenever its keyring comes back.
  if (action == "start_worker") return program.name + (service_running ? " restart" : " start");
  // The cloud is asked again (and the sign-in refreshed) by the next status.
  return program.name + " status";
}

void line(std::string_view label, std::string_view value) {
  // Every value starts in column 21.
  out_line(fmt::format("{:<20}{}", std::string(label) + ":", value));
}

}  // namespace

std::expected<void, std::string> cloud_probe_async(const config::State& state) {
  // Without an access token there is nothing to prove; a stored refresh token alone is not reachability.
  if (state.access_token.empty()) return std::unexpected(std::string("not signed in"));
  auto fresh = auth::ensure_access(state);  // a refresh stores its own tokens
  if (!fresh) return std::unexpected(fresh.error().text());
  auto client = mcp::Client::make(fresh->mcp_url(), fresh->access_token);
  if (auto init = client.initialize(); !init) return std::unexpected(init.error().text());
  return {};
}

std::expected<void, std::string> cloud_probe_sync(const config::State& state) {
  // The command line runs its commands as plain blocking calls, so the probe can run on this thread.
  return cloud_probe_async(state);
}

Result cmd_status(const Program& program) {
  // Over SSH or on a server no Secret Service may answer, or its keyring is locked: only what needs the
  // sign-in is left out.
  auto source = status::load_source();
  if (!source) return std::unexpected(source.error().text());
  const config::State* state = &source->state;
  const bool keyring_unreachable = source->unreadable.has_value();
  const std::optional<secret::Obstacle>& locked = source->locked;

  status::Options options;
  options.discover_options = discover_opts_with_prefs(*state);
  if (!keyring_unreachable) options.cloud_probe = [](const config::State& s) { return cloud_probe_sync(s); };
  const status::Snapshot snap =
      locked ? status::build_locked(*state, *locked, options) : status::build(*state, options);

  line("base_url", state->base_url);
  line("mcp_url", state->mcp_url());
  line("state_file", doc_cli::state_path_label());
  line("client_id", state->client_id.empty() ? "-" : state->client_id);
  line("runtime_id", state->runtime_id.empty() ? "-" : state->runtime_id);
  if (locked) {
    line("status", snap.status_line);
    line("signed_in", "unknown: " + locked->what);
  } else if (keyring_unreachable) {
    line("signed_in", KEYRING_UNREACHABLE);
  } else {
    line("connected", yes_no(snap.connected));
    line("status", snap.status_line);
    line("icon", icon_word(snap.icon));
    line("signed_in", yes_no(snap.signed_in));
    line("cloud_reachable", yes_no(snap.cloud_reachable));
  }
  line("runtime_paired", yes_no(snap.runtime_paired));
  line("worker_online", yes_no(snap.worker_online));
  line("discovery_enabled", yes_no(snap.discovery_enabled));
  line("open_at_login", yes_no(snap.open_at_login));
  line("auto_update", yes_no(state->auto_update_checks.value_or(true)));
  line("last_update_check",
       state->last_update_check_at ? datetime::format_rfc3339(*state->last_update_check_at) : "-");
  line("pending_update", state->pending_update ? fmt::format("{} ({})", state->pending_update->version,
                                                             state->pending_update->url)
                                               : "-");

  auto dir = config::dir();
  if (!dir) return std::unexpected(dir.error().text());
  const bool running = daemon::is_running(*dir);
  line("daemon_running", yes_no(running));
  // A desktop program whose service did not start runs all the same; only its own record says so.
  for (const auto& tray : daemon::running_without_service(*dir))
    line("desktop",
         fmt::format("running without its local service (pid {}): {}", tray.pid, text::escaped(tray.reason)));
  if (locked)
    line("recovery", snap.recovery_label);
  else if (!keyring_unreachable && !snap.recovery_action.empty())
    line("recovery", fmt::format("{} (run: {})", snap.recovery_label,
                                 recovery_command(program, snap.recovery_action, running)));
  line("agents", discover::summary_line(snap.agents));
  return {};
}

Result cmd_restart(const Program& program, Args rest) {
  // Whatever stop printed stands; restart serves even when nothing was running. Stop returns once the old
  // service has let go of its lock; while anyone still holds it, a record stop could not read included,
  // its stop's failure is the answer.
  if (auto stopped = cmd_stop(); !stopped) {
    auto dir = config::dir();
    if (!dir || daemon::lock_held(*dir)) return stopped;
  }
  return cmd_serve(program, rest);
}

}  // namespace quillory::cli
