// Session operations on a started client: the handshake, session/new, configuration options (model and
// effort), model checks and the prompt with its collected reply text.
#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "agent/acp.h"
#include "base/text.h"

namespace quillory::acp {
namespace {

// A missing member, one of another type and an empty string all read as empty. Callers that need
// the value, such as new_session_with_meta, must reject empty themselves.
std::string string_or_empty(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The separator goes before every item except the first, so an empty list gives an empty string
// and a single item stands alone.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// The category is tried on the whole list before the id, so a category match at the end beats an
// id match at the start. The result points into the given vector and is invalid once that vector
// is replaced.
const ConfigOption* find_option(const std::vector<ConfigOption>& options, std::string_view category,
                                std::string_view option_id) {
  for (const auto& option : options)
    if (option.category == category) return &option;
  for (const auto& option : options)
    if (option.id == option_id) return &option;
  return nullptr;
}

// Depth-first search in which an object's own key comes before anything nested in it. An empty
// string does not count as found and the search goes on: {"model":"","a":{"model":"m1"}} gives
// "m1".
std::optional<std::string> find_string_key(const nlohmann::json& value, const std::string& key) {
  if (value.is_array()) {
    for (const auto& item : value)
      if (auto found = find_string_key(item, key)) return found;
  } else if (value.is_object()) {
    auto own = value.find(key);
    if (own != value.end() && own->is_string() && !own->get_ref<const std::string&>().empty())
      return own->get<std::string>();
    for (const auto& [k, member] : value.items())
      if (auto found = find_string_key(member, key)) return found;
  }
  return std::nullopt;
}

// Adds the ids from availableModels lists at any depth, in the order they are met. It appends to
// out, so the duplicate check spans the whole walk and not just one list.
void collect_models(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const auto& item : value) collect_models(item, out);
    return;
  }
  if (!value.is_object()) return;
  auto models = value.find("availableModels");
  if (models != value.end() && models->is_array()) {
    for (const auto& entry : *models) {
      if (!entry.is_object()) continue;
      // "id" is read only when "modelId" is absent. An entry with {"modelId":7,"id":"a"} is
      // skipped and does not fall back to "a".
      auto chosen = entry.find("modelId");
      if (chosen == entry.end()) chosen = entry.find("id");
      if (chosen == entry.end() || !chosen->is_string()) continue;
      const auto& id = chosen->get_ref<const std::string&>();
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
  }
  // The walk also enters lists already read, which finds further lists nested in their entries.
  // The entries are not added again, because ids are taken only directly under availableModels.
  for (const auto& [k, member] : value.items()) collect_models(member, out);
}

// An empty cwd means this process's own directory. The error_code overload keeps a deleted or
// unreadable directory from throwing, and "." stands in for it. A POSIX path may hold any bytes
// while JSON text must be UTF-8, hence the conversion.
std::string working_directory(std::string_view cwd) {
  if (!cwd.empty()) return std::string(cwd);
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  if (ec) return ".";
  return text::to_valid_utf8(current.native());
}

}  // namespace

// A chunk is kept whole or dropped whole, never cut. With 3 bytes of room left, a chunk of 3 is
// added, while one of 4 is dropped along with everything after it. The subtraction cannot wrap as
// long as text never exceeds MAX_REPLY_TEXT, so code that adds to text elsewhere must respect that
// limit.
void AgentTextBuf::push_chunk(std::string_view chunk) {
  if (chunk.empty()) return;
  if (!dropping && chunk.size() <= MAX_REPLY_TEXT - text.size()) {
    text.append(chunk);
    return;
  }
  // Later chunks go too, even small ones, so that what is kept has no hole in it.
  dropping = true;
  // collect_agent_text does not reset this flag when it clears the text, so a reply that
  // overflows, is cleared and overflows again is reported once.
  if (!told) {
    told = true;
    std::fputs("acp: the reply text passed 16 MiB; the rest of it is dropped\n", stderr);
  }
}

// Keeps only the message text that follows the last thought or tool update. "Let me look", a tool
// call and then "Done" leave "Done". Updates of another kind or shape are ignored without an
// error, since notifications get no reply.
void collect_agent_text(AgentTextBuf& buf, const nlohmann::json& params) {
  if (!params.is_object()) return;
  auto update = params.find("update");
  if (update == params.end() || !update->is_object()) return;
  auto kind = update->find("sessionUpdate");
  if (kind == update->end() || !kind->is_string()) return;
  const auto& name = kind->get_ref<const std::string&>();
  if (name == "agent_message_chunk") {
    auto content = update->find("content");
    if (content == update->end() || !content->is_object()) return;
    auto chunk = content->find("text");
    if (chunk != content->end() && chunk->is_string()) buf.push_chunk(chunk->get_ref<const std::string&>());
  } else if (name == "agent_thought_chunk" || name.starts_with("tool_")) {
    // A thought sets this flag too, not only a tool update.
    buf.tool_seen = true;
    buf.text.clear();
    // With the text cleared there is no hole to guard against, and the full room is available
    // again. If this stayed set, the final answer after an overlong preamble would be lost.
    buf.dropping = false;
  }
}

// Reads leniently: a bad entry is skipped and the rest are kept. An empty result can mean no list,
// a malformed one or no usable entry, and apply_session_option treats all of these as a missing
// echo.
std::vector<ConfigOption> config_options(const nlohmann::json& value) {
  std::vector<ConfigOption> out;
  if (!value.is_object()) return out;
  auto list = value.find("configOptions");
  if (list == value.end() || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    // Only the id is required. A missing category or current value becomes empty, and an empty
    // values list later means that there is nothing to check a request against.
    ConfigOption option{id->get<std::string>(),
                        string_or_empty(entry, "category"),
                        string_or_empty(entry, "currentValue"),
                        {}};
    auto offered = entry.find("options");
    if (offered != entry.end() && offered->is_array()) {
      for (const auto& choice : *offered) {
        if (!choice.is_object()) continue;
        auto value = choice.find("value");
        if (value != choice.end() && value->is_string()) option.values.push_back(value->get<std::string>());
      }
    }
    out.push_back(std::move(option));
  }
  return out;
}

// Decides without contacting the agent. An ApplyOutcome means no call is needed, an OptionRefusal
// carries the text for the user, and an OptionChange says what to send. The requested value is
// trimmed, so " high " and "high" give the same plan.
OptionPlan plan_option_change(const std::vector<ConfigOption>& options, std::string_view category,
                              std::string_view option_id, std::string_view requested) {
  const std::string_view want = text::trim(requested);
  if (want.empty()) return ApplyOutcome::nothing_requested();
  const ConfigOption* option = find_option(options, category, option_id);
  if (!option) return ApplyOutcome::not_offered();
  // This comes before the check against the offered values, so a value that is already in force is
  // accepted even if the list does not name it.
  if (option->current_value == want) return ApplyOutcome::already_set(std::string(want));
  if (!option->values.empty() &&
      std::find(option->values.begin(), option->values.end(), want) == option->values.end())
    return OptionRefusal{fmt::format("{} {} is not offered by this harness (available: {})", category,
                                     text::quoted(want), join(option->values, ", "))};
  // The id is the option's own, which can differ from option_id when the category matched. The old
  // value goes along for the report of the change.
  return OptionChange{option->id, option->current_value};
}

// The order of the keys outweighs depth, because the whole value is searched for one key before
// the next is tried. {"model":"a","x":{"currentModelId":"b"}} gives "b".
std::optional<std::string> reported_model(const nlohmann::json& value) {
  for (const char* key : {"currentModelId", "currentModel", "modelId", "model"})
    if (auto found = find_string_key(value, key)) return found;
  return std::nullopt;
}

std::vector<std::string> advertised_models(const nlohmann::json& value) {
  std::vector<std::string> out;
  collect_models(value, out);
  return out;
}

// An empty result means no objection, which includes the case where the agent reported no model at
// all. Only the request is trimmed; apart from that the names must match exactly, including case.
std::optional<std::string> verify_model(const ModelProbe& probe) {
  const std::string_view want = text::trim(probe.requested_model);
  if (want.empty() || !probe.reported_model || *probe.reported_model == want) return std::nullopt;
  std::string available;
  if (!probe.advertised_models.empty())
    available = fmt::format(" (available: {})", join(probe.advertised_models, ", "));
  return fmt::format("agent ignored the requested model: asked for {}, running {}{}",
                     text::quoted(probe.requested_model), text::quoted(*probe.reported_model), available);
}

// ---- operations on the client ----

Result<nlohmann::json> Client::initialize(Timeout timeout) {
  // Both file capabilities are declined, in line with answer_server_request, which answers file
  // requests with "method not found".
  nlohmann::json params = {
      {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}}},
      {"clientInfo", {{"name", "quillory-desktop-dogfood"}, {"version", "0.1.0-dogfood"}}},
      {"protocolVersion", 1},
  };
  // One deadline for the request and the notification after it: a probe has no other thread that could
  // close an agent that answers and then stops reading.
  const auto deadline = deadline_after(timeout);
  auto result = call_until("initialize", std::move(params), deadline);
  if (!result) return result;
  // The note has no id, so no answer to it is awaited. It goes out only after a successful reply,
  // and if it cannot be written the handshake fails even though the reply arrived.
  nlohmann::json note = {
      {"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", nlohmann::json::object()}};
  if (auto written = write_until(note, deadline); !written) return std::unexpected(written.error());
  return result;
}

// The empty array is sent explicitly. Sessions from new_session carry no _meta member at all, and
// this is the only difference between the two kinds.
nlohmann::json Client::task_session_meta() {
  return {{"claudeCode", {{"options", {{"settingSources", nlohmann::json::array()}}}}}};
}

Result<NewSession> Client::new_session(std::string_view cwd, const std::vector<McpServer>& servers,
                                       Timeout timeout) {
  return new_session_with_meta(cwd, servers, std::nullopt, timeout);
}

Result<NewSession> Client::new_task_session(std::string_view cwd, const std::vector<McpServer>& servers,
                                            Timeout timeout) {
  return new_session_with_meta(cwd, servers, task_session_meta(), timeout);
}

Result<NewSession> Client::new_session_with_meta(std::string_view cwd, const std::vector<McpServer>& servers,
                                                 std::optional<nlohmann::json> meta, Timeout timeout) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& server : servers) entries.push_back(nlohmann::json(to_json(server)));
  nlohmann::json params = {{"cwd", working_directory(cwd)}, {"mcpServers", std::move(entries)}};
  if (meta) params["_meta"] = std::move(*meta);
  auto result = call("session/new", std::move(params), timeout);
  if (!result) return std::unexpected(result.error());
  // The id is copied out before the reply is moved into the NewSession, so callers get both. A
  // reply without a usable id is an error, because later calls address the session by it.
  std::string id = string_or_empty(*result, "sessionId");
  if (id.empty()) return std::unexpected(AcpError::message("session/new missing sessionId"));
  return NewSession{std::move(id), std::move(*result)};
}

// Returns the agent's reply unexamined. Success here does not show that the value took effect;
// apply_session_option checks that.
Result<nlohmann::json> Client::set_config_option(std::string_view session_id, std::string_view option_id,
                                                 std::string_view value, Timeout timeout) {
  return call("session/set_config_option",
              {{"configId", option_id}, {"sessionId", session_id}, {"value", value}}, timeout);
}

// Plans the change, sends it, then trusts only the configuration the agent sends back. options is
// both input and output: it is replaced once a usable echo arrives, and stays as it was when no
// call is needed, the call fails or the echo is empty.
Result<ApplyOutcome> Client::apply_session_option(std::string_view session_id,
                                                  std::vector<ConfigOption>& options,
                                                  std::string_view category, std::string_view option_id,
                                                  std::string_view requested, Timeout timeout) {
  const std::string want(text::trim(requested));
  OptionPlan plan = plan_option_change(options, category, option_id, want);
  if (auto* refusal = std::get_if<OptionRefusal>(&plan))
    return std::unexpected(AcpError::message(refusal->text));
  if (auto* outcome = std::get_if<ApplyOutcome>(&plan)) return *outcome;
  const OptionChange change = std::get<OptionChange>(plan);

  auto result = set_config_option(session_id, change.option_id, want, timeout);
  if (!result) return std::unexpected(result.error());
  auto echoed = config_options(*result);
  if (echoed.empty())
    return std::unexpected(
        AcpError::message(fmt::format("harness did not echo configOptions after set {}", category)));
  // Replaced before the checks below, so even when they fail the caller's list shows what the
  // session reports. If "high" was asked for and "medium" comes back, the result is an error and
  // options says "medium".
  options = std::move(echoed);
  // Looked up afresh in the new list by the same rule as in the plan, since a changed option may
  // have moved or vanished.
  const ConfigOption* now = find_option(options, category, option_id);
  if (!now)
    return std::unexpected(
        AcpError::message(fmt::format("harness dropped {} from configOptions after set", category)));
  if (now->current_value != want)
    return std::unexpected(
        AcpError::message(fmt::format("harness ignored {}: asked for {}, session reports {}", category,
                                      text::quoted(want), text::quoted(now->current_value))));
  return ApplyOutcome::changed(change.current_value, want);
}

// The reply text arrives in notifications during the call, not in its result. It gathers in one
// buffer per client, so prompts must not overlap on a client: a second one would clear the first
// one's text. The reset has to precede the call, or it could wipe chunks of this reply.
Result<PromptResult> Client::prompt(std::string_view session_id, std::string_view text, Timeout timeout) {
  reset_text();
  nlohmann::json params = {{"prompt", nlohmann::json::array({{{"text", text}, {"type", "text"}}})},
                           {"sessionId", session_id}};
  auto result = call("session/prompt", std::move(params), timeout);
  if (!result) return std::unexpected(result.error());
  PromptResult out;
  // A missing stop reason is left empty and is not an error. The raw result is moved only after
  // this read.
  out.stop_reason = string_or_empty(*result, "stopReason");
  out.text = text_snapshot().text;
  out.raw = std::move(*result);
  return out;
}

}  // namespace quillory::acp
