// Sign-ins that wait on a person who never approves, seen from outside: `stop` while every request thread
// waits on one, sign-ins whose clients have gone, and what the browser a sign-in starts is given.
#include <sys/resource.h>
#include <sys/socket.h>

#include "testing/service_stop/serve_fixture.h"

namespace quillory::service_stop {
namespace {

// Sign-ins the service runs at once: one a request thread.
constexpr int REQUEST_THREADS = 16;

bool listening(int port) {
  const int fd = test_support::connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

class SignInStop : public ServiceStop {
 protected:
  void SetUp() override {
    ServiceStop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    browser_log_ = root_ / "browser.log";
    env_.set("BROWSER", (SCRIPT.parent_path().parent_path() / "shims" / "browser-log").string());
    env_.set("QUILLORY_BROWSER_LOG", browser_log_.string());
  }

  // POST /login on a connection of its own, as a client that may go away at any time; -1 when refused.
  int send_login(int port) const {
    const int fd = test_support::connect_loopback(port);
    if (fd < 0) return -1;
    const std::string request =
        "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nx-quillory-ipc-token: " + token() +
        "\r\nContent-Length: 0\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The addresses the sign-ins asked the browser to open, in order.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::istringstream in(slurp(browser_log_));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }

  // The port of each sign-in's callback listener, from the addresses it opened.
  std::vector<int> callback_ports() const {
    static const std::regex CALLBACK("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)%2Fcallback");
    std::vector<int> ports;
    for (const auto& url : opened()) {
      std::smatch m;
      if (std::regex_search(url, m, CALLBACK)) ports.push_back(std::stoi(m[1]));
    }
    return ports;
  }

  // `quillory stop`, as a person types it.
  process::Output stop() const {
    auto stopped = process::run({.program = STANDALONE.string(), .args = {"stop"}}, 60s);
    EXPECT_TRUE(stopped);
    return stopped ? *stopped : process::Output{};
  }

  fs::path browser_log_;
};

// Every request thread waits on a sign-in the person never approves, and more sign-ins wait behind them:
// `stop` is answered at once, and the service ends in order, its sign-ins cancelled.
TEST_F(SignInStop, StopIsAnsweredWhileEveryRequestThreadWaitsOnASignIn) {
  auto service = start(STANDALONE);
  ASSERT_TRUE(service);
  std::vector<int> clients;
  for (int i = 0; i < REQUEST_THREADS + 4; ++i) {
    clients.push_back(send_login(service->port));
    ASSERT_GE(clients.back(), 0);
  }
  ASSERT_TRUE(eventually([&] { return opened().size() >= static_cast<std::size_t>(REQUEST_THREADS); }))
      << opened().size() << " sign-ins waiting\n"
      << slurp(root_ / "err");

  const auto stopped = stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // Its last line says how it ended; a line before it may say that it waits.
  EXPECT_THAT(stopped.out, ::testing::MatchesRegex("(.*\n)?daemon stopped \\([^\n]*\\)\n")) << stopped.err;
  const auto [status, took] = stop_with(*service, "");
  EXPECT_EQ(status, 0) << slurp(root_ / "err");
  EXPECT_FALSE(fs::exists(root_ / "state" / "daemon.lock"));
  for (int port : callback_ports()) EXPECT_FALSE(listening(port)) << "a sign-in still waits on port " << port;
  for (int fd : clients) ::close(fd);
}

// A sign-in whose client has gone is nobody's: one waiting for the browser stops waiting (its callback
// port closes and its request thread is free again), and one that had not started yet opens no browser.
TEST_F(SignInStop, ASignInWhoseClientHasGoneStopsWaitingAndOpensNoBrowser) {
  auto service = start(STANDALONE);
  ASSERT_TRUE(service);
  std::vector<int> waiting;
  for (int i = 0; i < REQUEST_THREADS; ++i) {
    waiting.push_back(send_login(service->port));
    ASSERT_GE(waiting.back(), 0);
  }
  ASSERT_TRUE(eventually([&] { return opened().size() == static_cast<std::size_t>(REQUEST_THREADS); }))
      << opened().size() << " sign-ins waiting\n"
      << slurp(root_ / "err");
  const auto ports = callback_ports();
  ASSERT_EQ(ports.size(), static_cast<std::size_t>(REQUEST_THREADS));

  // Queued behind them, and gone before a request thread is free.
  for (int i = 0; i < 4; ++i) {
    const int fd = send_login(service->port);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  for (int fd : waiting) ::close(fd);
  EXPECT_TRUE(eventually([&] { return std::none_of(ports.begin(), ports.end(), listening); }))
      << "sign-ins whose clients have gone still wait for the browser";

  // A client that stays is served next, after the gone ones were taken from the queue.
  const int last = send_login(service->port);
  ASSERT_GE(last, 0);
  EXPECT_TRUE(eventually([&] { return opened().size() > static_cast<std::size_t>(REQUEST_THREADS); }))
      << "no request thread was freed";
  const auto stopped = stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  const auto [status, took] = stop_with(*service, "");
  EXPECT_EQ(status, 0) << slurp(root_ / "err");
  ::close(last);
  EXPECT_EQ(opened().size(), static_cast<std::size_t>(REQUEST_THREADS + 1))
      << "sign-ins whose clients had gone opened the browser";
}

// Given 1024 descriptors as systemd gives its units, the service keeps to them: the browser a sign-in
// starts runs with 1024, and so would whatever a library of the service started on its own (the window's
// toolkit does), which only the service's own limit can decide.
TEST_F(SignInStop, TheBrowserASignInStartsGetsTheDescriptorLimitTheServiceWasGiven) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 1024) GTEST_SKIP() << "the hard limit is 1024 or less";
  // The browser says what its own code sees first, and what its parent, the service, runs with.
  const fs::path browser = root_ / "bin" / "limit-browser";
  {
    std::ofstream script(browser);
    script << "#!/bin/sh\n"
              "soft=$(ulimit -Sn)\n"
              "parent=$(sed -n 's/^Max open files *\\([0-9a-z]*\\).*/\\1/p' /proc/$PPID/limits)\n"
              "printf '%s %s %s\\n' \"$soft\" \"$parent\" \"$1\" >>\"$QUILLORY_BROWSER_LOG\"\n";
  }
  fs::permissions(browser, fs::perms::owner_all);
  env_.set("BROWSER", browser.string());

  for (const fs::path& program : {STANDALONE, DESKTOP}) {
    fs::remove(browser_log_);
    auto service = start(program, "out", 1024);
    ASSERT_TRUE(service);
    const int client = send_login(service->port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(eventually([&] { return !opened().empty(); })) << slurp(root_ / "err");
    std::istringstream said(opened().front());
    std::string soft;
    std::string parent;
    said >> soft >> parent;
    EXPECT_EQ(soft, "1024") << program.filename() << ": the browser's own limit";
    EXPECT_EQ(parent, "1024") << program.filename()
                              << ": the service's own limit, which any program it starts inherits";
    const auto stopped = stop();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    (void)stop_with(*service, "");
    ::close(client);
  }
}

}  // namespace
}  // namespace quillory::service_stop
