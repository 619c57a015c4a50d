// A crash, the out-of-memory killer or kill -9 ends the host mid-turn, every thread at once: `serve` of
// either program, or the tray on a display of the test's own. The turn's agent is deaf to the stop signals
// and to its closed pipes and has a child of its own and a process that left it as a daemon does, all
// writing into the working folder. Within a few seconds none of them is left, in a standard run and in a
// restricted one; the restricted turn's scratch folder, left behind by the killed host, is gone once the
// next host has started its worker. As root, and as nobody with a D-Bus session and keyring of its own.
#include <grp.h>
#include <pwd.h>

#include "testing/service_stop/serve_fixture.h"
#include "testing/virtual_display.h"

namespace quillory::service_stop {
namespace {

struct KillCase {
  fs::path program;
  bool tray;
  bool restricted;
};

// The real user id of a running process, or -1.
long uid_of(pid_t pid) {
  std::istringstream status(slurp(fs::path("/proc") / std::to_string(pid) / "status"));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Uid:")) return std::stol(line.substr(4));
  return -1;
}

class KilledHost : public ServiceStop {
 protected:
  virtual uid_t host_uid() const { return ::geteuid(); }

  void kill_mid_turn(const std::vector<KillCase>& cases) {
    const fs::path turns = root_ / "state" / "agent-scratch" / "turns";
    auto turn_folders = [&] {
      std::error_code ec;
      return std::distance(fs::directory_iterator(turns, ec), fs::directory_iterator());
    };
    std::optional<test_support::VirtualDisplay> display;
    for (const auto& c : cases) {
      const std::string what = c.program.filename().string() + (c.tray ? " tray" : " serve") +
                               (c.restricted ? " restricted" : " standard") + " run";
      if (c.tray && !display) {
        auto started = test_support::start_virtual_display();
        if (!started) GTEST_SKIP() << "no virtual display: " << started.error();
        display = std::move(*started);
      }
      // The tray's service listens where the environment says, as tests' trays do.
      test_support::EnvOverrides words;
      if (c.tray) {
        words.set("SERVE_WORDS", "");
        words.set("DISPLAY", display->name);
        words.set("QUILLORY_DESKTOP_IPC_ADDR", "127.0.0.1:0");
        words.set("ASAN_OPTIONS", "detect_leaks=0");
      }
      ASSERT_TRUE(config::update([&](config::State& st) {
        st.allow_full_user_agent = !c.restricted;
        st.prefer_os_sandbox = c.restricted;
      }));
      // A restricted agent sees only what its profile approves: its program lies in the working folder.
      fs::path agent = AGENT;
      if (c.restricted) {
        agent = root_ / "ws" / "tools" / "gemini";
        fs::create_directories(agent.parent_path());
        fs::copy_file(AGENT, agent, fs::copy_options::overwrite_existing);
        env_.set("PATH",
                 agent.parent_path().string() + ":" + (root_ / "bin").string() + ":" + std::getenv("PATH"));
      }
      auto our_agents = [&] { return test_support::processes_of(agent, root_); };
      cloud_.clear_log();
      (void)cloud_.enqueue_task("doc-1", "fake:linger",
                                {{"runtime_id", runtime_id_}, {"kind", "answer_comment"}});
      auto service = start(c.program);
      ASSERT_TRUE(service) << what;
      EXPECT_EQ(uid_of(service->pid), static_cast<long>(host_uid())) << what;
      ASSERT_TRUE(start_worker(*service)) << what;
      const bool lingering = eventually([&] { return our_agents().size() >= 3; }, 60s);
      if (!lingering && c.restricted &&
          slurp(root_ / "err").find("restricted runs are not available") != std::string::npos)
        GTEST_SKIP() << "bubblewrap does not work here: " << slurp(root_ / "err");
      ASSERT_TRUE(lingering) << what << slurp(root_ / "err");
      if (c.restricted) {
        EXPECT_EQ(turn_folders(), 1) << what;
      }

      const auto [status, took] = stop_with(*service, "KILL");
      EXPECT_EQ(status, 128 + SIGKILL) << what;
      const bool ended_all = eventually([&] { return our_agents().empty(); }, 10s);
      EXPECT_TRUE(ended_all) << what << ": processes of the turn outlived the host: "
                             << ::testing::PrintToString(our_agents());
      for (pid_t pid : our_agents()) ::kill(pid, SIGKILL);
      (void)eventually([&] { return our_agents().empty(); });

      if (c.restricted) {
        auto next = start(c.program, "out2");
        ASSERT_TRUE(next) << what;
        ASSERT_TRUE(start_worker(*next)) << what;
        EXPECT_TRUE(eventually([&] { return turn_folders() == 0; }, 30s))
            << what << ": the killed host's turn folder is still there";
        const auto [next_status, next_took] = stop_with(*next, "TERM");
        EXPECT_EQ(next_status, 0) << what << slurp(root_ / "err");
      }
      // The killed host's claim is the cloud's to expire; the next case starts from a clean lock.
      std::error_code ec;
      fs::remove(root_ / "state" / "daemon.lock", ec);
      if (HasFailure()) return;
    }
  }
};

TEST_F(KilledHost, NothingOfATurnOutlivesAHostKilledOutright) {
  kill_mid_turn({{STANDALONE, false, false},
                 {DESKTOP, false, false},
                 {DESKTOP, true, false},
                 {STANDALONE, false, true},
                 {DESKTOP, false, true},
                 {DESKTOP, true, true}});
}

// A host in a PID namespace of its own (a container or sandbox sharing the home) writes into `worker.lock` an
// id that names nothing outside. Another host starting beside it must still take it for a live host and
// leave its running turn's folder alone.
TEST_F(KilledHost, AHostInAnotherPidNamespaceKeepsItsLiveTurnFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace of its own needs root";
  auto tried = process::run({.program = "unshare", .args = {"--pid", "--fork", "--mount-proc", "true"}}, 30s);
  if (!tried || tried->status != 0) GTEST_SKIP() << "unshare --pid is not permitted here";
  // An id unused here: the namespace's host takes it, so that its record names nothing outside.
  int outside_free = 30000;
  while (outside_free > 1000 && fs::exists(fs::path("/proc") / std::to_string(outside_free))) --outside_free;

  const fs::path turns = root_ / "state" / "agent-scratch" / "turns";
  auto turn_folders = [&] {
    std::error_code ec;
    return std::distance(fs::directory_iterator(turns, ec), fs::directory_iterator());
  };
  ASSERT_TRUE(config::update([&](config::State& st) {
    st.allow_full_user_agent = false;
    st.prefer_os_sandbox = true;
  }));
  const fs::path agent = root_ / "ws" / "tools" / "gemini";
  fs::create_directories(agent.parent_path());
  fs::copy_file(AGENT, agent, fs::copy_options::overwrite_existing);
  env_.set("PATH", agent.parent_path().string() + ":" + (root_ / "bin").string() + ":" + std::getenv("PATH"));
  auto our_agents = [&] { return test_support::processes_of(agent, root_); };
  (void)cloud_.enqueue_task("doc-1", "fake:linger",
                            {{"runtime_id", runtime_id_}, {"kind", "answer_comment"}});

  // Its first claim takes the task; it asks for no other while this test runs.
  auto contained = process::Child::spawn(
      {.program = "unshare",
       .args = {"--pid", "--fork", "--mount-proc", "--kill-child", "/bin/sh", "-c",
                "echo " + std::to_string(outside_free - 1) +
                    " >/proc/sys/kernel/ns_last_pid || exit 3; \"$0\" worker --poll 600s >\"$1\" 2>\"$2\" & "
                    "wait $!",
                STANDALONE.string(), (root_ / "contained-out").string(), (root_ / "contained-err").string()},
       .cwd = root_ / "ws",
       .out = process::Stdio::Null,
       .err = process::Stdio::Null});
  ASSERT_TRUE(contained) << contained.error().text;
  const bool lingering = eventually([&] { return our_agents().size() >= 3 && turn_folders() == 1; }, 60s);
  if (!lingering &&
      slurp(root_ / "contained-err").find("restricted runs are not available") != std::string::npos)
    GTEST_SKIP() << "bubblewrap does not work here: " << slurp(root_ / "contained-err");
  ASSERT_TRUE(lingering) << slurp(root_ / "contained-err");
  auto record = daemon::read_lock_path(root_ / "state" / "worker.lock");
  ASSERT_TRUE(record) << record.error().text();
  ASSERT_EQ(record->pid, static_cast<std::uint32_t>(outside_free));
  ASSERT_FALSE(fs::exists(fs::path("/proc") / std::to_string(record->pid))) << "the id names a process here";

  const std::size_t claims_before = cloud_.requests("POST", "/agent-runtime/v1/tasks/claim").size();
  auto beside = start(STANDALONE);
  ASSERT_TRUE(beside);
  ASSERT_TRUE(start_worker(*beside));
  // Its start-up is over once it asks for work.
  ASSERT_TRUE(eventually([&] {
    return cloud_.requests("POST", "/agent-runtime/v1/tasks/claim").size() > claims_before;
  })) << slurp(root_ / "err");
  EXPECT_EQ(turn_folders(), 1) << "another host's start removed a live turn's folder";
  EXPECT_GE(our_agents().size(), 3u);
  EXPECT_THAT(slurp(root_ / "out") + slurp(root_ / "err"), ::testing::Not(::testing::HasSubstr("removed")));

  const auto [status, took] = stop_with(*beside, "TERM");
  EXPECT_EQ(status, 0) << slurp(root_ / "err");
  ::kill(contained->pid(), SIGKILL);  // --kill-child takes the namespace along
  (void)contained->wait_for(30s);
  EXPECT_TRUE(eventually([&] { return our_agents().empty(); }, 10s));
}

// Root ignores file modes and may signal anything: the same as an ordinary user, whose host reaches only
// its own processes and folders. Its Secret Service is a session bus and gnome-keyring of its own, on a
// runtime folder only it may use, as a login gives one. The test stores the sign-in through that bus, so
// it needs a process that has not spoken to another session bus before (ctest runs each test alone).
class KilledHostAsNobody : public KilledHost {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming nobody needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    std::string pattern = "/var/tmp/quillory-killed-host-session-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    session_ = fs::canonical(pattern);
    for (const char* d : {"run", "data", "home"}) fs::create_directories(session_ / d);
    fs::permissions(session_ / "run", fs::perms::owner_all);
    // Root, the test, stores the sign-in through it: the bus lets every user in, as the keyring does.
    std::ofstream(session_ / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:path=" << (session_ / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
           "</policy></busconfig>\n";
    chown_all(session_);
    env_.set("HOME", (session_ / "home").string());
    env_.set("XDG_RUNTIME_DIR", (session_ / "run").string());
    env_.set("XDG_DATA_HOME", (session_ / "data").string());
    auto bus = as_nobody("dbus-daemon",
                         {"--config-file=" + (session_ / "bus.conf").string(), "--nofork", "--nopidfile"});
    ASSERT_TRUE(bus) << bus.error().text;
    bus_ = std::move(*bus);
    ASSERT_TRUE(eventually([&] { return fs::exists(session_ / "bus"); }));
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (session_ / "bus").string());
    auto keyring = as_nobody("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"},
                             process::Stdio::Pipe);
    ASSERT_TRUE(keyring) << keyring.error().text;
    const std::string password = "killed-host-test";
    ASSERT_EQ(::write(keyring->stdin_fd(), password.data(), password.size()),
              static_cast<ssize_t>(password.size()));
    keyring->close_stdin();
    keyring_ = std::move(*keyring);
    ASSERT_TRUE(eventually([] {
      auto r = process::run({.program = "gdbus",
                             .args = {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                      "/org/freedesktop/DBus", "--method",
                                      "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"}},
                            20s);
      return r && r->out.find("true") != std::string::npos;
    })) << "no Secret Service on the private bus";
    env_.set("SERVE_AS", "nobody");
    KilledHost::SetUp();
  }

  void TearDown() override {
    KilledHost::TearDown();
    keyring_.reset();
    bus_.reset();
    std::error_code ec;
    if (!session_.empty()) fs::remove_all(session_, ec);
  }

  uid_t host_uid() const override { return uid_; }
  void hand_over() override { chown_all(root_); }

 private:
  void chown_all(const fs::path& top) const {
    ASSERT_EQ(::lchown(top.c_str(), uid_, gid_), 0) << top;
    for (const auto& entry : fs::recursive_directory_iterator(top))
      ASSERT_EQ(::lchown(entry.path().c_str(), uid_, gid_), 0) << entry.path();
  }
  std::expected<process::Child, process::Error> as_nobody(const std::string& program,
                                                          std::vector<std::string> args,
                                                          process::Stdio in = process::Stdio::Null) const {
    args.insert(args.begin(), {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                               "--clear-groups", "--", program});
    return process::Child::spawn({.program = "setpriv",
                                  .args = args,
                                  .cwd = session_,
                                  .in = in,
                                  .out = process::Stdio::Null,
                                  .err = process::Stdio::Null});
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  fs::path session_;
  std::optional<process::Child> bus_;
  std::optional<process::Child> keyring_;
};

TEST_F(KilledHostAsNobody, NothingOfATurnOutlivesAHostKilledOutright) {
  kill_mid_turn({{STANDALONE, false, false}, {DESKTOP, true, false}, {STANDALONE, false, true}});
}

}  // namespace
}  // namespace quillory::service_stop
