// Which reader runs for which harness, the options of a scan, and what the readers share.
#include "discovery/harness_scan.h"

#include <fmt/core.h>

#include <system_error>

#include "base/fsutil.h"
#include "base/text.h"
#include "discovery/harness_scan_readers.h"

namespace quillory::harness_scan {

std::expected<Options, Error> Options::for_home() {
  auto home = fsutil::home_dir();
  if (!home) return std::unexpected(Error{"no home directory"});
  Options options;
  options.home = *home;
  return options;
}

std::expected<ScanResult, Error> scan(std::string_view harness_id, const Options& options) {
  if (harness_id == "codex") return scan_codex(options);
  if (harness_id == "claude_code") return scan_claude_code(options);
  if (harness_id == "grok_build") return scan_grok(options);
  if (harness_id == "gemini_cli")
    return ScanResult::empty("gemini_cli",
                             "Gemini CLI history layout is not verified yet; configure workspaces manually.");
  return std::unexpected(Error{fmt::format("unknown harness {}", text::quoted(harness_id))});
}

std::expected<ScanResult, Error> scan_and_cache(std::string_view harness_id, const Options& options) {
  auto result = scan(harness_id, options);
  if (!result) return result;
  if (auto stored = cache_put(*result); !stored) return std::unexpected(stored.error());
  return result;
}

void append_note(std::string& notes, std::string_view note) {
  if (notes.find(note) != std::string::npos) return;
  if (!notes.empty()) notes += ' ';
  notes += note;
}

std::optional<std::string> read_config(const std::filesystem::path& path, const Options& options,
                                       std::string& notes, std::string_view oversize_note) {
  const auto size = file_length(path);
  const bool cut = size && *size > options.max_bytes;
  if (cut) append_note(notes, oversize_note);
  auto text = read_capped(path, options.max_bytes);
  if (text && cut && text->size() == options.max_bytes) text->resize(text->rfind('\n') + 1);
  return text;
}

void record_config_servers(Agg& agg, std::string_view toml, const std::filesystem::path& config_path) {
  static constexpr std::string_view PREFIX = "mcp_servers.";
  const std::string shown = display_path(config_path);
  for (const auto& section : toml_sections(toml)) {
    if (!section.starts_with(PREFIX)) continue;
    std::string_view name = text::trim(std::string_view(section).substr(PREFIX.size()));
    while (name.starts_with('"')) name.remove_prefix(1);
    while (name.ends_with('"')) name.remove_suffix(1);
    if (name.find('.') == std::string_view::npos) agg.mcp_config(name, shown);
  }
}

void record_tool_use(Agg& agg, std::string_view name, const std::string* command, std::optional<Time> time) {
  if (auto server = mcp_server_from_tool(name)) {
    agg.mcp_call(*server, time);
    return;
  }
  agg.tool(name);
  if (!command) return;
  if (auto head = command_head(*command)) agg.tool(*head);
}

void read_histories(const std::filesystem::path& dir, bool (*test)(std::string_view), const Options& options,
                    const HistoryNotes& history_notes, std::string& notes,
                    const std::function<void(const HistoryCandidate&)>& read_one) {
  const auto files = newest_files(dir, test, options.max_sessions);
  if (files.empty() && is_dir(dir)) append_note(notes, history_notes.none_found);
  for (const auto& file : files) {
    if (auto size = file_length(file.path); size && *size > options.max_bytes)
      append_note(notes, history_notes.cut);
    read_one(file);
  }
}

bool is_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace quillory::harness_scan
