// GET /status and the control routes: sign in, register, retry, start the worker, open-at-login and the
// command link. Each calls one hook, one state change or the link installer and turns the outcome into
// a JSON reply.
#include <string>

#include "base/json.h"
#include "service/actions.h"
#include "service/doc_cli_link.h"
#include "service/ipc.h"
#include "service/recovery.h"
#include "service/route_body.h"
#include "service/status.h"

namespace quillory::ipc {
namespace {

constexpr std::string_view CONSENT_TEXT =
    "consent required: pass {\"confirm\": true} to install ~/.local/bin/quillory";
constexpr std::string_view INSTALL_HINT = "ensure ~/.local/bin is on PATH, then run: quillory whoami";

struct BoolBody {
  std::optional<bool> enabled;
};
json::Status json_read(json::Reader& r, const json::Node& n, BoolBody& out) {
  return json::Fields("struct BoolBody").optional("enabled", out.enabled).read(r, n);
}

struct InstallCliBody {
  bool confirm = false;
  bool yes = false;
};
json::Status json_read(json::Reader& r, const json::Node& n, InstallCliBody& out) {
  return json::Fields("struct InstallCliBody")
      .optional("confirm", out.confirm)
      .optional("yes", out.yes)
      .read(r, n);
}

// Runs a hook that may block and answers: 503 without it, 500 with its failure, else `ok`.
void call_hook(httplib::Response& res, const std::function<HookResult()>& hook, std::string_view missing,
               const nlohmann::json& ok) {
  if (!hook) {
    reply_error(res, 503, missing);
    return;
  }
  HookResult result;
  try {
    result = hook();
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  } catch (...) {
    result = std::unexpected(std::string("hook failed"));
  }
  if (!result) {
    server_error(res, result.error());
    return;
  }
  reply_json(res, 200, ok);
}

}  // namespace

void handle_status(const AppState& state, const httplib::Request&, httplib::Response& res) {
  auto source = status::load_source();
  // A keyring locked after a reboot is a state to show, with its unlock, not a failure of the service.
  if (!source || (source->unreadable && !source->locked)) {
    server_error(res, source ? source->unreadable->text() : source.error().text());
    return;
  }
  const config::State* loaded = &source->state;
  status::Options options;
  options.cloud_probe = state.hooks.cloud_probe;
  options.heartbeat_stale = state.hooks.heartbeat_stale;
  options.use_cached_agents = true;
  auto snapshot = source->locked ? status::build_locked(*loaded, *source->locked, options)
                                 : status::build(*loaded, options);

  if (loaded->discovery_enabled) {
    const auto now = datetime::now();
    if (!status::cache_is_fresh(*loaded, now)) {
      snapshot.agents = discover::probe_with(discover_opts_for(state.hooks));
      (void)status::cache_and_save_agents(snapshot.agents, now);
    }
  }
  reply_ordered_json(res, 200, status::to_json(snapshot));
}

void handle_login(const AppState& state, const httplib::Request&, httplib::Response& res) {
  call_hook(res, state.hooks.on_login, "login not configured", {{"ok", true}});
}

void handle_register(const AppState& state, const httplib::Request&, httplib::Response& res) {
  call_hook(res, state.hooks.on_register, "register not configured", {{"ok", true}});
}

void handle_start_worker(const AppState& state, const httplib::Request&, httplib::Response& res) {
  call_hook(res, state.hooks.start_worker,
            "start_worker not configured (host must run the claim-loop worker)", {{"started", true}});
}

void handle_retry(const AppState& state, const httplib::Request&, httplib::Response& res) {
  auto retried = actions::retry_connection(state.hooks);
  if (retried && !*retried) {
    server_error(res, retried->error());
    return;
  }
  reply_json(res, 200, {{"ok", true}});
}

void handle_open_at_login(const AppState& state, const httplib::Request& req, httplib::Response& res) {
  auto parsed = body::read_strict<BoolBody>(req, res);
  if (!parsed) return;
  if (!parsed->enabled) {
    bad_request(res, "enabled bool required");
    return;
  }
  const bool enabled = *parsed->enabled;
  if (auto stored = actions::store_open_at_login(state.hooks, enabled); !stored) {
    server_error(res,
                 stored.error().saved ? "open_at_login os: " + stored.error().text : stored.error().text);
    return;
  }
  reply_json(res, 200, {{"open_at_login", enabled}});
}

void handle_install_cli(const AppState&, const httplib::Request& req, httplib::Response& res) {
  // Any body the JSON reader refuses is no consent.
  const auto parsed = body::read_lenient<InstallCliBody>(req);
  const bool consent = parsed && (parsed->confirm || parsed->yes);
  if (!consent) {
    bad_request(res, CONSENT_TEXT);
    return;
  }
  std::expected<std::string, std::string> installed;
  try {
    installed = doc_cli::install_quillory_path_shim();
  } catch (const std::exception& e) {
    server_error(res, std::string("install-cli task failed: ") + e.what());
    return;
  }
  if (!installed) {
    server_error(res, installed.error());
    return;
  }
  reply_json(res, 200, {{"hint", std::string(INSTALL_HINT)}, {"message", *installed}, {"ok", true}});
}

}  // namespace quillory::ipc
