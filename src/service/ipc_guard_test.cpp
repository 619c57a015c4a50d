// The guard on requests built by hand, so that peers and headers no real client could send are covered.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/ipc.h"

namespace quillory::ipc {
namespace {

const std::string TOKEN(64, 'a');

struct Outcome {
  int status = 0;  // 0: passed on to its route
  std::string body;
};

Outcome guard(const std::string& path, std::vector<std::pair<std::string, std::string>> headers,
              std::string peer = "127.0.0.1", std::string method = "GET") {
  AppState state;
  state.token = TOKEN;
  state.listen_host = "127.0.0.1";
  httplib::Request req;
  req.method = std::move(method);
  req.path = path;
  req.remote_addr = std::move(peer);
  for (auto& [name, value] : headers) req.headers.emplace(name, value);
  httplib::Response res;
  if (ipc_guard_middleware(state, req, res) == httplib::Server::HandlerResponse::Unhandled) return {};
  return {res.status, res.body};
}

constexpr std::string_view UNAUTHORIZED = "unauthorized: missing or invalid ipc token";

TEST(IpcGuard, HealthIsExemptOnlyAtItsExactPath) {
  EXPECT_EQ(guard("/health", {}).status, 0);
  EXPECT_EQ(guard("/health", {{"Origin", "https://evil.example"}}).status, 0);
  // The query is not part of the path httplib hands over.
  EXPECT_EQ(guard("/health", {{"Origin", "https://evil.example"}}, "127.0.0.1", "HEAD").status, 0);
  for (std::string path : {"/Health", "//health", "/health/", "/status"}) {
    auto got = guard(path, {});
    EXPECT_EQ(got.status, 401) << path;
    EXPECT_EQ(got.body, UNAUTHORIZED) << path;
  }
  // Only GET reaches /health: anything else would read a body from a peer that showed no token.
  EXPECT_EQ(guard("/health", {}, "127.0.0.1", "POST").status, 404);
}

TEST(IpcGuard, PeerComesFromTheSocketNeverFromHeaders) {
  struct Case {
    std::string peer;
    int status;
  };
  for (auto [peer, status] : {Case{"192.168.1.5", 403}, Case{"::ffff:127.0.0.1", 403}, Case{"::2", 403},
                              Case{"127.8.9.10", 0}, Case{"::1", 0}}) {
    auto got = guard("/health", {{"REMOTE_ADDR", "127.0.0.1"}, {"X-Forwarded-For", "127.0.0.1"}}, peer);
    EXPECT_EQ(got.status, status) << peer;
    if (status == 403) {
      EXPECT_EQ(got.body, "forbidden: non-loopback peer") << peer;
    }
  }
}

TEST(IpcGuard, TokenFromTheCustomHeaderOrABearer) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::string wrong(64, 'b');
  for (const auto& [headers, status] : std::vector<Case>{
           {{{"x-quillory-ipc-token", TOKEN}, {"Authorization", "Bearer " + wrong}}, 0},
           {{{"X-Quillory-Ipc-Token", TOKEN}}, 0},
           {{{"x-quillory-ipc-token", "  "}, {"Authorization", "bearer " + TOKEN}}, 0},
           {{{"Authorization", "Bearer " + TOKEN}}, 0},
           {{{"Authorization", "BEARER " + TOKEN}}, 401},
           {{{"Authorization", "Basic " + TOKEN}}, 401},
           {{{"x-quillory-ipc-token", TOKEN + " "}}, 0},
           {{{"x-quillory-ipc-token", TOKEN.substr(0, 63)}}, 401},
           {{{"x-quillory-ipc-token", TOKEN + "a"}}, 401},
           {{{"x-quillory-ipc-token", wrong}}, 401},
           {{{"x-quillory-ipc-token", ""}}, 401},
           {{}, 401},
           // A custom header that is not plain text falls back to Authorization.
           {{{"x-quillory-ipc-token", "caf\xc3\xa9"}, {"Authorization", "Bearer " + TOKEN}}, 0},
       }) {
    auto got = guard("/status", headers);
    EXPECT_EQ(got.status, status) << testing::PrintToString(headers);
    if (status == 401) {
      EXPECT_EQ(got.body, UNAUTHORIZED);
    }
  }
}

TEST(IpcGuard, OriginPolicy) {
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> refusal;
  };
  const std::string cross = "forbidden: cross-origin browser request";
  for (const auto& [origin, refusal] : std::vector<Case>{
           {std::nullopt, std::nullopt},
           {"null", std::nullopt},
           {"NULL", std::nullopt},
           {"  ", std::nullopt},
           {"http://localhost:5173", std::nullopt},
           {"https://127.0.0.1:1", std::nullopt},
           {"http://[::1]:80", std::nullopt},
           {"HTTP://LOCALHOST", std::nullopt},
           {"chrome-extension://abc", std::nullopt},
           {"file://x", std::nullopt},
           {"quillory://app", std::nullopt},
           {"asset://localhost", std::nullopt},
           {"http://127.0.0.2", cross},
           {"https://evil.example", cross},
           {"http://localhost.evil.example", cross},
           {"::::", "forbidden: unparseable Origin"},
       }) {
    EXPECT_EQ(reject_hostile_origin(origin), refusal) << origin.value_or("(none)");
  }
  // Through the guard: the token does not help a foreign page.
  auto got = guard("/status", {{"Origin", "http://127.0.0.2"}, {"x-quillory-ipc-token", TOKEN}});
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, cross);
}

// A page of another site whose name resolves to 127.0.0.1 (DNS rebinding) sends its own name as Host.
TEST(IpcGuard, HostMustNameThisMachine) {
  struct Case {
    std::optional<std::string> host;
    bool passes;
  };
  for (const auto& [host, passes] : std::vector<Case>{
           {std::nullopt, true},
           {"127.0.0.1:17321", true},
           {"127.4.5.6", true},
           {"localhost:1", true},
           {"LocalHost", true},
           {"[::1]:17321", true},
           {"evil.example:17321", false},
           {"127.0.0.1.evil.example", false},
           {"", false},
       }) {
    EXPECT_EQ(!reject_unexpected_host(host, "127.0.0.1").has_value(), passes) << host.value_or("(none)");
  }
  EXPECT_FALSE(reject_unexpected_host("myhost:9", "myhost"));
  // Checked before the /health exemption.
  auto got = guard("/health", {{"Host", "evil.example"}});
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, "forbidden: unexpected Host");
}

TEST(IpcGuard, ConstantTimeCompareRefusesEmptyAndOtherLengths) {
  EXPECT_TRUE(constant_time_eq("abc", "abc"));
  EXPECT_FALSE(constant_time_eq("abd", "abc"));
  EXPECT_FALSE(constant_time_eq("ab", "abc"));
  EXPECT_FALSE(constant_time_eq("", ""));
}

}  // namespace
}  // namespace quillory::ipc
