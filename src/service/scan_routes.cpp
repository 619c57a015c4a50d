#include "service/scan_routes.h"

#include <optional>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "discovery/harness_scan.h"
#include "service/ipc_transport.h"
#include "service/route_body.h"
#include "service/run_permission.h"
#include "state/async_util.h"

namespace quillory::ipc {
namespace {

constexpr std::string_view SCAN_CONSENT =
    "consent required: pass {\"confirm\": true} to read this harness's local history";

struct RunPermissionBody {
  std::string choice;
};
json::Status json_read(json::Reader& r, const json::Node& n, RunPermissionBody& out) {
  return json::Fields("struct RunPermissionBody").optional("choice", out.choice).read(r, n);
}

struct ScanBody {
  bool confirm = false;
};
json::Status json_read(json::Reader& r, const json::Node& n, ScanBody& out) {
  return json::Fields("struct ScanBody").optional("confirm", out.confirm).read(r, n);
}

nlohmann::json scan_reply(const harness_scan::ScanResult& scan, bool cached) {
  return {{"cached", cached}, {"ok", true}, {"scan", body::sorted(harness_scan::to_json(scan))}};
}

}  // namespace

void handle_run_permission_get(const AppState&, const httplib::Request&, httplib::Response& res) {
  auto value = actions::run_permission();
  if (!value) {
    bad_request(res, value.error());
    return;
  }
  reply_json(res, 200, {{"ok", true}, {"run_permission", *value}});
}

void handle_run_permission_set(const AppState&, const httplib::Request& req, httplib::Response& res) {
  // An unreadable body is the empty choice, which the action refuses by name.
  auto parsed = body::read_lenient<RunPermissionBody>(req).value_or(RunPermissionBody{});
  const auto outcome = actions::set_run_permission(parsed.choice);
  if (!outcome.ok) {
    bad_request(res, outcome.headline + ": " + outcome.technical);
    return;
  }
  reply_json(res, 200, {{"ok", true}, {"run_permission", parsed.choice}});
}

void handle_harness_scan_cached(const AppState&, const httplib::Request& req, httplib::Response& res) {
  auto id = body::path_id(req, res);
  if (!id) return;
  auto cached = harness_scan::cache_get(*id);
  if (!cached) {
    not_found(res, "no cached scan for " + text::quoted(*id) + "; POST /harness/" + *id +
                       "/scan with {\"confirm\": true}");
    return;
  }
  reply_json(res, 200, scan_reply(*cached, true));
}

void handle_harness_scan(const AppState&, const httplib::Request& req, httplib::Response& res) {
  auto id = body::path_id(req, res);
  if (!id) return;
  auto parsed = body::read_lenient<ScanBody>(req);
  if (!parsed || !parsed->confirm) {
    bad_request(res, SCAN_CONSENT);
    return;
  }
  auto options = harness_scan::Options::for_home();
  if (!options) {
    server_error(res, options.error().text);
    return;
  }
  // Up to 200 histories of 4 MiB each: never on a request thread.
  auto scanned = async_util::block_on_new_thread(
      [options = std::move(*options),
       harness = *id]() -> std::expected<harness_scan::ScanResult, std::string> {
        auto result = harness_scan::scan_and_cache(harness, options);
        if (!result) return std::unexpected(result.error().text);
        return std::move(*result);
      });
  if (!scanned) {
    reply_error(res, scanned.error().starts_with("unknown harness") ? 400 : 500, scanned.error());
    return;
  }
  reply_json(res, 200, scan_reply(*scanned, false));
}

void install_scan_routes(Router& router, const std::shared_ptr<const AppState>& state) {
  const auto bind = [&state](RouteHandler handler) { return bind_route(state, handler); };
  router.Get("/run-permission", bind(handle_run_permission_get));
  router.Post("/run-permission", bind(handle_run_permission_set));
  router.Get(R"(/harness/([^/]+)/scan)", bind(handle_harness_scan_cached));
  router.Post(R"(/harness/([^/]+)/scan)", bind(handle_harness_scan));
}

}  // namespace quillory::ipc
