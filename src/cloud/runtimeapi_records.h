// The JSON records of the cloud's runtime API: what the cloud sends (tasks, this runtime's registration
// and the session requests inside it) and the session and provenance reports the presence heartbeat sends.
// Readers are lenient about which keys are present and strict about their types; a bad nested value fails
// the whole reply.
#pragma once
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "base/json.h"

namespace quillory::runtimeapi {

struct TaskSelection {
  std::string text;  // also read from "quote" or "selected_text"
  std::optional<std::string> component_id;
  std::optional<std::string> anchor_id;
  std::optional<std::string> version_id;

  static std::expected<TaskSelection, json::Error> from_json(std::string_view text);
  // The text without surrounding white space.
  std::string body() const;
};

struct Task {
  std::string task_id;
  std::optional<std::string> runtime_id;
  std::string document_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> kind;
  std::string status;
  std::string prompt;
  std::optional<std::string> base_version_id;
  std::int64_t generation = 0;
  std::optional<std::string> claim_token;
  std::optional<std::string> mcp_credential;
  std::optional<nlohmann::json> progress;
  std::optional<nlohmann::json> result;
  std::string outcome;
  std::optional<std::string> error_message;
  std::optional<datetime::Time> expires_at;
  std::optional<datetime::Time> created_at;
  std::optional<TaskSelection> selection;
  std::optional<std::string> selection_text;
  std::optional<nlohmann::json> chat_history;

  static std::expected<Task, json::Error> from_json(std::string_view text);
};

struct CloudProvenance {
  std::string session_handle;
  std::string harness_family;
  std::string agent_id;
  std::string depth;
  nlohmann::json context_refs;  // kept as given, null included
  std::string source;
};

struct SessionRequest {
  std::string document_id;
  std::optional<datetime::Time> requested_at;
  std::optional<CloudProvenance> provenance;
};

struct Runtime {
  std::string runtime_id;
  std::string display_name;
  std::string hostname;
  std::optional<datetime::Time> last_seen_at;
  std::optional<datetime::Time> created_at;
  std::vector<SessionRequest> session_requests;

  static std::expected<Runtime, json::Error> from_json(std::string_view text);
};

// A live or requested document session for the heartbeat's "sessions" list.
struct SessionReport {
  std::string document_id;
  std::string depth;
  std::string session_handle;
  std::string agent_id;
  nlohmann::json context_refs;

  nlohmann::json to_json() const;
};

// The provenance of a session this runtime ran, for the heartbeat's "provenance" list.
struct ProvenanceReport {
  std::string document_id;
  std::string session_handle;
  std::string harness_family;
  std::string agent_id;
  std::string depth;
  nlohmann::json context_refs;

  nlohmann::json to_json() const;
};

json::Status json_read(json::Reader& r, const json::Node& n, TaskSelection& out);
json::Status json_read(json::Reader& r, const json::Node& n, Task& out);
json::Status json_read(json::Reader& r, const json::Node& n, CloudProvenance& out);
json::Status json_read(json::Reader& r, const json::Node& n, SessionRequest& out);
json::Status json_read(json::Reader& r, const json::Node& n, Runtime& out);

}  // namespace quillory::runtimeapi
