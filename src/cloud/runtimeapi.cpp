#include "cloud/runtimeapi.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/text.h"
#include "cloud/runtimeapi_redact.h"
#include "state/auth_base_url.h"

namespace quillory::runtimeapi {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

template <class T>
std::expected<T, RuntimeError> required(std::expected<Reply<T>, RuntimeError> reply,
                                        std::string_view empty_text) {
  if (!reply) return std::unexpected(reply.error());
  if (!reply->value) return std::unexpected(RuntimeError::message(std::string(empty_text)));
  return std::move(*reply->value);
}

}  // namespace

std::string path_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (is_unreserved(c))
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::expected<std::string, RuntimeError> encode_path_segment(std::string_view id) {
  const std::string_view trimmed = text::trim(id);
  bool control = false;
  for (unsigned char c : trimmed) control = control || c < 0x20 || c == 0x7f;
  if (trimmed.empty() || trimmed.size() > 128 || control)
    return std::unexpected(RuntimeError::message("agent id must be 1-128 printable bytes"));
  return path_id(trimmed);
}

Client Client::make(std::string_view base_url, std::string_view access_token) {
  Client c;
  if (auto refusal = auth::validate_base_url(base_url, false)) {
    std::fprintf(
        stderr,
        "runtimeapi: refused invalid base_url (base_url: %s); client disabled (empty base, no token)\n",
        refusal->c_str());
    return c;
  }
  c.base_ = base_url;
  c.token_ = access_token;
  return c;
}

std::string Client::base() const {
  std::string_view b = base_;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b);
}

std::string Client::fmt_decode(std::string_view path, std::string_view error) {
  return fmt::format("decode {}: {}", path, error);
}

std::expected<Client::Raw, RuntimeError> Client::send(std::string_view method, std::string_view path,
                                                      const std::optional<nlohmann::json>& body,
                                                      std::stop_token stop) const {
  if (base_.empty())
    return std::unexpected(RuntimeError::message("runtimeapi client disabled: invalid or empty base_url"));
  if (token_.empty()) return std::unexpected(RuntimeError::message("runtimeapi client has no access token"));

  http_util::Request request;
  request.method = std::string(method);
  request.url = base() + std::string(path);
  request.headers = {{"Authorization", "Bearer " + token_}, {"Accept", "application/json"}};
  request.stop = std::move(stop);
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::to_wire(*body);
  }
  auto response = http_.send(std::move(request));
  if (!response) return std::unexpected(RuntimeError::http(response.error().text));
  const int status = response->status();
  auto text = http_util::limited_text(std::move(*response));
  if (!text) return std::unexpected(RuntimeError::message(text.error().text));

  Raw raw{static_cast<std::uint16_t>(status), std::nullopt};
  if (status == 204) return raw;
  if (status < 200 || status > 299) {
    auto parsed = json::parse(*text);
    if (parsed && parsed->kind == json::Kind::Object) {
      // The last "error" member wins, as for any repeated key of a generic value.
      const json::Node* error = nullptr;
      for (const auto& m : parsed->members)
        if (m.key == "error") error = &m.value;
      if (error && error->kind == json::Kind::String && !error->string.empty()) {
        auto refused =
            RuntimeError::message(fmt::format("{} {}: {}", method, path, http_util::one_line(error->string)));
        refused.status = status;
        return std::unexpected(std::move(refused));
      }
    }
    auto refused = RuntimeError::message(fmt::format("{} {}: status {}", method, path, status));
    refused.status = status;
    return std::unexpected(std::move(refused));
  }
  if (!text->empty()) raw.body = std::move(*text);
  return raw;
}

std::expected<Runtime, RuntimeError> Client::heartbeat_body(
    std::string_view runtime_id, const std::optional<std::vector<SessionReport>>& sessions,
    const std::optional<std::vector<ProvenanceReport>>& provenance,
    const std::optional<std::vector<agent_profiles::AgentIdentity>>& agents, bool going_offline,
    std::stop_token stop) const {
  nlohmann::json body = nlohmann::json::object();
  if (going_offline) {
    body["agents"] = nlohmann::json::array();
    body["sessions"] = nlohmann::json::array();
    body["going_offline"] = true;
  } else {
    if (agents) {
      body["agents"] = nlohmann::json::array();
      for (const auto& a : *agents) body["agents"].push_back(a.to_json());
    }
    if (sessions) {
      body["sessions"] = nlohmann::json::array();
      for (const auto& s : *sessions) body["sessions"].push_back(s.to_json());
    }
  }
  if (provenance) {
    body["provenance"] = nlohmann::json::array();
    for (const auto& p : *provenance) body["provenance"].push_back(p.to_json());
  }
  const std::string path = fmt::format("/agent-runtime/v1/runtimes/{}/heartbeat", path_id(runtime_id));
  return required(do_json<Runtime>("POST", path, body, std::move(stop)), "empty heartbeat response");
}

std::expected<Runtime, RuntimeError> Client::go_offline(std::string_view runtime_id,
                                                        std::stop_token stop) const {
  return heartbeat_body(runtime_id, std::vector<SessionReport>{}, std::nullopt,
                        std::vector<agent_profiles::AgentIdentity>{}, true, std::move(stop));
}

std::expected<Task, RuntimeError> Client::start(std::string_view task_id, std::string_view runtime_id,
                                                std::string_view claim_token, std::stop_token stop) const {
  nlohmann::json body = {{"claim_token", claim_token}, {"runtime_id", runtime_id}};
  const std::string path = fmt::format("/agent-runtime/v1/tasks/{}/start", path_id(task_id));
  return required(do_json<Task>("POST", path, body, std::move(stop)), "empty start response");
}

std::expected<Task, RuntimeError> Client::progress(std::string_view task_id, std::string_view runtime_id,
                                                   std::string_view claim_token, const nlohmann::json& report,
                                                   std::stop_token stop) const {
  nlohmann::json body = {{"claim_token", claim_token}, {"progress", report}, {"runtime_id", runtime_id}};
  const std::string path = fmt::format("/agent-runtime/v1/tasks/{}/progress", path_id(task_id));
  return required(do_json<Task>("POST", path, body, std::move(stop)), "empty progress response");
}

std::expected<Task, RuntimeError> Client::complete(std::string_view task_id, std::string_view runtime_id,
                                                   std::string_view claim_token, std::string_view status,
                                                   const nlohmann::json& result, std::string_view error,
                                                   std::stop_token stop) const {
  const bool completed = status == "completed";
  nlohmann::json body = {
      {"claim_token", claim_token},
      {"error_message", completed ? std::string() : sanitize_completion_error(error)},
      {"result", completed ? sanitize_success_result(result) : sanitize_failure_result(result)},
      {"runtime_id", runtime_id},
      {"status", status},
  };
  const std::string path = fmt::format("/agent-runtime/v1/tasks/{}/complete", path_id(task_id));
  return required(do_json<Task>("POST", path, body, std::move(stop)), "empty complete response");
}

std::expected<void, RuntimeError> Client::delete_agent(std::string_view cloud_agent_id,
                                                       std::stop_token stop) const {
  auto segment = encode_path_segment(cloud_agent_id);
  if (!segment) return std::unexpected(segment.error());
  auto reply = do_json<nlohmann::json>("DELETE", "/agent-runtime/v1/agents/" + *segment, std::nullopt,
                                       std::move(stop));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace quillory::runtimeapi
