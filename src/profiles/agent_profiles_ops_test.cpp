/*
 * Checks the cleaning rules and the store operations by their exact results: the cleaned value or
 * the full refusal text. Tables of cases feed the functions that work on their arguments alone,
 * while tests on the OpsTest fixture create real profiles and folders and read the store back.
 * Where an operation must refuse, the store's text is taken before and compared after, so a
 * partial write would show. Refusal texts are compared word for word, so rewording a message means
 * changing its rows here too.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "profiles/agent_profiles.h"
#include "profiles/profiles_test_support.h"

namespace quillory::agent_profiles {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

using OpsTest = ProfilesTest;

// `n` counts units, not bytes: 80 times "é" is 160 bytes but 80 characters, which is how the
// limits are shown to count characters.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The cleaned text, or "error: " and the refusal.
template <class T>
std::string outcome(const Result<T>& r) {
  // Success and refusal become one string, so a single `want` column can hold either, and a row
  // that succeeds when it should fail prints what it returned.
  if (!r) return "error: " + r.error().text;
  if constexpr (std::is_same_v<T, std::filesystem::path>)
    return r->string();
  else
    return *r;
}

TEST(CleanName, TrimsCountsCharactersAndRefusesControls) {
  struct Case {
    std::string in, want;
  };
  // The limit is tested on both sides, 80 and 81, with one-byte and two-byte characters. U+0085 is
  // white space as well as a control, so it is trimmed at the ends but refused inside; U+00A0
  // inside a name is kept.
  const std::vector<Case> cases = {
      {"  Ann \t", "Ann"},
      {repeat("a", 80), repeat("a", 80)},
      {" " + repeat("a", 80) + " ", repeat("a", 80)},
      {repeat("é", 80), repeat("é", 80)},
      {repeat("a", 81), "error: name longer than 80 characters"},
      {repeat("é", 81), "error: name longer than 80 characters"},
      {"", "error: name required"},
      {" \u3000\n", "error: name required"},
      {"a\tb", "error: name must not contain control characters"},
      {"a\u0085b", "error: name must not contain control characters"},
      {"\u0085ab\u0085", "ab"},
      {"a\x7f", "error: name must not contain control characters"},
      {"a\u009fb", "error: name must not contain control characters"},
      {"a\u00a0b", "a\u00a0b"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(clean_name(c.in)), c.want) << c.in;
}

TEST(CleanPurposeAndPrompt, CollapseOrTrimThenCount) {
  struct Case {
    std::string in, want;
  };
  // White space here includes the em space U+2003. Blank input gives an empty purpose, not a
  // refusal.
  const std::vector<Case> purposes = {
      {"  reads\n\n code  \t and\u2003 reports ", "reads code and reports"},
      {"", ""},
      {"   ", ""},
      {repeat("a ", 70) + repeat(" ", 60), repeat("a ", 69) + "a"},  // 200 characters, 139 after collapsing
      {repeat("a", 140), repeat("a", 140)},
      {repeat("a", 141), "error: purpose longer than 140 characters"},
  };
  for (const auto& c : purposes) EXPECT_EQ(outcome(clean_purpose(c.in)), c.want) << c.in;

  // The blank line between the two sentences must survive, because a prompt is trimmed but not
  // collapsed.
  const std::vector<Case> prompts = {
      {"\n  You are careful.\n\nAsk first.  \n", "You are careful.\n\nAsk first."},
      {" ", ""},
      {repeat("p", 8000), repeat("p", 8000)},
      {repeat("p", 8001), "error: identity prompt longer than 8000 characters"},
  };
  for (const auto& c : prompts) EXPECT_EQ(outcome(clean_prompt(c.in)), c.want) << c.in;
}

TEST(CleanHarness, AcceptsTheFourIdsExactly) {
  // The ids are listed in the order of HARNESS_IDS, so reordering that table changes this text.
  const std::string expected = "(expected one of grok_build, claude_code, codex, gemini_cli)";
  struct Case {
    std::string in, want;
  };
  // Refusals quote the trimmed input with inner quotes escaped: the blanks around my"agent are
  // gone and its quote has a backslash.
  const std::vector<Case> cases = {
      {" codex ", "codex"},
      {"grok_build", "grok_build"},
      {"gemini_cli", "gemini_cli"},
      {"Codex", "error: unsupported harness \"Codex\" " + expected},
      {" my\"agent ", "error: unsupported harness \"my\\\"agent\" " + expected},
      {"", "error: unsupported harness \"\" " + expected},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(clean_harness(c.in)), c.want) << c.in;
}

TEST_F(OpsTest, WorkspaceRootsAreAbsoluteResolvedAndUnique) {
  const fs::path other = dir("other");
  // A link to an existing folder, so that canonical has something to resolve; the stored root must
  // be the target, not the link.
  fs::create_symlink(other, root_ / "link");
  // Expected results use this path unchanged, so the fixture's folder must itself be free of
  // links.
  const std::string w = work_.string();
  struct Case {
    std::string name;
    std::vector<WorkspaceScope> in;
    std::string want;  // compact list, or the refusal
  };
  // In the first row three spellings of one folder and a blank root come down to one entry, which
  // keeps the first source, trimmed to "scan". Rows under /nowhere need that folder not to exist:
  // otherwise canonical would resolve the "..", and no refusal would come.
  const std::vector<Case> cases = {
      {"trimmed, trailing slash, duplicate",
       {{" " + w + " ", " scan "}, {w + "/", "manual"}, {"  ", "x"}, {w + "/.", ""}},
       R"([{"root":")" + w + R"(","source":"scan"}])"},
      {"empty source is manual", {{w, " "}}, R"([{"root":")" + w + R"(","source":"manual"}])"},
      {"link resolved",
       {{(root_ / "link").string(), "manual"}},
       R"([{"root":")" + other.string() + R"(","source":"manual"}])"},
      {"missing kept without dots",
       {{"/nowhere/./a//b/", "manual"}},
       R"([{"root":"/nowhere/a/b","source":"manual"}])"},
      {"existing with dots resolved",
       {{w + "/../work", "manual"}},
       R"([{"root":")" + w + R"(","source":"manual"}])"},
      {"missing with dots", {{"/nowhere/../etc", "manual"}}, "path /nowhere/../etc must not contain .."},
      {"relative", {{"project", "manual"}}, "path project must be absolute"},
      // The refusal stays one line whatever the path holds.
      {"line break", {{"pro\nject", "manual"}}, R"(path pro\nject must be absolute)"},
      {"line break and dots",
       {{"/nowhere/../x\ny", "manual"}},
       R"(path /nowhere/../x\ny must not contain ..)"},
      {"empty list", {}, "at least one workspace root is required"},
      {"only empty roots", {{" ", "manual"}, {"", "x"}}, "at least one workspace root is required"},
  };
  for (const auto& c : cases) {
    auto cleaned = clean_workspaces(c.in);
    if (cleaned) {
      // Comparing the compact JSON checks the roots, the sources and their order in one string.
      nlohmann::ordered_json j = nlohmann::ordered_json::array();
      for (const auto& s : *cleaned) j.push_back(to_json(s));
      EXPECT_EQ(j.dump(), c.want) << c.name;
    } else {
      // Both branches compare with the same `want`, so a row that wrongly succeeds or wrongly
      // fails is caught: JSON never equals a refusal text.
      EXPECT_EQ(cleaned.error().text, c.want) << c.name;
    }
  }
}

TEST(CleanMcp, NormalisesModeAndAlwaysAllowsTheOwnServer) {
  struct Case {
    McpPolicy in, want;
  };
  // The second row drops the repeated and blank names and puts the own server first. The third
  // keeps it in the middle, where it was listed. In the fourth "Quillory" is a different name,
  // since names are compared with case.
  const std::vector<Case> cases = {
      {{"Explicit", {}}, {"inherit", {"quillory"}}},
      {{" explicit ", {" fs ", "fs", "", "  "}}, {"explicit", {"quillory", "fs"}}},
      {{"whatever", {"fs", "quillory", "web"}}, {"inherit", {"fs", "quillory", "web"}}},
      {{"explicit", {" quillory ", "Quillory"}}, {"explicit", {"quillory", "Quillory"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_mcp(c.in), c.want) << to_compact(c.in);
}

TEST_F(OpsTest, CreateCleansEveryFieldAndKeepsModelAndToolsAsGiven) {
  // Nearly every value has blanks around it, to tell the fields that are cleaned from those stored
  // untouched.
  NewProfile in = input("  Ann  ");
  in.capability = " read_only ";
  in.purpose = " reads   code ";
  in.harness_id = " claude_code ";
  // The blanks around "opus" must still be there afterwards, as must those around the tool name
  // below.
  in.model = {" opus ", "high"};
  in.tools_seen = {" grep "};
  in.identity_prompt = "  You are Ann. ";
  in.mcp = McpPolicy{"explicit", {"fs"}};
  AgentProfile p = must_create(in);
  EXPECT_EQ(p.name, "Ann");
  EXPECT_EQ(p.capability, "read_only");
  EXPECT_EQ(p.purpose, "reads code");
  EXPECT_EQ(p.harness_id, "claude_code");
  EXPECT_EQ(p.model, (ModelChoice{" opus ", "high"}));
  EXPECT_THAT(p.tools_seen, ElementsAre(" grep "));
  EXPECT_EQ(p.identity_prompt, "You are Ann.");
  // The given policy listed only "fs"; the own server was put in front.
  EXPECT_EQ(p.mcp, (McpPolicy{"explicit", {"quillory", "fs"}}));
  EXPECT_THAT(p.workspaces, ElementsAre(WorkspaceScope{work_.string(), "manual"}));

  AgentProfile q = must_create(input("Bob"));
  EXPECT_THAT(q.id, MatchesRegex("ag_[0-9a-f]{32}"));
  EXPECT_NE(q.id, p.id);
  // The first profile was given avatar_01, so the next free entry is the second.
  EXPECT_EQ(q.avatar_id, "avatar_02");
  // Compares what was read back from the store with what create returned, in the order of
  // creation.
  EXPECT_THAT(*list(), ElementsAre(p, q));
}

TEST_F(OpsTest, RefusedCreatesLeaveTheStoreByteForByte) {
  must_create(input("Ann"));  // holds avatar_01
  // Taken after the first profile is stored, so the comparison is with a real record and not an
  // empty store.
  const std::string before = store_text();
  const std::string harnesses = "(expected one of grok_build, claude_code, codex, gemini_cli)";
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(NewProfile&);
    std::string want;
  };
  // Each row spoils one field of an otherwise good input, so the order of the checks in create
  // does not affect which message comes back. avatar_01 is refused here because other avatars are
  // still free.
  const std::vector<Case> cases = {
      {"81 characters", [](NewProfile& p) { p.name = std::string(81, 'n'); },
       "name longer than 80 characters"},
      {"empty name", [](NewProfile& p) { p.name = " "; }, "name required"},
      {"unknown harness", [](NewProfile& p) { p.harness_id = "cursor"; },
       "unsupported harness \"cursor\" " + harnesses},
      {"writer", [](NewProfile& p) { p.capability = " writer "; },
       "writer agents are not supported yet: they need workspace-level serialization before two of them can "
       "run "
       "at once"},
      {"capital letter", [](NewProfile& p) { p.capability = "Read_only"; },
       "unknown capability \"Read_only\" (expected read_only)"},
      {"no workspace", [](NewProfile& p) { p.workspaces.clear(); },
       "at least one workspace root is required"},
      {"relative path", [](NewProfile& p) { p.workspaces = {{"src"}}; }, "path src must be absolute"},
      {"dot dot", [](NewProfile& p) { p.workspaces = {{"/nowhere/x/../y"}}; },
       "path /nowhere/x/../y must not contain .."},
      {"avatar taken", [](NewProfile& p) { p.avatar_id = " avatar_01 "; },
       "avatar \"avatar_01\" is not available (unknown id or already in use)"},
      {"avatar past the table", [](NewProfile& p) { p.avatar_id = "avatar_73"; },
       "avatar \"avatar_73\" is not available (unknown id or already in use)"},
      {"avatar with one digit", [](NewProfile& p) { p.avatar_id = "avatar_7"; },
       "avatar \"avatar_7\" is not available (unknown id or already in use)"},
      {"purpose too long", [](NewProfile& p) { p.purpose = std::string(141, 'p'); },
       "purpose longer than 140 characters"},
      {"prompt too long", [](NewProfile& p) { p.identity_prompt = std::string(8001, 'p'); },
       "identity prompt longer than 8000 characters"},
  };
  for (const auto& c : cases) {
    // A fresh input for every row keeps one row's change out of the next.
    NewProfile in = input("Bob");
    c.change(in);
    auto made = create(in);
    // Stops here on an unexpected success, since there would be no error to read on the next line.
    ASSERT_FALSE(made.has_value()) << c.name;
    EXPECT_EQ(made.error().text, c.want) << c.name;
    EXPECT_EQ(store_text(), before) << c.name;
  }
}

TEST_F(OpsTest, AvatarsAreHandedOutInTableOrderAndSharedOnlyWhenAllAreTaken) {
  // An assertion rather than an expectation, because the lines below index into the table.
  ASSERT_EQ(AVATAR_IDS.size(), 72u);
  EXPECT_EQ(AVATAR_IDS.front(), "avatar_01");
  EXPECT_EQ(AVATAR_IDS[8], "avatar_09");
  EXPECT_EQ(AVATAR_IDS.back(), "avatar_72");

  // Taking 01 and 03 first leaves a gap at 02. The next two profiles must fill 02 and then skip to
  // 04, which shows that the first free entry is used and not the one after the last.
  NewProfile first = input("A");
  first.avatar_id = "avatar_01";
  NewProfile third = input("C");
  third.avatar_id = "avatar_03";
  must_create(first);
  must_create(third);
  EXPECT_EQ(must_create(input("B")).avatar_id, "avatar_02");
  EXPECT_EQ(must_create(input("D")).avatar_id, "avatar_04");

  // Four profiles exist, and these 68 bring the number to 72, one for each avatar.
  for (int i = 5; i <= 72; ++i) must_create(input(fmt::format("P{}", i)));
  auto all = *list();
  EXPECT_TRUE(unused_avatars(all).empty());
  EXPECT_EQ(assign_avatar(all), "avatar_01");
  EXPECT_EQ(must_create(input("Extra")).avatar_id, "avatar_01");
  // The same request would have been refused while any avatar was free; now a taken one may be
  // chosen by name.
  NewProfile shared = input("Shared");
  shared.avatar_id = "avatar_40";
  EXPECT_EQ(must_create(shared).avatar_id, "avatar_40");
  // Sharing does not open the table to unknown ids: avatar_00 is refused even now.
  NewProfile unknown = input("Unknown");
  unknown.avatar_id = "avatar_00";
  EXPECT_FALSE(create(unknown).has_value());
}

TEST(Avatars, UnusedAndReassignWorkOnTheGivenList) {
  // The avatars are held in reverse order, so a result that depended on the order of the profiles
  // would show.
  std::vector<AgentProfile> profiles(2);
  profiles[0].id = "a";
  profiles[0].avatar_id = "avatar_02";
  profiles[1].id = "b";
  profiles[1].avatar_id = "avatar_01";
  auto unused = unused_avatars(profiles);
  // 72 in the table less the two in use.
  ASSERT_EQ(unused.size(), 70u);
  EXPECT_EQ(unused.front(), "avatar_03");
  EXPECT_EQ(assign_avatar(profiles), "avatar_03");

  struct Case {
    std::string avatar, own;
    bool want;
  };
  // Agent "a" may keep avatar_02, with or without blanks, and may take the free avatar_05, but not
  // the one held by "b". With an empty own id nobody is left out, so avatar_02 counts as taken.
  for (const auto& c : {Case{"avatar_02", "a", true}, Case{" avatar_02 ", "a", true},
                        Case{"avatar_01", "a", false}, Case{"avatar_05", "a", true}, Case{"", "a", false},
                        Case{"avatar_99", "a", false}, Case{"avatar_02", "", false}})
    EXPECT_EQ(reassign_allowed(c.avatar, profiles, c.own), c.want) << c.avatar << " for " << c.own;
}

TEST_F(OpsTest, UpdateAppliesThePatchOrNothingOfIt) {
  AgentProfile ann = must_create(input("Ann"));
  AgentProfile bob = must_create(input("Bob"));
  const fs::path other = dir("other");

  // Sets every field of the patch at once. Designated initialisers must follow the order in which
  // the struct declares its members. The avatar is the agent's own, which must not count as taken.
  auto changed = update(ann.id, ProfilePatch{.name = " Anna ",
                                             .purpose = "a  b",
                                             .model = ModelChoice{"m", ""},
                                             .workspaces = std::vector<WorkspaceScope>{{other.string()}},
                                             .mcp = McpPolicy{"explicit", {}},
                                             .identity_prompt = " hi ",
                                             .avatar_id = ann.avatar_id});
  ASSERT_TRUE(changed.has_value()) << changed.error().text;
  EXPECT_EQ(changed->name, "Anna");
  EXPECT_EQ(changed->purpose, "a b");
  EXPECT_EQ(changed->model, (ModelChoice{"m", ""}));
  EXPECT_THAT(changed->workspaces, ElementsAre(WorkspaceScope{other.string(), "manual"}));
  EXPECT_EQ(changed->mcp, (McpPolicy{"explicit", {"quillory"}}));
  EXPECT_EQ(changed->identity_prompt, "hi");
  EXPECT_EQ(changed->avatar_id, ann.avatar_id);
  EXPECT_EQ(changed->created_at, ann.created_at);
  // Not strictly greater, because both clock readings may fall on the same instant.
  EXPECT_GE(changed->updated_at, ann.updated_at);
  EXPECT_EQ(changed->id, ann.id);
  EXPECT_EQ(changed->harness_id, ann.harness_id);
  // The returned record must also be the stored one.
  EXPECT_EQ(*get(ann.id), *changed);

  const std::string before = store_text();
  struct Case {
    std::string name, id;
    ProfilePatch patch;
    std::string want;
  };
  // In the first and third rows the name is good and is applied to the copy before the later field
  // is refused, so a "Zed" in the store would betray a partial update. The empty workspace list is
  // a present field, not an absent one, and the last row shows that update does not trim the id.
  const std::vector<Case> cases = {
      {"another's avatar", ann.id, ProfilePatch{.name = "Zed", .avatar_id = bob.avatar_id},
       "avatar \"avatar_02\" is not available (unknown id or already in use)"},
      {"empty avatar", ann.id, ProfilePatch{.avatar_id = ""},
       "avatar \"\" is not available (unknown id or already in use)"},
      {"bad later field", ann.id, ProfilePatch{.name = "Zed", .workspaces = std::vector<WorkspaceScope>{}},
       "at least one workspace root is required"},
      {"unknown id", "nope", ProfilePatch{.name = "Zed"}, "unknown agent profile \"nope\""},
      {"id with spaces", " " + ann.id, ProfilePatch{.name = "Zed"},
       "unknown agent profile \" " + ann.id + "\""},
  };
  for (const auto& c : cases) {
    auto refused = update(c.id, c.patch);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().text, c.want) << c.name;
    EXPECT_EQ(store_text(), before) << c.name;
  }

  // A null avatar, like every absent field, keeps what is stored: only the update time changes.
  auto patch = patch_from_value(nlohmann::json{{"avatar_id", nullptr}, {"name", nullptr}});
  // The patch must be readable with nulls in it before the update can show that they change
  // nothing.
  ASSERT_TRUE(patch.has_value());
  auto touched = update(bob.id, *patch);
  ASSERT_TRUE(touched.has_value());
  AgentProfile expected = bob;
  // Only the update time is taken from the result; every other field is compared with the record
  // as it was created.
  expected.updated_at = touched->updated_at;
  EXPECT_EQ(*touched, expected);
}

TEST_F(OpsTest, PublishingStampsTheCloudStateAndUnpublishingKeepsTheId) {
  AgentProfile ann = must_create(input("Ann"));
  auto published = set_published(ann.id, true);
  ASSERT_TRUE(published.has_value()) << published.error().text;
  EXPECT_TRUE(published->cloud.published);
  EXPECT_EQ(published->cloud.cloud_agent_id, ann.id);
  ASSERT_TRUE(published->cloud.published_at.has_value());
  // Holds because set_published reads the clock for the publication first and for the update
  // afterwards.
  EXPECT_GE(published->updated_at, published->cloud.published_at);
  EXPECT_EQ(published->created_at, ann.created_at);
  EXPECT_EQ(*get(ann.id), *published);

  auto local = set_published(ann.id, false);
  ASSERT_TRUE(local.has_value());
  // Unpublishing clears the flag and the time but keeps the id.
  EXPECT_EQ(local->cloud, (CloudState{false, ann.id, std::nullopt}));
  // Looks at the file's own JSON: the publication time must be missing, not written as null, and
  // the keys must come in this order.
  EXPECT_EQ(nlohmann::ordered_json::parse(store_text())["profiles"][0]["cloud"].dump(),
            R"({"published":false,"cloud_agent_id":")" + ann.id + R"("})");

  // Updates leave the publication alone.
  ASSERT_TRUE(set_published(ann.id, true).has_value());
  // The profile was published again just before, so a rename that reset the cloud state would
  // show.
  auto renamed = update(ann.id, ProfilePatch{.name = "Anna"});
  ASSERT_TRUE(renamed.has_value());
  EXPECT_TRUE(renamed->cloud.published);

  // Neither an unknown id nor one with a trailing blank may change the file; the id is not trimmed
  // here.
  const std::string before = store_text();
  EXPECT_EQ(set_published("ag_unknown", true).error().text, "unknown agent profile \"ag_unknown\"");
  EXPECT_EQ(set_published(ann.id + " ", false).error().text, "unknown agent profile \"" + ann.id + " \"");
  EXPECT_EQ(store_text(), before);
}

TEST_F(OpsTest, GetTrimsTheIdWhileRemoveNeedsItExactly) {
  AgentProfile ann = must_create(input("Ann"));
  AgentProfile bob = must_create(input("Bob"));
  EXPECT_EQ(*get("  " + ann.id + "\n"), ann);
  EXPECT_EQ(*get("ag_unknown"), std::nullopt);

  // An empty id does not even read the store: a damaged one goes unnoticed.
  const std::string good = store_text();
  // An unfinished object, which would give an error if it were read. The blank id must still come
  // back as a plain "not found".
  write_store("{");
  auto blank = get("   ");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(*blank, std::nullopt);
  // The good text has to be put back, or the removals below would fail on the damaged store.
  write_store(good);

  // Equal text cannot tell an untouched file from one replaced by the same bytes; the inode number
  // can.
  const ino_t inode = inode_of(store());
  EXPECT_EQ(remove(" " + ann.id), false);
  EXPECT_EQ(remove("ag_unknown"), false);
  EXPECT_EQ(inode_of(store()), inode);  // not rewritten
  EXPECT_EQ(store_text(), good);

  EXPECT_EQ(remove(ann.id), true);
  // Only the named profile is gone.
  EXPECT_THAT(*list(), ElementsAre(bob));
}

TEST(NameCollision, WarnsAboutSameNamesIgnoringAsciiCaseAndSuggestsAFreeOne) {
  // Fills just the three fields that name_collision looks at.
  auto profile = [](std::string id, std::string name, std::string harness) {
    AgentProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.harness_id = std::move(harness);
    return p;
  };
  // The warning shows the stored spelling "Ann", even where the row asks about "ann" or "ANN"; the
  // suggestion keeps the spelling that was asked for.
  const std::string warning =
      "You already have an agent named \"Ann\" on this device. Two agents with one name are hard to tell "
      "apart in "
      "Quillory.";
  struct Case {
    std::string name;
    std::vector<AgentProfile> profiles;
    std::string qualifier, excluded;
    // The warning and the suggestion, or nothing when no collision is expected. An empty
    // suggestion means that no candidate was free.
    std::optional<std::pair<std::string, std::string>> want;
  };
  // In the third row "ann (Laptop)" already takes the first candidate, case ignored, so the
  // harness label is used. In the fourth both candidates are taken. In the fifth the holder of
  // "Ann (laptop)" is the excluded profile, so that name counts as free. In the sixth the only
  // bearer of the name is itself excluded, so there is no collision.
  const std::vector<Case> cases = {
      {" ann ", {profile("a", "Ann", "claude_code")}, " laptop ", "", std::pair{warning, "ann (laptop)"}},
      {"ANN", {profile("a", "Ann", "claude_code")}, "", "", std::pair{warning, "ANN (Claude Code)"}},
      {"Ann",
       {profile("a", "Ann", "codex"), profile("b", "ann (Laptop)", "codex")},
       "laptop",
       "",
       std::pair{warning, "Ann (Codex)"}},
      {"Ann",
       {profile("a", "Ann", "codex"), profile("b", "Ann (laptop)", "codex"),
        profile("c", "Ann (Codex)", "x")},
       "laptop",
       "",
       std::pair{warning, ""}},
      {"Ann",
       {profile("a", "Ann", "my_agent"), profile("b", "Ann (laptop)", "codex")},
       "laptop",
       "b",
       std::pair{warning, "Ann (laptop)"}},
      {"Ann", {profile("a", "Ann", "codex")}, "", "a", std::nullopt},
      {"  ", {profile("a", "", "codex")}, "", "", std::nullopt},
      {"Émile", {profile("a", "émile", "codex")}, "", "", std::nullopt},
      {"Bob", {profile("a", "Ann", "codex")}, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = name_collision(c.name, c.profiles, c.qualifier, c.excluded);
    // Both sides must agree before `want` is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->warning, c.want->first) << c.name;
      EXPECT_EQ(got->suggestion, c.want->second) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillory::agent_profiles
