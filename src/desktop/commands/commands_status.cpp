/*
 * Turns a status snapshot or a list of agents into the words and JSON that the window shows.
 * ui_status and ui_agents fetch the data through the hooks, status_view and agents_view combine it
 * with the small wording helpers, and the to_json overloads write the result. The view builders
 * take their main argument by value and move it into the view last, after the helpers have read
 * it.
 */
#include "desktop/commands/commands_status.h"

#include <curl/curl.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <memory>
#include <utility>

#include "base/platform_words.h"
#include "base/text.h"
#include "service/actions.h"
#include "service/product.h"

namespace quillory::commands {
namespace {

// A libcurl URL handle has to be released with curl_url_cleanup; the default delete would not
// match how it was allocated.
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Text returned by curl_url_get belongs to the caller and must go back through curl_free.
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

}  // namespace

// ordered_json keeps insertion order, so the order of these statements is the order of the keys.
nlohmann::ordered_json to_json(const StatusView& view) {
  nlohmann::ordered_json out;
  out["snapshot"] = status::to_json(view.snapshot);
  out["headline"] = view.headline;
  out["explanation"] = view.explanation;
  out["tone"] = view.tone;
  if (!view.recovery_action.empty()) out["recovery_action"] = view.recovery_action;
  if (!view.recovery_label.empty()) out["recovery_label"] = view.recovery_label;
  out["account_host"] = view.account_host;
  out["machine"] = view.machine;
  out["default_agent"] = view.default_agent;
  out["last_contact"] = view.last_contact;
  out["app_version"] = view.app_version;
  if (!view.pending_update.empty()) out["pending_update"] = view.pending_update;
  return out;
}

nlohmann::ordered_json to_json(const AgentsView& view) {
  nlohmann::ordered_json out;
  out["agents"] = discover::to_json(view.agents);
  // Set to an array before the loop, because with no actions the key would otherwise be missing.
  out["actions"] = nlohmann::ordered_json::array();
  for (const auto& action : view.actions) out["actions"].push_back(adapter_install::to_json(action));
  out["toolchain"] = adapter_install::to_json(view.toolchain);
  return out;
}

std::string machine_label() {
  // The buffer starts zeroed and gethostname is given one byte less than its size, so the last
  // byte stays zero and the name is terminated even if it was cut short.
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return platform_words::adapt_fixed("This Mac");
  const std::string_view trimmed = text::trim(std::string_view(name.data()));
  // The name ends up in JSON, and the JSON library's dump throws on text that is not UTF-8 by
  // default.
  if (trimmed.empty() || !text::is_valid_utf8(trimmed)) return platform_words::adapt_fixed("This Mac");
  return std::string(trimmed);
}

std::string default_agent_name(const std::vector<discover::Agent>& agents) {
  // The ids form the outer loop, so their order beats the order of the list: for codex and
  // grok_build, both ready, the answer is grok_build even if codex comes first.
  for (std::string_view id : {"grok_build", "claude_code", "codex", "gemini_cli"}) {
    for (const auto& agent : agents) {
      if (agent.id != id || !agent.enabled || !agent.ready) continue;
      return agent.name.empty() ? agent.id : agent.name;
    }
  }
  return "None ready";
}

std::string host_of(std::string_view url) {
  const std::string owned(url);
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  // An embedded zero byte would end c_str() early and libcurl would parse just the part before it,
  // so such text is returned whole. No default scheme is allowed, so "cloud.example/x" fails to
  // parse and also comes back unchanged.
  if (!parsed || owned.find('\0') != std::string::npos ||
      curl_url_set(parsed.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return owned;
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) return owned;
  std::unique_ptr<char, CurlTextDeleter> host(raw);
  if (*host == '\0') return owned;
  return std::string(host.get());
}

std::string_view recovery_label_for(std::string_view action) {
  if (action.empty()) return "";
  if (action == "retry") return "Try again";
  if (action == "sign_in") return "Sign in to Quillory";
  if (action == "register") return platform_words::adapt_fixed("Connect this Mac");
  if (action == "start_worker") return "Start local agent";
  return "Fix";
}

// A known recovery action wins over the flags; an unknown one falls through to them, so "reboot"
// during a task gives the running-task sentence. The view returned for UNLOCK_KEYRING points into
// the snapshot, which must therefore outlive it.
std::string_view explanation_for(const status::Snapshot& s) {
  // The page offers no button for it: the unlock command is what the user needs to read.
  if (s.recovery_action == status::UNLOCK_KEYRING) return s.recovery_label;
  if (s.recovery_action == "retry") return "Quillory did not answer. Check your network, then try again.";
  if (s.recovery_action == "sign_in")
    return platform_words::adapt_fixed("Sign in so Quillory can send document work to this Mac.");
  if (s.recovery_action == "register")
    return platform_words::adapt_fixed(
        "This Mac is signed in but not paired yet. Connecting it lets Quillory route work here.");
  if (s.recovery_action == "start_worker")
    return "Quillory starts the local agent automatically while Desktop is open.";
  if (s.task_active) return "An agent is running a document task. Progress appears in Quillory.";
  if (s.connected) return platform_words::adapt_fixed("Send to AI in Quillory will run on this Mac.");
  if (s.signed_in && s.runtime_paired && !s.worker_online)
    return "Quillory starts the local agent automatically while Desktop is open.";
  return "Open Diagnostics to see which part needs attention.";
}

std::string_view tone_for(status::IconState icon) {
  switch (icon) {
    case status::IconState::Idle:
      return "ready";
    case status::IconState::Working:
      return "working";
    case status::IconState::Attention:
      return "attention";
    case status::IconState::Paused:
      return "paused";
  }
  // The switch has no default, so a compiler can warn about an enumerator without a case; a value
  // outside the enumeration ends here.
  return "attention";
}

StatusView status_view(status::Snapshot snapshot, std::string headline, const config::State& state,
                       std::string_view app_version) {
  StatusView view;
  view.headline = std::move(headline);
  // Copied into the view's own string, which matters because the source may be the snapshot's
  // recovery_label.
  view.explanation = explanation_for(snapshot);
  view.tone = tone_for(snapshot.icon);
  view.recovery_action = snapshot.recovery_action;
  view.recovery_label = recovery_label_for(snapshot.recovery_action);
  view.account_host = host_of(snapshot.base_url);
  view.machine = machine_label();
  view.default_agent = default_agent_name(snapshot.agents);
  view.last_contact = snapshot.worker_heartbeat_age;
  view.app_version = app_version;
  if (state.pending_update) view.pending_update = state.pending_update->version;
  // Moved last: the lines above still read the snapshot.
  view.snapshot = std::move(snapshot);
  return view;
}

AgentsView agents_view(std::vector<discover::Agent> agents) {
  AgentsView view;
  // The actions are chosen from the list before it is moved into the view.
  view.actions = adapter_install::actions_for_agents(agents);
  view.toolchain = adapter_install::toolchain_status();
  view.agents = std::move(agents);
  return view;
}

StatusView ui_status(const ipc::Hooks& hooks) {
  status::Snapshot snapshot = actions::snapshot(hooks);
  // The headline gets its own string here, before the snapshot is moved away in the call below.
  std::string headline(actions::product::headline(snapshot));
  // The pending update is in the file; a locked keyring does not hide it.
  const config::State state = config::load_file_only().value_or(config::State{});
  return status_view(std::move(snapshot), std::move(headline), state, actions::app_version());
}

AgentsView ui_agents(const ipc::Hooks& hooks) {
  auto agents = actions::refresh_agents_cache(hooks);
  // A failed refresh becomes an empty list, so the view still carries the toolchain status.
  return agents_view(agents ? std::move(*agents) : std::vector<discover::Agent>{});
}

}  // namespace quillory::commands
