/*
 * Binds the JSON records of the runtime API to C++ structs and builds the two reports as JSON.
 * Each from_json hands its text to json::decode, and the json_read overloads say which keys fill
 * which members. The records nest: a Task holds a TaskSelection, a Runtime holds SessionRequests,
 * and these hold a CloudProvenance. The to_json methods share nothing with the readers; they
 * decide which empty members are left out.
 */
#include "cloud/runtimeapi_records.h"

#include "base/text.h"

namespace quillory::runtimeapi {

// The three names fill one member and count as one key, so {"quote":"a","text":"b"} is refused as
// a duplicate of `text`.
json::Status json_read(json::Reader& r, const json::Node& n, TaskSelection& out) {
  return json::Fields("struct TaskSelection")
      .or_array()
      .optional("text", out.text)
      .alias("quote")
      .alias("selected_text")
      .optional("component_id", out.component_id)
      .optional("anchor_id", out.anchor_id)
      .optional("version_id", out.version_id)
      .read(r, n);
}

// The member's type decides what null does: it leaves a std::optional such as runtime_id empty,
// but fails the read for a plain string or for generation. An absent key keeps the member's
// default, so generation stays 0.
json::Status json_read(json::Reader& r, const json::Node& n, Task& out) {
  return json::Fields("struct Task")
      .or_array()
      .required("task_id", out.task_id)
      .optional("runtime_id", out.runtime_id)
      .optional("document_id", out.document_id)
      .optional("thread_id", out.thread_id)
      .optional("agent_id", out.agent_id)
      .optional("kind", out.kind)
      .optional("status", out.status)
      .optional("prompt", out.prompt)
      .optional("base_version_id", out.base_version_id)
      .optional("generation", out.generation)
      .optional("claim_token", out.claim_token)
      .optional("mcp_credential", out.mcp_credential)
      .optional("progress", out.progress)
      .optional("result", out.result)
      .optional("outcome", out.outcome)
      .optional("error_message", out.error_message)
      .optional("expires_at", out.expires_at)
      .optional("created_at", out.created_at)
      .optional("selection", out.selection)
      .optional("selection_text", out.selection_text)
      .optional("chat_history", out.chat_history)
      .read(r, n);
}

// No key is required, so {} reads as empty strings and null context_refs.
json::Status json_read(json::Reader& r, const json::Node& n, CloudProvenance& out) {
  return json::Fields("struct CloudProvenance")
      .or_array()
      .optional("session_handle", out.session_handle)
      .optional("harness_family", out.harness_family)
      .optional("agent_id", out.agent_id)
      .optional("depth", out.depth)
      .optional("context_refs", out.context_refs)
      .optional("source", out.source)
      .read(r, n);
}

// A request without document_id fails, and the Runtime around it with it.
json::Status json_read(json::Reader& r, const json::Node& n, SessionRequest& out) {
  return json::Fields("struct SessionRequest")
      .or_array()
      .required("document_id", out.document_id)
      .optional("requested_at", out.requested_at)
      .optional("provenance", out.provenance)
      .read(r, n);
}

// An absent session_requests leaves the vector empty; null is an error.
json::Status json_read(json::Reader& r, const json::Node& n, Runtime& out) {
  return json::Fields("struct Runtime")
      .or_array()
      .required("runtime_id", out.runtime_id)
      .optional("display_name", out.display_name)
      .optional("hostname", out.hostname)
      .optional("last_seen_at", out.last_seen_at)
      .optional("created_at", out.created_at)
      .optional("session_requests", out.session_requests)
      .read(r, n);
}

std::expected<TaskSelection, json::Error> TaskSelection::from_json(std::string_view text) {
  return json::decode<TaskSelection>(text);
}

// Trims on each call and leaves the member as received. Inner line breaks stay: "  q\nx  " gives
// "q\nx".
std::string TaskSelection::body() const {
  return std::string(text::trim(text));
}

std::expected<Task, json::Error> Task::from_json(std::string_view text) {
  return json::decode<Task>(text);
}

std::expected<Runtime, json::Error> Runtime::from_json(std::string_view text) {
  return json::decode<Runtime>(text);
}

// An empty depth is still written here, as "".
nlohmann::json SessionReport::to_json() const {
  // The braces make an object only while every element is a pair that starts with a string; any
  // other element would turn the whole into an array.
  nlohmann::json out = {{"document_id", document_id}, {"depth", depth}, {"context_refs", context_refs}};
  if (!session_handle.empty()) out["session_handle"] = session_handle;
  if (!agent_id.empty()) out["agent_id"] = agent_id;
  return out;
}

// Unlike in SessionReport, an empty depth is left out; null context_refs are still written.
nlohmann::json ProvenanceReport::to_json() const {
  nlohmann::json out = {{"document_id", document_id}, {"context_refs", context_refs}};
  if (!session_handle.empty()) out["session_handle"] = session_handle;
  if (!harness_family.empty()) out["harness_family"] = harness_family;
  if (!agent_id.empty()) out["agent_id"] = agent_id;
  if (!depth.empty()) out["depth"] = depth;
  return out;
}

}  // namespace quillory::runtimeapi
