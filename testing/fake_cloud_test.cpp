// The stand-in cloud is only useful if it refuses what the real service refuses; these tests hold it to
// the OAuth rules the sign-in depends on, to the guards and checks of the runtime API and /mcp that the
// clients' own tests do not reach, to the feeds and downloads, and check the program form that black-box
// tests start.
#include "testing/fake_cloud.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/fsutil.h"
#include "base/process.h"
#include "base/test_support.h"

namespace quillory::fake_cloud {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Builds the S256 code challenge of PKCE, the base64url form of the SHA-256 digest. The cast hands
// over the raw digest bytes rather than a hex text of them, and the view stays valid because
// digest lives until the return.
std::string challenge_of(const std::string& verifier) {
  const auto digest = crypto::sha256(verifier);
  return crypto::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  return encode_form(fields);
}

// Creates missing parent directories first, so a test can name a deep path under a root that does
// not exist yet. An error in that step goes into ec and is not reported; the result tells only
// whether the write itself worked.
bool write_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return fsutil::replace_file(path, text).has_value();
}

// Fixture for the OAuth endpoints. gtest builds a new one for each test, so codes, tokens and
// settings of one test cannot leak into another. The members initialise in the order they are
// declared: cloud has to stay ahead of http and resource, which ask it for its port and base URL.
class FakeCloudOAuth : public ::testing::Test {
 protected:
  FakeCloud cloud;
  httplib::Client http{"127.0.0.1", cloud.port()};
  // PKCE allows verifiers of 43 to 128 characters, so 64 is within the range. The refusal test
  // uses another of the same length, which leaves the content as the only difference.
  const std::string verifier = std::string(64, 'v');
  // Carries a port although register_client registers the loopback callback without one. The flow
  // therefore depends on the server ignoring the port when it matches a loopback redirect URI at
  // authorize.
  const std::string redirect = "http://127.0.0.1:4567/callback";
  const std::string resource = cloud.base_url() + "/mcp";

  // Registers a new public client through the real endpoint and returns the id the server chose.
  // The other OAuth steps need that id, so each test calls this first.
  std::string register_client() {
    auto res =
        http.Post("/oauth/register", R"({"client_name":"t","redirect_uris":["http://127.0.0.1/callback"]})",
                  "application/json");
    EXPECT_EQ(res->status, 201);
    return nlohmann::json::parse(res->body)["client_id"];
  }

  // Runs authorize and returns the callback's query.
  std::vector<std::pair<std::string, std::string>> authorize(const std::string& client_id,
                                                             const std::string& challenge) {
    // The whole request travels in the query, percent-encoded by form. The challenge comes from
    // the caller, while state is fixed to "st" so that tests can check it comes back unchanged.
    const std::string location = redirect_of("/oauth/authorize?" + form({{"client_id", client_id},
                                                                         {"redirect_uri", redirect},
                                                                         {"response_type", "code"},
                                                                         {"code_challenge", challenge},
                                                                         {"code_challenge_method", "S256"},
                                                                         {"scope", "quillory:documents"},
                                                                         {"state", "st"},
                                                                         {"resource", resource}}));
    EXPECT_TRUE(location.starts_with(redirect + "?")) << location;
    // For a location ending in "/callback?code=abc&state=st" this decodes "code=abc&state=st" into
    // two pairs, in the order sent. With an empty location, find gives npos, npos + 1 wraps to 0,
    // and the result comes from an empty string instead of an exception.
    return decode_form(location.substr(location.find('?') + 1));
  }

  // Where a GET of the target is redirected to, exactly as sent (httplib's client would decode it).
  std::string redirect_of(const std::string& target) {
    // A bare curl handle does not follow redirects unless told to, so the request stops at the 302
    // and curl only reports where it would have gone. Nothing has to listen on the callback port.
    CURL* curl = curl_easy_init();
    const std::string url = cloud.base_url() + target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Swallows the response body, which curl would otherwise print to stdout. Returning the full
    // size tells curl that all of it was handled; any other value would abort the transfer. The
    // plus sign turns the lambda into a plain function pointer, which a variadic call needs.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
    std::string location;
    // Has to be a long, because curl writes the response code through a long pointer. It stays 0
    // when the transfer fails, so the check for 302 below also catches a connection that never
    // worked.
    long status = 0;
    char* redirect = nullptr;
    if (curl_easy_perform(curl) == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      // The string belongs to the curl handle and is gone after cleanup, so it is copied into
      // location first. curl leaves the pointer null when the reply was no redirect.
      if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr)
        location = redirect;
    }
    curl_easy_cleanup(curl);
    EXPECT_EQ(status, 302);
    return location;
  }

  // Posts a grant and returns the parsed reply. A wrong status is recorded without stopping the
  // test, and the body is added to the message. The body must be JSON for errors too, since parse
  // throws on anything else.
  nlohmann::json token(const std::vector<std::pair<std::string, std::string>>& fields, int want_status) {
    auto res = http.Post("/oauth/token", form(fields), "application/x-www-form-urlencoded");
    EXPECT_EQ(res->status, want_status) << res->body;
    return nlohmann::json::parse(res->body);
  }
};

TEST_F(FakeCloudOAuth, RunsTheCodeFlowWithPkceAndRotatesRefreshTokens) {
  const std::string client_id = register_client();
  const auto callback = authorize(client_id, challenge_of(verifier));
  // The entries are indexed right after this, so a wrong count has to end the test here.
  ASSERT_EQ(callback.size(), 2u);
  EXPECT_EQ(callback[0].first, "code");
  EXPECT_THAT(callback[1], Pair("state", "st"));
  const std::string code = callback[0].second;

  // Builds the code exchange for a given verifier. Everything else repeats what authorize sent,
  // including the redirect URI with its port, because the token endpoint compares it with the one
  // the code was issued for.
  const auto exchange = [&](const std::string& v) {
    return std::vector<std::pair<std::string, std::string>>{
        {"grant_type", "authorization_code"}, {"client_id", client_id}, {"code", code},
        {"redirect_uri", redirect},           {"code_verifier", v},     {"resource", resource}};
  };
  auto tokens = token(exchange(verifier), 200);
  EXPECT_TRUE(cloud.access_token_valid(tokens["access_token"].get<std::string>()));
  EXPECT_EQ(tokens["token_type"], "Bearer");
  EXPECT_EQ(tokens["expires_in"], 3600);
  // A code works once.
  EXPECT_EQ(token(exchange(verifier), 400)["error"], "invalid_grant");

  // Kept as a separate string because this first token is used twice: once for the regular
  // rotation, and again later as the spent token that comes back.
  const std::string first_refresh = tokens["refresh_token"];
  const auto refresh = [&](const std::string& rt, int status) {
    return token({{"grant_type", "refresh_token"},
                  {"client_id", client_id},
                  {"refresh_token", rt},
                  {"resource", resource}},
                 status);
  };
  // That this succeeds also shows that presenting the code a second time did not end the grant;
  // revoked_grants is still empty further down.
  auto rotated = refresh(first_refresh, 200);
  EXPECT_NE(rotated["refresh_token"], first_refresh);
  // Makes a chain of three refresh tokens: first_refresh, the one in rotated, and the one in
  // again. Only the last is unspent when the replay below happens.
  auto again = refresh(rotated["refresh_token"], 200);
  // Rotation marks the old token as revoked but leaves the grant alone. The two records are
  // separate, and the next step relies on the first to recognise the replay.
  EXPECT_TRUE(cloud.oauth_records().revoked_refresh_tokens.contains(first_refresh));
  EXPECT_TRUE(cloud.oauth_records().revoked_grants.empty());

  // A spent refresh token that comes back ends the whole sign-in: the live tokens it led to as well.
  EXPECT_EQ(refresh(first_refresh, 400)["error"], "invalid_grant");
  EXPECT_EQ(cloud.oauth_records().revoked_grants.size(), 1u);
  // This token was never used before, so only the revoked grant can explain the refusal. The
  // access token issued along with it dies at the same moment, without waiting for its 3600
  // seconds.
  EXPECT_EQ(refresh(again["refresh_token"], 400)["error"], "invalid_grant");
  EXPECT_FALSE(cloud.access_token_valid(again["access_token"].get<std::string>()));
}

TEST_F(FakeCloudOAuth, RefusesWhatAnAuthorizationServerRefuses) {
  const std::string client_id = register_client();
  struct Case {
    std::string name;
    std::string client_id, redirect_uri, verifier;
    std::string want_error;
  };
  // Each case changes one value of an otherwise valid exchange. The second keeps the host and path
  // and differs only in the port, 1 instead of 4567: the port is free at authorize but must be
  // repeated exactly here.
  for (const auto& c : {
           Case{"wrong verifier", client_id, redirect, std::string(64, 'w'), "invalid_grant"},
           Case{"other redirect", client_id, "http://127.0.0.1:1/callback", verifier, "invalid_grant"},
           Case{"unknown client", "qyc_nobody", redirect, verifier, "invalid_client"},
       }) {
    // Authorizes anew for every case, always with the registered client and the right challenge.
    // Each case thus gets an unused code, and a refusal cannot come from a code that an earlier
    // case spent.
    const auto callback = authorize(client_id, challenge_of(verifier));
    // An unknown client is answered with 401, while a bad grant is answered with 400. The status
    // follows from the error name, so the cases do not carry it.
    auto reply = token({{"grant_type", "authorization_code"},
                        {"client_id", c.client_id},
                        {"code", callback[0].second},
                        {"redirect_uri", c.redirect_uri},
                        {"code_verifier", c.verifier}},
                       c.want_error == "invalid_client" ? 401 : 400);
    EXPECT_EQ(reply["error"], c.want_error) << c.name;
  }

  // Unknown clients and foreign redirect URIs get no redirect at all.
  EXPECT_EQ(
      http.Get("/oauth/authorize?client_id=nobody&redirect_uri=http%3A%2F%2F127.0.0.1%2Fcallback")->status,
      400);
  // The client id is the registered one here, so the redirect URI alone has to cause the 400.
  EXPECT_EQ(http.Get("/oauth/authorize?client_id=" + client_id +
                     "&redirect_uri=https%3A%2F%2Fevil.example%2Fcallback")
                ->status,
            400);
}

TEST_F(FakeCloudOAuth, SwitchesToErrorsOnRequest) {
  const std::string client_id = register_client();
  OAuthSettings settings;
  settings.authorize_error = "access_denied";
  // The ampersand and the spaces are there on purpose. If the server put the text into the
  // redirect unescaped, decoding would split it at the ampersand and the list below would not
  // match.
  settings.authorize_error_description = "user said no & left";
  settings.send_iss = true;
  cloud.set_oauth(settings);
  EXPECT_THAT(authorize(client_id, challenge_of(verifier)),
              ElementsAre(Pair("error", "access_denied"), Pair("error_description", "user said no & left"),
                          Pair("state", "st"), Pair("iss", cloud.base_url())));

  // Resets every setting before the next one is made, so the authorize error and the iss parameter
  // do not carry over into the token check.
  settings = {};
  settings.token_error = "invalid_client";
  cloud.set_oauth(settings);
  // The request names neither a client nor a refresh token, yet gets exactly the configured error.
  // The comparison covers the whole object, so an added description would fail it.
  EXPECT_EQ(token({{"grant_type", "refresh_token"}}, 401), nlohmann::json({{"error", "invalid_client"}}));
}

TEST(FakeCloud, LogsRequestsAndLetsATestReplaceARoute) {
  FakeCloud cloud;
  httplib::Client http("127.0.0.1", cloud.port());
  // Takes a path the cloud already serves. The 503 below instead of the usual 201 shows that a
  // test's handler wins over the built-in one.
  cloud.route("POST", "/oauth/register", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("down", "text/plain");
  });
  // The path is a regular expression matched against the decoded path, so "a%20b" arrives in the
  // group as "a b". The group excludes slashes, which is why "/v1/things/a/b" ends in a 404.
  cloud.route("GET", R"(/v1/things/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("thing " + req.matches[1].str(), "text/plain");
  });

  EXPECT_EQ(http.Post("/oauth/register", "{}", "application/json")->status, 503);
  EXPECT_EQ(http.Get("/v1/things/a%20b")->body, "thing a b");
  EXPECT_EQ(http.Get("/v1/things/a/b")->status, 404);
  // Waiting takes the decoded path, while the log entry's target further down keeps the path as it
  // was sent, with "%20".
  EXPECT_TRUE(cloud.wait_for_requests("GET", "/v1/things/a b", 1, std::chrono::seconds(5)));

  const auto log = cloud.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, "{}");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_EQ(log[0].status, 503);
  EXPECT_EQ(log[1].target, "/v1/things/a%20b");
  EXPECT_EQ(log[2].status, 404);
  cloud.clear_log();
  EXPECT_TRUE(cloud.requests().empty());
}

// Fixture for the runtime API and /mcp. Its token comes straight from make_session, without the
// OAuth flow. The cloud must be declared first, since the client and the token are both made from
// it.
class FakeCloudRuntime : public ::testing::Test {
 protected:
  FakeCloud cloud;
  httplib::Client http{"127.0.0.1", cloud.port()};
  const std::string token = cloud.make_session(cloud.base_url() + "/mcp").access_token;

  // An empty bearer means no Authorization header at all, not a header with an empty token. Tests
  // use this to reach the guard as a caller who is not signed in.
  httplib::Result post(const std::string& path, const nlohmann::json& body, const std::string& bearer) {
    httplib::Headers headers;
    if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
    return http.Post(path, headers, body.dump(), "application/json");
  }
  // Status and "error" text of a POST with the session's token.
  std::pair<int, std::string> refusal(const std::string& path, const nlohmann::json& body) {
    // Reduces a reply to something comparable in one step. No connection gives status 0, a JSON
    // object gives its error text or an empty string if it has none, and any other body comes back
    // as it is. The parse is told not to throw, so an empty or plain text reply is handled too.
    auto res = post(path, body, token);
    if (!res) return {0, "no reply"};
    auto json = nlohmann::json::parse(res->body, nullptr, false);
    return {res->status, json.is_object() ? json.value("error", "") : res->body};
  }
};

TEST_F(FakeCloudRuntime, EveryRouteWantsALiveAccessToken) {
  // Real ids, so an unknown runtime or task cannot be the reason for a refusal.
  const std::string runtime_id = cloud.add_runtime();
  const std::string task_id = cloud.enqueue_task("doc", "p");
  cloud.make_session("other");  // a live token exists, but not the one sent
  struct Case {
    std::string method, path;
  };
  for (const auto& c : std::vector<Case>{
           {"POST", "/agent-runtime/v1/runtimes"},
           {"POST", "/agent-runtime/v1/runtimes/" + runtime_id + "/heartbeat"},
           {"POST", "/agent-runtime/v1/tasks"},
           {"POST", "/agent-runtime/v1/tasks/claim"},
           {"POST", "/agent-runtime/v1/tasks/" + task_id + "/start"},
           {"POST", "/agent-runtime/v1/tasks/" + task_id + "/progress"},
           {"POST", "/agent-runtime/v1/tasks/" + task_id + "/complete"},
           {"DELETE", "/agent-runtime/v1/agents/a1"},
       }) {
    // Each of the eight routes is tried without a header and with a token the cloud never issued,
    // sixteen requests in all. The body "{}" would earn a claim a 400 if its fields were checked
    // before the bearer, so the 401 also pins that order.
    for (const std::string bearer : {"", "qy_at_forged"}) {
      httplib::Headers headers;
      if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
      auto res = c.method == "POST" ? http.Post(c.path, headers, "{}", "application/json")
                                    : http.Delete(c.path, headers);
      ASSERT_TRUE(res) << c.path;
      EXPECT_EQ(res->status, 401) << c.method << " " << c.path << " bearer " << bearer;
      EXPECT_EQ(res->body, R"({"error":"unauthorized"})") << c.path;
    }
  }
  // Nothing changed behind the refusals.
  EXPECT_EQ(cloud.task(task_id)->status, "queued");
  // The count is still the one runtime added at the top; the refused registrations added none.
  EXPECT_EQ(cloud.runtime_records().runtimes.size(), 1u);
}

TEST_F(FakeCloudRuntime, ExpiredAccessTokensAnswer401WhileTheRefreshTokenStillWorks) {
  // A session of its own, because the fixture keeps only an access token and the refresh below
  // also needs the client id and the refresh token.
  const auto session = cloud.make_session(cloud.base_url() + "/mcp");
  const nlohmann::json claim = {{"runtime_id", cloud.add_runtime()}};
  // The queue is empty, so 204 means that the token was accepted and there was nothing to hand
  // out. This makes the claim a check of the token that can be repeated without changing any task.
  ASSERT_EQ(post("/agent-runtime/v1/tasks/claim", claim, session.access_token)->status, 204);
  cloud.expire_access_tokens();
  // Expiry hits every session, so the fixture's own token is dead as well.
  EXPECT_FALSE(cloud.access_token_valid(token));
  EXPECT_EQ(post("/agent-runtime/v1/tasks/claim", claim, session.access_token)->status, 401);
  auto res = http.Post("/oauth/token",
                       encode_form({{"grant_type", "refresh_token"},
                                    {"client_id", session.client_id},
                                    {"refresh_token", session.refresh_token},
                                    {"resource", cloud.base_url() + "/mcp"}}),
                       "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string fresh = nlohmann::json::parse(res->body).value("access_token", "");
  EXPECT_EQ(post("/agent-runtime/v1/tasks/claim", claim, fresh)->status, 204);
}

TEST_F(FakeCloudRuntime, RefusesMalformedRequests) {
  const std::string runtime_id = cloud.add_runtime();
  cloud.enqueue_task("doc", "p");
  // Claims the task for real, so that the start, progress and complete cases can present a valid
  // claim and fail only on the field under test.
  auto claimed =
      nlohmann::json::parse(post("/agent-runtime/v1/tasks/claim", {{"runtime_id", runtime_id}}, token)->body);
  const std::string task = "/agent-runtime/v1/tasks/" + claimed["task_id"].get<std::string>();
  const nlohmann::json claim = {{"claim_token", claimed["claim_token"]}, {"runtime_id", runtime_id}};
  // Adds the valid claim fields to a body: {"progress":"half"} becomes an object that also holds
  // claim_token and runtime_id. On equal keys the claim's value would win.
  const auto with = [&](nlohmann::json extra) {
    extra.update(claim);
    return extra;
  };

  struct Case {
    std::string path;
    nlohmann::json body;
    int status;
    std::string error;
  };
  // The cases share one cloud and one claimed task, which works because none of them may change
  // anything. An empty document_id counts as missing, and "Completed" with a capital is refused
  // because the status is matched exactly.
  for (const auto& c : std::vector<Case>{
           {"/agent-runtime/v1/runtimes",
            {{"display_name", "d"}},
            400,
            "display_name and hostname are required"},
           {"/agent-runtime/v1/runtimes/rt_nobody/heartbeat", nlohmann::json::object(), 404,
            "runtime not found"},
           {"/agent-runtime/v1/runtimes/" + runtime_id + "/heartbeat",
            {{"going_offline", "yes"}},
            400,
            "going_offline must be a boolean"},
           {"/agent-runtime/v1/runtimes/" + runtime_id + "/heartbeat",
            {{"agents", {{{"name", "x"}}}}},
            400,
            "every agent needs an agent_id"},
           {"/agent-runtime/v1/tasks", {{"prompt", "p"}}, 400, "document_id and prompt are required"},
           {"/agent-runtime/v1/tasks",
            {{"document_id", ""}, {"prompt", "p"}},
            400,
            "document_id and prompt are required"},
           {"/agent-runtime/v1/tasks/claim", nlohmann::json::object(), 400, "runtime_id is required"},
           {"/agent-runtime/v1/tasks/claim", {{"runtime_id", "rt_nobody"}}, 404, "runtime not found"},
           {task + "/start", {{"runtime_id", runtime_id}}, 400, "claim_token and runtime_id are required"},
           {task + "/progress", with({{"progress", "half"}}), 400, "progress must be an object"},
           {task + "/complete", with({{"status", "Completed"}}), 400, "status must be completed or failed"},
           {"/agent-runtime/v1/tasks/task_nope/start", claim, 404, "task not found"},
       }) {
    EXPECT_EQ(refusal(c.path, c.body), std::pair(c.status, c.error)) << c.path << " " << c.body.dump();
  }
  // The refused start, progress and complete requests must leave the task as the claim left it.
  EXPECT_EQ(cloud.task(claimed["task_id"].get<std::string>())->status, "claimed");

  // A queued task has no claim to check against.
  const std::string queued = cloud.enqueue_task("doc", "p");
  // The claim sent is valid, but for the other task. A queued task answers 409 rather than 404,
  // since it exists and is merely in the wrong state.
  EXPECT_EQ(refusal("/agent-runtime/v1/tasks/" + queued + "/start", claim),
            std::pair(409, std::string("task is not claimed")));
}

TEST_F(FakeCloudRuntime, ClaimsInQueueOrderAndRecordsWhatRuntimesReport) {
  const std::string runtime_id = cloud.add_runtime("rt_fixed", "Desk");
  EXPECT_EQ(runtime_id, "rt_fixed");
  // The extra fields are merged into the task and come back at the top level of the claim reply.
  const std::string first = cloud.enqueue_task("doc-a", "one", {{"kind", "chat"}, {"chat_history", {1, 2}}});
  const std::string second = cloud.enqueue_task("doc-b", "two");

  auto a =
      nlohmann::json::parse(post("/agent-runtime/v1/tasks/claim", {{"runtime_id", runtime_id}}, token)->body);
  auto b =
      nlohmann::json::parse(post("/agent-runtime/v1/tasks/claim", {{"runtime_id", runtime_id}}, token)->body);
  EXPECT_EQ(a["task_id"], first);
  EXPECT_EQ(a["kind"], "chat");
  EXPECT_EQ(a["chat_history"], nlohmann::json({1, 2}));
  EXPECT_EQ(a["status"], "claimed");
  EXPECT_EQ(a["generation"], 1);
  EXPECT_EQ(b["task_id"], second);
  EXPECT_NE(a["claim_token"], b["claim_token"]);
  EXPECT_NE(a["mcp_credential"], b["mcp_credential"]);
  // Both tasks are taken, so the third claim finds an empty queue.
  EXPECT_EQ(post("/agent-runtime/v1/tasks/claim", {{"runtime_id", runtime_id}}, token)->status, 204);

  // Start and progress replies leave the credentials out; only the claim hands them over.
  const nlohmann::json claim = {{"claim_token", a["claim_token"]}, {"runtime_id", runtime_id}};
  auto started =
      nlohmann::json::parse(post("/agent-runtime/v1/tasks/" + first + "/start", claim, token)->body);
  EXPECT_EQ(started["status"], "running");
  EXPECT_FALSE(started.contains("claim_token"));
  EXPECT_FALSE(started.contains("mcp_credential"));

  // One heartbeat does two things: it reports an agent and announces that the runtime is leaving.
  // It is still answered with 200, but the runtime counts as offline afterwards.
  nlohmann::json beat = {{"agents", {{{"agent_id", "w1"}, {"name", "Writer"}}}}, {"going_offline", true}};
  EXPECT_EQ(post("/agent-runtime/v1/runtimes/rt_fixed/heartbeat", beat, token)->status, 200);
  EXPECT_FALSE(cloud.set_session_requests("rt_nobody", nlohmann::json::array()));
  // A snapshot held in a local variable, so the reference taken from it stays valid. It does not
  // follow later changes, which is why the online check after the next claim fetches the records
  // again.
  const auto records = cloud.runtime_records();
  const auto& runtime = records.runtimes.at("rt_fixed");
  // Three claims came before this and are not counted; only the heartbeat request is.
  EXPECT_EQ(runtime.heartbeats, 1u);
  EXPECT_FALSE(runtime.online);
  EXPECT_EQ(records.agents.at("w1")["name"], "Writer");

  // A claim is a sign of life.
  EXPECT_EQ(post("/agent-runtime/v1/tasks/claim", {{"runtime_id", runtime_id}}, token)->status, 204);
  EXPECT_TRUE(cloud.runtime_records().runtimes.at("rt_fixed").online);

  // The dump shows the claim token that the start reply left out, so black-box tests can read it
  // from the state. Tasks are listed in the order they were queued.
  const auto dumped = to_json(cloud.runtime_records());
  ASSERT_EQ(dumped["tasks"].size(), 2u);
  EXPECT_EQ(dumped["tasks"][0]["status"], "running");
  EXPECT_EQ(dumped["tasks"][0]["claim_token"], a["claim_token"]);
  EXPECT_EQ(dumped["runtimes"][0]["runtime_id"], "rt_fixed");
}

TEST_F(FakeCloudRuntime, ForcedRepliesComeOnceInOrderBeforeTheGuard) {
  // The path is a pattern, so the two replies queued for start serve whichever tasks ask first: t1
  // takes the 409 and t2 the 500. No request here has a bearer, so anything other than a 401 must
  // be a forced reply.
  cloud.force_reply("POST", "/agent-runtime/v1/tasks/[^/]+/start", 409, R"({"error":"first"})");
  cloud.force_reply("POST", "/agent-runtime/v1/tasks/[^/]+/start", 500, "");
  cloud.force_reply("POST", "/agent-runtime/v1/tasks/claim", 200, "not json", "text/plain");

  auto first = post("/agent-runtime/v1/tasks/t1/start", nlohmann::json::object(), "");
  EXPECT_EQ(first->status, 409);
  EXPECT_EQ(first->body, R"({"error":"first"})");
  auto second = post("/agent-runtime/v1/tasks/t2/start", nlohmann::json::object(), "");
  EXPECT_EQ(second->status, 500);
  EXPECT_EQ(second->body, "");
  // Both forced replies are used up, so the same request now reaches the guard.
  EXPECT_EQ(post("/agent-runtime/v1/tasks/t2/start", nlohmann::json::object(), "")->status, 401);
  auto claim = post("/agent-runtime/v1/tasks/claim", nlohmann::json::object(), "");
  EXPECT_EQ(claim->status, 200);
  EXPECT_EQ(claim->get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(post("/agent-runtime/v1/tasks/claim", nlohmann::json::object(), "")->status, 401);
  // Every reply is logged with the status it got.
  const auto log = cloud.requests("POST", "/agent-runtime/v1/tasks/claim");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[1].status, 401);
}

TEST_F(FakeCloudRuntime, McpSpeaksJsonRpcOverPost) {
  // Sends the body as raw text instead of a JSON value, because one case below has to deliver
  // something that does not parse.
  const auto rpc = [&](const std::string& body, const std::string& bearer) {
    return http.Post("/mcp", {{"Authorization", "Bearer " + bearer}}, body, "application/json");
  };
  const std::string list = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";

  auto plain = rpc(list, token);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(plain->body)["id"], 7);

  // Stays switched on for the rest of the test. The error bodies below are still expected as bare
  // JSON without event framing, so only the successful reply is streamed.
  cloud.set_mcp({.sse = true});
  auto stream = rpc(list, token);
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->get_header_value("Content-Type"), "text/event-stream");
  // The stream is a single event that carries the same JSON as the plain reply, ended by the blank
  // line that server-sent events require.
  EXPECT_EQ(stream->body, "event: message\ndata: " + nlohmann::json::parse(plain->body).dump() + "\n\n");

  struct Case {
    std::string name, body;
    int status;
    std::string reply;
  };
  // A request without an id is a notification and gets 202 with no body. Errors are compared as
  // text, so their keys must stay in alphabetical order, as nlohmann prints them. The last case
  // sends id 1 but is answered with a null id.
  for (const auto& c : std::vector<Case>{
           {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
           {"not JSON", "{", 400,
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
           {"no method", R"({"jsonrpc":"2.0","id":1})", 400,
            R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
       }) {
    auto res = rpc(c.body, token);
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->body, c.reply) << c.name;
  }

  auto unauthorized = rpc(list, "qy_at_forged");
  EXPECT_EQ(unauthorized->status, 401);
  EXPECT_THAT(unauthorized->get_header_value("WWW-Authenticate"), ::testing::StartsWith("Bearer"));
  // Sent without a bearer, so the method is refused before the missing token is.
  EXPECT_EQ(http.Get("/mcp")->status, 405);
}

TEST(FakeCloudDownloads, ServesPublishedFeedsAndFilesWithoutABearer) {
  FakeCloud cloud;
  httplib::Client http("127.0.0.1", cloud.port());
  EXPECT_EQ(FakeCloud::feed_path(FeedChannel::Cli, "linux", "x86_64"),
            "/downloads/desktop/feed-cli-linux-x86_64.json");
  EXPECT_EQ(http.Get("/downloads/desktop/feed-linux-x86_64.json")->status, 404);

  cloud.set_feed(FeedChannel::Desktop, "linux", "x86_64", R"({"version":"9.0.0"})");
  // Feeds are handed out as they were given, without parsing, so a client can be tested against a
  // damaged one.
  cloud.set_feed(FeedChannel::Cli, "linux", "x86_64", "{broken");
  // The length is given because the bytes contain a zero. Without it the string would end after
  // two bytes and the comparison would not cover binary content.
  const std::string archive("\x1f\x8b\0\x01", 4);
  cloud.publish_download("/files/q.tar.gz", archive);

  auto desktop = http.Get("/downloads/desktop/feed-linux-x86_64.json");
  EXPECT_EQ(desktop->status, 200);
  EXPECT_EQ(desktop->body, R"({"version":"9.0.0"})");
  EXPECT_EQ(desktop->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(http.Get("/downloads/desktop/feed-cli-linux-x86_64.json")->body, "{broken");
  EXPECT_EQ(http.Get("/downloads/desktop/feed-macos-aarch64.json")->status, 404);
  EXPECT_EQ(http.Get("/files/q.tar.gz")->body, archive);
  EXPECT_EQ(http.Head("/files/q.tar.gz")->status, 200);

  // An empty optional withdraws what was published. Only the desktop feed goes; the command line
  // feed for the same platform stays and is used below.
  cloud.set_feed(FeedChannel::Desktop, "linux", "x86_64", std::nullopt);
  cloud.publish_download("/files/q.tar.gz", std::nullopt);
  EXPECT_EQ(http.Get("/downloads/desktop/feed-linux-x86_64.json")->status, 404);
  EXPECT_EQ(http.Get("/files/q.tar.gz")->status, 404);

  // The forced 503 covers one request and leaves the stored feed alone, so the next request gets
  // the 200 again.
  cloud.force_reply("GET", "/downloads/desktop/feed-cli-.*", 503, "down", "text/plain");
  EXPECT_EQ(http.Get("/downloads/desktop/feed-cli-linux-x86_64.json")->status, 503);
  EXPECT_EQ(http.Get("/downloads/desktop/feed-cli-linux-x86_64.json")->status, 200);
}

TEST(FakeCloudDownloads, ServesADirectoryButNothingOutsideIt) {
  const auto root = std::filesystem::temp_directory_path() / ("fake-cloud-" + crypto::uuid_v4());
  ASSERT_TRUE(write_file(root / "site/downloads/desktop/feed-linux-x86_64.json", "{}"));
  // Lies next to the served directory, one level above its root, where a path with ".." would
  // lead.
  ASSERT_TRUE(write_file(root / "secret.txt", "secret"));
  FakeCloud cloud;
  cloud.serve_directory(root / "site");
  cloud.publish_download("/downloads/desktop/feed-linux-x86_64.json", "published");
  httplib::Client http("127.0.0.1", cloud.port());

  // What a test published wins over the directory.
  EXPECT_EQ(http.Get("/downloads/desktop/feed-linux-x86_64.json")->body, "published");
  cloud.publish_download("/downloads/desktop/feed-linux-x86_64.json", std::nullopt);
  EXPECT_EQ(http.Get("/downloads/desktop/feed-linux-x86_64.json")->body, "{}");
  // Tries plain and percent-encoded parent steps, then a path that is still absolute after one
  // leading slash is dropped; joining such a path with std::filesystem would replace the base
  // directory. The last two name existing directories, which get a 404 instead of a listing.
  for (const std::string& path :
       std::vector<std::string>{"/../secret.txt", "/downloads/../../secret.txt", "/%2e%2e/secret.txt",
                                "//" + (root / "secret.txt").string(), "/downloads", "/"}) {
    auto res = http.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  std::filesystem::remove_all(root);
}

TEST(FakeCloudProgram, PrintsItsPortAndServesUntilStopped) {
  // The test only names this directory and has not created it when the program starts; it comes
  // into being with the feed file written near the end.
  const auto root = std::filesystem::temp_directory_path() / ("fake-cloud-" + crypto::uuid_v4());
  auto child = process::Child::spawn({.program = FAKE_CLOUD_PROGRAM,
                                      .args = {"--downloads", root.string()},
                                      .err = process::Stdio::Inherit});
  ASSERT_TRUE(child) << child.error().text;

  std::string line = test_support::read_first_line(child->stdout_fd(), std::chrono::seconds(20));
  // The newline proves that the whole number arrived. If reading stopped early, "41" out of
  // "41234" would pass as a port.
  ASSERT_NE(line.find('\n'), std::string::npos) << line;
  const int port = std::stoi(line);

  httplib::Client http("127.0.0.1", port);
  auto res =
      http.Post("/oauth/register", R"({"redirect_uris":["http://127.0.0.1/callback"]})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(http.Post("/agent-runtime/v1/tasks/claim", "{}", "application/json")->status, 401);
  auto state = http.Get("/_fake/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(nlohmann::json::parse(state->body)["tasks"], nlohmann::json::array());
  // Tasks are enqueued without a bearer.
  EXPECT_EQ(http.Post("/_fake/tasks", R"({"prompt":"p"})", "application/json")->status, 400);
  auto enqueued =
      http.Post("/_fake/tasks", R"({"document_id":"doc-1","prompt":"p","kind":"chat"})", "application/json");
  ASSERT_TRUE(enqueued);
  EXPECT_EQ(enqueued->status, 201);
  const auto tasks = nlohmann::json::parse(http.Get("/_fake/state")->body)["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["task_id"], nlohmann::json::parse(enqueued->body)["task_id"]);
  EXPECT_EQ(tasks[0]["document_id"], "doc-1");
  EXPECT_EQ(tasks[0]["status"], "queued");
  // Files written while it runs are served.
  ASSERT_TRUE(write_file(root / "downloads/desktop/feed-cli-linux-x86_64.json", R"({"version":"1"})"));
  EXPECT_EQ(http.Get("/downloads/desktop/feed-cli-linux-x86_64.json")->body, R"({"version":"1"})");
  std::filesystem::remove_all(root);

  child->kill_group(SIGTERM);
  // Expects exit code 0 within ten seconds, so the program has to react to SIGTERM and end in an
  // orderly way rather than be cut off by the signal.
  EXPECT_EQ(child->wait_for(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace quillory::fake_cloud
