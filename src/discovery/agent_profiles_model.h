// The model and reasoning effort a profile asks its harness for. It sits below the profile store because
// the spawn plans of the discovery layer take it; the profile records embed it as their `model` field.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"

namespace quillory::agent_profiles {

// Both parts are passed to the harness trimmed and otherwise as typed; empty means "not chosen".
struct ModelChoice {
  std::string id{};
  std::string effort{};

  bool operator==(const ModelChoice&) const = default;
};

// Both keys optional (missing = empty); a null or another type is refused.
json::Status json_read(json::Reader& r, const json::Node& n, ModelChoice& out);
// Only the parts that are not empty; `{}` when neither is.
nlohmann::ordered_json to_json(const ModelChoice& choice);

}  // namespace quillory::agent_profiles
