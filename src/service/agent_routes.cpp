// The agent and discovery routes. They are thin: probing, validation, the onboarding report and adapter
// installs belong to discovery and provisioning, state edits to the state record. What lives here is each
// route's body, consent rule, order of steps and reply.
#include "service/agent_routes.h"

#include <algorithm>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "base/json.h"
#include "base/text.h"
#include "discovery/adapter_install_doctor.h"
#include "discovery/adapter_install_run.h"
#include "discovery/discover.h"
#include "discovery/discover_probe.h"
#include "service/actions.h"
#include "service/ipc_transport.h"
#include "service/route_body.h"
#include "service/status.h"
#include "state/config.h"

namespace quillory::ipc {
namespace {

constexpr std::string_view PATCH_CONSENT =
    "consent required: pass {\"confirm\": true} to set command or acp_args (controls local process spawn)";
constexpr std::string_view USER_CONSENT =
    "consent required: pass {\"confirm\": true} to register a user agent command";
constexpr std::string_view INSTALL_CONSENT =
    "consent required: pass {\"confirm\": true} to install the pinned ACP adapter into "
    "~/.quillory-desktop/adapters";

struct DiscoveryBody {
  std::optional<bool> enabled;
};
json::Status json_read(json::Reader& r, const json::Node& n, DiscoveryBody& out) {
  return json::Fields("struct BoolBody").optional("enabled", out.enabled).read(r, n);
}

struct AgentPatchBody {
  std::optional<bool> enabled;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> acp_args;
  std::optional<bool> clear_override;
  bool confirm = false;
  bool yes = false;
};
json::Status json_read(json::Reader& r, const json::Node& n, AgentPatchBody& out) {
  return json::Fields("struct AgentPatchBody")
      .optional("enabled", out.enabled)
      .optional("command", out.command)
      .optional("acp_args", out.acp_args)
      .optional("clear_override", out.clear_override)
      .optional("confirm", out.confirm)
      .optional("yes", out.yes)
      .read(r, n);
}

struct UserAgentBody {
  discover::UserAgentSpec spec;
  bool confirm = false;
  bool yes = false;
};
json::Status json_read(json::Reader& r, const json::Node& n, UserAgentBody& out) {
  return json::Fields("struct UserAgentBody")
      .required("id", out.spec.id)
      .required("name", out.spec.name)
      .required("command", out.spec.command)
      .optional("acp_args", out.spec.acp_args)
      .optional("enabled", out.spec.enabled)
      .optional("supports_session_mcp", out.spec.supports_session_mcp)
      .optional("auth_hint", out.spec.auth_hint)
      .optional("confirm", out.confirm)
      .optional("yes", out.yes)
      .read(r, n);
}

struct ConsentBody {
  bool confirm = false;
  bool yes = false;
};
json::Status json_read(json::Reader& r, const json::Node& n, ConsentBody& out) {
  return json::Fields("struct InstallAdapterBody")
      .optional("confirm", out.confirm)
      .optional("yes", out.yes)
      .read(r, n);
}

bool is_built_in(std::string_view id) {
  return std::ranges::find(BUILT_IN_HARNESS_IDS, id) != BUILT_IN_HARNESS_IDS.end();
}

std::vector<discover::Agent> probe_all(const AppState& state) {
  return discover::probe_with(discover_opts_for(state.hooks));
}

nlohmann::json agents_json(const std::vector<discover::Agent>& agents) {
  return body::sorted(discover::to_json(agents));
}

std::string manual_instructions(std::string_view id) {
  return adapter_install::manual_install_instructions(id).value_or("");
}

// Runs `job` on a thread of its own and waits for it; an escaped exception is the job's failure text.
template <class T>
std::expected<T, std::string> run_blocking(std::function<T()> job) {
  auto future = std::async(std::launch::async, std::move(job));
  try {
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("job failed"));
  }
}

}  // namespace

void handle_discovery(const AppState& state, const httplib::Request& req, httplib::Response& res) {
  auto parsed = body::read_strict<DiscoveryBody>(req, res);
  if (!parsed) return;
  if (!parsed->enabled) {
    bad_request(res, "enabled bool required");
    return;
  }
  const bool enabled = *parsed->enabled;
  if (auto stored = actions::store_discovery(state.hooks, enabled); !stored) {
    server_error(res, stored.error());
    return;
  }
  reply_json(res, 200, {{"discovery_enabled", enabled}});
}

void handle_discover_once(const AppState& state, const httplib::Request&, httplib::Response& res) {
  auto agents = actions::refresh_agents_cache(state.hooks);
  if (!agents) {
    server_error(res, agents.error());
    return;
  }
  reply_json(res, 200, {{"agents", agents_json(*agents)}});
}

void handle_agents_list(const AppState& state, const httplib::Request&, httplib::Response& res) {
  auto agents = probe_all(state);
  nlohmann::json actions = nlohmann::json::array();
  for (const auto& action : adapter_install::actions_for_agents(agents))
    actions.push_back(body::sorted(adapter_install::to_json(action)));
  nlohmann::json supported = nlohmann::json::array();
  for (auto id : BUILT_IN_HARNESS_IDS) supported.push_back(std::string(id));
  reply_json(res, 200,
             {{"actions", std::move(actions)},
              {"agents", agents_json(agents)},
              {"toolchain", body::sorted(adapter_install::to_json(adapter_install::toolchain_status()))},
              {"worker_supported", std::move(supported)}});
}

void handle_agents_doctor(const AppState&, const httplib::Request&, httplib::Response& res) {
  auto report =
      run_blocking<adapter_install::OnboardReport>([] { return adapter_install::doctor_report(true); });
  if (!report) {
    std::cerr << "agents/doctor join error: " << report.error() << '\n';
    report = adapter_install::doctor_report(false);
  }
  reply_json(res, 200, {{"doctor", body::sorted(adapter_install::to_json(*report))}});
}

void handle_agent_probe(const AppState& state, const httplib::Request& req, httplib::Response& res) {
  auto id = body::path_id(req, res);
  if (!id) return;
  auto agents = probe_all(state);
  auto found = std::ranges::find(agents, *id, &discover::Agent::id);
  if (found == agents.end()) {
    not_found(res, "unknown agent " + text::quoted(*id));
    return;
  }
  // The reply is the first probe's record; the cache gets a second, fresh probe of the whole set.
  (void)status::cache_and_save_agents(probe_all(state), datetime::now());
  reply_json(res, 200, {{"agent", body::sorted(discover::to_json(*found))}});
}

void handle_agent_install_adapter(const AppState& state, const httplib::Request& req,
                                  httplib::Response& res) {
  auto id = body::path_id(req, res);
  if (!id) return;
  // Any body the reader refuses counts as no consent; the route never refuses its body.
  const auto parsed = body::read_lenient<ConsentBody>(req);
  const bool consent = parsed && (parsed->confirm || parsed->yes);
  if (!consent) {
    reply_json(res, 400,
               {{"error", std::string(INSTALL_CONSENT)}, {"manual_instructions", manual_instructions(*id)}});
    return;
  }
  const std::string harness = *id;
  auto ran = run_blocking<std::expected<adapter_install::InstallResult, adapter_install::Error>>(
      [harness] { return adapter_install::install_adapter(harness); });

  auto agents = probe_all(state);
  (void)status::cache_and_save_agents(agents, datetime::now());

  std::string error;
  if (!ran) {
    error = "install task failed: " + ran.error();
  } else if (!*ran) {
    error = ran->error().text;
  } else {
    const auto& result = **ran;
    reply_json(res, result.ok ? 200 : 502,
               {{"agents", agents_json(agents)}, {"result", body::sorted(adapter_install::to_json(result))}});
    return;
  }
  reply_json(
      res, 400,
      {{"agents", agents_json(agents)}, {"error", error}, {"manual_instructions", manual_instructions(*id)}});
}

void handle_agent_patch(const AppState&, const httplib::Request& req, httplib::Response& res) {
  auto id = body::path_id(req, res);
  if (!id) return;
  auto parsed = body::read_strict<AgentPatchBody>(req, res);
  if (!parsed) return;

  if (parsed->clear_override.value_or(false)) {
    auto saved = config::update([&](config::State& s) { (void)s.clear_agent_override(*id); });
    if (!saved) {
      server_error(res, saved.error().text());
      return;
    }
    reply_json(res, 200, {{"cleared", true}, {"id", *id}, {"ok", true}});
    return;
  }
  if ((parsed->command || parsed->acp_args) && !(parsed->confirm || parsed->yes)) {
    bad_request(res, PATCH_CONSENT);
    return;
  }
  std::optional<std::string> refusal;
  auto saved = config::update([&](config::State& s) {
    discover::AgentOverride next;
    if (auto stored = s.agents_overrides.find(*id); stored != s.agents_overrides.end()) next = stored->second;
    if (parsed->enabled) next.enabled = parsed->enabled;
    if (parsed->command) {
      if (parsed->command->empty()) {
        next.command.reset();
      } else {
        next.command = parsed->command;
      }
    }
    if (parsed->acp_args) {
      if (parsed->acp_args->empty()) {
        next.acp_args.reset();
      } else {
        next.acp_args = parsed->acp_args;
      }
    }
    refusal = s.set_agent_override(*id, std::move(next));
  });
  if (!saved) {
    server_error(res, saved.error().text());
    return;
  }
  if (refusal) {
    bad_request(res, *refusal);
    return;
  }
  reply_json(res, 200, {{"id", *id}, {"ok", true}});
}

void handle_agent_delete(const AppState&, const httplib::Request& req, httplib::Response& res) {
  auto id = body::path_id(req, res);
  if (!id) return;
  const bool built_in = is_built_in(*id);
  bool removed = false;
  auto saved = config::update([&](config::State& s) {
    // A built-in harness itself never goes: only its override.
    removed = built_in ? s.clear_agent_override(*id) : s.remove_user_agent(*id);
  });
  if (!saved) {
    server_error(res, saved.error().text());
    return;
  }
  if (built_in) {
    reply_json(res, 200, {{"built_in", true}, {"cleared_override", removed}, {"ok", true}});
    return;
  }
  if (!removed) {
    not_found(res, "agent " + text::quoted(*id) + " not found");
    return;
  }
  reply_json(res, 200, {{"id", *id}, {"ok", true}, {"removed", true}});
}

void handle_agent_user_add(const AppState&, const httplib::Request& req, httplib::Response& res) {
  auto parsed = body::read_strict<UserAgentBody>(req, res);
  if (!parsed) return;
  if (!(parsed->confirm || parsed->yes)) {
    bad_request(res, USER_CONSENT);
    return;
  }
  std::optional<std::string> refusal;
  auto saved = config::update([&](config::State& s) { refusal = s.upsert_user_agent(parsed->spec); });
  if (!saved) {
    server_error(res, saved.error().text());
    return;
  }
  if (refusal) {
    bad_request(res, *refusal);
    return;
  }
  reply_json(res, 200, {{"agent", body::sorted(discover::to_json(parsed->spec))}, {"ok", true}});
}

void install_agent_routes(Router& router, const std::shared_ptr<const AppState>& state) {
  const auto bind = [&state](RouteHandler handler) { return bind_route(state, handler); };
  router.Post("/discovery", bind(handle_discovery));
  router.Post("/discover-once", bind(handle_discover_once));
  router.Get("/agents", bind(handle_agents_list));
  router.Get("/agents/doctor", bind(handle_agents_doctor));
  router.Post("/agents/user", bind(handle_agent_user_add));
  router.Post(R"(/agents/([^/]+)/probe)", bind(handle_agent_probe));
  router.Post(R"(/agents/([^/]+)/install-adapter)", bind(handle_agent_install_adapter));
  router.Patch(R"(/agents/([^/]+))", bind(handle_agent_patch));
  router.Delete(R"(/agents/([^/]+))", bind(handle_agent_delete));
}

}  // namespace quillory::ipc
