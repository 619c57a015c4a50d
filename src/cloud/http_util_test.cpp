/*
 * Exercises the shared HTTP client, its capped body readers and a few pure string helpers. The
 * network tests talk to real servers on loopback: an httplib server for ordinary replies, and a
 * raw-socket one for hang-ups that httplib would not stage. A test registers its handlers, sends
 * through the shared client, then moves the reply into a body reader, so failures of the send and
 * failures of the body show up at separate steps. Handlers run on server threads, so what they
 * record for the test is guarded by a mutex where several requests share it. The last test forks a
 * child and must do so before its server has threads.
 */
#include "cloud/http_util.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/test_support.h"

namespace quillory::http_util {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A loopback server run in-process for the length of one test.
class LocalServer {
 public:
  // The server is already listening when the constructor returns, so a test must add its handlers
  // and change its limits before it sends the first request.
  LocalServer() {
    // stop() waits for open connections, and the client keeps its connections open: one request per
    // connection unless a test wants more.
    server.set_keep_alive_max_count(1);
    // Binding to a free port before the thread starts means port_ is settled by the time url() can
    // be called.
    port_ = server.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until stop(), hence the thread. The wait below makes sure that
    // the destructor's stop() finds a running server; a stop that came too early would leave
    // join() waiting.
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() {
    server.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

// Sends a request with nothing set but its URL, leaving the method, headers and time limit at
// their defaults.
std::expected<Response, Error> get(const std::string& url) {
  return shared_client().send({.url = url});
}

// First in this file, so that in a full run the threads below make the process's first calls.
TEST(SharedClient, IsOneClientForAllThreads) {
  // The slots are optional so that no client exists until a thread fills one in. The vector keeps
  // its size, so the references stay valid, and each thread writes its own slot, so no lock is
  // needed.
  std::vector<std::optional<Client>> seen(8);
  {
    // The inner scope joins the threads as it ends, so all eight slots are filled before they are
    // compared.
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = shared_client(); });
  }
  for (const auto& c : seen) EXPECT_EQ(*c, shared_client());
}

TEST(LimitedBytes, HoldsTheBodyUnderTheCap) {
  LocalServer srv;
  // A fixed-length body declares its size; a chunked one does not, so only the streamed check can stop it.
  srv.server.Get("/fixed/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    // The number in the path sets the body size: /fixed/101 answers with 101 bytes.
    res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
  });
  srv.server.Get("/chunked/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    const std::size_t total = std::stoul(req.matches[1]);
    res.set_chunked_content_provider("application/octet-stream",
                                     [total](std::size_t, httplib::DataSink& sink) {
                                       // Sends 7 bytes at a time, with the remainder last: 101
                                       // bytes go out as 14 full pieces (98 bytes) and one of 3.
                                       // The cap of 100 is thus crossed in the middle of a piece.
                                       // With a total of 0 the loop does not run and the body ends
                                       // at once.
                                       for (std::size_t sent = 0; sent < total; sent += 7)
                                         sink.write("xxxxxxx", std::min<std::size_t>(7, total - sent));
                                       sink.done();
                                       return true;
                                     });
  });

  struct Case {
    std::string path;
    std::uint64_t cap;
    std::string want_error;  // empty: the whole body comes back
  };
  // The cap is inclusive: 100 bytes pass a cap of 100 and 101 do not. The error gives the exact
  // size when the reply declared it, but just ">100" for a chunked body, whose full length is
  // unknown when reading stops. A cap of 0 still admits an empty body.
  for (const auto& c : {
           Case{"/fixed/100", 100, ""},
           Case{"/fixed/101", 100, "response body too large (101 bytes; max 100)"},
           Case{"/chunked/100", 100, ""},
           Case{"/chunked/101", 100, "response body too large (>100 bytes; max 100)"},
           Case{"/chunked/5000", 100, "response body too large (>100 bytes; max 100)"},
           Case{"/fixed/0", 100, ""},
           Case{"/chunked/0", 0, ""},
       }) {
    auto reply = get(srv.url(c.path));
    // The send succeeds even for a body over the cap; the refusal has to come from limited_bytes.
    ASSERT_TRUE(reply) << c.path << ": " << reply.error().text;
    auto body = limited_bytes(std::move(*reply), c.cap);
    if (c.want_error.empty()) {
      ASSERT_TRUE(body) << c.path << ": " << body.error().text;
      // The expected size is read back from the end of the path, so "/fixed/100" must give 100
      // bytes.
      EXPECT_EQ(body->size(), std::stoul(c.path.substr(c.path.rfind('/') + 1))) << c.path;
    } else {
      ASSERT_FALSE(body) << c.path;
      EXPECT_EQ(body.error().text, c.want_error) << c.path;
    }
  }
}

TEST(LimitedText, UsesTheFixedCapAndRequiresUtf8) {
  LocalServer srv;
  srv.server.Get("/big-declared", [](const httplib::Request&, httplib::Response& res) {
    // One byte over the cap, with a declared length, so the error can name the full size of
    // 8388609.
    res.set_content(std::string(TEXT_CAP + 1, 'a'), "text/plain");
  });
  srv.server.Get("/big-streamed", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      // Eight blocks of 1048576 bytes make exactly 8388608, the cap; the single byte written after
      // them is what crosses it.
      const std::string block(1 << 20, 'a');
      for (int i = 0; i < 8; ++i) sink.write(block.data(), block.size());
      sink.write("a", 1);
      sink.done();
      return true;
    });
  });
  srv.server.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(TEXT_CAP, 'a'), "text/plain");
  });
  srv.server.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
    // The byte e9 opens a three-byte UTF-8 sequence, but "!" cannot continue it. The error
    // therefore covers 1 byte, at index 3, after "caf".
    res.set_content("caf\xe9!", "text/plain");
  });
  srv.server.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
    // The bytes e2 82 are a valid start of a three-byte character, but the body ends there. That
    // is reported as incomplete rather than invalid, again from index 3.
    res.set_content("ok \xe2\x82", "text/plain");
  });
  srv.server.Get("/unicode", [](const httplib::Request&, httplib::Response& res) {
    // Holds a two-byte and a three-byte character, both complete, and must come back byte for
    // byte.
    res.set_content("na\xc3\xafve \xe2\x80\xa6", "text/plain");
  });
  srv.server.Get("/empty",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });

  // The body, or "error: " and the failure.
  const auto text = [&](std::string_view path) -> std::string {
    auto reply = get(srv.url(path));
    if (!reply) return "error: " + reply.error().text;
    // Turning both kinds of failure into a string lets the checks below compare whole results,
    // error wording included.
    auto body = limited_text(std::move(*reply));
    return body ? *body : "error: " + body.error().text;
  };
  EXPECT_EQ(text("/big-declared"), "error: response body too large (8388609 bytes; max 8388608)");
  EXPECT_EQ(text("/big-streamed"), "error: response body too large (>8388608 bytes; max 8388608)");
  EXPECT_EQ(text("/exact"), std::string(TEXT_CAP, 'a'));
  EXPECT_EQ(text("/latin1"), "error: body is not utf-8: invalid utf-8 sequence of 1 bytes from index 3");
  EXPECT_EQ(text("/truncated"), "error: body is not utf-8: incomplete utf-8 byte sequence from index 3");
  EXPECT_EQ(text("/unicode"), "na\xc3\xafve \xe2\x80\xa6");
  EXPECT_EQ(text("/empty"), "");

  // The byte reader takes what the text reader refuses.
  auto reply = get(srv.url("/latin1"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(limited_bytes(std::move(*reply), 100).value_or("(failed)"), "caf\xe9!");
}

TEST(LimitedBytes, ReportsABrokenBodyStream) {
  LocalServer srv;
  // Promises 100 bytes, sends 10, then hangs up.
  srv.server.Get("/short", [](const httplib::Request&, httplib::Response& res) {
    // Returning false from the provider makes httplib drop the connection. The headers have gone
    // out by then, so the client holds a 200 whose declared 100 bytes will not arrive.
    res.set_content_provider(100, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
      sink.write("0123456789", 10);
      return false;
    });
  });
  // Promises 100 bytes and hangs up before sending any.
  srv.server.Get("/none", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain",
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
  });
  for (const char* path : {"/short", "/none"}) {
    auto reply = get(srv.url(path));
    ASSERT_TRUE(reply) << path << ": " << reply.error().text;
    // The status is already known although the body is broken, so the send counts as a success and
    // the failure belongs to the reader.
    EXPECT_EQ(reply->status(), 200);
    // The cap is well above the 100 declared bytes, so the size check cannot be what fails here.
    auto body = limited_bytes(std::move(*reply), 1000);
    ASSERT_FALSE(body) << path;
    EXPECT_THAT(body.error().text, StartsWith("read body: ")) << path;
  }
}

// The limit counts the characters kept, and the ellipsis comes on top of it: "abc" with a limit of
// 0 gives just the ellipsis, while an empty string gives nothing because nothing was cut.
TEST(SafePreview, CountsCharactersNotBytes) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  const std::string a200(200, 'a');
  std::string e200;
  // Each round adds one two-byte character, so e200 is 200 characters in 400 bytes. A limit
  // applied to bytes would cut it in half.
  for (int i = 0; i < 200; ++i) e200 += "\xc3\xa9";
  for (const auto& c : {
           Case{a200, 200, a200},
           Case{a200 + "b", 200, a200 + "…"},
           Case{e200, 200, e200},
           Case{e200 + "\xc3\xa9", 200, e200 + "…"},
           Case{"", 0, ""},
           Case{"abc", 0, "…"},
       })
    EXPECT_EQ(safe_preview(c.in, c.n), c.want) << c.in.size() << " bytes, n=" << c.n;
}

TEST(SharedClient, SendsTheRequestAsGivenAndReusesConnections) {
  LocalServer srv;
  // Replaces the one-request limit set by LocalServer, since three requests must fit on one
  // connection. The short idle timeout of 1 second keeps the shutdown from waiting long on the
  // connection that the client holds open.
  srv.server.set_keep_alive_max_count(5);
  srv.server.set_keep_alive_timeout(1);
  std::mutex mu;
  std::vector<httplib::Request> seen;
  // Keeps a copy of the whole request, so that method, headers, body and client port can be
  // checked after the handler has returned.
  const auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req);
    res.set_content("{}", "application/json");
  };
  srv.server.Post("/echo", record);
  srv.server.Delete("/echo", record);
  srv.server.Get("/echo", record);

  auto posted = shared_client().send({.method = "POST",
                                      .url = srv.url("/echo"),
                                      .headers = {{"Content-Type", "application/json"}, {"X-Thing", "1"}},
                                      .body = std::string(3000, 'b')});
  ASSERT_TRUE(posted) << posted.error().text;
  // The body is read to its end before the next send. A connection with an unread reply on it
  // could not carry the next exchange, and the port checks below would fail.
  EXPECT_EQ(limited_text(std::move(*posted)).value_or("(failed)"), "{}");
  auto deleted = shared_client().send({.method = "DELETE", .url = srv.url("/echo")});
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_TRUE(limited_text(std::move(*deleted)));
  auto fetched = get(srv.url("/echo"));
  ASSERT_TRUE(fetched);
  ASSERT_TRUE(limited_text(std::move(*fetched)));

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, std::string(3000, 'b'));
  EXPECT_EQ(seen[0].get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].get_header_value("X-Thing"), "1");
  // These two headers were not asked for, and HTTP client libraries often add them by themselves.
  EXPECT_FALSE(seen[0].has_header("Expect"));
  EXPECT_FALSE(seen[0].has_header("User-Agent"));
  // The second request must carry nothing over from the POST before it on the same connection: no
  // body and no Content-Type.
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_TRUE(seen[1].body.empty());
  EXPECT_FALSE(seen[1].has_header("Content-Type"));
  // Requests made one after another from one thread travel over one kept-alive connection.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  // remote_port is the client's end of the connection, so a fresh connection would normally show a
  // different number.
  EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
}

TEST(SharedClient, AddsNoContentTypeOfItsOwn) {
  LocalServer srv;
  // Starts with a value that no request sends, so an empty string at the end proves that the
  // handler ran and found no header.
  std::string content_type = "unset";
  srv.server.Post("/raw", [&](const httplib::Request& req, httplib::Response& res) {
    content_type = req.get_header_value("Content-Type");
    res.status = 204;
  });
  auto reply = shared_client().send({.method = "POST", .url = srv.url("/raw"), .body = "x"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status(), 204);
  EXPECT_EQ(content_type, "");
}

TEST(SharedClient, DroppingAnUnreadReplyLeavesTheClientUsable) {
  LocalServer srv;
  srv.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'z'), "text/plain");
  });
  srv.server.Get(
      "/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  for (int i = 0; i < 3; ++i) {
    // The reply goes out of scope unread at the end of each round, with up to 1 MiB still to come.
    // Three rounds check that abandoned transfers do not build up into a failure of the later
    // /small request.
    auto dropped = get(srv.url("/big"));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->content_length(), 1u << 20);
    // Asked for in lower case although httplib sends "Content-Type", so the lookup must not depend
    // on the server's spelling.
    EXPECT_EQ(dropped->header("content-type"), "text/plain");
  }
  auto reply = get(srv.url("/small"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(limited_text(std::move(*reply)).value_or("(failed)"), "ok");
}

TEST(SharedClient, TransportFailuresAreErrorsOfTheSend) {
  int closed_port = 0;
  {
    // Starting and stopping a server yields a port that was free a moment ago and now has no
    // listener, so connecting to it is refused.
    LocalServer gone;
    closed_port = gone.port();
  }
  auto refused = get("http://127.0.0.1:" + std::to_string(closed_port) + "/");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, HasSubstr("127.0.0.1"));

  // The slow reply comes only after both sends have given up (or after 2 s), so the server's shutdown at the
  // end does not wait it out.
  std::promise<void> sends_over;
  LocalServer srv;
  // A shared future is used because the handler must be copyable and may run for both sends at
  // once, with both runs waiting on the same promise. The promise is declared before the server,
  // so it outlives the handlers.
  srv.server.Get("/slow",
                 [over = sends_over.get_future().share()](const httplib::Request&, httplib::Response& res) {
                   (void)over.wait_for(std::chrono::seconds(60));
                   res.set_content("late", "text/plain");
                 });
  // The 200 ms limit runs out while the handler is still waiting, so no part of the reply has
  // arrived.
  auto timed_out = shared_client().send({.url = srv.url("/slow"), .timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error().text, HasSubstr("timed out"));

  // Declared before the thread that uses it, so the thread is joined before the stop source is
  // destroyed.
  std::stop_source cancel;
  std::jthread canceller([&] {
    // The delay lets the send below get under way, so that the stop reaches a request already
    // waiting for its reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = shared_client().send({.url = srv.url("/slow"), .stop = cancel.get_token()});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text, "cancelled");
  // The reply would come a minute later: well before it means the cancel ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Releases the handlers still waiting, which the server's destructor would otherwise have to
  // wait for.
  sends_over.set_value();
}

TEST(SharedClient, KeepsBearerTokensOnTheirOrigin) {
  LocalServer home, elsewhere;
  std::mutex mu;
  std::vector<std::string> auth_seen;
  const auto land = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // One line per request that lands, such as "GET /land " when no credentials came along; the
    // trailing space stays.
    auth_seen.push_back(req.method + " " + req.path + " " + req.get_header_value("Authorization"));
    res.set_content("landed", "text/plain");
  };
  home.server.Get("/land", land);
  elsewhere.server.Get("/land", land);
  home.server.Post("/same",
                   [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/land", 303); });
  home.server.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.url("/land"), 302);
  });

  const std::vector<Header> bearer{{"Authorization", "Bearer secret"}};
  auto same =
      shared_client().send({.method = "POST", .url = home.url("/same"), .headers = bearer, .body = "{}"});
  ASSERT_TRUE(same) << same.error().text;
  // The reply carries the URL it finally came from, not the one requested, and the relative
  // redirect target has been resolved against the home server.
  EXPECT_EQ(same->url(), home.url("/land"));
  EXPECT_EQ(limited_text(std::move(*same)).value_or("(failed)"), "landed");

  // A bearer token bound for another origin makes the whole send fail, rather than being dropped
  // from a redirect that is then followed.
  auto away = shared_client().send({.url = home.url("/away"), .headers = bearer});
  ASSERT_FALSE(away);
  EXPECT_THAT(away.error().text, HasSubstr("another origin"));

  // Other credentials are handled differently: the redirect is followed, but without the
  // Authorization header.
  auto plain = shared_client().send({.url = home.url("/away"), .headers = {{"Authorization", "Basic abc"}}});
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(limited_text(std::move(*plain)).value_or("(failed)"), "landed");

  // Two entries for three sends also show that the refused redirect did not reach the other
  // server.
  std::lock_guard lock(mu);
  // The 303 turned the POST into a GET; the cross-origin hop lost its credentials.
  EXPECT_EQ(auth_seen, (std::vector<std::string>{"GET /land Bearer secret", "GET /land "}));
}

TEST(SharedClient, SendsABodyAgainOnlyToItsOrigin) {
  LocalServer home, elsewhere;
  std::mutex mu;
  std::vector<std::string> bodies_seen;
  const auto land = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    bodies_seen.push_back(req.method + " " + req.path + " " + req.body);
    res.set_content("landed", "text/plain");
  };
  home.server.Post("/land", land);
  // The other server accepts POST as well, so a body wrongly sent there would be recorded and fail
  // the final comparison instead of vanishing in a 404.
  elsewhere.server.Post("/land", land);
  elsewhere.server.Get("/land", land);
  home.server.Post("/keep",
                   [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/land", 307); });
  home.server.Post("/away/(\\d+)", [&](const httplib::Request& req, httplib::Response& res) {
    // The status comes from the path, so /away/307 redirects with 307. Statuses 307 and 308 keep
    // the method and body, while 303 turns the request into a GET without one.
    res.set_redirect(elsewhere.url("/land"), std::stoi(req.matches[1]));
  });
  const auto post = [&](const std::string& path) {
    return shared_client().send({.method = "POST",
                                 .url = home.url(path),
                                 .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 .body = "refresh_token=secret"});
  };

  auto same = post("/keep");
  ASSERT_TRUE(same) << same.error().text;
  EXPECT_EQ(limited_text(std::move(*same)).value_or("(failed)"), "landed");
  for (int status : {307, 308}) {
    auto away = post("/away/" + std::to_string(status));
    ASSERT_FALSE(away) << status;
    EXPECT_THAT(away.error().text, HasSubstr("another origin")) << status;
  }
  // A 303 sends no body on, so it may go anywhere.
  auto see_other = post("/away/303");
  ASSERT_TRUE(see_other) << see_other.error().text;
  EXPECT_EQ(limited_text(std::move(*see_other)).value_or("(failed)"), "landed");

  std::lock_guard lock(mu);
  // The exact list shows that neither the 307 nor the 308 delivered the body elsewhere.
  EXPECT_EQ(bodies_seen, (std::vector<std::string>{"POST /land refresh_token=secret", "GET /land "}));
}

// A server that keeps the first connection open after a first reply, then takes the second request on it
// in full and hangs up without a word, as a server does that acts on a request and fails before replying.
// Every later request, on any connection, is answered 409. Counts the requests that arrive.
class HangUpServer {
 public:
  HangUpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so bind() picks a free one and getsockname() then writes it back into
    // addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the listening socket at once.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~HangUpServer() {
    // The order matters. The stop request comes first, then shutting the listener down wakes a
    // blocked accept4(), which fails and ends serve(). The descriptor is closed after the join, so
    // its number cannot be reused while the thread may still use it.
    thread_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int arrivals() const { return arrivals_.load(); }

 private:
  // One request: its head, then as many body bytes as it declares. False when the peer went away.
  static bool read_request(int fd, std::string& pending) {
    // Bytes left after one request stay in pending for the next call. For a body of 22 bytes, the
    // request is complete once pending holds the head, the 4 bytes of the blank line and those 22;
    // until then the loop receives more.
    for (;;) {
      const auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto at = pending.find("Content-Length: ");
        // The header name with its colon and space is 16 characters long, so the number starts
        // there. A match beyond the end of the head belongs to the body and is ignored; without
        // the header the length is 0.
        if (at != std::string::npos && at < end) length = std::stoul(pending.substr(at + 16));
        if (pending.size() >= end + 4 + length) {
          pending.erase(0, end + 4 + length);
          return true;
        }
      }
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  void serve(const std::stop_token& stop) {
    // Serves one connection at a time and counts them from 0, since what a request gets depends on
    // the connection and on its place there.
    for (int connection = 0; !stop.stop_requested(); ++connection) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string pending;
      for (int request = 0; read_request(fd, pending); ++request) {
        // Counted before the hang-up is decided, so a request that gets no answer still counts as
        // arrived.
        ++arrivals_;
        if (connection == 0 && request == 1) break;
        // Neither reply asks to close the connection, so HTTP/1.1 keeps it open for another
        // request. MSG_NOSIGNAL turns a write to a departed client into an error instead of a
        // SIGPIPE that would end the test run.
        const std::string reply =
            connection == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                            : "HTTP/1.1 409 Conflict\r\nContent-Length: 17\r\n\r\nalready completed";
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> arrivals_{0};
  std::jthread thread_;
};

TEST(SharedClient, NeverSendsARequestWithABodyAgainByItself) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    int want_arrivals;  // the warm-up request included
  };
  // Two arrivals are the warm-up and a single try; three mean that the request was repeated on a
  // new connection. POST and DELETE without a body must not be repeated either, so the method
  // decides and not just the body.
  for (const auto& c : {Case{"POST", "{\"status\":\"completed\"}", 2}, Case{"PUT", "x", 2},
                        Case{"POST", std::nullopt, 2}, Case{"DELETE", std::nullopt, 2},
                        // Nothing changes on the server for these, so one fresh try is harmless.
                        Case{"GET", std::nullopt, 3}}) {
    // A new server for each case starts the count at 0 and makes the warm-up its first connection.
    HangUpServer srv;
    // A request of its own first, so that the one under test goes out on a kept-alive connection.
    auto warm = get(srv.url("/warm"));
    ASSERT_TRUE(warm) << c.method << ": " << warm.error().text;
    ASSERT_EQ(limited_text(std::move(*warm)).value_or("(failed)"), "ok");

    auto reply = shared_client().send({.method = c.method, .url = srv.url("/act"), .body = c.body});
    EXPECT_EQ(srv.arrivals(), c.want_arrivals) << c.method;
    if (c.method == "GET") {
      ASSERT_TRUE(reply) << reply.error().text;
      // The 409 is given on later connections only, so it proves that this answer came from the
      // second try.
      EXPECT_EQ(reply->status(), 409);
    } else {
      ASSERT_FALSE(reply) << c.method << " came back " << reply->status();
      EXPECT_THAT(reply.error().text, HasSubstr("not sent again")) << c.method;
    }
  }
}

TEST(FormEncode, EncodesLikeABrowserForm) {
  // A space becomes "+", so a real plus sign must become %2B. The two bytes of the accented letter
  // are escaped one by one, "~" is escaped, and "*", "-", "." and "_" stay as they are. The fields
  // keep their order.
  EXPECT_EQ(form_encode({{"grant_type", "authorization_code"},
                         {"redirect_uri", "http://127.0.0.1:5/callback"},
                         {"x y", "a+b&c=d/\xc3\xa9~*-._"}}),
            "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&"
            "x+y=a%2Bb%26c%3Dd%2F%C3%A9%7E*-._");
  EXPECT_EQ(form_encode({}), "");
}

TEST(ReasonPhrase, NamesKnownStatuses) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(502), "Bad Gateway");
  // A status without a registered phrase gives an empty string, not an error.
  EXPECT_EQ(reason_phrase(299), "");
}

// A process stopped (Ctrl-Z, a frozen cgroup) for longer than a request's limit, while the answer arrives,
// takes that answer once it runs again: the time it spent stopped is not the request's.
TEST(SharedClient, AnAnswerThatArrivedWhileTheProcessWasStoppedIsTaken) {
  using namespace std::chrono_literals;
  constexpr auto LIMIT = 3s;
  // LocalServer is not used here because its constructor starts a thread, and the fork has to come
  // first.
  httplib::Server server;
  std::atomic<bool> arrived{false};
  server.Get("/late", [&](const httplib::Request&, httplib::Response& res) {
    arrived = true;
    // Leaves the parent time to stop the child between the request's arrival and the answer.
    std::this_thread::sleep_for(300ms);
    res.set_content("late", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The child reports through this pipe. The parent closes its own write end after the fork, so a
  // child that dies without a word shows up as end of file.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // Forked before the server's threads start: a child of a process with other threads running could find a
  // lock one of them held.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes one request, writes the body or the error as a single line, and leaves through
  // _exit(), which skips the exit handlers and stream flushing inherited from the test process.
  if (child == 0) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/late";
    auto reply = shared_client().send({.url = url, .timeout = LIMIT});
    const std::string said =
        reply ? limited_text(std::move(*reply)).value_or("(no body)") : reply.error().text;
    (void)!::write(report[1], (said + "\n").data(), said.size() + 1);
    ::_exit(0);
  }
  ::close(report[1]);
  std::thread serving([&] { server.listen_after_bind(); });
  // A shared_ptr runs its deleter even for a null pointer, so this cleans up on every return,
  // failed assertions included. SIGKILL also ends a stopped child. The child is gone before the
  // server stops, so its connection does not hold up the shutdown.
  const std::shared_ptr<void> ending(nullptr, [&](void*) {
    ::kill(child, SIGKILL);
    (void)::waitpid(child, nullptr, 0);
    ::close(report[0]);
    server.stop();
    serving.join();
  });
  ASSERT_TRUE(test_support::eventually([&] { return arrived.load(); }, 20s));
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  ASSERT_TRUE(test_support::eventually(
      [&] {
        // In this file the state letter follows the command name in parentheses, and T means
        // stopped. A signal takes effect some time after kill() returns, hence the polling.
        return test_support::read_file("/proc/" + std::to_string(child) + "/stat").find(") T ") !=
               std::string::npos;
      },
      10s));
  // Five seconds against a limit of three: by the clock the request has expired, while its answer
  // has been waiting in the child's socket since about 300 ms after it arrived.
  std::this_thread::sleep_for(LIMIT + 2s);
  ASSERT_EQ(::kill(child, SIGCONT), 0);
  EXPECT_EQ(test_support::read_first_line(report[0], 30s), "late\n");
}

}  // namespace
}  // namespace quillory::http_util
