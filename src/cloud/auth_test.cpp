// Sign-in and refresh against the stand-in cloud, with a private state directory and an in-memory token
// store. The "browser" is a function here that follows the authorize URL in-process, except in the one
// test that goes through the browser shim program.
#include "cloud/auth.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <stop_token>
#include <thread>

#include "base/crypto.h"
#include "base/liveness.h"
#include "base/test_support.h"
#include "cloud/http_util.h"
#include "state/config_test_support.h"
#include "state/file_lock.h"
#include "testing/fake_cloud.h"

namespace quillory::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::ScopedEnv;

// The callback tests compare the served page with this text byte for byte, and the first sign-in
// test also pins its length: 47 + 69 + 81 = 197 bytes for the three lines. A change to the wording
// has to be made in the page that is served, here and in that number.
constexpr std::string_view SIGNED_IN_PAGE =
    "<!doctype html><title>Quillory Desktop</title>\n"
    "<p>Signed in. You can close this tab and return to the terminal.</p>\n"
    "<p>Run <code>quillory-desktop whoami</code> to confirm the connected account.</p>";

using Fields = std::vector<std::pair<std::string, std::string>>;

// Returns the first value stored under the key. A missing key gives "(absent)", which shows up
// plainly in a failed comparison; at 8 characters it also cannot pass the length checks for 32, 43
// or 64 characters.
std::string field(const Fields& fields, std::string_view key) {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return "(absent)";
}

// Keeps the order and any duplicates, so an ElementsAre on the result pins the exact sequence of
// names and also fails when an extra or repeated field is sent.
std::vector<std::string> keys(const Fields& fields) {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields) out.push_back(k);
  return out;
}

// Cuts at the first question mark, so it takes a full URL as well as a bare request target.
// Without one the list is empty, and field then answers "(absent)" for whatever is asked.
Fields query_of(const std::string& url) {
  const auto q = url.find('?');
  return q == std::string::npos ? Fields{} : fake_cloud::decode_form(std::string_view(url).substr(q + 1));
}

// "http://127.0.0.1:{port}{path}" split into port and path-with-query.
std::pair<int, std::string> loopback_parts(const std::string& url) {
  static const std::regex re(R"(http://127\.0\.0\.1:(\d+)(/.*))");
  std::smatch m;
  if (!std::regex_match(url, m, re)) return {0, ""};
  return {std::stoi(m[1]), m[2]};
}

// A status of 0 means that no HTTP answer came at all. Tests lean on that default to tell a closed
// listener from one that answers with an error.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Blocks until the reply is complete. Tests call it from inside open_browser, so it also requires
// that the sign-in's listener is already being served before that hook has returned.
Reply get(const std::string& url) {
  const auto [port, target] = loopback_parts(url);
  httplib::Client client("127.0.0.1", port);
  client.set_url_encode(false);  // send the target exactly as a browser would
  auto res = client.Get(target);
  if (!res) return {};
  return {res->status, res->get_header_value("Content-Type"), res->body};
}

// Each test gets its own cloud, output stream and list of opened URLs, because gtest builds a new
// fixture per test. Cases looped over inside one test share them, which is why such loops clear
// the request log or the opened list when they count.
class AuthTest : public testing_support::StateHomeTest {
 protected:
  // TOKEN_STORE outlives the fixture, so without a new store here the tokens of one test would be
  // visible to the next.
  void SetUp() override {
    StateHomeTest::SetUp();
    // One store for the whole test, so that tokens outlive a transaction as they do in the keyring.
    secret::TOKEN_STORE.put(std::make_shared<secret::MemoryStore>());
  }

  // A browser that approves: visits the authorize URL and follows its redirect to the callback.
  std::function<void(const std::string&)> approving_browser() {
    // The lambda keeps a pointer to the fixture and writes its members, so it must not outlive the
    // test. It returns after the callback has been answered, which tests use to put an event
    // surely after the arrival of the code.
    return [this](const std::string& url) {
      opened.push_back(url);
      auto res = http_util::shared_client().send({.url = url});
      // A failed ASSERT leaves this lambda and not the test. The sign-in then gets no callback and
      // runs on until its wait ends, which the 30 seconds in hooks() keep short.
      ASSERT_TRUE(res) << res.error().text;
      // Status and content type are read first because the reply is moved away when its body is
      // taken. After the redirect they belong to the listener's answer and not to the authorize
      // endpoint's 302.
      callback.status = res->status();
      callback.content_type = res->header("Content-Type").value_or("");
      callback.body = http_util::limited_text(std::move(*res)).value_or("(unreadable)");
    };
  }

  // The cancel token stays at its default here; tests that cancel set it themselves. Output is
  // appended to the shared stream, so a test that signs in more than once sees the text of all its
  // sign-ins there.
  LoginHooks hooks() {
    return {.out = &printed, .open_browser = approving_browser(), .wait = std::chrono::seconds(30)};
  }

  // Counts what reached the endpoint since the log was last cleared. Requests answered by a
  // handler that a test installed with route count too.
  std::size_t token_requests() const { return cloud.requests("POST", "/oauth/token").size(); }

  // A stored session the stand-in cloud knows, expiring after the given time from now (none: no expiry).
  config::State signed_in(std::optional<std::chrono::seconds> expires_in) {
    // make_session gives a client id along with the two tokens, so the cloud accepts a refresh
    // that names all three.
    const auto session = cloud.make_session(cloud.base_url() + "/mcp");
    auto stored = config::update([&](config::State& s) {
      s.base_url = cloud.base_url();
      s.resource = cloud.base_url() + "/mcp";
      s.client_id = session.client_id;
      s.access_token = session.access_token;
      s.refresh_token = session.refresh_token;
      s.token_type = "Bearer";
      // Reset before the optional assignment: a test that calls this in a loop would otherwise
      // keep the expiry of its previous case when it asks for none.
      s.expires_at.reset();
      if (expires_in) s.expires_at = datetime::now() + *expires_in;
    });
    EXPECT_TRUE(stored) << stored.error().text();
    cloud.clear_log();
    return *stored;
  }

  fake_cloud::FakeCloud cloud;
  std::ostringstream printed;
  std::vector<std::string> opened;
  Reply callback;
};

using AuthLogin = AuthTest;
using AuthRefresh = AuthTest;

// Follows one complete sign-in in the order it happens: the printed text and authorize URL, the
// client registration, the code exchange, the page shown to the browser, the returned state, and
// last the caller's merge into file and token store.
TEST_F(AuthLogin, SignsInThroughTheBrowserAndKeepsTheTokensOutOfTheStateFile) {
  auto state = config::load();
  ASSERT_TRUE(state);
  auto result = login(*state, cloud.base_url(), false, hooks());
  ASSERT_TRUE(result) << result.error().text();

  ASSERT_EQ(opened.size(), 1u);
  const std::string url = opened[0];
  // The whole output is compared, so the URL a user may have to open by hand must be exactly the
  // one handed to the browser, alone on its line.
  EXPECT_EQ(printed.str(), "Open this URL if the browser does not open automatically:\n" + url +
                               "\nWaiting for browser approval (up to 5 minutes)…\n");
  EXPECT_THAT(url, StartsWith(cloud.base_url() + "/oauth/authorize?"));
  const Fields q = query_of(url);
  EXPECT_THAT(keys(q), ElementsAre("client_id", "redirect_uri", "response_type", "code_challenge",
                                   "code_challenge_method", "scope", "state", "resource"));
  EXPECT_THAT(field(q, "redirect_uri"), ::testing::MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+/callback)"));
  EXPECT_EQ(field(q, "response_type"), "code");
  // A SHA-256 digest has 32 bytes, or 256 bits. At 6 bits per character without padding that makes
  // 43 characters.
  EXPECT_EQ(field(q, "code_challenge").size(), 43u);
  EXPECT_EQ(field(q, "code_challenge_method"), "S256");
  EXPECT_EQ(field(q, "scope"), "quillory:documents");
  // 32 characters is the length random_url_string(24) gives: 24 bytes are 192 bits, at 6 bits per
  // character. The listener later accepts a decision only from a request that carries this value.
  EXPECT_EQ(field(q, "state").size(), 32u);
  EXPECT_EQ(field(q, "resource"), cloud.base_url() + "/mcp");

  const auto registered = cloud.requests("POST", "/oauth/register");
  ASSERT_EQ(registered.size(), 1u);
  // The registered redirect URI has no port, while the one in the authorize URL has the listener's
  // port. The port is not known in advance, so this relies on the server disregarding it for
  // loopback addresses, as is the practice for native OAuth clients.
  EXPECT_EQ(
      registered[0].body,
      R"j({"client_name":"Quillory Desktop (dogfood)","redirect_uris":["http://127.0.0.1/callback"]})j");
  EXPECT_EQ(registered[0].header("Content-Type"), "application/json");
  const std::string client_id = field(q, "client_id");
  EXPECT_TRUE(cloud.oauth_records().clients.contains(client_id));

  const auto exchanged = cloud.requests("POST", "/oauth/token");
  ASSERT_EQ(exchanged.size(), 1u);
  EXPECT_EQ(exchanged[0].header("Content-Type"), "application/x-www-form-urlencoded");
  const Fields form = exchanged[0].form();
  EXPECT_THAT(keys(form),
              ElementsAre("grant_type", "client_id", "code", "redirect_uri", "code_verifier", "resource"));
  EXPECT_EQ(field(form, "grant_type"), "authorization_code");
  EXPECT_EQ(field(form, "client_id"), client_id);
  // OAuth requires the exchange to repeat the redirect URI of the authorize request, so the port
  // has to be the same one and not a newly chosen one.
  EXPECT_EQ(field(form, "redirect_uri"), field(q, "redirect_uri"));
  // 64 lies within the 43 to 128 characters that PKCE permits for a verifier. The cloud can check
  // it against the challenge sent earlier, which ties this exchange to the process that started
  // the sign-in.
  EXPECT_EQ(field(form, "code_verifier").size(), 64u);
  EXPECT_EQ(field(form, "resource"), cloud.base_url() + "/mcp");

  EXPECT_EQ(callback.status, 200);
  EXPECT_EQ(callback.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(callback.body, SIGNED_IN_PAGE);
  EXPECT_EQ(callback.body.size(), 197u);

  EXPECT_EQ(result->base_url, cloud.base_url());
  EXPECT_EQ(result->client_id, client_id);
  EXPECT_EQ(result->resource, cloud.base_url() + "/mcp");
  EXPECT_TRUE(cloud.access_token_valid(result->access_token));
  EXPECT_THAT(result->refresh_token, StartsWith("qy_rt_"));
  EXPECT_EQ(result->token_type, "Bearer");
  ASSERT_TRUE(result->expires_at);
  // The expiry is kept as a point in time, computed from the lifetime in the reply. The 30 seconds
  // of tolerance cover the time between that computation and this line.
  EXPECT_NEAR(std::chrono::duration<double>(*result->expires_at - datetime::now()).count(), 3600, 30);

  // Nothing was saved by the sign-in itself; the caller's merge does it.
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  ASSERT_TRUE(config::merge_auth_session(*result));
  // The parsed file shows that the token keys are absent; the search through its raw text further
  // down also catches a token stored under some other name.
  const auto file = nlohmann::json::parse(read_state());
  EXPECT_EQ(file["client_id"], client_id);
  EXPECT_EQ(file["resource"], cloud.base_url() + "/mcp");
  EXPECT_EQ(file["token_type"], "Bearer");
  EXPECT_FALSE(file.contains("access_token"));
  EXPECT_FALSE(file.contains("refresh_token"));
  EXPECT_THAT(read_state(), Not(HasSubstr(result->access_token)));
  // The file holds no tokens, so a load that returns them shows that they went into the token
  // store and are joined with the file's fields again on reading.
  auto reloaded = config::load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->access_token, result->access_token);
  EXPECT_EQ(reloaded->refresh_token, result->refresh_token);
}

TEST_F(AuthLogin, DropsTrailingSlashesOfTheBaseUrl) {
  auto result = login(config::State{}, cloud.base_url() + "///", false, hooks());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->base_url, cloud.base_url());
  EXPECT_EQ(result->resource, cloud.base_url() + "/mcp");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_THAT(opened[0], StartsWith(cloud.base_url() + "/oauth/authorize?"));
  // A slash left over from the base URL would give targets such as "///oauth/register", which do
  // not start with "/oauth/". Checking each request covers registration and exchange as well as
  // the authorize step.
  for (const auto& r : cloud.requests()) EXPECT_THAT(r.target, StartsWith("/oauth/")) << r.target;
}

// A stored client id belongs to the service that issued it. An empty stored base counts as a
// match, while a different base forces a new registration and also drops the runtime id kept for
// the old service.
TEST_F(AuthLogin, ReusesTheStoredClientOnlyForTheSameService) {
  struct Case {
    std::string name;
    std::string stored_base;  // "{}" stands for the stand-in cloud
    bool want_registration;
  };
  for (const auto& c : {Case{"no stored base", "", false}, Case{"same base", "{}", false},
                        Case{"other base", "https://other.example", true}}) {
    cloud.clear_log();
    // The client is made known to the cloud first. Otherwise the cases that reuse it would fail at
    // the cloud, and the test could not tell reuse from a refused client.
    const std::string known_client = cloud.make_session("x").client_id;
    config::State state;
    state.base_url = c.stored_base == "{}" ? cloud.base_url() : c.stored_base;
    state.client_id = known_client;
    state.runtime_id = "rt-1";
    auto result = login(state, cloud.base_url(), false, hooks());
    ASSERT_TRUE(result) << c.name << ": " << result.error().text();
    EXPECT_EQ(cloud.requests("POST", "/oauth/register").size(), c.want_registration ? 1u : 0u) << c.name;
    EXPECT_EQ(result->client_id != known_client, c.want_registration) << c.name;
    EXPECT_EQ(result->runtime_id.empty(), c.want_registration) << c.name;
  }
}

// Anything but status 201 is a failure here, a 200 with a usable client id included. The error
// quotes the body on one line with runs of whitespace made into single spaces, cut after 200
// characters, or replaced as a whole when it may hold a token.
TEST_F(AuthLogin, ReportsRegistrationFailuresWithoutLeakingTokens) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::string long_body(250, 'e');
  for (const auto& c : {
           Case{200, R"({"client_id":"qyc_12345678"})",
                R"(oauth register: status 200: {"client_id":"qyc_12345678"})"},
           Case{400, R"({"error":"x","access_token":"leak"})", "oauth register: status 400: [redacted body]"},
           Case{500, "qy_rt_leak", "oauth register: status 500: [redacted body]"},
           Case{500, long_body, "oauth register: status 500: " + std::string(200, 'e') + "…"},
           Case{502, "<html>\r\n<p>down</p>\n</html>",
                "oauth register: status 502: <html> <p>down</p> </html>"},
           Case{201, R"({"client_id":""})", "oauth register: missing client_id"},
           Case{201, R"({"client_id":7})", "oauth register: missing client_id"},
           Case{201, R"(["qyc_12345678"])", "oauth register: missing client_id"},
           Case{201, "not json", "json: expected value at line 1 column 1"},
       }) {
    // The handler refers to the current case, so it is installed anew in each round; the sign-in
    // has ended before that case goes out of use.
    cloud.route("POST", "/oauth/register", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    opened.clear();
    auto result = login(config::State{}, cloud.base_url(), false, hooks());
    ASSERT_FALSE(result) << c.body;
    // A 201 body that does not parse is reported as a Json error, while JSON of the wrong shape is
    // a Message error. For the former just the prefix is compared, because the rest of the text
    // comes from the JSON parser.
    EXPECT_EQ(result.error().kind,
              c.want.starts_with("json: ") ? AuthError::Kind::Json : AuthError::Kind::Message);
    if (c.want.starts_with("json: ")) {
      EXPECT_THAT(result.error().text(), StartsWith("json: ")) << c.body;
    } else {
      EXPECT_EQ(result.error().text(), c.want);
    }
    EXPECT_TRUE(opened.empty()) << "no browser after a failed registration";
  }
}

TEST_F(AuthLogin, RefusesABaseUrlBeforeDoingAnything) {
  for (const std::string base : {"http://example.com", "ftp://127.0.0.1", "/"}) {
    auto result = login(config::State{}, base, false, hooks());
    ASSERT_FALSE(result) << base;
    // The expectation comes from the validator itself, so the wording is not repeated here. The
    // base "/" loses its slash before it is checked, hence the empty string. If the validator took
    // one of these, "(accepted)" would not match the error text.
    EXPECT_EQ(result.error().text(),
              validate_base_url(base == "/" ? "" : base, false).value_or("(accepted)"));
  }
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(printed.str().empty());
}

// Each query is sent to the real listener from within the open_browser hook. A request with the
// right state ends the sign-in, by an error, a missing code or a code; one without it gets a 400
// and leaves the sign-in waiting.
TEST_F(AuthLogin, TheCallbackDecidesOnlyForItsOwnState) {
  struct Case {
    std::string name;
    std::vector<std::string> queries;  // "{state}" is replaced by the sign-in's state value
    std::vector<Reply> want_replies;
    std::string want_error;
  };
  const std::string plain = "text/plain; charset=utf-8";
  // The answer to a wrong state and to no state is the same. In the case with foreign requests
  // first, three such answers come before "state={state}", which has the right state but no code
  // and so makes the decision.
  const Reply mismatch{400, plain, "state mismatch"};
  for (const auto& c : {
           Case{"error with description",
                {"error=access_denied&error_description=user+said+no&state={state}"},
                {{400, plain, "authorization failed: user said no"}},
                "authorization failed: user said no"},
           Case{"error alone",
                {"error=access_denied&state={state}"},
                {{400, plain, "authorization failed: access_denied"}},
                "authorization failed: access_denied"},
           // Requests that do not carry our state are answered but end nothing, errors included.
           Case{"foreign requests first",
                {"code=abc&state=wrong", "error=access_denied&state=wrong", "code=abc", "state={state}"},
                {mismatch, mismatch, mismatch, {400, plain, "missing code"}},
                "missing authorization code"},
           Case{"empty code",
                {"code=&state={state}"},
                {{400, plain, "missing code"}},
                "missing authorization code"},
           Case{"first decision stands",
                {"error=server_error&state={state}", "code=abc&state={state}"},
                {{400, plain, "authorization failed: server_error"},
                 {200, "text/html; charset=utf-8", std::string(SIGNED_IN_PAGE)}},
                "authorization failed: server_error"},
       }) {
    std::vector<Reply> replies;
    LoginHooks h{.out = &printed, .open_browser = [&](const std::string& url) {
                   const Fields q = query_of(url);
                   // A copy, since the placeholder is replaced in it. "{state}" is 7 characters
                   // long, which is the count given to replace. The requests go out one after
                   // another, each waiting for its reply, so the order of decisions is fixed.
                   for (std::string query : c.queries) {
                     if (const auto at = query.find("{state}"); at != std::string::npos)
                       query.replace(at, 7, field(q, "state"));
                     replies.push_back(get(field(q, "redirect_uri") + "?" + query));
                   }
                 }};
    h.wait = std::chrono::seconds(20);
    auto result = login(config::State{}, cloud.base_url(), false, h);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.want_error) << c.name;
    ASSERT_EQ(replies.size(), c.want_replies.size()) << c.name;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].status, c.want_replies[i].status) << c.name << " #" << i;
      EXPECT_EQ(replies[i].content_type, c.want_replies[i].content_type) << c.name << " #" << i;
      EXPECT_EQ(replies[i].body, c.want_replies[i].body) << c.name << " #" << i;
    }
    // None of the cases may lead to an exchange. That includes the last one, where a code arrives
    // and even gets the success page after an error has already decided the sign-in.
    EXPECT_TRUE(cloud.requests("POST", "/oauth/token").empty()) << c.name;
  }
}

// Here the refusal comes from the cloud's redirect instead of a query made up by the test. When a
// description is present it is shown in place of the error code, both to the browser and to the
// caller.
TEST_F(AuthLogin, EndsWithTheAuthorizationServersError) {
  fake_cloud::OAuthSettings settings;
  settings.authorize_error = "access_denied";
  settings.authorize_error_description = "The user denied the request";
  settings.send_iss = true;
  cloud.set_oauth(settings);
  auto result = login(config::State{}, cloud.base_url(), false, hooks());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "authorization failed: The user denied the request");
  EXPECT_EQ(callback.status, 400);
  EXPECT_EQ(callback.body, "authorization failed: The user denied the request");
}

TEST_F(AuthLogin, GivesUpWhenTheBrowserNeverComesBackAndFreesThePort) {
  std::string redirect_uri;
  LoginHooks h{.out = &printed, .open_browser = [&](const std::string& url) {
                 redirect_uri = field(query_of(url), "redirect_uri");
               }};
  // The hook just notes the redirect URI and visits nothing, so the wait has to run out. The later
  // get must then find no listener, which a status of 0 shows.
  h.wait = std::chrono::milliseconds(300);
  auto result = login(config::State{}, cloud.base_url(), false, h);
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().text(),
      "timed out waiting for browser authorization; if the consent page errored, run logout then login again "
      "to re-register the OAuth client");
  EXPECT_EQ(get(redirect_uri + "?code=late").status, 0) << "the listener is gone";
}

// The browser gets the page that says it is done every time, also when the sign-in stops the listener
// the moment the code arrives: 200 sign-ins in a row, half of them with HEAD callbacks.
TEST_F(AuthLogin, EveryBrowserRequestGetsItsReply) {
  for (int round = 0; round < 200; ++round) {
    // Even rounds send GET and odd rounds HEAD, 100 of each. The many rounds are there because the
    // reply and the stopping of the listener race, and a lost reply would show in some rounds and
    // not in others.
    const bool head = round % 2 == 1;
    std::thread browser;
    std::string reply;
    LoginHooks h{.out = &printed, .open_browser = [&](const std::string& url) {
                   // The answer comes while the sign-in already waits, as from a real browser.
                   browser = std::thread([&, url] {
                     httplib::Client authorize("127.0.0.1", cloud.port());
                     authorize.set_url_encode(false);
                     // The part of the URL from the path on is the request target. This client
                     // does not follow redirects by default, so the Location header can be read
                     // and the callback made by hand on a plain socket.
                     auto redirect = authorize.Get(url.substr(url.find("/oauth/authorize")));
                     if (!redirect) return;
                     const auto [port, target] = loopback_parts(redirect->get_header_value("Location"));
                     const int fd = test_support::connect_loopback(port);
                     if (fd < 0) return;
                     const std::string request = std::string(head ? "HEAD " : "GET ") + target +
                                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
                     (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                     char buffer[4096];
                     ssize_t n;
                     // Reads until the other side closes or the connection fails, so the bytes
                     // collected are exactly what a browser would have got. The request does not
                     // ask for the connection to be closed, so the loop relies on the listener
                     // closing it.
                     while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                       reply.append(buffer, static_cast<std::size_t>(n));
                     ::close(fd);
                   });
                 }};
    h.wait = std::chrono::seconds(30);
    auto result = login(config::State{}, cloud.base_url(), false, h);
    // Joined before any assertion: the reply is written by that thread, and leaving the scope with
    // a thread that is still joinable would terminate the test program.
    if (browser.joinable()) browser.join();
    ASSERT_TRUE(result) << result.error().text() << " round " << round;
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"))
        << (head ? "HEAD" : "GET") << " round " << round << ": " << (reply.empty() ? "nothing" : reply);
    // A HEAD reply has no body, so for those rounds the status line is all that can be checked.
    if (!head) {
      EXPECT_TRUE(reply.ends_with(SIGNED_IN_PAGE)) << round;
    }
  }
}

// A quit cancels a sign-in that waits for the browser: it ends at once and frees the port.
TEST_F(AuthLogin, ACancelEndsTheWaitForTheBrowser) {
  std::stop_source quit;
  std::string redirect_uri;
  LoginHooks h{.out = &printed, .open_browser = [&](const std::string& url) {
                 redirect_uri = field(query_of(url), "redirect_uri");
               }};
  // Far longer than the 30 seconds checked below, so a sign-in that returns in time was ended by
  // the cancel and not by its own limit.
  h.wait = std::chrono::minutes(5);
  h.cancel = quit.get_token();
  // The stop has to come from another thread, because login blocks this one. The 200 ms give it
  // time to print the URL and begin waiting.
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    quit.request_stop();
  });
  const auto begin = std::chrono::steady_clock::now();
  auto result = login(config::State{}, cloud.base_url(), false, h);
  later.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_EQ(get(redirect_uri + "?code=late").status, 0) << "the listener is gone";

  // Cancelled before it began: nothing is bound or opened.
  opened.clear();
  // The stop request on the token is permanent, so the same hooks now describe a sign-in that is
  // cancelled from the start. The approving browser is put in because it records what it opens,
  // which makes the empty list meaningful.
  h.open_browser = approving_browser();
  auto refused = login(config::State{}, cloud.base_url(), false, h);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cancelled");
  EXPECT_TRUE(opened.empty());
}

// A quit while the client is being registered ends the sign-in there: nothing is printed and no browser
// opens on a sign-in nobody waits for any more.
TEST_F(AuthLogin, ACancelDuringRegistrationOpensNoBrowser) {
  std::stop_source quit;
  // The stop comes while the registration request is in flight, and the handler then answers with
  // a valid client. The registration itself gives no reason to fail, so just the cancel can keep
  // the sign-in from printing and opening the URL.
  cloud.route("POST", "/oauth/register", [&](const auto&, auto& res) {
    quit.request_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    res.status = 201;
    res.set_content(R"({"client_id":"registered-anyway"})", "application/json");
  });
  LoginHooks h = hooks();
  h.cancel = quit.get_token();
  auto result = login(config::State{}, cloud.base_url(), false, h);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "cancelled");
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(printed.str(), "");
}

// The browser has been told "Signed in" once its code arrived: a quit that comes after that still lets the
// sign-in finish with the code rather than throw it away.
TEST_F(AuthLogin, ACodeThatArrivedBeforeACancelFinishesTheSignIn) {
  std::stop_source quit;
  LoginHooks h = hooks();
  // approve returns after the callback page was received, so the stop is requested strictly after
  // the code arrived. Without that order the test could also meet the cancel that comes before a
  // code, which ends differently.
  h.open_browser = [&, approve = approving_browser()](const std::string& url) {
    approve(url);
    quit.request_stop();
  };
  h.cancel = quit.get_token();
  auto result = login(config::State{}, cloud.base_url(), false, h);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(callback.status, 200);
  EXPECT_FALSE(result->access_token.empty());
  EXPECT_TRUE(cloud.access_token_valid(result->access_token));
  // The cancel must not cut off the exchange that follows either: the code is sent, once, though
  // the stop was requested before the exchange could finish the sign-in.
  EXPECT_EQ(token_requests(), 1u);
}

// Any local process can connect to the listener while the user approves in the browser. Connections
// that dribble or flood must neither keep the browser's callback from being served, nor keep the
// sign-in from returning, nor make the process grow with what they send.
TEST_F(AuthLogin, SlowAndFloodingConnectionsNeitherHoldUpNorBloatTheSignIn) {
  // libcurl and OpenSSL are loaded on first use: load them before measuring, so that the libraries' own
  // memory is not taken for what the flood added.
  (void)http_util::shared_client();
  for (const bool browser_comes_back : {true, false}) {
    std::vector<int> intruders;
    std::thread flood;
    auto approve = approving_browser();
    LoginHooks h{.out = &printed, .open_browser = [&](const std::string& url) {
                   const int port = loopback_parts(field(query_of(url), "redirect_uri")).first;
                   // Each of the 40 connections sends 17 bytes, an unfinished request line, and
                   // stays open. A listener that reads one connection to its end before the next,
                   // or has a small fixed number of workers, would not get to the browser's
                   // request.
                   for (int i = 0; i < 40; ++i) {
                     const int fd = test_support::connect_loopback(port);
                     ASSERT_GE(fd, 0);
                     (void)!::send(fd, "GET /callback?sta", 17, MSG_NOSIGNAL);
                     intruders.push_back(fd);
                   }
                   const int flooding = test_support::connect_loopback(port);
                   ASSERT_GE(flooding, 0);
                   intruders.push_back(flooding);
                   // 64 MiB without a line break, as fast as the listener takes it.
                   flood = std::thread([flooding] {
                     // 64 chunks of 1 MiB. When the listener drops the connection, send fails and
                     // the thread ends; MSG_NOSIGNAL keeps that failure from raising SIGPIPE,
                     // which would kill the test program.
                     static const std::string chunk(1 << 20, 'a');
                     for (int i = 0; i < 64; ++i)
                       if (::send(flooding, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
                   });
                   if (browser_comes_back) approve(url);
                 }};
    h.wait = browser_comes_back ? std::chrono::seconds(30) : std::chrono::milliseconds(500);
    // The peak is reset in each round, so growth is measured for this sign-in alone and not hidden
    // below an earlier, higher peak.
    ASSERT_TRUE(test_support::reset_peak_memory());
    const long before = test_support::peak_memory_kib();

    // The sign-in runs in its own thread so that a hang can be seen after 20 seconds. Called
    // directly it would block the test, and the cleanup below that frees a stuck listener would
    // not be reached.
    auto signing_in =
        std::async(std::launch::async, [&] { return login(config::State{}, cloud.base_url(), false, h); });
    const bool returned = signing_in.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    for (int fd : intruders) ::shutdown(fd, SHUT_RDWR);  // lets a stuck listener go, so the test ends
    // The descriptors are shut down first, which makes a blocked send return, then the flooding
    // thread is joined, and only then are they closed. Closing earlier could let their numbers be
    // reused while that thread still sends on one.
    if (flood.joinable()) flood.join();
    for (int fd : intruders) ::close(fd);
    ASSERT_TRUE(returned) << "the sign-in did not return while other connections were open";
    auto result = signing_in.get();
    const long grown = test_support::peak_memory_kib() - before;

    if (browser_comes_back) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(callback.status, 200);
    } else {
      ASSERT_FALSE(result);
      EXPECT_THAT(result.error().text(), StartsWith("timed out waiting for browser authorization"));
    }
    // The limit is 16 MiB and the flood offers 64 MiB, so a listener that kept everything it
    // received while looking for the end of a line would go well over it.
    EXPECT_LT(grown, 16 * 1024) << "KiB of peak memory added while flooded";
  }
}

// The reply is judged by its content as well as its status: an error field fails even with 200,
// and so does a missing or empty access token. Repeated keys, a text where a number belongs and an
// array at the top are all reported as not JSON. A line break in the description becomes a space.
TEST_F(AuthLogin, ReportsTokenEndpointFailures) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  for (const auto& c : {
           Case{200, R"({"error":"x"})", "token error x: "},
           Case{200, "{}", "token status 200"},
           Case{502, "<html>bad gateway</html>", "token response not JSON (status 502)"},
           Case{400, R"({"error":"invalid_grant","error_description":"code used"})",
                "token error invalid_grant: code used"},
           Case{400, R"({"error":"invalid_grant","error_description":"code\nused"})",
                "token error invalid_grant: code used"},
           Case{200, R"({"access_token":"a","access_token":"b"})", "token response not JSON (status 200)"},
           Case{200, R"({"access_token":"a","expires_in":"60"})", "token response not JSON (status 200)"},
           Case{200, R"({"access_token":""})", "token status 200"},
           Case{200, R"(["qy_at_x"])", "token response not JSON (status 200)"},
       }) {
    cloud.route("POST", "/oauth/token", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    auto result = login(config::State{}, cloud.base_url(), false, hooks());
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().text(), c.want) << c.body;
  }
}

TEST_F(AuthLogin, ForgetsTheStoredClientWhenTheServiceNoLongerKnowsIt) {
  auto stored = config::update([&](config::State& s) {
    s.base_url = cloud.base_url();
    s.client_id = "qyc_forgotten1";
  });
  ASSERT_TRUE(stored);
  // The authorize step lets the client through; the token endpoint has never heard of it.
  cloud.route("GET", "/oauth/authorize", [](const httplib::Request& req, httplib::Response& res) {
    const Fields q = query_of(req.target);
    res.set_redirect(field(q, "redirect_uri") + "?code=c&state=" + field(q, "state"), 302);
  });
  // The stored base equals the requested one, so the stored client id is used and no registration
  // happens. The cloud's own token endpoint, which is not replaced here, then refuses the client,
  // and that refusal clears the id so that the next sign-in registers again.
  auto result = login(*stored, cloud.base_url(), false, hooks());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "token error invalid_client: client not registered; cleared stored client_id — run login again");
  EXPECT_TRUE(cloud.requests("POST", "/oauth/register").empty());
  EXPECT_EQ(config::load().value_or(config::State{}).client_id, "");
}

// Optional fields are filled in or left out: no token type becomes "Bearer" while a given one
// keeps its spelling, and a null refresh token counts as none. A lifetime of zero, below zero or
// too large to add to the current time gives no expiry, while 60 gives one a minute ahead.
TEST_F(AuthLogin, TakesTheTokenReplyAsItComes) {
  const auto before = datetime::now() + std::chrono::hours(5);
  struct Case {
    std::string body;
    std::string want_refresh, want_type;
    std::optional<int> want_expiry_seconds;
  };
  for (const auto& c : {
           Case{R"({"access_token":"qy_at_1"})", "", "Bearer", std::nullopt},
           Case{
               R"({"access_token":"qy_at_1","refresh_token":"qy_rt_1","token_type":"bearer","expires_in":0})",
               "qy_rt_1", "bearer", std::nullopt},
           Case{R"({"access_token":"qy_at_1","expires_in":-5,"refresh_token":null})", "", "Bearer",
                std::nullopt},
           Case{R"({"access_token":"qy_at_1","expires_in":9223372036854775807})", "", "Bearer", std::nullopt},
           Case{R"({"access_token":"qy_at_1","expires_in":60,"scope":"x","id_token":"y"})", "", "Bearer", 60},
       }) {
    cloud.route("POST", "/oauth/token", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.body, "application/json");
    });
    config::State state;
    // The old session would be good for five more hours. If the sign-in carried that over to a
    // reply without a usable lifetime, the new token would be taken as fresh on the strength of
    // another token's expiry.
    state.expires_at = before;
    auto result = login(state, cloud.base_url(), false, hooks());
    ASSERT_TRUE(result) << c.body << ": " << result.error().text();
    EXPECT_EQ(result->access_token, "qy_at_1");
    EXPECT_EQ(result->refresh_token, c.want_refresh) << c.body;
    EXPECT_EQ(result->token_type, c.want_type) << c.body;
    if (c.want_expiry_seconds) {
      ASSERT_TRUE(result->expires_at) << c.body;
      EXPECT_NEAR(std::chrono::duration<double>(*result->expires_at - datetime::now()).count(),
                  *c.want_expiry_seconds, 10);
    } else {
      // Never the previous session's expiry.
      EXPECT_FALSE(result->expires_at) << c.body;
    }
  }
}

TEST_F(AuthLogin, CompletesThroughTheBrowserShimProgram) {
  const std::string shim_log = (root_ / "opened.txt").string();
  ScopedEnv browser("BROWSER", QUILLORY_SOURCE_DIR "/testing/shims/xdg-open");
  ScopedEnv log("QUILLORY_BROWSER_SHIM_LOG", shim_log.c_str());
  // No open_browser hook is given, so the sign-in starts a browser program by its own means; the
  // BROWSER variable directs it to the shim.
  LoginHooks h{.out = &printed};
  h.wait = std::chrono::seconds(60);
  auto result = login(config::State{}, cloud.base_url(), false, h);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(cloud.access_token_valid(result->access_token));
  // The first printed line is the heading, so the URL begins after the first line break. The
  // comparison takes it with its own line break, and since the whole log must match, the shim was
  // started with this URL exactly once.
  const std::string printed_url = printed.str().substr(printed.str().find('\n') + 1);
  EXPECT_EQ(read_file(shim_log), printed_url.substr(0, printed_url.find('\n') + 1));
}

// The markers are looked for anywhere in the text and with their case as written, so "xqy_rt_" is
// hidden and "QY_AT_" is not. At 201 characters a harmless body is cut to 200 and given an
// ellipsis.
TEST(SafeBody, HidesAnythingThatMayBeAToken) {
  struct Case {
    std::string body, want;
  };
  for (const auto& c :
       {Case{"plain error", "plain error"}, Case{"has access_token inside", "[redacted body]"},
        Case{"refresh_token", "[redacted body]"}, Case{"qy_at_abc", "[redacted body]"},
        Case{"xqy_rt_", "[redacted body]"},
        Case{"QY_AT_ upper case is not a prefix", "QY_AT_ upper case is not a prefix"},
        Case{std::string(201, 'a'), std::string(200, 'a') + "…"}})
    EXPECT_EQ(safe_body(c.body), c.want) << c.body;
}

TEST(Pkce, ChallengeIsTheHashOfTheVerifier) {
  const Pkce a = new_pkce(), b = new_pkce();
  EXPECT_EQ(a.verifier.size(), 64u);
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_NE(a.verifier, b.verifier);
  // The hash is taken over the verifier's 64 characters as text and not over the bytes they
  // encode, because the server knows the verifier just as text and repeats the computation on it.
  const auto digest = crypto::sha256(a.verifier);
  EXPECT_EQ(a.challenge, crypto::base64url_encode(
                             std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())));
  EXPECT_THAT(random_url_string(24), ::testing::MatchesRegex("[A-Za-z0-9_-]{32}"));
}

TEST(AuthErrorText, ShowsEachKindOnOneLine) {
  EXPECT_EQ(AuthError::message("m").text(), "m");
  EXPECT_EQ(AuthError::io("no port").text(), "io: no port");
  EXPECT_EQ(AuthError::http("refused").text(), "http: refused");
  EXPECT_EQ(AuthError::json("bad").text(), "json: bad");
  EXPECT_EQ((AuthError{AuthError::Kind::Cancelled, ""}.text()), "cancelled");
  // Both checks work on the text of the error, with its case. Rewording the token error message
  // would therefore also change whether a session is cleared after a refusal.
  EXPECT_TRUE(is_invalid_grant(AuthError::message("token error invalid_grant: x")));
  EXPECT_FALSE(is_invalid_grant(AuthError::message("token error INVALID_GRANT: x")));
  EXPECT_TRUE(is_invalid_client(AuthError::message("token error invalid_client: x")));
}

// ---- refresh ----

TEST_F(AuthRefresh, RefreshesOnlyWhenTheTokenIsMissingOrAboutToExpire) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::optional<seconds> expires_in;
    bool drop_access;
    bool want_request;
  };
  for (const auto& c : {
           Case{"no expiry", std::nullopt, false, false},
           Case{"31 s left", seconds(31), false, false},
           Case{"an hour left", seconds(3600), false, false},
           Case{"29 s left", seconds(29), false, true},
           Case{"expired", seconds(-60), false, true},
           Case{"no access token", std::nullopt, true, true},
       }) {
    config::State state = signed_in(c.expires_in);
    // Removed from the caller's copy and not from the store, so the request that follows is
    // decided by what the caller holds.
    if (c.drop_access) state.access_token.clear();
    const config::State before = state;
    auto result = ensure_access(state);
    ASSERT_TRUE(result) << c.name << ": " << result.error().text();
    EXPECT_EQ(token_requests(), c.want_request ? 1u : 0u) << c.name;
    if (c.want_request) {
      EXPECT_NE(result->access_token, before.access_token) << c.name;
      EXPECT_TRUE(cloud.access_token_valid(result->access_token)) << c.name;
      EXPECT_NE(result->refresh_token, before.refresh_token) << c.name << ": rotated";
    } else {
      EXPECT_EQ(result->access_token, before.access_token) << c.name;
      EXPECT_EQ(result->expires_at, before.expires_at) << c.name;
    }
  }
}

// These failures are found in the state alone, before anything is sent. They are checked in an
// order: having no token at all is reported as not logged in, ahead of the more specific messages
// for a missing refresh token or client id.
TEST_F(AuthRefresh, AsksForASignInWithoutCallingTheCloud) {
  config::State state = signed_in(std::nullopt);
  struct Case {
    std::string name;
    std::function<void(config::State&)> change;
    bool force;
    std::string want;
  };
  for (const auto& c : {
           Case{"no tokens", [](config::State& s) { s.access_token.clear(), s.refresh_token.clear(); }, false,
                "not logged in; run: quillory-desktop login"},
           Case{"no tokens, forced",
                [](config::State& s) { s.access_token.clear(), s.refresh_token.clear(); }, true,
                "not logged in; run: quillory-desktop login"},
           Case{"no refresh token", [](config::State& s) { s.refresh_token.clear(); }, true,
                "no refresh token stored; run: quillory-desktop login"},
           Case{"no refresh token, expired",
                [](config::State& s) {
                  s.refresh_token.clear();
                  s.expires_at = datetime::now() - std::chrono::minutes(1);
                },
                false, "no refresh token stored; run: quillory-desktop login"},
           Case{"no client", [](config::State& s) { s.client_id.clear(); }, true,
                "missing OAuth client_id; run: quillory-desktop login"},
       }) {
    // Each case changes its own copy. The stored session stays whole, so the check after the loop
    // can show that a local failure, unlike a refusal by the service, clears nothing.
    config::State s = state;
    c.change(s);
    auto result = c.force ? force_refresh(s) : ensure_access(s);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.want) << c.name;
  }
  EXPECT_EQ(token_requests(), 0u);
  EXPECT_EQ(config::load().value_or(config::State{}).refresh_token, state.refresh_token) << "nothing cleared";
}

TEST_F(AuthRefresh, SendsTheRefreshGrantForTheResource) {
  config::State state = signed_in(std::chrono::hours(1));
  struct Case {
    std::string resource, want_resource;
  };
  for (const auto& c : {Case{"https://elsewhere.example/mcp", "https://elsewhere.example/mcp"},
                        Case{"", cloud.base_url() + "/mcp"}}) {
    cloud.clear_log();
    cloud.route("POST", "/oauth/token", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"access_token":"qy_at_new"})", "application/json");
    });
    config::State s = state;
    // With no resource in the state, the base URL with "/mcp" takes its place, so a refresh names
    // the same resource as a sign-in to that service would.
    s.resource = c.resource;
    auto result = force_refresh(s);
    ASSERT_TRUE(result) << result.error().text();
    const auto sent = cloud.requests("POST", "/oauth/token");
    ASSERT_EQ(sent.size(), 1u);
    // The body is compared as a whole, which fixes the fields, their order and their encoding
    // together.
    EXPECT_EQ(sent[0].body, http_util::form_encode({{"grant_type", "refresh_token"},
                                                    {"client_id", state.client_id},
                                                    {"refresh_token", state.refresh_token},
                                                    {"resource", c.want_resource}}));
    // A reply with only an access token keeps the refresh token and has no expiry.
    EXPECT_EQ(result->access_token, "qy_at_new");
    EXPECT_EQ(result->refresh_token, state.refresh_token);
    EXPECT_EQ(result->token_type, "Bearer");
    // The session had an hour left before. That time belonged to the old access token, so it must
    // not be kept for a new one whose reply gave no lifetime.
    EXPECT_FALSE(result->expires_at);
  }
}

TEST_F(AuthRefresh, ARefusedGrantOrClientClearsTheSession) {
  struct Case {
    std::string name;
    std::optional<std::string> token_error;
    std::string want;
  };
  for (const auto& c : {
           Case{"revoked refresh token", std::nullopt,
                "token error invalid_grant: refresh token is invalid, expired or revoked; local session "
                "cleared — run "
                "login again"},
           Case{"unknown client", "invalid_client",
                "token error invalid_client: ; local session cleared — run login again"},
       }) {
    config::State state = signed_in(std::chrono::hours(1));
    fake_cloud::OAuthSettings settings;
    settings.token_error = c.token_error;
    cloud.set_oauth(settings);
    // Without a forced error the cloud refuses the unknown token by itself. The same token is then
    // stored as well: if the store held a different one, it would pass for a newer session and be
    // used instead of cleared.
    if (!c.token_error) state.refresh_token = "qy_rt_unknown";
    auto stored = config::update([&](config::State& s) { s.refresh_token = state.refresh_token; });
    ASSERT_TRUE(stored);

    auto result = force_refresh(state);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.want) << c.name;
    auto after = config::load();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->access_token, "") << c.name;
    EXPECT_EQ(after->refresh_token, "") << c.name;
    EXPECT_EQ(after->client_id, "") << c.name;
    cloud.set_oauth({});
  }
}

TEST_F(AuthRefresh, OtherFailuresKeepTheSession) {
  config::State state = signed_in(std::chrono::hours(1));
  int closed_port = 0;
  {
    // A second cloud is started and destroyed to obtain a port that was just in use and now has no
    // listener, so a connection to it is refused quickly instead of running into a time limit.
    fake_cloud::FakeCloud gone;
    closed_port = gone.port();
  }
  struct Case {
    std::string name;
    std::string base_url;
    std::string want_prefix;
  };
  fake_cloud::OAuthSettings settings;
  settings.token_error = "temporarily_unavailable";
  cloud.set_oauth(settings);
  for (const auto& c :
       {Case{"unreachable", "http://127.0.0.1:" + std::to_string(closed_port), "refresh token: http: "},
        Case{"other OAuth error", cloud.base_url(),
             "refresh token: token error temporarily_unavailable: "}}) {
    config::State s = state;
    s.base_url = c.base_url;
    auto result = force_refresh(s);
    ASSERT_FALSE(result) << c.name;
    // A failed connection and a temporary refusal say nothing about whether the refresh token is
    // still good, so the error is passed on with a prefix and the stored token stays for another
    // attempt.
    EXPECT_THAT(result.error().text(), StartsWith(c.want_prefix)) << c.name;
    EXPECT_EQ(config::load().value_or(config::State{}).refresh_token, state.refresh_token) << c.name;
  }
}

TEST_F(AuthRefresh, SaysWhenClearingTheSessionFailsToo) {
  config::State state = signed_in(std::chrono::hours(1));
  state.refresh_token = "qy_rt_unknown";
  // With these permissions the state file is readable by others and is refused, so the session
  // cannot be cleared. The caller has to learn both things, the refused grant and the secrets left
  // in place, from one error.
  ASSERT_EQ(::chmod(state_file().c_str(), 0644), 0);
  auto result = force_refresh(state);
  ASSERT_FALSE(result);
  EXPECT_THAT(
      result.error().text(),
      StartsWith("token error invalid_grant: refresh token is invalid, expired or revoked; also failed to "
                 "clear local secrets: state file "));
}

// Two processes holding the same refresh token refresh one after the other; the service rotates refresh
// tokens, so the second must not send the spent one: it takes what the first stored.
TEST_F(AuthRefresh, ALaterRefreshOfTheSameStaleStateUsesTheFirstOnesTokens) {
  for (const bool first_token_still_fresh : {true, false}) {
    const config::State stale = signed_in(std::chrono::seconds(-1));
    auto first = force_refresh(stale);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(config::load().value_or(config::State{}).refresh_token, first->refresh_token)
        << "stored by the refresh itself";
    if (!first_token_still_fresh) {
      // Moves the stored expiry into the past, so the later caller finds a newer session whose
      // access token cannot be used any more.
      first->expires_at = datetime::now() - std::chrono::seconds(1);
      ASSERT_TRUE(config::merge_auth_session(*first));
    }

    // The same outdated state is passed again, as by a process that read it before the first
    // refresh. The refresh token in the store differs from the caller's, which shows that someone
    // else has refreshed since.
    auto later = force_refresh(stale);
    ASSERT_TRUE(later) << later.error().text();
    if (first_token_still_fresh) {
      EXPECT_EQ(later->access_token, first->access_token);
      EXPECT_EQ(later->refresh_token, first->refresh_token);
      EXPECT_EQ(token_requests(), 1u);
    } else {
      // The first access token is spent too: refresh once more with the first one's refresh token.
      EXPECT_NE(later->refresh_token, first->refresh_token);
      EXPECT_TRUE(cloud.access_token_valid(later->access_token));
      EXPECT_EQ(token_requests(), 2u);
    }
    const auto sent = cloud.requests("POST", "/oauth/token");
    // Starts at 1 because the first request rightly carried the old token. Sending that one again
    // would be refused as an invalid grant, and such a refusal clears the session that the first
    // refresh had just stored.
    for (std::size_t i = 1; i < sent.size(); ++i)
      EXPECT_NE(field(sent[i].form(), "refresh_token"), stale.refresh_token)
          << "the spent token went out again";
    EXPECT_EQ(config::load().value_or(config::State{}).client_id, stale.client_id) << "still signed in";
  }
}

// A sign-in that lands while a refresh is refused is the user's new session: it is used, not cleared.
TEST_F(AuthRefresh, ASessionStoredDuringARefusedRefreshIsKept) {
  const config::State stale = signed_in(std::chrono::seconds(-1));
  const auto fresh = cloud.make_session(cloud.base_url() + "/mcp");
  // The handler stores the new session while force_refresh waits for this very reply, so the order
  // is certain. It also means that config::update must not need a lock held during the refresh, or
  // the two would wait for each other.
  cloud.route("POST", "/oauth/token", [&](const httplib::Request&, httplib::Response& res) {
    (void)config::update([&](config::State& s) {
      s.access_token = fresh.access_token;
      s.refresh_token = fresh.refresh_token;
      s.expires_at = datetime::now() + std::chrono::hours(1);
    });
    res.status = 400;
    res.set_content(R"({"error":"invalid_grant"})", "application/json");
  });
  auto result = force_refresh(stale);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->access_token, fresh.access_token);
  EXPECT_EQ(config::load().value_or(config::State{}).refresh_token, fresh.refresh_token);
}

// What another program stores while a refresh is out stands: a logout is not undone by the refresh's new
// tokens, and a newer session is used rather than overwritten.
TEST_F(AuthRefresh, WhatIsStoredWhileARefreshIsOutStands) {
  struct Case {
    std::string name;
    bool sign_out;  // else: another program stores a newer session of the same client
  };
  for (const auto& c : {Case{"a logout", true}, Case{"a newer session", false}}) {
    const config::State stale = signed_in(std::chrono::seconds(-1));
    const auto newer = cloud.make_session(cloud.base_url() + "/mcp");
    const auto reply = [&](const httplib::Request&, httplib::Response& res) {
      if (c.sign_out) {
        ASSERT_TRUE(config::clear_session());
      } else {
        ASSERT_TRUE(config::update([&](config::State& s) {
          s.access_token = newer.access_token;
          s.refresh_token = newer.refresh_token;
          s.expires_at = datetime::now() + std::chrono::hours(1);
        }));
      }
      res.set_content(R"({"access_token":"qy_at_ours","refresh_token":"qy_rt_ours","expires_in":3600})",
                      "application/json");
    };
    cloud.route("POST", "/oauth/token", reply);
    auto result = force_refresh(stale);
    auto after = config::load();
    ASSERT_TRUE(after) << c.name;
    if (c.sign_out) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text(), "not logged in; run: quillory-desktop login") << c.name;
      EXPECT_EQ(after->refresh_token, "") << c.name;
      EXPECT_EQ(after->access_token, "") << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().text();
      EXPECT_EQ(result->access_token, newer.access_token) << c.name;
      EXPECT_EQ(after->refresh_token, newer.refresh_token) << c.name;
    }

    // Signed out before the refresh began: nothing is sent, and the logout stays.
    if (c.sign_out) {
      cloud.clear_log();
      // The caller's copy still has its tokens, so the copy alone would allow a request. The
      // stored state decides, and it says that the user has signed out.
      auto again = force_refresh(stale);
      ASSERT_FALSE(again);
      EXPECT_EQ(token_requests(), 0u);
      EXPECT_EQ(config::load().value_or(config::State{}).refresh_token, "");
    }
  }
}

// Checking the access token writes nothing: a copy read before a logout is never stored back.
TEST_F(AuthRefresh, AnAccessTokenThatIsStillGoodIsNotStoredAgain) {
  const config::State read = signed_in(std::chrono::hours(1));
  ASSERT_TRUE(config::clear_session());
  auto result = ensure_access(read);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(config::load().value_or(config::State{}).refresh_token, "");
}

// What a caller of a refresh gets within a bound, its result or the thread's hang seen as a failure.
template <typename Call>
std::optional<std::expected<config::State, AuthError>> within(std::chrono::seconds bound, Call call,
                                                              const std::function<void()>& unhang) {
  // A future from std::async waits for its thread when it is destroyed, so giving up on a hung
  // call is not enough to return. unhang has to release whatever the call waits for before the
  // result is collected and thrown away; no value then means that the bound was passed.
  auto pending = std::async(std::launch::async, call);
  if (pending.wait_for(bound) == std::future_status::ready) return pending.get();
  unhang();
  (void)pending.get();
  return std::nullopt;
}

// A holder of the refresh lock that another process stands for: it takes the lock, says so, and then either
// stops itself (Ctrl-Z) or waits for a byte on `release`.
struct OtherHolder {
  // The process holding the lock, or -1 when there is none to end. The pipe next to it carries the
  // byte that lets the process finish.
  pid_t pid = -1;
  int release[2] = {-1, -1};

  // Returns once the child is known to hold the lock and, if asked for, to be stopped. Returning
  // earlier would let the code under test take the lock first and pass without meeting a holder.
  static std::optional<OtherHolder> start(const std::filesystem::path& lock_path, bool stopped) {
    OtherHolder h;
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(h.release) != 0) return std::nullopt;
    h.pid = ::fork();
    if (h.pid < 0) return std::nullopt;
    // The child has just the thread that called fork, and locks held by other threads at that
    // moment stay locked in it. It therefore keeps to bare system calls and leaves by _exit,
    // without running the test program's exit handlers.
    if (h.pid == 0) {
      const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ::close(h.release[1]);  // a test that ends early lets it go with its end
      // The answer is sent before the child stops, since a stopped process could not send it. 'n'
      // reports that the file could not be opened or locked, which makes start fail instead of
      // handing out a holder without a lock.
      char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      if (stopped) ::raise(SIGSTOP);
      (void)!::read(h.release[0], &c, 1);
      ::_exit(0);
    }
    char got = 0;
    const bool held = ::read(ready[0], &got, 1) == 1 && got == 'y';
    ::close(ready[0]);
    ::close(ready[1]);
    if (!held) return std::nullopt;
    if (stopped) {
      // The child reports first and stops afterwards, so after its 'y' it may still be running for
      // a moment. Its state is polled until it begins with T, the kernel's letter for stopped, for
      // at most 30 seconds.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!liveness::status_field(h.pid, "State").value_or("").starts_with('T')) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return h;
  }
  // A stopped process cannot read, so it is continued before it is sent its byte. The lock goes
  // with the process, and waiting for its exit makes sure that it is free on return. Setting pid
  // to -1 makes a second call harmless, as the tests end a holder explicitly and again through a
  // guard.
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);
    (void)!::write(release[1], "x", 1);
    ::waitpid(pid, nullptr, 0);
    for (int fd : release) ::close(fd);
    pid = -1;
  }
};

// Another program stopped (Ctrl-Z) while it holds the refresh is not waited for: the caller goes on at once
// with the stored access token while it is still usable, else says who holds it and how to resume it, never
// to end it (its refresh may be out); either way it sends nothing itself.
TEST_F(AuthRefresh, AStoppedHolderOfTheRefreshIsNotWaitedFor) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    seconds expires_in;
    bool forced;        // force_refresh, else ensure_access
    bool newer_stored;  // the caller's token is older than the stored one
    bool want_stored;   // the stored token comes back; else the error
  };
  // 20 seconds left is inside the 30 second margin, so a refresh is due while the token still
  // works. A forced refresh means that the caller's token was turned down, so the stored one helps
  // only when it is a different token.
  for (const auto& c : {
           Case{"due but still usable", seconds(20), false, false, true},
           Case{"past its expiry", seconds(-5), false, false, false},
           Case{"a refresh of the token in use", seconds(20), true, false, false},
           Case{"a refresh when another program stored a newer one", seconds(20), true, true, true},
       }) {
    const config::State stored = signed_in(c.expires_in);
    config::State caller = stored;
    if (c.newer_stored) caller.access_token = "qy_at_refused";
    auto holder = OtherHolder::start(home_ / "refresh.lock", true);
    ASSERT_TRUE(holder) << c.name;
    // A shared_ptr runs its deleter even for a null pointer, so this serves as a guard: an
    // assertion that leaves the test early still ends the child.
    const std::shared_ptr<void> ending(nullptr, [&](void*) { holder->end(); });
    // Noted now because end() overwrites the pid, and the expected message below names it.
    const pid_t stopped_pid = holder->pid;
    const auto began = std::chrono::steady_clock::now();
    auto result = within(
        seconds(30), [&] { return c.forced ? force_refresh(caller) : ensure_access(caller); },
        [&] { holder->end(); });
    const auto took = std::chrono::steady_clock::now() - began;
    holder->end();
    ASSERT_TRUE(result) << c.name << ": still waiting for the refresh lock";
    EXPECT_LT(took, seconds(2)) << c.name << ": waited for a stopped holder";
    EXPECT_EQ(token_requests(), 0u) << c.name;
    if (c.want_stored) {
      ASSERT_TRUE(*result) << c.name << ": " << result->error().text();
      EXPECT_EQ((*result)->access_token, stored.access_token) << c.name;
    } else {
      ASSERT_FALSE(*result) << c.name;
      EXPECT_EQ(
          result->error().text(),
          fmt::format("another program (pid {0}) is refreshing the sign-in but is stopped; resume it (fg "
                      "in its terminal, or: kill -CONT {0})",
                      stopped_pid))
          << c.name;
    }
  }
}

// A running holder whose token route is slow (past the few seconds a waiter once gave it) is waited for,
// and what it stored is used: no second request, no failure.
TEST_F(AuthRefresh, ARunningSlowRefreshIsWaitedForAndWhatItStoredIsUsed) {
  using std::chrono::seconds;
  const config::State before = signed_in(seconds(-5));
  auto holder = OtherHolder::start(home_ / "refresh.lock", false);
  ASSERT_TRUE(holder);
  const std::shared_ptr<void> ending(nullptr, [&](void*) { holder->end(); });
  auto pending = std::async(std::launch::async, [&] { return force_refresh(before); });
  // The holder's refresh answers late and stores a newer session of the same sign-in.
  std::this_thread::sleep_for(seconds(5));
  ASSERT_EQ(pending.wait_for(seconds(0)), std::future_status::timeout) << "did not wait for the holder";
  // Plays the part of the holder's own request, since the child does nothing but hold the lock.
  // This function asks for tokens without taking the lock or storing anything, so it goes through
  // while the other thread is waiting.
  const auto newer = refresh(before);
  ASSERT_TRUE(newer) << newer.error().text();
  ASSERT_TRUE(config::update([&](config::State& s) {
    s.access_token = newer->access_token.value_or("");
    s.refresh_token = newer->refresh_token.value_or("");
    s.expires_at = datetime::now() + seconds(3600);
  }));
  // The lock is let go after the new session is stored. In the other order the waiter could get in
  // first, find the old tokens and send a refresh of its own, and the count of one below would
  // fail.
  holder->end();
  ASSERT_EQ(pending.wait_for(seconds(30)), std::future_status::ready);
  auto result = pending.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->access_token, newer->access_token);
  EXPECT_EQ(token_requests(), 1u) << "the waiter sent a refresh of its own";
}

// A refresh that failed without an answer while others waited for it is not sent again by each of them in
// turn: a token route that never answers would hold each for its whole time limit, one after the other. A
// failure stamped before a caller began, even the instant before, is not that caller's: it sends its own.
TEST_F(AuthRefresh, ARefreshThatFailedWhileOthersWaitedIsNotSentAgainByThem) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    std::string name;
    nanoseconds failed_after;  // the caller's start; negative: before it
    bool want_request;
  };
  for (const auto& c : {Case{"failed while the caller waited", seconds(60), false},
                        Case{"failed long before the caller came", seconds(-60), true},
                        Case{"failed the instant before the caller came", nanoseconds(0), true}}) {
    const config::State stored = signed_in(seconds(-5));
    const std::size_t sent_before = token_requests();
    // FileLock is given the name without a suffix, while the other tests lock "refresh.lock"
    // directly; both have to lead to the lock that a refresh takes. Holding it keeps the caller
    // waiting until the note is written.
    auto held = file_lock::FileLock::exclusive(home_ / "refresh");
    ASSERT_TRUE(held) << held.error().text;
    // Stamped on the machine's monotonic clock, which the caller reads when it begins, after this.
    const auto at = std::chrono::steady_clock::now().time_since_epoch() + c.failed_after;
    // The note holds the time of the failure in nanoseconds and the error text. With +60 s the
    // stamp lies after the caller's start, so the failure counts as its own; with 0 or -60 s it
    // lies before and is disregarded.
    held->set_note(fmt::format("failed {} http: Timeout was reached",
                               std::chrono::duration_cast<nanoseconds>(at).count()));
    auto pending = std::async(std::launch::async, [&] { return ensure_access(stored); });
    // Replacing the value destroys the lock and so releases it. No pause is needed for the caller
    // to start waiting first: the result depends on the stamp, and 60 seconds ahead is later than
    // its start either way.
    held = std::unexpected(file_lock::Error{});
    ASSERT_EQ(pending.wait_for(seconds(30)), std::future_status::ready) << c.name;
    auto result = pending.get();
    EXPECT_EQ(token_requests() - sent_before, c.want_request ? 1u : 0u) << c.name;
    if (c.want_request) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().text();
    } else {
      ASSERT_FALSE(result) << c.name;
      // The caller gets the failure of the earlier holder, read from the note, with the same
      // prefix as if its own request had failed.
      EXPECT_EQ(result.error().text(), "refresh token: http: Timeout was reached") << c.name;
    }
  }
}

// A token store that refuses every write, for the case of a keyring that cannot keep a new sign-in.
class RefusingStore final : public secret::Store {
 public:
  explicit RefusingStore(secret::StoreHandle inner) : inner_(std::move(inner)) {}
  secret::Result<std::string> get(std::string_view key) override { return inner_->get(key); }
  secret::Result<void> set(std::string_view, std::string_view) override {
    return std::unexpected(secret::SecretError::credential_store("the keyring refused the write"));
  }
  secret::Result<void> remove(std::string_view key) override { return inner_->remove(key); }

 private:
  secret::StoreHandle inner_;
};

// New tokens the cloud handed out are the caller's whatever could be kept of them: in the keyring alone
// when the state file cannot be written (a full disk), and nowhere when the keyring refuses them; each is
// said in one line.
TEST_F(AuthRefresh, ARefreshCountsForItsCallerWhateverCouldBeKeptOfIt) {
  struct Case {
    std::string name;
    bool keyring_refuses;  // else the state file cannot be written
    std::string said;
  };
  for (const auto& c :
       {Case{"a full disk", false,
             "auth: the refreshed sign-in is kept in the keyring, but the state file could not "
             "be written ("},
        Case{"a keyring that refuses", true, "auth: the refreshed sign-in could not be kept ("}}) {
    const config::State stale = signed_in(std::chrono::seconds(-5));
    // Kept so that the working store can be put back before the checks, which then read what
    // really remained in it.
    const auto memory = secret::TOKEN_STORE.get();
    if (c.keyring_refuses) secret::TOKEN_STORE.put(std::make_shared<RefusingStore>(memory));
    // Past this size the state file cannot be written, as on a full disk; the lock files are empty.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // The default action of this signal ends the process. When it is ignored, a write past the
    // limit fails with an error instead, which is what the code under test has to handle.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    if (!c.keyring_refuses) {
      rlimit small = before;
      // Just the soft limit is lowered. An unprivileged process cannot raise a hard limit again,
      // so lowering that too would make it impossible to restore.
      small.rlim_cur = 16;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    // Standard error into a pipe, which no file size limit applies to.
    int pipe_ends[2];
    // Non-blocking, so that reading it when nothing was printed gives an empty text instead of a
    // hang.
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK), 0);
    // Text still in the buffer from before belongs to the real standard error. The matching flush
    // after the call pushes the new text into the pipe before the descriptor is switched back.
    std::fflush(stderr);
    const int saved_stderr = ::dup(2);
    ::dup2(pipe_ends[1], 2);
    auto result = force_refresh(stale);
    std::fflush(stderr);
    ::dup2(saved_stderr, 2);
    ::close(saved_stderr);
    ::close(pipe_ends[1]);
    std::string said(4096, '\0');
    // A failed read returns -1, which is raised to 0 so that the string becomes empty and not
    // enormous.
    said.resize(std::max<ssize_t>(0, ::read(pipe_ends[0], said.data(), said.size())));
    ::close(pipe_ends[0]);
    // Limit, signal handler and store are put back before the results are checked, because a
    // failed assertion returns at once and would leave them changed for the tests that follow.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    ::signal(SIGXFSZ, old_handler);
    secret::TOKEN_STORE.put(memory);

    ASSERT_TRUE(result) << c.name << ": " << result.error().text();
    EXPECT_TRUE(cloud.access_token_valid(result->access_token)) << c.name;
    EXPECT_THAT(said, StartsWith(c.said)) << c.name;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << c.name << ": " << said;
    const auto kept = config::load();
    ASSERT_TRUE(kept) << c.name;
    // With the full disk the new tokens are loaded although the file was not written, since they
    // come from the keyring. When the keyring refused, the old ones are still there, although the
    // caller did get the new ones.
    EXPECT_EQ(kept->refresh_token, c.keyring_refuses ? stale.refresh_token : result->refresh_token) << c.name;
    EXPECT_EQ(kept->access_token, c.keyring_refuses ? stale.access_token : result->access_token) << c.name;
  }
}

}  // namespace
}  // namespace quillory::auth
