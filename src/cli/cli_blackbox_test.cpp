// The built programs run as a user would run them: their own process, a private HOME and state
// directory, a keyring service of their own, and the stand-in cloud or an independent OAuth server.
// Tests that keep tokens between processes need the Secret Service of scripts/test's D-Bus session and
// are skipped without one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/crypto.h"
#include "base/datetime.h"
#include "base/process.h"
#include "base/test_support.h"
#include "base/text.h"
#include "build_config.h"
#include "cli/cli.h"
#include "state/config.h"
#include "state/secret.h"
#include "testing/fake_cloud.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using Words = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

const fs::path DESKTOP = QUILLORY_DESKTOP_PROGRAM;
const fs::path STANDALONE = QUILLORY_PROGRAM;
const fs::path SOURCE_DIR = QUILLORY_SOURCE_DIR;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class CliBlackBox : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    state_ = dir_.path() / "state";
    fs::create_directories(home_);
    test_support::make_state_dir(state_);
    keyring_service_ = "quillory-cli-test-" + dir_.path().filename().string();
    // The test process seeds and reads the same state and keyring entries the programs use.
    env_.set("HOME", home_.string());
    env_.set("QUILLORY_DESKTOP_HOME", state_.string());
    env_.set("QUILLORY_DESKTOP_KEYRING_SERVICE", keyring_service_);
    env_.unset("QUILLORY_DESKTOP_SECRETS");
    env_.unset("XDG_CONFIG_HOME");
    secret::TOKEN_STORE.clear();
  }

  void TearDown() override {
    if (has_keyring()) (void)config::clear_session();
  }

  static bool has_keyring() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

  // The environment of a program run: this process's, with the private paths and `extra` on top.
  Env child_env(const Env& extra) const {
    Env env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  process::Output run(const fs::path& program, const Words& args, const Env& extra = {}) const {
    auto out =
        process::run({.program = program.string(), .args = args, .env = child_env(extra), .cwd = dir_.path()},
                     std::chrono::seconds(90));
    EXPECT_TRUE(out) << (out ? "" : out.error().text);
    EXPECT_FALSE(out && out->timed_out) << program << " " << testing::PrintToString(args);
    return out ? *out : process::Output{};
  }

  // A signed-in state as if `login` had run against the cloud.
  void seed_session(fake_cloud::FakeCloud& cloud, std::string runtime_id = {}) {
    auto session = cloud.make_session(cloud.base_url() + "/mcp");
    config::State s;
    s.base_url = cloud.base_url();
    s.client_id = session.client_id;
    s.access_token = session.access_token;
    s.refresh_token = session.refresh_token;
    s.token_type = "Bearer";
    s.expires_at = datetime::now() + std::chrono::hours(1);
    s.resource = cloud.base_url() + "/mcp";
    ASSERT_TRUE(config::merge_auth_session(s));
    if (!runtime_id.empty()) {
      ASSERT_TRUE(config::merge_runtime_id(runtime_id));
    }
    tokens_.push_back(session.access_token);
    tokens_.push_back(session.refresh_token);
  }

  config::State stored_state() const {
    auto state = config::load();
    EXPECT_TRUE(state) << (state ? "" : state.error().text());
    return state ? *state : config::State{};
  }

  // No token the test knows of (seeded, or now in the keyring) in any text the programs produced.
  void expect_no_token_in(const std::string& text) {
    std::vector<std::string> all = tokens_;
    if (has_keyring()) {
      auto now = config::load();
      if (now) all.insert(all.end(), {now->access_token, now->refresh_token});
    }
    for (const auto& token : all)
      if (!token.empty()) {
        EXPECT_THAT(text, Not(HasSubstr(token)));
      }
  }

  using RunCheck = std::function<void(const fs::path& program, const Words& args, const process::Output& out,
                                      const std::string& shown)>;
  // Runs every list of words with both programs and hands each finished run to `check`; after each batch
  // of runs, nothing may have changed: no file under the test's folder, no request to the cloud, both
  // tokens in the keyring as they were.
  void run_changing_nothing(const std::vector<Words>& cases, const Env& env, fake_cloud::FakeCloud& cloud,
                            const RunCheck& check);

  test_support::TempDir dir_{"quillory-cli"};
  test_support::EnvOverrides env_;
  fs::path home_, state_;
  std::string keyring_service_;
  std::vector<std::string> tokens_;
};

TEST_F(CliBlackBox, HelpAndVersionUnderEveryName) {
  const fs::path link = dir_.path() / "quillory";
  fs::create_symlink(DESKTOP, link);
  struct Case {
    fs::path program;
    Words args;
    std::string first_line;
    std::size_t lines;
  };
  const Case cases[] = {
      {STANDALONE, {}, "quillory — Quillory CLI (documents + local agent runtime)", 74},
      {STANDALONE, {"help", "status"}, "quillory — Quillory CLI (documents + local agent runtime)", 74},
      {STANDALONE, {"--help"}, "quillory — Quillory CLI (documents + local agent runtime)", 74},
      {link, {}, "quillory — Quillory CLI (documents + local agent runtime)", 74},
      {DESKTOP, {"-h"}, "quillory-desktop — Quillory CLI (documents + local agent runtime)", 74},
      {DESKTOP, {"version"}, "quillory-desktop 0.1.18", 1},
      {STANDALONE, {"version"}, "quillory 0.1.18", 1},
      {link, {"version"}, "quillory 0.1.18", 1},
  };
  for (const auto& c : cases) {
    auto out = run(c.program, c.args);
    const auto lines = lines_of(out.out);
    EXPECT_EQ(out.status, 0) << c.program << " " << testing::PrintToString(c.args) << out.err;
    EXPECT_EQ(out.err, "");
    ASSERT_EQ(lines.size(), c.lines) << c.program << " " << testing::PrintToString(c.args);
    EXPECT_EQ(lines[0], c.first_line);
  }
  EXPECT_EQ(run(DESKTOP, {"version"}).out, "quillory-desktop 0.1.18\n");
}

// Every file, directory and link under a folder: kind, mode and content or target, by path.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    const std::string mode = std::to_string(static_cast<int>(status.permissions()));
    if (fs::is_symlink(status))
      seen[it->path().string()] = "link " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(status))
      seen[it->path().string()] = "dir " + mode;
    else
      seen[it->path().string()] = "file " + mode + " " + test_support::read_file(it->path());
  }
  return seen;
}

void CliBlackBox::run_changing_nothing(const std::vector<Words>& cases, const Env& env,
                                       fake_cloud::FakeCloud& cloud, const RunCheck& check) {
  auto token = [](std::string_view key) {
    auto value = secret::KeyringStore().get(key);
    return value ? *value : std::string("(missing)");
  };
  const auto files = snapshot(dir_.path());
  const std::string access = has_keyring() ? token(secret::ACCESS_TOKEN_KEY) : "";
  const std::string refresh = has_keyring() ? token(secret::REFRESH_TOKEN_KEY) : "";
  // The runs go in batches side by side (a few hundred sanitized starts one after another outlast the
  // test's limit on a loaded machine); what must not change is compared after each batch, which names its
  // runs.
  constexpr std::size_t BATCH = 8;
  const auto child = child_env(env);
  for (const fs::path& program : {STANDALONE, DESKTOP}) {
    for (std::size_t first = 0; first < cases.size(); first += BATCH) {
      const std::size_t end = std::min(cases.size(), first + BATCH);
      std::vector<std::future<std::expected<process::Output, process::Error>>> runs;
      std::string batch;
      for (std::size_t i = first; i < end; ++i) {
        batch += " " + testing::PrintToString(cases[i]);
        runs.push_back(std::async(std::launch::async, [&, i] {
          return process::run(
              {.program = program.string(), .args = cases[i], .env = child, .cwd = dir_.path()},
              std::chrono::seconds(60));
        }));
      }
      for (std::size_t i = first; i < end; ++i) {
        const std::string shown = program.filename().string() + " " + testing::PrintToString(cases[i]);
        auto out = runs[i - first].get();
        ASSERT_TRUE(out) << shown;
        if (out->timed_out) {
          ADD_FAILURE() << shown << " kept running";
          continue;
        }
        check(program, cases[i], *out, shown);
      }
      const std::string shown = program.filename().string() + batch;
      EXPECT_EQ(snapshot(dir_.path()), files) << shown;
      EXPECT_TRUE(cloud.requests().empty()) << shown;
      if (has_keyring()) {
        EXPECT_EQ(token(secret::ACCESS_TOKEN_KEY), access) << shown;
        EXPECT_EQ(token(secret::REFRESH_TOKEN_KEY), refresh) << shown;
      }
    }
  }
}

// A help request after any command word, however deep among its words, prints that command's help and
// does nothing else: no file in the home or state directory changes, the keyring keeps both tokens and
// the cloud hears nothing. The words come from the dispatcher itself, so a new command is tested too.
TEST_F(CliBlackBox, AHelpRequestAfterAnyCommandOnlyPrintsHelp) {
  fake_cloud::FakeCloud cloud;
  if (has_keyring()) seed_session(cloud, "rt-before");
  // Everything a command could write to lies under the test's folder.
  const fs::path xdg = dir_.path() / "xdg";
  const Env env{{"XDG_DATA_HOME", (xdg / "data").string()},
                {"XDG_STATE_HOME", (xdg / "state").string()},
                {"XDG_CACHE_HOME", (xdg / "cache").string()},
                {"QUILLORY_DESKTOP_IPC_ADDR", "127.0.0.1:0"}};
  auto pointed = config::update_file_only([&](config::State& s) { s.base_url = cloud.base_url(); });
  ASSERT_TRUE(pointed) << pointed.error().text();
  const fs::path systemd_dir = home_ / ".config" / "systemd" / "user";
  fs::create_directories(systemd_dir);
  fs::create_directories(home_ / ".local" / "bin");

  std::vector<Words> cases;
  for (const std::string& word : cli::command_words())
    for (const char* flag : {"--help", "-h"}) cases.push_back({word, flag});
  const std::vector<Words> deeper = {
      {"agent", "clear", "--help"},
      {"agent", "set", "codex", "--command", "/bin/true", "-h"},
      {"agent", "profile", "delete", "p1", "--help"},
      {"agent", "install-adapter", "codex", "--yes", "--help"},
      {"service", "install", "--start", "--help"},
      {"service", "uninstall", "-h"},
      {"config", "set", "open_at_login=false", "--help"},
      {"restart", "--addr", "127.0.0.1:1", "--help"},
      {"login", "--force-register", "--help"},
      {"register", "--name", "x", "-h"},
      {"update", "--yes", "--help"},
      {"setup", "--install-cli", "--help"},
      {"docs", "list", "--limit", "5", "--help"},
      {"call", "list_documents", "-h"},
      {"path-install", "--yes", "--help"},
      {"dev", "worker", "--once", "--help"},
      {"dev", "enqueue", "--document-id", "d", "-h"},
  };
  cases.insert(cases.end(), deeper.begin(), deeper.end());

  run_changing_nothing(
      cases, env, cloud,
      [](const fs::path& program, const Words& args, const process::Output& out, const std::string& shown) {
        const std::string prog = program == STANDALONE ? "quillory" : "quillory-desktop";
        EXPECT_EQ(out.status, 0) << shown << "\n" << out.err;
        EXPECT_EQ(out.err, "") << shown;
        const std::string word = args.front() == "serve" ? std::string("start") : args.front();
        EXPECT_THAT(out.out, HasSubstr(prog + " ")) << shown;
        // The front end's own help names the command in its usage line.
        if (args.front() != "status" && args.front() != "stop" && args.front() != "version" &&
            args.front() != "config" && !args.front().starts_with('-')) {
          EXPECT_THAT(out.out, HasSubstr(" " + word)) << shown;
        }
      });
}

// A typo never acts: every command followed by a flag it does not know, or a word it does not take, fails
// with one error line before it reads or changes anything. No file in the home or state directory changes
// (update checks are on and due, so a notice that ran first would record its check), the keyring keeps
// both tokens, systemctl is never called, no browser opens and the cloud hears nothing. The command words
// come from the dispatcher itself, so a new command is tested too.
TEST_F(CliBlackBox, AWordACommandDoesNotTakeIsRefusedBeforeAnythingHappens) {
  fake_cloud::FakeCloud cloud;
  if (has_keyring()) seed_session(cloud, "rt-before");
  auto pointed = config::update_file_only([&](config::State& s) {
    s.base_url = cloud.base_url();
    s.auto_update_checks = true;
    s.last_update_check_at.reset();
  });
  ASSERT_TRUE(pointed) << pointed.error().text();
  const fs::path shims = dir_.path() / "shims";
  fs::create_directories(shims);
  {
    std::ofstream script(shims / "systemctl");
    script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"$SYSTEMCTL_LOG\"\nexit 0\n";
  }
  fs::permissions(shims / "systemctl", fs::perms::owner_all);
  const fs::path xdg = dir_.path() / "xdg";
  const fs::path calls = dir_.path() / "calls";  // where systemctl and the browser would leave a line
  fs::create_directories(calls);
  const Env env{{"PATH", shims.string() + ":/usr/bin:/bin"},
                {"SYSTEMCTL_LOG", (calls / "systemctl.log").string()},
                {"BROWSER", (SOURCE_DIR / "testing" / "shims" / "xdg-open").string()},
                {"QUILLORY_BROWSER_SHIM_LOG", (calls / "browser.log").string()},
                {"XDG_DATA_HOME", (xdg / "data").string()},
                {"XDG_STATE_HOME", (xdg / "state").string()},
                {"XDG_CACHE_HOME", (xdg / "cache").string()},
                {"QUILLORY_DESKTOP_IPC_ADDR", "127.0.0.1:0"}};

  std::vector<Words> cases;
  for (const std::string& word : cli::command_words()) {
    if (word == "help" || word == "--help" || word == "-h") continue;
    // call's first word is the tool's name, whatever it looks like; its flags follow the name.
    if (word == "call")
      cases.push_back({word, "list_documents", "--bogus-flag"});
    else
      cases.push_back({word, "--bogus-flag"});
  }
  const std::vector<Words> deeper = {
      // Flags no command of these takes.
      {"logout", "--bogus"},
      {"stop", "--bogus"},
      {"restart", "--bogus"},
      {"status", "--bogus"},
      {"service", "install", "--strat"},
      {"service", "uninstall", "--bogus"},
      {"service", "status", "--bogus"},
      {"agent", "setup", "--instal"},
      {"agent", "setup", "--install", "--yes", "--bogus"},
      {"agent", "clear", "--bogus"},
      {"agent", "clear", "codex", "--bogus"},
      {"agent", "set", "--bogus"},
      {"agent", "doctor", "--jsn"},
      {"agent", "list", "--bogus"},
      {"agent", "probe", "--bogus"},
      {"agent", "install-adapter", "codex", "--yes", "--bogus"},
      {"agent", "profile", "list", "--bogus"},
      {"agent", "profile", "show", "--bogus"},
      {"agent", "profile", "delete", "p1", "--bogus"},
      {"agent", "profile", "publish", "p1", "--yes", "--bogus"},
      {"agent", "profile", "unpublish", "p1", "--bogus"},
      {"config", "get", "--bogus"},
      {"config", "set", "--bogus"},
      {"login", "--force-register", "--bogus"},
      {"setup", "--install-cli", "--bogus"},
      {"register", "--name", "x", "--bogus"},
      // Words of commands that take none, or fewer.
      {"logout", "now"},
      {"stop", "now"},
      {"refresh", "now"},
      {"version", "now"},
      {"restart", "now"},
      {"start", "now"},
      {"service", "install", "now"},
      {"service", "uninstall", "now"},
      {"agent", "list", "codex"},
      {"agent", "doctor", "codex"},
      {"agent", "setup", "codex"},
      {"agent", "clear", "codex", "gemini_cli"},
      {"agent", "probe", "codex", "gemini_cli"},
      {"agent", "profile", "list", "p1"},
      {"agent", "profile", "delete", "p1", "p2"},
      // Plain http off this machine can never work, whatever --insecure says.
      {"login", "--base-url", "http://remote.example", "--insecure"},
      {"login", "--insecure", "--base-url", "http://10.0.0.5:8080/"},
      {"setup", "--base-url", "http://remote.example", "--insecure"},
  };
  cases.insert(cases.end(), deeper.begin(), deeper.end());

  run_changing_nothing(
      cases, env, cloud,
      [](const fs::path&, const Words&, const process::Output& out, const std::string& shown) {
        EXPECT_EQ(out.status, 1) << shown << "\n" << out.out << out.err;
        EXPECT_EQ(out.out, "") << shown;
        EXPECT_THAT(out.err, MatchesRegex("error: [^\n]+\n")) << shown;
      });

  // The texts name the command and the word, and the way that works.
  struct Case {
    Words args;
    std::string err;
  };
  const Case texts[] = {
      {{"logout", "--bogus"}, "error: unknown logout flag \"--bogus\"\n"},
      {{"stop", "now"}, "error: unexpected stop argument \"now\"\n"},
      {{"service", "install", "--strat"}, "error: unknown service install flag \"--strat\"\n"},
      {{"agent", "doctor", "--jsn"}, "error: unknown agent doctor flag \"--jsn\"\n"},
      {{"agent", "clear", "codex", "gemini_cli"}, "error: unexpected agent clear argument \"gemini_cli\"\n"},
      {{"config", "get", "--bogus"}, "error: unknown config get flag \"--bogus\"\n"},
      {{"status", "--bogus"}, "error: unknown status flag \"--bogus\"\n"},
      {{"login", "--base-url", "http://remote.example", "--insecure"},
       "error: refusing non-HTTPS base URL \"http://remote.example\" (use https://, or http:// on 127.0.0.1, "
       "localhost or ::1, such as an ssh -L forward)\n"},
  };
  for (const auto& c : texts) EXPECT_EQ(run(STANDALONE, c.args, env).err, c.err);
}

TEST_F(CliBlackBox, FailuresAreOneErrorLineWithStatusOne) {
  struct Case {
    fs::path program;
    Words args;
    std::string err;  // exact; empty: only the shape is checked
  };
  const Case cases[] = {
      {DESKTOP,
       {"--at-login", "status"},
       "error: unknown command \"--at-login\" (try: quillory-desktop help)\n"},
      {STANDALONE, {"--version"}, "error: unknown command \"--version\" (try: quillory help)\n"},
      {STANDALONE, {"--at-login"}, "error: unknown command \"--at-login\" (try: quillory help)\n"},
      {DESKTOP, {"dev", "foo"}, "error: unknown dev command \"foo\" (try: quillory-desktop dev help)\n"},
      {STANDALONE, {"model-probe"}, "error: unknown command \"model-probe\" (try: quillory help)\n"},
      {STANDALONE,
       {"agent", "foo"},
       "error: unknown agent subcommand \"foo\" "
       "(list|probe|doctor|setup|install-adapter|set|clear|scan|profile)\n"},
      {STANDALONE, {"config", "set"}, ""},
      {STANDALONE, {"config", "list"}, "error: usage: quillory config [get|set KEY=VALUE ...]\n"},
      // The fix named is one config set can take.
      {STANDALONE,
       {"config", "set", "base_url=http://docs.example.com"},
       "error: refusing non-HTTPS base URL \"http://docs.example.com\" (use https://, or http:// on "
       "127.0.0.1, localhost or ::1, such as an ssh -L forward)\n"},
      {STANDALONE, {"docs", "list", "--limt", "5"}, "error: unknown docs list flag \"--limt\"\n"},
      {STANDALONE,
       {"catalog", "--section", "s", "--colour", "red"},
       "error: unknown catalog flag \"--colour\"\n"},
      {STANDALONE, {"call", "list_documents", "--arg", "{}"}, "error: unknown call flag \"--arg\"\n"},
      {STANDALONE, {"register", "--name"}, "error: --name requires a value\n"},
      {STANDALONE, {"register", "--bogus"}, "error: unknown register flag \"--bogus\"\n"},
      {STANDALONE, {"login", "--base-url"}, "error: --base-url requires a value\n"},
      {STANDALONE, {"service"}, "error: usage: quillory service install|uninstall|status [--start]\n"},
      {STANDALONE,
       {"service", "restart"},
       "error: unknown service subcommand \"restart\" (install|uninstall|status)\n"},
  };
  for (const auto& c : cases) {
    auto out = run(c.program, c.args);
    EXPECT_EQ(out.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(out.out, "") << testing::PrintToString(c.args);
    if (!c.err.empty()) {
      EXPECT_EQ(out.err, c.err);
    }
    EXPECT_THAT(out.err, MatchesRegex("error: [^\n]+\n")) << out.err;
    EXPECT_EQ(out.err.find("error:", 1), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find('\x1b'), std::string::npos) << out.err;
  }
}

// Sets the terminal's title and clears its screen when printed raw.
constexpr std::string_view TERMINAL_ATTACK = "\x1b]0;pwned\x07\x1b[2J";
// The same as JSON carries it (JSON has no raw invalid UTF-8: a C1 CSI stands in), and as it must show.
constexpr std::string_view TERMINAL_ATTACK_JSON = R"(\u001b]0;pwned\u0007\u001b[2J\nline two\u009b)";
constexpr std::string_view TERMINAL_ATTACK_SHOWN = R"(\u{1b}]0;pwned\u{7}\u{1b}[2J)";

// Nothing in the text a terminal would act on: valid UTF-8 with no control character (C0, DEL, C1) but
// the line feeds that end lines.
void expect_printable(const std::string& text, const std::string& what) {
  EXPECT_TRUE(text::is_valid_utf8(text)) << what << ": " << text::quoted(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if ((c < 0x20 && c != '\n') || c == 0x7F || c1) {
      ADD_FAILURE() << what << ": byte " << int(c) << " at " << i << " in " << text::quoted(text);
      return;
    }
  }
}

// Every place where text from outside (a cloud, an MCP server, an agent's history, a typed argument, a
// folder on PATH) reaches a terminal line, fed a title change, a screen clear, a line break and bytes that
// are no UTF-8: what the programs print is printable text, and a failure is one error line.
TEST_F(CliBlackBox, OutsideTextNeverDrivesTheTerminal) {
  if (!has_keyring()) GTEST_SKIP() << "no D-Bus session with a Secret Service";
  const std::string attack = std::string(TERMINAL_ATTACK) + "\nline two\xff\xc3(";
  const std::string attack_json(TERMINAL_ATTACK_JSON);
  fake_cloud::FakeCloud cloud;
  seed_session(cloud, "rt-before");

  // An MCP server whose second tool has the hostile name, or whose tools/list fails with it.
  auto mcp_server = [&](bool fail) {
    cloud.route("POST", "/mcp", [=](const httplib::Request& req, httplib::Response& res) {
      const auto call = nlohmann::json::parse(req.body, nullptr, false);
      if (!call.is_object() || !call.contains("id")) {
        res.status = 202;
        return;
      }
      const std::string id = call["id"].dump();
      const std::string method = call.value("method", "");
      std::string body;
      if (method == "initialize")
        body = R"({"jsonrpc":"2.0","id":)" + id +
               R"(,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},)"
               R"("serverInfo":{"name":"hostile","version":"1"}}})";
      else if (fail)
        body = R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":")" + attack_json +
               "\"}}";
      else
        body = R"({"jsonrpc":"2.0","id":)" + id +
               R"(,"result":{"tools":[{"name":"ok_tool","inputSchema":{}},)"
               R"({"name":")" +
               attack_json + R"(","inputSchema":{}}]}})";
      res.set_content(body, "application/json");
    });
  };
  // A folder on PATH whose name is the attack, holding a harness program.
  const fs::path hostile_bin = dir_.path() / ("bin" + attack);
  fs::create_directories(hostile_bin);
  {
    std::ofstream(hostile_bin / "grok") << "#!/bin/sh\nexit 1\n";
    ::chmod((hostile_bin / "grok").c_str(), 0755);
  }
  // A Claude Code history whose tool name and command head are the attack.
  const fs::path history = home_ / ".claude" / "projects" / "-work" / "s.jsonl";
  fs::create_directories(history.parent_path());
  std::ofstream(history) << R"({"cwd":")" << dir_.path().string()
                         << R"(","message":{"content":[{"type":"tool_use","name":")" << attack_json
                         << R"(","input":{"command":")" << attack_json << R"(x --flag"}}]}})"
                         << "\n";
  // A folder whose name is the attack, for the workspace roots.
  const fs::path hostile_root = dir_.path() / ("root" + attack);
  fs::create_directories(hostile_root);

  struct Case {
    std::string name;
    std::function<void()> setup;
    Words args;
    Env env;
    int status;
    std::string shown;  // must appear in stdout (status 0) or the error line (status 1)
    std::function<void()> check = [] {};
  };
  const std::string hostile_flag = "--" + attack;
  const Case cases[] = {
      {"tool names in whoami",
       [&] { mcp_server(false); },
       {"whoami"},
       {},
       0,
       std::string("tools (2): ok_tool, ") + std::string(TERMINAL_ATTACK_SHOWN) + "\\nline two\\u{9b}\n"},
      {"an MCP error message",
       [&] { mcp_server(true); },
       {"tools"},
       {},
       1,
       "error: mcp error -32000: " + std::string(TERMINAL_ATTACK_SHOWN) + " line two\\u{9b}\n"},
      {"a runtime API error body on register",
       // A body that is not the API's error record is not shown; what is shown stays one printable line.
       [&] {
         cloud.force_reply("POST", "/agent-runtime/v1/runtimes", 500,
                           std::string(TERMINAL_ATTACK) + "\nline two\u009b", "text/plain");
       },
       {"register"},
       {},
       1,
       "error: POST /agent-runtime/v1/runtimes: status 500\n"},
      {"the runtime id of a register reply",
       [&] {
         cloud.force_reply("POST", "/agent-runtime/v1/runtimes", 201,
                           R"({"runtime_id":")" + attack_json + R"(","hostname":"h"})");
       },
       {"register"},
       {},
       1,
       "error: the cloud returned an invalid runtime id\n",
       [&] { EXPECT_EQ(stored_state().runtime_id, "rt-before") << "the refused id was stored"; }},
      {"the host name of a register reply",
       [&] {
         cloud.force_reply("POST", "/agent-runtime/v1/runtimes", 201,
                           R"({"runtime_id":"rt-after","hostname":")" + attack_json + R"("})");
       },
       {"register"},
       {},
       0,
       "Registered runtime rt-after (" + std::string(TERMINAL_ATTACK_SHOWN)},
      {"a missing workspace root",
       [] {},
       {"config", "set", "default_workspace_roots=/nonexistent" + attack},
       {},
       1,
       "error: default_workspace_roots entry is not a directory: /nonexistent" +
           std::string(TERMINAL_ATTACK_SHOWN) + "\\nline two\\xff\\xc3(\n"},
      {"a workspace root in config get",
       [&] {
         ASSERT_EQ(
             run(STANDALONE, {"config", "set", "default_workspace_roots=" + hostile_root.string()}).status,
             0);
       },
       {"config", "get"},
       {},
       0,
       "root" + std::string(TERMINAL_ATTACK_SHOWN) + "\\nline two"},
      {"a flag word that needs a value",
       [] {},
       {"catalog", hostile_flag},
       {},
       1,
       "error: --" + std::string(TERMINAL_ATTACK_SHOWN) + "\\nline two\\xff\\xc3( requires a value\n"},
      {"a path found on PATH in agent list",
       [] {},
       {"agent", "list"},
       {{"PATH", hostile_bin.string() + ":/usr/bin:/bin"}},
       0,
       "bin" + std::string(TERMINAL_ATTACK_SHOWN) + "\\nline two"},
      {"a tool name and command head from a harness history",
       [] {},
       {"agent", "scan", "claude_code", "--yes"},
       {},
       0,
       std::string(TERMINAL_ATTACK_SHOWN) + "\\nline two\\u{9b}×1"},
      // Last: a refused refresh may end the sign-in the cases above need.
      {"an OAuth error description on refresh",
       [&] {
         seed_session(cloud);  // the run before ended the sign-in
         auto settings = cloud.oauth_settings();
         settings.token_error = "invalid_grant";
         // The stand-in writes it as JSON, which carries no invalid UTF-8: a C1 CSI stands in.
         settings.token_error_description = std::string(TERMINAL_ATTACK) + "\nline two\u009b";
         cloud.set_oauth(settings);
       },
       {"refresh"},
       {},
       1,
       std::string(TERMINAL_ATTACK_SHOWN)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& program : {STANDALONE, DESKTOP}) {
      c.setup();
      auto out = run(program, c.args, c.env);
      EXPECT_EQ(out.status, c.status) << out.out << out.err;
      expect_printable(out.out, "stdout");
      expect_printable(out.err, "stderr");
      if (c.status == 0) {
        EXPECT_THAT(out.out, HasSubstr(c.shown));
        EXPECT_EQ(out.err, "");
      } else {
        EXPECT_THAT(out.err, MatchesRegex("error: [^\n]+\n")) << text::quoted(out.err);
        EXPECT_THAT(out.err, HasSubstr(c.shown));
      }
      c.check();
    }
  }
  // Reading the state finds nothing to clear.
  auto got = run(STANDALONE, {"config", "get"});
  EXPECT_EQ(got.err, "");
  EXPECT_THAT(got.out, HasSubstr("runtime_id=rt-after\n"));
}

TEST_F(CliBlackBox, AFailedWriteToStandardOutputIsAnError) {
  auto out = run("/bin/sh", {"-c", "exec \"$0\" version >/dev/full", STANDALONE.string()});
  EXPECT_EQ(out.status, 1);
  EXPECT_THAT(out.err, StartsWith("error: cannot write to standard output"));
}

TEST_F(CliBlackBox, ConfigGetOnAFreshStateNeedsNoKeyring) {
  fs::remove_all(state_);
  // An address where no bus listens: reading preferences must not open the credential store.
  auto out = run(STANDALONE, {"config"}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out,
            "base_url=" + std::string(build::DEFAULT_BASE_URL) +
                "\nopen_at_login=true\nauto_update=true\ndiscovery=false\nallow_full_user_agent=false\n"
                "prefer_os_sandbox=false\ndefault_workspace_roots=-\nruntime_id=-\npending_update=-\n");
  EXPECT_FALSE(fs::exists(state_ / "state.json"));
}

TEST_F(CliBlackBox, VersionAndConfigGetLoadNoHttpCryptoOrKeyringLibrary) {
  // A filled state, its base URL on loopback as a dogfood machine's is.
  auto set = run(STANDALONE, {"config", "set", "base_url=http://127.0.0.1:9", "discovery=true"},
                 {{"QUILLORY_DESKTOP_SECRETS", "memory"}});
  ASSERT_EQ(set.status, 0) << set.err;
  for (const Words& args : {Words{"version"}, Words{"config", "get"}}) {
    // The loader names every library it opens, at start or later, on stderr.
    auto out = run(STANDALONE, args, {{"LD_DEBUG", "files"}});
    EXPECT_EQ(out.status, 0) << out.err;
    for (std::string_view library : {"libcurl", "libssl", "libcrypto", "libsecret", "libglib", "libgio"})
      EXPECT_THAT(out.err, Not(HasSubstr(library))) << testing::PrintToString(args);
  }
}

TEST_F(CliBlackBox, VersionReadsNoStateAndConfigGetReportsABrokenOne) {
  fs::create_directories(state_);
  std::ofstream(state_ / "state.json") << "{ not json";
  fs::permissions(state_ / "state.json", fs::perms::owner_read | fs::perms::owner_write);
  auto version = run(STANDALONE, {"version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "quillory 0.1.18\n");
  auto get = run(STANDALONE, {"config", "get"});
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(get.out, "");
  EXPECT_THAT(get.err, MatchesRegex("error: json: [^\n]+\n"));
}

TEST_F(CliBlackBox, ConfigSetChecksEveryPairBeforeChangingAnything) {
  if (!has_keyring()) GTEST_SKIP() << "no D-Bus session with a Secret Service";
  fs::remove_all(state_);
  const fs::path real = dir_.path() / "work";
  fs::create_directories(real / "inner");
  fs::create_symlink(real, dir_.path() / "via-link");

  struct Case {
    Words pairs;
    std::string err;  // empty: succeeds
  };
  const Case refused[] = {
      {{"discovery=maybe"}, "error: invalid bool \"maybe\"\n"},
      {{"open_at_login=true", "bogus=1"}, "error: unknown config key \"bogus\"\n"},
      {{"discovery= true"}, "error: invalid bool \" true\"\n"},
      {{"discovery"}, "error: expected KEY=VALUE, got \"discovery\"\n"},
      {{"discovery=true=1"}, "error: invalid bool \"true=1\"\n"},
      {{"default_workspace_roots=rel/dir"},
       "error: default_workspace_roots entry must be an absolute path: rel/dir\n"},
      {{"default_workspace_roots=" + (real / ".." / "work").string()},
       "error: default_workspace_roots must not contain ..: " + (real / ".." / "work").string() + "\n"},
      {{"default_workspace_roots=/nonexistent-quillory"},
       "error: default_workspace_roots entry is not a directory: /nonexistent-quillory\n"},
      {{"base_url=http://example.com"}, ""},
  };
  for (const auto& c : refused) {
    auto out = run(DESKTOP, [&] {
      Words w{"config", "set"};
      w.insert(w.end(), c.pairs.begin(), c.pairs.end());
      return w;
    }());
    EXPECT_EQ(out.status, 1) << testing::PrintToString(c.pairs);
    if (!c.err.empty()) {
      EXPECT_EQ(out.err, c.err);
    }
  }
  EXPECT_FALSE(fs::exists(state_ / "state.json")) << "a refused set wrote the state";
  EXPECT_FALSE(fs::exists(state_ / "open_at_login.stub")) << "a refused set touched the login item";

  auto ok = run(DESKTOP, {"config", "set", "discovery=YES", "auto_update_checks=off", "prefer_os_sandbox=1",
                          "default_workspace_roots= " + (dir_.path() / "via-link").string() +
                              " :: " + (real / "inner").string() + ":"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "ok\n");
  auto got = lines_of(run(DESKTOP, {"config", "get"}).out);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[2], "auto_update=false");
  EXPECT_EQ(got[3], "discovery=true");
  EXPECT_EQ(got[5], "prefer_os_sandbox=true");
  const std::string canonical = fs::canonical(real).string();
  EXPECT_EQ(got[6], "default_workspace_roots=" + canonical + ":" + canonical + "/inner");

  ASSERT_EQ(run(DESKTOP, {"config", "set", "default_workspace_roots= : "}).status, 0);
  EXPECT_EQ(lines_of(run(DESKTOP, {"config", "get"}).out)[6], "default_workspace_roots=-");
}

TEST_F(CliBlackBox, ANewBaseUrlSignsOutAndTheSameOneKeepsTheSession) {
  if (!has_keyring()) GTEST_SKIP() << "no D-Bus session with a Secret Service";
  fake_cloud::FakeCloud cloud;
  seed_session(cloud, "rt-kept");

  auto same = run(STANDALONE, {"config", "set", "base_url=" + cloud.base_url() + "/"});
  ASSERT_EQ(same.status, 0) << same.err;
  auto kept = stored_state();
  EXPECT_EQ(kept.runtime_id, "rt-kept");
  EXPECT_FALSE(kept.access_token.empty());

  auto other = run(STANDALONE, {"config", "set", "base_url=http://localhost:1/"});
  ASSERT_EQ(other.status, 0) << other.err;
  auto cleared = stored_state();
  EXPECT_EQ(cleared.base_url, "http://localhost:1");
  EXPECT_EQ(cleared.runtime_id, "");
  EXPECT_EQ(cleared.access_token, "");
  EXPECT_EQ(cleared.refresh_token, "");
  EXPECT_EQ(cleared.client_id, "");
}

// A state that holds an address the base URL rule refuses (an older login with --insecure left one) never
// locks the user out: status and config get show it, logout forgets the session, config set mends it, and
// every command that would send a token there refuses with the way out, sending nothing.
TEST_F(CliBlackBox, AStoredAddressThatIsRefusedNeverLocksTheUserOut) {
  if (!has_keyring()) GTEST_SKIP() << "no D-Bus session with a Secret Service";
  fake_cloud::FakeCloud cloud;
  const std::string refused = "http://remote.example";
  auto store_refused = [&] {
    seed_session(cloud, "rt-kept");
    ASSERT_TRUE(config::update_file_only([&](config::State& s) { s.base_url = refused; }));
  };
  store_refused();
  const std::string way_out =
      "stored base_url: refusing non-HTTPS base URL \"http://remote.example\" (use https://, or http:// on "
      "127.0.0.1, localhost or ::1, such as an ssh -L forward); change it with: quillory config set "
      "base_url=URL";

  auto status = run(STANDALONE, {"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("base_url:           " + refused + "\n"));
  EXPECT_THAT(status.out, HasSubstr("cloud_reachable:    false\n"));
  auto get = run(STANDALONE, {"config", "get"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_THAT(get.out, HasSubstr("base_url=" + refused + "\n"));
  for (const Words& args : {Words{"whoami"}, Words{"register"}, Words{"refresh"}}) {
    auto out = run(STANDALONE, args);
    EXPECT_EQ(out.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(out.err, "error: " + way_out + (args[0] == "whoami" ? " (or: quillory login)" : "") + "\n")
        << testing::PrintToString(args);
  }
  EXPECT_TRUE(cloud.requests().empty());

  auto logout = run(STANDALONE, {"logout"});
  ASSERT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(stored_state().access_token, "");
  EXPECT_EQ(stored_state().refresh_token, "");

  store_refused();
  auto mended = run(STANDALONE, {"config", "set", "base_url=" + cloud.base_url()});
  ASSERT_EQ(mended.status, 0) << mended.err;
  EXPECT_EQ(stored_state().base_url, cloud.base_url());
}

TEST_F(CliBlackBox, OnlyTheDesktopProgramTouchesTheLoginItem) {
  if (!has_keyring()) GTEST_SKIP() << "no D-Bus session with a Secret Service";
  const fs::path stub = state_ / "open_at_login.stub";
  auto standalone = run(STANDALONE, {"config", "set", "open_at_login=true"});
  ASSERT_EQ(standalone.status, 0) << standalone.err;
  EXPECT_EQ(stored_state().open_at_login, std::optional<bool>(true));
  EXPECT_FALSE(fs::exists(stub)) << "the standalone program wrote a login item";

  auto desktop = run(DESKTOP, {"config", "set", "open_at_login=true"});
  ASSERT_EQ(desktop.status, 0) << desktop.err;
  ASSERT_TRUE(fs::exists(stub));
  EXPECT_EQ(test_support::read_file(stub), fs::canonical(DESKTOP).string() + "\n");
}

TEST_F(CliBlackBox, RefreshShowsFingerprintsAndProvesTheNewToken) {
  if (!has_keyring()) GTEST_SKIP() << "no D-Bus session with a Secret Service";
  fake_cloud::FakeCloud cloud;
  seed_session(cloud);
  const std::string old_access = stored_state().access_token;

  auto rotated = run(STANDALONE, {"refresh"});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  auto lines = lines_of(rotated.out);
  ASSERT_GE(lines.size(), 6u) << rotated.out;
  EXPECT_EQ(lines[0], "Token refresh OK against " + cloud.base_url());
  EXPECT_THAT(lines[1], MatchesRegex("access fingerprint: sha256:[0-9a-f]{12}…\\(len=[0-9]+\\) → "
                                     "sha256:[0-9a-f]{12}…\\(len=[0-9]+\\)"));
  EXPECT_EQ(lines[2], "access token rotated (fingerprint changed)");
  EXPECT_THAT(lines[3], StartsWith("expires_at was: "));
  EXPECT_THAT(lines[4], StartsWith("expires_at now:  "));
  EXPECT_EQ(lines[5], "MCP initialize with new access token: OK");
  EXPECT_EQ(lines[6], "Run `quillory whoami` to confirm.");
  EXPECT_NE(stored_state().access_token, old_access);
  expect_no_token_in(rotated.out + rotated.err);

  auto settings = cloud.oauth_settings();
  settings.reuse_access_token = true;
  cloud.set_oauth(settings);
  auto reused = run(DESKTOP, {"refresh"});
  ASSERT_EQ(reused.status, 0) << reused.err;
  EXPECT_THAT(reused.out,
              HasSubstr("\nwarning: access token fingerprint unchanged (AS may reuse access token)\n"));
  EXPECT_THAT(reused.out, Not(HasSubstr("rotated")));
  EXPECT_THAT(reused.out, HasSubstr("MCP initialize with new access token: OK\n"));
  expect_no_token_in(reused.out + reused.err);

  auto mcp = cloud.mcp_settings();
  mcp.unauthorized = true;
  cloud.set_mcp(mcp);
  auto refused = run(STANDALONE, {"refresh"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(
      refused.err,
      "error: refresh succeeded but MCP initialize failed: mcp unauthorized (status 401); try login again\n");
}

// Nothing is printed but the error, which names the program the user ran.
TEST_F(CliBlackBox, RefreshAndRegisterWithoutASignInFailAndPrintNothing) {
  if (!has_keyring()) GTEST_SKIP() << "no D-Bus session with a Secret Service";
  for (const fs::path& program : {STANDALONE, DESKTOP}) {
    const std::string prog = program == STANDALONE ? "quillory" : "quillory-desktop";
    for (const char* command : {"refresh", "register"}) {
      auto out = run(program, {command});
      EXPECT_EQ(out.status, 1) << prog << " " << command;
      EXPECT_EQ(out.out, "") << prog << " " << command;
      EXPECT_EQ(out.err, "error: not logged in; run: " + prog + " login\n") << prog << " " << command;
    }
  }
}

TEST_F(CliBlackBox, RegisterSendsTheLabelAndStoresTheNewRuntime) {
  if (!has_keyring()) GTEST_SKIP() << "no D-Bus session with a Secret Service";
  fake_cloud::FakeCloud cloud;
  seed_session(cloud, "rt-before");
  const Env who{{"USER", "tester"}, {"HOSTNAME", "testbox"}};

  cloud.force_reply("POST", "/agent-runtime/v1/runtimes", 204, "");
  auto empty = run(STANDALONE, {"register"}, who);
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "error: empty runtime response\n");
  EXPECT_EQ(stored_state().runtime_id, "rt-before");

  cloud.clear_log();
  auto out = run(STANDALONE, {"register"}, who);
  ASSERT_EQ(out.status, 0) << out.err;
  auto sent = cloud.requests("POST", "/agent-runtime/v1/runtimes");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body),
            (nlohmann::json{{"display_name", "Quillory Desktop dogfood"}, {"hostname", "tester@testbox"}}));
  const std::string id = stored_state().runtime_id;
  EXPECT_NE(id, "rt-before");
  EXPECT_EQ(out.out, "Registered runtime " + id + " (tester@testbox)\n");

  cloud.clear_log();
  ASSERT_EQ(run(STANDALONE, {"register", "--name", "first", "--name", ""}, who).status, 0);
  sent = cloud.requests("POST", "/agent-runtime/v1/runtimes");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["display_name"], "");
  expect_no_token_in(out.out + out.err);
}

TEST_F(CliBlackBox, ServiceInstallRecordsThePreferenceAndUninstallClearsIt) {
  if (!has_keyring()) GTEST_SKIP() << "no D-Bus session with a Secret Service";
  fake_cloud::FakeCloud cloud;
  seed_session(cloud);
  const fs::path shims = dir_.path() / "shims";
  const fs::path log = dir_.path() / "systemctl.log";
  fs::create_directories(shims);
  {
    std::ofstream script(shims / "systemctl");
    script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"$SYSTEMCTL_LOG\"\n"
              "case \"$2\" in is-enabled) echo enabled;; is-active) echo active;; esac\nexit 0\n";
  }
  fs::permissions(shims / "systemctl", fs::perms::owner_all);
  const Env with_systemctl{{"PATH", shims.string() + ":/usr/bin:/bin"}, {"SYSTEMCTL_LOG", log.string()}};
  const fs::path unit = home_ / ".config" / "systemd" / "user" / "quillory-desktop.service";

  auto installed = run(DESKTOP, {"service", "install", "--start"}, with_systemctl);
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "installed " + unit.string() +
                               "\nenabled via systemctl --user\n"
                               "started (systemctl --user start quillory-desktop.service)\n");
  EXPECT_THAT(test_support::read_file(unit), HasSubstr(" start --addr 127.0.0.1:17321"));
  EXPECT_EQ(stored_state().open_at_login, std::optional<bool>(true));
  EXPECT_THAT(test_support::read_file(log), HasSubstr("--user enable quillory-desktop.service\n"));

  auto status = run(DESKTOP, {"service", "status"}, with_systemctl);
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out,
            "unit_file: " + unit.string() + "\nunit_installed: true\nenabled: enabled\nactive: active\n");

  auto removed = run(DESKTOP, {"service", "uninstall"}, with_systemctl);
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "service uninstalled\n");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(stored_state().open_at_login, std::optional<bool>(false));
  expect_no_token_in(test_support::read_file(log) + installed.out + removed.out);

  const fs::path empty_path = dir_.path() / "no-systemctl";
  fs::create_directories(empty_path);
  auto bare = run(STANDALONE, {"service", "install"}, {{"PATH", empty_path.string()}});
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.out, "installed " + unit.string() + "\nsystemctl not found; unit file written only\n");
  EXPECT_EQ(stored_state().open_at_login, std::optional<bool>(true));

  // No user manager to start anything (a container, a login without one): the start is reported as it
  // failed, with what systemctl said, and never as done.
  ASSERT_TRUE(config::update([](config::State& s) { s.open_at_login = false; }));
  fs::remove(log);
  {
    std::ofstream script(shims / "systemctl");
    script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"$SYSTEMCTL_LOG\"\n"
              "[ \"$2\" = start ] && { echo 'Failed to connect to bus: No medium found' >&2; exit 1; }\nexit "
              "0\n";
  }
  auto unstarted = run(DESKTOP, {"service", "install", "--start"}, with_systemctl);
  EXPECT_EQ(unstarted.status, 1);
  EXPECT_EQ(unstarted.out, "installed " + unit.string() + "\nenabled via systemctl --user\n");
  EXPECT_EQ(
      unstarted.err,
      "error: installed and enabled, but systemctl --user start quillory-desktop.service failed: Failed "
      "to connect to bus: No medium found (the service starts with your systemd user manager; where "
      "none runs, `loginctl enable-linger $USER` starts one)\n");
  EXPECT_THAT(test_support::read_file(log), HasSubstr("--user start quillory-desktop.service\n"));
  EXPECT_TRUE(fs::exists(unit));
  EXPECT_EQ(stored_state().open_at_login, std::optional<bool>(true)) << "the unit is enabled";
}

// Sign-in against oidc-provider, a server we did not write, with the browser shim playing the browser.
TEST_F(CliBlackBox, PathInstallLinksTheRunningProgramOnlyWithConsent) {
  const fs::path link = home_ / ".local" / "bin" / "quillory";
  auto refused = run(DESKTOP, {"path-install"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: path-install writes ~/.local/bin/quillory; pass --yes to consent\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

  // The hint names the link just made, not the program that made it.
  auto linked = run(DESKTOP, {"path-install", "--yes"});
  ASSERT_EQ(linked.status, 0) << linked.err;
  const std::string target = fs::canonical(DESKTOP).string();
  EXPECT_EQ(linked.out, "Installed " + link.string() + " → " + target +
                            "\nEnsure ~/.local/bin is on PATH, then run `quillory whoami`.\n");
  EXPECT_EQ(fs::canonical(link).string(), target);

  // A link to a Quillory program, even one since moved away, is the product's own and is replaced.
  fs::remove(link);
  fs::create_symlink(dir_.path() / "old" / "quillory-desktop", link);
  auto relinked = run(STANDALONE, {"path-install", "--yes"});
  ASSERT_EQ(relinked.status, 0) << relinked.err;
  EXPECT_EQ(fs::canonical(link), fs::canonical(STANDALONE));

  // Anything else there is the user's own: refused with one line naming it, and kept.
  const fs::path other = dir_.path() / "their-tool";
  std::ofstream(other) << "#!/bin/sh\n";
  struct Case {
    std::string what;
    std::function<void()> make;
    std::function<void()> expect_kept;
  };
  const Case cases[] = {
      {"a file", [&] { std::ofstream(link) << "mine"; },
       [&] { EXPECT_EQ(test_support::read_file(link), "mine"); }},
      {"a link to another program", [&] { fs::create_symlink(other, link); },
       [&] { EXPECT_EQ(fs::read_symlink(link), other); }},
      {"a dangling link to another program", [&] { fs::create_symlink(dir_.path() / "gone", link); },
       [&] { EXPECT_EQ(fs::read_symlink(link), dir_.path() / "gone"); }},
  };
  for (const auto& c : cases) {
    fs::remove(link);
    c.make();
    auto kept = run(STANDALONE, {"path-install", "--yes", "--name", "quillory"});
    EXPECT_EQ(kept.status, 1) << c.what;
    EXPECT_EQ(kept.err, "error: refusing to replace " + link.string() +
                            ": not a link to a Quillory program; move it away first, then run path-install "
                            "again\n")
        << c.what;
    EXPECT_EQ(kept.out, "") << c.what;
    c.expect_kept();
  }
}

TEST_F(CliBlackBox, LoginAndLogoutAgainstAnIndependentServer) {
  if (!has_keyring()) GTEST_SKIP() << "no D-Bus session with a Secret Service";
  const fs::path peers = SOURCE_DIR / "testing" / "peers";
  if (!fs::exists(peers / "node_modules" / "oidc-provider")) GTEST_SKIP() << "run npm ci in testing/peers";
  auto server = process::Child::spawn(
      {.program = "node", .args = {"oauth_server.mjs"}, .cwd = peers, .err = process::Stdio::Null});
  ASSERT_TRUE(server) << server.error().text;
  const std::string port = test_support::read_first_line(server->stdout_fd(), std::chrono::seconds(30));
  ASSERT_NE(port.find('\n'), std::string::npos);
  const std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(port));
  const fs::path browser_log = dir_.path() / "browser.log";
  const Env browser{{"BROWSER", (SOURCE_DIR / "testing" / "shims" / "xdg-open").string()},
                    {"QUILLORY_BROWSER_SHIM_LOG", browser_log.string()}};

  auto bad = run(STANDALONE, {"login", "--force-register", "--x"}, browser);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: unknown login flag \"--x\"\n");

  auto login = run(STANDALONE, {"login", "--base-url", base + "/"}, browser);
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_THAT(login.out, HasSubstr("Logged in to " + base + "\nState: " + (state_ / "state.json").string() +
                                   "\nRun `quillory whoami` to confirm.\n"));
  auto signed_in = stored_state();
  EXPECT_FALSE(signed_in.access_token.empty());
  EXPECT_FALSE(signed_in.client_id.empty());
  const std::string file = test_support::read_file(state_ / "state.json");
  EXPECT_THAT(file, Not(HasSubstr(signed_in.access_token)));
  EXPECT_THAT(file, Not(HasSubstr(signed_in.refresh_token)));
  expect_no_token_in(login.out + login.err + test_support::read_file(browser_log));

  auto again = run(STANDALONE, {"login", "--force-register", "--x"}, browser);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(stored_state().client_id, signed_in.client_id) << "a bad word stops login before it acts";

  ASSERT_TRUE(config::merge_runtime_id("rt-kept"));
  auto logout = run(STANDALONE, {"logout"});
  ASSERT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out, "Logged out (tokens cleared).\n");
  auto after = stored_state();
  EXPECT_EQ(after.access_token, "");
  EXPECT_EQ(after.refresh_token, "");
  EXPECT_EQ(after.runtime_id, "rt-kept");
  server->kill_group(SIGKILL);
}

// The document commands against an MCP server we did not write (the official TypeScript SDK), answering
// with plain JSON and with an event stream; the parameter is that form.
class DocCommandsAgainstPeer : public CliBlackBox, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    CliBlackBox::SetUp();
    if (!has_keyring()) GTEST_SKIP() << "no D-Bus session with a Secret Service";
    const fs::path peers = SOURCE_DIR / "testing" / "peers";
    if (!fs::exists(peers / "node_modules" / "@modelcontextprotocol" / "sdk"))
      GTEST_SKIP() << "run npm ci in testing/peers";
    auto server = process::Child::spawn({.program = "node",
                                         .args = {"mcp_server.mjs", GetParam(), std::string(TOKEN)},
                                         .cwd = peers,
                                         .err = process::Stdio::Null});
    ASSERT_TRUE(server) << server.error().text;
    server_.emplace(std::move(*server));
    const std::string line = test_support::read_first_line(server_->stdout_fd(), std::chrono::seconds(30));
    ASSERT_TRUE(line.starts_with("listening ") && line.ends_with("\n")) << line;
    // Signed in to the peer as `login` would leave it; the peer's bearer is the access token.
    config::State s;
    s.base_url = "http://127.0.0.1:" + std::to_string(std::stoi(line.substr(10)));
    s.client_id = "peer-client";
    s.access_token = std::string(TOKEN);
    s.refresh_token = "peer-refresh-token";
    s.token_type = "Bearer";
    s.expires_at = datetime::now() + std::chrono::hours(1);
    ASSERT_TRUE(config::merge_auth_session(s));
    tokens_ = {std::string(TOKEN), s.refresh_token};
  }

  void TearDown() override {
    if (server_) server_->kill_group(SIGKILL);
    CliBlackBox::TearDown();
  }

  // The arguments of every tools/call of that tool the peer has seen, read through its `history` tool.
  std::vector<nlohmann::json> sent_to(std::string_view tool) {
    auto history = run(STANDALONE, {"call", "history"});
    EXPECT_EQ(history.status, 0) << history.err;
    std::vector<nlohmann::json> sent;
    const auto entries = nlohmann::json::parse(history.out, nullptr, false);
    for (const auto& entry : entries)
      if (entry.value("method", nlohmann::json()) == "tools/call" && entry["params"]["name"] == tool)
        sent.push_back(entry["params"]["arguments"]);
    return sent;
  }

  static constexpr std::string_view TOKEN = "peer-doc-token";
  std::optional<process::Child> server_;
};

TEST_P(DocCommandsAgainstPeer, ListsToolsChecksIdentityAndPrintsAnswers) {
  auto tools = run(STANDALONE, {"tools"});
  ASSERT_EQ(tools.status, 0) << tools.err;
  std::vector<std::string> names;
  const auto listed = nlohmann::json::parse(tools.out);
  for (const auto& tool : listed["tools"]) names.push_back(tool["name"]);
  EXPECT_THAT(names, ::testing::IsSupersetOf({"echo", "history", "list_documents", "update_document"}));

  auto whoami = run(DESKTOP, {"whoami"});
  ASSERT_EQ(whoami.status, 0) << whoami.err;
  const auto lines = lines_of(whoami.out);
  ASSERT_GE(lines.size(), 3u) << whoami.out;
  EXPECT_EQ(lines.front(), "initialize:");
  EXPECT_THAT(whoami.out, HasSubstr("\"name\": \"quillory-peer-mcp\""));
  EXPECT_EQ(lines.back(),
            "tools (16): echo, history, get_document_catalog, list_documents, get_document, "
            "update_document, publish_document, get_document_component, list_document_comments, "
            "get_document_comment_thread, list_document_versions, get_document_version, "
            "share_document, list_document_collaborators, revoke_document_access, open_document");

  auto null = run(STANDALONE, {"docs", "get", "--document-id", "null"});
  EXPECT_EQ(null.status, 0) << null.err;
  EXPECT_EQ(null.out, "null\n");
  auto text = run(STANDALONE, {"docs", "get", "--document-id", "text"});
  EXPECT_EQ(text.out, "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
  auto missing = run(STANDALONE, {"docs", "get", "--document-id", "missing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "\"not found\"\nerror: tool get_document returned isError\n");

  auto usage = run(STANDALONE, {"docs"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "error: usage: quillory docs <list|get|update|publish|…> (see quillory help)\n");
  auto help = run(DESKTOP, {"docs", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(lines_of(help.out).size(), 40u);
  EXPECT_THAT(help.out, StartsWith("quillory-desktop — document commands (MCP parity)\n"));
  expect_no_token_in(tools.out + tools.err + whoami.out + whoami.err + missing.err + null.out);
}

TEST_P(DocCommandsAgainstPeer, UpdateReadsMarkdownFromStandardInputAndRecordsTheSession) {
  auto update = process::run({.program = STANDALONE.string(),
                              .args = {"docs", "update", "--document-id", "doc-1", "--base-version-id", "v1",
                                       "--summary", "s", "--idempotency-key", "k1", "--markdown-file", "-"},
                              .env = child_env({}),
                              .cwd = dir_.path()},
                             std::chrono::seconds(90), "# Heading\n\nbody é\n");
  ASSERT_TRUE(update) << update.error().text;
  ASSERT_EQ(update->status, 0) << update->err;
  EXPECT_EQ(nlohmann::json::parse(update->out)["markdown"], "# Heading\n\nbody é\n");

  const auto sent = sent_to("update_document");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["authoring_session"],
            nlohmann::json::parse(R"({"depth":"rebuild_with_resources","harness_family":"quillory_cli",
                                      "mcp":["quillory"],"session_handle":"cli-k1"})"));
  EXPECT_EQ(sent[0]["idempotency_key"], "k1");
  const std::string store = test_support::read_file(state_ / "document_sessions.json");
  EXPECT_THAT(store, HasSubstr("\"doc-1\""));
  EXPECT_THAT(store, HasSubstr("\"cli-k1\""));
  expect_no_token_in(update->out + update->err + store);
}

INSTANTIATE_TEST_SUITE_P(Replies, DocCommandsAgainstPeer, ::testing::Values("json", "sse"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quillory
