// The live and open session tables and the reports the heartbeat sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/config_test_support.h"
#include "worker/doc_sessions.h"

namespace quillory::doc_sessions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The live and open tables are shared state that outlasts a single test, so the fixture empties
// them before and after each one. StateHomeTest supplies the home directory for the session store
// that some tests fill.
class ReportsTest : public testing_support::StateHomeTest {
 protected:
  void SetUp() override {
    StateHomeTest::SetUp();
    clear_all_live();
  }
  void TearDown() override {
    // The tables are emptied while the home directory is still set up, the reverse of the order in
    // SetUp.
    clear_all_live();
    StateHomeTest::TearDown();
  }

  // Goes through report_from_parts_for_agent, so padded and blank ids reach the tables in the form
  // that function gives them.
  static runtimeapi::SessionReport report(std::string doc, std::string agent, std::string handle,
                                          ContextRefs refs = {"/w", {"quillory"}, {"/w/a.md"}}) {
    return report_from_parts_for_agent(doc, agent, "document_only", handle, refs);
  }

  // Yields "document:handle" in the order given, so one comparison checks both which report won
  // and how the reports are sorted.
  static std::vector<std::string> handles(const std::vector<runtimeapi::SessionReport>& reports) {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.document_id + ":" + r.session_handle);
    return out;
  }
};

TEST_F(ReportsTest, ReportFromPartsNormalizesAndKeepsAllThreeKeys) {
  // The depth is trimmed but compared with case, so " FULL_RESUME" is no known depth and falls
  // back to document_only.
  const auto r = report_from_parts_for_agent("d1", "  agent-1 ", " FULL_RESUME", "h", {});
  EXPECT_EQ(r.depth, "document_only");
  EXPECT_EQ(r.agent_id, "agent-1");
  EXPECT_EQ(r.context_refs, (json{{"cwd", ""}, {"mcp", json::array()}, {"paths", json::array()}}));
}

TEST_F(ReportsTest, OneReportPerDocumentPreferringTheNamedAgentThenTheSmallerHandle) {
  // For d1 the named agent counts before the handle: z-handle wins although a-handle is smaller.
  // For d2 both agents are named, so the handle decides and a beats b.
  set_live_for_task("t1", report("d1", "", "a-handle"));
  set_live_for_task("t2", report("d1", "agent", "z-handle"));
  set_live_for_task("t3", report("d2", "agent", "b"));
  set_live_for_task("t4", report("d2", "agent", "a"));
  set_live_for_task(" ", report("d3", "", "x"));   // blank task id: ignored
  set_live_for_task("t5", report("  ", "", "x"));  // blank document: ignored
  EXPECT_EQ(handles(live_reports()), (std::vector<std::string>{"d1:z-handle", "d2:a"}));

  // Removing t4 brings t3's handle b back: the table holds a report per task, and the choice per
  // document is made when reading.
  clear_live_for_task(" t4 ");
  EXPECT_EQ(handles(live_reports()), (std::vector<std::string>{"d1:z-handle", "d2:b"}));
  clear_live("d1");  // by document
  EXPECT_EQ(handles(live_reports()), (std::vector<std::string>{"d2:b"}));
  clear_live("t3");  // by task id
  EXPECT_TRUE(live_reports().empty());
}

TEST_F(ReportsTest, OpenRequestsArePlannedAndRunningTasksWin) {
  const fs::path project = root_ / "project";
  // The directory must exist on disk, or the stored session would not be planned as
  // rebuild_with_resources below.
  fs::create_directories(project);
  ASSERT_TRUE(upsert(
      DocumentSessionRecord{"stored", "sess-1", "full_resume", {project.string(), {"github"}, {}}, {}}));

  // The padded and the plain b-new collapse into one request and the blank one vanishes. /default
  // becomes the working directory of b-new, which has no stored session.
  sync_open_requests({" b-new ", "stored", "", "running", "b-new"}, "/default");
  set_live_for_task("t1", report("running", "agent", "live-handle"));

  const auto reports = live_reports();
  // Without a stored session the handle is made from the id, as for b-new. The document called
  // running is open and live at once and shows only its live handle.
  EXPECT_EQ(handles(reports),
            (std::vector<std::string>{"b-new:open-b-new", "running:live-handle", "stored:sess-1"}));
  EXPECT_EQ(reports[0].depth, "document_only");
  EXPECT_EQ(reports[0].agent_id, "");
  EXPECT_EQ(reports[0].context_refs,
            (json{{"cwd", "/default"}, {"mcp", json::array()}, {"paths", json::array()}}));
  // The stored full_resume is not repeated: the plan is made anew and finds the project directory.
  EXPECT_EQ(reports[2].depth, "rebuild_with_resources");
  EXPECT_EQ(reports[2].context_refs["cwd"], project.string());

  // What is sent: no working directory, no paths, filtered names; sorted; blank documents skipped.
  auto with_blank = reports;
  with_blank.push_back(report(" ", "", "x"));
  with_blank[1].context_refs["mcp"] = {"quillory", "api_token"};
  const auto sent = to_runtime_sessions(with_blank);
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.context_refs["cwd"], "") << s.document_id;
    EXPECT_EQ(s.context_refs["paths"], json::array()) << s.document_id;
  }
  // Keys come out in alphabetical order, and a blank agent_id is left out altogether.
  EXPECT_EQ(
      sent[0].to_json().dump(),
      R"({"context_refs":{"cwd":"","mcp":[],"paths":[]},"depth":"document_only","document_id":"b-new","session_handle":"open-b-new"})");
  EXPECT_EQ(sent[1].context_refs["mcp"], json::array({"quillory"}));
  EXPECT_EQ(sent[2].context_refs["mcp"], json::array({"github"}));

  // A reply without requests empties OPEN; the running task stays.
  sync_open_requests({}, "/default");
  EXPECT_EQ(handles(live_reports()), (std::vector<std::string>{"running:live-handle"}));
  clear_all_live();
  EXPECT_TRUE(live_reports().empty());
}

TEST_F(ReportsTest, ProvenanceMergesIntoTheStore) {
  ASSERT_TRUE(upsert(DocumentSessionRecord{"d1", "stored-h", "full_resume", {"/w", {"github"}, {"/p"}}, {}}));
  // A blank handle and a blank depth leave the stored values alone. Of the four names only linear
  // is added: github is already there, and the blank one and x_secret are dropped.
  merge_cloud_provenance(" d1 ", "  ", " ", {" linear ", "github", "", "x_secret"});
  auto d1 = get("d1");
  ASSERT_TRUE(d1 && *d1);
  EXPECT_EQ((*d1)->session_handle, "stored-h");
  EXPECT_EQ((*d1)->depth, "full_resume");
  EXPECT_EQ((*d1)->context_refs, (ContextRefs{"/w", {"github", "linear"}, {"/p"}}));

  merge_cloud_provenance("new-doc", " cloud-h ", "", {});
  auto fresh = get("new-doc");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->session_handle, "cloud-h");
  EXPECT_EQ((*fresh)->depth, "document_only");

  merge_cloud_provenance("new-doc", "", "rebuild_with_resources", {});
  EXPECT_EQ((*get("new-doc"))->depth, "rebuild_with_resources");
  // A blank document id adds nothing, so the store still holds just d1 and new-doc.
  merge_cloud_provenance("  ", "h", "full_resume", {});
  EXPECT_EQ(load_store()->sessions.size(), 2u);
}

}  // namespace
}  // namespace quillory::doc_sessions
