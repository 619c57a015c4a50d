#include "agent/execution_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "agent/policy_test_support.h"
#include "base/platform_words.h"

namespace quillory::execution_policy {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing_support::PolicyWorldTest;

const std::string CONTAINMENT_REFUSED = platform_words::adapt(
    "unattended agents run with your full user privileges unless an OS sandbox is enabled; set "
    "allow_full_user_agent=true (quillory config set allow_full_user_agent=true) to acknowledge that, or "
    "prefer_os_sandbox=true on macOS for seatbelt wrapping. Workspace roots and MCP allow lists still apply "
    "either way");
const std::string LEGACY_NO_ROOT =
    "legacy tasks require default_workspace_roots or a workspace-scoped profile; unattended work without an "
    "approved root is refused";

class BuildTest : public PolicyWorldTest {
 protected:
  void SetUp() override {
    PolicyWorldTest::SetUp();
    ws_ = make_dir("ws");
    proj_ = make_dir("ws/proj");
    other_ = make_dir("other");
  }

  ProfileScope profile(std::vector<std::string> roots, std::string name = "Writer") const {
    return ProfileScope{.id = "prof-1", .name = std::move(name), .workspace_roots = std::move(roots)};
  }

  fs::path ws_, proj_, other_;
};

TEST_F(BuildTest, ProfileTaskRefusalsNameTheProfileQuoted) {
  set_prefs(true, false);
  struct Case {
    const char* what;
    ProfileScope profile;
    fs::path cwd;
    std::string want;
  };
  const Case cases[] = {
      {"no workspaces", profile({}), proj_,
       "agent \"Writer\" has no workspace scope; edit it before running"},
      {"vanished workspace", profile({(root_ / "gone").string()}, "Wri\"ter"), proj_,
       "no workspace of agent \"Wri\\\"ter\" exists on this machine"},
      {"cwd outside", profile({proj_.string()}), other_,
       other_.string() + " is outside the workspace scope of agent \"Writer\""},
      {"relative workspace root resolves elsewhere", profile({"no/such/dir"}), proj_,
       "no workspace of agent \"Writer\" exists on this machine"},
  };
  for (const auto& c : cases) {
    auto built = build("task-1", "doc-1", c.profile, c.cwd);
    ASSERT_FALSE(built.has_value()) << c.what;
    EXPECT_EQ(built.error().text, c.want) << c.what;
  }
  EXPECT_FALSE(fs::exists(audit_file()));
}

TEST_F(BuildTest, WorkingDirectoryIsTrimmedAndChecked) {
  set_prefs(true, false);
  auto trimmed = build("t", "d", profile({ws_.string()}), fs::path("  " + proj_.string() + "\t"));
  ASSERT_TRUE(trimmed.has_value()) << trimmed.error().text;
  EXPECT_EQ(trimmed->cwd, proj_);

  struct Case {
    std::string cwd, want;
  };
  for (const auto& c : {
           Case{" ", "empty path"},
           Case{" /Users/me/proj/../x ", "path /Users/me/proj/../x must not contain .."},
           Case{(root_ / "missing").string(), (root_ / "missing").string() + " is not an existing directory"},
           Case{(root_ / "a\nb").string(), (root_ / "a").string() + R"(\nb is not an existing directory)"},
           Case{"/x/../y\x1b[2J", R"(path /x/../y\u{1b}[2J must not contain ..)"},
       }) {
    auto built = build("t", "d", profile({ws_.string()}), fs::path(c.cwd));
    ASSERT_FALSE(built.has_value()) << c.cwd;
    EXPECT_EQ(built.error().text, c.want);
  }
}

TEST_F(BuildTest, ProfileTaskKeepsSurvivingRootsInOrder) {
  set_prefs(true, false);
  auto built =
      build("t", "d", profile({(root_ / "gone").string(), " " + ws_.string() + " ", other_.string()}), proj_);
  ASSERT_TRUE(built.has_value()) << built.error().text;
  EXPECT_THAT(built->roots, ElementsAre(ws_, other_));
  EXPECT_EQ(built->agent_id, "prof-1");
  EXPECT_THAT(built->mcp_allow, ElementsAre("quillory"));
}

TEST_F(BuildTest, LegacyTaskRoots) {
  int listed = 0;
  const fs::path ws2 = make_dir("ws2");
  Sources sources{.list_profiles = [&]() -> std::expected<std::vector<ProfileScope>, std::string> {
    ++listed;
    return std::vector<ProfileScope>{
        profile({other_.string(), ws_.string()}),
        profile({proj_.string(), ws_.string() + "/", ws2.string()}),
    };
  }};

  // No default roots: every profile workspace holding the cwd, in store order, each once.
  set_prefs(true, false);
  auto from_profiles = build("t", "d", std::nullopt, proj_, sources);
  ASSERT_TRUE(from_profiles.has_value()) << from_profiles.error().text;
  EXPECT_THAT(from_profiles->roots, ElementsAre(ws_, proj_));
  EXPECT_FALSE(from_profiles->agent_id.has_value());
  EXPECT_EQ(listed, 1);

  // Usable default roots win; relative and missing ones are skipped, the profiles are not asked.
  set_prefs(true, false, {"relative/dir", (root_ / "gone").string(), other_.string(), ws_.string()});
  auto from_defaults = build("t", "d", std::nullopt, proj_, sources);
  ASSERT_TRUE(from_defaults.has_value()) << from_defaults.error().text;
  EXPECT_THAT(from_defaults->roots, ElementsAre(other_, ws_));

  set_prefs(true, false, {other_.string()});
  auto outside = build("t", "d", std::nullopt, proj_, sources);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text,
            proj_.string() +
                " is outside every approved legacy root; set default_workspace_roots or use a "
                "named agent profile");
  EXPECT_EQ(listed, 1);
}

TEST_F(BuildTest, LegacyTaskRefusals) {
  set_prefs(true, false);
  auto none = build("t", "d", std::nullopt, proj_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, LEGACY_NO_ROOT);

  Sources elsewhere{.list_profiles = [&]() -> std::expected<std::vector<ProfileScope>, std::string> {
    return std::vector<ProfileScope>{profile({other_.string()})};
  }};
  auto not_holding = build("t", "d", std::nullopt, proj_, elsewhere);
  ASSERT_FALSE(not_holding.has_value());
  EXPECT_EQ(not_holding.error().text, LEGACY_NO_ROOT);

  Sources broken{.list_profiles = []() -> std::expected<std::vector<ProfileScope>, std::string> {
    return std::unexpected(std::string("json: expected value at line 1 column 1"));
  }};
  auto unreadable = build("t", "d", std::nullopt, proj_, broken);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().text, "agent profiles: json: expected value at line 1 column 1");
  EXPECT_FALSE(fs::exists(audit_file()));
}

TEST_F(BuildTest, ContainmentFollowsThePreferencesAndTheSandboxProgram) {
  struct Case {
    bool allow_full, prefer_sandbox, sandbox_present;
    std::optional<Containment> want;  // nullopt: refused
  };
  for (const auto& c : {
           Case{false, false, true, std::nullopt},
           Case{false, true, false, std::nullopt},
           Case{true, true, false, Containment::FullUserPrivileges},
           Case{true, false, true, Containment::FullUserPrivileges},
           Case{false, true, true, Containment::OsSandbox},
           Case{true, true, true, Containment::OsSandbox},
       }) {
    set_prefs(c.allow_full, c.prefer_sandbox);
    if (c.sandbox_present) {
      use_shim();
    } else {
      set_sandbox_exec_program_for_tests(root_ / "no-sandbox-exec");
    }
    auto built = build("t", "d", profile({ws_.string()}), proj_);
    SCOPED_TRACE(testing::Message() << c.allow_full << c.prefer_sandbox << c.sandbox_present);
    if (!c.want) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().text, CONTAINMENT_REFUSED);
    } else {
      ASSERT_TRUE(built.has_value()) << built.error().text;
      EXPECT_EQ(built->containment, *c.want);
    }
  }
}

TEST_F(BuildTest, SandboxRefusesARootOrCwdHoldingTheStateDirectory) {
  use_shim();
  const std::string advice =
      " contains the Desktop state directory (would re-open ipc_token/state to the agent). Use a narrower "
      "project "
      "root, or set allow_full_user_agent=true and prefer_os_sandbox=false";
  set_prefs(false, true);
  auto covering_root = build("t", "d", profile({root_.string()}), proj_);
  ASSERT_FALSE(covering_root.has_value());
  EXPECT_EQ(covering_root.error().text, "os_sandbox refused: workspace root " + root_.string() + advice);
  EXPECT_EQ(refuse_if_root_covers_desktop_home({ws_}, root_).error().text,
            "os_sandbox refused: session cwd " + root_.string() + advice);
  EXPECT_TRUE(refuse_if_root_covers_desktop_home({ws_}, fs::path()).has_value());

  set_prefs(true, false);
  auto full = build("t", "d", profile({root_.string()}), proj_);
  ASSERT_TRUE(full.has_value()) << full.error().text;
  EXPECT_EQ(full->containment, Containment::FullUserPrivileges);
}

// The state folder in the home, shown under other names by bind mounts (an fstab bind, a container's or a
// backup tool's mount): of the home, of the state folder itself, of a folder above both.
TEST_F(BuildTest, SandboxRefusesARootOrCwdShowingTheStateDirectoryUnderAnotherName) {
  const fs::path state = make_dir("user/.quillory-desktop");
  testing_support::ScopedEnv in_home("QUILLORY_DESKTOP_HOME", state.c_str());
  use_shim();
  set_prefs(false, true);
  make_dir("user/proj");
  const fs::path mnt = make_dir("mnt"), home = make_dir("mnt/home"), of_state = make_dir("mnt/state"),
                 above = make_dir("mnt/above");
  const std::string advice =
      " contains the Desktop state directory (would re-open ipc_token/state to the agent). Use a narrower "
      "project root, or set allow_full_user_agent=true and prefer_os_sandbox=false";
  struct Case {
    std::string name;
    fs::path root;
    std::string want;  // empty: built
  };
  const Case cases[] = {
      {"a mount of the home", home, "os_sandbox refused: workspace root " + home.string() + advice},
      {"a mount of the state folder", of_state,
       "os_sandbox refused: workspace root " + of_state.string() + advice},
      {"a mount of a folder above both", above,
       "os_sandbox refused: workspace root " + above.string() + advice},
      {"a folder holding such mounts", mnt, "os_sandbox refused: workspace root " + mnt.string() + advice},
      {"a folder of the home beside the state folder", home / "proj", ""},
  };
  expect_no_problems_with_binds({{user_, home}, {state, of_state}, {root_, above}}, [&](const Say& say) {
    for (const auto& c : cases) {
      auto built = build("t", "d", profile({c.root.string()}), c.root);
      const std::string got = built ? "" : built.error().text;
      if (got != c.want) say(c.name + ":\n  got  " + got + "\n  want " + c.want + "\n");
    }
    auto cwd = refuse_if_root_covers_desktop_home({ws_}, home);
    const std::string want = "os_sandbox refused: session cwd " + home.string() + advice;
    if (cwd || cwd.error().text != want)
      say("the session cwd:\n  got  " + (cwd ? std::string() : cwd.error().text) + "\n  want " + want + "\n");
  });
}

// The folders holding the runtime's own programs, or a link on the way to them, against the approved
// folders of a restricted turn. The confinement step is put in `progs/agent`; `step` names the path it
// is found by.
TEST_F(BuildTest, SandboxRefusesARootOrCwdOverTheRuntimesOwnPrograms) {
  use_shim();
  set_prefs(false, true);
  const fs::path progs = make_dir("progs"), agent = make_dir("progs/agent");
  write_file(agent / "quillory-agent-confine", "step");
  make_dir("progs/agent/sub");
  make_dir("progs/agent-x");
  fs::create_directory_symlink(progs, root_ / "progs-link");
  fs::create_directory_symlink(progs, ws_ / "quillory");
  make_dir("opt");
  fs::create_directory_symlink(progs, root_ / "opt" / "quillory");
  const std::string holds = ", which holds Quillory's own programs";
  const std::string advice =
      " (an agent could replace what later turns start through and what runs unconfined). Use a narrower "
      "project root, or build or install Quillory outside every approved folder";
  const fs::path by_progs = agent / "quillory-agent-confine";
  struct Case {
    std::string name;
    fs::path step, root;
    std::string want;  // empty: built
  } cases[] = {
      {"contains", by_progs, progs,
       "workspace root " + progs.string() + " contains " + agent.string() + holds},
      {"equal", by_progs, agent, "workspace root " + agent.string() + " contains " + agent.string() + holds},
      {"inside", by_progs, agent / "sub",
       "workspace root " + (agent / "sub").string() + " lies inside " + agent.string() + holds},
      {"sibling", by_progs, progs / "agent-x", ""},
      {"unrelated", by_progs, proj_, ""},
      {"root_through_link", by_progs, root_ / "progs-link",
       "workspace root " + progs.string() + " contains " + agent.string() + holds},
      {"step_through_link_above_root", ws_ / "quillory" / "agent" / "quillory-agent-confine", proj_, ""},
      {"step_through_link_in_root", ws_ / "quillory" / "agent" / "quillory-agent-confine", ws_,
       "workspace root " + ws_.string() + " contains " + ws_.string() +
           ", which holds a link on the way to Quillory's own programs"},
      {"step_through_link_elsewhere", root_ / "opt" / "quillory" / "agent" / "quillory-agent-confine", ws_,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.root.string());
    set_agent_confine_program_for_tests(c.step);
    auto built = build("t", "d", profile({c.root.string()}), c.root);
    if (c.want.empty()) {
      EXPECT_TRUE(built.has_value()) << built.error().text;
    } else {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().text, "os_sandbox refused: " + c.want + advice);
    }
  }

  set_agent_confine_program_for_tests(by_progs);
  EXPECT_EQ(
      refuse_if_root_covers_own_programs({other_}, progs).error().text,
      "os_sandbox refused: session cwd " + progs.string() + " contains " + agent.string() + holds + advice);
  EXPECT_TRUE(refuse_if_root_covers_own_programs({other_}, fs::path()).has_value());
  // The running program's folder, whatever the step's.
  const fs::path running = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(refuse_if_root_covers_own_programs({running.parent_path()}, {}).error().text,
            "os_sandbox refused: workspace root " + running.parent_path().string() + " contains " +
                running.string() + holds + advice);

  // A standard run is the user's own by design.
  set_prefs(true, false);
  auto full = build("t", "d", profile({progs.string()}), progs);
  EXPECT_TRUE(full.has_value()) << full.error().text;
  set_agent_confine_program_for_tests(std::nullopt);
}

// The same programs under other names. The step is put in `progs/agent`.
class OwnProgramsTest : public BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    use_shim();
    set_prefs(false, true);
    agent_ = make_dir("progs/agent");
    step_ = agent_ / "quillory-agent-confine";
    write_file(step_, "step");
    set_agent_confine_program_for_tests(step_);
  }
  void TearDown() override {
    set_agent_confine_program_for_tests(std::nullopt);
    BuildTest::TearDown();
  }

  // The refusal of a turn whose root and working folder are `root`, or the empty text when it is built.
  std::string refusal_of(const fs::path& root) const {
    auto built = build("t", "d", profile({root.string()}), root);
    return built ? "" : built.error().text;
  }
  static std::string over(const fs::path& root, std::string_view how, const fs::path& folder, bool link) {
    return "os_sandbox refused: workspace root " + root.string() + std::string(how) + folder.string() +
           (link ? ", which holds a link on the way to Quillory's own programs"
                 : ", which holds Quillory's own programs") +
           " (an agent could replace what later turns start through and what runs unconfined). Use a "
           "narrower project root, or build or install Quillory outside every approved folder";
  }

  static std::string over_file(const fs::path& root, const fs::path& file) {
    return "os_sandbox refused: workspace root " + root.string() + " contains " + file.string() +
           ", which is one of Quillory's own programs (an agent could replace what later turns start "
           "through and what runs unconfined). Use a narrower project root, or build or install Quillory "
           "outside every approved folder";
  }

  fs::path agent_, step_;
};

TEST_F(OwnProgramsTest, ChainsOfLinksAndPathInstallsLinkAreFollowedToTheEnd) {
  // bin/quillory-agent-confine -> ../links/current/agent/quillory-agent-confine, links/current -> ../progs:
  // resolving the first link whole would skip the folder holding the second.
  const fs::path bin = make_dir("bin"), links = make_dir("links");
  fs::create_directory_symlink("../progs", links / "current");
  fs::create_symlink("../links/current/agent/quillory-agent-confine", bin / "quillory-agent-confine");
  const fs::path local = make_dir("user/.local"), local_bin = make_dir("user/.local/bin");
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), local_bin / "quillory");
  const fs::path unrelated = make_dir("user/.local/share");

  set_agent_confine_program_for_tests(bin / "quillory-agent-confine");
  struct Case {
    std::string name;
    fs::path root;
    std::string want;  // empty: built
  } cases[] = {
      {"the second link's folder", links, over(links, " contains ", links, true)},
      {"the first link's folder", bin, over(bin, " contains ", bin, true)},
      {"the end of the chain", agent_, over(agent_, " contains ", agent_, false)},
      {"path-install's link", local, over(local, " contains ", local_bin, true)},
      {"beside path-install's link", unrelated, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.root), c.want) << c.name;
}

TEST_F(OwnProgramsTest, AStepWithAnotherNameIsNeverRun) {
  fs::permissions(step_, fs::perms::owner_all);
  auto earlier = build("t", "d", profile({ws_.string()}), ws_);
  ASSERT_TRUE(earlier.has_value()) << earlier.error().text;
  const fs::path snapshot = make_dir("ws/snapshot");
  fs::create_hard_link(step_, snapshot / "quillory-agent-confine");
  const std::string want =
      "os_sandbox refused: " + step_.string() +
      " has 2 names (hard links), and an agent that may write through another one could "
      "replace what later turns start through and what runs unconfined. Remove its other "
      "links (cp -al and rsync --link-dest snapshots make them), or build or install "
      "Quillory again";
  EXPECT_EQ(refusal_of(ws_), want);
  // Wherever the other name lies: it cannot be found short of reading every approved folder.
  EXPECT_EQ(refusal_of(other_), want);
  // A name made after the build is seen at the launch, on the very file that is run.
  auto call = bubblewrap_arguments(*earlier);
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error().text, want);
  fs::remove(snapshot / "quillory-agent-confine");
  EXPECT_EQ(refusal_of(ws_), "");
}

// The step's folder, and the one above it, mounted into an approved folder, in a mount namespace of a
// child's own: as root, and as nobody in a user namespace of its own.
TEST_F(OwnProgramsTest, AFolderOfTheProgramsMountedElsewhereIsKnown) {
  const fs::path mounted = make_dir("ws/mounted"), above = make_dir("ws/above"),
                 of_sub = make_dir("ws/of-sub");
  const fs::path sub = make_dir("progs/agent/sub");
  struct Case {
    std::string name;
    fs::path root;
    std::string want;
  };
  const Case cases[] = {
      {"holding the mount", ws_, over(ws_, " contains ", mounted, false)},
      {"the mount", mounted, over(mounted, " contains ", mounted, false)},
      {"inside the mount", mounted / "sub", over(mounted / "sub", " lies inside ", mounted, false)},
      {"holding a mount of the folder above", above, over(above, " contains ", above / "agent", false)},
      {"a mount of a folder inside", of_sub, over(of_sub, " lies inside ", agent_, false)},
  };
  expect_no_problems_with_binds({{agent_, mounted}, {root_ / "progs", above}, {sub, of_sub}},
                                [&](const Say& say) {
                                  for (const auto& c : cases)
                                    if (const std::string got = refusal_of(c.root); got != c.want)
                                      say(c.name + ":\n  got  " + got + "\n  want " + c.want + "\n");
                                });
}

// The programs' files themselves bind-mounted into approved folders: a bind mount adds no hard link, and
// the mounted name shows the very file read-write to an agent that may write there.
TEST_F(OwnProgramsTest, AProgramFileMountedIntoAnApprovedFolderIsKnown) {
  write_file(ws_ / "step-here", "");
  write_file(other_ / "program-here", "");
  const fs::path running = fs::read_symlink("/proc/self/exe");
  struct Case {
    std::string name;
    fs::path root;
    std::string want;
  };
  const Case cases[] = {
      {"the step", ws_, over_file(ws_, ws_ / "step-here")},
      {"the running program", other_, over_file(other_, other_ / "program-here")},
      {"beside them", proj_, ""},
  };
  expect_no_problems_with_binds({{step_, ws_ / "step-here"}, {running, other_ / "program-here"}},
                                [&](const Say& say) {
                                  for (const auto& c : cases)
                                    if (const std::string got = refusal_of(c.root); got != c.want)
                                      say(c.name + ":\n  got  " + got + "\n  want " + c.want + "\n");
                                });
}

TEST_F(BuildTest, ASuccessfulBuildAppendsOneAuditLine) {
  set_prefs(true, false);
  const std::vector<fs::path> tools = {"/usr/bin/env", "/opt/tool"};
  int asked = 0;
  Sources sources{.readable_tool_paths = [&] {
    ++asked;
    return tools;
  }};
  auto built = build("task-123456789", "doc-42", profile({ws_.string()}), proj_, sources);
  ASSERT_TRUE(built.has_value()) << built.error().text;
  EXPECT_EQ(built->readable_tool_paths, tools);
  EXPECT_EQ(asked, 1);

  auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(mode_of(audit_file()), 0600u);
  EXPECT_EQ(audit_entry_without_at(lines[0]), nlohmann::ordered_json({{"kind", "policy_built"},
                                                                      {"task_id", "task-123456789"},
                                                                      {"document_id", "doc-42"},
                                                                      {"agent_id", "prof-1"},
                                                                      {"action_class", "turn"},
                                                                      {"decision", "allow"},
                                                                      {"containment", "full_user_privileges"},
                                                                      {"detail", "cwd=…/proj roots=1"}})
                                                  .dump());

  // A refused build, even one that got as far as the containment, appends nothing.
  set_prefs(false, false);
  EXPECT_FALSE(build("t2", "d", profile({ws_.string()}), proj_, sources).has_value());
  EXPECT_EQ(audit_lines().size(), 1u);
  EXPECT_EQ(asked, 1);
}

// Under the sandbox the tool paths' programs are served by what they are, in the build: a wrapper in a
// dotfiles repository brings itself and the program it runs, not the repository; a program right in the
// home refuses the turn before anything is audited. With full privileges the list is kept as given.
TEST_F(BuildTest, UnderTheSandboxTheToolPathsBringWhatTheirProgramsAre) {
  use_shim();
  set_prefs(true, true);
  const fs::path real = root_ / "opt/claude/bin/claude", wrapper = user_ / "src/dotfiles/bin/claude";
  write_file(real, "the real claude\n");
  write_file(wrapper, "#!/bin/sh\nexec " + real.string() + " \"$@\"\n");
  write_file(user_ / "claude", "#!/bin/sh\n");
  for (const fs::path& program : {real, wrapper, user_ / "claude"})
    fs::permissions(program, fs::perms::owner_all);
  std::vector<fs::path> tools = {wrapper};
  const Sources sources{.readable_tool_paths = [&] { return tools; }};
  auto built = build("t", "d", profile({ws_.string()}), proj_, sources);
  ASSERT_TRUE(built.has_value()) << built.error().text;
  EXPECT_EQ(built->readable_tool_paths, (std::vector<fs::path>{wrapper, real}));

  tools = {user_ / "claude"};
  built = build("t", "d", profile({ws_.string()}), proj_, sources);
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().text.starts_with(
      "os_sandbox refused: the agent's program …/claude lies right in …/user, which holds the home"))
      << built.error().text;
  EXPECT_EQ(audit_lines().size(), 1u);

  set_prefs(true, false);
  built = build("t", "d", profile({ws_.string()}), proj_, sources);
  ASSERT_TRUE(built.has_value()) << built.error().text;
  EXPECT_EQ(built->readable_tool_paths, tools);
}

TEST(AuditLine, KeysInOrderAbsentOnesLeftOut) {
  using namespace std::chrono;
  const datetime::Time whole = sys_days{2024y / May / 1} + 10h;
  const AuditEvent bare{.kind = "mcp_scope_unattested",
                        .task_id = "t",
                        .document_id = "d",
                        .action_class = "turn",
                        .decision = "allowed",
                        .containment = "os_sandbox"};
  EXPECT_EQ(
      audit_line(bare, whole),
      R"({"at":"2024-05-01T10:00:00+00:00","kind":"mcp_scope_unattested","task_id":"t","document_id":"d",)"
      R"("action_class":"turn","decision":"allowed","containment":"os_sandbox"})");

  AuditEvent full = bare;
  full.agent_id = "a";
  full.detail = "paths=2";
  EXPECT_EQ(
      audit_line(full, whole + 250ms),
      R"({"at":"2024-05-01T10:00:00.250+00:00","kind":"mcp_scope_unattested","task_id":"t","document_id":"d",)"
      R"("agent_id":"a","action_class":"turn","decision":"allowed","containment":"os_sandbox","detail":"paths=2"})");
}

TEST_F(PolicyWorldTest, AuditAppendsAndNeverFails) {
  const AuditEvent event{.kind = "permission", .task_id = "t", .document_id = "d"};
  audit(event);
  audit(event);
  EXPECT_EQ(audit_lines().size(), 2u);

  // A state directory that cannot be created: nothing is written and the caller carries on.
  write_file(root_ / "blocker", "x");
  testing_support::ScopedEnv home("QUILLORY_DESKTOP_HOME", (root_ / "blocker" / "state").c_str());
  audit(event);
  EXPECT_FALSE(fs::exists(root_ / "blocker" / "state"));
}

TEST_F(PolicyWorldTest, AuditCreatesTheStateDirectoryAndA0600File) {
  testing_support::ScopedEnv home("QUILLORY_DESKTOP_HOME", (root_ / "fresh" / "state").c_str());
  const mode_t old_mask = ::umask(022);
  audit(AuditEvent{.kind = "permission"});
  ::umask(old_mask);
  EXPECT_EQ(mode_of(root_ / "fresh" / "state" / "audit.jsonl"), 0600u);
  // The state directory it had to make is private like any the system makes, its parents too.
  EXPECT_EQ(mode_of(root_ / "fresh" / "state"), 0700u);
  EXPECT_EQ(mode_of(root_ / "fresh"), 0700u);
}

TEST(PathWithinRoot, ComponentWiseAndThroughTheTmpAlias) {
  struct Case {
    const char *root, *path;
    bool want;
  };
  for (auto [root, path, want] : {
           Case{"/tmp/quillory-no-such-w", "/private/tmp/quillory-no-such-w/x", true},
           Case{"/private/tmp/quillory-no-such-w", "/tmp/quillory-no-such-w", true},
           Case{"/a/b", "/a/bc", false},
           Case{"/a/b", "/a/b", true},
           Case{"/a/b/", "/a/b/c", true},
           Case{"/a/b", "/a", false},
           Case{"/a//b/./c", "/a/b/c/d", true},
           Case{"/tmpx/a", "/private/tmpx/a", false},
           Case{"/", "/anything", true},
       })
    EXPECT_EQ(path_within_root(root, path), want) << root << " " << path;
}

TEST_F(PolicyWorldTest, PathWithinRootResolvesLinks) {
  const fs::path real = make_dir("real");
  fs::create_directory_symlink(real, root_ / "link");
  EXPECT_TRUE(path_within_root(root_ / "link", real / "x"));
  EXPECT_TRUE(path_within_root(real, root_ / "link"));
  EXPECT_EQ(canonicalize_or_norm(root_ / "link"), real);
}

TEST(PathHelpers, RewriteAndNormalise) {
  struct Case {
    const char *in, *want;
  };
  for (auto [in, want] : {Case{"/tmp", "/private/tmp"}, Case{"/tmp/a/b", "/private/tmp/a/b"},
                          Case{"/tmpx", "/tmpx"}, Case{"/var/tmp", "/var/tmp"}, Case{"tmp/x", "tmp/x"}})
    EXPECT_EQ(rewrite_private_tmp(in), fs::path(want)) << in;
  for (auto [in, want] :
       {Case{"/no/such/dir///", "/no/such/dir"}, Case{"", "/"}, Case{"///", "/"}, Case{"no/such", "no/such"}})
    EXPECT_EQ(canonicalize_or_norm(in), fs::path(want)) << in;
}

TEST(McpNameAllowed, IgnoresAsciiCaseOnly) {
  const ExecutionPolicy policy{.mcp_allow = {"quillory"}};
  struct Case {
    const char* name;
    bool want;
  };
  for (auto [name, want] : {Case{"quillory", true}, Case{"QUILLORY", true}, Case{"QuIlLoRy", true},
                            Case{"quillory1", false}, Case{"", false}, Case{"quillory ", false}})
    EXPECT_EQ(mcp_name_allowed(policy, name), want) << name;
  EXPECT_FALSE(mcp_name_allowed(ExecutionPolicy{}, "quillory"));
}

}  // namespace
}  // namespace quillory::execution_policy
