// The task MCP scope: the binding of the injected server to its claim, the headers that carry it, the
// capability an agent must declare before it is given the server, and the check of what the agent says it
// really uses against what was injected.
#include <fmt/core.h>

#include <algorithm>
#include <map>

#include "agent/acp.h"
#include "base/crypto.h"
#include "base/text.h"
#include "state/config.h"

namespace quillory::acp {
namespace {

// The value at a path of object keys, or nullptr.
const nlohmann::json* at_path(const nlohmann::json& value, std::initializer_list<const char*> keys) {
  // The walk follows pointers into value, so the result stays valid only as long as the caller's
  // JSON does. A key that holds JSON null is still found and gives a pointer to a null value,
  // which lets the capability check tell a malformed declaration from an absent one.
  const nlohmann::json* here = &value;
  for (const char* key : keys) {
    if (!here->is_object()) return nullptr;
    auto it = here->find(key);
    if (it == here->end()) return nullptr;
    here = &*it;
  }
  return here;
}

// Only a JSON boolean true counts. The string "true" and the number 1 read as not true, as does a
// missing step on the path.
bool is_true_at(const nlohmann::json& value, std::initializer_list<const char*> keys) {
  const nlohmann::json* found = at_path(value, keys);
  return found && found->is_boolean() && found->get<bool>();
}

bool string_is(const nlohmann::json& object, const char* key, std::string_view want) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// What one attested server says about itself. Every value is text; anything else reads as empty.
struct Attested {
  std::string transport, endpoint, provenance, fingerprint, nonce, claim_id;
};

// The twin spelling is tried only when key is absent. A key that is present with a non-text value
// gives an empty string even if the twin holds good text, so an entry cannot fall back from a
// malformed value.
std::string text_of(const nlohmann::json& object, const char* key, const char* twin = nullptr) {
  auto it = object.find(key);
  if (it == object.end() && twin) it = object.find(twin);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Attested read_attested(const nlohmann::json& object) {
  // The initializers follow the member order of Attested. All members are strings, so a swapped
  // pair would still compile and would compare the wrong values later. Only the last three values
  // accept a camel-case twin.
  return Attested{text_of(object, "type"),
                  text_of(object, "url"),
                  text_of(object, "provenance"),
                  text_of(object, "credential_fingerprint", "credentialFingerprint"),
                  text_of(object, "host_nonce", "hostNonce"),
                  text_of(object, "claim_id", "claimId")};
}

}  // namespace

nlohmann::ordered_json to_json(const McpHeader& header) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = header.name;
  j["value"] = header.value;
  return j;
}

// ordered_json keeps keys in insertion order, so the assignments below fix the order in the
// serialized text. A server without headers gets no "headers" key at all rather than an empty
// array.
nlohmann::ordered_json to_json(const McpServer& server) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = server.type;
  j["name"] = server.name;
  j["url"] = server.url;
  if (!server.headers.empty()) {
    nlohmann::ordered_json headers = nlohmann::ordered_json::array();
    for (const auto& header : server.headers) headers.push_back(to_json(header));
    j["headers"] = std::move(headers);
  }
  return j;
}

// The fingerprint depends on the credential alone, so it repeats between calls, while the nonce
// also takes in a new UUID and differs on each call. The caller therefore has to keep this one
// binding for both building the server and validating the session; a second call with the same
// arguments would not match.
McpScopeBinding McpScopeBinding::for_claim(std::string_view claim_id, std::string_view credential) {
  McpScopeBinding binding;
  binding.credential_fingerprint = "sha256:" + crypto::sha256_hex(credential);
  std::string uuid = crypto::uuid_v4();
  std::erase(uuid, '-');
  // The 32 hex digits left after removing the dashes become 16 raw bytes for the digest. If
  // decoding gives no value, the hex text itself is hashed, so the nonce still varies with the
  // UUID.
  const std::string uuid_bytes = crypto::hex_decode(uuid).value_or(uuid);
  std::string material(claim_id);
  material += binding.credential_fingerprint;
  material += uuid_bytes;
  binding.host_nonce = "nonce:" + crypto::sha256_hex(material);
  // Only the stored id is trimmed; the digest above took claim_id as it was passed. For " T1 " the
  // header carries "T1" while the nonce was derived from the text with its spaces.
  binding.claim_id = std::string(text::trim(claim_id));
  return binding;
}

// The credential goes out in the Authorization header and its digest in the fingerprint header.
// Nothing here checks that the two belong together, so pass the same credential that was given to
// for_claim.
McpServer task_mcp_server(std::string url, std::string_view credential, const McpScopeBinding& binding) {
  return McpServer{"http",
                   "quillory",
                   std::move(url),
                   {{"Authorization", fmt::format("Bearer {}", credential)},
                    {"MCP-Protocol-Version", "2025-03-26"},
                    {"X-Quillory-MCP-Provenance", "host_injected"},
                    {"X-Quillory-Credential-Fingerprint", binding.credential_fingerprint},
                    {"X-Quillory-Host-Nonce", binding.host_nonce},
                    {"X-Quillory-Claim-ID", binding.claim_id}}};
}

// The answer needs three things in turn: a protocolVersion key, whose value is not examined, HTTP
// support for MCP, and an acceptable scope declaration. The flag trusted_wrapper selects which
// provenance the declaration has to name.
bool Client::trusted_task_mcp_capability(const nlohmann::json& initialize_result, bool trusted_wrapper) {
  if (!initialize_result.is_object() || !initialize_result.contains("protocolVersion")) return false;
  if (!is_true_at(initialize_result, {"agentCapabilities", "mcpCapabilities", "http"}) &&
      !is_true_at(initialize_result, {"capabilities", "mcp", "http"}))
    return false;
  // The first location that exists is the one judged. A malformed declaration here is refused even
  // if a good one stands at a later location.
  const nlohmann::json* declaration =
      at_path(initialize_result, {"agentCapabilities", "mcp", "scopeAttestation"});
  if (!declaration) declaration = at_path(initialize_result, {"capabilities", "mcp", "scopeAttestation"});
  if (!declaration) declaration = at_path(initialize_result, {"capabilities", "mcp", "scope_attestation"});
  // Having no declaration is left to the setting, but a declaration that is present and wrong is
  // refused whatever the setting says.
  if (!declaration) return !config::require_mcp_attestation();
  if (!declaration->is_object()) return false;
  auto version = declaration->find("version");
  // The integer test comes before the read, so "1" and 1.0 are both refused instead of being
  // converted.
  if (version == declaration->end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
    return false;
  return string_is(*declaration, "endpoint", "session/new") &&
         string_is(*declaration, "credential", "session_scoped") &&
         string_is(*declaration, "provenance", trusted_wrapper ? "trusted_wrapper" : "pinned_adapter");
}

// There are three outcomes: true when the attestation matches the injection, false when the agent
// attested nothing and the setting allows that, and an error otherwise. A caller that tests only
// for an error treats the unattested session like a verified one.
std::expected<bool, std::string> Client::validate_session_mcp_scope(const nlohmann::json& new_session_result,
                                                                    const std::vector<McpServer>& injected,
                                                                    const McpScopeBinding& binding) {
  const nlohmann::json* attestation = nullptr;
  if (new_session_result.is_object()) {
    // The first key present wins, whatever its value. With "mcpServers": null the search stops
    // there and the shape check below fails, even if effectiveMcpServers holds a usable list.
    for (const char* key : {"mcpServers", "mcp_servers", "effectiveMcpServers"}) {
      auto it = new_session_result.find(key);
      if (it != new_session_result.end()) {
        attestation = &*it;
        break;
      }
    }
  }
  if (!attestation) {
    if (config::require_mcp_attestation())
      return std::unexpected(
          "ACP agent did not attest effective MCP scope and require_mcp_attestation is on");
    return false;
  }

  std::vector<std::string> noted;  // lower-case names, as many as the attestation lists
  std::map<std::string, Attested> records;
  if (attestation->is_array()) {
    for (const auto& entry : *attestation) {
      const nlohmann::json* name = entry.is_object() ? at_path(entry, {"name"}) : nullptr;
      if (!name || !name->is_string()) return std::unexpected("ACP MCP attestation omitted server name");
      std::string lower = ascii_lower(name->get_ref<const std::string&>());
      if (std::find(noted.begin(), noted.end(), lower) != noted.end())
        return std::unexpected(fmt::format("ACP MCP attestation contains duplicate server {}",
                                           text::quoted(name->get_ref<const std::string&>())));
      noted.push_back(lower);
      records[lower] = read_attested(entry);
    }
  } else if (attestation->is_object()) {
    for (const auto& [key, entry] : attestation->items()) {
      std::string lower = ascii_lower(key);
      // Keys that differ only in case are both noted although they share one record. {"Quillory":
      // {}, "quillory": {}} gives two names, so the count comparison below rejects it against one
      // injected server.
      noted.push_back(lower);
      if (!entry.is_object()) return std::unexpected("ACP MCP attestation omitted server fields");
      records[lower] = read_attested(entry);
    }
  } else {
    return std::unexpected("ACP MCP attestation has invalid shape");
  }

  std::vector<std::string> injected_names;
  for (const auto& server : injected) {
    std::string lower = ascii_lower(server.name);
    if (std::find(injected_names.begin(), injected_names.end(), lower) != injected_names.end())
      return std::unexpected("Desktop injected duplicate MCP server names");
    injected_names.push_back(std::move(lower));
  }
  // Equal counts plus every injected name being found make the sets equal, because the injected
  // names are already known to be distinct. An extra server fails on the count, and a replaced one
  // fails on the lookup.
  bool same_set = noted.size() == injected_names.size();
  for (const auto& name : injected_names)
    same_set = same_set && std::find(noted.begin(), noted.end(), name) != noted.end();
  if (!same_set) return std::unexpected("ACP adapter exposed project/global MCP servers");

  // injected_names was filled in the order of injected, so index i refers to the same server in
  // both.
  for (std::size_t i = 0; i < injected.size(); ++i) {
    const std::string& name = injected_names[i];
    auto record = records.find(name);
    if (record == records.end())
      return std::unexpected(fmt::format("ACP MCP server {} omitted attestation", text::quoted(name)));
    const Attested& a = record->second;
    if (a.transport != injected[i].type || a.endpoint != injected[i].url || a.provenance != "host_injected" ||
        a.fingerprint != binding.credential_fingerprint || a.nonce != binding.host_nonce ||
        a.claim_id != binding.claim_id)
      return std::unexpected(
          fmt::format("ACP MCP server {} attestation does not match host injection", text::quoted(name)));
  }
  return true;
}

}  // namespace quillory::acp
