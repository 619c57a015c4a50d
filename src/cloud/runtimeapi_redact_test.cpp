#include "cloud/runtimeapi_redact.h"

#include <gtest/gtest.h>

namespace quillory::runtimeapi {
namespace {

TEST(RedactSuccessText, ScrubsUrlsPathsAndTokens) {
  struct Case {
    std::string_view in, want;
  };
  for (auto [in, want] : {
           // MCP URLs, whatever follows up to white space, quotes or angle brackets.
           Case{"see https://c.example/mcp/t1), then", "see [redacted url] then"},
           Case{"<mcp://host/MCP>", "<[redacted url]>"},
           Case{"xhttps://c.example/mcp", "xhttp[redacted path]"},
           // Other URLs fall to the drive-letter rule at "s:/".
           Case{"go to https://c.example/docs now", "go to http[redacted path] now"},
           Case{"http://c.example/a", "htt[redacted path]"},
           // Paths.
           Case{"/tmp", "/tmp"},
           Case{"/a//b", "/a//b"},
           Case{"/a/b", "[redacted path]"},
           Case{"open /home/ann/notes.md please", "open [redacted path] please"},
           Case{"and/or", "and/or"},
           Case{"(/home/u/x)", "([redacted path])"},
           Case{"~/notes.txt", "[redacted path]"},
           Case{"C:\\Users\\ann\\x.txt", "[redacted path]"},
           Case{"\\\\server\\share\\f", "[redacted path]"},
           // Tokens.
           Case{"qy_at_abc123 left", "[redacted token] left"},
           Case{"xqy_at_abc123", "xqy_at_abc123"},
           Case{"_qy_at_abc", "_qy_at_abc"},
           Case{"qy_at_ rest", "qy_at_ rest"},
           Case{"Authorization: Bearer abc.def", "[redacted token]"},
           Case{"use bearer\tXYZ= now", "use [redacted token] now"},
           Case{"token=abc next", "[redacted token] next"},
           Case{R"({"access_token": "abc", "x": 1})", R"({"[redacted token], "x": 1})"},
           Case{R"({\"access_token\":\"abc\"})", R"({\"[redacted token]})"},
           Case{"token= ", "token= "},
           Case{"token= x", "[redacted token]"},
           Case{"tokens=5", "tokens=5"},
           Case{"secret:''", "[redacted token]"},
           Case{"secret:'", "secret:'"},
           Case{"", ""},
           // After a stray UTF-8 lead byte the rules still start at the next byte.
           Case{"\xC3qy_at_abc123", "\xC3[redacted token]"},
           Case{"\xE2https://c.example/mcp", "\xE2[redacted url]"},
           Case{"é qy_at_abc", "é [redacted token]"},
           // Only a letter, digit or underscore joins a token prefix to the word before it, and only a
           // letter or digit joins a key: after any other byte the token or key stands on its own.
           Case{"export QUILLORY_TOKEN=qy_at_abc123", "export QUILLORY_[redacted token]"},
           Case{"MY_MCP_CREDENTIAL=qy_task_abc", "MY_[redacted token]"},
           Case{"path/qy_task_1", "path/[redacted token]"},
           Case{"oauth_client_secret: hunter2", "oauth_client_[redacted token]"},
           Case{"x=qy_at_a y", "x=[redacted token] y"},
           Case{"a.qy_rt_b", "a.[redacted token]"},
           Case{"a-lph_b", "a-[redacted token]"},
           Case{"a+qy_live_b", "a+[redacted token]"},
           Case{"a~qy_session_b", "a~[redacted token]"},
           Case{"auth=Bearer abc", "auth=[redacted token]"},
           Case{"9qy_at_abc", "9qy_at_abc"},
           Case{"x_bearer abc", "x_bearer abc"},
           Case{"mysecret: x", "mysecret: x"},
           Case{"2token=x", "2token=x"},
           Case{"max_tokens=5", "max_tokens=5"},
           // Many URL starts that no rule takes: each is read once and comes out as a lone one would.
           Case{"http://a)http://a)http://a)", "htt[redacted path])htt[redacted path])htt[redacted path])"},
           Case{"(mcp://h)(mcp://h)", "(mc[redacted path])(mc[redacted path])"},
           Case{"HTTPS://x HTTPS://x ", "HTTP[redacted path] HTTP[redacted path] "},
           // A later /mcp belongs to an earlier URL when nothing ends that URL before it.
           Case{"http://a)http://b/MCP x", "[redacted url] x"},
           Case{"http://a) https://b/mcp", "htt[redacted path]) [redacted url]"},
           Case{"https://b/mcp http://a)", "[redacted url] htt[redacted path])"},
           Case{"http://a/mc p/mcp", "htt[redacted path] p/mcp"},
       })
    EXPECT_EQ(redact_success_text(in, 4000), want) << in;
}

TEST(RedactSuccessText, CapsByCharacters) {
  EXPECT_EQ(redact_success_text("abcd", 4), "abcd");
  EXPECT_EQ(redact_success_text("abcde", 4), "abc…");
  EXPECT_EQ(redact_success_text("ééééé", 4), "ééé…");
  EXPECT_EQ(redact_success_text("éééé", 4), "éééé");
}

TEST(SanitizeResults, KeepOnlyAllowListedKeysOfTheRightType) {
  auto ok = sanitize_success_result({{"agent_text", "at /home/u/x"},
                                     {"tools_used", {1, "read", "open /a/b"}},
                                     {"document_updated", true},
                                     {"session_handle", "s"},
                                     {"headline", 5},
                                     {"selection_present", "yes"}});
  EXPECT_EQ(ok, nlohmann::json({{"agent_text", "at [redacted path]"},
                                {"tools_used", {"read", "open [redacted path]"}},
                                {"document_updated", true}}));
  EXPECT_EQ(sanitize_success_result({{"tools_used", "read"}}), nlohmann::json::object());
  EXPECT_EQ(sanitize_success_result({{"tools_used", {1}}}),
            nlohmann::json({{"tools_used", nlohmann::json::array()}}));
  EXPECT_EQ(sanitize_success_result("text"), nlohmann::json::object());

  EXPECT_EQ(sanitize_failure_result(
                {{"document_id", "d"}, {"version_id", "v"}, {"document_updated", false}, {"error", "boom"}}),
            nlohmann::json({{"document_id", "d"}, {"document_updated", false}}));
  EXPECT_EQ(sanitize_failure_result({{"version_id", "v"}}), nlohmann::json::object());
  EXPECT_EQ(sanitize_failure_result({{"version_id", "v"}, {"document_updated", true}}),
            nlohmann::json({{"version_id", "v"}, {"document_updated", true}}));
}

TEST(SanitizeCompletionError, FirstMatchingRuleWins) {
  struct Case {
    std::string_view in, want;
  };
  for (auto [in, want] : {
           Case{"agent idle timeout: no ACP progress for 300s", "agent idle timeout"},
           Case{"cancelled: runtime shutting down", "agent execution failed"},
           Case{"Workspace UNAVAILABLE while choosing model", "workspace unavailable"},
           Case{"Unknown Agent Profile ag_1", "unknown agent profile"},
           Case{"profile is not published", "agent profile not published"},
           Case{"writer capability", "unsupported agent capability"},
           Case{"path outside the workspace scope", "workspace outside configured scope"},
           Case{"effort rejected", "agent model selection failed"},
           Case{"harness codex not ready", "agent harness not ready"},
           Case{"missing claim_token", "task claim is invalid"},
           Case{"", "agent execution failed"},
       })
    EXPECT_EQ(sanitize_completion_error(in), want) << in;
}

}  // namespace
}  // namespace quillory::runtimeapi
