// `serve` and `stop` as a user runs them: the built program in its own process, a private HOME and state
// directory, tokens in memory (no sign-in needed for these).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "base/test_support.h"
#include "state/config.h"
#include "state/daemon.h"
#include "state/secret.h"
#include "testing/fake_cloud.h"
#include "testing/worker_host/signed_in_state.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Env = std::vector<std::pair<std::string, std::string>>;

const fs::path DESKTOP = QUILLORY_DESKTOP_PROGRAM;
const fs::path STANDALONE = QUILLORY_PROGRAM;

class ServeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    state_ = dir_.path() / "state";
    fs::create_directories(home_);
    test_support::make_state_dir(state_);
  }

  Env env() const {
    Env env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string name(entry.substr(0, eq));
      if (name == "QUILLORY_DESKTOP_IPC_ADDR") continue;
      env.emplace_back(name, std::string(entry.substr(eq + 1)));
    }
    env.emplace_back("HOME", home_.string());
    env.emplace_back("QUILLORY_DESKTOP_HOME", state_.string());
    env.emplace_back("QUILLORY_DESKTOP_SECRETS", secrets_);
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }

  // `program` with `args`, started as the user the test runs its programs as.
  process::Command as_user(const fs::path& program, std::vector<std::string> args) const {
    if (!user_)
      return {.program = program.string(), .args = std::move(args), .env = env(), .cwd = dir_.path()};
    args.insert(args.begin(),
                {"--reuid=" + std::to_string(user_->first), "--regid=" + std::to_string(user_->second),
                 "--clear-groups", "--", program.string()});
    return {.program = "setpriv", .args = std::move(args), .env = env(), .cwd = dir_.path()};
  }

  // From here on the programs run as nobody, owning the test's folders, as an ordinary user whose
  // processes root's powers do not cover; false where there is no nobody to become.
  bool run_as_nobody() {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) return false;
    user_ = {nobody->pw_uid, nobody->pw_gid};
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      EXPECT_EQ(::lchown(entry.path().c_str(), user_->first, user_->second), 0) << entry.path();
    EXPECT_EQ(::lchown(dir_.path().c_str(), user_->first, user_->second), 0);
    return true;
  }

  process::Output run(const fs::path& program, const std::vector<std::string>& args) const {
    auto out = process::run(as_user(program, args), 30s);
    EXPECT_TRUE(out) << (out ? "" : out.error().text);
    return out ? *out : process::Output{};
  }

  // A process that idles holding the flock of `path`, as a record's owner does.
  static std::optional<process::Child> flock_holder(const fs::path& path) {
    auto holder = process::Child::spawn(
        {.program = "flock", .args = {"--exclusive", "--no-fork", path.string(), "sleep", "600"}});
    EXPECT_TRUE(holder);
    if (!holder) return std::nullopt;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          auto probe = process::run(
              {.program = "flock", .args = {"--shared", "--nonblock", path.string(), "true"}}, 20s);
          return probe && probe->status != 0;
        },
        20s));
    return std::move(*holder);
  }

  // Starts `serve` and waits for its first line; the port it announced, or 0.
  int start_serve(const fs::path& program = DESKTOP,
                  std::vector<std::string> args = {"serve", "--addr", "127.0.0.1:0"}) {
    auto child = process::Child::spawn(as_user(program, std::move(args)));
    EXPECT_TRUE(child);
    if (!child) return 0;
    server_.emplace(std::move(*child));
    first_line_ = test_support::read_first_line(server_->stdout_fd(), 20s);
    const auto end = first_line_.find('\n');
    if (end != std::string::npos) {
      unread_ = first_line_.substr(end + 1);
      first_line_.resize(end + 1);
    }
    std::smatch m;
    static const std::regex LISTENING("Daemon listening on http://127\\.0\\.0\\.1:([0-9]+)\n");
    return std::regex_match(first_line_, m, LISTENING) ? std::stoi(m[1]) : 0;
  }

  // Standard error of the running service up to the first line that starts with `prefix` (empty when
  // none came within the limit), and everything read so far.
  std::string stderr_line(std::string_view prefix, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (std::size_t at = 0; at < err_.size();) {
        const auto end = err_.find('\n', at);
        if (end == std::string::npos) break;
        if (std::string_view(err_).substr(at).starts_with(prefix)) return err_.substr(at, end + 1 - at);
        at = end + 1;
      }
      if (std::chrono::steady_clock::now() >= deadline) return "";
      const std::string more = test_support::read_first_line(server_->stderr_fd(), 200ms);
      if (more.empty()) std::this_thread::sleep_for(20ms);
      err_ += more;
    }
  }

  // Standard error from where stderr_line left off to its end; the service must have ended.
  std::string rest_of_stderr() {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(server_->stderr_fd(), buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

  std::string rest_of_stdout() {
    std::string out = unread_;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(server_->stdout_fd(), buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

  test_support::TempDir dir_{"quillory-serve"};
  std::string secrets_ = "memory";
  Env extra_env_;
  fs::path home_;
  fs::path state_;
  std::optional<process::Child> server_;
  std::string first_line_;
  std::string unread_;
  std::string err_;
  std::optional<std::pair<uid_t, gid_t>> user_;
};

TEST_F(ServeCommand, RefusesBadArgumentsBeforeTakingTheLock) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& [args, err] : std::vector<Case>{
           {{"serve", "--addr"}, "error: --addr requires host:port\n"},
           {{"serve", "x=1"}, "error: unknown serve flag \"x=1\"\n"},
           {{"start", "--addr=127.0.0.1:0"}, "error: unknown serve flag \"--addr=127.0.0.1:0\"\n"},
       }) {
    auto out = run(DESKTOP, args);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, err);
    EXPECT_FALSE(fs::exists(state_ / "daemon.lock"));
  }
  auto wildcard = run(DESKTOP, {"serve", "--addr", "0.0.0.0:0"});
  EXPECT_EQ(wildcard.status, 1);
  EXPECT_THAT(wildcard.err, StartsWith("error: ipc must bind loopback, got 0.0.0.0:"));
  EXPECT_FALSE(fs::exists(state_ / "daemon.lock"));  // taken, then given back
}

TEST_F(ServeCommand, ServesOnTheSystemPortUntilStopped) {
  const int port = start_serve();
  ASSERT_NE(port, 0) << first_line_;
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // The lock records where the service really listens, so that stop reaches it.
  auto info = daemon::read_lock_path(state_ / "daemon.lock");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->addr, addr);
  EXPECT_EQ(info->pid, static_cast<std::uint32_t>(server_->pid()));

  auto second = run(DESKTOP, {"serve", "--addr", "127.0.0.1:0"});
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, StartsWith("error: daemon already running (pid " + std::to_string(server_->pid()) +
                                     " on " + addr + ")"));

  // A typo never stops the service, nor restarts it.
  for (const std::vector<std::string>& typo : std::vector<std::vector<std::string>>{
           {"stop", "--bogus"}, {"stop", "now"}, {"restart", "--bogus"}, {"restart", "--addr"}}) {
    auto refused = run(STANDALONE, typo);
    EXPECT_EQ(refused.status, 1) << typo[1];
    EXPECT_EQ(refused.out, "") << typo[1];
    EXPECT_TRUE(daemon::is_running(state_)) << typo[1];
  }
  EXPECT_EQ(server_->wait_for(0ms), std::nullopt) << "still serving";

  auto stopped = run(STANDALONE, {"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // Ahead of it, when the quit takes a while, the line that says stop waits.
  EXPECT_THAT(stopped.out, EndsWith("daemon stopped (" + addr + ")\n"));
  EXPECT_EQ(server_->wait_for(10s), std::optional<int>(0));
  EXPECT_EQ(
      rest_of_stdout(),
      "Endpoints: GET /status POST /discovery POST /discover-once POST /open-at-login POST /install-cli\n"
      "           POST /login POST /register POST /retry POST /start-worker POST /quit\n"
      "Note: the worker starts by itself once signed in (registering this machine if needed); check with: "
      "quillory-desktop status\n"
      "Stop with: quillory stop\n");
  EXPECT_FALSE(fs::exists(state_ / "daemon.lock"));

  auto again = run(DESKTOP, {"stop"});
  EXPECT_EQ(again.status, 0);
  EXPECT_THAT(again.out, EndsWith("daemon not running\n"));
}

TEST_F(ServeCommand, TerminationSignalsQuitCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    ASSERT_NE(start_serve(STANDALONE, {"start", "--addr", "127.0.0.1:0"}), 0) << first_line_;
    ::kill(server_->pid(), signal);
    EXPECT_EQ(server_->wait_for(10s), std::optional<int>(0)) << signal;
    EXPECT_FALSE(fs::exists(state_ / "daemon.lock")) << signal;
    server_.reset();
  }
}

TEST_F(ServeCommand, StopPresentsTheTokenOnlyToLoopback) {
  ASSERT_NE(start_serve(), 0) << first_line_;
  // The service's token is gone from the file: the request goes without one and is refused.
  std::ofstream(state_ / "ipc_token", std::ios::trunc).flush();
  auto refused = run(DESKTOP, {"stop"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: stop request returned HTTP 401 Unauthorized\n");
  ::kill(server_->pid(), SIGTERM);
  EXPECT_EQ(server_->wait_for(10s), std::optional<int>(0));

  // A lock of a live process naming an address elsewhere gets nothing: neither the token nor a signal.
  std::ofstream(state_ / "daemon.lock", std::ios::trunc) << daemon::to_text(
      {static_cast<std::uint32_t>(::getpid()), "10.1.2.3:80", "2024-01-01T00:00:00+00:00"});
  const fd::Fd held(::open((state_ / "daemon.lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  auto elsewhere = run(DESKTOP, {"stop"});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_EQ(
      elsewhere.err,
      "error: stop: daemon.lock is unreadable (its address 10.1.2.3:80 is no loopback address with a port "
      "from 1 to 65535): nothing was signalled\n");
}

// A loopback port of the test's own on which a quit request is never answered. `queued`: connections
// wait in the kernel's queue and are never read, as a flooded service leaves them; otherwise the port is
// bound but nothing listens, so a connection is refused.
struct DeafPort {
  fd::Fd socket;
  std::string addr;
};
DeafPort deaf_port(bool queued) {
  DeafPort deaf{fd::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), ""};
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  EXPECT_EQ(::bind(deaf.socket.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  if (queued) {
    EXPECT_EQ(::listen(deaf.socket.get(), 64), 0);
  }
  EXPECT_EQ(::getsockname(deaf.socket.get(), reinterpret_cast<sockaddr*>(&at), &size), 0);
  deaf.addr = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  return deaf;
}

// Points the running service's record at another address. The file is rewritten in place: its holder's
// flock stays on it.
void redirect_record(const fs::path& lock, const std::string& addr) {
  auto info = daemon::read_lock_path(lock);
  ASSERT_TRUE(info) << info.error().text();
  info->addr = addr;
  std::ofstream(lock, std::ios::trunc) << daemon::to_text(*info);
}

// What the user meets when the service's port is flooded: the quit request is never answered. `stop` and
// `restart` then end the lock's holder by the signal a quit takes and say it stopped; the service still
// quits in order (status 0, its lock given back).
TEST_F(ServeCommand, StopEndsAServiceWhoseQuitRequestGetsNoAnswer) {
  struct Case {
    std::string command;
    bool queued;
    bool as_nobody;           // then signals reach only what the user's own processes may reach
    bool root_stops = false;  // root's stop over the user's folder and service
  };
  for (const auto& c : {Case{"stop", true, false}, Case{"stop", false, false}, Case{"restart", true, false},
                        Case{"stop", true, true}, Case{"stop", true, true, true}}) {
    const std::string what = c.command + (c.queued ? ", never read" : ", refused") +
                             (c.as_nobody ? ", as nobody" : "") + (c.root_stops ? ", stopped by root" : "");
    if (c.as_nobody && !user_ && !run_as_nobody()) continue;
    ASSERT_NE(start_serve(), 0) << what << ": " << first_line_;
    const DeafPort deaf = deaf_port(c.queued);
    redirect_record(state_ / "daemon.lock", deaf.addr);
    if (c.command == "stop") {
      auto stopped = c.root_stops
                         ? process::run({.program = STANDALONE.string(), .args = {"stop"}, .env = env()}, 30s)
                               .value_or(process::Output{})
                         : run(STANDALONE, {"stop"});
      EXPECT_EQ(stopped.status, 0) << what << ": " << stopped.err;
      // Ahead of it, when the request waits long enough, the line that says stop waits.
      EXPECT_THAT(stopped.out, EndsWith("daemon stopped (" + deaf.addr + ")\n")) << what;
      EXPECT_THAT(stopped.err, HasSubstr("did not answer")) << what;
      EXPECT_EQ(server_->wait_for(20s), std::optional<int>(0)) << what;
    } else {
      auto restarted = process::Child::spawn(as_user(STANDALONE, {"restart", "--addr", "127.0.0.1:0"}));
      ASSERT_TRUE(restarted);
      std::string said;
      const auto deadline = std::chrono::steady_clock::now() + 40s;
      while (said.find("Daemon listening on") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline)
        said += test_support::read_first_line(restarted->stdout_fd(), 200ms);
      EXPECT_THAT(said, HasSubstr("daemon stopped (" + deaf.addr + ")\nDaemon listening on")) << what;
      EXPECT_EQ(server_->wait_for(20s), std::optional<int>(0)) << what;
      auto stopped = run(STANDALONE, {"stop"});
      EXPECT_EQ(stopped.status, 0) << what << ": " << stopped.err;
      EXPECT_EQ(restarted->wait_for(20s), std::optional<int>(0)) << what;
      if (!restarted->try_wait()) restarted->kill_group(SIGKILL);
    }
    EXPECT_FALSE(fs::exists(state_ / "daemon.lock")) << what;
    if (!server_->try_wait()) server_->kill_group(SIGKILL);
    server_.reset();
  }
}

// A record someone holds that stop cannot take at its word: an address that is no loopback port, or no
// record at all. Stop says the file is unreadable and signals nothing; it never says nothing runs.
TEST_F(ServeCommand, StopReportsAHeldRecordItCannotReadAndSignalsNothing) {
  const fs::path lock = state_ / "daemon.lock";
  auto holder = flock_holder(lock);
  ASSERT_TRUE(holder);
  const std::string pid = std::to_string(holder->pid());
  const std::string rest = R"(, "addr": "127.0.0.1:9", "started_at": "2024-01-01T00:00:00+00:00"})";
  struct Case {
    std::string what;
    std::string content;
  };
  for (const auto& c : std::vector<Case>{
           {"port 99999", R"({"pid": )" + pid + R"(, "addr": "127.0.0.1:99999", "started_at": "x"})"},
           {"port 0", R"({"pid": )" + pid + R"(, "addr": "127.0.0.1:0", "started_at": "x"})"},
           {"no UTF-8", "{\"pid\": " + pid + rest + "\xff"},
           {"pid -1", R"({"pid": -1)" + rest},
           {"pid 1.5", R"({"pid": 1.5)" + rest},
           {"a key twice", R"({"pid": )" + pid + R"(, "pid": )" + pid + rest},
       }) {
    std::ofstream(lock, std::ios::trunc | std::ios::binary) << c.content;
    for (const std::string command : {"stop", "restart"}) {
      const std::string what = command + ", " + c.what;
      auto stopped = run(STANDALONE, {command});
      EXPECT_EQ(stopped.status, 1) << what << ": " << stopped.out;
      EXPECT_THAT(stopped.err, StartsWith("error: stop: daemon.lock is unreadable (")) << what;
      EXPECT_THAT(stopped.err, EndsWith("): nothing was signalled\n")) << what;
      EXPECT_EQ(std::count(stopped.err.begin(), stopped.err.end(), '\n'), 1) << what << ": " << stopped.err;
      EXPECT_THAT(stopped.out, Not(HasSubstr("daemon not running"))) << what;
      EXPECT_EQ(holder->wait_for(0ms), std::nullopt) << what << ": the record's holder was signalled";
    }
  }
  // The same of a tray's record, which names its holder in its file name: the lock goes with the file.
  const fs::path tray = state_ / ("tray-" + pid + ".lock");
  fs::rename(lock, tray);
  std::ofstream(tray, std::ios::trunc) << R"({"pid": )" + pid + "}";
  auto stopped = run(STANDALONE, {"stop"});
  EXPECT_EQ(stopped.status, 1) << stopped.out;
  EXPECT_THAT(stopped.err,
              StartsWith("error: stop: tray-" + pid + ".lock is unreadable (missing field `addr` at "));
  EXPECT_THAT(stopped.err, EndsWith("): nothing was signalled\n"));
  EXPECT_EQ(holder->wait_for(0ms), std::nullopt) << "the tray record's holder was signalled";
  EXPECT_TRUE(fs::exists(tray));
  holder->kill_group(SIGKILL);
}

// A record whose flock one process holds while it names another: the quit request gets no answer, and
// stop signals neither, whoever runs it (root may signal any process).
TEST_F(ServeCommand, StopNeverSignalsAProcessTheLockOnlyNames) {
  auto bystander = process::Child::spawn({.program = "sleep", .args = {"600"}});
  ASSERT_TRUE(bystander);
  const fs::path lock = state_ / "daemon.lock";
  auto holder = flock_holder(lock);
  ASSERT_TRUE(holder);
  const DeafPort deaf = deaf_port(false);
  std::ofstream(lock, std::ios::trunc) << daemon::to_text(
      {static_cast<std::uint32_t>(bystander->pid()), deaf.addr, "2024-01-01T00:00:00+00:00"});

  auto stopped = run(STANDALONE, {"stop"});
  EXPECT_EQ(stopped.status, 1) << stopped.out;
  EXPECT_THAT(stopped.err, HasSubstr("nothing was signalled"));
  EXPECT_EQ(bystander->wait_for(200ms), std::nullopt) << "the pid the record named was signalled";
  EXPECT_EQ(holder->wait_for(10ms), std::nullopt) << "the lock's holder was signalled";
  bystander->kill_group(SIGKILL);
  holder->kill_group(SIGKILL);
}

// Tray records as a crash or a planted file leaves them: a FIFO named after a live process never holds
// `status` or `stop`, and the record of a tray killed by SIGKILL goes with either.
TEST_F(ServeCommand, StatusAndStopPassOverFifosAndClearKilledTraysRecords) {
  // As nobody too: what root may open and remove whatever its mode, an ordinary user must manage as well.
  for (const auto& [command, as_nobody] : std::vector<std::pair<std::string, bool>>{
           {"status", false}, {"stop", false}, {"status", true}, {"stop", true}}) {
    if (as_nobody && !user_ && !run_as_nobody()) continue;
    const fs::path fifo = state_ / ("tray-" + std::to_string(::getpid()) + ".lock");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << command;
    // A tray's record, held by the tray until SIGKILL ends it.
    const fs::path held = state_ / "held";
    auto tray = process::Child::spawn(
        {.program = "flock", .args = {"--exclusive", "--no-fork", held.string(), "sleep", "600"}});
    ASSERT_TRUE(tray) << command;
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(held); }, 20s)) << command;
    const fs::path record = state_ / ("tray-" + std::to_string(tray->pid()) + ".lock");
    fs::rename(held, record);
    std::ofstream(record)
        << "{\"pid\": " << tray->pid()
        << ", \"addr\": \"127.0.0.1:17321\", \"started_at\": \"2024-05-01T10:00:00+00:00\"}\n";
    tray->kill_group(SIGKILL);
    ASSERT_TRUE(tray->wait_for(20s)) << command;
    if (user_) {
      for (const fs::path& file : {fifo, record})
        ASSERT_EQ(::lchown(file.c_str(), user_->first, user_->second), 0) << file;
    }

    auto ran = run(STANDALONE, {command});
    EXPECT_EQ(ran.status, 0) << command << ": " << ran.out << ran.err;
    EXPECT_FALSE(fs::exists(record)) << command << ": the killed tray's record stays";
    fs::remove(fifo);
  }
}

// The desktop program mirrors the stored open-at-login setting into the login item as it starts serving,
// also when the token store cannot be reached (a keyring still locked at login): the setting holds no
// secret. The standalone program never touches the login item.
TEST_F(ServeCommand, TheDesktopProgramAppliesTheStoredLoginSettingAsItStarts) {
  const fs::path stub = state_ / "open_at_login.stub";
  struct Case {
    std::string what;
    fs::path program;
    std::string secrets;
    std::optional<std::string> stored;
    bool stub_before;
    bool stub_after;
  };
  for (const auto& c : std::vector<Case>{
           {"standalone", STANDALONE, "memory", std::nullopt, false, false},
           {"desktop, nothing stored", DESKTOP, "memory", std::nullopt, false, true},
           {"desktop, stored off", DESKTOP, "memory", "false", true, false},
           {"desktop, token store unavailable", DESKTOP, "file", "true", false, true},
       }) {
    fs::remove_all(state_);
    test_support::make_state_dir(state_);
    secrets_ = "memory";
    if (c.stored) {
      auto set = run(STANDALONE, {"config", "set", "open_at_login=" + *c.stored});
      ASSERT_EQ(set.status, 0) << c.what << ": " << set.err;
    }
    if (c.stub_before) {
      fs::create_directories(state_);
      std::ofstream(stub) << "/elsewhere\n";
    }
    secrets_ = c.secrets;
    ASSERT_NE(start_serve(c.program), 0) << c.what << ": " << first_line_;
    EXPECT_EQ(fs::exists(stub), c.stub_after) << c.what;
    if (c.stub_after && fs::exists(stub)) {
      EXPECT_EQ(test_support::read_file(stub), fs::canonical(DESKTOP).string() + "\n") << c.what;
    }
    ::kill(server_->pid(), SIGTERM);
    EXPECT_EQ(server_->wait_for(10s), std::optional<int>(0)) << c.what;
    server_.reset();
  }
}

// `serve | head -n 5`: once the banner is read nobody reads on. A sign-in then prints its address to
// nobody, which is no failure of the service: the quit still ends it with status 0 and no error.
TEST_F(ServeCommand, OutputNobodyReadsIsNoFailureOfTheService) {
  // The stored client of the stored service: the sign-in prints its address without asking the cloud.
  fs::create_directories(state_);
  fs::permissions(state_, fs::perms::owner_all);
  {
    std::ofstream state(state_ / "state.json");
    state << R"({"base_url": "http://127.0.0.1:9", "client_id": "client-1", "auto_update_checks": false})"
          << "\n";
  }
  fs::permissions(state_ / "state.json", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path opened = dir_.path() / "opened";
  const fs::path browser = dir_.path() / "browser";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" << opened.string() << "'\n";
  fs::permissions(browser, fs::perms(0755));
  extra_env_ = {{"BROWSER", browser.string()}};

  const int port = start_serve(STANDALONE, {"serve", "--addr", "127.0.0.1:0"});
  ASSERT_NE(port, 0) << first_line_;
  ::close(server_->take_stdout());
  std::thread login([&] {
    httplib::Client client("127.0.0.1", port);
    std::string token = test_support::read_file(state_ / "ipc_token");
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    client.set_default_headers({{"x-quillory-ipc-token", token}});
    client.set_read_timeout(60s);
    (void)client.Post("/login", "", "application/json");
  });
  // The browser opens once the address has been printed.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (test_support::read_file(opened).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_THAT(test_support::read_file(opened), HasSubstr("/oauth/authorize?"));

  auto stopped = run(STANDALONE, {"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(server_->wait_for(10s), std::optional<int>(0));
  login.join();
  std::string err;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(server_->stderr_fd(), buffer, sizeof buffer)) > 0)
    err.append(buffer, static_cast<std::size_t>(n));
  EXPECT_THAT(err, Not(HasSubstr("error:"))) << err;
  EXPECT_FALSE(fs::exists(state_ / "daemon.lock"));
}

// A machine set up from the command line gets online with `start` alone, as with the desktop program: once
// listening, a signed-in service registers the machine when it has no runtime id and starts the worker; a
// failure is one line on standard error and the service keeps serving; a signed-out one starts nothing.
TEST_F(ServeCommand, ASignedInServiceBringsTheLocalAgentOnline) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    GTEST_SKIP() << "needs the Secret Service of scripts/test's D-Bus session";
  test_support::EnvOverrides env;
  env.set("HOME", home_.string());
  env.set("QUILLORY_DESKTOP_HOME", state_.string());
  env.set("QUILLORY_DESKTOP_KEYRING_SERVICE", "quillory-serve-test-" + dir_.path().filename().string());
  env.unset("QUILLORY_DESKTOP_SECRETS");
  secret::TOKEN_STORE.clear();
  secrets_ = "";  // the child's token store is the keyring the test seeds

  struct Case {
    std::string what;
    bool signed_in;
    bool register_refused;
  };
  for (const auto& c : std::vector<Case>{
           {"signed out", false, false},
           {"registration refused", true, true},
           {"signed in", true, false},
       }) {
    fake_cloud::FakeCloud cloud;
    fs::remove_all(state_);
    (void)config::clear_session();
    if (c.signed_in) {
      ASSERT_TRUE(fake_cloud::sign_in_state(cloud).stored) << c.what;
    } else {
      ASSERT_TRUE(config::update([&](config::State& s) { s.base_url = cloud.base_url(); })) << c.what;
    }
    // The test build's update feed belongs to the update tests.
    ASSERT_TRUE(config::update([](config::State& s) { s.auto_update_checks = false; })) << c.what;
    if (c.register_refused)
      cloud.force_reply("POST", "/agent-runtime/v1/runtimes", 500, R"({"error":"boom"})");
    err_.clear();
    ASSERT_NE(start_serve(), 0) << c.what << ": " << first_line_;

    if (c.register_refused) {
      const std::string failed = stderr_line("ensure local agent at launch: ", 60s);
      EXPECT_THAT(failed, HasSubstr("boom")) << c.what << ": " << err_;
    } else if (c.signed_in) {
      EXPECT_TRUE(cloud.wait_for_requests("POST", "/agent-runtime/v1/tasks/claim", 1, 60s)) << c.what;
      auto state = config::load_file_only();
      ASSERT_TRUE(state) << c.what;
      EXPECT_FALSE(state->runtime_id.empty()) << c.what;
      // The loop stamps its liveness once its first claim is under way.
      const auto stamped_by = std::chrono::steady_clock::now() + 60s;
      while (!state->worker_heartbeat_at && std::chrono::steady_clock::now() < stamped_by) {
        std::this_thread::sleep_for(50ms);
        state = config::load_file_only();
        ASSERT_TRUE(state) << c.what;
      }
      EXPECT_TRUE(state->worker_heartbeat_at.has_value()) << c.what;
    }
    // The service still serves and stops in order.
    auto stopped = run(DESKTOP, {"stop"});
    EXPECT_EQ(stopped.status, 0) << c.what << ": " << stopped.err;
    EXPECT_EQ(server_->wait_for(20s), std::optional<int>(0)) << c.what;
    err_ += rest_of_stderr();
    EXPECT_EQ(
        rest_of_stdout(),
        "Endpoints: GET /status POST /discovery POST /discover-once POST /open-at-login POST /install-cli\n"
        "           POST /login POST /register POST /retry POST /start-worker POST /quit\n"
        "Note: the worker starts by itself once signed in (registering this machine if needed); check with: "
        "quillory-desktop status\n"
        "Stop with: quillory stop\n")
        << c.what;
    // An orderly stop went offline: status says so at once, not once the last liveness stamp has aged.
    auto after = run(DESKTOP, {"status"});
    EXPECT_EQ(after.status, 0) << c.what << ": " << after.err;
    EXPECT_THAT(after.out, HasSubstr("worker_online:      false\n")) << c.what;
    EXPECT_THAT(after.out, Not(HasSubstr("worker online"))) << c.what;
    EXPECT_THAT(after.out, HasSubstr("daemon_running:     false\n")) << c.what;
    std::size_t failures = 0;
    for (std::size_t at = err_.find("ensure local agent"); at != std::string::npos;
         at = err_.find("ensure local agent", at + 1))
      ++failures;
    EXPECT_EQ(failures, c.register_refused ? 1u : 0u) << c.what << ": " << err_;
    if (!c.signed_in) {
      EXPECT_TRUE(cloud.requests("POST", "/agent-runtime/v1/runtimes").empty()) << c.what;
      EXPECT_TRUE(cloud.requests("POST", "/agent-runtime/v1/tasks/claim").empty()) << c.what;
    }
    if (c.register_refused) {
      EXPECT_TRUE(cloud.requests("POST", "/agent-runtime/v1/tasks/claim").empty()) << c.what;
    }
    server_.reset();
  }
  (void)config::clear_session();
}

}  // namespace
}  // namespace quillory
