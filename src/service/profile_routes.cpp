#include "service/profile_routes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "profiles/agent_profiles.h"
#include "service/actions_profiles.h"
#include "service/ipc_transport.h"
#include "service/route_body.h"

namespace quillory::ipc {
namespace {

constexpr std::string_view PUBLISH_CONSENT =
    "consent required: pass {\"confirm\": true} to send this agent's id, name, status, harness_family, and "
    "avatar_id to Quillory";
constexpr std::string_view UNKNOWN_PROFILE = "unknown agent profile";

struct PublishBody {
  bool confirm = false;
  std::string cloud_agent_id;  // accepted and never used: the cloud agent id is always the profile's id
};
json::Status json_read(json::Reader& r, const json::Node& n, PublishBody& out) {
  return json::Fields("struct PublishBody")
      .optional("confirm", out.confirm)
      .optional("cloud_agent_id", out.cloud_agent_id)
      .read(r, n);
}

nlohmann::json profile_json(const agent_profiles::AgentProfile& profile) {
  return body::sorted(agent_profiles::to_json(profile));
}

void reply_profile(httplib::Response& res, int status, const agent_profiles::AgentProfile& profile) {
  reply_json(res, status, {{"ok", true}, {"profile", profile_json(profile)}});
}

bool names_unknown_profile(std::string_view text) {
  return text.find(UNKNOWN_PROFILE) != std::string_view::npos;
}

// Publish and unpublish after their consent step: the action, then the stored profile as it is now.
void publish_reply(const std::string& id, httplib::Response& res, bool publish) {
  const auto outcome = actions::set_profile_published(id, publish);
  if (!outcome.ok) {
    if (names_unknown_profile(outcome.technical)) {
      not_found(res, outcome.technical);
      return;
    }
    bad_request(res, outcome.headline + ": " + (outcome.detail.empty() ? outcome.technical : outcome.detail));
    return;
  }
  auto found = agent_profiles::get(id);
  if (!found) {
    bad_request(res, found.error().text);
  } else if (!*found) {
    not_found(res, UNKNOWN_PROFILE);
  } else {
    reply_profile(res, 200, **found);
  }
}

}  // namespace

void handle_profiles_list(const AppState& state, const httplib::Request&, httplib::Response& res) {
  auto profiles = agent_profiles::list();
  if (!profiles) {
    server_error(res, profiles.error().text);
    return;
  }
  // Probed on every request, also with no profiles: what is ready changes without the service knowing.
  const auto ready = ready_harness_ids(state.hooks);
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& profile : *profiles) {
    auto item = profile_json(profile);
    item["status"] = std::ranges::find(ready, profile.harness_id) != ready.end() ? "ready" : "not_ready";
    listed.push_back(std::move(item));
  }
  reply_json(res, 200, {{"profiles", std::move(listed)}});
}

void handle_profile_create(const AppState&, const httplib::Request& req, httplib::Response& res) {
  auto input = body::read_lenient<agent_profiles::NewProfile>(req);
  if (!input) {
    bad_request(res, "invalid profile body");
    return;
  }
  auto created = agent_profiles::create(std::move(*input));
  if (!created) {
    bad_request(res, created.error().text);
    return;
  }
  reply_profile(res, 201, *created);
}

void handle_profile_patch(const AppState&, const httplib::Request& req, httplib::Response& res) {
  auto id = body::path_id(req, res);
  if (!id) return;
  auto patch = body::read_lenient<agent_profiles::ProfilePatch>(req);
  if (!patch) {
    bad_request(res, "invalid patch body");
    return;
  }
  auto updated = agent_profiles::update(*id, std::move(*patch));
  if (!updated) {
    reply_error(res, names_unknown_profile(updated.error().text) ? 404 : 400, updated.error().text);
    return;
  }
  reply_profile(res, 200, *updated);
}

void handle_profile_delete(const AppState&, const httplib::Request& req, httplib::Response& res) {
  auto id = body::path_id(req, res);
  if (!id) return;
  auto deleted = actions::delete_profile_with_cloud(*id);
  if (deleted) {
    reply_json(res, 200, {{"ok", true}});
    return;
  }
  switch (deleted.error().kind) {
    case actions::DeleteError::Kind::NotFound:
      not_found(res, deleted.error().text);
      return;
    case actions::DeleteError::Kind::NoSession:
      bad_request(res, deleted.error().text);
      return;
    case actions::DeleteError::Kind::Failed:
      server_error(res, deleted.error().text);
      return;
  }
}

void handle_profile_publish(const AppState&, const httplib::Request& req, httplib::Response& res) {
  auto id = body::path_id(req, res);
  if (!id) return;
  auto parsed = body::read_lenient<PublishBody>(req);
  if (!parsed || !parsed->confirm) {
    bad_request(res, PUBLISH_CONSENT);
    return;
  }
  publish_reply(*id, res, true);
}

void handle_profile_unpublish(const AppState&, const httplib::Request& req, httplib::Response& res) {
  auto id = body::path_id(req, res);
  if (!id) return;
  publish_reply(*id, res, false);
}

void install_profile_routes(Router& router, const std::shared_ptr<const AppState>& state) {
  const auto bind = [&state](RouteHandler handler) { return bind_route(state, handler); };
  router.Get("/profiles", bind(handle_profiles_list));
  router.Post("/profiles", bind(handle_profile_create));
  router.Post(R"(/profiles/([^/]+)/publish)", bind(handle_profile_publish));
  router.Post(R"(/profiles/([^/]+)/unpublish)", bind(handle_profile_unpublish));
  router.Patch(R"(/profiles/([^/]+))", bind(handle_profile_patch));
  router.Delete(R"(/profiles/([^/]+))", bind(handle_profile_delete));
}

}  // namespace quillory::ipc
