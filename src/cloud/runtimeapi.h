// The client of the cloud's runtime API: registration, presence heartbeats, claiming and reporting on
// tasks, enqueueing and removing published agents. One authorised JSON request per call on the shared HTTP
// client; no retries, no token refresh, no state: those belong to the callers.
#pragma once
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cloud/agent_profiles_identity.h"
#include "cloud/cloud_error.h"
#include "cloud/http_util.h"
#include "cloud/runtimeapi_records.h"

namespace quillory::runtimeapi {

struct RuntimeErrorTag;
// "http: {}", "json: {}", or the message itself.
using RuntimeError = cloud_error::Error<RuntimeErrorTag>;

template <class T>
struct Reply {
  std::uint16_t status = 0;
  std::optional<T> value;  // absent for 204 and for an empty 2xx body
};

// Percent-encodes one identifier as a path segment: trimmed, 1-128 printable bytes, unreserved bytes kept.
std::expected<std::string, RuntimeError> encode_path_segment(std::string_view id);

class Client {
 public:
  // A base URL that fails the strict check gives a disabled client (and one line on stderr).
  static Client make(std::string_view base_url, std::string_view access_token);

  // The base URL without trailing slashes.
  std::string base() const;
  bool disabled() const { return base_.empty(); }
  // The bearer sent with every request (a run hands it on to the quit path with its claim).
  const std::string& access_token() const { return token_; }

  // One request to `path` (beginning "/agent-runtime/v1/"), the reply decoded as T (a record of the
  // runtime API, or nlohmann::json for any value). Every call takes an optional stop token: once it is
  // requested the request is cancelled wherever it is and the call fails with "http: cancelled".
  template <class T>
  std::expected<Reply<T>, RuntimeError> do_json(std::string_view method, std::string_view path,
                                                const std::optional<nlohmann::json>& body,
                                                std::stop_token stop = {}) const {
    auto raw = send(method, path, body, std::move(stop));
    if (!raw) return std::unexpected(raw.error());
    Reply<T> reply{raw->status, std::nullopt};
    if (!raw->body) return reply;
    auto value = json::decode<T>(*raw->body);
    if (!value) return std::unexpected(RuntimeError::message(fmt_decode(path, value.error().text)));
    reply.value = std::move(*value);
    return reply;
  }

  std::expected<Runtime, RuntimeError> heartbeat_body(
      std::string_view runtime_id, const std::optional<std::vector<SessionReport>>& sessions,
      const std::optional<std::vector<ProvenanceReport>>& provenance,
      const std::optional<std::vector<agent_profiles::AgentIdentity>>& agents, bool going_offline,
      std::stop_token stop = {}) const;
  std::expected<Runtime, RuntimeError> go_offline(std::string_view runtime_id,
                                                  std::stop_token stop = {}) const;
  std::expected<Task, RuntimeError> start(std::string_view task_id, std::string_view runtime_id,
                                          std::string_view claim_token, std::stop_token stop = {}) const;
  std::expected<Task, RuntimeError> progress(std::string_view task_id, std::string_view runtime_id,
                                             std::string_view claim_token, const nlohmann::json& report,
                                             std::stop_token stop = {}) const;
  std::expected<Task, RuntimeError> complete(std::string_view task_id, std::string_view runtime_id,
                                             std::string_view claim_token, std::string_view status,
                                             const nlohmann::json& result, std::string_view error,
                                             std::stop_token stop = {}) const;
  std::expected<void, RuntimeError> delete_agent(std::string_view cloud_agent_id,
                                                 std::stop_token stop = {}) const;

 private:
  struct Raw {
    std::uint16_t status = 0;
    std::optional<std::string> body;  // absent: no value to decode
  };
  std::expected<Raw, RuntimeError> send(std::string_view method, std::string_view path,
                                        const std::optional<nlohmann::json>& body,
                                        std::stop_token stop) const;
  static std::string fmt_decode(std::string_view path, std::string_view error);

  std::string base_;
  std::string token_;
  http_util::Client http_ = http_util::shared_client();
};

// A cloud id put into a request path: every byte but the unreserved ones percent-encoded, so an id can
// never change which endpoint receives the credentials.
std::string path_id(std::string_view id);

}  // namespace quillory::runtimeapi
