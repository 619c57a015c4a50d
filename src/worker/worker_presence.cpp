// Presence heartbeats, the going-offline heartbeat, the local heartbeat stamp, and credential reload.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "cloud/auth.h"
#include "profiles/agent_profiles.h"
#include "state/config.h"
#include "state/file_lock.h"
#include "worker/worker_run.h"

namespace quillory::worker {

namespace {

std::vector<runtimeapi::SessionReport> current_sessions() {
  return doc_sessions::to_runtime_sessions(doc_sessions::live_reports());
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

PresenceHb from_result(std::expected<runtimeapi::Runtime, runtimeapi::RuntimeError> result) {
  PresenceHb hb;
  if (result) {
    hb.kind = PresenceHb::Kind::sent;
    hb.runtime = std::move(*result);
  } else {
    hb.kind = PresenceHb::Kind::failed;
    hb.error = std::move(result.error());
  }
  return hb;
}

}  // namespace

std::vector<std::string> session_report_ids(const std::vector<runtimeapi::SessionReport>& reports) {
  std::vector<std::string> ids;
  ids.reserve(reports.size());
  for (const auto& r : reports) ids.push_back(r.document_id);
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

std::optional<std::vector<agent_profiles::AgentIdentity>> published_agents() {
  auto profiles = agent_profiles::list();
  if (!profiles) return std::nullopt;
  std::vector<std::string> ready;
  // Only the agent cache is read: the token store stays out of a call made at every loop turn.
  if (auto state = config::load_file_only()) {
    for (const auto& a : state->agents_cache)
      if (a.enabled && ascii_iequals(a.status, "ready")) ready.push_back(a.id);
  }
  return agent_profiles::publish_payload(*profiles, ready);
}

std::expected<runtimeapi::Runtime, runtimeapi::RuntimeError> heartbeat_with_sessions_cwd_prov(
    const runtimeapi::Client& client, std::string_view runtime_id, std::string_view cwd,
    const std::optional<std::vector<runtimeapi::ProvenanceReport>>& provenance, std::stop_token cancel,
    const std::function<void()>& before_writes) {
  const auto sent = current_sessions();
  auto reply = client.heartbeat_body(runtime_id, sent, provenance, published_agents(), false, cancel);
  if (!reply) return reply;
  if (before_writes) before_writes();
  for (const auto& request : reply->session_requests) {
    if (!request.provenance) continue;
    std::vector<std::string> mcp;
    const auto& refs = request.provenance->context_refs;
    if (refs.is_object() && refs.contains("mcp") && refs["mcp"].is_array())
      for (const auto& name : refs["mcp"])
        if (name.is_string()) mcp.push_back(name.get<std::string>());
    doc_sessions::merge_cloud_provenance(request.document_id, request.provenance->session_handle,
                                         request.provenance->depth, mcp);
  }
  std::vector<std::string> open;
  for (const auto& request : reply->session_requests)
    if (!text::trim(request.document_id).empty()) open.push_back(request.document_id);
  doc_sessions::sync_open_requests(open, cwd);
  const auto now = current_sessions();
  if (session_report_ids(sent) == session_report_ids(now)) return reply;
  return client.heartbeat_body(runtime_id, now, std::nullopt, published_agents(), false, cancel);
}

PresenceHb presence_heartbeat_prov(const StopReceiver& stop, const runtimeapi::Client& client,
                                   std::string_view runtime_id, std::string_view cwd,
                                   const std::optional<std::vector<runtimeapi::ProvenanceReport>>& provenance,
                                   const std::function<void()>& before_writes) {
  if (stop.value()) return {};
  // The stop signal's token reaches the HTTP client, which cancels the request wherever it is, so the
  // heartbeat runs on the caller's thread and still ends at once on a stop.
  const std::stop_token token = stop.token();
  std::expected<runtimeapi::Runtime, runtimeapi::RuntimeError> result;
  try {
    result = heartbeat_with_sessions_cwd_prov(client, runtime_id, cwd, provenance, token, before_writes);
  } catch (const std::exception& e) {
    result = std::unexpected(runtimeapi::RuntimeError::message(fmt::format("heartbeat: {}", e.what())));
  }
  if (stop.value()) return {PresenceHb::Kind::stopped, {}, {}};
  if (result || !token.stop_requested()) return from_result(std::move(result));
  // The signal went true and back to false: what was abandoned is sent again, no longer watched.
  return from_result(
      heartbeat_with_sessions_cwd_prov(client, runtime_id, cwd, provenance, {}, before_writes));
}

PresenceHb presence_heartbeat(const StopReceiver& stop, const runtimeapi::Client& client,
                              std::string_view runtime_id, std::string_view cwd) {
  return presence_heartbeat_prov(stop, client, runtime_id, cwd, std::nullopt);
}

void clear_cloud_presence(const runtimeapi::Client& client, std::string_view runtime_id) {
  doc_sessions::clear_all_live();
  auto offline = client.heartbeat_body(runtime_id, std::vector<runtimeapi::SessionReport>{}, std::nullopt,
                                       std::vector<agent_profiles::AgentIdentity>{}, true);
  if (offline) return;
  std::fprintf(stderr, "worker: go_offline failed: %s\n", redact_log_text(offline.error().text()).c_str());
  (void)client.heartbeat_body(runtime_id, std::vector<runtimeapi::SessionReport>{}, std::nullopt,
                              std::nullopt, false);
}

namespace {

// Readers call the worker offline once its stamp is 45 s old, and each stamp is a durable rewrite of the
// state file (two fsyncs). So the file is rewritten only when the flag differs from what it holds or its
// stamp is this old (or lies ahead, after the clock was set back).
constexpr std::chrono::seconds STAMP_REFRESH{10};

bool stamp_is_current(const config::State& state, bool task_active, datetime::Time now) {
  return state.task_active == task_active && state.worker_heartbeat_at && *state.worker_heartbeat_at <= now &&
         now - *state.worker_heartbeat_at < STAMP_REFRESH;
}

}  // namespace

void touch_local_heartbeat(bool task_active) {
  // The stamp touches no token, so it skips the token store: it runs at every loop turn. It also runs on a
  // run's heartbeat thread, where nothing may escape.
  try {
    if (auto current = config::load_file_only();
        current && stamp_is_current(*current, task_active, datetime::now()))
      return;
    // Looked at again under the lock: the loop stamps the flag as it hands a task over, and the task's own
    // stamp a moment later would otherwise rewrite the file a second time on the task's path.
    (void)config::update_file_only_if([&](config::State& s) {
      const auto now = datetime::now();
      if (stamp_is_current(s, task_active, now)) return false;
      s.worker_heartbeat_at = now;
      s.task_active = task_active;
      return true;
    });
  } catch (...) {
  }
}

void clear_local_heartbeat() {
  try {
    (void)config::update_file_only([](config::State& s) {
      s.worker_heartbeat_at.reset();
      s.task_active = false;
    });
  } catch (...) {
  }
}

// ---- credentials ----

bool contains_http_status_token(std::string_view text, std::string_view code) {
  if (text.size() < 3 || code.size() != 3) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    if (text.substr(i, 3) != code) continue;
    if (i > 0 && digit(text[i - 1])) continue;
    if (i + 3 < text.size() && digit(text[i + 3])) continue;
    return true;
  }
  return false;
}

bool looks_like_auth_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view word : {"unauthorized", "invalid credentials", "invalid_token", "invalid grant",
                                "token expired", "access token", "forbidden"})
    if (lower.find(word) != std::string::npos) return true;
  return contains_http_status_token(lower, "401") || contains_http_status_token(lower, "403");
}

namespace {

// Whether a reload that got no token failed because nobody is signed in any more (a sign-out, or a refusal
// that cleared the session), which no later reload mends, rather than for a passing reason.
bool signed_out_now() {
  auto state = config::load();
  return state && state->access_token.empty() && state->refresh_token.empty();
}

}  // namespace

Reload refresh_api_client(runtimeapi::Client& client, std::string& access_token, std::string& mcp_url) {
  auto state = config::load();
  if (!state) {
    std::fprintf(stderr, "worker: config load for token refresh failed: %s\n",
                 redact_log_text(state.error().text()).c_str());
    return Reload::failed;
  }
  auto fresh = auth::ensure_access(*state);
  if (!fresh) {
    std::fprintf(stderr, "worker: token refresh failed: %s\n", redact_log_text(fresh.error().text()).c_str());
    return signed_out_now() ? Reload::signed_out : Reload::failed;
  }
  // A refresh stored what it got itself; what was read is never written back over a sign-out or a newer
  // refresh of another process.
  access_token = fresh->access_token;
  mcp_url = fresh->mcp_url();
  client = runtimeapi::Client::make(fresh->base_url, fresh->access_token);
  std::fprintf(stderr, "worker: reloaded access credentials\n");
  return Reload::done;
}

bool sign_in_refresh_under_way() {
  // The refresh's turn is the lock on `refresh.lock` beside the state file (auth::force_refresh); looked at
  // without taking it, which would hold up that very refresh.
  const auto dir = config::dir();
  return dir && file_lock::taker_of(*dir / "refresh").has_value();
}

std::shared_ptr<SharedCredentials> make_shared_credentials(std::string base_url, std::string access_token,
                                                           std::string mcp_url) {
  auto creds = std::make_shared<SharedCredentials>();
  creds->base_url = std::move(base_url);
  creds->access_token = std::move(access_token);
  creds->mcp_url = std::move(mcp_url);
  return creds;
}

std::optional<runtimeapi::Client> reload_shared(SharedCredentials& creds, std::string_view stale_token) {
  // One reload at a time per process: a rotating refresh token is spent once, and a run that waited
  // behind another's reload takes its result instead of refreshing again.
  std::lock_guard reload(creds.reload_mutex);
  std::string base, token, mcp;
  {
    std::lock_guard lock(creds.mutex);
    base = creds.base_url;
    token = creds.access_token;
    mcp = creds.mcp_url;
  }
  if (token != stale_token) return runtimeapi::Client::make(base, token);
  auto client = runtimeapi::Client::make(base, token);
  if (refresh_api_client(client, token, mcp) == Reload::signed_out) return std::nullopt;
  std::lock_guard lock(creds.mutex);
  creds.base_url = client.base();
  creds.access_token = token;
  creds.mcp_url = mcp;
  return client;
}

}  // namespace quillory::worker
