// The stand-in cloud is only useful if it refuses what the real service refuses; these tests hold it to
// the OAuth rules the sign-in depends on, and check the program form that black-box tests start.
#include "testing/fake_cloud.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/process.h"

namespace quillory::fake_cloud {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

std::string challenge_of(const std::string& verifier) {
  const auto digest = crypto::sha256(verifier);
  return crypto::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  return encode_form(fields);
}

class FakeCloudOAuth : public ::testing::Test {
 protected:
  FakeCloud cloud;
  httplib::Client http{"127.0.0.1", cloud.port()};
  const std::string verifier = std::string(64, 'v');
  const std::string redirect = "http://127.0.0.1:4567/callback";
  const std::string resource = cloud.base_url() + "/mcp";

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
    const std::string location = redirect_of("/oauth/authorize?" + form({{"client_id", client_id},
                                                                         {"redirect_uri", redirect},
                                                                         {"response_type", "code"},
                                                                         {"code_challenge", challenge},
                                                                         {"code_challenge_method", "S256"},
                                                                         {"scope", "quillory:documents"},
                                                                         {"state", "st"},
                                                                         {"resource", resource}}));
    EXPECT_TRUE(location.starts_with(redirect + "?")) << location;
    return decode_form(location.substr(location.find('?') + 1));
  }

  // Where a GET of the target is redirected to, exactly as sent (httplib's client would decode it).
  std::string redirect_of(const std::string& target) {
    CURL* curl = curl_easy_init();
    const std::string url = cloud.base_url() + target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
    std::string location;
    long status = 0;
    char* redirect = nullptr;
    if (curl_easy_perform(curl) == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr)
        location = redirect;
    }
    curl_easy_cleanup(curl);
    EXPECT_EQ(status, 302);
    return location;
  }

  nlohmann::json token(const std::vector<std::pair<std::string, std::string>>& fields, int want_status) {
    auto res = http.Post("/oauth/token", form(fields), "application/x-www-form-urlencoded");
    EXPECT_EQ(res->status, want_status) << res->body;
    return nlohmann::json::parse(res->body);
  }
};

TEST_F(FakeCloudOAuth, RunsTheCodeFlowWithPkceAndRotatesRefreshTokens) {
  const std::string client_id = register_client();
  const auto callback = authorize(client_id, challenge_of(verifier));
  ASSERT_EQ(callback.size(), 2u);
  EXPECT_EQ(callback[0].first, "code");
  EXPECT_THAT(callback[1], Pair("state", "st"));
  const std::string code = callback[0].second;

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

  const std::string first_refresh = tokens["refresh_token"];
  const auto refresh = [&](const std::string& rt, int status) {
    return token({{"grant_type", "refresh_token"},
                  {"client_id", client_id},
                  {"refresh_token", rt},
                  {"resource", resource}},
                 status);
  };
  auto rotated = refresh(first_refresh, 200);
  EXPECT_NE(rotated["refresh_token"], first_refresh);
  EXPECT_EQ(refresh(first_refresh, 400)["error"], "invalid_grant");
  EXPECT_EQ(refresh(rotated["refresh_token"], 200)["error"], nullptr);
  EXPECT_TRUE(cloud.oauth_records().revoked_refresh_tokens.contains(first_refresh));
}

TEST_F(FakeCloudOAuth, RefusesWhatAnAuthorizationServerRefuses) {
  const std::string client_id = register_client();
  struct Case {
    std::string name;
    std::string client_id, redirect_uri, verifier;
    std::string want_error;
  };
  for (const auto& c : {
           Case{"wrong verifier", client_id, redirect, std::string(64, 'w'), "invalid_grant"},
           Case{"other redirect", client_id, "http://127.0.0.1:1/callback", verifier, "invalid_grant"},
           Case{"unknown client", "qyc_nobody", redirect, verifier, "invalid_client"},
       }) {
    const auto callback = authorize(client_id, challenge_of(verifier));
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
  EXPECT_EQ(http.Get("/oauth/authorize?client_id=" + client_id +
                     "&redirect_uri=https%3A%2F%2Fevil.example%2Fcallback")
                ->status,
            400);
}

TEST_F(FakeCloudOAuth, SwitchesToErrorsOnRequest) {
  const std::string client_id = register_client();
  OAuthSettings settings;
  settings.authorize_error = "access_denied";
  settings.authorize_error_description = "user said no & left";
  settings.send_iss = true;
  cloud.set_oauth(settings);
  EXPECT_THAT(authorize(client_id, challenge_of(verifier)),
              ElementsAre(Pair("error", "access_denied"), Pair("error_description", "user said no & left"),
                          Pair("state", "st"), Pair("iss", cloud.base_url())));

  settings = {};
  settings.token_error = "invalid_client";
  cloud.set_oauth(settings);
  EXPECT_EQ(token({{"grant_type", "refresh_token"}}, 401), nlohmann::json({{"error", "invalid_client"}}));
}

TEST(FakeCloud, LogsRequestsAndLetsATestReplaceARoute) {
  FakeCloud cloud;
  httplib::Client http("127.0.0.1", cloud.port());
  cloud.route("POST", "/oauth/register", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("down", "text/plain");
  });
  cloud.route("GET", R"(/v1/things/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("thing " + req.matches[1].str(), "text/plain");
  });

  EXPECT_EQ(http.Post("/oauth/register", "{}", "application/json")->status, 503);
  EXPECT_EQ(http.Get("/v1/things/a%20b")->body, "thing a b");
  EXPECT_EQ(http.Get("/v1/things/a/b")->status, 404);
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

TEST(FakeCloudProgram, PrintsItsPortAndServesUntilStopped) {
  auto child = process::Child::spawn({.program = FAKE_CLOUD_PROGRAM, .err = process::Stdio::Inherit});
  ASSERT_TRUE(child) << child.error().text;

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{child->stdout_fd(), POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    const ssize_t n = read(child->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_NE(line.find('\n'), std::string::npos) << line;
  const int port = std::stoi(line);

  httplib::Client http("127.0.0.1", port);
  auto res =
      http.Post("/oauth/register", R"({"redirect_uris":["http://127.0.0.1/callback"]})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);

  child->kill_group(SIGTERM);
  EXPECT_EQ(child->wait_for(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace quillory::fake_cloud
