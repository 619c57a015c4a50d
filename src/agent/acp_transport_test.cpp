/*
 * Drives the ACP client against a scripted child process and checks how it starts agents, frames
 * requests, matches replies, ends them and signals them. Most tests start a client, send
 * initialize, then steer the agent through FAKE_AGENT_ variables in its environment or a prompt
 * text that starts with fake:. What the agent saw comes back in the _meta of the initialize reply,
 * in the prompt's text, or in a log file of the lines it received. Calls meant to block get a long
 * deadline and run on a second thread or under a time check, so that the error text tells which
 * event released them. The launcher override is shared by later starts, so each test that sets it
 * clears it before asserting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent/acp.h"
#include "agent/acp_test_support.h"
#include "agent/execution_policy.h"
#include "base/test_support.h"
#include "base/text.h"

// POSIX leaves this declaration to the program; posix_spawnp needs it further down to hand on the
// current environment.
extern char** environ;

namespace quillory::acp {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The content of the policy does not matter to its users here, only that one is given, since that
// decides whether the agent inherits this process's environment.
PolicyPtr any_policy() {
  return std::make_shared<execution_policy::ExecutionPolicy>();
}

// at() throws on a missing key, so a reply from an agent that was not told to report its
// environment fails the test instead of comparing as null.
nlohmann::json agent_env(const nlohmann::json& initialize_result) {
  return initialize_result.at("_meta").at("env");
}

TEST(AcpStart, AgentLeadsItsOwnSessionAndProcessGroup) {
  Client client = start_fake();
  const auto pid = static_cast<pid_t>(client.pid());
  // An id of 0 would make the two queries below answer for the test process itself.
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(::getsid(pid), pid);
}

// The name A is given twice and the later value wins, so the agent sees A=2 once.
TEST(AcpStart, WithAPolicyTheAgentSeesExactlyTheGivenPairs) {
  ::setenv("ACP_TEST_INHERITED", "yes", 1);
  auto client = Client::start_with_env_and_policy(
      fake_agent(), {{"FAKE_AGENT_SCENARIO", "env"}, {"A", "1"}, {"B", "x y"}, {"A", "2"}}, any_policy());
  ASSERT_TRUE(client) << client.error().text();
  auto init = client->initialize(10s);
  ASSERT_TRUE(init) << init.error().text();
  // Comparing the whole object also proves absence: ACP_TEST_INHERITED, set above in this process,
  // would appear here as an extra key.
  EXPECT_EQ(agent_env(*init), (nlohmann::json{{"A", "2"}, {"B", "x y"}, {"FAKE_AGENT_SCENARIO", "env"}}));
}

// Covers the three outcomes for a variable: inherited as it is, replaced by a pair of the same
// name ("old" becomes "new"), and PATH, which the test leaves alone.
TEST(AcpStart, WithoutAPolicyTheAgentInheritsWithThePairsOnTop) {
  ::setenv("ACP_TEST_INHERITED", "yes", 1);
  ::setenv("ACP_TEST_OVERRIDDEN", "old", 1);
  Client client = start_fake({{"FAKE_AGENT_SCENARIO", "env"}, {"ACP_TEST_OVERRIDDEN", "new"}});
  auto init = client.initialize(10s);
  ASSERT_TRUE(init) << init.error().text();
  auto env = agent_env(*init);
  EXPECT_EQ(env.value("ACP_TEST_INHERITED", ""), "yes");
  EXPECT_EQ(env.value("ACP_TEST_OVERRIDDEN", ""), "new");
  EXPECT_EQ(env.value("PATH", ""), std::getenv("PATH"));
}

// The stub is reachable only through the PATH among the pairs, so this also shows that the program
// is looked up with the agent's environment and not with this process's own.
TEST(AcpStart, AnEmptyCommandStartsGrokAgentStdio) {
  TempDir dir;
  const auto args_file = dir.path() / "args";
  const auto grok = dir.path() / "grok";
  // The stream is a temporary that closes at the end of the statement; Linux refuses to execute a
  // file that is still open for writing.
  std::ofstream(grok) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_file.string() << "'\nsleep 5\n";
  fs::permissions(grok, fs::perms::owner_all);
  auto client = Client::start_with_env_and_policy({}, {{"PATH", dir.path().string()}}, any_policy());
  ASSERT_TRUE(client) << client.error().text();
  // The shell creates the file empty before printf fills it, so the wait is for the full content
  // and not for the file to exist.
  ASSERT_TRUE(wait_until([&] { return read_file(args_file) == "agent\n--no-leader\nstdio\n"; }))
      << read_file(args_file);
}

// The first command has a slash and is taken as a path, the second has none and needs a search;
// both must end in the same system error. The argument a"b shows that quotes are escaped in the
// message.
TEST(AcpStart, FailuresNameTheCommandLineAndTheSystemError) {
  struct Case {
    Argv command;
    std::string want;
  };
  for (const auto& c : {
           Case{{"/nonexistent/agent", "acp"},
                R"(start agent ["/nonexistent/agent", "acp"]: No such file or directory)"},
           Case{{"no-such-agent-program", "a\"b"},
                R"(start agent ["no-such-agent-program", "a\"b"]: No such file or directory)"},
       }) {
    auto client = Client::start_with_env(c.command, {});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(), c.want);
  }
}

// A launcher that fails says what happened, as the start's reason: one still running at its limit was not
// ended, one that ended gives its status, and an answer that is no pid is quoted.
TEST(AcpStart, ALauncherThatFailsSaysWhatHappened) {
  quillory::test_support::TempDir dir{"quillory-launcher-test"};
  const std::filesystem::path launcher = dir.path() / "launcher";
  struct Case {
    std::string what, script, want;
  };
  // The launcher's third argument is the number of the descriptor it answers on, hence >&$3. In
  // the last case the answer "error 2" carries an errno, and 2 is ENOENT, which gives the text
  // wanted. exec makes sleep take over the launcher's own process id, so stopping that id leaves
  // no shell child behind.
  for (const auto& c : {
           Case{"silent", "exec sleep 600",
                "the launcher did not start the agent within 300 ms; it was stopped"},
           Case{"ended", "exit 3", "the launcher ended with status 3 before the agent started"},
           Case{"nonsense", "echo ready >&$3; exec sleep 600",
                "the launcher answered \"ready\" instead of the agent's id"},
           Case{"refused", "echo error 2 >&$3; exit 126", "No such file or directory"},
       }) {
    {
      // The inner block closes the script before it is run, and trunc removes the script of the
      // previous case.
      std::ofstream out(launcher, std::ios::trunc);
      out << "#!/bin/sh\n" << c.script << "\n";
    }
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    set_launcher_for_tests(Launcher{launcher, std::chrono::milliseconds(300)});
    auto launched = launch_agent({.program = FAKE_AGENT}, FAKE_AGENT);
    // Cleared before the assertion, because a failed ASSERT leaves the function at once and would
    // hand this stub to the tests that follow.
    set_launcher_for_tests(std::nullopt);
    ASSERT_FALSE(launched) << c.what;
    EXPECT_EQ(launched.error(), c.want) << c.what;
  }
}

// The launcher is the confinement step's file, and a file with other names is never run: whoever may write
// through one of them would choose what later runs start through. A copy of the launcher with one name
// starts the agent; with a second name beside it (as cp -al leaves one) it is refused with the step's own
// words, and so is the standard run that would have started through it.
TEST(AcpStart, ALauncherWithOtherNamesIsRefusedAsTheConfinementStepIs) {
  quillory::test_support::TempDir dir{"quillory-launcher-links"};
  const std::filesystem::path launcher = dir.path() / "quillory-agent-confine";
  std::filesystem::copy_file(execution_policy::agent_confine_program(), launcher);
  // The order matters: the link made in the second pass stays, so the pass with a single name has
  // to come first.
  for (const bool linked : {false, true}) {
    if (linked) std::filesystem::create_hard_link(launcher, dir.path() / "snapshot-quillory-agent-confine");
    set_launcher_for_tests(Launcher{launcher, std::chrono::milliseconds(10'000)});
    auto launched = launch_agent({.program = FAKE_AGENT}, FAKE_AGENT);
    // Both ways in are tried with the same launcher: launch_agent reports the bare reason, while
    // the client puts the quoted command line in front of it.
    auto client = Client::start_with_env({FAKE_AGENT}, {});
    set_launcher_for_tests(std::nullopt);
    if (!linked) {
      EXPECT_TRUE(launched) << launched.error();
      EXPECT_TRUE(client) << client.error().text();
      continue;
    }
    // By now the file has 2 names, the launcher itself and the snapshot beside it. Taking the
    // expected words from the policy code keeps the two refusals identical.
    const auto refusal = execution_policy::other_names_refusal(launcher, 2);
    ASSERT_TRUE(refusal);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), *refusal);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(), "start agent [" + text::quoted(FAKE_AGENT) + "]: " + *refusal);
  }
}

// An agent that holds every process slot of the user leaves none for the next turn's threads: that start
// fails with one line, and the program goes on.
TEST(AcpStart, AProcessOrThreadThatCannotStartFailsTheStartAndNothingElse) {
  const std::string agent = std::string("start agent [") + text::quoted(FAKE_AGENT) + "]: ";
  struct Case {
    rlim_t tasks;  // the test's own process included
    std::string want;
  };
  // Each step of a start takes one more task: the test process is 1, the launcher 2, the agent 3
  // and the reader thread 4. A limit of 3 therefore lets the agent run but leaves no room for the
  // reader, and a limit of 4 fails only at the drain thread. Failures to make a process and
  // failures to make a thread differ in their text.
  for (const auto& c : {
           Case{1, agent + "Resource temporarily unavailable"},                         // no launcher
           Case{2, agent + "Resource temporarily unavailable"},                         // no agent
           Case{3, agent + "cannot start a thread: Resource temporarily unavailable"},  // no reader
           Case{4, agent + "cannot start a thread: Resource temporarily unavailable"},  // no drain
       }) {
    // The limit is applied in a separate process, whose returned text arrives as report.said, so
    // the test runner keeps its own threads and children.
    const auto report = quillory::test_support::run_with_task_limit(c.tasks, [] {
      auto client = Client::start_with_env({FAKE_AGENT}, {});
      return client ? std::string("started") : client.error().text();
    });
    // The prefix is five characters long, so substr(5) is the reason for skipping.
    if (report.said.starts_with("SKIP ")) GTEST_SKIP() << report.said.substr(5);
    // A normal exit with status 0 is the proof that the failed start was returned as a value and
    // did not end the process.
    EXPECT_TRUE(WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0)
        << c.tasks << ": the process did not live on: " << report.said;
    EXPECT_EQ(report.said, c.want) << c.tasks;
  }
}

// The params are given as b before a and d before c, and must come out sorted at both levels, with
// é as plain UTF-8 and not as an escape. The notification sent by initialize carries no id and
// uses none up, so the next request is number 2.
TEST(AcpCall, WritesCompactSortedRequestsWithIdsFromOne) {
  TempDir dir;
  const auto log = dir.path() / "received";
  Client client = start_fake({{"FAKE_AGENT_LOG", log.string()}});
  ASSERT_TRUE(client.initialize(10s));
  auto unknown = client.call("x/unknown", {{"b", 1}, {"a", {{"d", 1}, {"c", "é"}}}}, 10s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "acp x/unknown: -32601 Method not found");
  auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 3u);
  // Only the beginning is fixed, which leaves the content of the initialize params free to change.
  EXPECT_THAT(lines[0], StartsWith(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{)"));
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(lines[2],
            R"({"id":2,"jsonrpc":"2.0","method":"x/unknown","params":{"a":{"c":"é","d":1},"b":1}})");
}

TEST(AcpCall, SkipsLinesThatAreNotMessagesAndStillMatchesTheReply) {
  Client client = start_fake({{"FAKE_AGENT_SCENARIO", "junk"}});
  auto init = client.initialize(10s);
  ASSERT_TRUE(init) << init.error().text();
  EXPECT_EQ(init->value("protocolVersion", 0), 1);
}

// The deadline is short because running into it is the expected end: the request has the integer
// id 1, and a reply whose id merely resembles it must leave the call waiting.
TEST(AcpCall, RepliesWhoseIdIsAStringOrAFractionNeverMatch) {
  Client client = start_fake({{"FAKE_AGENT_SCENARIO", "bad_ids"}});
  auto init = client.call("initialize", nlohmann::json::object(), 500ms);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().kind, AcpError::Kind::Timeout);
  EXPECT_EQ(init.error().text(), "timeout");
}

// Gives each test a client that is past initialize and has an open session. A fatal failure in
// SetUp keeps the test body from running, so the bodies can use client_ and session_ without
// checking them.
class AcpPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    // extra_env is virtual and is called from SetUp, after construction, so a derived fixture's
    // override takes effect; a call from the constructor would reach the base version.
    client_ = std::make_unique<Client>(start_fake(extra_env()));
    ASSERT_TRUE(client_->initialize(10s));
    auto session = client_->new_session(dir_.path().string(), {}, 10s);
    ASSERT_TRUE(session) << session.error().text();
    session_ = session->session_id;
  }
  virtual EnvPairs extra_env() { return {}; }

  Result<PromptResult> prompt(std::string_view text, Timeout limit = 10s) {
    return client_->prompt(session_, text, limit);
  }

  // Declared first and so destroyed last: the client goes before the directory that serves as its
  // session directory and, in the derived fixture, holds its log.
  TempDir dir_;
  std::unique_ptr<Client> client_;
  std::string session_;
};

// A reply that holds both a result and an error counts as an error.
TEST_F(AcpPrompt, AgentErrorsAreShownWithTheTaggedCode) {
  struct Case {
    std::string prompt, want;
  };
  for (const auto& c : {Case{"fake:error", "acp session/prompt: -32603 Internal error"},
                        Case{"fake:result_and_error", "acp session/prompt: -32000 both"}}) {
    auto result = prompt(c.prompt);
    ASSERT_FALSE(result) << c.prompt;
    EXPECT_EQ(result.error().text(), c.want);
  }
}

// The escapes are JSON escapes, which printf passes through %s untouched. After parsing, the CR LF
// pair becomes one space and the single LF another, giving "bad thing happened". The shell reads
// one line first, so its reply with id 1 follows the request, and the sleep keeps the output from
// ending right behind it.
TEST(AcpCall, AnAgentsMultiLineErrorMessageStaysOnOneLine) {
  auto client = Client::start_with_env(
      {"/bin/sh", "-c",
       R"(read line; printf '%s\n' '{"id":1,"error":{"code":-32000,"message":"bad\r\nthing\nhappened"}}'; sleep 5)"},
      {});
  ASSERT_TRUE(client) << client.error().text();
  auto result = client->call("session/prompt", nlohmann::json::object(), 5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "acp session/prompt: -32000 bad thing happened");
}

// An id with neither result nor error completes the call successfully; the missing stop reason
// reads as an empty string instead of failing the prompt.
TEST_F(AcpPrompt, AReplyWithOnlyAnIdIsANullResult) {
  auto result = prompt("fake:bare_id");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->raw.is_null());
  EXPECT_EQ(result->stop_reason, "");
}

TEST_F(AcpPrompt, LinesEndingInCarriageReturnLineFeedAreRead) {
  auto result = prompt("fake:crlf");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->stop_reason, "end_turn");
  EXPECT_EQ(result->text, "Done.");
}

TEST_F(AcpPrompt, EveryNotificationReachesTheCallbackInOrder) {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> seen;
  // Set after SetUp has finished, so whatever arrived during initialize and session creation is
  // not in the list. The lock is there because the callback may run on a different thread from the
  // test.
  client_->set_on_update([&](const std::string& method, const nlohmann::json& params) {
    std::lock_guard lock(mutex);
    seen.emplace_back(method, params);
  });
  auto result = prompt("fake:unknown_notification");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->text, "Done.");
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "_auth/status_update");
  EXPECT_EQ(seen[1].first, "x");  // an id of null makes it a notification
  EXPECT_EQ(seen[1].second, nlohmann::json::object());
  EXPECT_EQ(seen[2].first, "session/update");
}

// The text tells this apart from a deadline: the call ends because reading ended, well within its
// 30 seconds.
TEST_F(AcpPrompt, ALineThatIsNotUtf8EndsTheReaderAndFailsTheWaitingCall) {
  auto result = prompt("fake:bad_utf8", 30s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "acp session/prompt: stream did not contain valid UTF-8");
}

// The agent uses id 0, which must be answered as a real id and not be taken for a missing one. It
// sends back the answer it received as the text of the prompt.
TEST_F(AcpPrompt, FileRequestsFromTheAgentAreRefusedAsUnknownMethods) {
  auto result = prompt("fake:fs_read");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(
      result->text,
      R"(fs: {"error":{"code":-32601,"message":"Method not found: fs/read_text_file"},"id":0,"jsonrpc":"2.0"})");
}

TEST_F(AcpPrompt, ARequestWithAStringIdGetsNoAnswer) {
  auto result = prompt("fake:string_id_request");
  ASSERT_TRUE(result) << result.error().text();
  // The agent's integer-id request that followed was answered, and nothing else was.
  EXPECT_EQ(result->text, "answers: [0]");
}

class AcpLoggedPrompt : public AcpPrompt {
 protected:
  // dir_ belongs to the base and exists before SetUp asks for the pairs, so the path is valid
  // here.
  EnvPairs extra_env() override { return {{"FAKE_AGENT_LOG", (dir_.path() / "received").string()}}; }
};

// Looks at the line as the agent received it, so key order and spacing are those the client wrote.
// Contains is used because the log also holds the requests of SetUp and the prompt itself.
TEST_F(AcpLoggedPrompt, AnswersToTheAgentAreCompactWithSortedKeys) {
  ASSERT_TRUE(prompt("fake:fs_read"));
  auto lines = read_lines(dir_.path() / "received");
  EXPECT_THAT(
      lines,
      ::testing::Contains(
          R"({"error":{"code":-32601,"message":"Method not found: fs/read_text_file"},"id":0,"jsonrpc":"2.0"})"));
}

TEST_F(AcpLoggedPrompt, CloseFailsTheWaitingCallAndEndsTheAgent) {
  // Starts out as an error with its own text, so a call that never ran cannot pass for the
  // expected outcome.
  Result<PromptResult> result = std::unexpected(AcpError::message("not run"));
  std::thread waiting([&] { result = prompt("fake:never", 60s); });
  // Closing before the request has gone out would test a different case; its appearance in the log
  // shows that the call is now waiting for a reply.
  ASSERT_TRUE(wait_until(
      [&] { return read_file(dir_.path() / "received").find("session/prompt") != std::string::npos; }));
  const auto pid = static_cast<pid_t>(client_->pid());
  client_->close();
  waiting.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "acp session/prompt: cancelled");
  // Signal 0 only asks whether the process exists, and an ended child that nobody has waited for
  // still counts as existing.
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped, not merely signalled
  client_->close();               // a second close does nothing
  auto after = client_->write(nlohmann::json::object(), 10s);
  ASSERT_FALSE(after);
  // A call that was waiting when the client closed is "cancelled" under its method name, while
  // anything begun later gets this text without one.
  EXPECT_EQ(after.error().text(), "acp client closed");
  auto call = client_->call("x", nlohmann::json::object(), 1s);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().text(), "acp client closed");
}

TEST(AcpEnd, AgentExitingDuringInitializeFailsItAtOnce) {
  Client client = start_fake({{"FAKE_AGENT_EXIT_ON", "initialize"}});
  auto started = std::chrono::steady_clock::now();
  auto init = client.initialize(60s);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().text(), "acp initialize: eof");
  // Waiting for the deadline would take 60 seconds, so staying under 20 shows that the end of the
  // output released the call, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  // The pipe is broken once the agent is gone (its output may end a moment before): an error value, and
  // this process is still here to see it.
  ASSERT_TRUE(wait_until([&] { return process_gone(static_cast<pid_t>(client.pid())); }));
  auto written = client.write(nlohmann::json::object(), 10s);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, AcpError::Kind::Io);
  EXPECT_EQ(written.error().text(), "io: Broken pipe");
}

TEST(AcpEnd, CloseDuringInitializeNamesTheCall) {
  TempDir dir;
  const auto log = dir.path() / "received";
  Client client = start_fake({{"FAKE_AGENT_LOG", log.string()}, {"FAKE_AGENT_SCENARIO", "never_answer"}});
  Result<nlohmann::json> init = std::unexpected(AcpError::message("not run"));
  std::thread waiting([&] { init = client.initialize(60s); });
  // A non-fatal check on purpose: returning here would destroy a thread that has not been joined,
  // which terminates the whole program.
  EXPECT_TRUE(wait_until([&] { return read_file(log).find("initialize") != std::string::npos; }));
  client.close();
  waiting.join();
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().text(), "acp initialize: cancelled");
}

// The child inherits the agent's output, so the pipe does not end when the agent does. The client
// has to notice the exit of the process itself, and still reports it as eof.
TEST(AcpEnd, AgentExitingFailsCallsEvenWhileItsChildHoldsTheOutputOpen) {
  Client client = start_fake({{"FAKE_AGENT_SCENARIO", "spawn_child"}});
  auto init = client.initialize(10s);
  ASSERT_TRUE(init) << init.error().text();
  auto session = client.new_session("", {}, 10s);
  ASSERT_TRUE(session);
  auto started = std::chrono::steady_clock::now();
  auto result = client.prompt(session->session_id, "fake:exit", 60s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "acp session/prompt: eof");
  // A call made afterwards does not wait for its deadline either.
  auto later = client.call("x", nlohmann::json::object(), 60s);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "acp x: eof");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// The reverse of the test before: here the process lives on and only its output ends, which must
// be enough to fail the call.
TEST(AcpEnd, OutputEndingWhileTheAgentRunsFailsTheCall) {
  Client client = start_fake({{"FAKE_AGENT_SCENARIO", "close_stdout"}});
  auto init = client.initialize(60s);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().text(), "acp initialize: eof");
}

TEST(AcpEnd, CloseDoesNotWaitForAWriteTheAgentNeverReads) {
  Client client = start_fake({{"FAKE_AGENT_SCENARIO", "stop_reading"}});
  // 4 << 20 is 4,194,304 bytes, far more than a pipe holds (65,536 by default on Linux), so the
  // write cannot finish while nobody reads.
  const nlohmann::json big = {{"payload", std::string(4 << 20, 'x')}};
  std::atomic<bool> returned = false;
  Result<nlohmann::json> result;
  std::thread writer([&] {
    result = client.call("big", big, 60s);
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned);  // the pipe is full, the write waits
  client.close();
  writer.join();
  ASSERT_FALSE(result);
  // The request was never fully written, so the error is that of a closed client and not the
  // "cancelled" of a call waiting for its reply.
  EXPECT_EQ(result.error().text(), "acp client closed");
}

// However much is left to write, an agent that has stopped reading holds a call only until its deadline.
TEST(AcpEnd, AWriteTheAgentNeverTakesEndsAtTheCallsDeadline) {
  Client client = start_fake({{"FAKE_AGENT_SCENARIO", "stop_reading_after_session"}});
  ASSERT_TRUE(client.initialize(10s));
  auto session = client.new_session("", {}, 10s);
  ASSERT_TRUE(session) << session.error().text();
  // The agent stops reading only after the session exists, so both setup calls succeed and the
  // prompt is the first write to get stuck. Its 300 << 10 is 307,200 bytes, again more than a
  // default pipe takes.
  Result<PromptResult> result = std::unexpected(AcpError::message("not run"));
  // Were the write to wait for ever, only closing would end it: the test's own way out.
  const bool in_time = returns_in_time(
      [&] { result = client.prompt(session->session_id, std::string(300 << 10, 'x'), 500ms); },
      [&] { client.close(); });
  ASSERT_TRUE(in_time) << "the prompt waited past its deadline";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "timeout");
}

// The agent fills the pipe with our own answers to its requests, then answers: the call is complete, but
// what is written next finds no room.
TEST(AcpEnd, AWriteAfterTheAgentStoppedReadingEndsAtItsDeadline) {
  Client client = start_fake({{"FAKE_AGENT_SCENARIO", "flood_requests"}});
  ASSERT_TRUE(client.call("initialize", nlohmann::json::object(), 10s));
  Result<void> written = std::unexpected(AcpError::message("not run"));
  const bool in_time = returns_in_time(
      [&] {
        // A notification expects no reply, so the 500 ms here can only run out on the write
        // itself.
        written = client.write({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, 500ms);
      },
      [&] { client.close(); });
  ASSERT_TRUE(in_time) << "the write waited past its deadline";
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "timeout");
}

// Root can choose the id of the next process: an agent ended and reaped within the grace period leaves
// its id to a newcomer leading its own group, which must get nothing.
TEST(AcpKill, AnIdReusedWithinTheGracePeriodIsNeverSignalled) {
  std::FILE* last_pid = ::geteuid() == 0 ? std::fopen("/proc/sys/kernel/ns_last_pid", "w") : nullptr;
  if (!last_pid) GTEST_SKIP() << "choosing the next process id needs root and /proc/sys/kernel/ns_last_pid";
  // Spawned without copying this process, so that little else on the machine can start in between.
  auto spawn = [] {
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "sleep", nullptr, &attr, argv, environ) != 0) pid = -1;
    ::posix_spawnattr_destroy(&attr);
    return pid;
  };
  bool reused = false;
  for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
    const pid_t agent = spawn();
    ASSERT_GT(agent, 0);
    // The sleep ends on SIGTERM, and the wait that follows frees its id while the grace period is
    // still running.
    Client::kill_pid(static_cast<std::uint32_t>(agent));
    ASSERT_EQ(::waitpid(agent, nullptr, 0), agent);
    // Other processes of the machine may take the id first; then this attempt does not count.
    std::fprintf(last_pid, "%d\n", agent - 1);
    // Without the flush the number would stay in the stdio buffer and the next process would get
    // an ordinary id.
    std::fflush(last_pid);
    const pid_t newcomer = spawn();
    ASSERT_GT(newcomer, 0);
    reused = newcomer == agent;
    // A reused id is watched for longer, so that a late SIGKILL has time to arrive. The other
    // attempts wait as well, to keep a pending signal from running into the next one.
    std::this_thread::sleep_for(reused ? 300ms : 150ms);  // past the grace period
    if (reused) {
      // With WNOHANG, 0 means that the child exists and has not ended; its own id would mean that
      // it was killed.
      EXPECT_EQ(::waitpid(newcomer, nullptr, WNOHANG), 0) << "the newcomer was killed";
    }
    ::kill(newcomer, SIGKILL);
    ::waitpid(newcomer, nullptr, 0);
  }
  std::fclose(last_pid);
  if (!reused) GTEST_SKIP() << "no attempt got the ended agent's id back";
}

// To kill(), 0 means the caller's own process group, so passing it on would hit this test. The
// pause outlasts the grace period, which would bring out a delayed SIGKILL too.
TEST(AcpKill, ZeroDoesNothing) {
  Client client = start_fake();
  Client::kill_pid(0);
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(client.initialize(10s));
}

// The child's end shows that the signal goes to the whole group and not just to the agent.
TEST(AcpKill, AnAgentThatIgnoresSigtermIsKilledWithItsChildren) {
  Client client = start_fake({{"FAKE_AGENT_SCENARIO", "ignore_sigterm,spawn_child"}});
  auto init = client.initialize(10s);
  ASSERT_TRUE(init) << init.error().text();
  const auto agent = static_cast<pid_t>(client.pid());
  const auto child = init->at("_meta").at("childPid").get<pid_t>();

  // Taken before the kill, so the time measured covers the full grace period. The check at 30 ms
  // shows the agent surviving SIGTERM, and the lower bound of 95 ms shows that SIGKILL did not
  // come early.
  const auto started = std::chrono::steady_clock::now();
  Client::kill_pid(client.pid());
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(process_gone(agent));  // SIGTERM alone does not end it
  ASSERT_TRUE(wait_until([&] { return process_gone(agent) && process_gone(child); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 95ms);
}

TEST(AcpKill, AnOrdinaryAgentEndsOnSigterm) {
  Client client = start_fake();
  ASSERT_TRUE(client.initialize(10s));
  const auto agent = static_cast<pid_t>(client.pid());
  Client::kill_pid(client.pid());
  EXPECT_TRUE(wait_until([&] { return process_gone(agent); }));
  // The deadline is long, but with the agent gone the call has nothing to wait for and has to
  // fail.
  auto after = client.call("x", nlohmann::json::object(), 60s);
  ASSERT_FALSE(after);
}

// An agent deaf to SIGTERM with a child of its own and a process that left it as a daemon does (a session
// of its own, forked twice): closing the client ends all three, and so does the end of the process that
// started them when it is killed outright, as root and as nobody.
struct AgentTree {
  pid_t agent = 0, child = 0, detached = 0;
  // True only when all three have ended; a single survivor keeps it false.
  [[nodiscard]] bool gone() const {
    return process_gone(agent) && process_gone(child) && process_gone(detached);
  }
};
const EnvPairs DEAF_TREE = {{"FAKE_AGENT_SCENARIO", "ignore_sigterm,spawn_child,detach_child"}};

// Works only for an agent started with DEAF_TREE: the two ids come from its initialize reply, and
// at() throws if either is missing. A failed initialize gives nullopt, so a caller in a child
// process can report it in its own way.
std::optional<AgentTree> tree_of(Client& client) {
  auto init = client.initialize(10s);
  if (!init) return std::nullopt;
  const auto& meta = init->at("_meta");
  return AgentTree{static_cast<pid_t>(client.pid()), meta.at("childPid").get<pid_t>(),
                   meta.at("detachedPid").get<pid_t>()};
}

TEST(AcpEnd, ClosingEndsEverythingTheAgentStarted) {
  Client client = start_fake(DEAF_TREE);
  auto tree = tree_of(client);
  ASSERT_TRUE(tree);
  // 0 is the default in AgentTree and names no process of the agent, so gone() would say nothing
  // about the detached one.
  ASSERT_GT(tree->detached, 0);
  EXPECT_FALSE(tree->gone());
  client.close();
  EXPECT_TRUE(wait_until([&] { return tree->gone(); }, 1s))
      << "left running: agent " << !process_gone(tree->agent) << ", child " << !process_gone(tree->child)
      << ", detached " << !process_gone(tree->detached);
}

// The host is a child process because it has to die by SIGKILL without taking the test along. The
// second pass needs root to change user and is left out otherwise.
TEST(AcpEnd, NothingOfTheAgentOutlivesAHostKilledOutright) {
  const passwd* nobody = ::getpwnam("nobody");
  for (const bool as_nobody : {false, true}) {
    if (as_nobody && (::geteuid() != 0 || !nobody)) continue;
    std::string pids;
    const auto report = test_support::run_in_child([&](const test_support::Say& say) {
      // The comma passes the text to the parent and then returns 1, an ordinary exit that the
      // check for SIGKILL below turns into a failure showing that text.
      if (as_nobody && !test_support::become(nobody->pw_uid, nobody->pw_gid, /*dumpable=*/false))
        return say("cannot become nobody"), 1;
      auto client = Client::start_with_env(fake_agent(), DEAF_TREE);
      if (!client) return say("start: " + client.error().text()), 1;
      auto tree = tree_of(*client);
      if (!tree) return say("no initialize"), 1;
      // The ids must be sent before the kill, since nothing in this process runs after it.
      say(std::to_string(tree->agent) + " " + std::to_string(tree->child) + " " +
          std::to_string(tree->detached));
      // A crash or the out-of-memory killer: no destructor, no close, every thread at once.
      ::kill(::getpid(), SIGKILL);
      return 1;
    });
    // Anything but death by SIGKILL means that the host stopped at an earlier step and report.said
    // holds a reason instead of three ids.
    ASSERT_TRUE(WIFSIGNALED(report.status) && WTERMSIG(report.status) == SIGKILL) << report.said;
    AgentTree tree;
    ASSERT_EQ(std::sscanf(report.said.c_str(), "%d %d %d", &tree.agent, &tree.child, &tree.detached), 3)
        << report.said;
    // The verdict is stored before the clean-up, which would otherwise make survivors look as if
    // they had ended by themselves.
    const bool gone = wait_until([&] { return tree.gone(); }, 10s);
    for (pid_t pid : {tree.agent, tree.child, tree.detached})
      if (!process_gone(pid)) ::kill(pid, SIGKILL);
    EXPECT_TRUE(gone) << (as_nobody ? "as nobody" : "as root") << ": the agent's processes outlived the host";
  }
}

TEST(AcpRpcLine, ReadsOnlyWholeMessageObjects) {
  struct Case {
    std::string line;
    bool readable;
  };
  // A key given twice is refused at the top level and inside error, but allowed inside result. The
  // line must hold exactly one object, with blanks around it permitted, and method must be a
  // string and error an object. The jsonrpc value and unknown members are not checked.
  for (const auto& c : {
           Case{"", false},
           Case{"   \t ", false},
           Case{"not json", false},
           Case{R"({"id":1} {"id":2})", false},
           Case{R"({"id":1}x)", false},
           Case{R"([1,"m"])", false},
           Case{R"({"id":1,"id":2})", false},
           Case{R"({"method":7})", false},
           Case{R"({"id":1,"error":"boom"})", false},
           Case{R"({"id":1,"error":{"code":1,"code":2}})", false},
           Case{R"(  {"id":1,"result":{"a":1,"a":2}}  )", true},
           Case{R"({"jsonrpc":"1.0","id":1,"extra":[1,2]})", true},
           Case{R"({"id":1,"error":{"code":-1,"data":{"x":1}}})", true},
       }) {
    EXPECT_EQ(parse_rpc_line(c.line).has_value(), c.readable) << c.line;
  }
}

// A null id becomes no id at all, which is why such a message with a method is handled as a
// notification.
TEST(AcpRpcLine, NullMembersAreAbsent) {
  auto msg =
      parse_rpc_line(R"({"jsonrpc":"2.0","id":null,"method":"x","params":null,"result":null,"error":null})");
  ASSERT_TRUE(msg);
  EXPECT_FALSE(msg->id);
  EXPECT_EQ(msg->method, "x");
  EXPECT_FALSE(msg->params);
  EXPECT_FALSE(msg->result);
  EXPECT_FALSE(msg->error);

  // An empty error object is still an error, unlike a null one: the code stays a JSON null and the
  // message is empty.
  auto error = parse_rpc_line(R"({"id":5,"error":{}})");
  ASSERT_TRUE(error && error->error);
  EXPECT_TRUE(error->error->code.is_null());
  EXPECT_EQ(error->error->message, "");
}

}  // namespace
}  // namespace quillory::acp
