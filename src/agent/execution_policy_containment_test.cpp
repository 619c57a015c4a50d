/*
 * Tests how a task is confined: which environment it gets, how its sandbox profile is named and
 * written, how its command is wrapped, and how what it leaves behind is cleared away. The pure
 * text helpers are checked with tables of input and expected output, while the fixture tests build
 * real folders, links and modes under root_ and state_. Wrapping ties the pieces together: a
 * policy becomes profile text, the text goes to a file whose name is held by a lease, and the
 * returned argv points sandbox-exec at that file. The sandbox program is a process-wide setting,
 * so a test that wraps under the sandbox calls use_shim first. The last tests cover the end of a
 * turn: leftover folders, the namespace's first process, and name leases.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/execution_policy.h"
#include "agent/policy_test_support.h"
#include "base/process.h"

namespace quillory::execution_policy {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing_support::PolicyWorldTest;
using testing_support::ScopedEnv;

// The order of the result is part of the contract: allow-listed names come first in list order,
// then the extras that passed the filter. An extra that shares an allow-listed name replaces the
// host's value in place, so PATH stays first but carries the managed value.
TEST(SanitizeTaskEnv, KeepsTheAllowListAndFiltersExtras) {
  const char* allowed[] = {"PATH",
                           "HOME",
                           "USER",
                           "LOGNAME",
                           "SHELL",
                           "TMPDIR",
                           "TMP",
                           "TEMP",
                           "LANG",
                           "LC_ALL",
                           "TERM",
                           "COLORTERM",
                           "XDG_RUNTIME_DIR",
                           "SYSTEMROOT",
                           "WINDIR",
                           "LD_LIBRARY_PATH",
                           "LD_PRELOAD"};
  // The guards sit behind unique_ptr so that growing the vector moves pointers and leaves the
  // guards themselves, and the variables they set, alone.
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const char* name : allowed)
    env.push_back(std::make_unique<ScopedEnv>(name, (std::string("v-") + name).c_str()));
  // These three are set on the host but are not on the allow-list, so none of them may appear in
  // the result below.
  env.push_back(std::make_unique<ScopedEnv>("QUILLORY_DESKTOP_HOME", "/state"));
  env.push_back(std::make_unique<ScopedEnv>("EDITOR", "vi"));
  env.push_back(std::make_unique<ScopedEnv>("SSH_AUTH_SOCK", "/sock"));

  // The refused extras mix upper and lower case (my_mcp_url, OpenAI_Api_Key, db_password), so the
  // filter must ignore case when it looks for telling parts of a name. Names themselves stay
  // case-sensitive: "path" is kept beside PATH. CODEX_PATH is given twice, and the later value,
  // /opt/codex, wins without a second entry.
  const auto got = sanitize_task_env({
      {"PATH", "/managed/node/bin:/usr/bin"},
      {"CODEX_HOME", "/state/agent-scratch/harness-homes/codex-t"},
      {"my_mcp_url", "http://x"},
      {"GITHUB_TOKEN", "t"},
      {"OpenAI_Api_Key", "k"},
      {"db_password", "p"},
      {"x_secret", "s"},
      {"QUILLORY_DESKTOP_HOME", "/state"},
      {"HOME", "/agent-home"},
      {"CODEX_PATH", "/usr/bin/codex"},
      {"path", "lower case is another name"},
      {"CODEX_PATH", "/opt/codex"},
  });
  EXPECT_THAT(
      got,
      ElementsAre(EnvPair{"PATH", "/managed/node/bin:/usr/bin"}, EnvPair{"HOME", "/agent-home"},
                  EnvPair{"USER", "v-USER"}, EnvPair{"LOGNAME", "v-LOGNAME"}, EnvPair{"SHELL", "v-SHELL"},
                  EnvPair{"TMPDIR", "v-TMPDIR"}, EnvPair{"TMP", "v-TMP"}, EnvPair{"TEMP", "v-TEMP"},
                  EnvPair{"LANG", "v-LANG"}, EnvPair{"LC_ALL", "v-LC_ALL"}, EnvPair{"TERM", "v-TERM"},
                  EnvPair{"COLORTERM", "v-COLORTERM"}, EnvPair{"XDG_RUNTIME_DIR", "v-XDG_RUNTIME_DIR"},
                  EnvPair{"SYSTEMROOT", "v-SYSTEMROOT"}, EnvPair{"WINDIR", "v-WINDIR"},
                  EnvPair{"LD_LIBRARY_PATH", "v-LD_LIBRARY_PATH"}, EnvPair{"LD_PRELOAD", "v-LD_PRELOAD"},
                  EnvPair{"CODEX_HOME", "/state/agent-scratch/harness-homes/codex-t"},
                  EnvPair{"CODEX_PATH", "/opt/codex"}, EnvPair{"path", "lower case is another name"}));

  // Unset, or not UTF-8: left out.
  ScopedEnv no_windir("WINDIR", nullptr);
  // The bytes 0xff and 0xfe can't occur in UTF-8, so the value can't be passed on as text and the
  // variable is dropped whole, not repaired.
  ScopedEnv bad_term("TERM", "\xff\xfe");
  for (const auto& [name, value] : sanitize_task_env({})) {
    EXPECT_NE(name, "WINDIR");
    EXPECT_NE(name, "TERM");
  }
  // The seventeen allow-listed names less WINDIR and TERM make fifteen. The exact count also
  // catches a host variable that slips through under a name the loop does not look for.
  EXPECT_EQ(sanitize_task_env({}).size(), 15u);

  // A restricted agent gets no variable leading to the host's sockets, from the host or as an extra.
  const auto restricted = sanitize_task_env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/dbus-x"},
                                             {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/s"},
                                             {"SSH_AUTH_SOCK", "/tmp/ssh-x/agent.1"},
                                             {"XDG_RUNTIME_DIR", "/run/user/1000"},
                                             {"DISPLAY", ":0"},
                                             {"CODEX_HOME", "/h"}},
                                            Containment::OsSandbox);
  // SSH_AUTH_SOCK and XDG_RUNTIME_DIR are set on the host as well as passed as extras, so this
  // loop covers both ways in for them.
  for (const auto& [name, value] : restricted)
    EXPECT_THAT(name, ::testing::Not(::testing::AnyOf("DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS",
                                                      "SSH_AUTH_SOCK", "XDG_RUNTIME_DIR", "DISPLAY")));
  EXPECT_EQ(restricted.size(), 14u + 1u);  // the host's fifteen less XDG_RUNTIME_DIR, and CODEX_HOME
}

// The inputs cover the ways a message can fill SipHash's 8-byte blocks: nothing at all, a short
// tail (3 bytes), exactly one block (8), and one block with the longest tail (15).
TEST(SipHash13, MatchesReferenceVectors) {
  std::string seq15;
  // Builds the bytes 0x00 to 0x0e. The first is a NUL, so the string has to be grown by character
  // and can't be written as a plain C literal.
  for (char c = 0; c < 15; ++c) seq15 += c;
  // Read as little-endian bytes, the two halves are 00 to 07 and 08 to 0f, the counting key used
  // with SipHash's reference vectors. Swapping the halves or their byte order changes the last two
  // results.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  struct Case {
    std::string bytes;
    std::uint64_t k0, k1, want;
  };
  for (const auto& c : {
           Case{"", 0, 0, 0xd1fba762150c532cULL},
           Case{"abc", 0, 0, 0xc03bc3a0042630f2ULL},
           Case{seq15.substr(0, 8), 0, 0, 0xead411e67ebe2eeaULL},
           Case{seq15, 0, 0, 0xf30eb725bb91c9eaULL},
           Case{"", k0, k1, 0xabac0158050fc4dcULL},
           Case{seq15, k0, k1, 0xd320d86d2a519956ULL},
       })
    EXPECT_EQ(siphash13(c.bytes, c.k0, c.k1), c.want) << c.bytes.size();
}

// An id with usable characters gives a readable stem, cut to 32 characters. One with none left,
// such as "..." or "/", gets sixteen hex digits of a hash instead; otherwise such ids would all
// share one empty stem.
TEST(SandboxProfilePath, StemOrHashOfTheId) {
  struct Case {
    std::string id, want;
  };
  for (const auto& [id, want] : {
           Case{"a.b-c_d", "sandbox-ab-c_d.sb"},
           Case{"...", "sandbox-c044fca56df769eb.sb"},
           Case{"/", "sandbox-cf1d3eb93fcb5a7a.sb"},
           Case{"./..//", "sandbox-33d390a7395bc807.sb"},
           Case{"é", "sandbox-d6e909f7d92e03b3.sb"},
           Case{"", "sandbox-30406ea523c53def.sb"},
           Case{std::string(40, 'x'), "sandbox-" + std::string(32, 'x') + ".sb"},
       })
    EXPECT_EQ(sandbox_profile_path("/state", id), fs::path("/state") / want) << id;
}

// Only ASCII letters and digits, "-" and "_" survive in these cases; the bytes of "ü" and "ß" are
// dropped, not transliterated. The limit counts characters kept, not characters read: "a.b.c" with
// a limit of 2 gives "ab", where cutting first would leave just "a". An empty result is possible,
// so a caller needing a name must handle it.
TEST(SanitizeTaskIdForPath, DropsOtherCharacters) {
  struct Case {
    std::string id;
    std::size_t max;
    std::string want;
  };
  for (const auto& [id, max, want] : {
           Case{"t-1/2", 48, "t-12"},
           Case{std::string(60, 'a'), 48, std::string(48, 'a')},
           Case{"a.b.c", 2, "ab"},
           Case{"ü-ß_9", 32, "-_9"},
           Case{"", 32, ""},
       })
    EXPECT_EQ(sanitize_task_id_for_path(id, max), want) << id;
}

// A path is embedded in a quoted string of the profile, so a character that could end the string
// or confuse the syntax is refused, never escaped. Control characters count too, including U+0085
// outside ASCII, while U+00A0, an apostrophe and ordinary non-ASCII letters are accepted
// unchanged.
TEST(SbplSafeText, RefusesWhatCouldLeaveTheQuotes) {
  struct Case {
    std::string text, want;  // want empty: accepted as it is
  };
  // The message names the second argument, "/named", and not the text that was checked, so a
  // caller can report the path the user knows. The offending character follows in escaped form,
  // which keeps control characters out of the message.
  const std::string prefix = "path /named is not safe for seatbelt embedding (contains ";
  for (const auto& [text, want] : {
           Case{"/ok/it's a name/ü", ""},
           Case{"", "empty path"},
           Case{"/a\"b", prefix + "'\"')"},
           Case{"/a;b", prefix + "';')"},
           Case{"/a(b", prefix + "'(')"},
           Case{"/a)b", prefix + "')')"},
           Case{"/a\\b", prefix + "'\\\\')"},
           Case{"/a\nb", prefix + "'\\n')"},
           Case{"/a\tb", prefix + "'\\t')"},
           Case{std::string("/a\0b", 4), prefix + "'\\0')"},
           Case{"/a\x1b", prefix + "'\\u{1b}')"},
           Case{"/a\x7f", prefix + "'\\u{7f}')"},
           Case{"/a\u0085b", prefix + "'\\u{85}')"},
           Case{"/a\u00a0b", ""},
       }) {
    auto got = sbpl_safe_text(fs::path(text), "/named");
    if (want.empty()) {
      ASSERT_TRUE(got.has_value()) << text << ": " << got.error().text;
      EXPECT_EQ(*got, text);
    } else {
      ASSERT_FALSE(got.has_value()) << text;
      EXPECT_EQ(got.error().text, want);
    }
  }
}

using ContainmentTest = testing_support::TwoRootsWorldTest;

// The two functions differ on links: sbpl_literal_path resolves the path and needs its target to
// exist, while the unresolved form needs only the entry itself. That is why the dangling link is
// accepted by the second and keeps its own name.
TEST_F(ContainmentTest, LiteralsOfPaths) {
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  EXPECT_EQ(sbpl_literal_path(root_ / "nope").error().text,
            "canonicalize " + (root_ / "nope").string() + ": No such file or directory");
  EXPECT_EQ(sbpl_literal_path_unresolved(root_ / "nope").error().text,
            "missing path " + (root_ / "nope").string());
  EXPECT_EQ(*sbpl_literal_path_unresolved(root_ / "dangling"), (root_ / "dangling").string());
  EXPECT_EQ(*sbpl_literal_path(root_ / "ws1" / "." / "sub"), cwd_.string());
  // The folder exists, so resolving it succeeds and the refusal comes from the character check
  // that follows.
  const fs::path bad = make_dir("we;ird");
  EXPECT_EQ(sbpl_literal_path(bad).error().text,
            "path " + bad.string() + " is not safe for seatbelt embedding (contains ';')");
}

// Compares the profile as one string because order matters as much as content: in a seatbelt
// profile the last matching rule decides. The deny of the state directory must follow the
// workspace allows, and the narrower allows for adapters, runtime and agent-scratch must follow
// that deny.
TEST_F(ContainmentTest, ProfileText) {
  const fs::path bin = make_dir("tools/bin");
  fs::create_directory_symlink(bin, root_ / "tools" / "bin-link");
  write_file(root_ / "tools" / "real" / "node-18", "#!");
  fs::create_symlink(root_ / "tools" / "real" / "node-18", root_ / "tools" / "node");
  write_file(state_ / "adapters" / "bin" / "x", "");
  // This link lies outside the state directory but leads into it. Judging tool paths by their
  // spelling alone would let it re-open the state directory after the deny.
  fs::create_directory_symlink(state_, root_ / "tools" / "into-state");
  make_dir("tools/semi;colon");
  fs::create_symlink(root_ / "tools" / "nowhere", root_ / "tools" / "dangling");

  ExecutionPolicy p = policy(Containment::OsSandbox);
  // Nine paths give five rules. A folder becomes a subpath rule and a file a literal one; the node
  // link needs two literals, for itself and for its target node-18. Paths that lie in or lead into
  // the state directory, the one with a semicolon and the missing one are skipped without failing
  // the profile, and the repeated bin adds nothing. The dangling link still gets a literal for the
  // link itself.
  p.readable_tool_paths = {bin,
                           root_ / "tools" / "bin-link",
                           root_ / "tools" / "node",
                           state_ / "adapters" / "bin" / "x",
                           root_ / "tools" / "into-state",
                           root_ / "tools" / "semi;colon",
                           root_ / "tools" / "missing",
                           root_ / "tools" / "dangling",
                           bin};
  auto text = seatbelt_profile_text(p);
  ASSERT_TRUE(text.has_value()) << text.error().text;

  // The profile holds canonical paths, so these comparisons rely on root_ and state_ being
  // canonical already.
  const std::string r = root_.string();
  const std::string s = state_.string();
  const std::string want =
      "(version 1)\n"
      "(deny default)\n"
      "; Process lifecycle (required for agent CLIs + tool children). Not a process jail.\n"
      "(allow process-exec)\n"
      "(allow process-fork)\n"
      "(allow signal)\n"
      "(allow sysctl-read)\n"
      "(allow mach-lookup)\n"
      "; Outbound HTTPS for LLM + Quillory MCP. Not a network allowlist.\n"
      "(allow network-outbound)\n"
      "; System locations needed to run installed CLIs (no full $HOME).\n"
      "(allow file-read* (subpath \"/usr\"))\n"
      "(allow file-read* (subpath \"/bin\"))\n"
      "(allow file-read* (subpath \"/sbin\"))\n"
      "(allow file-read* (subpath \"/System\"))\n"
      "(allow file-read* (subpath \"/Library\"))\n"
      "(allow file-read* (subpath \"/Applications\"))\n"
      "(allow file-read* (subpath \"/private/etc\"))\n"
      "(allow file-read* (subpath \"/dev\"))\n"
      "(allow file-read* (subpath \"/private/var/db\"))\n"
      "; Temp for agent OS scratch (Desktop home must not live under these roots).\n"
      "(allow file-read* (subpath \"/private/tmp\"))\n"
      "(allow file-write* (subpath \"/private/tmp\"))\n"
      "(allow file-read* (subpath \"/tmp\"))\n"
      "(allow file-write* (subpath \"/tmp\"))\n"
      "(allow file-read* (subpath \"/private/var/folders\"))\n"
      "(allow file-write* (subpath \"/private/var/folders\"))\n"
      "; Session cwd + approved workspace roots (SBPL-safe, canonical).\n"
      "(allow file-read* (subpath \"" +
      r +
      "/ws1/sub\"))\n"
      "(allow file-write* (subpath \"" +
      r +
      "/ws1/sub\"))\n"
      "(allow file-write* (subpath \"" +
      r +
      "/ws1\"))\n"
      "(allow file-read* (subpath \"" +
      r +
      "/ws1\"))\n"
      "(allow file-write* (subpath \"" +
      r +
      "/ws2\"))\n"
      "(allow file-read* (subpath \"" +
      r +
      "/ws2\"))\n"
      "\n"
      "; Desktop control plane: deny entire Desktop home even if a root is an ancestor,\n"
      "; then re-allow only adapters (read) and agent-scratch (r/w).\n"
      "(deny file-read* (subpath \"" +
      s +
      "\"))\n"
      "(deny file-write* (subpath \"" +
      s +
      "\"))\n"
      "(allow file-read* (subpath \"" +
      s +
      "/adapters\"))\n"
      "(allow file-read* (subpath \"" +
      s +
      "/runtime\"))\n"
      "(allow file-read* (subpath \"" +
      s +
      "/agent-scratch\"))\n"
      "(allow file-write* (subpath \"" +
      s +
      "/agent-scratch\"))\n"
      "; Product CLIs / managed runtime the adapter must exec. The pinned install no\n"
      "; longer vendors a CLI copy under adapters/, so these are named explicitly.\n"
      "(allow file-read* (subpath \"" +
      r +
      "/tools/bin\"))\n"
      "(allow file-read* (subpath \"" +
      r +
      "/tools/bin-link\"))\n"
      "(allow file-read* (literal \"" +
      r +
      "/tools/node\"))\n"
      "(allow file-read* (literal \"" +
      r +
      "/tools/real/node-18\"))\n"
      "(allow file-read* (literal \"" +
      r + "/tools/dangling\"))\n";
  EXPECT_EQ(*text, want);
  // This test wrote only into adapters, yet all three folders exist once the text is built, and
  // each is open to its owner alone.
  for (const char* sub : {"adapters", "agent-scratch", "runtime"})
    EXPECT_EQ(mode_of(state_ / sub), 0700u) << sub;

  // Without tool paths the text ends with the last comment line.
  p.readable_tool_paths.clear();
  EXPECT_TRUE(seatbelt_profile_text(p)->ends_with("so these are named explicitly.\n"));
}

// Each case must fail with its exact message, since the text tells the user what to change. An
// unusable workspace root refuses the whole command, whereas an unusable tool path is merely left
// out of the profile.
TEST_F(ContainmentTest, WrapRefusals) {
  struct Case {
    const char* what;
    std::function<void(ExecutionPolicy&)> arrange;
    std::vector<std::string> command;
    std::string want;
  };
  const fs::path quoted = make_dir("q\"uote");
  const std::string advice =
      " contains the Desktop state directory (would re-open ipc_token/state to the agent). Use a narrower "
      "project "
      "root, or set allow_full_user_agent=true and prefer_os_sandbox=false";
  // An empty command is refused under full privileges too, where no sandbox is involved. A sandbox
  // program that is missing and one that lacks the execute bit give the same message: neither may
  // lead to running the agent unconfined.
  const Case cases[] = {
      {"empty command under the sandbox", [](ExecutionPolicy&) {}, {}, "empty agent command"},
      {"empty command with full privileges",
       [](ExecutionPolicy& p) { p.containment = Containment::FullUserPrivileges; },
       {},
       "empty agent command"},
      {"sandbox-exec missing",
       [](ExecutionPolicy&) { set_sandbox_exec_program_for_tests(fs::path("/nonexistent/sandbox-exec")); },
       {"agent"},
       "sandbox-exec not found (required for os_sandbox containment)"},
      {"sandbox-exec not executable",
       [this](ExecutionPolicy&) {
         write_file(root_ / "plain-file", "#!/bin/sh\n");
         set_sandbox_exec_program_for_tests(root_ / "plain-file");
       },
       {"agent"},
       "sandbox-exec not found (required for os_sandbox containment)"},
      {"root holding the state directory",
       [this](ExecutionPolicy& p) { p.roots.push_back(root_); },
       {"agent"},
       "os_sandbox refused: workspace root " + root_.string() + advice},
      {"root whose name breaks the quotes",
       [&](ExecutionPolicy& p) { p.roots.push_back(quoted); },
       {"agent"},
       "path " + quoted.string() + " is not safe for seatbelt embedding (contains '\"')"},
  };
  for (const auto& c : cases) {
    // Restores the working shim on every pass, because two cases replace the process-wide sandbox
    // program. It has to come before arrange, which would otherwise have its replacement undone.
    use_shim();
    ExecutionPolicy p = policy(Containment::OsSandbox);
    c.arrange(p);
    auto wrapped = wrap_command_for_containment(p, c.command);
    ASSERT_FALSE(wrapped.has_value()) << c.what;
    EXPECT_EQ(wrapped.error().text, c.want) << c.what;
  }
  // A refused wrap leaves no profile behind under the name that task id would get.
  EXPECT_FALSE(fs::exists(sandbox_profile_path(state_, "task.1")));
}

TEST_F(ContainmentTest, WrapRefusesAStateDirectoryUnderTheTempRoot) {
  // mkdtemp replaces the X characters in the string's own buffer, so from here on pattern is the
  // real path of the new folder.
  std::string pattern = (fs::temp_directory_path() / "quillory-policy-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  {
    // Set before the policy is built and wrapped, so that both steps see the folder under the temp
    // root as the state directory. The profile allows reads and writes below the temp roots, which
    // is why this place can't be protected.
    ScopedEnv home("QUILLORY_DESKTOP_HOME", pattern.c_str());
    use_shim();
    auto wrapped = wrap_command_for_containment(policy(Containment::OsSandbox), {"agent"});
    ASSERT_FALSE(wrapped.has_value());
    EXPECT_EQ(
        wrapped.error().text,
        "os_sandbox refused: Desktop state directory is under a global temp root (/tmp, /private/tmp, or "
        "/private/var/folders); seatbelt temp allows would re-open the control plane. Set "
        "QUILLORY_DESKTOP_HOME "
        "to a non-temp path or use allow_full_user_agent=true without prefer_os_sandbox");
  }
  // The error_code overload keeps a failed clean-up from throwing out of the test.
  std::error_code ec;
  fs::remove_all(pattern, ec);
}

// Without the sandbox there is no profile, so the lease comes back empty and even the adapters
// folder, which building a profile creates, is absent.
TEST_F(ContainmentTest, FullPrivilegesPassTheCommandThroughAndWriteNothing) {
  auto wrapped =
      wrap_command_for_containment(policy(Containment::FullUserPrivileges), {"codex-acp", "--flag"});
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().text;
  EXPECT_THAT(wrapped->argv, ElementsAre("codex-acp", "--flag"));
  EXPECT_TRUE(wrapped->profile.empty());
  EXPECT_FALSE(fs::exists(state_ / "adapters"));
  EXPECT_FALSE(fs::exists(sandbox_profile_path(state_, "task.1")));
}

TEST_F(ContainmentTest, SandboxedCommandRunsThroughSandboxExecWithTheWrittenProfile) {
  use_shim();
  const ExecutionPolicy p = policy(Containment::OsSandbox);
  // A profile left under the same name by an earlier run must be replaced in full. The comparison
  // with a freshly built text below would fail if the old content stayed or were appended to.
  write_file(state_ / "sandbox-task1.sb", "stale");
  auto wrapped = wrap_macos_sandbox(p, {"/bin/echo", "hello from", "agent"});
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().text;
  const fs::path profile = state_ / "sandbox-task1.sb";
  EXPECT_THAT(wrapped->argv,
              ElementsAre(shim().string(), "-f", profile.string(), "/bin/echo", "hello from", "agent"));
  EXPECT_EQ(wrapped->profile.path(), profile);
  EXPECT_EQ(read_file(profile), *seatbelt_profile_text(p));
  EXPECT_EQ(mode_of(profile), 0600u);

  // argv[0] is the shim and the rest its arguments, the way a caller is expected to start a
  // wrapped command.
  process::Command command{.program = wrapped->argv[0],
                           .args = {wrapped->argv.begin() + 1, wrapped->argv.end()},
                           .env = sanitize_task_env({})};
  auto ran = process::run(command, std::chrono::seconds(20));
  ASSERT_TRUE(ran.has_value()) << ran.error().text;
  EXPECT_EQ(ran->status, 0) << ran->err;
  EXPECT_EQ(ran->out, "hello from agent\n");
  // The recorded call starts with the argument count: -f, the profile, /bin/echo, "hello from" and
  // "agent" make five. "hello from" on one line shows that it stayed a single argument and was not
  // split by a shell.
  EXPECT_EQ(read_file(state_ / "sandbox-exec.calls"),
            "5\n-f\n" + profile.string() + "\n/bin/echo\nhello from\nagent\n");
}

// Dropping the dot turns "a.b" into "ab", so two different task ids want the same file. Without
// the numbered variant the second turn would overwrite the profile of the first while it is in
// use.
TEST_F(ContainmentTest, ConcurrentTurnsNeverShareAProfileFile) {
  use_shim();
  auto first = wrap_command_for_containment(policy(Containment::OsSandbox, "a.b"), {"agent"});
  auto second = wrap_command_for_containment(policy(Containment::OsSandbox, "ab"), {"agent"});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->profile.path(), state_ / "sandbox-ab.sb");
  EXPECT_EQ(second->profile.path(), state_ / "sandbox-ab.2.sb");
  EXPECT_TRUE(fs::exists(state_ / "sandbox-ab.2.sb"));

  // Overwriting the result destroys the wrapped command and the lease inside it, which frees the
  // plain name. The second turn still holds the ".2" name, so the third gets the plain one back.
  first = std::unexpected(Error{"turn over"});
  auto third = wrap_command_for_containment(policy(Containment::OsSandbox, "ab"), {"agent"});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->profile.path(), state_ / "sandbox-ab.sb");
}

// What a host killed mid-turn left: a scratch folder an agent locked and filled with links to the user's
// files, a harness home with the sign-in, and agent-scratch itself locked. The next start removes them and
// nothing the links lead to; a turn this process still runs keeps its folder. As root and as nobody.
TEST_F(ContainmentTest, TurnFoldersAKilledHostLeftGoAndNothingElse) {
  const fs::path docs = make_dir("user/Documents");
  write_file(docs / "secret", "docs-secret");
  const fs::path scratch = state_ / "agent-scratch";
  // Problems are returned as text instead of being reported through EXPECT, because the same steps
  // run again under another user, where only what is passed to say and the exit status come back.
  auto exercise = [&]() -> std::vector<std::string> {
    std::vector<std::string> problems;
    // The folder is held by this variable until the lambda returns, so it counts as in use during
    // the removal below.
    auto running = TurnFolder::make("turns", "running", "turn scratch folder");
    if (!running) return {"no folder for the running turn: " + running.error().text};
    write_file(scratch / "turns" / "left" / "deep" / "file", "agent-file");
    write_file(scratch / "harness-homes" / "codex-left" / "auth.json", "codex-sign-in");
    fs::create_directory_symlink(docs, scratch / "turns" / "left" / "docs");
    fs::create_directory_symlink(docs, scratch / "turns" / "linked");
    // Permissions are taken away from the innermost folder outwards. Once an outer folder is
    // locked, an ordinary user can no longer reach the ones inside it to change them.
    fs::permissions(scratch / "turns" / "left" / "deep", fs::perms::none);
    fs::permissions(scratch / "turns" / "left", fs::perms::none);
    fs::permissions(scratch, fs::perms::none);
    // The three are turns/left, the link turns/linked and harness-homes/codex-left; the running
    // folder is not counted. symlink_status below looks at a link itself, so a remaining link is
    // noticed wherever it leads.
    if (const auto removed = remove_left_turn_folders(); removed != 3u)
      problems.push_back("removed " + std::to_string(removed) + " folders, not 3");
    for (const char* gone : {"turns/left", "turns/linked", "harness-homes/codex-left"})
      if (fs::exists(fs::symlink_status(scratch / gone))) problems.push_back(std::string(gone) + " is left");
    if (!fs::is_directory(running->path())) problems.push_back("the running turn lost its folder");
    if (read_file(docs / "secret") != "docs-secret") problems.push_back("a link was followed");
    if (mode_of(scratch) != 0700) problems.push_back("agent-scratch did not get its mode back");
    return problems;
  };
  for (const auto& problem : exercise()) ADD_FAILURE() << problem;
  // No agent-scratch at all: nothing to do, and nothing made.
  fs::remove_all(scratch);
  EXPECT_EQ(remove_left_turn_folders(), 0u);
  EXPECT_FALSE(fs::exists(scratch));

  // Root passes permission checks regardless of mode bits, so only the run as an ordinary user
  // shows that locked folders are unlocked before removal. It starts afresh, since agent-scratch
  // was removed just above.
  auto report = run_as_ordinary_user([&](const Say& say) {
    for (const auto& problem : exercise()) say(problem + "\n");
  });
  if (!report) GTEST_SKIP() << "running as root and there is no user nobody";
  EXPECT_TRUE(WIFEXITED(report->status) && WEXITSTATUS(report->status) == 0) << report->said;
  EXPECT_EQ(report->said, "");
}

// bubblewrap names the namespace's first process; the turn's end kills it and waits for it before the
// turn's folders go. A full descriptor table, where no pidfd can be had for a while, is no sign that it
// ended; a process that is not the first of the namespace named (its id reused) is left alone.
TEST(NamespaceEnd, TheFirstProcessIsEndedAndAwaitedUnlessKnownGone) {
  struct Case {
    std::string what;
    bool descriptors_full;
    bool same_namespace;
    bool ended;
  };
  for (const auto& c : {Case{"watched", false, true, true}, Case{"no descriptor to spare", true, true, true},
                        Case{"another namespace's process", false, false, false}}) {
    // The child only sleeps and stands for the namespace's first process. It is forked plainly, so
    // it shares the test's own pid namespace, whose inode is read from /proc below.
    const pid_t first = ::fork();
    if (first == 0) {
      ::pause();
      ::_exit(0);
    }
    ASSERT_GT(first, 0);
    struct stat ns {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(first) + "/ns/pid").c_str(), &ns), 0);
    // The report's own descriptor lies above the lowered limit, so that closing it after reading frees no
    // slot below it.
    std::vector<int> pad;
    // dup returns the lowest free number, so this fills the table up to 300 and the descriptors
    // made next land above it. They stay usable when the limit drops to 256, because a lower limit
    // affects new descriptors, not open ones.
    for (int fd = 0; fd >= 0 && fd < 300;) pad.push_back(fd = ::dup(STDERR_FILENO));
    auto made = NamespaceEnd::make();
    for (int fd : pad) ::close(fd);
    ASSERT_TRUE(made) << made.error().text;
    NamespaceEnd ending = std::move(made->first);
    // Adding 1 to the inode names a namespace the process does not belong to, as if its id had
    // been reused.
    const std::string status = "{\"child-pid\": " + std::to_string(first) + ", \"pid-namespace\": " +
                               std::to_string(ns.st_ino + (c.same_namespace ? 0 : 1)) + "}\n";
    ASSERT_EQ(::write(made->second.get(), status.data(), status.size()), static_cast<ssize_t>(status.size()));
    // Closes the write end, so the reader gets end of file after the report and does not wait for
    // more.
    made->second.reset();

    // WNOWAIT leaves the ended child unreaped, so this can be asked without spoiling later waits.
    // With WNOHANG the call also succeeds while the child runs, but leaves si_pid at zero, hence
    // the comparison.
    auto ended = [first] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == first;
    };
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    std::vector<int> fillers;
    std::atomic<bool> filled{false};
    // Declared after fillers and filled, so it is joined before they are destroyed; its thread
    // uses both.
    std::jthread releaser;
    if (c.descriptors_full) {
      // The table frees up, as it does when the host's other work lets descriptors go, once the first
      // process has ended: only then could a pidfd tell. (Started first: a thread needs no descriptor, but
      // the sanitizers' checks of its start do.)
      releaser = std::jthread([first, &fillers, &filled] {
        siginfo_t info{};
        (void)::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT);
        // The acquire load pairs with the release store made after the last push_back, so the
        // thread reads the vector only when it is complete.
        if (filled.load(std::memory_order_acquire))
          for (int fd : fillers) ::close(fd);
      });
      rlimit low = before;
      // Only the soft limit is lowered, so it can be raised again afterwards without privileges.
      low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
      fillers.reserve(256);
      // Runs until dup fails, which leaves no slot free below the limit when await starts.
      for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) fillers.push_back(fd);
      filled.store(true, std::memory_order_release);
    }
    ending.await();
    // Taken before the clean-up kill, which would otherwise make every case look ended. In the
    // mismatched case the child is still asleep, and without that kill the waitpid below would
    // never return.
    const bool ended_by_await = ended();
    if (!ended_by_await) ::kill(first, SIGKILL);
    // Joined before the child is reaped, as the thread may still be waiting on it and has the
    // filler descriptors to close.
    if (releaser.joinable()) releaser.join();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ::waitpid(first, nullptr, 0);
    EXPECT_EQ(ended_by_await, c.ended) << c.what;
  }
}

// The number goes before the given suffix, as in sandbox-x.2.sb, or at the end when there is none.
// The test creates no files at these paths: what counts is which leases are held, not what exists
// on disk.
TEST(NameLease, VariantsWhileHeldAndReuseAfterRelease) {
  auto a = NameLease::claim("/s/sandbox-x.sb", ".sb");
  auto b = NameLease::claim("/s/sandbox-x.sb", ".sb");
  auto c = NameLease::claim("/s/sandbox-x.sb", ".sb");
  EXPECT_EQ(a.path(), fs::path("/s/sandbox-x.sb"));
  EXPECT_EQ(b.path(), fs::path("/s/sandbox-x.2.sb"));
  EXPECT_EQ(c.path(), fs::path("/s/sandbox-x.3.sb"));
  // Assigning an empty lease releases the name. The next claim takes the lowest free number, 2,
  // and not 4.
  b = NameLease();
  EXPECT_EQ(NameLease::claim("/s/sandbox-x.sb", ".sb").path(), fs::path("/s/sandbox-x.2.sb"));

  auto home = NameLease::claim("/h/codex-t");
  EXPECT_EQ(NameLease::claim("/h/codex-t").path(), fs::path("/h/codex-t.2"));
  // A move hands the claim over without releasing it. The temporary lease on codex-t.2 ended with
  // its own statement, so the last claim gets ".2" again; a claim lost in the move would give the
  // plain name.
  NameLease moved = std::move(home);
  EXPECT_TRUE(home.empty());
  EXPECT_EQ(NameLease::claim("/h/codex-t").path(), fs::path("/h/codex-t.2"));
}

}  // namespace
}  // namespace quillory::execution_policy
