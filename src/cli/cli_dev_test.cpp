// The developer commands in process: their dispatcher and help, the poll-interval reader, discover, and
// enqueue against the stand-in cloud. The foreground worker runs as a program in the black-box tests.
#include "cli/cli_dev.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/cli_agent_test_support.h"
#include "state/config.h"
#include "testing/fake_cloud.h"
#include "testing/worker_host/signed_in_state.h"

namespace quillory::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_support::lines_of;
using testing_support::Ran;
using testing_support::Words;

TEST(ParseDuration, ReadsMillisecondsMinutesSecondsAndRefusesTheRest) {
  struct Case {
    std::string_view in;
    std::optional<std::chrono::milliseconds> want;
    std::string error;
  };
  const Case cases[] = {
      {"500ms", 500ms, ""},
      {"2m", 120s, ""},
      {"7s", 7s, ""},
      {"7", 7s, ""},
      {"+7s", 7s, ""},
      {"0", 0ms, ""},
      {"5h", {}, "poll: invalid digit found in string"},
      {"-1", {}, "poll: invalid digit found in string"},
      {"+", {}, "poll: invalid digit found in string"},
      {"+ms", {}, "poll: invalid digit found in string"},
      {"1.5s", {}, "poll: invalid digit found in string"},
      {" 7", {}, "poll: invalid digit found in string"},
      {"++7", {}, "poll: invalid digit found in string"},
      {"ms", {}, "poll: cannot parse integer from empty string"},
      {"", {}, "poll: cannot parse integer from empty string"},
      {"18446744073709551615ms", {}, ""},
      {"18446744073709551616ms", {}, "poll: number too large to fit in target type"},
      {"18446744073709551615m", {}, "poll: number too large to fit in target type"},
      {"18446744073709551615", {}, "poll: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    const auto got = parse_duration(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), c.error) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error();
      if (c.want) {
        EXPECT_EQ(got->count(), static_cast<std::uint64_t>(c.want->count())) << c.in;
      }
    }
  }
  EXPECT_EQ(parse_duration("18446744073709551615ms")->count(), UINT64_MAX);
}

class DevCommand : public testing_support::AgentMachine {
 protected:
  Ran dev(const Words& words, std::string_view prog = "quillory") {
    return capture([&] { return run_dev(prog, words); });
  }
};

TEST_F(DevCommand, HelpAndUnknownWords) {
  for (const Words& words : {Words{}, Words{"help"}, Words{"-h"}, Words{"--help"}}) {
    const auto ran = dev(words, "quillory-desktop");
    ASSERT_TRUE(ran.result);
    EXPECT_EQ(ran.out, dev_help_text("quillory-desktop"));
  }
  const auto help = lines_of(dev_help_text("quillory"));
  ASSERT_EQ(help.size(), 14u);
  EXPECT_EQ(help[0], "quillory — dev / dogfood commands");
  EXPECT_EQ(help[5], "  quillory dev acp-probe [--agent grok|cmd...] [--prompt TEXT] [--cwd DIR]");
  EXPECT_EQ(help[13], "  quillory dev refresh");

  EXPECT_EQ(dev({"foo"}).error(), "unknown dev command \"foo\" (try: quillory dev help)");
  EXPECT_EQ(dev({"Worker"}, "quillory-desktop").error(),
            "unknown dev command \"Worker\" (try: quillory-desktop dev help)");
  // Flags are read before anything is loaded: a signed-out machine still gets the flag's own error.
  EXPECT_EQ(dev({"worker", "--poll"}).error(), "--poll requires a duration");
  EXPECT_EQ(dev({"worker", "--poll", "5h"}).error(), "poll: invalid digit found in string");
  EXPECT_EQ(dev({"worker", "--bogus"}).error(), "unknown worker flag \"--bogus\"");
  EXPECT_FALSE(fs::exists(state() / "worker.lock"));
}

TEST_F(DevCommand, TheDispatcherReachesTheDeveloperAndAgentCommands) {
  const Program prog{.name = "quillory", .applies_login_item = false};
  auto dispatch = [&](const Words& words) { return capture([&] { return run(prog, words); }); };
  EXPECT_EQ(dispatch({"dev"}).out, dev_help_text("quillory"));
  EXPECT_EQ(dispatch({"worker", "--bogus"}).error(), "unknown worker flag \"--bogus\"");
  EXPECT_EQ(dispatch({"enqueue"}).error(), "--document-id is required");
  EXPECT_EQ(dispatch({"acp-probe", "--cwd"}).error(), "--cwd requires a value");
  EXPECT_EQ(dispatch({"dev", "model-probe", "--x"}).error(), "unknown model-probe flag \"--x\"");
  EXPECT_EQ(dispatch({"model-probe"}).error(), "unknown command \"model-probe\" (try: quillory help)");
  EXPECT_EQ(dispatch({"agent"}).error(),
            "usage: quillory agent list|probe|doctor|setup|install-adapter|set|clear … (see quillory help)");
}

TEST_F(DevCommand, DiscoverPrintsEveryAgentAndStoresTheCache) {
  link("gemini", FAKE_AGENT);
  EXPECT_EQ(dev({"discover", "--json"}).error(), "unknown discover flag \"--json\"");
  const auto ran = dev({"discover"});
  ASSERT_TRUE(ran.result) << ran.error();
  const auto agents = nlohmann::json::parse(ran.out);
  ASSERT_EQ(agents.size(), 4u);
  EXPECT_EQ(agents[3].value("id", ""), "gemini_cli");
  EXPECT_EQ(agents[3].value("status", ""), "ready");
  auto state = config::load();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->agents_cache.size(), 4u);
  EXPECT_TRUE(state->agents_cache_at);
}

class Enqueue : public DevCommand {
 protected:
  std::vector<fake_cloud::LoggedRequest> sent() const {
    return cloud_.requests("POST", "/agent-runtime/v1/tasks");
  }
  fake_cloud::FakeCloud cloud_;
};

TEST_F(Enqueue, RefusesBadFlagsBeforeSigningIn) {
  struct Case {
    Words words;
    std::string error;
  };
  const Case cases[] = {
      {{"enqueue"}, "--document-id is required"},
      {{"enqueue", "--prompt", "hi"}, "--document-id is required"},
      {{"enqueue", "--document-id", ""}, "--document-id is required"},
      {{"enqueue", "--document-id"}, "--document-id requires a value"},
      {{"enqueue", "--document-id", "d", "--prompt"}, "--prompt requires a value"},
      {{"enqueue", "--document-id", "d", "--kind"},
       "--kind requires answer_comment|update_document|create_document|chat"},
      {{"enqueue", "--document-id", "d", "--selection"}, "--selection requires selected text"},
      {{"enqueue", "--document-id", "d", "--selection-component-id"},
       "--selection-component-id requires a value"},
      {{"enqueue", "--document-id", "d", "--selection-anchor-id"}, "--selection-anchor-id requires a value"},
      {{"enqueue", "--document-id", "d", "d2"}, "unknown enqueue flag \"d2\""},
      {{"enqueue", "--document-id", "d", "--kind", "x"},
       "unknown kind \"x\"; use answer_comment|update_document|create_document|chat"},
      // Signed out: the flags pass and sign-in is what fails.
      {{"enqueue", "--document-id", "d"}, "not logged in; run: quillory-desktop login"},
  };
  for (const auto& c : cases) EXPECT_EQ(dev(c.words).error(), c.error) << ::testing::PrintToString(c.words);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Enqueue, SendsThePromptWithTheHeaderLinesTheWorkerReadsBack) {
  ASSERT_TRUE(fake_cloud::sign_in_state(cloud_).stored);
  struct Case {
    Words flags;
    std::string prompt;
  };
  const Case cases[] = {
      {{}, ""},
      {{"--prompt", "  hi  "}, "  hi  "},
      {{"--prompt", " hi ", "--kind", "Reply"}, "QUILLORY_TASK_KIND: answer_comment\nhi"},
      {{"--kind", " chat "}, "QUILLORY_TASK_KIND: chat\n"},
      {{"--selection", "  s  ", "--selection-anchor-id", "a1"},
       "----- BEGIN SELECTION -----\ns\n----- END SELECTION -----\nQUILLORY_SELECTION_ANCHOR_ID: a1\n"},
      {{"--selection", "   ", "--prompt", " p "}, " p "},
      {{"--prompt", "first", "--selection-component-id", " c9 ", "--prompt", " last "},
       "QUILLORY_SELECTION_COMPONENT_ID: c9\nlast"},
  };
  for (const auto& c : cases) {
    cloud_.clear_log();
    Words words{"enqueue", "--document-id", " doc 1 "};
    words.insert(words.end(), c.flags.begin(), c.flags.end());
    const auto ran = dev(words);
    const std::string what = ::testing::PrintToString(c.flags);
    ASSERT_TRUE(ran.result) << what << ": " << ran.error();
    ASSERT_EQ(sent().size(), 1u) << what;
    // Exactly the two members, in this order.
    EXPECT_EQ(sent()[0].body,
              nlohmann::ordered_json({{"document_id", " doc 1 "}, {"prompt", c.prompt}}).dump())
        << what;
    const auto tasks = cloud_.runtime_records().tasks;
    ASSERT_FALSE(tasks.empty());
    EXPECT_EQ(ran.out, "Enqueued task " + tasks.back().task_id + " status=queued document= doc 1 \n") << what;
  }
}

TEST_F(Enqueue, ReportsTheCloudsRefusal) {
  ASSERT_TRUE(fake_cloud::sign_in_state(cloud_).stored);
  cloud_.force_reply("POST", "/agent-runtime/v1/tasks", 403, R"({"error":"not your document"})");
  EXPECT_EQ(dev({"enqueue", "--document-id", "d"}).error(),
            "POST /agent-runtime/v1/tasks: not your document");
  cloud_.force_reply("POST", "/agent-runtime/v1/tasks", 200, "");
  EXPECT_EQ(dev({"enqueue", "--document-id", "d"}).error(), "empty task response");
}

}  // namespace
}  // namespace quillory::cli
