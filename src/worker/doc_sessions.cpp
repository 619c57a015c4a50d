/*
 * Keeps one record per document in a JSON file and turns it into the plan for that document's next
 * agent turn. A lookup takes the guard from lock_store for one read; a change goes through
 * replace_record, which holds it across load_unlocked, the new record and save_unlocked. upsert
 * and remember_after_session differ only in the record they hand over, since trimming, normalising
 * and filtering happen in that shared step. plan_next_turn works on a copy from get and looks at
 * the disk and the local profiles after the locks are released. Failures travel back as text,
 * except that planning falls back to defaults.
 */
#include "worker/doc_sessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <utility>

#include "agent/acp.h"
#include "base/fsutil.h"
#include "base/text.h"
#include "profiles/agent_profiles.h"
#include "state/config.h"
#include "state/config_stores.h"

namespace quillory::doc_sessions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view OWN_MCP_SERVER = "quillory";

// Explicit ASCII ranges keep the answer independent of the locale and refuse the bytes of
// multi-byte UTF-8 characters.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// A server name, and not one that names a credential: such names end up in reports sent to the cloud.
bool is_reportable_mcp_name(std::string_view name) {
  // Only a view is trimmed: " files " passes and the caller keeps it with its spaces, so
  // assert_accessible_rebuild trims again before comparing.
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty() || trimmed.size() > 64) return false;
  if (!std::all_of(trimmed.begin(), trimmed.end(), is_name_char)) return false;
  if (trimmed.front() == '-' || trimmed.front() == '.' || trimmed.front() == '_') return false;
  // The words are sought anywhere in the lowercased name, so "GitHub-OAuth" is refused for "auth",
  // and so is a harmless "author-notes".
  const std::string lower = acp::ascii_lower(trimmed);
  for (auto word : {"token", "secret", "password", "credential", "auth"})
    if (lower.find(word) != std::string::npos) return false;
  return true;
}

// The error_code overload does not throw; a path that cannot be examined counts as no directory.
bool is_directory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Exact, case-sensitive comparison. Profiles that cannot be listed count as allowing nothing, so a
// failure here can only make a plan more modest.
bool allowed_by_some_profile(std::string_view name) {
  auto profiles = agent_profiles::list();
  if (!profiles) return false;
  for (const auto& profile : *profiles)
    for (const auto& allowed : profile.mcp.allow)
      if (allowed == name) return true;
  return false;
}

// The caller must hold the guard. The directory is ensured first, because on a first save it may
// not exist yet; mode 0600 leaves the file to its owner alone.
Result<void> save_unlocked(const StoreFile& store) {
  auto dir = config::dir();
  if (!dir) return std::unexpected(dir.error().text());
  if (auto made = fsutil::ensure_private_dir(*dir); !made) return std::unexpected(made.error().text);
  // Synced before and after the rename: a torn store would refuse every later upsert until repaired.
  auto written = fsutil::replace_file(
      *dir / config::DOCUMENT_SESSIONS_FILES.file, json::to_pretty(to_file_json(store)),
      {.temp_stem = std::string(config::DOCUMENT_SESSIONS_FILES.temp_stem), .mode = 0600, .sync = true});
  if (!written) return std::unexpected(written.error().text);
  return {};
}

// The caller must hold the guard; code already inside a transaction calls this and not load_store,
// which would try to take the locks again.
Result<StoreFile> load_unlocked() {
  auto path = store_path();
  if (!path) return std::unexpected(path.error());
  auto content = fsutil::read_file(*path);
  if (!content) return std::unexpected(content.error().text);
  // This tests the optional, not the text: a file of zero bytes goes on to the decoder and fails
  // there.
  if (!*content) return StoreFile{};
  if (!text::is_valid_utf8(**content))
    return std::unexpected(fmt::format("cannot read {}: stream did not contain valid UTF-8", path->string()));
  auto store = json::decode<StoreFile>(**content);
  if (!store) return std::unexpected(store.error().text);
  return std::move(*store);
}

}  // namespace

// ---- records ----

nlohmann::ordered_json ContextRefs::to_json() const {
  nlohmann::ordered_json out;
  out["cwd"] = cwd;
  out["mcp"] = mcp;
  out["paths"] = paths;
  return out;
}

// The lenient reader for JSON already in memory, where json_read can fail: {"cwd": 5, "mcp": ["a",
// 7]} gives an empty cwd and mcp ["a"].
ContextRefs ContextRefs::from_json(const nlohmann::json& value) {
  ContextRefs out;
  if (!value.is_object()) return out;
  if (auto it = value.find("cwd"); it != value.end() && it->is_string()) out.cwd = it->get<std::string>();
  auto strings = [&](const char* key, std::vector<std::string>& to) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_array()) return;
    for (const auto& element : *it)
      if (element.is_string()) to.push_back(element.get<std::string>());
  };
  strings("mcp", out.mcp);
  strings("paths", out.paths);
  return out;
}

json::Status json_read(json::Reader& r, const json::Node& n, ContextRefs& out) {
  return json::Fields("struct ContextRefs")
      .optional("cwd", out.cwd)
      .optional("mcp", out.mcp)
      .optional("paths", out.paths)
      .read(r, n);
}

json::Status json_read(json::Reader& r, const json::Node& n, DocumentSessionRecord& out) {
  return json::Fields("struct DocumentSessionRecord")
      .required("document_id", out.document_id)
      .optional("session_handle", out.session_handle)
      .optional("depth", out.depth)
      .optional("context_refs", out.context_refs)
      .optional("updated_at", out.updated_at)
      .read(r, n);
}

namespace {

// `sessions` is a map keyed by document id; a repeated id keeps its last record, as any JSON map does.
struct SessionMap {
  std::map<std::string, DocumentSessionRecord> entries;
};

// One unreadable record fails the whole map, so a later save cannot silently drop it. Lookups go
// by the map key; the document_id inside the record is not compared with it.
json::Status json_read(json::Reader& r, const json::Node& n, SessionMap& out) {
  if (n.kind != json::Kind::Object) return std::unexpected(r.invalid_type(n, "a map"));
  for (const auto& m : n.members) {
    r.push_key(m.key);
    // A fresh record for each member, so a field missing here cannot take its value from the
    // member before.
    DocumentSessionRecord record;
    auto read = json_read(r, m.value, record);
    // Popped before the result is tested, so the reader's key path stays balanced on the failing
    // return too.
    r.pop();
    if (!read) return read;
    out.entries[m.key] = std::move(record);
  }
  return {};
}

}  // namespace

json::Status json_read(json::Reader& r, const json::Node& n, StoreFile& out) {
  SessionMap sessions;
  auto s = json::Fields("struct StoreFile").optional("sessions", sessions).read(r, n);
  if (!s) return s;
  // Assigned only after a successful read, so a failure leaves the caller's store untouched.
  out.sessions = std::move(sessions.entries);
  return {};
}

nlohmann::ordered_json to_file_json(const DocumentSessionRecord& record) {
  nlohmann::ordered_json out;
  out["document_id"] = record.document_id;
  if (!record.session_handle.empty()) out["session_handle"] = record.session_handle;
  out["depth"] = record.depth;
  // An explicit object, because a default-constructed JSON value is null: a record without any
  // references is written with "context_refs": {}.
  nlohmann::ordered_json refs = nlohmann::ordered_json::object();
  if (!record.context_refs.cwd.empty()) refs["cwd"] = record.context_refs.cwd;
  if (!record.context_refs.mcp.empty()) refs["mcp"] = record.context_refs.mcp;
  if (!record.context_refs.paths.empty()) refs["paths"] = record.context_refs.paths;
  out["context_refs"] = std::move(refs);
  if (record.updated_at) out["updated_at"] = datetime::format_rfc3339(*record.updated_at);
  return out;
}

nlohmann::ordered_json to_file_json(const StoreFile& store) {
  // Explicit for the same reason: an empty store must be written as {}, as the reader of the
  // session map accepts only an object.
  nlohmann::ordered_json sessions = nlohmann::ordered_json::object();
  for (const auto& [id, record] : store.sessions) sessions[id] = to_file_json(record);
  nlohmann::ordered_json out;
  out["sessions"] = std::move(sessions);
  return out;
}

std::string default_depth() {
  return "document_only";
}

// The match is case-sensitive, so " full_resume " is kept as "full_resume" while "Full_Resume"
// becomes the default.
std::string normalize_depth(std::string_view depth) {
  const std::string_view trimmed = text::trim(depth);
  if (trimmed == "rebuild_with_resources" || trimmed == "full_resume") return std::string(trimmed);
  return default_depth();
}

// The round trip through ContextRefs also drops unknown keys and elements that are not strings,
// and the result has all three keys even when the input is not an object.
nlohmann::json sanitize_context_refs(const nlohmann::json& value) {
  ContextRefs refs = ContextRefs::from_json(value);
  std::erase_if(refs.mcp, [](const std::string& name) { return !is_reportable_mcp_name(name); });
  return refs.to_json();
}

// One surviving resource is enough. The file checks come first, so the profiles are listed only
// when neither the directory nor a path settles it.
bool DocumentSessionRecord::assert_accessible_rebuild() const {
  if (!text::trim(context_refs.cwd).empty() && is_directory(context_refs.cwd)) return true;
  for (const auto& path : context_refs.paths)
    if (!text::trim(path).empty() && exists(path)) return true;
  for (const auto& name : context_refs.mcp) {
    const std::string_view trimmed = text::trim(name);
    // A record whose sole reference is "quillory" therefore does not count as rebuildable.
    if (trimmed.empty() || trimmed == OWN_MCP_SERVER) continue;
    if (allowed_by_some_profile(trimmed)) return true;
  }
  return false;
}

// ---- the store ----

StoreLock STORE_LOCK;

Result<fs::path> store_path() {
  auto dir = config::dir();
  if (!dir) return std::unexpected(dir.error().text());
  return *dir / config::DOCUMENT_SESSIONS_FILES.file;
}

// The caller must keep the guard in a variable until its transaction ends, since destroying it
// releases both locks.
Result<StoreGuard> lock_store() {
  auto path = store_path();
  if (!path) return std::unexpected(path.error());
  auto guard = StoreGuard::acquire(STORE_LOCK, *path);
  if (!guard) return std::unexpected(guard.error().text);
  return std::move(*guard);
}

Result<StoreFile> load_store() {
  auto guard = lock_store();
  if (!guard) return std::unexpected(guard.error());
  return load_unlocked();
}

// The outer result carries a failed read, the inner optional a document without a record; callers
// have to test both.
Result<std::optional<DocumentSessionRecord>> get(std::string_view document_id) {
  const std::string id(text::trim(document_id));
  if (id.empty()) return std::optional<DocumentSessionRecord>{};
  auto store = load_store();
  if (!store) return std::unexpected(store.error());
  const auto it = store->sessions.find(id);
  if (it == store->sessions.end()) return std::optional<DocumentSessionRecord>{};
  return std::optional<DocumentSessionRecord>(it->second);
}

namespace {

// One locked read-modify-write of the document's record: `make` gets the stored record (if any) and
// returns the new one, which is stored as upsert describes.
Result<void> replace_record(
    std::string_view document_id,
    const std::function<DocumentSessionRecord(const DocumentSessionRecord* stored)>& make) {
  const std::string id(text::trim(document_id));
  if (id.empty()) return std::unexpected(std::string("document_id required"));
  auto guard = lock_store();
  if (!guard) return std::unexpected(guard.error());
  auto store = load_unlocked();
  if (!store) return std::unexpected(store.error());
  const auto found = store->sessions.find(id);
  // The pointer leads into the loaded store and is valid only during this call; make must copy
  // what it wants to keep.
  DocumentSessionRecord stored = make(found == store->sessions.end() ? nullptr : &found->second);
  // Set after make, so the key and the record's id agree even when make leaves the id blank.
  stored.document_id = id;
  stored.updated_at = datetime::now();
  stored.depth = normalize_depth(stored.depth);
  // The filter runs over the finished list, so a name already in the file that does not pass is
  // removed at the next write of this record.
  stored.context_refs = ContextRefs::from_json(sanitize_context_refs(stored.context_refs.to_json()));
  store->sessions[id] = std::move(stored);
  return save_unlocked(*store);
}

}  // namespace

Result<void> upsert(const DocumentSessionRecord& record) {
  // The stored record is ignored, but the store is still loaded, because saving rewrites the file
  // with the other documents in it.
  return replace_record(record.document_id, [&](const DocumentSessionRecord*) { return record; });
}

Result<void> remember_after_session(std::string_view document_id, std::string_view session_handle,
                                    std::string_view depth, std::string_view cwd,
                                    const std::vector<std::string>& mcp) {
  // Read and written under one lock: a task's end reads the store once, and no other writer can slip in
  // between.
  return replace_record(document_id, [&](const DocumentSessionRecord* stored) {
    ContextRefs refs{std::string(cwd), mcp, {}};
    if (stored) {
      const ContextRefs& old = stored->context_refs;
      refs.paths = old.paths;
      if (refs.cwd.empty()) refs.cwd = old.cwd;
      // With mcp ["a", "b"] given and ["b", "c"] stored, the result is ["a", "b", "c"]. Names of
      // earlier sessions thus stay until the filter refuses them.
      for (const auto& name : old.mcp)
        if (std::find(refs.mcp.begin(), refs.mcp.end(), name) == refs.mcp.end()) refs.mcp.push_back(name);
    }
    DocumentSessionRecord record;
    // Handle and depth are taken as given: unlike an empty cwd, an empty handle replaces the
    // stored one.
    record.session_handle = std::string(session_handle);
    record.depth = std::string(depth);
    record.context_refs = std::move(refs);
    return record;
  });
}

TurnPlan plan_next_turn(std::string_view document_id, std::string_view default_cwd) {
  auto found = get(document_id);
  if (!found || !*found) return TurnPlan{default_depth(), std::string(default_cwd), {}, {}};
  const DocumentSessionRecord& record = **found;
  // The handle and the references are passed on even when the resources are gone; the check below
  // changes only depth and cwd.
  TurnPlan plan{default_depth(), std::string(default_cwd), record.context_refs, record.session_handle};
  if (record.assert_accessible_rebuild()) {
    // Depth follows from what is on the machine now, not from the stored depth: a record saved as
    // "full_resume" plans as "rebuild_with_resources" or "document_only".
    plan.depth = "rebuild_with_resources";
    // Checked again because a path or an MCP server may have allowed the rebuild: with the
    // directory deleted but a path present, the turn rebuilds in default_cwd.
    if (!record.context_refs.cwd.empty() && is_directory(record.context_refs.cwd))
      plan.cwd = record.context_refs.cwd;
  }
  return plan;
}

}  // namespace quillory::doc_sessions
