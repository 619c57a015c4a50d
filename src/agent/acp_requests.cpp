// Requests the agent sends to us. Only permission requests are served; the client offers the agent no
// file system or terminal, so everything else is "method not found".
#include <array>

#include "agent/acp.h"
#include "agent/execution_policy.h"

namespace quillory::acp {
namespace {

const std::string* string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// An id an agent uses for a one-time allowance when it does not say the kind: nothing that sounds like a
// lasting grant or a refusal, and one of a few plain spellings of "allow once".
bool reads_as_allow_once(const std::string& option_id) {
  const std::string id = ascii_lower(option_id);
  static constexpr std::array<std::string_view, 8> LASTING_OR_NEGATIVE = {
      "always", "disallow", "deny", "reject", "cancel", "session", "forever", "permanent"};
  for (auto word : LASTING_OR_NEGATIVE)
    if (id.find(word) != std::string::npos) return false;
  if (id == "once" || id == "allow" || id == "allowonce" || id == "allow_once" || id == "allow-once")
    return true;
  return id.size() >= 11 && (id.ends_with("_allow_once") || id.ends_with("-allow-once"));
}

nlohmann::json selected(const std::string& option_id) {
  return {{"outcome", {{"optionId", option_id}, {"outcome", "selected"}}}};
}

nlohmann::json cancelled() {
  return {{"outcome", {{"outcome", "cancelled"}}}};
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

nlohmann::json reply_permission_allow_once_only(const std::optional<nlohmann::json>& params) {
  static const nlohmann::json no_options = nlohmann::json::array();
  const nlohmann::json* options = &no_options;
  if (params && params->is_object()) {
    auto it = params->find("options");
    if (it != params->end() && it->is_array()) options = &*it;
  }

  for (const auto& option : *options) {
    if (!option.is_object()) continue;
    const std::string* kind = string_member(option, "kind");
    const std::string* id = string_member(option, "optionId");
    if (kind && *kind == "allow_once" && id && !id->empty()) return selected(*id);
  }
  for (const auto& option : *options) {
    if (!option.is_object()) continue;
    const std::string* kind = string_member(option, "kind");
    if (kind && (*kind == "reject_once" || *kind == "reject_always" || *kind == "allow_always")) continue;
    const std::string* id = string_member(option, "optionId");
    if (id && !id->empty() && reads_as_allow_once(*id)) return selected(*id);
  }
  return cancelled();
}

std::optional<nlohmann::json> answer_server_request(const RpcMsg& request,
                                                    const execution_policy::ExecutionPolicy* policy) {
  // A request we cannot address an answer to gets none.
  if (!request.id || !request.id->is_number_integer()) return std::nullopt;
  const std::string method = request.method.value_or("");
  if (method == "session/request_permission") {
    nlohmann::json result = policy ? execution_policy::reply_permission_with_policy(*policy, request.params)
                                   : reply_permission_allow_once_only(request.params);
    return nlohmann::json{{"id", *request.id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
  }
  return nlohmann::json{{"error", {{"code", -32601}, {"message", "Method not found: " + method}}},
                        {"id", *request.id},
                        {"jsonrpc", "2.0"}};
}

}  // namespace quillory::acp

namespace quillory::execution_policy {

nlohmann::json reply_permission_with_policy(const ExecutionPolicy& policy,
                                            const std::optional<nlohmann::json>& params) {
  if (decide_permission(policy, params)) return {{"outcome", {{"outcome", "cancelled"}}}};
  return acp::reply_permission_allow_once_only(params);
}

}  // namespace quillory::execution_policy
