/*
 * Checks how a claim's binding is made, sent as server headers and compared with what an agent
 * reports back. Most tests call the functions directly with small JSON texts and fixed binding
 * values; the last one runs the whole path through a fake agent, from initialize to the validated
 * session. The attestation setting is shared configuration, so tests that read it use a fixture
 * that switches it off before and after each one. The expected error texts are compared in full,
 * so rewording a message means changing it here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "agent/acp.h"
#include "agent/acp_test_support.h"
#include "state/config.h"

namespace quillory::acp {
namespace {

using namespace testing_support;
using nlohmann::json;

// The ASSERT ends only this helper, not the test that called it. It still marks that test as
// failed, with the text of the save error.
void require_attestation(bool on) {
  auto saved = config::update([on](config::State& s) { s.require_mcp_attestation = on; });
  ASSERT_TRUE(saved) << saved.error().text();
}

// Resetting on both sides means a test may switch the setting on without restoring it, and tests
// outside this fixture do not inherit the change.
class AcpMcpScope : public ::testing::Test {
 protected:
  void SetUp() override { require_attestation(false); }
  void TearDown() override { require_attestation(false); }
};

// Both calls take identical arguments, so a difference between the two nonces can only come from
// the random part. The padded id also shows that trimming applies to the stored claim.
TEST(AcpMcpBinding, FingerprintIsTheCredentialsDigestAndTheNonceIsFresh) {
  auto a = McpScopeBinding::for_claim(" T1 ", "cred-1");
  auto b = McpScopeBinding::for_claim(" T1 ", "cred-1");
  EXPECT_EQ(a.claim_id, "T1");
  EXPECT_EQ(a.credential_fingerprint,
            "sha256:d9b90742146dc28626b7ac4ea88a3e2edfa2ad73830cf226e4b327375a13dcf1");
  EXPECT_EQ(b.credential_fingerprint, a.credential_fingerprint);
  // A SHA-256 digest is 32 bytes, hence exactly 64 lower-case hex digits after the prefix.
  // regex_match has to cover the whole string, so trailing text would fail.
  EXPECT_TRUE(std::regex_match(a.host_nonce, std::regex("nonce:[0-9a-f]{64}"))) << a.host_nonce;
  EXPECT_NE(a.host_nonce, b.host_nonce);
}

TEST(AcpMcpBinding, TheTaskServerCarriesTheBindingInSixHeaders) {
  // The initializers are positional: claim id, fingerprint, nonce. The three values differ, so a
  // header filled from the wrong member shows up in the expected text.
  McpScopeBinding binding{"T1", "sha256:f", "nonce:n"};
  McpServer server = task_mcp_server("https://cloud/mcp", "tok", binding);
  EXPECT_EQ(
      to_json(server).dump(),
      R"({"type":"http","name":"quillory","url":"https://cloud/mcp","headers":[)"
      R"({"name":"Authorization","value":"Bearer tok"},{"name":"MCP-Protocol-Version","value":"2025-03-26"},)"
      R"({"name":"X-Quillory-MCP-Provenance","value":"host_injected"},)"
      R"({"name":"X-Quillory-Credential-Fingerprint","value":"sha256:f"},)"
      R"({"name":"X-Quillory-Host-Nonce","value":"nonce:n"},{"name":"X-Quillory-Claim-ID","value":"T1"}]})");
  // With no headers the key disappears from the output instead of appearing as an empty list.
  EXPECT_EQ(to_json(McpServer{"http", "x", "u", {}}).dump(), R"({"type":"http","name":"x","url":"u"})");
}

// The argument is pasted in as raw JSON, not as a string value, so it may be an object or, with
// its own quotes, a plain text such as "yes". The three closing braces end mcp, agentCapabilities
// and the root object.
json declaration(const std::string& members) {
  return json::parse(
      R"({"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":true},"mcp":{"scopeAttestation":)" +
      members + "}}}");
}

// Each case after the accepted ones changes one thing, so a wrong result points at one check. The
// second case shows that a null protocolVersion is enough, since only the key's presence matters.
// The last one takes HTTP support from agentCapabilities and the snake-case declaration from
// capabilities, because the two are looked up independently.
TEST_F(AcpMcpScope, CapabilityNeedsHttpMcpAndTheExpectedDeclaration) {
  // This declaration names trusted_wrapper, so the same text passes when the flag is true and
  // fails when it is false, where pinned_adapter is expected.
  const std::string good =
      R"({"version":1,"endpoint":"session/new","credential":"session_scoped","provenance":"trusted_wrapper"})";
  struct Case {
    json result;
    bool trusted_wrapper, want;
  };
  for (
      const auto& c : {
          Case{json::parse(R"({"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":true}}})"),
               true, true},
          Case{json::parse(R"({"protocolVersion":null,"capabilities":{"mcp":{"http":true}}})"), false, true},
          Case{json::parse(R"({"agentCapabilities":{"mcpCapabilities":{"http":true}}})"), true, false},
          Case{
              json::parse(R"({"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":"true"}}})"),
              true, false},
          Case{declaration(good), true, true},
          Case{declaration(good), false, false},
          Case{
              declaration(
                  R"({"version":1.0,"endpoint":"session/new","credential":"session_scoped","provenance":"trusted_wrapper"})"),
              true, false},
          Case{
              declaration(
                  R"({"version":"1","endpoint":"session/new","credential":"session_scoped","provenance":"trusted_wrapper"})"),
              true, false},
          Case{
              declaration(
                  R"({"version":1,"endpoint":"session/load","credential":"session_scoped","provenance":"trusted_wrapper"})"),
              true, false},
          Case{
              declaration(
                  R"({"version":1,"endpoint":"session/new","credential":"global","provenance":"trusted_wrapper"})"),
              true, false},
          Case{declaration(R"("yes")"), true, false},
          Case{json::parse(R"({"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":true}},
                "capabilities":{"mcp":{"scope_attestation":{"version":1,"endpoint":"session/new","credential":"session_scoped","provenance":"pinned_adapter"}}}})"),
               false, true},
      }) {
    EXPECT_EQ(Client::trusted_task_mcp_capability(c.result, c.trusted_wrapper), c.want) << c.result.dump();
  }
}

// The same initialize result is judged twice, and only the setting changes between the two calls.
// This shows that the setting is read at each call and not remembered.
TEST_F(AcpMcpScope, WithoutADeclarationTheSettingDecides) {
  const json plain =
      json::parse(R"({"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":true}}})");
  EXPECT_TRUE(Client::trusted_task_mcp_capability(plain, true));
  require_attestation(true);
  EXPECT_FALSE(Client::trusted_task_mcp_capability(plain, true));
}

// INJECTED is built from BINDING during static initialization, so BINDING has to stay above it in
// this file. Their values are the ones attested() writes out by hand; change them together.
const McpScopeBinding BINDING{"T1", "sha256:f", "nonce:n"};
const McpServer INJECTED = task_mcp_server("https://cloud/mcp", "tok", BINDING);

// Builds one snake-case array entry that matches BINDING and INJECTED in every field when called
// with the name "quillory" and the default url. The arguments are inserted without escaping, so
// they must not contain quotes or backslashes.
std::string attested(const std::string& name, const std::string& url = "https://cloud/mcp") {
  return R"({"name":")" + name + R"(","type":"http","url":")" + url +
         R"(","provenance":"host_injected","credential_fingerprint":"sha256:f","host_nonce":"nonce:n","claim_id":"T1"})";
}

TEST_F(AcpMcpScope, ValidationMatchesTheAttestationAgainstTheInjection) {
  using Outcome = std::expected<bool, std::string>;
  // The same facts in the other accepted form: an object keyed by server name, under the last of
  // the three result keys, with camel-case fields. The entry has no "name" member because the key
  // serves as the name.
  const std::string camel_object =
      R"({"effectiveMcpServers":{"quillory":{"type":"http","url":"https://cloud/mcp","provenance":"host_injected",)"
      R"("credentialFingerprint":"sha256:f","hostNonce":"nonce:n","claimId":"T1"}}})";
  struct Case {
    std::string result;
    std::vector<McpServer> injected;
    Outcome want;
  };
  // Cases that expect an injection error or an empty injection give their own list; the others
  // share this one. With nothing injected, an empty attestation is a match and gives true, not the
  // false of a missing attestation.
  const std::vector<McpServer> one = {INJECTED};
  for (const auto& c : {
           Case{R"({"sessionId":"s"})", one, false},
           Case{R"({"mcpServers":[)" + attested("quillory") + "]}", one, true},
           Case{R"({"mcp_servers":[)" + attested("QUILLORY") + "]}", one, true},
           Case{camel_object, one, true},
           Case{R"({"mcpServers":[],"effectiveMcpServers":"ignored"})", {}, true},
           Case{R"({"mcpServers":[{"type":"http"}]})", one,
                std::unexpected("ACP MCP attestation omitted server name")},
           Case{R"({"mcpServers":["quillory"]})", one,
                std::unexpected("ACP MCP attestation omitted server name")},
           Case{R"({"mcpServers":[)" + attested("quillory") + "," + attested("Quillory") + "]}", one,
                std::unexpected(R"(ACP MCP attestation contains duplicate server "Quillory")")},
           Case{R"({"mcpServers":{"quillory":"x"}})", one,
                std::unexpected("ACP MCP attestation omitted server fields")},
           Case{R"({"mcpServers":null})", one, std::unexpected("ACP MCP attestation has invalid shape")},
           Case{R"({"mcpServers":[)" + attested("quillory") + "]}",
                {INJECTED, McpServer{"http", "QUILLORY", "u", {}}},
                std::unexpected("Desktop injected duplicate MCP server names")},
           Case{R"({"mcpServers":[)" + attested("quillory") + "," + attested("extra") + "]}", one,
                std::unexpected("ACP adapter exposed project/global MCP servers")},
           Case{R"({"mcpServers":[)" + attested("other") + "]}", one,
                std::unexpected("ACP adapter exposed project/global MCP servers")},
           Case{R"({"mcpServers":{"Quillory":{},"quillory":{}}})", one,
                std::unexpected("ACP adapter exposed project/global MCP servers")},  // both keys are counted
           Case{R"({"mcpServers":[)" + attested("quillory", "https://cloud/mcp/") + "]}", one,
                std::unexpected(R"(ACP MCP server "quillory" attestation does not match host injection)")},
           Case{R"({"mcpServers":{"quillory":{}}})", one,
                std::unexpected(R"(ACP MCP server "quillory" attestation does not match host injection)")},
       }) {
    // Comparing the whole expected value checks the error text as well as success, and keeps true
    // and false apart.
    EXPECT_EQ(Client::validate_session_mcp_scope(json::parse(c.result), c.injected, BINDING), c.want)
        << c.result;
  }
}

// Starting from a matching entry and spoiling one field at a time proves that each of the six
// comparisons is made. If one were dropped, its round would succeed and the assertion would name
// the key.
TEST_F(AcpMcpScope, EachBindingValueMustMatch) {
  for (const char* key : {"type", "url", "provenance", "credential_fingerprint", "host_nonce", "claim_id"}) {
    json entry = json::parse(attested("quillory"));
    entry[key] = "changed";
    json result = {{"mcpServers", json::array({entry})}};
    auto outcome = Client::validate_session_mcp_scope(result, {INJECTED}, BINDING);
    ASSERT_FALSE(outcome.has_value()) << key;
    EXPECT_EQ(outcome.error(), R"(ACP MCP server "quillory" attestation does not match host injection)")
        << key;
  }
  // A snake-case key that is present but not text hides its camel-case twin.
  json entry = json::parse(attested("quillory"));
  entry["host_nonce"] = 5;
  entry["hostNonce"] = "nonce:n";
  EXPECT_FALSE(
      Client::validate_session_mcp_scope({{"mcpServers", {entry}}}, {INJECTED}, BINDING).has_value());
}

// This is the input that gives false in the table above. With the setting on it becomes an error,
// so the session cannot go on unverified by mistake.
TEST_F(AcpMcpScope, NoAttestationIsRefusedWhenRequired) {
  require_attestation(true);
  auto outcome = Client::validate_session_mcp_scope(json::parse(R"({"sessionId":"s"})"), {INJECTED}, BINDING);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "ACP agent did not attest effective MCP scope and require_mcp_attestation is on");
}

// Runs the calls in the order a task needs them: initialize, capability check, binding, session
// with the injected server, then validation of the session's own result. In the "extra" round the
// agent reports more than it was given, and only the validation notices; the session itself still
// opens.
TEST_F(AcpMcpScope, ATaskTurnAgainstAnAttestingAgent) {
  for (const auto& [attest, want] :
       {std::pair<std::string, std::expected<bool, std::string>>{"echo", true},
        {"extra", std::unexpected("ACP adapter exposed project/global MCP servers")}}) {
    Client client = start_fake({{"FAKE_AGENT_CAPS", "trusted_wrapper"}, {"FAKE_AGENT_ATTEST", attest}});
    auto init = client.initialize(10s);
    ASSERT_TRUE(init) << init.error().text();
    EXPECT_TRUE(Client::trusted_task_mcp_capability(*init, true));
    // The fake agent declares trusted_wrapper, so judging it as a pinned adapter has to fail.
    EXPECT_FALSE(Client::trusted_task_mcp_capability(*init, false));
    // One binding serves both the headers sent to the agent and the later comparison. Making it
    // again before validation would bring a new nonce and fail, as the end of this loop shows.
    auto binding = McpScopeBinding::for_claim("task-42", "scoped-credential");
    std::vector<McpServer> servers = {
        task_mcp_server("https://cloud.test/mcp", "scoped-credential", binding)};
    auto session = client.new_task_session("/", servers, 10s);
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(Client::validate_session_mcp_scope(session->result, servers, binding), want) << attest;
    // Another binding of the same task and credential does not pass for this one.
    if (attest == "echo") {
      // Claim id and fingerprint are equal here, so the nonce alone causes the refusal.
      EXPECT_FALSE(Client::validate_session_mcp_scope(
                       session->result, servers, McpScopeBinding::for_claim("task-42", "scoped-credential"))
                       .has_value());
    }
  }
}

}  // namespace
}  // namespace quillory::acp
