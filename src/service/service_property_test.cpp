// Generated requests against the local service's guard: whatever a local process or a browser page puts in
// the peer, the path and the headers, only GET /health passes without the token, a foreign peer, Host or
// page never passes, and the token passes in every form a client may present it.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/property_support.h"
#include "service/ipc.h"

namespace quillory::ipc {
namespace {

namespace ps = property_support;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Request {
  std::string method = "GET";
  std::string path = "/status";
  std::string peer = "127.0.0.1";
  Headers headers;
};

bool passes(const Request& r) {
  AppState state;
  state.token = TOKEN;
  state.listen_host = "127.0.0.1";
  httplib::Request req;
  req.method = r.method;
  req.path = r.path;
  req.remote_addr = r.peer;
  for (const auto& [name, value] : r.headers) req.headers.emplace(name, value);
  httplib::Response res;
  return ipc_guard_middleware(state, req, res) == httplib::Server::HandlerResponse::Unhandled;
}

rc::Gen<std::string> method() {
  return rc::gen::element<std::string>("GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "get", "");
}

rc::Gen<std::string> path() {
  return rc::gen::oneOf(rc::gen::element<std::string>("/health", "/status", "/quit", "/health/", "//health",
                                                      "/Health", "/start-worker", "/", ""),
                        rc::gen::map(ps::any_bytes(), [](std::string s) { return "/" + s; }));
}

rc::Gen<std::string> loopback_peer() {
  return rc::gen::oneOf(rc::gen::just<std::string>("::1"),
                        rc::gen::map(rc::gen::container<std::vector<int>>(3, rc::gen::inRange(0, 256)),
                                     [](const std::vector<int>& o) {
                                       return "127." + std::to_string(o[0]) + "." + std::to_string(o[1]) +
                                              "." + std::to_string(o[2]);
                                     }));
}

// A peer that is not this machine, in the forms an accept(2) address or a confused proxy would give.
rc::Gen<std::string> foreign_peer() {
  return rc::gen::oneOf(rc::gen::map(rc::gen::container<std::vector<int>>(4, rc::gen::inRange(0, 256)),
                                     [](std::vector<int> o) {
                                       if (o[0] == 127) o[0] = 128;
                                       return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." +
                                              std::to_string(o[2]) + "." + std::to_string(o[3]);
                                     }),
                        rc::gen::element<std::string>("::ffff:127.0.0.1", "::2", "fe80::1", "0.0.0.0", "",
                                                      "localhost", "127.0.0.1 ", "127.0.0.1\n"),
                        ps::any_bytes());
}

// A label of a DNS name that is never one of the names the guard lets through.
rc::Gen<std::string> foreign_host_name() {
  return rc::gen::map(
      rc::gen::nonEmpty(rc::gen::container<std::string>(rc::gen::elementOf(std::string("abcxyz0129-.")))),
      [](std::string name) { return name + ".example"; });
}

rc::Gen<std::string> maybe_port() {
  return rc::gen::oneOf(rc::gen::just<std::string>(""), rc::gen::map(rc::gen::inRange(0, 70000), [](int p) {
                          return ":" + std::to_string(p);
                        }));
}

// Headers a client may add that carry no credential and name no Host or Origin.
rc::Gen<Headers> harmless_headers() {
  return rc::gen::container<Headers>(
      rc::gen::pair(rc::gen::element<std::string>("Accept", "User-Agent", "Content-Type", "REMOTE_ADDR",
                                                  "X-Forwarded-For", "Cookie", "X-Real-IP", "Connection"),
                    ps::any_bytes()));
}

// Anything in the token's places but the token itself: other values, near misses, other schemes.
rc::Gen<Headers> wrong_credentials() {
  const auto near_miss =
      rc::gen::map(ps::damaged(TOKEN), [](std::string s) { return s == TOKEN ? s + "x" : s; });
  const auto value = rc::gen::oneOf(near_miss, ps::any_bytes(), rc::gen::just<std::string>(""));
  return rc::gen::container<Headers>(rc::gen::pair(
      rc::gen::element<std::string>("x-quillory-ipc-token", "X-Quillory-Ipc-Token", "Authorization"),
      rc::gen::oneOf(value, rc::gen::map(value, [](std::string v) { return "Bearer " + v; }),
                     rc::gen::just<std::string>("Basic " + TOKEN),
                     rc::gen::just<std::string>("BEARER " + TOKEN),
                     rc::gen::just<std::string>("Bearer" + TOKEN))));
}

RC_GTEST_PROP(IpcGuardProperty, WithoutTheTokenOnlyGetOrHeadOfHealthPasses, ()) {
  Request r;
  r.method = *method();
  r.path = *path();
  r.peer = *rc::gen::oneOf(loopback_peer(), foreign_peer());
  r.headers = *harmless_headers();
  for (auto& header : *wrong_credentials()) r.headers.push_back(header);
  if (*rc::gen::arbitrary<bool>())
    r.headers.emplace_back(
        "Origin", *rc::gen::element<std::string>("null", "http://localhost:5173", "https://evil.example"));
  if (passes(r)) {
    RC_ASSERT(r.path == "/health");
    RC_ASSERT(r.method == "GET" || r.method == "HEAD");
  }
}

RC_GTEST_PROP(IpcGuardProperty, AForeignPeerNeverPassesEvenWithTheToken, ()) {
  Request r;
  r.method = *method();
  r.path = *path();
  r.peer = *foreign_peer();
  r.headers = *harmless_headers();
  r.headers.emplace_back("x-quillory-ipc-token", TOKEN);
  RC_ASSERT_FALSE(passes(r));
}

// DNS rebinding: a page of another site that resolves to 127.0.0.1 sends its own name as Host; a page shown
// from another site sends its own Origin. Neither passes, the token (which it cannot know) given or not.
RC_GTEST_PROP(IpcGuardProperty, AForeignHostOrPageNeverPasses, ()) {
  Request r;
  r.method = *method();
  r.path = *path();
  r.peer = *loopback_peer();
  r.headers.emplace_back("x-quillory-ipc-token", TOKEN);
  const std::string site = *foreign_host_name() + *maybe_port();
  if (*rc::gen::arbitrary<bool>()) {
    r.headers.emplace_back("Host", ps::any_case(site));
  } else {
    // /health answers any page (it says nothing); every other path is refused to a foreign one.
    r.path = *rc::gen::element<std::string>("/status", "/quit", "/start-worker", "/Health");
    r.headers.emplace_back("Origin",
                           ps::any_case(*rc::gen::element<std::string>("http://", "https://")) +
                               *rc::gen::oneOf(rc::gen::just(site), rc::gen::just("127.0.0.1." + site),
                                               rc::gen::just("localhost." + site)));
  }
  RC_ASSERT_FALSE(passes(r));
}

RC_GTEST_PROP(IpcGuardProperty, TheTokenPassesFromThisMachineInEveryAcceptedForm, ()) {
  Request r;
  r.method = *rc::gen::element<std::string>("GET", "POST", "PATCH", "DELETE");
  r.path = *rc::gen::element<std::string>("/status", "/quit", "/agents/codex", "/profiles/p1");
  r.peer = *loopback_peer();
  r.headers = *harmless_headers();
  const std::string pad_before = *rc::gen::container<std::string>(rc::gen::element(' ', '\t'));
  const std::string pad_after = *rc::gen::container<std::string>(rc::gen::element(' ', '\t'));
  if (*rc::gen::arbitrary<bool>()) {
    r.headers.emplace_back(*rc::gen::element<std::string>("x-quillory-ipc-token", "X-QUILLORY-IPC-TOKEN"),
                           pad_before + TOKEN + pad_after);
  } else {
    r.headers.emplace_back(
        "Authorization",
        pad_before + *rc::gen::element<std::string>("Bearer ", "bearer ") + TOKEN + pad_after);
  }
  if (*rc::gen::arbitrary<bool>())
    r.headers.emplace_back(
        "Host",
        *rc::gen::element<std::string>("127.0.0.1", "localhost", "[::1]", "LOCALHOST") + *maybe_port());
  if (*rc::gen::arbitrary<bool>())
    r.headers.emplace_back("Origin", *rc::gen::element<std::string>("null", "http://localhost",
                                                                    "https://127.0.0.1", "http://[::1]") +
                                         *maybe_port());
  RC_ASSERT(passes(r));
}

// Whatever bytes arrive in Host or Origin, reading them neither crashes nor trips the sanitizers.
RC_GTEST_PROP(IpcGuardProperty, AnyHostOrOriginBytesAreReadSafely, ()) {
  const std::string value = *ps::any_bytes();
  (void)reject_unexpected_host(value, *rc::gen::element<std::string>("127.0.0.1", "", "[::1]", "myhost"));
  (void)reject_hostile_origin(value);
  Request r;
  r.headers = {{"Host", value}, {"Origin", value}, {"Authorization", value}, {"x-quillory-ipc-token", value}};
  RC_ASSERT_FALSE(passes(r));
}

}  // namespace
}  // namespace quillory::ipc
