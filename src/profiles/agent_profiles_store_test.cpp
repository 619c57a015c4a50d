/*
 * Checks the profile store from its bytes on disk up to the public operations. Decoding tests
 * plant a file with write_store and read it back through load_locked; the others go through
 * create, list, remove and set_published, then inspect the file, its mode and the directory's
 * contents. Further tests cover damaged or unreadable files, and the last two fork to show how the
 * lock behaves between processes and after an exception. Error texts are compared closely, so
 * rewording one in the store code breaks tests here.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/test_support.h"
#include "profiles/agent_profiles.h"
#include "profiles/profiles_test_support.h"

namespace quillory::agent_profiles {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using StoreTest = ProfilesTest;

// The guard is a local, so it is released after load_unlocked has built its result.
Result<std::vector<AgentProfile>> load_locked() {
  auto guard = lock_store();
  if (!guard) return std::unexpected(guard.error());
  return load_unlocked();
}

// Keys come back in document order because ordered_json keeps it; with plain json they would be
// sorted and the order checks would mean nothing.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  return keys;
}

// Malformed text makes value() throw, so a mistyped timestamp fails the test instead of comparing
// as unset.
datetime::Time at(std::string_view text) {
  return datetime::parse_rfc3339(text).value();
}

// The lock is taken before the store is looked for, which is why a mere read leaves the lock file
// behind but no store.
TEST_F(StoreTest, ListingAnEmptyStateDirectoryCreatesOnlyTheLockFile) {
  auto profiles = list();
  ASSERT_TRUE(profiles.has_value()) << profiles.error().text;
  EXPECT_TRUE(profiles->empty());
  EXPECT_EQ(names_in(home_), (std::set<std::string>{"agent_profiles.json.lock"}));
}

TEST_F(StoreTest, ANewProfileIsStoredPrivatelyAndDeletingItLeavesTheEmptyStore) {
  ::chmod(home_.c_str(), 0755);
  // The directory was just opened up to 0755, so finding 0700 below proves that the operation
  // tightens an existing directory, not just one it makes.
  AgentProfile ann = must_create(input("Ann"));
  EXPECT_THAT(ann.id, MatchesRegex("ag_[0-9a-f]{32}"));
  EXPECT_EQ(ann.capability, "read_only");
  EXPECT_EQ(ann.avatar_id, "avatar_01");
  EXPECT_EQ(to_compact(ann.mcp), R"({"mode":"inherit","allow":["quillory"]})");
  EXPECT_EQ(ann.cloud, CloudState{});
  ASSERT_TRUE(ann.created_at.has_value());
  // A new profile gets one instant for both stamps; two separate clock readings could differ.
  EXPECT_EQ(ann.created_at, ann.updated_at);

  EXPECT_EQ(mode_of(store()), 0600u);
  EXPECT_EQ(mode_of(home_), 0700u);
  std::string text = store_text();
  // Keeps the index size() - 2 below from wrapping around on a text shorter than two characters.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
  // Compares whole bytes, so the returned profile and the stored one cannot differ in any written
  // field.
  EXPECT_EQ(text, std::string(to_pretty(StoreFile{1, {ann}})));
  // An exact set, so a temporary file left over from the replacement would fail here.
  EXPECT_EQ(names_in(home_), (std::set<std::string>{"agent_profiles.json", "agent_profiles.json.lock"}));

  auto loaded = list();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_THAT(*loaded, ElementsAre(ann));

  auto removed = remove(ann.id);
  ASSERT_TRUE(removed.has_value()) << removed.error().text;
  EXPECT_TRUE(*removed);
  // Removing the last profile rewrites the store with an empty list; the file itself stays.
  EXPECT_EQ(store_text(), EMPTY_STORE);
}

TEST_F(StoreTest, AProfileWithOnlyItsRequiredKeysTakesEveryDefault) {
  // The version key is left out as well, so its absence has to be accepted too.
  write_store(R"({"profiles": [{"id": "ag_1", "name": "Min", "harness_id": "codex"}]})");
  auto loaded = load_locked();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  ASSERT_EQ(loaded->size(), 1u);
  const AgentProfile& p = loaded->front();
  EXPECT_EQ(p.capability, "read_only");
  EXPECT_EQ(p.model, ModelChoice{});
  EXPECT_TRUE(p.workspaces.empty());
  EXPECT_EQ(p.mcp, (McpPolicy{"inherit", {"quillory"}}));
  EXPECT_EQ(p.cloud, CloudState{});
  // Timestamps missing from the file stay unset; reading must not fill in the current time.
  EXPECT_FALSE(p.created_at || p.updated_at);

  auto j = to_json(p);
  // Unset purpose, avatar, tools, identity prompt and timestamps are left out, whereas model,
  // workspaces, mcp and cloud are written even when they hold nothing but defaults.
  EXPECT_THAT(keys_of(j),
              ElementsAre("id", "name", "capability", "harness_id", "model", "workspaces", "mcp", "cloud"));
  EXPECT_EQ(j["model"].dump(), "{}");
  EXPECT_EQ(j["workspaces"].dump(), "[]");
  EXPECT_EQ(j["cloud"].dump(), R"({"published":false})");
}

TEST_F(StoreTest, EveryFieldIsWrittenInDeclaredOrder) {
  AgentProfile p{
      .id = "ag_1",
      .name = "Full",
      .capability = "read_only",
      .purpose = "reviews",
      .avatar_id = "avatar_05",
      .harness_id = "claude_code",
      .model = {"opus", "high"},
      .workspaces = {{"/w", "scan"}},
      .mcp = {"explicit", {}},
      .tools_seen = {"grep"},
      .identity_prompt = "You review.",
      .cloud = {true, "ag_1", at("2024-05-01T10:00:00Z")},
      .created_at = at("2024-05-01T10:00:00Z"),
      .updated_at = at("2024-05-01T10:00:00.005Z"),
  };
  // Each optional field is filled so that it appears, and the empty allow list under "explicit"
  // must still be written: there it means nothing is allowed, which differs from the inherited
  // default.
  EXPECT_EQ(
      to_compact(p),
      R"({"id":"ag_1","name":"Full","capability":"read_only","purpose":"reviews","avatar_id":"avatar_05",)"
      R"("harness_id":"claude_code","model":{"id":"opus","effort":"high"},)"
      R"("workspaces":[{"root":"/w","source":"scan"}],"mcp":{"mode":"explicit","allow":[]},)"
      R"("tools_seen":["grep"],"identity_prompt":"You review.",)"
      R"("cloud":{"published":true,"cloud_agent_id":"ag_1","published_at":"2024-05-01T10:00:00Z"},)"
      R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00.005Z"})");
  // Compact, tree and pretty output must agree, so the order proved above holds for all three.
  EXPECT_EQ(to_json(p), nlohmann::ordered_json::parse(to_compact(p)));
  EXPECT_EQ(to_pretty(p), json::to_pretty(nlohmann::ordered_json::parse(to_compact(p))));
}

TEST_F(StoreTest, TimestampsUseTheFewestExactFractionDigitsAndReadAnyOffset) {
  struct Case {
    std::string_view in, written;
  };
  // Fractions are written in groups of three digits: .005 keeps three, .000001 needs six, and .1
  // is padded to .100. The last case also moves to UTC, 12:00 at +02:00 becoming 10:00Z.
  for (auto [in, written] : {Case{"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
                             Case{"2024-05-01T10:00:00.005Z", "2024-05-01T10:00:00.005Z"},
                             Case{"2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00.000001Z"},
                             Case{"2024-05-01T12:00:00.1+02:00", "2024-05-01T10:00:00.100Z"}}) {
    // Doubled braces are fmt's escape for literal ones; the lone {} takes the timestamp.
    write_store(fmt::format(
        R"({{"profiles":[{{"id":"a","name":"n","harness_id":"codex","created_at":"{}"}}]}})", in));
    auto loaded = load_locked();
    ASSERT_TRUE(loaded.has_value()) << in << ": " << loaded.error().text;
    EXPECT_EQ(to_json(loaded->at(0))["created_at"], written) << in;
  }
}

// How the store file is read: defaults, aliases, what is ignored and what refused.
TEST_F(StoreTest, ReadingTheStoreFile) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // the compact profiles on success, else a substring of the error
    bool ok;
  };
  // Left without its closing brace so that a case can append more keys; the profile helper below
  // closes it.
  const std::string head = R"({"id":"a","name":"n","harness_id":"codex")";
  // What head reads back as once defaults are filled in. Cases that must change nothing, such as
  // null timestamps or unknown keys, expect exactly this between brackets.
  const std::string one =
      R"({"id":"a","name":"n","capability":"read_only","harness_id":"codex","model":{},)"
      R"("workspaces":[],"mcp":{"mode":"inherit","allow":["quillory"]},"cloud":{"published":false}})";
  auto profile = [&](const std::string& extra) { return R"({"profiles":[)" + head + extra + "}]}"; };
  // The version rows probe the edges of u32: 0 and 2 are read, while -1, 1.5 and 4294967296, one
  // past the maximum, are refused.
  const std::vector<Case> cases = {
      {"empty object", "{}", "[]", true},
      {"version 2", R"({"version":2,"profiles":[]})", "[]", true},
      {"version 0", R"({"version":0})", "[]", true},
      {"mcp without allow", profile(R"(,"mcp":{"mode":"explicit"})"),
       R"("mcp":{"mode":"explicit","allow":[]})", true},
      {"workspace without source", profile(R"(,"workspaces":[{"root":"/w"}])"),
       R"("workspaces":[{"root":"/w","source":"manual"}])", true},
      {"description", profile(R"(,"description":"old")"), R"("purpose":"old")", true},
      {"null timestamp", profile(R"(,"created_at":null,"cloud":{"published":false,"published_at":null})"),
       "[" + one + "]", true},
      {"unknown keys", R"({"x":1,"profiles":[)" + head + R"(,"y":[1],"model":{"z":2},"cloud":{"w":{}}}]})",
       "[" + one + "]", true},
      {"capability kept as read", profile(R"(,"capability":"writer")"), R"("capability":"writer")", true},
      {"empty file", "", "EOF while parsing a value at line 1 column 0", false},
      {"not JSON", "{]", "at line 1 column 2", false},
      {"trailing text", "{} x", "at line 1 column", false},
      {"no id", R"({"profiles":[{"name":"n","harness_id":"codex"}]})", "missing field `id` at line 1", false},
      {"no name", R"({"profiles":[{"id":"a","harness_id":"codex"}]})", "missing field `name`", false},
      {"no harness", R"({"profiles":[{"id":"a","name":"n"}]})", "missing field `harness_id`", false},
      {"workspace without root", profile(R"(,"workspaces":[{"source":"x"}])"), "missing field `root`", false},
      {"purpose and description", profile(R"(,"purpose":"a","description":"b")"), "duplicate field `purpose`",
       false},
      {"key twice", profile(R"(,"avatar_id":"avatar_01","avatar_id":"avatar_02")"),
       "duplicate field `avatar_id`", false},
      {"number for text", profile(R"(,"purpose":5)"), "invalid type: integer `5`, expected a string", false},
      {"null for text", profile(R"(,"purpose":null)"), "invalid type: null, expected a string", false},
      {"profile not a record", R"({"profiles":[5]})", "expected struct AgentProfile", false},
      {"model not a record", profile(R"(,"model":"x")"), "expected struct ModelChoice", false},
      {"cloud not a record", profile(R"(,"cloud":true)"), "expected struct CloudState", false},
      {"mcp not a record", profile(R"(,"mcp":1)"), "expected struct McpPolicy", false},
      {"workspace not a record", profile(R"(,"workspaces":["/w"])"), "expected struct WorkspaceScope", false},
      {"store a string", R"("x")", "expected struct StoreFile", false},
      {"version negative", R"({"version":-1})", "u32", false},
      {"version fractional", R"({"version":1.5})", "u32", false},
      {"version too large", R"({"version":4294967296})", "u32", false},
      {"bad timestamp", profile(R"(,"updated_at":"yesterday")"), "at line 1", false},
  };
  for (const auto& c : cases) {
    // Each case replaces the previous file, so the rows do not depend on their order.
    write_store(c.text);
    auto loaded = load_locked();
    if (c.ok) {
      ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().text;
      EXPECT_THAT(to_compact(*loaded), HasSubstr(c.want)) << c.name;
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.name;
      EXPECT_THAT(loaded.error().text, HasSubstr(c.want)) << c.name;
      // MatchesRegex must match the whole text, so the position has to come last, with nothing
      // after the column number.
      EXPECT_THAT(loaded.error().text, MatchesRegex(".* at line [0-9]+ column [0-9]+")) << c.name;
      EXPECT_EQ(loaded.error().text.find('\n'), std::string::npos) << c.name;
    }
  }
}

TEST_F(StoreTest, AVersionAboveU32IsRefusedButItsMaximumIsRead) {
  // 4294967295 is 2^32 - 1, the largest value that fits. With no profiles key the store reads as
  // empty.
  write_store(R"({"version":4294967295})");
  EXPECT_TRUE(load_locked().has_value());
}

TEST_F(StoreTest, TheNextSaveDropsUnknownKeysAndWritesPurposeAndVersionOne) {
  write_store(R"({"version":7,"extra":true,"profiles":[{"id":"ag_1","name":"Old","harness_id":"codex",)"
              R"("description":"was here","future":{"a":1},"workspaces":[{"root":"/w","mode":"rw"}]}]})");
  // Any operation that saves would do; publishing leaves the fields checked below alone, so their
  // changes come from the read and write alone.
  auto published = set_published("ag_1", true);
  ASSERT_TRUE(published.has_value()) << published.error().text;
  auto file = nlohmann::ordered_json::parse(store_text());
  EXPECT_EQ(file["version"], 1);
  EXPECT_THAT(keys_of(file), ElementsAre("version", "profiles"));
  const auto& p = file["profiles"][0];
  EXPECT_EQ(p["purpose"], "was here");
  EXPECT_FALSE(p.contains("description"));
  EXPECT_FALSE(p.contains("future"));
  // The unknown "mode" inside the workspace is dropped, and the missing source is written out as
  // its default.
  EXPECT_EQ(p["workspaces"][0].dump(), R"({"root":"/w","source":"manual"})");
}

// A damaged store must never be overwritten by an operation: the user repairs or removes it.
TEST_F(StoreTest, AnEmptyStoreFileRefusesEveryOperationAndStaysAsItWas) {
  // Zero bytes is not the same as no file: a missing store lists as empty, but this one must fail
  // to parse.
  write_store("");
  const std::string want = "EOF while parsing a value at line 1 column 0";
  EXPECT_EQ(list().error().text, want);
  EXPECT_EQ(get("ag_1").error().text, want);
  EXPECT_EQ(create(input("Ann")).error().text, want);
  EXPECT_EQ(update("ag_1", ProfilePatch{.name = "x"}).error().text, want);
  EXPECT_EQ(remove("ag_1").error().text, want);
  EXPECT_EQ(set_published("ag_1", true).error().text, want);
  // Working directory checks read the profiles first, so a damaged store stops them as well, with
  // a prefix naming the source.
  EXPECT_EQ(constrain_worker_cwd(work_.string(), "").error().text, "agent profiles: " + want);
  EXPECT_EQ(store_text(), "");
}

// The operating system's text is passed on as it is: callers add what the operation was.
TEST_F(StoreTest, AnUnreadableStoreFileGivesTheIoError) {
  // The byte 0xff never occurs in valid UTF-8, so the text is refused before the JSON decoder sees
  // it.
  write_store("{\"profiles\":[{\"id\":\"a\",\"name\":\"\xff\",\"harness_id\":\"codex\"}]}");
  auto bad_bytes = list();
  ASSERT_FALSE(bad_bytes.has_value());
  EXPECT_EQ(bad_bytes.error().text, "stream did not contain valid UTF-8");

  // A directory in the store's place can be found but not read as a file. create fails alike
  // because it loads before it saves.
  fs::remove(store());
  fs::create_directory(store());
  auto a_directory = list();
  ASSERT_FALSE(a_directory.has_value());
  EXPECT_EQ(a_directory.error().text, "Is a directory");
  EXPECT_EQ(create(input("Ann")).error().text, "Is a directory");
  fs::remove(store());

  // With the store path clear again, the error can come from the lock file alone. The old lock
  // file has to go first, or the directory could not be made in its place.
  fs::remove(home_ / "agent_profiles.json.lock");
  fs::create_directory(home_ / "agent_profiles.json.lock");
  EXPECT_EQ(list().error().text, "Is a directory");

  write_file(root_ / "plain", "");
  // The state directory's parent is a plain file, so no directory can be made below it. The
  // override lasts to the end of the test, so this case comes last.
  test_support::ScopedEnv under_a_file("QUILLORY_DESKTOP_HOME", (root_ / "plain" / "state").c_str());
  EXPECT_EQ(create(input("Ann")).error().text, "Not a directory");
}

TEST_F(StoreTest, ASaveCreatesAMissingStateDirectory) {
  // Two levels are missing, so the save has to create the parent too.
  test_support::ScopedEnv nested("QUILLORY_DESKTOP_HOME", (home_ / "a" / "b").c_str());
  must_create(input("Ann"));
  EXPECT_TRUE(fs::exists(home_ / "a" / "b" / "agent_profiles.json"));
  EXPECT_EQ(mode_of(home_ / "a" / "b"), 0700u);
}

// Every process and thread on the machine creates at once; the locks make each create see the others'.
TEST_F(StoreTest, ConcurrentCreatesFromSeveralProcessesLoseNothing) {
  constexpr int CHILDREN = 4;
  constexpr int EACH = 6;
  std::vector<pid_t> children;
  // Children are forked before any thread starts: a fork copies just the calling thread, and a
  // lock held by another would stay locked in the child.
  for (int c = 0; c < CHILDREN; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Failed expectations in a child would not reach the parent's test result, so the child counts
    // failures and reports through its exit status. _exit skips the fixture's cleanup, which would
    // otherwise remove files still in use.
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < EACH; ++i)
        if (!create(input(fmt::format("child {} #{}", c, i)))) ++failures;
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::vector<std::jthread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < EACH; ++i)
        EXPECT_TRUE(create(input(fmt::format("thread {} #{}", t, i))).has_value());
    });
  // Destroying a jthread joins it, so both threads are done before the results are counted.
  threads.clear();
  for (pid_t pid : children) {
    int status = 0;
    // Reaping each child also makes sure that its last save is finished before the list below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  auto all = list();
  ASSERT_TRUE(all.has_value()) << all.error().text;
  // Four children and two threads with six creates each give (4 + 2) * 6 = 36 profiles.
  EXPECT_EQ(all->size(), static_cast<std::size_t>((CHILDREN + 2) * EACH));
  std::set<std::string> ids, names;
  for (const auto& p : *all) {
    ids.insert(p.id);
    names.insert(p.name);
  }
  // Equal counts rule out a repeated id or name, which the total alone would not reveal.
  EXPECT_EQ(ids.size(), all->size());
  EXPECT_EQ(names.size(), all->size());
}

TEST_F(StoreTest, ATransactionEndedByAnExceptionPoisonsTheStoreForThatProcessOnly) {
  must_create(input("Ann"));
  // In a child process, since nothing clears the mark.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The guard is destroyed while the exception unwinds, and that is what marks the lock as
    // poisoned. Leaving the block normally would not.
    try {
      auto guard = lock_store();
      // Status 2 separates a lock that could not be taken from a failed check, which gives 1.
      if (!guard) ::_exit(2);
      throw std::runtime_error("fault inside");
    } catch (const std::runtime_error&) {
    }
    auto after = list();
    bool poisoned = !after && after.error().text == "poisoned lock: another task failed inside";
    bool create_refused = !create(input("Bob"));
    ::_exit(poisoned && create_refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // This process goes on, and the child's file lock was released with it.
  auto bob = create(input("Bob"));
  ASSERT_TRUE(bob.has_value()) << bob.error().text;
  // Ann and the parent's Bob: the child's own Bob was refused and never reached the file.
  EXPECT_EQ(list()->size(), 2u);
}

}  // namespace
}  // namespace quillory::agent_profiles
