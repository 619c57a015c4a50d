// The task result record and the redaction of log lines.
#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "base/text.h"
#include "cloud/runtimeapi_redact.h"
#include "worker/worker_resolve.h"
#include "worker/worker_run.h"

namespace quillory::worker {

// Each inner pair begins with a string, so nlohmann::json builds an object from the braces and not
// an array. The failure text goes under "error", a key that task_result_record does not write.
nlohmann::json failure_record(std::string_view document_id, std::string_view message) {
  return {{"document_id", document_id}, {"error", message}, {"headline", "Task failed"}};
}

// The kind decides which argument counts: comments and chats look at the reply, document kinds at
// `updated`. An UpdateDocument with a long reply but `updated` false is therefore "Update
// finished".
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

// The reply, the kind, the updated flag and the summary each go out under more than one key, so a
// change to one of them has to reach all its copies. Without a task, document_id is still written,
// as an empty string, while thread_id, version_id and the summaries are left out when absent.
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
    // An absent id becomes JSON null, so a selection object has the same four keys whichever ids
    // were given.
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
      // `rest` starts with '/' on every pass, which is why the search for the next slash begins at
      // 1 and seg.substr(1) is valid. "/agent-runtime/tasks/abc/complete" is cut into
      // "/agent-runtime", "/tasks", "/abc" and "/complete", and only "abc" goes through redact_id.
      while (!rest.empty()) {
        auto slash = rest.find('/', 1);
        std::string_view seg = rest.substr(0, slash);
        // "tasks/claim" is a route of its own, not a task id.
        std::string_view word = seg.substr(1);
        while (!word.empty() && (word.back() == ':' || word.back() == ',')) word.remove_suffix(1);
        // `word` is here the segment without its trailing ':' or ',', hiding the outer `word`, so
        // "tasks/claim:" still counts as the route.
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
      // The opening quote and trailing punctuation are dropped for good: `"/srv/a",` reaches
      // redact_path as /srv/a.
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
      // A run of whitespace gives one space and leading whitespace none, so "a \n\tb" becomes "a
      // b".
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      word += c;
    }
  }
  // The last word has no whitespace after it to trigger its flush.
  flush();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace quillory::worker
