// The JSON form of the profile records (the store file, the replies of the local service, the window and
// the command line) and of the creation and update inputs. Readers check shape only: keys, types and
// required keys; the content rules run in the operations.
#include <fmt/format.h>

#include <limits>

#include "profiles/agent_profiles.h"

namespace quillory::agent_profiles {

std::string default_capability() {
  return "read_only";
}
std::string default_mcp_mode() {
  return "inherit";
}
std::string default_source() {
  return "manual";
}

McpPolicy McpPolicy::default_policy() {
  return McpPolicy{default_mcp_mode(), {std::string(OWN_MCP_SERVER)}};
}

namespace {

// The file's format version: an unsigned 32-bit number that is read but never acted on.
struct FormatVersion {
  std::uint32_t value = 1;
};

json::Status json_read(json::Reader& r, const json::Node& n, FormatVersion& out) {
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  if (n.kind == json::Kind::Integer) {
    if (n.integer < 0 || static_cast<std::uint64_t>(n.integer) > max)
      return std::unexpected(r.invalid_value(n, "u32"));
    out.value = static_cast<std::uint32_t>(n.integer);
    return {};
  }
  if (n.kind == json::Kind::Unsigned) {
    if (n.unsigned_integer > max) return std::unexpected(r.invalid_value(n, "u32"));
    out.value = static_cast<std::uint32_t>(n.unsigned_integer);
    return {};
  }
  return std::unexpected(r.invalid_type(n, "u32"));
}

void put_time(nlohmann::ordered_json& j, const char* key, const std::optional<datetime::Time>& t) {
  if (t) j[key] = datetime::format_rfc3339(*t);
}

// The fields a stored profile and a creation input share, in their common declared order (which the
// array form of a creation input follows).
template <class Record>
json::Fields& profile_fields(json::Fields& fields, Record& out) {
  return fields.required("name", out.name)
      .optional("capability", out.capability)
      .optional("purpose", out.purpose)
      .alias("description")
      .optional("avatar_id", out.avatar_id)
      .required("harness_id", out.harness_id)
      .optional("model", out.model)
      .optional("workspaces", out.workspaces)
      .optional("mcp", out.mcp)
      .optional("tools_seen", out.tools_seen)
      .optional("identity_prompt", out.identity_prompt);
}

}  // namespace

// Each reader starts from the record's defaults: a record may be read into a field that holds another
// default (a profile's `mcp` defaults to allowing the own server, an `mcp` object to allowing nothing).

json::Status json_read(json::Reader& r, const json::Node& n, WorkspaceScope& out) {
  out = WorkspaceScope{};
  return json::Fields("struct WorkspaceScope")
      .or_array()
      .required("root", out.root)
      .optional("source", out.source)
      .read(r, n);
}

json::Status json_read(json::Reader& r, const json::Node& n, McpPolicy& out) {
  out = McpPolicy{};
  return json::Fields("struct McpPolicy")
      .or_array()
      .optional("mode", out.mode)
      .optional("allow", out.allow)
      .read(r, n);
}

json::Status json_read(json::Reader& r, const json::Node& n, CloudState& out) {
  out = CloudState{};
  return json::Fields("struct CloudState")
      .optional("published", out.published)
      .optional("cloud_agent_id", out.cloud_agent_id)
      .optional("published_at", out.published_at)
      .read(r, n);
}

json::Status json_read(json::Reader& r, const json::Node& n, AgentProfile& out) {
  out = AgentProfile{};
  json::Fields fields("struct AgentProfile");
  fields.required("id", out.id);
  return profile_fields(fields, out)
      .optional("cloud", out.cloud)
      .optional("created_at", out.created_at)
      .optional("updated_at", out.updated_at)
      .read(r, n);
}

json::Status json_read(json::Reader& r, const json::Node& n, StoreFile& out) {
  out = StoreFile{};
  FormatVersion version;
  auto s = json::Fields("struct StoreFile")
               .optional("version", version)
               .optional("profiles", out.profiles)
               .read(r, n);
  out.version = version.value;
  return s;
}

nlohmann::ordered_json to_json(const WorkspaceScope& scope) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["root"] = scope.root;
  j["source"] = scope.source;
  return j;
}

nlohmann::ordered_json to_json(const McpPolicy& policy) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["mode"] = policy.mode;
  j["allow"] = policy.allow;
  return j;
}

nlohmann::ordered_json to_json(const CloudState& cloud) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["published"] = cloud.published;
  if (!cloud.cloud_agent_id.empty()) j["cloud_agent_id"] = cloud.cloud_agent_id;
  put_time(j, "published_at", cloud.published_at);
  return j;
}

nlohmann::ordered_json to_json(const AgentProfile& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["capability"] = p.capability;
  if (!p.purpose.empty()) j["purpose"] = p.purpose;
  if (!p.avatar_id.empty()) j["avatar_id"] = p.avatar_id;
  j["harness_id"] = p.harness_id;
  j["model"] = to_json(p.model);
  j["workspaces"] = nlohmann::ordered_json::array();
  for (const auto& w : p.workspaces) j["workspaces"].push_back(to_json(w));
  j["mcp"] = to_json(p.mcp);
  if (!p.tools_seen.empty()) j["tools_seen"] = p.tools_seen;
  if (!p.identity_prompt.empty()) j["identity_prompt"] = p.identity_prompt;
  j["cloud"] = to_json(p.cloud);
  put_time(j, "created_at", p.created_at);
  put_time(j, "updated_at", p.updated_at);
  return j;
}

nlohmann::ordered_json to_json(const std::vector<AgentProfile>& profiles) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& p : profiles) j.push_back(to_json(p));
  return j;
}

nlohmann::ordered_json to_json(const StoreFile& store) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = store.version;
  j["profiles"] = to_json(store.profiles);
  return j;
}

json::Status json_read(json::Reader& r, const json::Node& n, NewProfile& out) {
  out = NewProfile{};
  json::Fields fields("struct NewProfile");
  return profile_fields(fields.or_array(), out).read(r, n);
}

json::Status json_read(json::Reader& r, const json::Node& n, ProfilePatch& out) {
  out = ProfilePatch{};
  // Null reads as absent for every field, so a client may send the whole form with untouched fields null.
  return json::Fields("struct ProfilePatch")
      .or_array()
      .optional("name", out.name)
      .optional("purpose", out.purpose)
      .alias("description")
      .optional("model", out.model)
      .optional("workspaces", out.workspaces)
      .optional("mcp", out.mcp)
      .optional("identity_prompt", out.identity_prompt)
      .optional("avatar_id", out.avatar_id)
      .read(r, n);
}

namespace {

template <class T>
Result<T> lift(std::expected<T, json::Error> read) {
  if (!read) return std::unexpected(Error{std::move(read.error().text)});
  return std::move(*read);
}

}  // namespace

Result<NewProfile> read_new_profile(std::string_view body) {
  return lift(json::decode<NewProfile>(body, true));
}
Result<ProfilePatch> read_patch(std::string_view body) {
  return lift(json::decode<ProfilePatch>(body, true));
}
Result<NewProfile> new_profile_from_value(const nlohmann::json& value) {
  return lift(json::decode_value<NewProfile>(value));
}
Result<ProfilePatch> patch_from_value(const nlohmann::json& value) {
  return lift(json::decode_value<ProfilePatch>(value));
}

}  // namespace quillory::agent_profiles
