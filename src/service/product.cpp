// The snapshot, headline and diagnostics the window and the tray show.
#include "service/product.h"

#include <algorithm>
#include <exception>

#include "base/platform_words.h"
#include "base/text.h"
#include "build_config.h"
#include "discovery/adapter_install_doctor.h"
#include "discovery/discover_probe.h"
#include "service/route_body.h"

namespace quillory::actions {
namespace {

// Cuts `suffix` off the end of `name` when it is there.
bool cut_suffix(std::string_view& name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return false;
  name.remove_suffix(suffix.size());
  return true;
}

std::string ready_software(const std::vector<discover::Agent>& agents) {
  std::string names;
  for (const auto& agent : agents) {
    if (!agent.ready) continue;
    if (!names.empty()) names += ", ";
    names += software_name(agent);
  }
  return names;
}

std::string technical_text(const adapter_install::OnboardReport& report, const status::Snapshot& snapshot) {
  try {
    nlohmann::ordered_json technical{
        {"app_version", std::string(app_version())},
        {"doctor", ipc::body::sorted(adapter_install::to_json(report))},
        {"status", status::to_json(snapshot)},
    };
    return technical.dump(2);
  } catch (const std::exception& e) {
    return std::string("could not serialize diagnostics: ") + e.what();
  }
}

}  // namespace

std::string_view app_version() {
  return build::VERSION;
}

bool snapshot_needs_probe(const config::State& state, const status::Snapshot& built, datetime::Time now) {
  if (state.agents_cache.empty() || built.agents.empty()) return true;
  // A fresh cache is one of at most 44 whole seconds; only automatic checking keeps it fresh.
  return state.discovery_enabled && !status::cache_is_fresh(state, now);
}

status::Snapshot snapshot(const ipc::Hooks& hooks) {
  // A locked keyring is a state to show with what the file holds, as `status` shows it: the defaults in its
  // place would tell a signed-in user to sign in.
  auto source = status::load_source();
  const status::Source read = source ? std::move(*source) : status::Source{};
  status::Options options;
  options.cloud_probe = hooks.cloud_probe;
  options.heartbeat_stale = hooks.heartbeat_stale;
  options.use_cached_agents = true;
  status::Snapshot snap = status::build_from(read, options);

  const auto now = datetime::now();
  if (!snapshot_needs_probe(read.state, snap, now)) return snap;
  // The probe needs only the file's agent choices; the keyring is not asked again.
  auto again = config::load_file_only();
  if (!again) return snap;
  snap.agents = discover::probe_with(discover_opts_merged(hooks, *again));
  (void)status::cache_and_save_agents(snap.agents, datetime::now());
  return snap;
}

namespace product {
std::string_view headline(const status::Snapshot& s) {
  const std::string_view action = s.recovery_action;
  if (action == status::UNLOCK_KEYRING) return status::KEYRING_LOCKED;
  if (action == "sign_in" || action == "register")
    return platform_words::adapt_fixed("Connect this Mac to Quillory");
  if (action == "retry") return "Can't reach Quillory";
  if (action == "start_worker") return "Connecting local agent";
  if (s.task_active) return "Working on a document";
  if (s.connected) return "Ready for Send to AI";
  if (s.signed_in && s.runtime_paired && !s.worker_online) return "Connecting local agent";
  return "Agent connection needs attention";
}
}  // namespace product

std::string software_name(const discover::Agent& agent) {
  std::string_view name = text::trim(agent.name);
  if (!cut_suffix(name, " (ACP)")) cut_suffix(name, " (adapter)");
  name = text::trim(name);
  return name.empty() ? agent.id : std::string(name);
}

std::pair<std::string, std::string> yes_no(bool flag, std::string_view yes, std::string_view no) {
  return flag ? std::pair{std::string(yes), std::string("ready")}
              : std::pair{std::string(no), std::string("attention")};
}

Diagnostics diagnostics(const ipc::Hooks& hooks) {
  const status::Snapshot snap = snapshot(hooks);
  const adapter_install::OnboardReport report = adapter_install::doctor_report(true);

  Diagnostics out;
  const auto check = [&out](std::string label, bool flag, std::string_view yes, std::string_view no) {
    auto [value, tone] = yes_no(flag, yes, no);
    out.rows.push_back(row(std::move(label), std::move(value), std::move(tone)));
  };
  // A locked keyring keeps the sign-in unknown, not absent.
  if (snap.sign_in_known)
    check("Quillory account", snap.signed_in, "Signed in", "Not signed in");
  else
    out.rows.push_back(row("Quillory account", snap.status_line, "attention"));
  check("Quillory service", snap.cloud_reachable, "Reachable", "Unreachable");
  check(platform_words::adapt_fixed("This Mac"), snap.runtime_paired, "Connected", "Not connected");
  check("Local agent service", snap.worker_online, "Running", "Stopped");
  const bool any_ready = std::ranges::any_of(snap.agents, &discover::Agent::ready);
  check("Agent software", any_ready, ready_software(snap.agents), "None ready");
  check("Node.js and npm", report.toolchain.can_install_adapters, "Available",
        "Not found \u2014 needed to install connectors");
  if (!snap.worker_heartbeat_age.empty())
    out.rows.push_back(row("Last contact with Quillory", snap.worker_heartbeat_age + " ago", "neutral"));
  out.technical = technical_text(report, snap);
  return out;
}

}  // namespace quillory::actions
