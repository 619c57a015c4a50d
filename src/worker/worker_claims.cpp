// The right to complete a claimed task, the completion itself, the result record and log redaction.
#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "base/text.h"
#include "cloud/runtimeapi_redact.h"
#include "worker/worker_resolve.h"
#include "worker/worker_run.h"

namespace quillory::worker {

ActiveClaims& ACTIVE_CLAIMS = *new ActiveClaims;

ActiveClaimsGuard active_claims_map() {
  std::unique_lock lock(ACTIVE_CLAIMS.mutex);
  return ActiveClaimsGuard{std::move(lock), ACTIVE_CLAIMS.map};
}

void register_active_claim(const runtimeapi::Client& client, std::string_view runtime_id,
                           std::string_view task_id, std::string_view claim_token,
                           std::string_view document_id) {
  ActiveClaim claim{client.base(),           client.access_token(),
                    std::string(task_id),    std::string(claim_token),
                    std::string(runtime_id), std::string(document_id)};
  std::lock_guard lock(ACTIVE_CLAIMS.mutex);
  if (!ACTIVE_CLAIMS.map) ACTIVE_CLAIMS.map.emplace();
  (*ACTIVE_CLAIMS.map)[{std::string(task_id), std::string(claim_token)}] = std::move(claim);
}

CompleteRight::CompleteRight(CompleteRight&& other) noexcept
    : key_(std::exchange(other.key_, std::nullopt)) {}

CompleteRight& CompleteRight::operator=(CompleteRight&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, std::nullopt);
  }
  return *this;
}

CompleteRight::~CompleteRight() {
  release();
}

void CompleteRight::release() {
  if (!key_) return;
  {
    std::lock_guard lock(ACTIVE_CLAIMS.mutex);
    ACTIVE_CLAIMS.sending.erase(*key_);
    if (ACTIVE_CLAIMS.map) ACTIVE_CLAIMS.map->erase(*key_);
  }
  key_.reset();
  ACTIVE_CLAIMS.settled.notify_all();
}

CompleteRight take_complete_right(std::string_view task_id, std::string_view claim_token) {
  ClaimKey key{std::string(task_id), std::string(claim_token)};
  std::lock_guard lock(ACTIVE_CLAIMS.mutex);
  if (!ACTIVE_CLAIMS.map || !ACTIVE_CLAIMS.map->contains(key)) return {};
  if (!ACTIVE_CLAIMS.sending.insert(key).second) return {};
  return CompleteRight(std::move(key));
}

std::vector<ClaimToFail> take_claims_to_fail() {
  std::vector<ClaimToFail> taken;
  std::lock_guard lock(ACTIVE_CLAIMS.mutex);
  if (!ACTIVE_CLAIMS.map) return taken;
  for (const auto& [key, claim] : *ACTIVE_CLAIMS.map)
    if (ACTIVE_CLAIMS.sending.insert(key).second) taken.push_back({claim, CompleteRight(key)});
  return taken;
}

bool claims_pending() {
  std::lock_guard lock(ACTIVE_CLAIMS.mutex);
  return ACTIVE_CLAIMS.map && !ACTIVE_CLAIMS.map->empty();
}

bool wait_for_completions(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(ACTIVE_CLAIMS.mutex);
  return ACTIVE_CLAIMS.settled.wait_until(lock, deadline, [] { return ACTIVE_CLAIMS.sending.empty(); });
}

void hurry_completions(bool hurry) {
  {
    std::lock_guard lock(ACTIVE_CLAIMS.mutex);
    ACTIVE_CLAIMS.hurry = hurry;
  }
  ACTIVE_CLAIMS.settled.notify_all();
}

namespace {

// A reply worth sending again: no reply at all, too many requests, or a server fault.
bool passing_fault(const runtimeapi::RuntimeError& e) {
  if (e.kind == runtimeapi::RuntimeError::Kind::Http) return true;
  return e.status == 429 || (e.status >= 500 && e.status <= 599);
}

bool delivered_before(const runtimeapi::RuntimeError& e, std::string_view status) {
  return e.status == 409 && e.text().find(fmt::format("already {}", status)) != std::string::npos;
}

// False when a hurry cut the pause short or came before it.
bool pause_before_resend(std::chrono::seconds delay) {
  std::unique_lock lock(ACTIVE_CLAIMS.mutex);
  return !ACTIVE_CLAIMS.settled.wait_for(lock, delay, [] { return ACTIVE_CLAIMS.hurry; });
}

}  // namespace

std::expected<runtimeapi::Task, runtimeapi::RuntimeError> complete_claim(
    const CompleteRight& right, const runtimeapi::Client& client, std::string_view runtime_id,
    std::string_view status, const nlohmann::json& result, std::string_view error,
    const ReloadClient& on_auth_failure) {
  using namespace std::chrono_literals;
  const std::string& task_id = right.task_id();
  runtimeapi::Client current = client;
  bool reloaded = false;
  bool last_try = false;
  auto delay = 1s;
  int resends = 0;
  for (;;) {
    auto reply = current.complete(task_id, runtime_id, right.claim_token(), status, result, error);
    if (reply) return reply;
    // A resend after a fault without an answer: the earlier completion may have reached the cloud, and
    // the cloud saying this very outcome is already recorded means it did.
    if (resends > 0 && delivered_before(reply.error(), status)) {
      runtimeapi::Task recorded;
      recorded.task_id = task_id;
      recorded.status = std::string(status);
      return recorded;
    }
    const bool auth = reply.error().status == 401 || reply.error().status == 403;
    if (!reloaded && on_auth_failure && auth) {
      reloaded = true;
      if (auto fresh = on_auth_failure()) {
        current = *fresh;
        continue;
      }
      return reply;
    }
    if (resends >= 3 || last_try || !passing_fault(reply.error())) return reply;
    ++resends;
    last_try = !pause_before_resend(delay);
    delay *= 2;
  }
}

nlohmann::json failure_record(std::string_view document_id, std::string_view message) {
  return {{"document_id", document_id}, {"error", message}, {"headline", "Task failed"}};
}

void fail_claimed_task(const runtimeapi::Client& client, std::string_view task_id,
                       std::string_view runtime_id, std::string_view claim_token,
                       std::string_view document_id, std::string_view message,
                       const ReloadClient& on_auth_failure) {
  const auto right = take_complete_right(task_id, claim_token);
  if (!right) return;
  auto done = complete_claim(right, client, runtime_id, "failed", failure_record(document_id, message),
                             message, on_auth_failure);
  if (!done)
    std::fprintf(stderr, "worker: complete(failed) for abandoned claim failed for %s: %s\n",
                 redact_id(task_id).c_str(), redact_log_text(done.error().text()).c_str());
}

std::string headline_for(task_protocol::TaskKind kind, std::string_view reply, bool updated) {
  using K = task_protocol::TaskKind;
  switch (kind.value) {
    case K::AnswerComment:
      return reply.empty() ? "Reply finished" : "Agent replied";
    case K::UpdateDocument:
      return updated ? "Document refreshed" : "Update finished";
    case K::CreateDocument:
      return updated ? "Document refreshed" : "Create finished";
    case K::Chat:
      return reply.empty() ? "Chat finished" : "Agent replied";
  }
  return "Agent replied";
}

nlohmann::json task_result_record(const RecordInputs& in) {
  // nlohmann::json keeps object keys sorted, which is the order the record is written in.
  nlohmann::json r = nlohmann::json::object();
  const std::string kind{in.kind.wire_name()};
  r["agent_text"] = in.reply;
  r["content_format"] = in.kind == task_protocol::TaskKind::Chat ? "simple_markdown" : "plain_text";
  r["document_id"] = in.task ? in.task->document_id : std::string();
  r["document_refreshed"] = in.updated;
  r["document_updated"] = in.updated;
  r["headline"] = headline_for(in.kind, in.reply, in.updated);
  r["kind"] = kind;
  r["message"] = in.reply;
  std::optional<runtimeapi::TaskSelection> selection;
  if (in.task) selection = task_protocol::extract_selection(*in.task);
  if (selection) {
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    r["selection"] = {{"text", std::string(text::trim(selection->text))},
                      {"component_id", opt(selection->component_id)},
                      {"anchor_id", opt(selection->anchor_id)},
                      {"version_id", opt(selection->version_id)}};
  }
  r["selection_present"] = selection.has_value();
  r["session_depth"] = in.depth;
  r["session_handle"] = in.session_handle;
  r["stop_reason"] = in.stop_reason;
  r["task_kind"] = kind;
  if (in.task && in.task->thread_id) r["thread_id"] = *in.task->thread_id;
  r["tools_used"] = in.tools;
  if (in.summary) r["update_summary"] = *in.summary;
  r["user_response"] = in.reply;
  if (in.version) r["version_id"] = *in.version;
  if (in.summary) r["version_summary"] = *in.summary;
  return r;
}

std::string redact_log_text(std::string_view text) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::string w;
    if (auto at = word.find("/agent-runtime/"); at != std::string::npos) {
      // Keep the route, shorten the ids after "tasks/" and "runtimes/".
      w = word.substr(0, at);
      std::string_view rest = std::string_view(word).substr(at);
      std::string_view prev;
      while (!rest.empty()) {
        auto slash = rest.find('/', 1);
        std::string_view seg = rest.substr(0, slash);
        // "tasks/claim" is a route of its own, not a task id.
        std::string_view word = seg.substr(1);
        while (!word.empty() && (word.back() == ':' || word.back() == ',')) word.remove_suffix(1);
        const bool route_word = prev == "/tasks" && word == "claim";
        if ((prev == "/tasks" || prev == "/runtimes") && !route_word)
          w += "/" + redact_id(seg.substr(1));
        else
          w += seg;
        prev = seg;
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash);
      }
    } else if (word.front() == '/' || word.starts_with("\"/") || word.starts_with("'/")) {
      const bool quoted = word.front() != '/';
      std::string_view p = word;
      if (quoted) p.remove_prefix(1);
      while (!p.empty() && (p.back() == '"' || p.back() == '\'' || p.back() == ':' || p.back() == ','))
        p.remove_suffix(1);
      w = redact_path(p);
    } else {
      w = runtimeapi::redact_success_text(word, word.size() + 64);
    }
    out += w;
    word.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      flush();
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      word += c;
    }
  }
  flush();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace quillory::worker
