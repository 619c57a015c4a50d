// A read-only look at what Codex, Claude Code and Grok recorded about their own use on this machine: their
// configuration, model cache and session histories under the user's home, reduced to workspaces, MCP
// servers, tool and command names and models, and kept per harness in `harness_scan_cache.json`.
//
// The history of a harness is the user's private record, so the scan reads as little as it can and keeps
// less: only the files named by the readers, never one the deny list rejects (credentials, keys, command
// histories, anything under .git or node_modules), never past a byte cap, never through a link it did not
// expect, never a FIFO or device; commands shrink to their program name and MCP tools to their server, so
// no argument, token or path inside a command reaches the result. Every input is bounded: lines, names,
// table sizes and the number of files looked at.
//
// Nothing here asks for consent: front ends call `scan` only after the user agreed to it.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/datetime.h"
#include "base/json.h"

namespace quillory::harness_scan {

struct Error {
  std::string text;  // one line
};

using Time = datetime::Time;

// ---- The result record and its JSON form ----

struct WorkspaceObservation {
  std::string root;    // absolute
  std::string source;  // "config", "session" or "path_slug"
  std::uint64_t sessions = 0;
  std::optional<Time> last_seen;
  std::string branch;
  bool exists = false;  // an existing directory when first found

  bool operator==(const WorkspaceObservation&) const = default;
};

struct McpObservation {
  std::string name;
  std::string source;  // "config" or "session"
  std::string config_path;
  std::uint64_t calls = 0;
  std::optional<Time> last_seen;

  bool operator==(const McpObservation&) const = default;
};

struct ToolObservation {
  std::string name;
  std::uint64_t count = 0;

  bool operator==(const ToolObservation&) const = default;
};

struct ModelOption {
  std::string id;
  std::string label;
  std::vector<std::string> efforts;
  std::string default_effort;

  bool operator==(const ModelOption&) const = default;
};

struct ScanResult {
  std::string harness_id;
  std::vector<WorkspaceObservation> workspaces;
  std::vector<McpObservation> mcp;
  std::vector<ToolObservation> tools;
  std::vector<ModelOption> models;
  std::string default_model;
  std::string default_effort;
  std::uint64_t sessions_scanned = 0;
  std::string note;
  Time scanned_at{};

  // What a scan that found nothing answers; scanned now.
  static ScanResult empty(std::string harness_id, std::string note);

  bool operator==(const ScanResult&) const = default;
};

// The one JSON form of every record (cache file, service replies, window replies, `--json`): keys in a
// fixed order, empty optional texts and lists of a model left out, times in UTC ending in Z.
nlohmann::ordered_json to_json(const WorkspaceObservation& w);
nlohmann::ordered_json to_json(const McpObservation& m);
nlohmann::ordered_json to_json(const ToolObservation& t);
nlohmann::ordered_json to_json(const ModelOption& m);
nlohmann::ordered_json to_json(const ScanResult& r);

json::Status json_read(json::Reader& r, const json::Node& n, WorkspaceObservation& out);
json::Status json_read(json::Reader& r, const json::Node& n, McpObservation& out);
json::Status json_read(json::Reader& r, const json::Node& n, ToolObservation& out);
json::Status json_read(json::Reader& r, const json::Node& n, ModelOption& out);
json::Status json_read(json::Reader& r, const json::Node& n, ScanResult& out);

// ---- Scanning ----

struct Options {
  std::filesystem::path home;
  std::uint64_t max_sessions = 200;      // newest histories read per harness
  std::uint64_t max_bytes = 4ull << 20;  // most bytes read from any one file

  // The user's home with the defaults above; "no home directory" when there is none.
  static std::expected<Options, Error> for_home();
};

// `codex`, `claude_code`, `grok_build` or `gemini_cli` (never read), compared exactly; any other id fails
// with "unknown harness \"id\"". Nothing else fails: what cannot be read is left out, some of it noted.
std::expected<ScanResult, Error> scan(std::string_view harness_id, const Options& options);
ScanResult scan_codex(const Options& options);
ScanResult scan_claude_code(const Options& options);
ScanResult scan_grok(const Options& options);

// Scans, then stores the result in the cache; a result is returned only once it is stored.
std::expected<ScanResult, Error> scan_and_cache(std::string_view harness_id, const Options& options);

// Appends a note to the scan's note text once, one blank between notes.
void append_note(std::string& notes, std::string_view note);

// ---- Aggregation and privacy ----

// Limits that keep a result small whatever the histories hold.
inline constexpr std::size_t MAX_TOOL_NAME_BYTES = 64;
inline constexpr std::size_t MAX_SERVER_NAME_BYTES = 128;
inline constexpr std::size_t MAX_ROOT_BYTES = 4096;
inline constexpr std::size_t MAX_TABLE_KEYS = 1000;
inline constexpr std::size_t MAX_TOOLS_KEPT = 24;

// Merges the findings of one scan into one observation per workspace root, MCP server and tool name.
// Keys are trimmed; blank, oversized and (for roots) relative or NUL-holding names are ignored; a table
// that holds MAX_TABLE_KEYS keys takes no new one, while its existing keys still count.
class Agg {
 public:
  void workspace(std::string_view root, std::string_view source, std::optional<Time> time);
  void mcp_config(std::string_view name, std::string_view config_path);
  void mcp_call(std::string_view name, std::optional<Time> time);
  void tool(std::string_view name);

  // The observation of a root, found by its trimmed text; null when there is none. Never creates one.
  WorkspaceObservation* find_workspace(std::string_view root);
  // One more counted session in a root, taking its branch when it names one.
  void count_session(std::string_view root, std::string_view branch);
  std::uint64_t sessions_scanned = 0;

  // Sorted lists (the tools cut to MAX_TOOLS_KEPT), scanned now.
  ScanResult finish(std::string harness_id, std::vector<ModelOption> models, std::string default_model,
                    std::string default_effort, std::string note) &&;

 private:
  std::unordered_map<std::string, WorkspaceObservation> workspaces_;
  std::unordered_map<std::string, McpObservation> mcp_;
  std::unordered_map<std::string, std::uint64_t> tools_;
};

// A root the scan may record: its trimmed text when that is absolute, holds no NUL and is at most
// MAX_ROOT_BYTES long.
std::optional<std::string_view> usable_root(std::string_view root);

// Files the scan never opens: anything under .git or node_modules, and names that look like credentials,
// keys or command histories.
bool is_denied(const std::filesystem::path& path);
// The program a shell command line runs first, so that no argument is kept; none for builtins and the like.
std::optional<std::string> command_head(std::string_view command_line);
std::optional<std::string> segment_head(std::string_view segment);
// "mcp__github__create_issue" -> "github"; none for names that are not MCP tool names.
std::optional<std::string> mcp_server_from_tool(std::string_view tool_name);

// ---- File access ----

inline constexpr int MAX_WALK_DEPTH = 7;                 // the walk lists down to six levels below its start
inline constexpr std::size_t WALK_ENTER_LIMIT = 20'000;  // no directory is entered above this many candidates
inline constexpr std::size_t MAX_CANDIDATES = 40'000;    // no candidate is added above this many
inline constexpr std::size_t HISTORY_BUFFER_BYTES = 8192;

struct HistoryCandidate {
  std::filesystem::path path;
  std::optional<Time> modified;
};

// The file's first bytes up to the cap as UTF-8 text; none when it is denied, a link to a denied file, not
// a regular file, unreadable, or not valid UTF-8 within the cap (a cut inside a character included).
std::optional<std::string> read_capped(const std::filesystem::path& path, std::uint64_t max_bytes);

// Walks `dir` without following links, adding the regular files that pass `test` and the deny list.
void collect_files(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& test,
                   std::vector<HistoryCandidate>& out, int depth);
// The walk's files, newest first (those without a time last), at most `limit` of them.
std::vector<HistoryCandidate> newest_files(const std::filesystem::path& dir,
                                           const std::function<bool(std::string_view)>& test,
                                           std::uint64_t limit);

// Configuration files are read line by line, not as TOML documents: section names in order, and the text
// of a key in a section with surrounding double quotes dropped.
std::vector<std::string> toml_sections(std::string_view toml);
std::optional<std::string> toml_value(std::string_view toml, std::string_view section, std::string_view key);

// Hands each JSON line of a history file to `on_line`, in order, reading at most `max_bytes` from the
// file's start through an 8 KiB buffer. Lines that do not parse are skipped; a line that is not UTF-8 ends
// the file; a line cut by the cap is dropped. A denied file, a link or anything but a regular file yields
// nothing.
void read_history(const std::filesystem::path& path, std::uint64_t max_bytes,
                  const std::function<void(const json::Node&)>& on_line);

// The last member of that key (a repeated key keeps its last value); null when absent or not an object.
const json::Node* member(const json::Node& object, std::string_view key);
// The member's string, or null when it is absent or not a string.
const std::string* string_member(const json::Node& object, std::string_view key);

// Modification time of what the path names, without following a final link; none when unknown.
std::optional<Time> modified_time(const std::filesystem::path& path);
// The byte length of a file, following links; none when its metadata cannot be read.
std::optional<std::uint64_t> file_length(const std::filesystem::path& path);
// A path as a note or a JSON field shows it.
std::string display_path(const std::filesystem::path& path);

// ---- The scan cache ----

// Serialises every read and every read-modify-write of the cache file within this process; a file lock
// on the cache does the same between processes.
inline std::mutex CACHE_LOCK;

std::expected<std::filesystem::path, Error> cache_path();
// Every stored result; empty when the file is missing, larger than 64 MiB, or anything in it is unreadable.
std::map<std::string, ScanResult> cache_load_all();
std::optional<ScanResult> cache_get(std::string_view harness_id);
std::expected<void, Error> cache_put(const ScanResult& result);

}  // namespace quillory::harness_scan
