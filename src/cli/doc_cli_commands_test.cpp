// The document commands run in this process against the stand-in cloud: what the dispatcher refuses
// before any request, what each tool was sent (read from the cloud's request log), what is printed where,
// the local record of document sessions, and the one recovery from an authorization failure.
#include "cli/doc_cli_commands.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/datetime.h"
#include "state/config.h"
#include "state/config_test_support.h"
#include "state/secret.h"
#include "testing/fake_cloud.h"
#include "worker/doc_sessions.h"

namespace quillory::doc_cli {
namespace {

using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Words = std::vector<std::string>;

// One command run through the main dispatcher, with standard streams redirected to files.
struct Ran {
  // What the command returned: its error text is here, and is not the same as what it printed to
  // standard error.
  cli::Result result;
  std::string out, err;
  off_t stdin_read = 0;  // how far standard input was read
};

class DocCommands : public testing_support::StateHomeTest {
 protected:
  void SetUp() override {
    StateHomeTest::SetUp();
    // One store for the whole test, as the credential store is for every process of a machine.
    secret::TOKEN_STORE.put(std::make_shared<secret::MemoryStore>());
    cloud_ = std::make_unique<fake_cloud::FakeCloud>();
  }

  // The cloud goes first, while the state home of the base class still stands.
  void TearDown() override {
    cloud_.reset();
    StateHomeTest::TearDown();
  }

  // A signed-in state as `login` leaves it; returns the access token.
  std::string sign_in() {
    // The session is made for the same "/mcp" address that is stored below as the resource.
    auto session = cloud_->make_session(cloud_->base_url() + "/mcp");
    config::State s;
    s.base_url = cloud_->base_url();
    s.client_id = session.client_id;
    s.access_token = session.access_token;
    s.refresh_token = session.refresh_token;
    s.token_type = "Bearer";
    // An hour of validity keeps the token from looking expired, so the refreshes that tests count
    // come from a 401 and not from the clock.
    s.expires_at = datetime::now() + std::chrono::hours(1);
    s.resource = cloud_->base_url() + "/mcp";
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    EXPECT_TRUE(config::merge_auth_session(s));
    return session.access_token;
  }

  // Works on descriptors 0 to 2 themselves, so output is caught whether it goes through stdio or
  // straight to the descriptor. The three files are emptied on each run, so a test can run many
  // commands and each `Ran` holds only its own output.
  Ran run(const Words& words, const std::string& stdin_text = "") {
    const auto in_path = root_ / "stdin", out_path = root_ / "stdout", err_path = root_ / "stderr";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // file is opened for reading.
    std::ofstream(in_path, std::ios::binary | std::ios::trunc) << stdin_text;
    // Text that the test program itself has buffered must leave now; after the `dup2` calls it
    // would land in the capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    // Duplicates of the real streams, needed to put them back after the command.
    const int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
    const int fds[3] = {::open(in_path.c_str(), O_RDONLY),
                        ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                        ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
    for (int i = 0; i < 3; ++i) ::dup2(fds[i], i);
    Ran ran{cli::run(cli::Program{.name = "quillory", .applies_login_item = false}, words), "", "", 0};
    // Flushed while descriptors 1 and 2 still point at the files; flushed later, the command's
    // output would go to the real streams and be missing from `out` and `err`.
    std::fflush(stdout);
    std::fflush(stderr);
    // Descriptor 0 still refers to the input file here, so its offset is the number of bytes
    // consumed: 0 means that no byte was read. After the restore below it would be the offset of
    // the real standard input.
    ran.stdin_read = ::lseek(0, 0, SEEK_CUR);
    for (int i = 0; i < 3; ++i) {
      ::dup2(saved[i], i);
      ::close(saved[i]);
      ::close(fds[i]);
    }
    ran.out = read_file(out_path);
    ran.err = read_file(err_path);
    return ran;
  }

  // Runs a command expected to fail and returns its error.
  std::string error_of(const Words& words, const std::string& stdin_text = "") {
    // An unexpected success fails the test with the printed output and gives an empty string, so
    // that `error()` is not called on a result that has none.
    auto ran = run(words, stdin_text);
    EXPECT_FALSE(ran.result) << testing::PrintToString(words) << " printed " << ran.out;
    return ran.result ? "" : ran.result.error();
  }

  // The params of every tools/call the cloud received, in order.
  std::vector<Json> tool_calls() const {
    std::vector<Json> calls;
    for (const auto& request : cloud_->requests("POST", "/mcp")) {
      // With exceptions turned off, a body that is not JSON becomes a discarded value, which is
      // not an object and is passed over below.
      auto body = Json::parse(request.body, nullptr, false);
      // The handshake requests go to the same path, so the method name is what picks out the tool
      // calls.
      if (body.is_object() && body.value("method", "") == "tools/call") calls.push_back(body["params"]);
    }
    return calls;
  }

  // The arguments of the only tools/call, after checking its tool.
  Json sent_to(std::string_view tool) const {
    auto calls = tool_calls();
    EXPECT_EQ(calls.size(), 1u) << testing::PrintToString(calls);
    // EXPECT_EQ does not stop the function, so this return is what prevents indexing into an empty
    // list.
    if (calls.size() != 1) return nullptr;
    EXPECT_EQ(calls[0]["name"], tool);
    return calls[0]["arguments"];
  }

  static std::optional<doc_sessions::DocumentSessionRecord> record_of(std::string_view id) {
    // A store that can't be read fails the test, while a document without a record is an ordinary
    // empty optional that callers can assert on.
    auto got = doc_sessions::get(id);
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::nullopt;
  }

  std::unique_ptr<fake_cloud::FakeCloud> cloud_;
};

TEST_F(DocCommands, DispatcherAndFlagRefusalsComeBeforeAnyRequest) {
  // Signed in on purpose: without a session the commands would fail for that reason, and an empty
  // request log would say nothing about the flag checks.
  sign_in();
  struct Case {
    Words words;
    std::string error;
  };
  // The texts are compared whole. Several rows hold two faults to fix which one is reported:
  // `--args {` followed by `extra` complains about `extra`, and the same row without `extra`
  // complains about the JSON.
  const Case cases[] = {
      {{"docs"}, "usage: quillory docs <list|get|update|publish|…> (see quillory help)"},
      {{"docs", "lst"}, "unknown docs subcommand \"lst\" (try: quillory help)"},
      {{"docs", "List"}, "unknown docs subcommand \"List\" (try: quillory help)"},
      {{"call"}, "usage: call <tool> [--args JSON|--args-file PATH|-] [--raw]"},
      {{"docs", "list", "extra"}, "unexpected argument \"extra\""},
      {{"docs", "list", "-x"}, "unexpected argument \"-x\""},
      {{"docs", "list", "--limit"}, "--limit requires a value"},
      {{"docs", "list", "--"}, "invalid flag --"},
      {{"tools", "--verbose"}, "unknown flag \"--verbose\""},
      // A mistyped or foreign flag is refused rather than dropped.
      {{"docs", "list", "--limt", "5"}, "unknown docs list flag \"--limt\""},
      {{"docs", "list", "--colour", "red"}, "unknown docs list flag \"--colour\""},
      {{"docs", "update", "--markdown", "m", "--sumary", "s"}, "unknown docs update flag \"--sumary\""},
      {{"docs", "share", "--resend=yes", "--raw=1"}, "unknown docs share flag \"--raw\""},
      {{"catalog", "--section", "s", "--sections", "t"}, "unknown catalog flag \"--sections\""},
      {{"call", "t", "--arg", "{}"}, "unknown call flag \"--arg\""},
      {{"whoami", "x"}, "unknown flag \"x\""},
      {{"catalog", "--limit", "x"}, "--limit must be a non-negative integer"},
      {{"call", "t", "--args", "{"}, "invalid JSON: EOF while parsing a value at line 1 column 1"},
      {{"docs", "get", "--document-id", ""}, "--document-id requires a non-empty value"},
      {{"docs", "version", "--document-id", "d", "--version-id", "v", "--view", "summary", "--limit", "5"},
       "view=summary forbids --cursor/--limit"},
      {{"docs", "update", "--args", "[]", "--markdown", "m"}, "--args must be a JSON object"},
      // Flag errors first, then the arguments, then the markdown, then the builder.
      {{"docs", "update", "--args", "{", "extra"}, "unexpected argument \"extra\""},
      {{"docs", "update", "--args", "{"}, "invalid JSON: EOF while parsing a value at line 1 column 1"},
      {{"docs", "update"},
       "markdown required: pass --markdown TEXT, --markdown-file PATH, or --markdown-file - (stdin)"},
      {{"docs", "update", "--markdown", "m"}, "--document-id is required"},
      {{"docs", "publish", "--markdown", "m", "--idempotency-key", ""},
       "--idempotency-key requires a non-empty value"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.words), c.error) << testing::PrintToString(c.words);
  // The streamed message is evaluated only when the check fails, so `front()` is not reached on an
  // empty log.
  EXPECT_TRUE(cloud_->requests().empty()) << cloud_->requests().front().body;

  for (const char* word : {"help", "-h", "--help"}) {
    auto ran = run({"docs", word});
    EXPECT_TRUE(ran.result);
    EXPECT_EQ(ran.out, help_text("quillory"));
  }
}

TEST_F(DocCommands, EachCommandSendsItsToolTheArgumentsItBuilt) {
  sign_in();
  struct Case {
    Words words;
    std::string tool;
    Json arguments;
  };
  // The rows also fix defaults and conversions. A plain `docs list` sends limit 10 and view "my",
  // and `--limit=5` arrives as the number 5. The thread ids " a, ,b " are split at commas, trimmed
  // and rid of the blank piece, giving "a" and "b". A document id of two spaces is sent as it is.
  const Case cases[] = {
      {{"catalog"}, "get_document_catalog", Json::object()},
      {{"docs", "list", "--view", "my", "--raw"}, "list_documents", {{"limit", 10}, {"view", "my"}}},
      {{"docs", "list", "--limit=5"}, "list_documents", {{"limit", 5}, {"view", "my"}}},
      {{"docs", "get", "--document-id", "--raw"}, "get_document", {{"document_id", "--raw"}}},
      {{"docs", "comments", "--document-id", "d", "--thread-ids", " a, ,b "},
       "list_document_comments",
       {{"document_id", "d"}, {"thread_ids", {"a", "b"}}}},
      {{"docs", "share", "--document-id", "d", "--email", "e", "--role", "r", "--idempotency-key", "k",
        "--resend"},
       "share_document",
       {{"document_id", "d"}, {"email", "e"}, {"role", "r"}, {"idempotency_key", "k"}, {"resend", true}}},
      {{"docs", "open", "--document-id", "  "}, "open_document", {{"document_id", "  "}}},
      {{"call", "echo", "--args", R"({"text":"hi"})"}, "echo", {{"text", "hi"}}},
      {{"call", "whoami"}, "whoami", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    // `sent_to` insists on exactly one tool call in the log, so the previous row's call has to go.
    cloud_->clear_log();
    auto ran = run(c.words);
    EXPECT_TRUE(ran.result) << ran.result.error();
    EXPECT_EQ(sent_to(c.tool), c.arguments);
  }

  // `docs get --document-id --raw` prints the payload, not the raw result: --raw was the id.
  cloud_->clear_log();
  auto ran = run({"docs", "get", "--document-id", "--raw"});
  EXPECT_EQ(ran.out, "{\n  \"document_id\": \"--raw\"\n}\n");
}

TEST_F(DocCommands, CallSendsAnyJsonValueFromFlagFileOrStandardInput) {
  sign_in();
  const auto file = root_ / "args.json";
  std::ofstream(file) << R"({"from":"file"})";
  struct Case {
    Words words;
    std::string stdin_text;
    std::string tool;
    Json arguments;
  };
  // The word after `call` is the tool name even when it looks like a flag, as in the first row.
  // The arguments need not be an object. Where both flags are given, `--args` wins: the fifth row
  // sends null and leaves the file's content out.
  const Case cases[] = {
      {{"call", "--raw"}, "", "--raw", Json::object()},
      {{"call", "t", "--args", "[1]"}, "", "t", Json::array({1})},
      {{"call", "t", "--args", "-"}, R"({"from":"stdin"})", "t", {{"from", "stdin"}}},
      {{"call", "t", "--args-file", "-"}, "\"s\"", "t", "s"},
      {{"call", "t", "--args-file", file.string(), "--args", "null"}, "", "t", nullptr},
      {{"call", "t", "--args-file", file.string()}, "", "t", {{"from", "file"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    cloud_->clear_log();
    // The stand-in knows no such tools and answers with a JSON-RPC error; what was sent is what counts.
    auto ran = run(c.words, c.stdin_text);
    // ASSERT, because asking a successful result for its error on the next line would be
    // undefined.
    ASSERT_FALSE(ran.result);
    EXPECT_THAT(ran.result.error(), HasSubstr("Unknown tool"));
    EXPECT_EQ(sent_to(c.tool), c.arguments);
  }
}

TEST_F(DocCommands, UpdateAndPublishCarryAnAuthoringSession) {
  sign_in();
  // Complete except for the idempotency key, which each case below adds, since the session handle
  // is made from it.
  const Words update = {"docs",      "update", "--document-id", "d",    "--base-version-id", "b",
                        "--summary", "s",      "--markdown",    "# new"};
  // Takes the words by value, so `update` stays unchanged for the next case.
  auto with = [](Words words, std::initializer_list<std::string> more) {
    words.insert(words.end(), more);
    return words;
  };

  // Three rules in one command: the `--summary` flag beats the "summary" inside `--args`, the
  // unknown "extra" passes through, and the key is trimmed for the handle ("cli-k1") but sent
  // untrimmed (" k1 ").
  auto ran = run(with(update, {"--idempotency-key", " k1 ", "--args", R"({"summary":"x","extra":1})"}));
  ASSERT_TRUE(ran.result) << ran.result.error();
  EXPECT_EQ(sent_to("update_document"), Json::parse(R"({
      "authoring_session": {"depth": "rebuild_with_resources", "harness_family": "quillory_cli",
                            "mcp": ["quillory"], "session_handle": "cli-k1"},
      "base_version_id": "b", "document_id": "d", "extra": 1, "idempotency_key": " k1 ",
      "markdown": "# new", "summary": "s"})"));

  cloud_->clear_log();
  ASSERT_TRUE(run(with(update, {"--idempotency-key", "   "})).result);
  // A blank key leaves nothing to build a handle from, so a random one is made. The pattern is
  // that of a version 4 UUID: a 4 opens the third group and one of 8, 9, a or b the fourth.
  EXPECT_THAT(sent_to("update_document")["authoring_session"]["session_handle"].get<std::string>(),
              MatchesRegex("cli-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));

  // An authoring session given as an argument is kept by update and replaced by publish.
  const std::string own = R"({"authoring_session":{"session_handle":"mine"}})";
  cloud_->clear_log();
  ASSERT_TRUE(run(with(update, {"--idempotency-key", "k", "--args", own})).result);
  EXPECT_EQ(sent_to("update_document")["authoring_session"], Json::parse(R"({"session_handle":"mine"})"));
  cloud_->clear_log();
  ASSERT_TRUE(run({"docs", "publish", "--idempotency-key", "k", "--markdown", "m", "--args", own}).result);
  EXPECT_EQ(sent_to("publish_document")["authoring_session"]["session_handle"], "cli-k");

  // Standard input cannot feed both: refused before anything is read or sent.
  cloud_->clear_log();
  ran = run({"docs", "update", "--document-id", "d", "--base-version-id", "b", "--summary", "s",
             "--idempotency-key", "k", "--args", "-", "--markdown-file", "-"},
            R"({"a":1})");
  EXPECT_EQ(ran.result.error(),
            "standard input can feed only one of --args/--args-file and --markdown/--markdown-file");
  // An offset of 0 shows that the conflict was found from the flags alone, before the input was
  // touched.
  EXPECT_EQ(ran.stdin_read, 0);
  EXPECT_TRUE(cloud_->requests().empty());
  // The last successful update of "d" carried the handle "mine". The publication after it did not
  // change that record, and neither did the refused command.
  EXPECT_EQ(record_of("d")->session_handle, "mine");
}

TEST_F(DocCommands, SuccessfulUpdatesAndPublicationsRecordTheDocumentSession) {
  sign_in();
  auto update = [&](const std::string& id, const std::string& key) {
    return run({"docs", "update", "--document-id", id, "--base-version-id", "b", "--summary", "s",
                "--markdown", "m", "--idempotency-key", key});
  };
  ASSERT_TRUE(update("d", "k1").result);
  // The stand-in echoes the arguments, so the handle it echoes is the one recorded.
  auto first = record_of("d");
  // ASSERT, since the lines below dereference the optional.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->session_handle, "cli-k1");
  // The recorded depth differs from the "rebuild_with_resources" that an update sends in its
  // authoring session.
  EXPECT_EQ(first->depth, "document_only");
  EXPECT_THAT(first->context_refs.mcp, ElementsAre("quillory"));
  ASSERT_TRUE(update("d", "k2").result);
  auto store = doc_sessions::load_store();
  ASSERT_TRUE(store);
  // The second update of "d" replaces its record instead of adding one, so there is one record,
  // now with the handle from "k2".
  EXPECT_EQ(store->sessions.size(), 1u);
  EXPECT_EQ(record_of("d")->session_handle, "cli-k2");

  // A payload without an echoed session records "cli-" and the id.
  ASSERT_TRUE(update("text", "k3").result);
  EXPECT_EQ(record_of("text")->session_handle, "cli-text");

  // isError records nothing; neither does a publication whose payload names no document.
  EXPECT_EQ(update("missing", "k").result.error(), "tool update_document returned isError");
  EXPECT_FALSE(record_of("missing"));
  auto ran = run({"docs", "publish", "--idempotency-key", "k", "--markdown", "m", "--args",
                  R"({"document_id":"text"})"});
  EXPECT_TRUE(ran.result) << ran.result.error();
  // The two records are "d" and "text". The publication above succeeded, and the document id in
  // its arguments was not used in place of the one its payload lacks.
  EXPECT_EQ(doc_sessions::load_store()->sessions.size(), 2u);

  ASSERT_TRUE(run({"docs", "publish", "--idempotency-key", "p", "--markdown", "m"}).result);
  EXPECT_EQ(record_of("doc-published")->session_handle, "cli-p");
}

TEST_F(DocCommands, PrintsSortedPayloadsAndSendsToolErrorsToStandardError) {
  sign_in();
  // A payload of null is a success and is printed as the JSON word.
  auto ran = run({"docs", "get", "--document-id", "null"});
  EXPECT_TRUE(ran.result);
  EXPECT_EQ(ran.out, "null\n");

  ran = run({"docs", "get", "--document-id", "text"});
  EXPECT_EQ(ran.out, "{\n  \"a\": 2,\n  \"b\": 1\n}\n");

  ran = run({"docs", "get", "--document-id", "missing"});
  EXPECT_EQ(ran.result.error(), "tool get_document returned isError");
  // The text is not JSON, so it is printed as a JSON string, quotes included. Standard output
  // stays empty, which keeps an error out of whatever reads the command's output.
  EXPECT_EQ(ran.err, "\"not found\"\n");
  EXPECT_EQ(ran.out, "");

  ran = run({"docs", "get", "--document-id", "missing", "--raw"});
  // With `--raw` the whole tool result is shown, and for an error it still goes to standard error.
  EXPECT_EQ(Json::parse(ran.err),
            Json::parse(R"({"content":[{"text":"not found","type":"text"}],"isError":true})"));

  ran = run({"docs", "get", "--document-id", "d", "--raw"});
  EXPECT_EQ(Json::parse(ran.out)["structuredContent"], Json::parse(R"({"document_id":"d"})"));
}

TEST_F(DocCommands, ReadsAnswersTheStandInDoesNotGive) {
  sign_in();
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{}}})";
  // Queues the answers to the three posts of one command, in order: the initialize request, the
  // notification that follows it, which gets an empty 202, and then the request under test. The
  // reply's id is 2 because initialize used 1.
  auto script = [&](const std::string& reply) {
    cloud_->force_reply("POST", "/mcp", 200, init);
    cloud_->force_reply("POST", "/mcp", 202, "");
    cloud_->force_reply("POST", "/mcp", 200, reply);
  };

  // Here isError is the string "true" and not the boolean, so the result counts as a success.
  script(R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"ok"}],"isError":"true"}})");
  auto ran = run({"docs", "list"});
  EXPECT_TRUE(ran.result);
  EXPECT_EQ(ran.out, "\"ok\"\n");

  // Neither tool has a string for a name, so both are left out of the list and of its count, and
  // the command still succeeds.
  script(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"title":"a"},{"name":null}]}})");
  ran = run({"whoami"});
  EXPECT_TRUE(ran.result) << ran.result.error();
  EXPECT_EQ(
      ran.out,
      "initialize:\n{\n  \"capabilities\": {},\n  \"protocolVersion\": \"2025-03-26\"\n}\ntools (0): \n");

  ran = run({"whoami"});
  EXPECT_THAT(ran.out, HasSubstr("\ntools (2): echo, whoami\n"));
  ran = run({"whoami", "--raw"});
  auto raw = Json::parse(ran.out);
  EXPECT_EQ(raw["initialize"]["serverInfo"]["name"], "quillory-fake-cloud");
  EXPECT_EQ(raw["tools"]["tools"][0]["name"], "echo");
  ran = run({"tools"});
  EXPECT_EQ(Json::parse(ran.out)["tools"].size(), 2u);
}

TEST_F(DocCommands, SignedOutFailsWithoutARequest) {
  EXPECT_EQ(error_of({"docs", "list"}), "not logged in; run: quillory-desktop login (or: quillory login)");
  EXPECT_EQ(error_of({"whoami"}), "not logged in; run: quillory-desktop login (or: quillory login)");
  // The missing session is noticed locally, before the cloud is contacted.
  EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(DocCommands, AfterA401UsesATokenStoredMeanwhileWithoutRefreshing) {
  const std::string first = sign_in();
  std::string second;
  // The first request is refused while another process stores a new sign-in; later ones go on to the
  // stand-in's own endpoint.
  std::atomic<int> seen{0};
  cloud_->route("POST", "/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    if (seen++ == 0) {
      // The new session is stored before the 401 goes out, so by the time the command sees the
      // refusal the state already holds a different token.
      second = sign_in();
      res.status = 401;
      return;
    }
    // Forwards to "/mcp/" with a trailing slash, since "/mcp" is the path this handler has taken
    // over. The log then shows the forwarded requests under a path of their own.
    httplib::Client forward("127.0.0.1", cloud_->port());
    // Only these two headers are copied; the client sets those that belong to its own connection,
    // such as Host and Content-Length.
    httplib::Headers headers;
    for (const auto& [k, v] : req.headers)
      if (k == "Authorization" || k == "Accept") headers.emplace(k, v);
    auto answer = forward.Post("/mcp/", headers, req.body, "application/json");
    res.status = answer ? answer->status : 502;
    if (answer) res.set_content(answer->body, answer->get_header_value("Content-Type"));
  });

  const Words update = {"docs",      "update", "--document-id", "d", "--base-version-id", "b",
                        "--summary", "s",      "--markdown",    "m", "--idempotency-key", "   "};
  auto ran = run(update);
  ASSERT_TRUE(ran.result) << ran.result.error();
  // No refresh took place: the token found in the state was enough.
  EXPECT_TRUE(cloud_->requests("POST", "/oauth/token").empty());
  const auto forwarded = cloud_->requests("POST", "/mcp/");
  ASSERT_FALSE(forwarded.empty());
  for (const auto& request : forwarded) EXPECT_EQ(request.header("Authorization"), "Bearer " + second);
  // The first request did use the old token, so the 401 path was really taken.
  EXPECT_EQ(cloud_->requests("POST", "/mcp").front().header("Authorization"), "Bearer " + first);
}

TEST_F(DocCommands, AfterA401WithTheSameTokenRefreshesOnce) {
  sign_in();
  // Refused once: the refreshed token gets through.
  cloud_->force_reply("POST", "/mcp", 401, R"({"error":"unauthorized"})");
  auto ran = run({"docs", "list"});
  EXPECT_TRUE(ran.result) << ran.result.error();
  EXPECT_EQ(cloud_->requests("POST", "/oauth/token").size(), 1u);

  // Refused always: one refresh, then the third attempt's refusal.
  cloud_->clear_log();
  cloud_->set_mcp({.unauthorized = true});
  EXPECT_EQ(error_of({"docs", "list"}),
            "mcp unauthorized (status 401); try login again; try: quillory login");
  // The log was cleared above, so this counts only the refresh of the second command.
  EXPECT_EQ(cloud_->requests("POST", "/oauth/token").size(), 1u);
  // One request with the stored token and one with the refreshed token; both were refused at once,
  // so neither attempt reached its tool call.
  EXPECT_EQ(cloud_->requests("POST", "/mcp").size(), 2u);
}

TEST_F(DocCommands, ARetriedUpdateSendsTheVerySameArguments) {
  sign_in();
  // The update itself is refused: the retry after the refresh must not mint a new session handle.
  cloud_->force_reply("POST", "/mcp", 200, R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{}}})");
  cloud_->force_reply("POST", "/mcp", 202, "");
  cloud_->force_reply("POST", "/mcp", 401, R"({"error":"unauthorized"})");
  auto ran = run({"docs", "update", "--document-id", "d", "--base-version-id", "b", "--summary", "s",
                  "--markdown", "m", "--idempotency-key", "   "});
  ASSERT_TRUE(ran.result) << ran.result.error();
  const auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The blank key makes the handle random, so equal calls show that the arguments were built once
  // and reused.
  EXPECT_EQ(calls[0], calls[1]);
  EXPECT_EQ(cloud_->requests("POST", "/oauth/token").size(), 1u);
}

TEST_F(DocCommands, OnlyAnAuthorizationFailureIsRetried) {
  sign_in();
  struct Case {
    int status;
    std::string body, error;
  };
  // The 403 carries a JSON-RPC error and is reported as that error, not as a failed authorization.
  const Case cases[] = {
      {500, "", "mcp decode (status 500): empty body"},
      {403, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"forbidden"}})",
       "mcp error -32001: forbidden"},
  };
  for (const auto& c : cases) {
    cloud_->clear_log();
    cloud_->force_reply("POST", "/mcp", c.status, c.body);
    EXPECT_EQ(error_of({"tools"}), c.error);
    // Counts requests to every path, so a single one rules out both a retry and a token refresh.
    EXPECT_EQ(cloud_->requests().size(), 1u) << c.status;
  }
}

}  // namespace
}  // namespace quillory::doc_cli
