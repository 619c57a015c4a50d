// The result record's JSON form and `harness_scan_cache.json`, which keeps the last stored result of each
// harness so that it can be shown again without reading the harness's history a second time.
#include <fmt/core.h>

#include "base/fsutil.h"
#include "base/text.h"
#include "discovery/harness_scan.h"
#include "state/config.h"
#include "state/config_stores.h"
#include "state/file_lock.h"

namespace quillory::harness_scan {
namespace {

constexpr std::string_view CACHE_FILE = config::HARNESS_SCAN_CACHE_FILES.file;
// Far above any real cache (a few results with bounded lists), low enough that a planted file cannot
// make every read of the cache swallow the memory.
constexpr std::size_t MAX_CACHE_BYTES = std::size_t{64} << 20;

std::string time_text(const Time& t) {
  return datetime::format_rfc3339(t);
}

void put_time(nlohmann::ordered_json& out, std::string_view key, const std::optional<Time>& t) {
  if (t) out[std::string(key)] = time_text(*t);
}

void put_text(nlohmann::ordered_json& out, std::string_view key, const std::string& value) {
  if (!value.empty()) out[std::string(key)] = value;
}

template <class T>
nlohmann::ordered_json list(const std::vector<T>& items) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

ScanResult ScanResult::empty(std::string harness_id, std::string note) {
  ScanResult r;
  r.harness_id = std::move(harness_id);
  r.note = std::move(note);
  r.scanned_at = datetime::now();
  return r;
}

nlohmann::ordered_json to_json(const WorkspaceObservation& w) {
  nlohmann::ordered_json out;
  out["root"] = w.root;
  out["source"] = w.source;
  out["sessions"] = w.sessions;
  put_time(out, "last_seen", w.last_seen);
  put_text(out, "branch", w.branch);
  out["exists"] = w.exists;
  return out;
}

nlohmann::ordered_json to_json(const McpObservation& m) {
  nlohmann::ordered_json out;
  out["name"] = m.name;
  out["source"] = m.source;
  put_text(out, "config_path", m.config_path);
  out["calls"] = m.calls;
  put_time(out, "last_seen", m.last_seen);
  return out;
}

nlohmann::ordered_json to_json(const ToolObservation& t) {
  return {{"name", t.name}, {"count", t.count}};
}

nlohmann::ordered_json to_json(const ModelOption& m) {
  nlohmann::ordered_json out;
  out["id"] = m.id;
  put_text(out, "label", m.label);
  if (!m.efforts.empty()) out["efforts"] = m.efforts;
  put_text(out, "default_effort", m.default_effort);
  return out;
}

nlohmann::ordered_json to_json(const ScanResult& r) {
  nlohmann::ordered_json out;
  out["harness_id"] = r.harness_id;
  out["workspaces"] = list(r.workspaces);
  out["mcp"] = list(r.mcp);
  out["tools"] = list(r.tools);
  out["models"] = list(r.models);
  put_text(out, "default_model", r.default_model);
  put_text(out, "default_effort", r.default_effort);
  out["sessions_scanned"] = r.sessions_scanned;
  put_text(out, "note", r.note);
  out["scanned_at"] = time_text(r.scanned_at);
  return out;
}

json::Status json_read(json::Reader& r, const json::Node& n, WorkspaceObservation& out) {
  return json::Fields("struct WorkspaceObservation")
      .required("root", out.root)
      .required("source", out.source)
      .optional("sessions", out.sessions)
      .optional("last_seen", out.last_seen)
      .optional("branch", out.branch)
      .optional("exists", out.exists)
      .read(r, n);
}

json::Status json_read(json::Reader& r, const json::Node& n, McpObservation& out) {
  return json::Fields("struct McpObservation")
      .required("name", out.name)
      .required("source", out.source)
      .optional("config_path", out.config_path)
      .optional("calls", out.calls)
      .optional("last_seen", out.last_seen)
      .read(r, n);
}

json::Status json_read(json::Reader& r, const json::Node& n, ToolObservation& out) {
  return json::Fields("struct ToolObservation")
      .required("name", out.name)
      .required("count", out.count)
      .read(r, n);
}

json::Status json_read(json::Reader& r, const json::Node& n, ModelOption& out) {
  return json::Fields("struct ModelOption")
      .required("id", out.id)
      .optional("label", out.label)
      .optional("efforts", out.efforts)
      .optional("default_effort", out.default_effort)
      .read(r, n);
}

json::Status json_read(json::Reader& r, const json::Node& n, ScanResult& out) {
  return json::Fields("struct ScanResult")
      .required("harness_id", out.harness_id)
      .optional("workspaces", out.workspaces)
      .optional("mcp", out.mcp)
      .optional("tools", out.tools)
      .optional("models", out.models)
      .optional("default_model", out.default_model)
      .optional("default_effort", out.default_effort)
      .optional("sessions_scanned", out.sessions_scanned)
      .optional("note", out.note)
      .required("scanned_at", out.scanned_at)
      .read(r, n);
}

std::expected<std::filesystem::path, Error> cache_path() {
  auto dir = config::dir();
  if (!dir) return std::unexpected(Error{dir.error().text()});
  return *dir / CACHE_FILE;
}

std::map<std::string, ScanResult> cache_load_all() {
  auto path = cache_path();
  if (!path) return {};
  auto content = fsutil::read_file(*path, MAX_CACHE_BYTES);
  if (!content || !*content || !text::is_valid_utf8(**content)) return {};
  const std::string& body = **content;
  auto tree = json::parse(body);
  if (!tree || tree->kind != json::Kind::Object) return {};
  // One bad entry spoils the whole file; a harness id stored twice keeps its later entry.
  std::map<std::string, ScanResult> all;
  json::Reader reader(body, false);
  for (const auto& m : tree->members) {
    ScanResult result;
    if (!json::read(reader, m.value, result)) return {};
    all[m.key] = std::move(result);
  }
  return all;
}

std::optional<ScanResult> cache_get(std::string_view harness_id) {
  std::lock_guard guard(CACHE_LOCK);
  auto all = cache_load_all();
  auto it = all.find(std::string(harness_id));
  if (it == all.end()) return std::nullopt;
  return std::move(it->second);
}

std::expected<void, Error> cache_put(const ScanResult& result) {
  std::lock_guard guard(CACHE_LOCK);
  auto dir = config::dir();
  if (!dir) return std::unexpected(Error{dir.error().text()});
  if (auto made = fsutil::ensure_private_dir(*dir); !made) return std::unexpected(Error{made.error().text});
  const std::filesystem::path path = *dir / CACHE_FILE;
  // Held from the read to the rename: a store of another process in between would otherwise be lost
  // after its front end said it was stored.
  auto lock = file_lock::FileLock::exclusive(path);
  if (!lock) return std::unexpected(Error{lock.error().text});

  auto all = cache_load_all();
  all[result.harness_id] = result;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [id, entry] : all) doc[id] = to_json(entry);
  std::string body;
  try {
    body = json::to_pretty(doc);
  } catch (const std::exception& e) {
    return std::unexpected(Error{e.what()});
  }
  fsutil::ReplaceOptions options;
  options.temp_stem = config::HARNESS_SCAN_CACHE_FILES.temp_stem;
  if (auto replaced = fsutil::replace_file(path, body, options); !replaced)
    return std::unexpected(Error{replaced.error().text});
  return {};
}

}  // namespace quillory::harness_scan
