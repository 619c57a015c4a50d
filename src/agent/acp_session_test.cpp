/*
 * Checks the ACP client at two levels. The first half feeds in-memory JSON to the functions that
 * read config options, plan a change, find the running model and gather reply text. The second
 * half runs a scripted agent process through a fixture that does the handshake and, when asked,
 * opens a session. The agent logs what it receives to a file in a temporary directory, and the
 * tests compare those lines with the exact text expected. Request ids count up from 1 for a
 * client, so expected lines depend on the order of calls: initialize, session/new, then the rest.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/acp.h"
#include "agent/acp_test_support.h"

namespace quillory::acp {
namespace {

using namespace testing_support;
using nlohmann::json;
using ::testing::ElementsAre;

// ---- reading values ----

TEST(AcpConfigOptions, ReadsReadableEntriesInOrder) {
  // An entry without a string id is skipped whole, while a bad field in a readable entry only
  // falls back to empty: category 5, a null currentValue and options "none" give "", "" and {}.
  // Inside options, only objects with a string value count, which leaves "a" and "c".
  json result = json::parse(R"({"configOptions":[
    {"id":"model","category":"model","currentValue":"a","options":[{"value":"a"},{"name":"no value"},{"value":3},"b",{"value":"c"}]},
    {"id":7,"category":"model"},
    "not an object",
    {"id":"effort","category":5,"currentValue":null,"options":"none"}
  ]})");
  EXPECT_THAT(config_options(result), ElementsAre(ConfigOption{"model", "model", "a", {"a", "c"}},
                                                  ConfigOption{"effort", "", "", {}}));
  EXPECT_TRUE(config_options(json::parse(R"({"configOptions":{}})")).empty());
  EXPECT_TRUE(config_options(json::array()).empty());
}

// A request is trimmed, then matched to an option by category or by id. The plan carries the
// option's own id and its current value, so " b " for category "model" becomes a change of
// "model-picker" from "a". An empty value list means the choices are unknown, so "high" is let
// through for "effort".
TEST(AcpPlanOptionChange, FindsTheOptionAndDecidesWithoutSending) {
  const std::vector<ConfigOption> options = {
      {"model-picker", "model", "a", {"a", "b"}},
      {"effort", "", "low", {}},
  };
  struct Case {
    std::string category, id, requested;
    OptionPlan want;
  };
  for (const auto& c : {
           Case{"model", "model", "  ", ApplyOutcome::nothing_requested()},
           Case{"model", "model", " b ", OptionChange{"model-picker", "a"}},  // by category, id differs
           Case{"model", "model", "a", ApplyOutcome::already_set("a")},
           Case{"model", "model", "c",
                OptionRefusal{R"(model "c" is not offered by this harness (available: a, b))"}},
           Case{"thought_level", "effort", "high",
                OptionChange{"effort", "low"}},  // by id; no list: anything
           Case{"thought_level", "reasoning", "high", ApplyOutcome::not_offered()},
       }) {
    EXPECT_EQ(plan_option_change(options, c.category, c.id, c.requested), c.want)
        << c.category << " " << c.requested;
  }
  EXPECT_EQ(plan_option_change({}, "model", "model", "x"), OptionPlan(ApplyOutcome::not_offered()));
}

// Key priority beats depth: a nested currentModelId wins over a top-level model, and a top-level
// currentModel over a nested modelId. Values that are empty or not strings are passed over, though
// an object under a key is still searched. nlohmann::json keeps object keys sorted, which is why
// "a" is visited before "b" and gives "first".
TEST(AcpModels, ReportedModelTriesEachKeyAtEveryDepthBeforeTheNext) {
  struct Case {
    std::string value;
    std::optional<std::string> want;
  };
  for (const auto& c : {
           Case{R"({"model":"m2","models":{"currentModelId":"m1"}})", "m1"},
           Case{R"({"a":[{"modelId":""},{"modelId":"x"}],"currentModel":"y"})", "y"},
           Case{R"([{"b":{"model":{"model":"deep"}}}])", "deep"},
           Case{R"({"model":{"id":"x"},"modelId":5})", std::nullopt},
           Case{R"({"b":{"model":"later"},"a":{"model":"first"}})", "first"},
       }) {
    EXPECT_EQ(reported_model(json::parse(c.value)), c.want) << c.value;
  }
}

// A modelId of the wrong type does not fall back to the id beside it, so "skipped" stays out, as
// does the bare string "z". Lists at any depth are merged, and the second "x" and "y" add nothing.
TEST(AcpModels, AdvertisedModelsInFirstSeenOrderWithoutDuplicates) {
  json value = json::parse(R"({"models":{"availableModels":[{"modelId":"x"},{"id":"y"},{"modelId":"x"},
      {"modelId":5,"id":"skipped"},"z"]},"other":[{"availableModels":[{"id":"w"},{"modelId":"y"}]}]})");
  EXPECT_THAT(advertised_models(value), ElementsAre("x", "y", "w"));
}

// No value means no complaint, which covers a blank request and an agent that reports no model.
// The comparison trims the request, but the message quotes it as it was given, spaces included.
TEST(AcpModels, VerifyModelNamesWhatRunsInstead) {
  struct Case {
    std::string requested;
    std::optional<std::string> reported;
    std::vector<std::string> advertised;
    std::optional<std::string> want;
  };
  for (const auto& c : {
           Case{"  ", "x", {}, std::nullopt},
           Case{"a", std::nullopt, {"b"}, std::nullopt},
           Case{" a ", "a", {}, std::nullopt},
           Case{" a ", "b", {}, R"(agent ignored the requested model: asked for " a ", running "b")"},
           Case{"a",
                "b",
                {"b", "c"},
                R"(agent ignored the requested model: asked for "a", running "b" (available: b, c))"},
       }) {
    EXPECT_EQ(verify_model(ModelProbe{{}, {}, c.requested, c.reported, c.advertised}), c.want) << c.requested;
  }
}

// Wraps a body as the params of a session/update notification, the shape collect_agent_text takes.
json update(json body) {
  return {{"sessionId", "s"}, {"update", std::move(body)}};
}
json chunk(std::string text) {
  return update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}});
}

TEST(AcpAgentText, KeepsOnlyWhatFollowsTheLastToolCallOrThought) {
  AgentTextBuf buf;
  for (const auto& params : {chunk("Hel"), chunk("lo")}) collect_agent_text(buf, params);
  EXPECT_EQ(buf.text, "Hello");
  EXPECT_FALSE(buf.tool_seen);
  collect_agent_text(buf, update({{"sessionUpdate", "tool_call"}, {"toolCallId", "t"}}));
  EXPECT_EQ(buf.text, "");
  EXPECT_TRUE(buf.tool_seen);
  // After "Done", none of these may add text or clear it: a plan, an empty chunk, a text or update
  // kind of the wrong type, an update that is no object, and params that are an array.
  for (const auto& params : {chunk("Done"), update({{"sessionUpdate", "plan"}}), chunk(""),
                             update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", 5}}}}),
                             update({{"sessionUpdate", 3}}), json{{"update", "x"}}, json::array()})
    collect_agent_text(buf, params);
  EXPECT_EQ(buf.text, "Done");
  collect_agent_text(buf, update({{"sessionUpdate", "agent_thought_chunk"}}));
  EXPECT_EQ(buf.text, "");
  collect_agent_text(buf, chunk("a"));
  // A progress report on a tool call clears the text just as the call itself does.
  collect_agent_text(buf, update({{"sessionUpdate", "tool_call_update"}}));
  EXPECT_EQ(buf.text, "");
}

TEST(AcpAgentText, KeepsAtMost16MiBAndSaysOnceThatTheRestIsDropped) {
  const json big = chunk(std::string(8 << 20, 'x'));
  AgentTextBuf buf;
  ::testing::internal::CaptureStderr();
  // Two chunks of 8 MiB fill the 16 MiB exactly, and the other 38 are dropped.
  for (int i = 0; i < 40; ++i) collect_agent_text(buf, big);
  collect_agent_text(buf, chunk("tail"));  // would leave a hole where the dropped text was
  EXPECT_EQ(buf.text.size(), std::size_t{16} << 20);
  EXPECT_EQ(buf.text.find_first_not_of('x'), std::string::npos);
  // A tool call starts the reply text afresh; it is kept again, without a second line.
  collect_agent_text(buf, update({{"sessionUpdate", "tool_call"}}));
  collect_agent_text(buf, chunk("after"));
  collect_agent_text(buf, big);
  // The buffer holds 5 bytes plus 8 MiB here, so another 8 MiB would pass the limit by 5 bytes.
  // The chunk is dropped whole, not cut to fit, and this second overflow logs nothing.
  collect_agent_text(buf, big);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(buf.text.size(), (std::size_t{8} << 20) + 5);
  EXPECT_TRUE(buf.text.starts_with("afterx"));
  EXPECT_EQ(logged, "acp: the reply text passed 16 MiB; the rest of it is dropped\n");
}

// ---- against the scripted agent ----

class AcpSession : public ::testing::Test {
 protected:
  // Starts an agent and completes the handshake. A test may call it again: the new agent is
  // started first, then the assignment destroys the old client, which closes it and joins its
  // threads. It returns void because ASSERT macros need that.
  void start(EnvPairs env = {}) {
    env.emplace_back("FAKE_AGENT_LOG", log_.string());
    client_ = std::make_unique<Client>(start_fake(env));
    auto init = client_->initialize(10s);
    ASSERT_TRUE(init) << init.error().text();
  }
  // Keeps the options from the session/new result as the test's own list, which
  // apply_session_option reads and updates.
  void open_session() {
    auto session = client_->new_session(dir_.path().string(), {}, 10s);
    ASSERT_TRUE(session) << session.error().text();
    session_ = session->session_id;
    options_ = config_options(session->result);
  }
  // Tests read this straight after a call returns, so the scripted agent has to log a line before
  // it answers it.
  std::vector<std::string> sent() { return read_lines(log_); }

  // Declared first because log_ is built from its path. Members are destroyed in reverse order, so
  // the client is closed before the directory is removed.
  TempDir dir_;
  fs::path log_ = dir_.path() / "received";
  std::unique_ptr<Client> client_;
  std::string session_;
  std::vector<ConfigOption> options_;
};

TEST_F(AcpSession, HandshakeLinesAreExact) {
  start();
  // The notification has no answer to wait for; wait until the agent has read it.
  ASSERT_TRUE(wait_until([&] { return sent().size() >= 2; }));
  auto lines = sent();
  // Exactly two lines: the notification carries no id and uses none up, so the next request gets
  // id 2.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false}},"clientInfo":{"name":"quillory-desktop-dogfood","version":"0.1.0-dogfood"},"protocolVersion":1}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
}

TEST_F(AcpSession, NewSessionSendsMetaOnlyForTaskSessions) {
  start();
  McpServer server{"http", "quillory", "https://x/mcp", {{"Authorization", "Bearer t"}}};
  ASSERT_TRUE(client_->new_session("/work/a", {server}, 10s));
  auto task = client_->new_task_session("/work/b", {}, 10s);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->session_id, "fake-session-2");
  EXPECT_EQ(task->result.at("sessionId"), "fake-session-2");
  // No wait is needed here: the agent reads its input in order, so an answer to request 3 means
  // the earlier lines were read too.
  auto lines = sent();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(
      lines[2],
      R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/work/a","mcpServers":[{"headers":[{"name":"Authorization","value":"Bearer t"}],"name":"quillory","type":"http","url":"https://x/mcp"}]}})");
  EXPECT_EQ(
      lines[3],
      R"({"id":3,"jsonrpc":"2.0","method":"session/new","params":{"_meta":{"claudeCode":{"options":{"settingSources":[]}}},"cwd":"/work/b","mcpServers":[]}})");
}

TEST_F(AcpSession, AnEmptyWorkingDirectoryIsTheCurrentOne) {
  start();
  ASSERT_TRUE(client_->new_session("", {}, 10s));
  auto params = json::parse(sent().back()).at("params");
  EXPECT_EQ(params.at("cwd"), fs::current_path().string());
}

TEST_F(AcpSession, ASessionIdMustBeANonEmptyString) {
  // The ids are written as JSON: an empty string, a number and null. Each must give the same error
  // as an id that is missing.
  for (const char* id : {"\"\"", "42", "null"}) {
    start({{"FAKE_AGENT_SESSION_ID", id}});
    auto session = client_->new_session("/", {}, 10s);
    ASSERT_FALSE(session) << id;
    EXPECT_EQ(session.error().text(), "session/new missing sessionId");
  }
  start({{"FAKE_AGENT_SCENARIO", "missing_session_id"}});
  auto session = client_->new_session("/", {}, 10s);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(), "session/new missing sessionId");
}

TEST_F(AcpSession, ModelAndEffortChangesAreSentTrimmedAndChecked) {
  start();
  open_session();
  ASSERT_EQ(options_.size(), 2u);
  auto model = client_->apply_session_option(session_, options_, "model", "model", " fake-smart ", 10s);
  ASSERT_TRUE(model) << model.error().text();
  EXPECT_EQ(*model, ApplyOutcome::changed("fake-default", "fake-smart"));
  EXPECT_EQ(
      sent().back(),
      R"({"id":3,"jsonrpc":"2.0","method":"session/set_config_option","params":{"configId":"model","sessionId":"fake-session-1","value":"fake-smart"}})");
  // The caller's list now holds the new value. The repeated request below relies on this to be
  // answered with already_set.
  EXPECT_EQ(options_[0].current_value, "fake-smart");

  auto effort = client_->apply_session_option(session_, options_, "thought_level", "effort", "high", 10s);
  ASSERT_TRUE(effort) << effort.error().text();
  EXPECT_EQ(*effort, ApplyOutcome::changed("medium", "high"));

  // Both of the next requests are settled from the local list, so the log must not grow.
  const auto lines_before = sent().size();
  auto again = client_->apply_session_option(session_, options_, "model", "model", "fake-smart", 10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, ApplyOutcome::already_set("fake-smart"));
  auto refused = client_->apply_session_option(session_, options_, "model", "model", "gpt-9", 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().text(),
      R"(model "gpt-9" is not offered by this harness (available: fake-default, fake-fast, fake-smart))");
  EXPECT_EQ(sent().size(), lines_before);  // neither was sent
}

TEST_F(AcpSession, AnAgentWithoutOptionsIsNotAsked) {
  start({{"FAKE_AGENT_CONFIG", "no_options"}});
  open_session();
  EXPECT_TRUE(options_.empty());
  auto outcome = client_->apply_session_option(session_, options_, "model", "model", "fake-fast", 10s);
  ASSERT_TRUE(outcome);
  // Having no such option counts as a successful outcome, not an error.
  EXPECT_EQ(*outcome, ApplyOutcome::not_offered());
}

TEST_F(AcpSession, EchoesThatDoNotConfirmTheChangeAreRefused) {
  struct Case {
    std::string mode, want;
    std::size_t options_after;  // the echoed list replaces the caller's once there is one
  };
  // The value is one the agent offers, so the request is really sent and the reply decides. An
  // unchanged list keeps 2 options, a list without the model leaves 1, and a reply with no list
  // leaves the caller's 2 alone.
  for (const auto& c : {
           Case{"ignore", R"(harness ignored model: asked for "fake-fast", session reports "fake-default")",
                2},
           Case{"drop", "harness dropped model from configOptions after set", 1},
           Case{"none", "harness did not echo configOptions after set model", 2},
       }) {
    start({{"FAKE_AGENT_CONFIG", c.mode}});
    open_session();
    auto outcome = client_->apply_session_option(session_, options_, "model", "model", "fake-fast", 10s);
    ASSERT_FALSE(outcome) << c.mode;
    EXPECT_EQ(outcome.error().text(), c.want);
    EXPECT_EQ(options_.size(), c.options_after) << c.mode;
  }
}

TEST_F(AcpSession, PromptCollectsTheReplyTextAfterTheLastToolCall) {
  start();
  open_session();
  auto first = client_->prompt(session_, "fake:chunks", 10s);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->stop_reason, "end_turn");
  // The reader thread handles lines in order and adds each update to the text before it delivers
  // the response, so chunks sent ahead of the response are complete when the call returns.
  EXPECT_EQ(first->text, "Done");
  EXPECT_EQ(first->raw, (json{{"stopReason", "end_turn"}}));
  EXPECT_EQ(
      sent().back(),
      R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"fake:chunks","type":"text"}],"sessionId":"fake-session-1"}})");

  auto thought = client_->prompt(session_, "fake:thought", 10s);
  ASSERT_TRUE(thought);
  EXPECT_EQ(thought->text, "after");
}

TEST_F(AcpSession, APromptWithoutMessageChunksHasNoTextOfTheLastOne) {
  start({{"FAKE_AGENT_REPLY", ""}});
  open_session();
  // Leaves "Done" as the last reply text, which the quiet prompt must not return again.
  ASSERT_TRUE(client_->prompt(session_, "fake:chunks", 10s));
  auto quiet = client_->prompt(session_, "say nothing", 10s);
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_EQ(quiet->text, "");
}

TEST_F(AcpSession, ANotificationCanBeSentWhileAPromptWaits) {
  start();
  open_session();
  // Starts as an error so that only a finished prompt can pass the checks. The thread writes it
  // and the test reads it after the join, so it needs no lock.
  Result<PromptResult> result = std::unexpected(AcpError::message("not run"));
  std::thread turn([&] { result = client_->prompt(session_, "fake:never", 30s); });
  // The cancel must reach the agent after the prompt it is meant to stop, so wait for the prompt
  // to show in the log.
  ASSERT_TRUE(wait_until([&] { return read_file(log_).find("session/prompt") != std::string::npos; }));
  ASSERT_TRUE(client_->write(
      {{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", session_}}}}, 10s));
  turn.join();
  ASSERT_TRUE(result) << result.error().text();
  // A cancelled turn is still an answered request: it comes back as a result with this stop
  // reason, not as an AcpError.
  EXPECT_EQ(result->stop_reason, "cancelled");
}

}  // namespace
}  // namespace quillory::acp
