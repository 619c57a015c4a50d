/*
 * Reads a pending update from JSON through a table of named fields and writes it back key by key;
 * the order of the assignments is the order of the output.
 */
#include "state/updater_pending.h"

namespace quillory::updater {

json::Status json_read(json::Reader& r, const json::Node& n, PendingUpdate& out) {
  return json::Fields("struct PendingUpdate")
      .required("version", out.version)
      .optional("notes_url", out.notes_url)
      .optional("url", out.url)
      .optional("sha256", out.sha256)
      .optional("checked_at", out.checked_at)
      .read(r, n);
}

nlohmann::ordered_json to_json(const PendingUpdate& update) {
  nlohmann::ordered_json out;
  out["version"] = update.version;
  out["notes_url"] = update.notes_url;
  out["url"] = update.url;
  out["sha256"] = update.sha256;
  // An unset time leaves the key out instead of writing null.
  if (update.checked_at) out["checked_at"] = datetime::format_rfc3339(*update.checked_at);
  return out;
}

}  // namespace quillory::updater
