/*
 * Pins the harness family chosen for sample commands, and the depth names and JSON text that
 * doc_sessions produces.
 */
#include "worker/worker_resolve.h"

#include <gtest/gtest.h>

#include "worker/doc_sessions.h"

namespace quillory::worker {
namespace {

TEST(HarnessFamily, FirstMatchingNameWins) {
  struct Case {
    std::vector<std::string> command;
    std::string_view want;
  };
  // The "codex-acp --claude" row shows that the search order beats the word order; the last row
  // covers an empty command.
  for (const auto& [command, want] : std::vector<Case>{
           {{"/opt/bin/Claude-Agent-ACP"}, "claude_code"},
           {{"codex-acp", "--claude"}, "claude_code"},
           {{"npx", "CODEX"}, "codex"},
           {{"gemini", "--experimental-acp"}, "gemini_cli"},
           {{"grok", "agent"}, "grok_build"},
           {{}, "grok_build"},
       })
    EXPECT_EQ(harness_family_from_acp_cmd(command), want);
}

// Surrounding whitespace is ignored but case is not, so "Full_Resume" falls back to
// "document_only". Comparing the dumped text also fixes the key order and keeps empty lists
// present.
TEST(DocSessions, DepthAndContextRefs) {
  EXPECT_EQ(doc_sessions::normalize_depth("  full_resume\n"), "full_resume");
  EXPECT_EQ(doc_sessions::normalize_depth("rebuild_with_resources"), "rebuild_with_resources");
  EXPECT_EQ(doc_sessions::normalize_depth("Full_Resume"), "document_only");
  EXPECT_EQ(doc_sessions::normalize_depth(""), "document_only");
  EXPECT_EQ(doc_sessions::ContextRefs{}.to_json().dump(), R"({"cwd":"","mcp":[],"paths":[]})");
  EXPECT_EQ((doc_sessions::ContextRefs{"/w", {"quillory"}, {}}).to_json().dump(),
            R"({"cwd":"/w","mcp":["quillory"],"paths":[]})");
}

}  // namespace
}  // namespace quillory::worker
