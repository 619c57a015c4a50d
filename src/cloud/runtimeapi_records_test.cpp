/*
 * Pins down how the runtime API records are read and written. The reader tests decode literal JSON
 * through from_json and check defaults, accepted shapes and the exact start of error messages. The
 * report tests compare whole serialized strings, so a key that is added, dropped or moved breaks
 * them. One test covers AgentIdentity from another header, as a contrast to the reports that omit
 * empty members.
 */
#include "cloud/runtimeapi_records.h"

#include <gtest/gtest.h>

#include "cloud/agent_profiles_identity.h"

namespace quillory::runtimeapi {
namespace {

// The smallest task that decodes: plain members keep their defaults and the optional ones stay
// empty.
TEST(TaskRecord, OnlyTaskIdGivesDefaults) {
  auto t = Task::from_json(R"({"task_id":"t1"})");
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(t->task_id, "t1");
  EXPECT_EQ(t->document_id, "");
  EXPECT_EQ(t->generation, 0);
  EXPECT_FALSE(t->runtime_id || t->claim_token || t->selection || t->progress || t->created_at);
}

// One reply mixes the lenient cases: null for an optional member, a negative generation, and an
// unknown key that is nested and even repeated. A repeat is an error only for known keys, as the
// refusal test below shows.
TEST(TaskRecord, ReadsEveryShapeItAccepts) {
  auto t = Task::from_json(R"({"task_id":"t","runtime_id":null,"generation":-3,"progress":[1],"result":"r",
    "chat_history":{"m":[]},"created_at":"2024-05-01T10:00:00+02:00","selection":{"quote":"  q\nx  "},
    "unknown":{"a":[{"b":null}]},"unknown":1,"mcp_credential":"c","claim_token":"k"})");
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_FALSE(t->runtime_id);
  EXPECT_EQ(t->generation, -3);
  // progress and result take any kind of JSON value, here an array and a string.
  EXPECT_EQ(*t->progress, nlohmann::json::array({1}));
  EXPECT_EQ(*t->result, "r");
  // The offset is applied when formatting to UTC: 10:00 at +02:00 is 08:00Z.
  EXPECT_EQ(datetime::format_rfc3339(*t->created_at), "2024-05-01T08:00:00Z");
  ASSERT_TRUE(t->selection);
  // The selection came in under "quote", so this checks the alias as well as the trimming.
  EXPECT_EQ(t->selection->body(), "q\nx");
  EXPECT_EQ(*t->claim_token, "k");

  // For optional members null means the same as an absent key; progress must end up empty, not
  // hold a JSON null.
  auto null_selection = Task::from_json(R"({"task_id":"t","selection":null,"progress":null})");
  ASSERT_TRUE(null_selection);
  EXPECT_FALSE(null_selection->selection);
  EXPECT_FALSE(null_selection->progress);
}

// Each case breaks one rule, and the text it expects names that rule. Numbers are not converted:
// 1.0 and "12" are both refused for generation.
TEST(TaskRecord, RefusesWrongTypesAndRepeats) {
  struct Case {
    std::string_view text, want;
  };
  for (auto [text, want] : {
           Case{R"({"document_id":"d"})", "missing field `task_id`"},
           Case{R"({"task_id":"t","status":null})", "invalid type: null, expected a string"},
           Case{R"({"task_id":"t","document_id":null})", "invalid type: null, expected a string"},
           Case{R"({"task_id":"t","generation":null})", "invalid type: null, expected i64"},
           Case{R"({"task_id":"t","generation":1.0})", "invalid type: floating point `1.0`, expected i64"},
           Case{R"({"task_id":"t","generation":"12"})", "invalid type: string \"12\", expected i64"},
           Case{R"({"task_id":"t","selection":"x"})",
                "invalid type: string \"x\", expected struct TaskSelection"},
           Case{R"({"task_id":"t","selection":{"quote":"a","text":"b"}})", "duplicate field `text`"},
           Case{R"({"task_id":"t","created_at":5})",
                "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
           Case{R"({"task_id":"t","task_id":"u"})", "duplicate field `task_id`"},
           Case{R"({"task_id":"t"}x)", "trailing characters"},
       }) {
    auto t = Task::from_json(text);
    // Must be an ASSERT, since error() may be read only when the decode failed; an accepted text
    // ends the test here.
    ASSERT_FALSE(t) << text;
    EXPECT_TRUE(t.error().text.starts_with(want)) << t.error().text;
    EXPECT_NE(t.error().text.find(" at line 1 column "), std::string::npos) << t.error().text;
  }
}

// Follows nested records down to context_refs, two levels below the runtime.
TEST(RuntimeRecord, SessionRequestsAndProvenance) {
  auto r = Runtime::from_json(R"({"runtime_id":"rt"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->session_requests.empty());

  auto full = Runtime::from_json(
      R"({"runtime_id":"rt","session_requests":[{"document_id":"d","provenance":{}},
          {"document_id":"e","provenance":{"context_refs":{"mcp":["x"]},"depth":"full_resume"}}]})");
  ASSERT_TRUE(full) << full.error().text;
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(full->session_requests.size(), 2u);
  // An empty provenance object still counts as present, with context_refs left null.
  EXPECT_TRUE(full->session_requests[0].provenance->context_refs.is_null());
  EXPECT_EQ(full->session_requests[1].provenance->context_refs["mcp"][0], "x");

  // The faults lie at three depths: the list itself is null, a request lacks document_id, and a
  // provenance has a null agent_id. Each one must fail the whole runtime, with no partial list
  // returned.
  for (std::string_view bad :
       {R"({"runtime_id":"rt","session_requests":null})",
        R"({"runtime_id":"rt","session_requests":[{"requested_at":null}]})",
        R"({"runtime_id":"rt","session_requests":[{"document_id":"d","provenance":{"agent_id":null}}]})"})
    EXPECT_FALSE(Runtime::from_json(bad)) << bad;
}

// nlohmann::json keeps object keys sorted, so context_refs comes first although to_json names
// document_id first. With the same empty members, the session report writes depth and the
// provenance report does not.
TEST(Reports, WriteOnlyWhatTheyMustWithSortedKeys) {
  SessionReport s{
      .document_id = "d", .depth = "", .session_handle = "", .agent_id = "", .context_refs = nullptr};
  EXPECT_EQ(json::to_wire(s.to_json()), R"({"context_refs":null,"depth":"","document_id":"d"})");
  ProvenanceReport p{.document_id = "d",
                     .session_handle = "",
                     .harness_family = "",
                     .agent_id = "",
                     .depth = "",
                     .context_refs = nullptr};
  EXPECT_EQ(json::to_wire(p.to_json()), R"({"context_refs":null,"document_id":"d"})");
  // Filled members appear in key order, whatever order they are set in.
  p.harness_family = "codex";
  p.session_handle = "s";
  EXPECT_EQ(json::to_wire(p.to_json()),
            R"({"context_refs":null,"document_id":"d","harness_family":"codex","session_handle":"s"})");
}

// avatar_id and purpose are never set here, yet both are written as "", where the reports above
// would drop such an empty agent_id.
TEST(Reports, IdentityWritesEveryKeyEvenWhenEmpty) {
  agent_profiles::AgentIdentity id{
      .agent_id = "ag_1", .name = "Ann", .status = "ready", .harness_family = "codex"};
  EXPECT_EQ(
      json::to_wire(id.to_json()),
      R"({"agent_id":"ag_1","avatar_id":"","harness_family":"codex","name":"Ann","purpose":"","status":"ready"})");
}

}  // namespace
}  // namespace quillory::runtimeapi
