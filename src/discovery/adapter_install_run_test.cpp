/*
 * Runs the npm install path end to end on a temporary machine whose npm and agents are fake
 * programs, so that neither the network nor real adapters are needed. The fakes log into one file,
 * and the tests read that log to learn what was started, with which arguments and in which order.
 * FAKE_NPM_MODE and similar variables steer the fakes and have to be set before the install call.
 * Messages are largely compared whole, so a change of wording in the code under test has to be
 * repeated here. The last test talks to the real npm and is skipped unless asked for.
 */
#include "discovery/adapter_install_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/test_support.h"
#include "discovery/discovery_test_support.h"

namespace quillory::adapter_install {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using ::testing::HasSubstr;
using testing_support::FakeMachine;
using testing_support::read_text;

// A final newline gives no empty last element: "a\nb\n" becomes {"a", "b"}, and an empty text an
// empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// A machine with a usable Node.js and the fake npm on PATH; npm and the agents log into one file.
class AdapterInstall : public FakeMachine {
 protected:
  AdapterInstall() {
    node(bin(), "v22.1.0");
    // copy_file takes the permission bits along, so the copy is as executable as the original; it
    // throws if an npm is already there.
    fs::copy_file(FAKE_NPM, bin() / "npm");
    env_.set("FAKE_NPM_LOG", log().string());
    env_.set("FAKE_AGENT", FAKE_AGENT_PROGRAM);
    env_.set("FAKE_AGENT_LOG", log().string());
    env_.set("FAKE_NPM_MODE", "ok");
  }
  // The file appears only once a fake writes to it, so its absence proves that nothing was
  // started.
  fs::path log() const { return root() / "log"; }
  fs::path prefix() const { return state() / "adapters"; }
  // Written without quotes, so it equals the real text only while the temporary root has no
  // character that shell_quoted would wrap. The version is absent because npm uninstall needs just
  // the package name.
  std::string uninstall() const {
    return "npm uninstall --prefix " + prefix().string() + " @agentclientprotocol/codex-acp";
  }
  std::string registry() const { return std::string(REGISTRY_OF_NPM); }

  // A member and not a local of the constructor, so the settings last for the whole test and a
  // test can change single variables through it.
  test_support::EnvOverrides env_;
};

TEST_F(AdapterInstall, OnlyTheTwoAdapterHarnessesAreInstalledOrPreviewed) {
  // Ids are matched exactly: a capital letter or a leading blank is enough for a refusal, and the
  // error quotes the id untrimmed. Both entry points must refuse with the same text.
  for (std::string_view id : {"gemini_cli", "Codex", " codex"}) {
    const std::string want =
        "harness \"" + std::string(id) + "\" does not use an npm ACP adapter (native or unsupported)";
    auto installed = install_adapter(id);
    ASSERT_FALSE(installed) << id;
    EXPECT_EQ(installed.error().text, want);
    auto preview = install_preview(id);
    ASSERT_FALSE(preview) << id;
    EXPECT_EQ(preview.error().text, want);
  }
  EXPECT_FALSE(fs::exists(log())) << "nothing may be started";
}

TEST_F(AdapterInstall, PreviewNamesWhatWillHappenAndRunsNothing) {
  auto preview = install_preview("codex");
  ASSERT_TRUE(preview) << preview.error().text;
  struct stat st {};
  // The preview does leave one trace on disk, the prefix. Masking with 0777 drops the file type
  // bits, and 0700 means that only the owner can enter.
  ASSERT_EQ(::stat(prefix().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(preview->ok);
  EXPECT_EQ(preview->message, "Will install @agentclientprotocol/codex-acp@1.1.7 from " + registry() +
                                  " into " + prefix().string() +
                                  " (app-private; not global). Rollback: " + uninstall());
  auto json = to_json(*preview);
  // No process ran, so both tails are empty, and empty texts are left out of the JSON instead of
  // being written as "".
  EXPECT_FALSE(json.contains("stdout_tail"));
  EXPECT_FALSE(json.contains("stderr_tail"));
  EXPECT_EQ(json["install_command"],
            "npm install --prefix " + prefix().string() +
                " --ignore-scripts --omit=optional @agentclientprotocol/codex-acp@1.1.7");
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(AdapterInstall, CommandsShownQuoteAPrefixWithBlanks) {
  // Has to be set before the call, because the prefix is derived from this variable.
  env_.set("QUILLORY_DESKTOP_HOME", (root() / "my state").string());
  auto preview = install_preview("claude_code");
  ASSERT_TRUE(preview) << preview.error().text;
  const std::string quoted = "'" + (root() / "my state" / "adapters").string() + "'";
  EXPECT_EQ(preview->uninstall_command,
            "npm uninstall --prefix " + quoted + " @agentclientprotocol/claude-agent-acp");
  EXPECT_EQ(preview->install_command,
            "npm install --prefix " + quoted +
                " --ignore-scripts --omit=optional @agentclientprotocol/claude-agent-acp@0.63.0");
  // The prefix field is for display and stays unquoted; only the command texts have to survive
  // being pasted into a shell.
  EXPECT_EQ(preview->prefix, (root() / "my state" / "adapters").string());
}

TEST_F(AdapterInstall, InstallsWithPinnedArgumentsAndChecksTheHandshake) {
  auto installed = install_adapter("codex");
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_TRUE(installed->ok) << installed->message;
  EXPECT_EQ(installed->message,
            "Installed @agentclientprotocol/codex-acp@1.1.7 into " + prefix().string() +
                " \u2014 `codex-acp` answered an ACP handshake. Rollback: " + uninstall());
  EXPECT_EQ(installed->stdout_tail, "added 1 package");
  EXPECT_EQ(installed->registry, registry());

  auto logged = lines_of(read_text(log()));
  std::vector<std::string> args, env, cwd;
  for (const auto& line : logged) {
    // Each wanted log line starts with a four-character tag, so "arg install" is stored as
    // "install".
    if (line.starts_with("arg ")) args.push_back(line.substr(4));
    if (line.starts_with("env ")) env.push_back(line.substr(4));
    if (line.starts_with("cwd ")) cwd.push_back(line.substr(4));
  }
  // The order counts here, and the version must be pinned exactly. --ignore-scripts keeps the
  // packages' own install scripts from running, and --omit=optional skips optional dependencies.
  EXPECT_EQ(args, (std::vector<std::string>{"install", "--prefix", prefix().string(), "--ignore-scripts",
                                            "--omit=optional", "@agentclientprotocol/codex-acp@1.1.7"}));
  EXPECT_THAT(env, ::testing::UnorderedElementsAre("NPM_CONFIG_FUND=false", "npm_config_audit=false",
                                                   "npm_config_fund=false"));
  // Compared in resolved form, so that a temporary root reached through a symlink does not fail
  // the test.
  EXPECT_EQ(cwd, std::vector<std::string>{fs::canonical(prefix()).string()}) << "npm runs in the prefix";
  EXPECT_THAT(read_text(log()), HasSubstr("\"method\":\"initialize\"")) << "the adapter was started";
}

TEST_F(AdapterInstall, EveryOutcomeAfterNpmStartedIsAResult) {
  const std::string spec = "@agentclientprotocol/codex-acp@1.1.7";
  const std::string command =
      "npm install --prefix " + prefix().string() + " --ignore-scripts --omit=optional " + spec;
  struct Case {
    std::string mode;
    bool global_copy;
    std::string want;
  };
  // "exit Some(1)" is an exit code of 1; "exit None" is a death by signal, which has no code. A
  // failed npm names the command to repeat, while an npm that claims success without leaving the
  // executable names the rollback instead.
  for (const auto& c : {
           Case{"fail", false, "npm install " + spec + " failed (exit Some(1)). Command was: " + command},
           Case{"signal", false, "npm install " + spec + " failed (exit None). Command was: " + command},
           Case{
               "nobin", true,
               "npm reported success for " + spec + " but `codex-acp` is not present under " +
                   prefix().string() +
                   "/node_modules (a global PATH copy exists and will be ignored). Rollback: " + uninstall()},
           Case{"nobin", false,
                "npm reported success for " + spec + " but `codex-acp` is not present under " +
                    prefix().string() + "/node_modules. Rollback: " + uninstall()},
       }) {
    env_.set("FAKE_NPM_MODE", c.mode);
    std::error_code ec;
    // The cases share one machine: without this, the last case would still find the copy on PATH
    // made by the case before it and get the longer message.
    fs::remove(bin() / "codex-acp", ec);
    // Even a working executable on PATH does not count as installed; it only changes the message.
    if (c.global_copy) script(bin() / "codex-acp", "exit 0");
    auto installed = install_adapter("codex");
    ASSERT_TRUE(installed) << c.mode << ": " << installed.error().text;
    EXPECT_FALSE(installed->ok) << c.mode;
    EXPECT_EQ(installed->message, c.want) << c.mode;
    EXPECT_EQ(installed->install_command, command);
    if (c.mode == "fail") {
      // The end of the output is kept, not its start. size() counts bytes, which equals TAIL_CHARS
      // characters only because this tail is plain ASCII.
      ASSERT_EQ(installed->stderr_tail.size(), 2000u);
      EXPECT_TRUE(installed->stderr_tail.ends_with("eeee0123456789"));
    }
  }
}

TEST_F(AdapterInstall, AnAdapterThatDoesNotAnswerIsReportedAndLeftInPlace) {
  // The fake agent quits when it receives initialize, so the handshake ends at once with "eof"
  // instead of using up HANDSHAKE_TIMEOUT.
  env_.set("FAKE_AGENT_EXIT_ON", "initialize");
  auto installed = install_adapter("codex");
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_FALSE(installed->ok);
  EXPECT_EQ(installed->message, "Installed @agentclientprotocol/codex-acp@1.1.7 into " + prefix().string() +
                                    " but `codex-acp` did not answer an ACP handshake: acp initialize: eof. "
                                    "Rollback: " +
                                    uninstall());
  // A failed handshake removes nothing; undoing the install is left to the user through the
  // rollback command.
  EXPECT_TRUE(fs::exists(prefix() / "node_modules" / ".bin" / "codex-acp"));
}

TEST_F(AdapterInstall, WithoutAnyNpmTheInstallCommandIsNamed) {
  fs::remove(bin() / "npm");
  // A managed runtime without npm: nothing to provision, and still no npm.
  managed_node("v24.18.1");
  auto installed = install_adapter("claude_code");
  // npm never started, so this is an error and not a result, and its text holds the full command
  // to run by hand.
  ASSERT_FALSE(installed);
  const std::string& text = installed.error().text;
  EXPECT_EQ(text,
            "npm not found on PATH and no managed runtime could be installed. Run: npm install --prefix " +
                prefix().string() +
                " --ignore-scripts --omit=optional @agentclientprotocol/claude-agent-acp@0.63.0");
}

TEST_F(AdapterInstall, SeveralInstallsKeepOrderAndNeverStopEarly) {
  EXPECT_TRUE(install_missing_adapters({}).empty());
  env_.set("FAKE_NPM_MODE", "fail");
  // The first id fails inside npm and the second is refused before npm, yet both give an entry at
  // their own position.
  auto results = install_missing_adapters({"claude_code", "grok_build"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].id, "claude_code");
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(
      to_json(results[1]).dump(),
      R"x({"id":"grok_build","ok":false,"message":"harness \"grok_build\" does not use an npm ACP adapter (native or unsupported)"})x");
}

TEST_F(AdapterInstall, TwoInstallsAtOnceRunNpmOneAfterTheOther) {
  env_.set("FAKE_NPM_MODE", "slow");
  // Sized beforehand so that each thread writes only its own element and no lock is needed. An
  // element left untouched would hold a default result with ok false and fail the checks below.
  std::vector<std::expected<InstallResult, Error>> results(2);
  {
    // A jthread joins in its destructor, so the closing brace waits for both installs before the
    // results and the log are read.
    std::jthread first([&] { results[0] = install_adapter("codex"); });
    std::jthread second([&] { results[1] = install_adapter("claude_code"); });
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->ok) << r->message;
  }
  // npm start, npm end, the adapter's handshake, and only then the second npm.
  std::vector<std::string> events;
  for (const auto& line : lines_of(read_text(log()))) {
    if (line == "npm start" || line == "npm end") events.push_back(line);
    if (line.find("\"method\":\"initialize\"") != std::string::npos) events.push_back("initialize");
  }
  // Either install may win the lock, so the ids are not compared. Without the lock, two "npm
  // start" could follow each other.
  EXPECT_EQ(events, (std::vector<std::string>{"npm start", "npm end", "initialize", "npm start", "npm end",
                                              "initialize"}));
}

TEST(Utf8Tail, TrimsThenKeepsTheLastCharacters) {
  const std::string long_text = std::string(3000, 'a') + std::string(2000, 'b');
  std::string umlauts;
  // This letter takes two bytes in UTF-8, so 2001 of them are 4002 bytes. Keeping 2000 characters
  // drops one letter, hence substr(2) below; a cut by bytes would keep only 1000 letters.
  for (int i = 0; i < 2001; ++i) umlauts += "\u00e4";
  struct Case {
    std::string in, want;
  };
  // In the second case the blanks, among them the wide U+3000, must go before the cut, or they
  // would use up places among the 2000 characters.
  for (const auto& c : {
           Case{long_text, std::string(2000, 'b')},
           Case{"  \n" + std::string(2000, 'x') + "\t \u3000", std::string(2000, 'x')},
           Case{" short ", "short"},
           Case{umlauts, umlauts.substr(2)},
           Case{"", ""},
       })
    EXPECT_EQ(utf8_tail(c.in), c.want) << c.in.size();
}

}  // namespace
}  // namespace quillory::adapter_install

namespace quillory::adapter_install {
namespace {

// Hundreds of megabytes from the public registry: only when asked for with QUILLORY_REAL_NPM=1.
TEST(RealNpm, InstallsBothPinnedAdapters) {
  const char* wanted = std::getenv("QUILLORY_REAL_NPM");
  if (!wanted || std::string_view(wanted) != "1") GTEST_SKIP() << "set QUILLORY_REAL_NPM=1 to run";
  test_support::TempDir state("quillory-real-npm");
  test_support::ScopedEnv home("QUILLORY_DESKTOP_HOME", state.path().string());
  for (const char* id : {"claude_code", "codex"}) {
    auto installed = install_adapter(id);
    ASSERT_TRUE(installed) << id << ": " << installed.error().text;
    // Only a failure of npm itself fails the test. The handshake may go wrong on a given machine,
    // so ok is not checked.
    EXPECT_THAT(installed->message, ::testing::Not(::testing::HasSubstr("failed (exit")))
        << installed->message;
    EXPECT_TRUE(adapter_binary_path(state.path() / "adapters", *adapter_package_for(id))) << id;
  }
}

}  // namespace
}  // namespace quillory::adapter_install
