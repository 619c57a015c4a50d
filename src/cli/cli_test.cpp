// The parts of the command line that decide without running anything: mode choice, the front end's
// normalisation, error stripping, the boolean reader, the token fingerprint and the help text.
#include "cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/platform_words.h"
#include "base/test_support.h"
#include "build_config.h"
#include "cli/cli_front.h"
#include "cli/doc_cli.h"

namespace quillory::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Words = std::vector<std::string>;

TEST(ModeChoice, DecidesBetweenShellAndCommandLineFromNameAndFirstWord) {
  struct Case {
    std::string invoked;
    Words args;
    bool shell;
    std::string prog;
  };
  const Case cases[] = {
      {"quillory-desktop", {}, true, "quillory-desktop"},
      {"quillory-desktop", {"--at-login"}, true, "quillory-desktop"},
      {"quillory-desktop", {"--at-login", "--at-login"}, true, "quillory-desktop"},
      {"quillory-desktop", {"model-probe"}, true, "quillory-desktop"},
      {"quillory-desktop", {"--version"}, true, "quillory-desktop"},
      {"quillory-desktop", {"-V"}, true, "quillory-desktop"},
      {"quillory-desktop", {"Status"}, true, "quillory-desktop"},
      {"quillory-desktop", {"dev", "model-probe"}, false, "quillory-desktop"},
      {"quillory-desktop", {"--at-login", "status"}, false, "quillory-desktop"},
      {"quillory-desktop", {"whoami"}, false, "quillory-desktop"},
      {"quillory-desktop", {"acp-probe"}, false, "quillory-desktop"},
      {"quillory", {}, false, "quillory"},
      {"quillory", {"--at-login"}, false, "quillory"},
      {"quillory.exe", {"anything"}, false, "quillory"},
      {"Quillory", {"status"}, false, "quillory-desktop"},
      {"Quillory", {}, true, "quillory-desktop"},
      {"", {}, true, "quillory-desktop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_launch_tray(c.invoked, c.args), c.shell)
        << c.invoked << " " << testing::PrintToString(c.args);
    EXPECT_EQ(prog_for_invocation(c.invoked), c.prog) << c.invoked;
  }
}

TEST(ModeChoice, InvocationNameIsTheLastComponentAsReceived) {
  EXPECT_EQ(invocation_name("/home/u/.local/bin/quillory"), "quillory");
  EXPECT_EQ(invocation_name("quillory.exe"), "quillory.exe");
  EXPECT_EQ(invocation_name("./bin/"), "bin");
  EXPECT_EQ(invocation_name(""), "");
  EXPECT_EQ(invocation_name(nullptr), "");
}

TEST(FrontEnd, NormalisesItsFourCommandsAndLetsEverythingElseThrough) {
  using Kind = cli_front::Outcome::Kind;
  struct Case {
    Words args;
    Kind kind;
    Words run;  // the list handed on when kind is Run
  };
  const Case cases[] = {
      {{}, Kind::FallThrough, {}},
      {{"--help"}, Kind::FallThrough, {}},
      {{"-h"}, Kind::FallThrough, {}},
      {{"version"}, Kind::Run, {"version"}},
      {{"version", "--x"}, Kind::FallThrough, {}},
      {{"version", "extra"}, Kind::FallThrough, {}},
      {{"status"}, Kind::Run, {"status"}},
      {{"status", "now", "--verbose"}, Kind::FallThrough, {}},
      {{"stop"}, Kind::Run, {"stop"}},
      {{"config"}, Kind::Run, {"config", "get"}},
      {{"config", "get"}, Kind::Run, {"config", "get"}},
      {{"config", "get", "extra"}, Kind::FallThrough, {}},
      {{"config", "list"}, Kind::FallThrough, {}},
      {{"config", "set", "a=1", "b=2"}, Kind::Run, {"config", "set", "a=1", "b=2"}},
      {{"help", "status"}, Kind::FallThrough, {}},
      {{"login", "--help"}, Kind::FallThrough, {}},
      {{"whoami", "--help"}, Kind::FallThrough, {}},
      {{"--at-login", "status"}, Kind::FallThrough, {}},
      {{"--version"}, Kind::FallThrough, {}},
      {{"-V"}, Kind::FallThrough, {}},
      {{"Status"}, Kind::FallThrough, {}},
  };
  for (const auto& c : cases) {
    const auto outcome = cli_front::try_run("quillory", c.args);
    EXPECT_EQ(outcome.kind, c.kind) << testing::PrintToString(c.args) << " " << outcome.text;
    if (c.kind == Kind::Run) {
      EXPECT_EQ(outcome.args, c.run) << testing::PrintToString(c.args);
    }
  }
}

TEST(FrontEnd, RendersHelpForTheCommandWhoseFlagWasGiven) {
  using Kind = cli_front::Outcome::Kind;
  const auto long_root = cli_front::try_run("quillory-desktop", Words{"--help", "status"});
  ASSERT_EQ(long_root.kind, Kind::Help);
  EXPECT_THAT(long_root.text, HasSubstr("Quillory CLI (documents + local agent runtime)"));
  EXPECT_THAT(long_root.text, HasSubstr("--version"));  // the long description explains its absence
  EXPECT_THAT(long_root.text, HasSubstr("quillory-desktop"));
  for (const char* sub : {"version", "status", "stop", "config"}) EXPECT_THAT(long_root.text, HasSubstr(sub));

  const auto short_root = cli_front::try_run("quillory-desktop", Words{"-h", "status"});
  ASSERT_EQ(short_root.kind, Kind::Help);
  EXPECT_THAT(short_root.text, HasSubstr("Quillory CLI (documents + local agent runtime)"));
  EXPECT_THAT(short_root.text, Not(HasSubstr("--version")));

  const auto status = cli_front::try_run("quillory", Words{"status", "--help"});
  ASSERT_EQ(status.kind, Kind::Help);
  EXPECT_THAT(status.text, HasSubstr("Show local daemon / account status"));
  EXPECT_THAT(status.text, Not(HasSubstr("Stop the local daemon")));

  const auto set = cli_front::try_run("quillory", Words{"config", "set", "-h"});
  ASSERT_EQ(set.kind, Kind::Help);
  EXPECT_THAT(set.text, HasSubstr("PAIRS"));
}

TEST(FrontEnd, ConfigSetWithoutPairsIsOnePlainLine) {
  const auto outcome = cli_front::try_run("quillory", Words{"config", "set"});
  ASSERT_EQ(outcome.kind, cli_front::Outcome::Kind::Error);
  EXPECT_FALSE(outcome.text.empty());
  EXPECT_EQ(outcome.text.find('\n'), std::string::npos) << outcome.text;
  EXPECT_EQ(outcome.text.find('\x1b'), std::string::npos) << outcome.text;
  EXPECT_FALSE(outcome.text.starts_with("error")) << outcome.text;
}

TEST(FrontEnd, StripsEscapesAndOneErrorPrefix) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"error: x", "x"},
      {"error:   spaced", "spaced"},
      {"errors x", "errors x"},
      {"error:", ""},
      {"error:x", "x"},
      {"a\x1b[31mb", "ab"},
      {"\x1b[1;31merror:\x1b[0m missing PAIRS\n", "missing PAIRS"},
      {"a\x1b]8;;http://x\x07link\x1b]8;;\x1b\\b", "alinkb"},
      {"cut \x1b[12", "cut"},
      {"cut \x1b]title", "cut"},
      {"a\x1bZb", "aZb"},
      {"a\x1b\x1b[0mb", "ab"},
      {"tail\x1b", "tail"},
      {"  error: both  ", "both"},
      {"ERROR: upper", "ERROR: upper"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_front::strip_parser_error_prefix(c.in), c.want) << c.in;
}

TEST(ParseBool, AcceptsTheEightWordsInAnyCaseAndNothingElse) {
  struct Case {
    std::string in;
    std::optional<bool> want;
  };
  const Case cases[] = {{"1", true},   {"on", true},   {"YES", true},    {"True", true}, {"0", false},
                        {"no", false}, {"OFF", false}, {"false", false}, {"maybe", {}},  {" true", {}},
                        {"true ", {}}, {"", {}},       {"2", {}},        {"y", {}}};
  for (const auto& c : cases) {
    auto got = parse_bool(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
    }
  }
  EXPECT_EQ(parse_bool("MayBe").error(), "invalid bool \"maybe\"");
  EXPECT_EQ(parse_bool("\x1b").error(), "invalid bool \"\\u{1b}\"");
}

TEST(TokenFingerprint, HidesTheTokenAndTellsTokensWithACommonPrefixApart) {
  EXPECT_EQ(token_fingerprint(""), "(none)");
  // Two JWTs with the same header: equal first characters, different fingerprints.
  const std::string a = "eyJhbGciOiJSUzI1NiJ9.payload-one.sig";
  const std::string b = "eyJhbGciOiJSUzI1NiJ9.payload-two.sig";
  EXPECT_NE(token_fingerprint(a), token_fingerprint(b));
  EXPECT_EQ(token_fingerprint(a), token_fingerprint(a));
  EXPECT_THAT(token_fingerprint(a), ::testing::MatchesRegex("sha256:[0-9a-f]{12}…\\(len=36\\)"));
  EXPECT_THAT(token_fingerprint(a), Not(HasSubstr("eyJ")));
}

TEST(HostnameLabel, PrefersUserThenUsernameAndSkipsInvalidText) {
  struct Case {
    std::optional<std::string> user, username;
    std::string prefix;  // before the host
  };
  const Case cases[] = {
      {"ann", "bob", "ann@"}, {std::nullopt, "bob", "bob@"},    {"\xff", "bob", "bob@"},
      {"", "bob", ""},        {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    test_support::EnvOverrides env;
    env.assign("USER", c.user);
    env.assign("USERNAME", c.username);
    env.set("HOSTNAME", "box");
    env.unset("COMPUTERNAME");
    EXPECT_EQ(hostname_label(), c.prefix + "box") << c.user.value_or("(unset)");
  }
}

TEST(Help, IsSeventyFourLinesWithTheProgramAndTheBuildAddresses) {
  const std::string help = help_text("quillory");
  std::vector<std::string> lines;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 74u);
  ASSERT_TRUE(help.ends_with(".\n"));
  EXPECT_EQ(lines[0], "quillory — Quillory CLI (documents + local agent runtime)");
  EXPECT_EQ(lines[9], "Documents (MCP parity over OAuth — same tools as " +
                          std::string(build::DEFAULT_BASE_URL) + "/mcp):");
  EXPECT_EQ(lines[12], "  quillory docs list|get|update|publish|…   # see: quillory docs help");
  EXPECT_EQ(lines[13], "  quillory call <tool> --args '{…}'");
  EXPECT_EQ(lines[26], "  quillory update [--yes] [--check-only]   # self-update from 127.0.0.1 feed");
  EXPECT_EQ(lines[32], "  curl -fsSL " + std::string(build::FEED_BASE) + "/install.sh | bash");
  EXPECT_EQ(lines[61], "  base_url=" + std::string(build::DEFAULT_BASE_URL));
  EXPECT_EQ(lines[73],
            platform_words::adapt_fixed(
                "The macOS menu-bar app is the same binary launched with no args (Quillory Desktop)."));
  EXPECT_THAT(help_text("quillory-desktop"), HasSubstr("  quillory-desktop agent profile unpublish <id>\n"));
}

TEST(Dispatcher, UnknownWordsAreOneQuotedError) {
  const Program program{.name = "quillory-desktop"};
  struct Case {
    std::string word, want;
  };
  const Case cases[] = {
      {"Status", "unknown command \"Status\" (try: quillory-desktop help)"},
      {"--at-login", "unknown command \"--at-login\" (try: quillory-desktop help)"},
      {"model-probe", "unknown command \"model-probe\" (try: quillory-desktop help)"},
      {"a\nb", "unknown command \"a\\nb\" (try: quillory-desktop help)"},
  };
  for (const auto& c : cases) {
    auto result = run(program, Words{c.word, "x"});
    ASSERT_FALSE(result) << c.word;
    EXPECT_EQ(result.error(), c.want);
  }
}

TEST(DocWords, AreExactlyTheSix) {
  for (const char* w : {"docs", "call", "tools", "whoami", "catalog", "path-install"})
    EXPECT_TRUE(doc_cli::is_desktop_doc_command_name(w)) << w;
  for (const char* w : {"Docs", "doc", "", "path_install"})
    EXPECT_FALSE(doc_cli::is_desktop_doc_command_name(w)) << w;
}

}  // namespace
}  // namespace quillory::cli
