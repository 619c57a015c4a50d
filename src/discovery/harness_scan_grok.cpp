// Grok: ~/.grok/config.toml, models_cache.json and the session folders under sessions/, one folder per
// workspace named by its percent-encoded path. Sessions are counted from listings alone.
#include <algorithm>
#include <map>

#include "base/text.h"
#include "discovery/harness_scan.h"
#include "discovery/harness_scan_readers.h"

namespace quillory::harness_scan {
namespace {

// Gives 0 to 15, or -1 for anything that is not a hex digit; percent_decoded needs that -1 to tell
// a broken escape from a zero digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view name) {
  std::string bytes;
  bytes.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // An escape needs two characters behind the percent sign. One that is cut short or has a bad
    // digit is kept as written, so "%2Fa%zz%2" becomes "/a%zz%2".
    if (name[i] == '%' && i + 2 < name.size()) {
      const int hi = hex_value(name[i + 1]), lo = hex_value(name[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(name[i]);
  }
  // Decoding can produce bytes that are not UTF-8 even from a valid folder name, so the conversion
  // has to come last.
  return text::to_valid_utf8(bytes);
}

// A cache that is absent, unparsable or without a "models" object gives an empty list, not an
// error. A model without a string at info.name is shown under its id.
std::vector<ModelOption> read_models(const std::filesystem::path& path, const Options& options,
                                     std::string& notes) {
  // Checked apart from the read, so the note is there even when the cut text no longer parses and
  // no model is returned.
  if (auto size = file_length(path); size && *size > options.max_bytes)
    append_note(notes, "Grok model cache exceeded the scan byte cap and was truncated.");
  auto text = read_capped(path, options.max_bytes);
  if (!text) return {};
  auto doc = json::parse(*text);
  if (!doc) return {};
  const json::Node* models = member(*doc, "models");
  if (!models || models->kind != json::Kind::Object) return {};
  // Keyed by id: sorted by bytes, and a model listed twice keeps its later entry.
  std::map<std::string, ModelOption> by_id;
  for (const auto& m : models->members) {
    const json::Node* info = member(m.value, "info");
    const std::string* name = info ? string_member(*info, "name") : nullptr;
    by_id[m.key] = ModelOption{m.key, name ? *name : m.key, {}, ""};
  }
  std::vector<ModelOption> out;
  for (auto& [_, m] : by_id) out.push_back(std::move(m));
  return out;
}

struct Session {
  std::string root;
  std::optional<Time> modified;
};

// Lists `dir`; false when it cannot be listed. `each` gets the entries that are directories themselves.
template <class F>
bool for_each_directory(const std::filesystem::path& dir, F each) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A failure midway ends the walk but still returns true: the entries handed over before it
    // stand.
    if (ec) break;
    std::error_code type_ec;
    // symlink_status looks at the entry itself, so a link to a directory is skipped rather than
    // followed.
    if (!std::filesystem::is_directory(it->symlink_status(type_ec)) || type_ec) continue;
    if (!each(it->path())) break;
  }
  return true;
}

}  // namespace

ScanResult scan_grok(const Options& options) {
  const std::filesystem::path base = options.home / ".grok";
  if (!is_dir(base)) return ScanResult::empty("grok_build", "Grok is not installed for this user.");
  Agg agg;
  std::string notes, default_model;

  const std::filesystem::path config = base / "config.toml";
  if (auto toml =
          read_config(config, options, notes, "Grok config exceeded the scan byte cap and was truncated.")) {
    default_model = toml_value(*toml, "models", "default").value_or("");
    record_config_servers(agg, *toml, config);
  }

  auto models = read_models(base / "models_cache.json", options, notes);

  const std::filesystem::path sessions_dir = base / "sessions";
  std::vector<Session> sessions;
  const bool listed = for_each_directory(sessions_dir, [&](const std::filesystem::path& workspace) {
    const std::string name = workspace.filename().native();
    if (!text::is_valid_utf8(name)) return true;
    const std::string decoded = percent_decoded(name);
    auto root = usable_root(decoded);
    // The slash must be the first decoded character, so a folder such as "app" is passed over.
    // Returning true moves on to the next workspace.
    if (!root || !decoded.starts_with('/')) return true;
    for_each_directory(workspace, [&](const std::filesystem::path& session) {
      sessions.push_back({std::string(*root), modified_time(session)});
      // The limit is on the total over the workspaces: the inner result stops this folder, the
      // outer one stops the walk.
      return sessions.size() < MAX_CANDIDATES;
    });
    return sessions.size() < MAX_CANDIDATES;
  });
  if (!listed) {
    append_note(notes, "No Grok sessions directory found.");
  } else {
    // Newest first, with sessions of unknown time last; equal ones keep their listing order. The
    // cut below depends on this order to drop the oldest.
    std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
      return a.modified && (!b.modified || *a.modified > *b.modified);
    });
    if (sessions.size() > options.max_sessions)
      sessions.resize(static_cast<std::size_t>(options.max_sessions));
    for (const auto& s : sessions) {
      agg.workspace(s.root, "session", s.modified);
      agg.count_session(s.root, "");
      ++agg.sessions_scanned;
    }
    if (agg.sessions_scanned == 0 && is_dir(sessions_dir))
      append_note(notes, "No Grok sessions found in the expected layout.");
  }
  return std::move(agg).finish("grok_build", std::move(models), std::move(default_model), "",
                               std::move(notes));
}

}  // namespace quillory::harness_scan
