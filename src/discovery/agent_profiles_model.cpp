/*
 * Converts a model choice to and from JSON; empty parts are left out when writing and missing ones
 * read as empty, so a choice survives the round trip.
 */
#include "discovery/agent_profiles_model.h"

namespace quillory::agent_profiles {

json::Status json_read(json::Reader& r, const json::Node& n, ModelChoice& out) {
  return json::Fields("struct ModelChoice")
      .or_array()
      .optional("id", out.id)
      .optional("effort", out.effort)
      .read(r, n);
}

nlohmann::ordered_json to_json(const ModelChoice& choice) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!choice.id.empty()) j["id"] = choice.id;
  if (!choice.effort.empty()) j["effort"] = choice.effort;
  return j;
}

}  // namespace quillory::agent_profiles
