// The agent side of the task protocol: markers, tool headlines, document updates and reply finishing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "worker/task_protocol.h"

namespace quillory::task_protocol {
namespace {

using nlohmann::json;

// The text sits under content.text here; the thought case in ChunksAndToolCalls puts it directly
// in the update, and both places are read.
json chunk(std::string text) {
  return {{"sessionId", "s"},
          {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", text}}}}}};
}

// A missing sessionUpdate becomes tool_call_update, so a case names the field only when it wants
// the start of a call (tool_call).
json tool(json update) {
  if (!update.contains("sessionUpdate")) update["sessionUpdate"] = "tool_call_update";
  return {{"sessionId", "s"}, {"update", std::move(update)}};
}

// The id is padded with spaces, so an expected "v2" also proves that version ids are trimmed.
const json PROPOSAL_V2 = {{"isError", false},
                          {"structuredContent", {{"proposal", {{"version_id", " v2 "}}}}}};

TEST(ProgressText, MarkersGiveAtMostFiveWords) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  for (const auto& c : {
           // Runs of spaces and the tab each separate words, and of the seven words the first five
           // are kept. Among several markers the last one with any words wins: a later empty
           // marker leaves "kept" standing instead of clearing it.
           Case{"QUILLORY_PROGRESS:   one  two\tthree four five six seven", "one two three four five"},
           Case{"quillory_progress:", std::nullopt},
           Case{"quillory_progress:    ", std::nullopt},
           Case{"Done. QUILLORY_PROGRESS: Writing reply", "Writing reply"},
           Case{"QUILLORY_PROGRESS: first\r\nnoise\nQuillory_Progress: second one", "second one"},
           Case{"QUILLORY_PROGRESS: kept\nQUILLORY_PROGRESS:", "kept"},
           Case{"no marker here", std::nullopt},
       })
    EXPECT_EQ(parse_progress_from_text(c.text), c.want) << c.text;
  // parse_progress_line accepts the marker only at the start of its line, while
  // parse_progress_from_text also finds it after "Done. ".
  EXPECT_EQ(parse_progress_line("Done. QUILLORY_PROGRESS: x"), std::nullopt);
  // U+00A0 and U+2003 are white space outside ASCII, so a split on ASCII spaces alone would see a
  // single word here. An escape takes exactly four hex digits, which leaves the b and c after them
  // as letters.
  EXPECT_EQ(clamp_headline("a\u00a0b\u2003c"), "a b c");
}

TEST(ProgressText, StripRemovesMarkerLinesAndMidLineMarkers) {
  // A line that begins with the marker goes entirely. Behind other text, the marker and the rest
  // of its line go together with the space before it, which leaves "Done.". White space at the end
  // of the result is trimmed.
  EXPECT_EQ(strip_progress_markers("  quillory_progress: Reading\nDone. QUILLORY_PROGRESS: Writing reply\n"
                                   "   QUILLORY_PROGRESS: x\nText stays  \n"),
            "Done.\nText stays");
  EXPECT_EQ(strip_progress_markers("QUILLORY_PROGRESS: only"), "");
}

TEST(ToolHeadline, NamesTitlesAndFallbacks) {
  struct Case {
    std::string_view name, title, want;
  };
  // A known tool name gives a fixed headline, whether it comes with an mcp prefix, in mixed case
  // or inside the title. Otherwise the title is used, ahead of the name "x", and cut to five
  // words: Read, /tmp/a, b, c, d. An unknown name has its underscores turned into spaces.
  for (const auto& c : {Case{"", "", "Working"}, Case{"some_tool_name", "", "some tool name"},
                        Case{"mcp__quillory__get_document_outline", "", "Reading outline"},
                        Case{"", "Look at the comment_thread", "Reading comments"},
                        Case{"get_document", "", "Reading document"},
                        Case{"x", "Read   /tmp/a  b c d e f", "Read /tmp/a b c d"},
                        Case{"Update_Document", "", "Updating document"}})
    EXPECT_EQ(headline_from_tool(c.name, c.title), c.want) << c.name << "|" << c.title;
}

TEST(SessionUpdate, ChunksAndToolCalls) {
  struct Case {
    std::string name;
    json params;
    std::optional<SessionUpdateProgress> want;
  };
  // The expected values are, in order, the phase, headline, tool name, update summary and version
  // id. A finished status, failed as well as completed, turns "tool" into "tool_done". Params
  // without an update member are read as the update itself.
  const Case cases[] = {
      {"chunk with marker", chunk("a\nQUILLORY_PROGRESS: Reading doc"),
       SessionUpdateProgress{"progress", "Reading doc", "", {}, {}}},
      {"chunk without marker", chunk("hello"), std::nullopt},
      {"thought with top-level text",
       {{"update", {{"sessionUpdate", "agent_thought_chunk"}, {"text", "quillory_progress: Thinking"}}}},
       SessionUpdateProgress{"progress", "Thinking", "", {}, {}}},
      {"params without update member",
       {{"sessionUpdate", "tool_call"}, {"title", "quillory: get_document_outline"}},
       SessionUpdateProgress{"tool", "Reading outline", "get_document_outline", {}, {}}},
      {"name from rawInput", tool({{"status", "Completed"}, {"rawInput", {{"tool", " list_documents "}}}}),
       SessionUpdateProgress{"tool_done", "Listing documents", "list_documents", {}, {}}},
      {"title of one word is a name", tool({{"sessionUpdate", "tool_call"}, {"title", "grep"}}),
       SessionUpdateProgress{"tool", "grep", "grep", {}, {}}},
      {"title with spaces is no name",
       tool({{"sessionUpdate", "tool_call"}, {"title", "Read notes"}, {"status", "failed"}}),
       SessionUpdateProgress{"tool_done", "Read notes", "", {}, {}}},
      {"nothing at all", tool({{"sessionUpdate", "tool_call"}}),
       SessionUpdateProgress{"tool", "Working", "", {}, {}}},
      {"unknown update", {{"update", {{"sessionUpdate", "plan"}}}}, std::nullopt},
      {"sessionUpdate not a string", {{"update", {{"sessionUpdate", 3}}}}, std::nullopt},
      {"not an object", json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_from_session_update(c.params), c.want) << c.name;
}

TEST(SessionUpdate, DocumentUpdateSummaryAndVersion) {
  // The tool name comes from the title, after the "quillory: " prefix, since no name field is
  // given; summary and version are both found only because that name is update_document and the
  // status is final.
  const json done = tool({{"title", "quillory: update_document"},
                          {"status", "completed"},
                          {"rawInput", {{"summary", "  Tightened intro  "}, {"document_id", "d1"}}},
                          {"rawOutput", PROPOSAL_V2}});
  // The parentheses keep the commas between the braces from being taken as separators of macro
  // arguments.
  EXPECT_EQ(
      progress_from_session_update(done),
      (SessionUpdateProgress{"tool_done", "Updating document", "update_document", "Tightened intro", "v2"}));

  struct Case {
    std::string name;
    json update;
    std::optional<std::string> version;
  };
  // Dumped to a string below, this stands for a tool whose output arrives as JSON text instead of
  // as an object.
  json as_text = PROPOSAL_V2;
  // The first case also shows that raw_output and the status "success" are accepted. Each case
  // after it breaks a single condition, and that is enough to yield no version: isError must be
  // present and false, the status final, and the tool update_document.
  const Case cases[] = {
      {"output as JSON text",
       {{"name", "update_document"}, {"status", "success"}, {"raw_output", as_text.dump()}},
       "v2"},
      {"isError absent",
       {{"name", "update_document"},
        {"status", "completed"},
        {"rawOutput", {{"structuredContent", PROPOSAL_V2["structuredContent"]}}}},
       std::nullopt},
      {"isError true",
       {{"name", "update_document"},
        {"status", "completed"},
        {"rawOutput", {{"isError", true}, {"structuredContent", PROPOSAL_V2["structuredContent"]}}}},
       std::nullopt},
      {"still running",
       {{"name", "update_document"}, {"status", "in_progress"}, {"rawOutput", PROPOSAL_V2}},
       std::nullopt},
      {"another tool",
       {{"name", "get_document"}, {"status", "completed"}, {"rawOutput", PROPOSAL_V2}},
       std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_update_document_version_id(c.update, c.update.value("name", "")), c.version) << c.name;

  // A summary counts from a document tool, or next to a document id or body; a string input is read as JSON.
  EXPECT_EQ(extract_update_document_summary({{"input", R"({"summary":"s1","markdown":"# x"})"}}, "edit_file"),
            "s1");
  // This is the input above without its markdown body: edit_file is no document tool, so nothing
  // marks the summary as one of a document update.
  EXPECT_EQ(extract_update_document_summary({{"input", {{"summary", "s1"}}}}, "edit_file"), std::nullopt);
  EXPECT_EQ(extract_update_document_summary({{"summary", "top"}}, "publish_document"), "top");
  // A summary is capped at 1000 characters, and no ellipsis marks the cut.
  EXPECT_EQ(summary_from_value({{"summary", std::string(1500, 'a')}}), std::string(1000, 'a'));
}

TEST(FinalizeReply, PlainRepliesByKind) {
  struct Case {
    std::string name;
    TaskKind kind;
    std::string text, want;
  };
  // An answer keeps what follows the summary label, an update what precedes it, so an update that
  // starts with the label ends up empty. Narration lines are dropped unless nothing else remains;
  // then the text itself is returned with its white space collapsed. In the stars case the heading
  // lines and the line of stars go, and the leading pair of stars is taken off while the inner
  // pair stays.
  const Case cases[] = {
      {"answer keeps the summary", TaskKind::AnswerComment,
       "I'll check.\nLet me look.\n**Summary:** Fixed the typo.", "Fixed the typo."},
      {"answer narration dropped", TaskKind::AnswerComment, "LET ME look\nThe doc is fine.\ni'll go",
       "The doc is fine."},
      {"answer with only narration keeps the text", TaskKind::AnswerComment, "Let me   check\nthis", "this"},
      {"answer all narration", TaskKind::AnswerComment, "Let me   check", "Let me check"},
      {"update keeps text before the summary", TaskKind::UpdateDocument,
       "Done — tightened the intro.\nSummary: Shortened intro.", "Done — tightened the intro."},
      {"update starting with the summary", TaskKind::UpdateDocument, "Summary: done", ""},
      {"headings and stars", TaskKind::CreateDocument, "# Title\n## Sub\n**Created** the page.\n***",
       "Created** the page."},
      {"markers stripped first", TaskKind::CreateDocument, "Made it. QUILLORY_PROGRESS: Writing reply",
       "Made it."},
  };
  for (const auto& c : cases) EXPECT_EQ(finalize_user_message(c.kind, c.text), c.want) << c.name;
}

TEST(FinalizeReply, LongPlainRepliesAreCut) {
  std::string sentence(549, 'a');
  sentence += '.';  // character 550
  const std::string with_end = sentence + std::string(150, 'b');
  // 700 characters exceed the limit of 600, so the reply ends at the last sentence end within it,
  // character 550, and needs no ellipsis.
  EXPECT_EQ(finalize_plain_reply(with_end, SummarySide::Before), sentence);

  const std::string no_end(700, 'c');
  // Without a sentence end the cut falls at exactly 600 characters, and the ellipsis comes on top
  // of them.
  EXPECT_EQ(finalize_plain_reply(no_end, SummarySide::Before), std::string(600, 'c') + "…");

  // An end within the first 80 bytes is too early to cut at.
  const std::string early = "Ok. " + std::string(700, 'd');
  // "Ok. " takes four of the 600 characters, which leaves 596 for the rest.
  EXPECT_EQ(finalize_plain_reply(early, SummarySide::Before), "Ok. " + std::string(596, 'd') + "…");

  // Counted in characters, not bytes.
  const std::string wide = std::string(700 / 2, ' ') + [] {
    std::string s;
    // Each of these letters takes two bytes in UTF-8, so the 700 of them fill 1400 bytes.
    for (int i = 0; i < 700; ++i) s += "é";
    return s;
  }();
  // 600 characters are kept, and the ellipsis counts as one more although it is three bytes long.
  EXPECT_EQ(text::char_count(finalize_plain_reply(wide, SummarySide::After)), 601u);
}

TEST(FinalizeReply, ChatKeepsFencesAndFlattensHeadings) {
  const std::string text =
      "\n\n## Title\nI'll look.\nFirst line\n\n\n\nSecond\n```sh\n# x\n\n\n\n  indented\n```\n  ### \n   "
      "keep indent\n";
  // Outside the fence, three empty lines shrink to one, the heading loses its hashes and an empty
  // heading vanishes. Inside it, "# x" keeps its hash and the indent stays, while three empty
  // lines come out as two. The last line keeps its three leading spaces.
  EXPECT_EQ(finalize_user_message(TaskKind::Chat, text),
            "Title\nFirst line\n\nSecond\n```sh\n# x\n\n\n  indented\n```\n   keep indent");

  std::string long_chat;
  while (text::char_count(long_chat) < 8100) long_chat += "word word word.\n";
  // Each line has 16 characters, so the loop stops at 507 lines, or 8112 characters. The 500th
  // full stop is character 7999, the last sentence end within the limit of 8000.
  const std::string cut = finalize_chat_text(long_chat);
  EXPECT_LE(text::char_count(cut), 8000u);
  EXPECT_TRUE(cut.ends_with("word word word.")) << cut.substr(cut.size() - 20);
  // As with plain replies, a text without a sentence end is cut at the limit itself and gets the
  // ellipsis.
  EXPECT_EQ(finalize_chat_text(std::string(9000, 'z')), std::string(8000, 'z') + "…");
}

}  // namespace
}  // namespace quillory::task_protocol
