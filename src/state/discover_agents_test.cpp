/*
 * Pins the exact refusal texts, the order of the checks, the JSON form of both records and the
 * defaults of the probe options. Most tests walk a table of inputs and print the failing input or
 * its label. Texts are compared whole, so a changed word, key order or error column fails here.
 * Records are compared with their defaulted equality, which covers every field at once.
 */
#include "state/discover_agents.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/text.h"

namespace quillory::discover {
namespace {

using Refusal = std::optional<std::string>;
// Kept as views, so the tables wrap them in std::string: an optional string is not implicitly
// built from a string_view.
constexpr std::string_view RELATIVE = "relative multi-component paths are not allowed; use absolute path";
constexpr std::string_view META = "command must not contain shell metacharacters";
constexpr std::string_view DOTS = "command must not contain '..' path segments";

// Covers the three accepted shapes and each kind of refusal. Where an input breaks two rules, the
// expected text shows which check runs first.
TEST(ValidateCommandToken, AcceptsAbsoluteDriveAndBareNamesOnly) {
  struct Case {
    std::string_view command;
    Refusal want;
  };
  for (const auto& [command, want] : {
           Case{"/usr/local/bin/agent", {}}, Case{"agent", {}},
           Case{"  /opt/agent  ", {}},  // checked trimmed
           Case{"C:/Tools/agent.exe", {}},
           Case{"x:/tools/agent", {}},  // the drive letter itself is not looked at
           Case{"1:/agent", {}},
           // The backslash is a shell metacharacter before it is a separator.
           Case{"C:\\Tools\\agent.exe", std::string(META)}, Case{"/opt/./agent", {}},
           Case{"/opt/.../agent", {}}, Case{"my agent", {}},  // a blank is not a shell metacharacter here
           Case{"", "command must not be empty"}, Case{" \t\n ", "command must not be empty"},
           Case{"\u00a0", "command must not be empty"},  // Unicode white space counts
           Case{"./agent", std::string(RELATIVE)}, Case{"bin/agent", std::string(RELATIVE)},
           Case{"~/bin/agent", std::string(RELATIVE)}, Case{"C:agent/x", std::string(RELATIVE)},
           Case{"C:", {}},  // no separator at all: a bare name
           Case{"/opt/../etc/agent", std::string(DOTS)}, Case{"..", std::string(DOTS)},
           Case{"C:/a/../b", std::string(DOTS)}, Case{"../agent", std::string(DOTS)},
           Case{"/opt/agent/..", std::string(DOTS)}, Case{"agent && rm -rf /", std::string(META)},
           Case{"/../a;b", std::string(META)},  // metacharacters are checked before segments
       })
    EXPECT_EQ(validate_command_token(command), want) << command;
}

// Tests the set from both sides: each member alone is enough for a refusal, and a sample of other
// punctuation, blanks and non-ASCII text passes both validators.
TEST(ValidateTokens, RefuseEachOfTheFourteenMetacharactersAndNothingElse) {
  for (char c : std::string_view("|&;<>()$`\\\"'\n\r")) {
    std::string arg = std::string("--x=a") + c + "b";
    // The character sits between two letters because the command is trimmed before it is checked:
    // a newline at the very end would be cut off and "/opt/a" would pass. The failure message
    // prints the character's code, since a line break would not be readable.
    EXPECT_EQ(validate_command_token("/opt/a" + std::string(1, c) + "b"), META) << int(c);
    EXPECT_EQ(validate_arg_token(arg),
              "invalid acp arg " + text::quoted(arg) + ": shell metacharacters not allowed")
        << int(c);
  }
  for (std::string_view arg : {"", " ", "--model=gpt 5", "*?~#!{}%=\t", "caf\u00e9 \u2603"}) {
    EXPECT_EQ(validate_arg_token(arg), std::nullopt) << arg;
    // The closing "x" keeps a trailing blank or tab inside the command, so trimming cannot remove
    // what is being tested. The empty argument gives "/opt/x".
    EXPECT_EQ(validate_command_token("/opt/" + std::string(arg) + "x"), std::nullopt) << arg;
  }
}

// Unlike a command, an argument is not trimmed, so the blanks around "a;b" show up in the text.
// Quotes and line breaks appear escaped, which keeps the refusal on one line.
TEST(ValidateArgToken, ShowsTheArgumentQuotedAndUntrimmed) {
  EXPECT_EQ(validate_arg_token(" a;b "), "invalid acp arg \" a;b \": shell metacharacters not allowed");
  EXPECT_EQ(validate_arg_token("$HOME"), "invalid acp arg \"$HOME\": shell metacharacters not allowed");
  EXPECT_EQ(validate_arg_token("say \"hi\"\n"),
            "invalid acp arg \"say \\\"hi\\\"\\n\": shell metacharacters not allowed");
}

// A record that passes every check, with an id using both cases, a digit, an underscore and a
// hyphen. Tests alter a copy, so a refusal comes from the altered field alone.
UserAgentSpec good_spec() {
  return {.id = "my_Agent-2", .name = "Mine", .command = "/opt/bin/agent", .acp_args = {"--acp", "--mode=x"}};
}

// Cases with two faults fix the order: with id and name both empty the id is reported, and
// "gemini_cli" with an empty name reports the collision. The comparison with built-in ids is
// case-sensitive, so "Codex" is accepted.
TEST(ValidateUserSpec, ChecksInOrderAndReturnsTheFirstRefusal) {
  struct Case {
    std::string_view what;
    std::function<void(UserAgentSpec&)> change;
    Refusal want;
  };
  const Case cases[] = {
      {"valid", [](UserAgentSpec&) {}, {}},
      {"empty id and name", [](UserAgentSpec& s) { s.id = "", s.name = ""; }, "id required"},
      {"blank id", [](UserAgentSpec& s) { s.id = "  "; }, "id required"},
      {"id with blanks around", [](UserAgentSpec& s) { s.id = " mine "; },
       "id must be alphanumeric, underscore, or hyphen"},
      {"id with a dot", [](UserAgentSpec& s) { s.id = "a.b"; },
       "id must be alphanumeric, underscore, or hyphen"},
      {"non-ASCII id", [](UserAgentSpec& s) { s.id = "caf\u00e9"; },
       "id must be alphanumeric, underscore, or hyphen"},
      {"built-in id", [](UserAgentSpec& s) { s.id = "codex"; },
       "id \"codex\" collides with a built-in harness; use an override instead"},
      {"built-in id before empty name", [](UserAgentSpec& s) { s.id = "gemini_cli", s.name = ""; },
       "id \"gemini_cli\" collides with a built-in harness; use an override instead"},
      {"built-in id in other case", [](UserAgentSpec& s) { s.id = "Codex"; }, {}},
      {"blank name", [](UserAgentSpec& s) { s.name = " \t"; }, "name required"},
      {"relative command", [](UserAgentSpec& s) { s.command = "bin/agent"; }, std::string(RELATIVE)},
      {"empty command", [](UserAgentSpec& s) { s.command = ""; }, "command must not be empty"},
      {"second bad arg",
       [](UserAgentSpec& s) {
         // Two arguments are bad, and only the earlier one, "a|b", is reported because the loop
         // returns at once.
         s.acp_args = {"ok", "a|b", "c;d"};
       },
       "invalid acp arg \"a|b\": shell metacharacters not allowed"},
      {"fields not checked", [](UserAgentSpec& s) { s.enabled = false, s.auth_hint = "$(x)"; }, {}},
  };
  for (const auto& c : cases) {
    UserAgentSpec spec = good_spec();
    c.change(spec);
    // Taken after the change and before the check, so the comparison below would reveal a
    // validator that trimmed or altered the record.
    UserAgentSpec before = spec;
    EXPECT_EQ(validate_user_spec(spec), c.want) << c.what;
    EXPECT_EQ(spec, before) << c.what;
  }
}

TEST(TrimForStorage, StoresTheCommandAsItWasChecked) {
  UserAgentSpec spec = good_spec();
  spec.command = " \t/opt/x \n";
  spec.name = " Mine ";
  spec.acp_args = {" a "};
  // Passes with the blanks still in place, because the validator trims its own view; the record
  // changes only in the next call.
  ASSERT_EQ(validate_user_spec(spec), std::nullopt);
  trim_for_storage(spec);
  EXPECT_EQ(spec.command, "/opt/x");
  EXPECT_EQ(spec.name, " Mine ");
  EXPECT_EQ(spec.acp_args, std::vector<std::string>{" a "});  // arguments are checked as given

  AgentOverride over{.command = "  codex-acp "};
  trim_for_storage(over);
  EXPECT_EQ(over.command, "codex-acp");
  // An absent command has to stay absent: turning it into an empty text would make it count as a
  // change to the harness.
  AgentOverride none;
  trim_for_storage(none);
  EXPECT_EQ(none, AgentOverride{});
}

TEST(UserAgentSpecJson, DefaultsOnReadAndFixedKeysOnWrite) {
  auto bare = json::decode<UserAgentSpec>(R"({"id":"a","name":"A","command":"agent","extra":[1]})");
  ASSERT_TRUE(bare) << bare.error().text;
  // The unknown key "extra" is skipped, and the missing optional keys leave an empty list and both
  // flags true.
  EXPECT_EQ(*bare, (UserAgentSpec{.id = "a", .name = "A", .command = "agent"}));
  EXPECT_EQ(
      to_json(*bare).dump(),
      R"({"id":"a","name":"A","command":"agent","acp_args":[],"enabled":true,"supports_session_mcp":true})");

  // Each field differs from its default, both flags being false, so a key lost in writing or
  // reading would break the round trip below.
  UserAgentSpec full{.id = "b",
                     .name = "B",
                     .command = "/b",
                     .acp_args = {"--acp"},
                     .enabled = false,
                     .supports_session_mcp = false,
                     .auth_hint = "run b login"};
  EXPECT_EQ(
      to_json(full).dump(),
      R"({"id":"b","name":"B","command":"/b","acp_args":["--acp"],"enabled":false,"supports_session_mcp":false,"auth_hint":"run b login"})");
  auto back = json::decode<UserAgentSpec>(to_json(full).dump());
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, full);
}

// The columns point at where reading stopped. A missing field is noticed at the closing brace,
// column 21 in the first case; a duplicate is noticed at the end of the repeated key, column 39,
// before its value is read.
TEST(UserAgentSpecJson, UnreadableRecords) {
  struct Case {
    std::string_view text, want;
  };
  for (auto [text, want] : {
           Case{R"({"id":"a","name":"A"})", "missing field `command` at line 1 column 21"},
           Case{R"({"id":"a","name":"A","command":"x","id":"b"})",
                "duplicate field `id` at line 1 column 39"},
           Case{R"({"id":"a","name":"A","command":"x","enabled":null})",
                "invalid type: null, expected a boolean at line 1 column 49"},
           Case{R"({"id":"a","name":"A","command":"x","acp_args":null})",
                "invalid type: null, expected a sequence at line 1 column 50"},
           Case{R"("a")", "invalid type: string \"a\", expected struct UserAgentSpec at line 1 column 3"},
       }) {
    auto got = json::decode<UserAgentSpec>(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text, want) << text;
  }
}

TEST(AgentOverrideJson, OnlySetFieldsAreWrittenAndNullIsAbsent) {
  EXPECT_EQ(to_json(AgentOverride{}).dump(), "{}");
  // Presence decides what is written, not the value: false and an empty list are both set, so both
  // appear.
  EXPECT_EQ(to_json(AgentOverride{.enabled = false, .command = "/x", .acp_args = std::vector<std::string>{}})
                .dump(),
            R"({"enabled":false,"command":"/x","acp_args":[]})");
  EXPECT_EQ(to_json(AgentOverride{.acp_args = std::vector<std::string>{"a"}}).dump(),
            R"({"acp_args":["a"]})");

  auto empty = json::decode<AgentOverride>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, AgentOverride{});
  // Null is accepted here, while the same null in a UserAgentSpec is an error, because these
  // fields are optional values.
  auto nulls = json::decode<AgentOverride>(R"({"enabled":null,"command":null,"acp_args":null,"other":1})");
  ASSERT_TRUE(nulls) << nulls.error().text;
  EXPECT_EQ(*nulls, AgentOverride{});
  auto set = json::decode<AgentOverride>(R"({"acp_args":["x"],"enabled":true})");
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (AgentOverride{.enabled = true, .acp_args = std::vector<std::string>{"x"}}));

  // A repeated key is refused rather than letting the later value win; column 24 is the end of the
  // second "command".
  auto twice = json::decode<AgentOverride>(R"({"command":"a","command":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text, "duplicate field `command` at line 1 column 24");
  auto wrong = json::decode<AgentOverride>("[1]");
  ASSERT_FALSE(wrong);
  auto list = json::decode<AgentOverride>("true");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text,
            "invalid type: boolean `true`, expected struct AgentOverride at line 1 column 4");
}

TEST(OptionsFromPrefs, CopiesBothInputsAndLeavesTheRestAtDefaults) {
  Options defaults;
  // DEFAULT_OS is chosen at compile time, so this is the value of a Linux build.
  EXPECT_EQ(defaults.os, "linux");
  EXPECT_EQ(defaults.acp_timeout, std::chrono::seconds(2));
  EXPECT_FALSE(defaults.probe_acp);
  EXPECT_FALSE(defaults.home);
  // An unset std::function converts to false, so this holds only while none of the four callbacks
  // has a target.
  EXPECT_FALSE(defaults.resolve_command || defaults.dir_exists || defaults.entry_probe ||
               defaults.initialize_probe);

  Options none = options_from_prefs({}, {});
  EXPECT_EQ(none.os, defaults.os);
  EXPECT_TRUE(none.overrides.empty());
  EXPECT_TRUE(none.user_agents.empty());
  EXPECT_EQ(none.acp_timeout, defaults.acp_timeout);
  EXPECT_FALSE(none.probe_acp);

  // One entry in each input, so the comparisons below cover contents as well as size.
  std::map<std::string, AgentOverride> overrides{{"codex", {.enabled = false}}};
  std::vector<UserAgentSpec> users{good_spec()};
  Options some = options_from_prefs(overrides, users);
  EXPECT_EQ(some.overrides, overrides);
  EXPECT_EQ(some.user_agents, users);
}

}  // namespace
}  // namespace quillory::discover
