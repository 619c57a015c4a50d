/*
 * Pins down how a permission request in JSON becomes a yes or no. The early tests feed tables of
 * literals to the steps on their own: the request's class of action, the strings in it that name
 * places, and the shape of a relative path. The later ones use a fixture with real folders and
 * links, first judging single paths against the policy, then whole requests, where class, places
 * and containment mode together give the decision. Those whole-request tests also read back the
 * audit log, so a decision and its record can't drift apart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/execution_policy.h"
#include "agent/policy_test_support.h"

namespace quillory::execution_policy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::PolicyWorldTest;

// The order of the classes decides, not the order of the words: "cat a then rm b" is a delete
// although cat comes first. Tokens must match whole, so "rm-rf" stays unknown because a hyphen
// doesn't split it, while an underscore or the dot in "café·ls" does. A title alone in toolCall
// leaves the kind in tool_call in force, but a kind of 5 in toolCall hides it and gives unknown.
TEST(ClassifyPermissionRequest, FirstClassWithAMatchingTokenWins) {
  struct Case {
    const char* params;  // nullptr: no parameters
    const char* want;
  };
  for (auto [params, want] : {
           Case{nullptr, "unknown"},
           Case{R"({})", "unknown"},
           Case{R"("read")", "unknown"},
           Case{R"({"toolCall":{"kind":"execute","title":"Read file"}})", "shell"},
           Case{R"({"toolCall":{"title":"Edit notes.md"}})", "write"},
           Case{R"({"toolCall":{"kind":"read"}})", "read"},
           Case{R"({"toolCall":{"title":"cat a then rm b"}})", "delete"},
           Case{R"({"toolCall":{"title":"Open readme"}})", "unknown"},
           Case{R"({"toolCall":{"title":"rm-rf"}})", "unknown"},
           Case{R"({"toolCall":{"name":"run_terminal_cmd"}})", "shell"},
           Case{R"({"tool_call":{"kind":"fetch"}})", "network"},
           Case{R"({"toolCall":{"title":"x"},"tool_call":{"kind":"delete"}})", "delete"},
           Case{R"({"toolCall":{"kind":5},"tool_call":{"kind":"delete"}})", "unknown"},
           Case{R"({"toolCall":[1],"tool_call":{"kind":"ls"}})", "list"},
           Case{R"({"kind":"search"})", "search"},
           Case{R"({"title":"GREP for it"})", "search"},
           Case{R"({"toolName":"list_dir"})", "list"},
           Case{R"({"toolCall":{"title":"café·ls"}})", "list"},
           Case{R"({"toolCall":{"title":"   "}})", "unknown"},
       }) {
    // Stays empty for the nullptr row, so a request without parameters is tested apart from one
    // holding an empty object.
    std::optional<json> p;
    if (params) p = json::parse(params);
    EXPECT_EQ(classify_permission_request(p), want) << (params ? params : "none");
  }
}

// Which key holds a string matters more than how it looks: "notes.md" under path is taken, while
// "/etc/passwd" as a title is not. Values are trimmed, blank ones dropped, and order is part of
// the expectation.
TEST(CollectPathStrings, TakesPlacesFromTheWholeRequest) {
  struct Case {
    const char* params;
    std::vector<std::string> want;
    // Defaults to false, so a row without a third value also asserts that the walk reached
    // everything.
    bool cut_short = false;
  };
  // Expected lists follow sorted key order, because nlohmann::json sorts object keys: path "/b"
  // written before cwd "/a" still yields "/a", "/b". For the depth rows count the request as 0:
  // toolCall 1, rawInput 2, a 3, b 4, c 5, path 6. One more level puts "/deep" at 7, which sets
  // cut_short. Text under note or a blank path at that depth loses no place, so there the flag
  // stays false.
  const Case cases[] = {
      {R"("/top")", {"/top"}},
      {R"({"toolCall":{"path":" /a/b ","title":"/etc/passwd"}})", {"/a/b"}},
      {R"({"path":"notes.md"})", {"notes.md"}},
      {R"({"path":"src/x.rs"})", {"src/x.rs"}},
      {R"({"path":"a b/c"})", {"a b/c"}},
      {R"({"path":"https://host/x"})", {"https://host/x"}},
      {R"({"path":["..","~"," ",""]})", {"..", "~"}},
      {R"({"rawInput":{"file_path":"a.c","file_text":"#include \"../x.h\"","fileContent":"~"}})", {"a.c"}},
      {R"({"path":"/with space/x"})", {"/with space/x"}},
      {R"({"filePath":"~/x"})", {"~/x"}},
      {R"({"path":"/b","cwd":"/a"})", {"/a", "/b"}},
      {R"({"args":["-la","src/dir",7,null]})", {"-la", "src/dir"}},
      // A pattern names the directory of its literal part; one that can leave it is kept so it is refused.
      {R"({"rawInput":{"pattern":"/etc/**/*.conf"}})", {"/etc/"}},
      {R"({"rawInput":{"pattern":"src/a*.ts","glob":"*.c","filePattern":"lib/x.h"}})",
       {"lib/x.h", ".", "src/"}},
      {R"({"pattern":["{/etc,src}/*","*/../x","~/*.md","TODO"]})", {"/", "*/../x", "~/*.md", "TODO"}},
      // The tool call's locations and raw input are walked too.
      {R"({"toolCall":{"locations":[{"path":"/l1","line":3},{"path":"/l2"}]}})", {"/l1", "/l2"}},
      {R"({"toolCall":{"rawInput":{"file_path":"/etc/hosts","command":"cat /x/y"}}})", {"/etc/hosts"}},
      {R"({"toolCall":{"rawInput":{"workdir":"/w","command":["cat","/x/y"]}}})", {"/w"}},
      {R"({"toolCall":{"raw_input":"/etc/x","input":["a/b"]}})", {"a/b", "/etc/x"}},
      // Free text is not a place, whatever it starts with.
      {R"({"toolCall":{"content":[{"type":"diff","path":"/w/f.c","newText":"// header","oldText":"/*"}]}})",
       {"/w/f.c"}},
      {R"({"options":[{"optionId":"allow/once","name":"Allow"}],"sessionId":"s/1"})", {}},
      // Depth: the string at depth 6 is taken, one at depth 7 is out of reach and cuts the walk short.
      {R"({"toolCall":{"rawInput":{"a":{"b":{"c":{"path":"/ok"}}}}}})", {"/ok"}},
      {R"({"toolCall":{"rawInput":{"a":{"b":{"c":{"d":{"path":"/deep"}}}}}}})", {}, true},
      {R"({"toolCall":{"rawInput":{"a":{"b":{"c":{"d":{"e":{"f":1}}}}}}}})", {}, true},
      {R"({"toolCall":{"rawInput":{"a":{"b":{"c":{"d":{"note":"/text"}}}}}}})", {}, false},
      {R"({"toolCall":{"rawInput":{"a":{"b":{"c":{"d":{"path":"plain"}}}}}}})", {}, true},
      {R"({"toolCall":{"rawInput":{"a":{"b":{"c":{"d":{"path":"  "}}}}}}})", {}, false},
  };
  for (const auto& c : cases) {
    // A new collection for each row, since the collector writes into its argument and an earlier
    // row's paths or flag must not reach the next comparison.
    PathCollection got;
    collect_path_strings(json::parse(c.params), got);
    EXPECT_EQ(got.paths, c.want) << c.params;
    EXPECT_EQ(got.cut_short, c.cut_short) << c.params;
  }
}

// Guards the boundary on both sides: a list over the limit is shortened and flagged, while one of
// exactly 33 is complete and must not be flagged.
TEST(CollectPathStrings, KeepsTheFirst33) {
  json many = json::array();
  // Numbered from 0 to 34, so the last one kept has index 32 and its text proves that the first
  // ones stay, not the last.
  for (int i = 0; i < 35; ++i) many.push_back("/p/" + std::to_string(i));
  PathCollection got;
  collect_path_strings(json{{"paths", many}}, got);
  // Must be an ASSERT, because calling back() on an empty vector is undefined.
  ASSERT_EQ(got.paths.size(), 33u);
  EXPECT_EQ(got.paths.back(), "/p/32");
  EXPECT_TRUE(got.cut_short);

  PathCollection exact;
  // Drops "/p/33" and "/p/34", leaving 33. The earlier call got a copy of the array inside its own
  // object, so changing it here doesn't affect that result.
  many.erase(many.end() - 2, many.end());
  collect_path_strings(json{{"paths", many}}, exact);
  EXPECT_EQ(exact.paths.size(), 33u);
  EXPECT_FALSE(exact.cut_short);
}

// A slash is needed, and a space or a URI scheme rules the text out, though a tab doesn't. The
// length limit is tested at its edge: 510 letters plus the slash make 511 characters and pass, one
// more makes 512 and fails.
TEST(LooksLikePath, RelativePathsOnly) {
  struct Case {
    std::string text;
    bool want;
  };
  for (const auto& [text, want] : {
           Case{"src/main.rs", true},
           Case{"main.rs", false},
           Case{"a b/c", false},
           Case{"file://x/y", false},
           Case{"a\tb/c", true},
           Case{std::string(510, 'a') + "/", true},
           Case{std::string(511, 'a') + "/", false},
       })
    EXPECT_EQ(looks_like_path(text), want) << text.substr(0, 20);
}

// Runs a table of requests through decide_permission and compares each verdict with the last line
// of the audit log. ws_ and root_ come from the base fixture, which the rows use to build absolute
// paths.
class DecideTest : public testing_support::PlantedLinksWorldTest {
 protected:
  struct Case {
    std::string what;
    std::optional<json> params;
    // True means refused. Both are positional bools in every row, sandbox first, so swapping them
    // still compiles and silently tests the wrong mode.
    bool deny_sandboxed, deny_full;
    // Expected in both modes alike: "paths=" and the number of places collected, or "paths=none".
    std::string detail;
  };

  // Each case in both modes: the decision, and one audit entry that records it.
  void expect_decisions(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      for (auto containment : {Containment::OsSandbox, Containment::FullUserPrivileges}) {
        const bool sandboxed = containment == Containment::OsSandbox;
        const bool deny = sandboxed ? c.deny_sandboxed : c.deny_full;
        // The log grows over all rows and modes of a test, so only the increase is checked, not a
        // total.
        const std::size_t before = audit_lines().size();
        EXPECT_EQ(decide_permission(policy(containment), c.params), deny)
            << c.what << (sandboxed ? " (sandbox)" : " (full)");
        const auto lines = audit_lines();
        // Protects lines.back() below. A failed ASSERT returns from this helper only; the calling
        // test would carry on after it.
        ASSERT_EQ(lines.size(), before + 1) << c.what;
        const auto entry = json::parse(lines.back());
        EXPECT_EQ(entry["detail"], c.detail) << c.what;
        EXPECT_EQ(entry["decision"], deny ? "cancel" : "allow_once") << c.what;
        EXPECT_EQ(entry["containment"], containment_text(containment));
      }
    }
  }
};

// Relative text is resolved against the workspace, and a file need not exist yet to be allowed.
// Any ".." is refused, even in sub/../a.txt, which would end up inside.
TEST_F(DecideTest, PathAllowed) {
  const ExecutionPolicy p = policy(Containment::OsSandbox);
  struct Case {
    // A std::string rather than a char pointer, so the last row keeps its embedded NUL and the "x"
    // behind it; as a C string it would look like the allowed a.txt.
    std::string text;
    bool want;
  };
  // A dangling link is judged by its target: "dangling" leads out and is refused, "dangling_in"
  // stays inside and passes. In file URIs the scheme's case is ignored, localhost counts as no
  // host, and another host is refused. Escapes are decoded before judging, so %20 becomes a blank,
  // %2e%2e is refused as "..", and the incomplete "%2" is refused too.
  for (const auto& [text, want] : {
           Case{(ws_ / "a.txt").string(), true},
           Case{" " + (ws_ / "new.txt").string() + " ", true},
           Case{"sub/new.txt", true},
           Case{(root_ / "link" / "new.txt").string(), true},
           Case{(root_ / "link" / "sub" / "").string(), true},
           Case{ws_.string(), true},
           Case{"/etc/passwd", false},
           Case{(root_ / "wsx").string(), false},
           Case{"~/ws/a.txt", false},
           Case{"$HOME/x", false},
           Case{"%APPDATA%/x", false},
           Case{(ws_ / "sub" / ".." / "a.txt").string(), false},
           Case{"   ", false},
           Case{"dangling", false},
           Case{"out/newdir/evil.txt", false},
           Case{(ws_ / "out" / "secret").string(), false},
           Case{"dangling_in", true},
           Case{"inner/newdir/x.txt", true},
           Case{"loop1/x", false},
           Case{"..", false},
           Case{"~", false},
           Case{"my docs/../../outside/secret", false},
           Case{"file://" + (ws_ / "a.txt").string(), true},
           Case{"FILE://localhost" + (ws_ / "new%20file.txt").string(), true},
           Case{"file:///etc/passwd", false},
           Case{"file://" + (ws_ / "%2e%2e" / "outside" / "secret").string(), false},
           Case{"file://evil.example" + (ws_ / "a.txt").string(), false},
           Case{"file://" + (ws_ / "a%2").string(), false},
           Case{(ws_ / "a.txt").string() + std::string(1, '\0') + "x", false},
       })
    EXPECT_EQ(path_allowed(p, text), want) << text;
}

TEST_F(DecideTest, TableByClassPathsAndMode) {
  const std::string inside = (ws_ / "a.txt").string();
  // 35 copies of one allowed path. The row expects "paths=33", so duplicates are counted and not
  // merged, and the request is refused for being cut short although no single path in it is
  // outside.
  json many = json::array();
  for (int i = 0; i < 35; ++i) many.push_back(inside);
  // A place outside refuses the request in both modes, whatever the class. With places inside or
  // none, full privileges allow it, while the sandbox still refuses execute, delete, fetch and a
  // request without parameters. An edit without a path is refused there too, but a read without
  // one is not. "paths=3" counts all that were collected, not just those up to the refused one.
  expect_decisions({
      {"no parameters", std::nullopt, true, false, "paths=none"},
      {"read inside", json{{"toolCall", {{"kind", "read"}, {"path", inside}}}}, false, false, "paths=1"},
      {"read outside", json{{"toolCall", {{"kind", "read"}, {"path", "/etc/passwd"}}}}, true, true,
       "paths=1"},
      {"read without path", json{{"toolCall", {{"kind", "read"}}}}, false, false, "paths=none"},
      {"list inside", json{{"toolCall", {{"kind", "ls"}, {"path", "sub/x"}}}}, false, false, "paths=1"},
      {"edit relative inside", json{{"toolCall", {{"kind", "edit"}, {"path", "sub/new.txt"}}}}, false, false,
       "paths=1"},
      {"edit without path", json{{"toolCall", {{"kind", "edit"}}}}, true, false, "paths=none"},
      {"edit of a bare file name", json{{"toolCall", {{"kind", "edit"}, {"path", "new.txt"}}}}, false, false,
       "paths=1"},
      {"edit whose path is only in rawInput, outside",
       json{{"toolCall", {{"kind", "edit"}, {"rawInput", {{"file_path", "/etc/cron.d/x"}}}}}}, true, true,
       "paths=1"},
      {"edit whose location is outside",
       json{{"toolCall", {{"kind", "edit"}, {"locations", {{{"path", "/etc/hosts"}}}}}}}, true, true,
       "paths=1"},
      {"execute inside", json{{"toolCall", {{"kind", "execute"}, {"cwd", inside}}}}, true, false, "paths=1"},
      {"delete inside", json{{"toolCall", {{"title", "rm"}, {"path", inside}}}}, true, false, "paths=1"},
      {"fetch", json{{"toolCall", {{"kind", "fetch"}}}}, true, false, "paths=none"},
      {"read from home", json{{"toolCall", {{"kind", "read"}, {"path", "~/x"}}}}, true, true, "paths=1"},
      {"read with ..", json{{"toolCall", {{"kind", "read"}, {"path", "sub/../a.txt"}}}}, true, true,
       "paths=1"},
      {"one outside among several stops at it",
       json{{"toolCall", {{"kind", "read"}, {"paths", {inside, "/etc/passwd", inside}}}}}, true, true,
       "paths=3"},
      {"too many paths", json{{"toolCall", {{"kind", "read"}, {"paths", many}}}}, true, true, "paths=33"},
  });
}

// Here the two modes agree in every row, since each outcome rests on where the place really lies
// and not on the class.
TEST_F(DecideTest, PlacesThatLeaveTheRootsThroughLinksAndSpellings) {
  // Puts the arguments under rawInput, so these rows also depend on the collector finding places
  // there and not only directly in toolCall.
  auto call = [](const char* kind, json raw) {
    return json{{"toolCall", {{"kind", kind}, {"rawInput", std::move(raw)}}}};
  };
  expect_decisions({
      {"edit of a dangling link out of the root", call("edit", {{"path", (ws_ / "dangling").string()}}), true,
       true, "paths=1"},
      {"edit below a link out of the root, in a directory not made yet",
       call("edit", {{"path", (ws_ / "out" / "newdir" / "evil.txt").string()}}), true, true, "paths=1"},
      {"edit of a dangling link that stays inside", call("edit", {{"path", "dangling_in"}}), false, false,
       "paths=1"},
      {"read of ..", call("read", {{"path", ".."}}), true, true, "paths=1"},
      {"read of ~", call("read", {{"path", "~"}}), true, true, "paths=1"},
      {"read through a blank and ..", call("read", {{"path", "my docs/../../outside/secret"}}), true, true,
       "paths=1"},
      {"glob of an absolute pattern", call("search", {{"pattern", "/etc/**/*.conf"}}), true, true, "paths=1"},
      {"glob inside", call("search", {{"pattern", "sub/**/*.txt"}, {"path", "sub"}}), false, false,
       "paths=2"},
      {"read of a file URI", call("read", {{"path", "file:///etc/passwd"}}), true, true, "paths=1"},
      {"read of a file URI inside", call("read", {{"path", "file://" + (ws_ / "a.txt").string()}}), false,
       false, "paths=1"},
  });
}

// Compares the entry as text, so a key added, renamed or moved fails here, while the table tests
// look at three fields only.
TEST_F(DecideTest, AuditEntryOfADecision) {
  // False means the request was not refused, which the entry records as "allow_once".
  EXPECT_FALSE(decide_permission(policy(Containment::OsSandbox),
                                 json{{"toolCall", {{"kind", "read"}, {"path", (ws_ / "a.txt").string()}}}}));
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  // ordered_json keeps keys as written here, whereas plain json would sort them and the dumped
  // text would differ.
  EXPECT_EQ(audit_entry_without_at(lines[0]), nlohmann::ordered_json({{"kind", "permission"},
                                                                      {"task_id", "task-1"},
                                                                      {"document_id", "doc-1"},
                                                                      {"agent_id", "agent-1"},
                                                                      {"action_class", "read"},
                                                                      {"decision", "allow_once"},
                                                                      {"containment", "os_sandbox"},
                                                                      {"detail", "paths=1"}})
                                                  .dump());
}

}  // namespace
}  // namespace quillory::execution_policy
