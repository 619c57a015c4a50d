/*
 * Writes an agent identity as a JSON object whose six members are named after its fields.
 */
#include "cloud/agent_profiles_identity.h"

namespace quillory::agent_profiles {

nlohmann::json AgentIdentity::to_json() const {
  return {{"agent_id", agent_id},   {"name", name},
          {"status", status},       {"harness_family", harness_family},
          {"avatar_id", avatar_id}, {"purpose", purpose}};
}

}  // namespace quillory::agent_profiles
