// What the system remembers of the last agent session on each cloud document: its handle, its depth and
// the context it relied on, kept in `document_sessions.json` in the state directory. The worker plans each
// document turn from it and records the session after the turn; the command line's document commands
// record theirs too. Every read and every read-modify-write holds this process's STORE_LOCK and then the
// file lock shared with the other processes of the machine, so no record is lost to a concurrent writer.
//
// Above the store sit the session reports of the presence heartbeat: LIVE, the report of each running
// document task, and OPEN, a report for each document the cloud asked about in its last heartbeat reply.
// Local paths and working directories never leave the machine in a report that is sent.
#pragma once
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "base/json.h"
#include "cloud/runtimeapi_records.h"
#include "state/file_lock_store.h"

namespace quillory::doc_sessions {

template <class T>
using Result = std::expected<T, std::string>;  // errors are one line of text

struct ContextRefs {
  std::string cwd;
  std::vector<std::string> mcp;
  std::vector<std::string> paths;

  // Always all three keys: {"cwd": "...", "mcp": [...], "paths": [...]}.
  nlohmann::ordered_json to_json() const;
  // Strings only: a "cwd" that is not a string, and array elements that are not, count as absent.
  static ContextRefs from_json(const nlohmann::json& value);

  bool operator==(const ContextRefs&) const = default;
};

struct DocumentSessionRecord {
  std::string document_id;
  std::string session_handle;  // empty: none
  std::string depth = "document_only";
  ContextRefs context_refs;
  std::optional<datetime::Time> updated_at;

  // Whether the session's resources are still on this machine: an existing working directory, an
  // existing path, or an MCP server (other than the system's own) that some local profile allows.
  bool assert_accessible_rebuild() const;

  bool operator==(const DocumentSessionRecord&) const = default;
};

struct StoreFile {
  std::map<std::string, DocumentSessionRecord> sessions;  // by trimmed document id
};

struct TurnPlan {
  std::string depth;
  std::string cwd;
  ContextRefs context_refs;
  std::string session_handle;

  bool operator==(const TurnPlan&) const = default;
};

json::Status json_read(json::Reader& r, const json::Node& n, ContextRefs& out);
json::Status json_read(json::Reader& r, const json::Node& n, DocumentSessionRecord& out);
json::Status json_read(json::Reader& r, const json::Node& n, StoreFile& out);
// The file forms: empty parts left out.
nlohmann::ordered_json to_file_json(const DocumentSessionRecord& record);
nlohmann::ordered_json to_file_json(const StoreFile& store);

// "document_only".
std::string default_depth();
// The trimmed text when it is "full_resume" or "rebuild_with_resources", else "document_only".
std::string normalize_depth(std::string_view depth);
// Keeps the MCP names that look like server names and do not look like secrets; cwd and paths unchanged.
nlohmann::json sanitize_context_refs(const nlohmann::json& value);

// ---- the store ----

// This process's store mutex, always taken before the file lock; a transaction ended by an exception
// poisons the store in this process.
using StoreLock = file_lock::StoreLock;
extern StoreLock STORE_LOCK;
// Both locks of the store. Releasing drops the file lock first, then STORE_LOCK.
using StoreGuard = file_lock::StoreGuard;

// config::dir() / "document_sessions.json".
Result<std::filesystem::path> store_path();
Result<StoreGuard> lock_store();
// A missing file is an empty store; an empty or unparsable one is an error.
Result<StoreFile> load_store();
// A copy of the document's record; none for a blank id (without touching the file).
Result<std::optional<DocumentSessionRecord>> get(std::string_view document_id);
// Replaces the document's whole record; the id is trimmed, the depth normalised, the MCP names filtered
// and `updated_at` set to now. An unparsable store is refused and left as it is.
Result<void> upsert(const DocumentSessionRecord& record);
// The record after a turn: the given names first, then the stored ones not among them; the stored paths
// kept; an empty working directory keeps the stored one.
Result<void> remember_after_session(std::string_view document_id, std::string_view session_handle,
                                    std::string_view depth, std::string_view cwd,
                                    const std::vector<std::string>& mcp);
// Never fails: a store that cannot be read plans like a document without a record.
TurnPlan plan_next_turn(std::string_view document_id, std::string_view default_cwd);

// ---- live and open session reports ----

struct LiveTaskReport {
  std::string task_id;  // trimmed
  runtimeapi::SessionReport report;
};

// A table of one process, guarded by its own mutex; never held across a call to the store.
template <class Value>
struct Table {
  std::mutex mutex;
  std::map<std::string, Value> entries;
};
extern Table<LiveTaskReport> LIVE;             // by trimmed task id
extern Table<runtimeapi::SessionReport> OPEN;  // by trimmed document id

runtimeapi::SessionReport report_from_parts_for_agent(std::string_view document_id, std::string_view agent_id,
                                                      std::string_view depth, std::string_view session_handle,
                                                      const ContextRefs& refs);
void set_live_for_task(std::string_view task_id, runtimeapi::SessionReport report);
void clear_live_for_task(std::string_view task_id);
// Removes the entries of that task id and those whose report names that document.
void clear_live(std::string_view task_or_document_id);
void clear_all_live();
// Replaces OPEN by a report for each requested document, planned from the store.
void sync_open_requests(const std::vector<std::string>& document_ids, std::string_view default_cwd);
// Merges what the cloud states about a document's session into the store; failures are dropped.
void merge_cloud_provenance(std::string_view document_id, std::string_view session_handle,
                            std::string_view depth, const std::vector<std::string>& mcp);
// One report per document (a running task's before an open request's), sorted by document id.
std::vector<runtimeapi::SessionReport> live_reports();
// The form that leaves the machine: no working directory, no paths, only filtered MCP names.
std::vector<runtimeapi::SessionReport> to_runtime_sessions(
    const std::vector<runtimeapi::SessionReport>& reports);

}  // namespace quillory::doc_sessions
