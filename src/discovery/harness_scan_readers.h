// What the three harness readers share: configuration reading with its size note, MCP servers from TOML
// section names, and the recording of one tool call.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/harness_scan.h"

namespace quillory::harness_scan {

// A configuration file's text. A file over the cap gets `oversize_note` (also when nothing of it can be
// read) and loses the line the cap cut, whose value would be a wrong one rather than a short one.
std::optional<std::string> read_config(const std::filesystem::path& path, const Options& options,
                                       std::string& notes, std::string_view oversize_note);

// `mcp_servers.<name>` sections, each server once: the name trimmed of blanks, then of double quotes;
// dotted names (a server's subtables, or a quoted name with a dot) are not servers.
void record_config_servers(Agg& agg, std::string_view toml, const std::filesystem::path& config_path);

// One tool call seen in a history: an MCP tool counts for its server, anything else as a tool, with the
// program of its shell command, if any, counted as well.
void record_tool_use(Agg& agg, std::string_view name, const std::string* command, std::optional<Time> time);

struct HistoryNotes {
  std::string_view none_found;  // the history folder exists but holds no history
  std::string_view cut;         // a history is larger than the cap
};

// Hands the newest histories below `dir` to `read_one`, newest first, appending the notes they call for.
void read_histories(const std::filesystem::path& dir, bool (*test)(std::string_view), const Options& options,
                    const HistoryNotes& history_notes, std::string& notes,
                    const std::function<void(const HistoryCandidate&)>& read_one);

// Whether the session histories of a harness were where they should be, for the "none found" notes.
bool is_dir(const std::filesystem::path& path);

}  // namespace quillory::harness_scan
