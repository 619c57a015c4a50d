// A newer release found by an update check, kept in the state file under `pending_update` until it is
// installed or superseded. Plain data: copied whole wherever a caller keeps its own.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/datetime.h"
#include "base/json.h"

namespace quillory::updater {

struct PendingUpdate {
  std::string version;
  std::string notes_url;
  std::string url;
  std::string sha256;
  std::optional<datetime::Time> checked_at;

  bool operator==(const PendingUpdate&) const = default;
};

// `version` is required; unknown keys are dropped; null `checked_at` counts as absent.
json::Status json_read(json::Reader& r, const json::Node& n, PendingUpdate& out);

// The four texts always, in this order, then `checked_at` in UTC when present.
nlohmann::ordered_json to_json(const PendingUpdate& update);

}  // namespace quillory::updater
