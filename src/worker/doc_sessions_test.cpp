// The document session store: file format, name filtering, upserts under both locks, and turn plans.
#include "worker/doc_sessions.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <thread>

#include "profiles/agent_profiles.h"
#include "state/config.h"
#include "state/config_test_support.h"

namespace quillory::doc_sessions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class StoreTest : public testing_support::StateHomeTest {
 protected:
  fs::path store() const { return home_ / "document_sessions.json"; }

  static DocumentSessionRecord record(std::string id, std::string handle = "h", ContextRefs refs = {}) {
    DocumentSessionRecord r;
    r.document_id = std::move(id);
    r.session_handle = std::move(handle);
    r.context_refs = std::move(refs);
    return r;
  }

  // Unpacks the two layers of get: an error, or success without a record. Either one fails the
  // test but returns an empty record instead of ending it, so later checks still run.
  static DocumentSessionRecord must_get(std::string_view id) {
    auto got = get(id);
    EXPECT_TRUE(got && *got) << (got ? "no record" : got.error());
    return got && *got ? **got : DocumentSessionRecord{};
  }

  fs::path dir(const std::string& name) const {
    fs::create_directories(root_ / name);
    return fs::canonical(root_ / name);
  }
};

TEST_F(StoreTest, MissingFileIsEmptyButEmptyOrBrokenFilesAreErrors) {
  // No file yet means no sessions, while a file that is there but empty is broken JSON, as the
  // first case below shows.
  auto empty = load_store();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->sessions.empty());
  EXPECT_FALSE(fs::exists(store()));  // reading creates nothing

  struct Case {
    std::string name, text, error_part;
  };
  const Case cases[] = {
      {"empty", "", "line 1 column 0"},
      {"truncated", "{\"sessions\": {\"d1\": {\"document_id\": \"d1\"", "EOF"},
      {"record without id", R"({"sessions": {"d1": {"depth": "full_resume"}}})",
       "missing field `document_id`"},
      {"wrong type", R"({"sessions": {"d1": {"document_id": "d1", "context_refs": "x"}}})",
       "struct ContextRefs"},
      {"trailing text", R"({"sessions": {}} x)", "trailing"},
  };
  for (const auto& c : cases) {
    write_file(store(), c.text);
    auto loaded = load_store();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_THAT(loaded.error(), HasSubstr(c.error_part)) << c.name << ": " << loaded.error();
    // An unreadable store is refused by every upsert and left as it is.
    auto refused = upsert(record("d2"));
    ASSERT_FALSE(refused) << c.name;
    // The same message from both calls shows that upsert refuses for the reason the load failed;
    // writing anyway would wipe sessions it could not read.
    EXPECT_EQ(refused.error(), loaded.error()) << c.name;
    EXPECT_EQ(read_file(store()), c.text) << c.name;
    // Planning has no error to report: with a store it cannot read, it goes on as if nothing were
    // stored.
    EXPECT_EQ(plan_next_turn("d1", "/w").depth, "document_only") << c.name;
  }
}

TEST_F(StoreTest, ReadsLenientlyAndKeepsTimesInUtc) {
  // Unknown keys on three levels (other, x, extra) are passed over, and a null updated_at reads as
  // no time.
  write_file(store(), R"({"other": 1, "sessions": {"d1": {"document_id": "d1", "depth": " FULL ", "x": [],
    "context_refs": {"cwd": "/w", "extra": true}, "updated_at": "2024-05-01T12:00:00+02:00"},
    "d2": {"document_id": "d2", "updated_at": null}}})");
  auto d1 = must_get(" d1 ");
  EXPECT_EQ(d1.depth, " FULL ");  // not normalised when read
  EXPECT_EQ(d1.context_refs, (ContextRefs{"/w", {}, {}}));
  ASSERT_TRUE(d1.updated_at);
  // 12:00 at +02:00 is 10:00 in UTC; the offset itself is not kept.
  EXPECT_EQ(datetime::format_rfc3339(*d1.updated_at), "2024-05-01T10:00:00Z");
  EXPECT_EQ(must_get("d2").depth, "document_only");
  EXPECT_FALSE(must_get("d2").updated_at);
  // For reading, a blank id is success without a record; upsert treats it as an error.
  auto none = get("   ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Depth, NormalizesToOneOfThree) {
  struct Case {
    std::string_view in, want;
  };
  // Surrounding white space is trimmed, tabs and line feeds included, but case counts: FULL_RESUME
  // is no known depth.
  for (const auto& c :
       {Case{" full_resume ", "full_resume"}, Case{"FULL_RESUME", "document_only"}, Case{"", "document_only"},
        Case{"\trebuild_with_resources\n", "rebuild_with_resources"}})
    EXPECT_EQ(normalize_depth(c.in), c.want) << c.in;
}

TEST(McpNames, KeepsServerNamesAndDropsSecretLookingOnes) {
  const std::string max(64, 'a');
  // Types are checked as well: the number given as cwd becomes an empty string, and 7 and 3 fall
  // out of their lists. A name of 64 characters is kept, one of 65 is not.
  const json in = {{"cwd", 5},
                   {"mcp",
                    {"github", "quillory", " github ", "my-auth-server", "GitHub_Token", "Secrets.v2", "-x",
                     "", std::string(65, 'a'), max, "a b", "Password1", "db.prod_1", 7}},
                   {"paths", {"/p", 3}}};
  // Names that pass keep their order and exact text, so " github " stays padded and is no
  // duplicate of github. Capitals do not help a secret-looking name: GitHub_Token and Password1
  // both go.
  EXPECT_EQ(
      sanitize_context_refs(in),
      (json{{"cwd", ""}, {"mcp", {"github", "quillory", " github ", max, "db.prod_1"}}, {"paths", {"/p"}}}));
  EXPECT_EQ(sanitize_context_refs("not an object"),
            (json{{"cwd", ""}, {"mcp", json::array()}, {"paths", json::array()}}));
}

TEST_F(StoreTest, UpsertWritesTheFileFormat) {
  // The id is padded and the depth empty to show that upsert normalises both before it writes.
  DocumentSessionRecord given = record(" d1 ", "", {});
  given.depth = "";
  given.updated_at = datetime::Time{};  // replaced by the store's own time
  const auto before = datetime::now();
  ASSERT_TRUE(upsert(given));
  // Compared as text, because the order of the keys and the two-space indent belong to the format
  // and parsing would hide them.
  EXPECT_TRUE(
      read_file(store()).starts_with("{\n  \"sessions\": {\n    \"d1\": {\n      \"document_id\": \"d1\",\n  "
                                     "    \"depth\": \"document_only\",\n"))
      << read_file(store());
  EXPECT_THAT(read_file(store()), HasSubstr("\"context_refs\": {},\n      \"updated_at\": \""));
  EXPECT_TRUE(read_file(store()).ends_with("}\n}\n"));
  const auto stored = must_get("d1");
  EXPECT_EQ(stored.document_id, "d1");
  ASSERT_TRUE(stored.updated_at);
  EXPECT_GE(*stored.updated_at, before);

  // A second upsert for an id replaces the stored values, and the name filter runs on the way in,
  // so GitHub_Token is not stored.
  ASSERT_TRUE(upsert(record("d1", "sess-9", {"/w", {"quillory", "GitHub_Token"}, {"/p"}})));
  const auto replaced = must_get("d1");
  EXPECT_EQ(replaced.session_handle, "sess-9");
  EXPECT_EQ(replaced.context_refs, (ContextRefs{"/w", {"quillory"}, {"/p"}}));
  EXPECT_EQ(mode_of(store()), 0600u);
  EXPECT_EQ(mode_of(home_), 0700u);
  // The lock file stays beside the store after a write; a leftover temporary file would show up as
  // a third name.
  EXPECT_EQ(names_in(home_),
            (std::set<std::string>{"document_sessions.json", "document_sessions.json.lock"}));
  EXPECT_EQ(upsert(record("  ")).error(), "document_id required");
}

TEST_F(StoreTest, RememberMergesWithTheStoredRecord) {
  ASSERT_TRUE(upsert(record("d1", "old", {"/stored", {"b", "c"}, {"/p1"}})));
  // An empty cwd keeps /stored, the names {a, b} and {b, c} join to a, b, c with b once, and the
  // stored paths, which this call has no argument for, stay.
  ASSERT_TRUE(remember_after_session("d1", "new", "full_resume", "", {"a", "b"}));
  auto merged = must_get("d1");
  EXPECT_EQ(merged.session_handle, "new");
  EXPECT_EQ(merged.depth, "full_resume");
  EXPECT_EQ(merged.context_refs, (ContextRefs{"/stored", {"a", "b", "c"}, {"/p1"}}));

  // A cwd that is given replaces the stored one, an unknown depth becomes document_only, and this
  // call's names come before the stored ones.
  ASSERT_TRUE(remember_after_session("d1", "", "bogus", "/here", {"quillory"}));
  merged = must_get("d1");
  EXPECT_EQ(merged.context_refs, (ContextRefs{"/here", {"quillory", "a", "b", "c"}, {"/p1"}}));
  EXPECT_EQ(merged.depth, "document_only");

  ASSERT_TRUE(remember_after_session("fresh", "h", "document_only", "", {"quillory"}));
  EXPECT_EQ(must_get("fresh").context_refs, (ContextRefs{"", {"quillory"}, {}}));
}

TEST_F(StoreTest, PlansFromTheResourcesStillOnThisMachine) {
  const fs::path cwd = dir("project");
  const fs::path file = dir("other") / "notes.md";
  write_file(file, "x");
  const fs::path gone = root_ / "gone";
  ASSERT_TRUE(upsert(record("full", "h1", {"", {"quillory"}, {}})));
  ASSERT_TRUE(upsert(record("cwd", "h2", {cwd.string(), {}, {}})));
  // The working directory and the first path are missing; one path that exists is enough for a
  // rebuild.
  ASSERT_TRUE(
      upsert(record("path", "h3", {gone.string(), {}, {(root_ / "missing").string(), file.string()}})));
  ASSERT_TRUE(upsert(record("mcp", "h4", {"", {"github"}, {}})));
  // The link itself exists but leads nowhere, so it must not count as a resource.
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  ASSERT_TRUE(upsert(record("dangling", "h5", {"", {}, {(root_ / "dangling").string()}})));
  {
    // Stored as full_resume with no usable resource, to show that the plan does not simply follow
    // the stored depth.
    DocumentSessionRecord r = record("kept", "h6", {"", {"quillory"}, {"x"}});
    r.depth = "full_resume";
    ASSERT_TRUE(upsert(r));
  }

  EXPECT_EQ(plan_next_turn("none", "/caller"), (TurnPlan{"document_only", "/caller", {}, ""}));
  EXPECT_EQ(plan_next_turn("kept", "/caller"),
            (TurnPlan{"document_only", "/caller", {"", {"quillory"}, {"x"}}, "h6"}));
  // A stored directory that still exists takes the place of the caller's. In the "path" record the
  // directory is gone, so the caller's stays.
  EXPECT_EQ(plan_next_turn("cwd", "/caller"),
            (TurnPlan{"rebuild_with_resources", cwd.string(), {cwd.string(), {}, {}}, "h2"}));
  EXPECT_EQ(plan_next_turn("path", "/caller").depth, "rebuild_with_resources");
  EXPECT_EQ(plan_next_turn("path", "/caller").cwd, "/caller");
  EXPECT_EQ(plan_next_turn("dangling", "/caller").depth, "document_only");
  EXPECT_EQ(plan_next_turn("mcp", "/caller").depth, "document_only");

  // A profile's allow-list makes a server name a resource; the system's own server never counts.
  agent_profiles::NewProfile profile;
  profile.name = "Writer";
  profile.harness_id = "codex";
  profile.workspaces = {agent_profiles::WorkspaceScope{cwd.string()}};
  profile.mcp = agent_profiles::McpPolicy{"inherit", {"github"}};
  auto made = agent_profiles::create(profile);
  ASSERT_TRUE(made) << made.error().text;
  // The same record was planned as document_only before the profile was made, so the profile's
  // allow-list is what makes github count.
  EXPECT_EQ(plan_next_turn("mcp", "/caller").depth, "rebuild_with_resources");
  EXPECT_EQ(plan_next_turn("full", "/caller").depth, "document_only");
}

TEST_F(StoreTest, ConcurrentUpsertsFromManyProcessesLoseNothing) {
  // Lost updates are a matter of locking, not of the disk: on a memory file system the 250 synced
  // writes take no time, even on a busy machine.
  std::optional<test_support::TempDir> memory;
  // Declared after memory, so it is destroyed first: the variable is restored before the directory
  // goes.
  std::optional<test_support::ScopedEnv> home;
  if (fs::is_directory("/dev/shm")) {
    memory.emplace("/dev/shm/quillory-sessions");
    home.emplace("QUILLORY_DESKTOP_HOME", memory->path().string());
  }
  constexpr int CHILDREN = 8;
  constexpr int EACH = 25;
  std::vector<pid_t> children;
  for (int c = 0; c < CHILDREN; ++c) {
    // The children are forked before this test starts its threads. A fork copies only the calling
    // thread, so a lock held by another one would stay locked in the child.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A failed expectation in a child would not reach the parent, so failures are counted and
      // passed on as the exit status. _exit skips the destructors, which could otherwise delete
      // the directory the others still write to.
      int failures = 0;
      for (int i = 0; i < EACH; ++i)
        if (!upsert(record(fmt::format("c{}-{}", c, i)))) ++failures;
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Threads of this process race the children through the same two locks.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < EACH; ++i) EXPECT_TRUE(upsert(record(fmt::format("t{}-{}", t, i))));
    });
  // Destroying the jthreads joins them, so their writes are finished before the store is counted.
  threads.clear();
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto all = load_store();
  ASSERT_TRUE(all) << all.error();
  // Ten writers with 25 ids of their own make 250 records; a lost update would leave fewer.
  EXPECT_EQ(all->sessions.size(), static_cast<std::size_t>((CHILDREN + 2) * EACH));
  // Asked from config, because home_ is not the directory in use when /dev/shm was taken.
  auto dir = config::dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(names_in(*dir).size(), 2u);  // no temp file left behind
}

}  // namespace
}  // namespace quillory::doc_sessions
