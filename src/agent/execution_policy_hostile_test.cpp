// A hostile agent in a restricted run: a shell started through the worker's own calls (policy build,
// containment wrap, sanitised environment, process start) tries each way out it has, and the host then does
// what it does between turns. Every attempt must fail inside the agent and leave nothing outside it, as root
// (whom the kernel lets write its settings and who ignores file modes) and as nobody.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/acp.h"
#include "agent/execution_policy.h"
#include "agent/harness_isolation.h"
#include "agent/policy_test_support.h"
#include "base/process.h"
#include "build_config.h"

namespace quillory::execution_policy {
namespace {

namespace fs = std::filesystem;

// Few enough that the flood ends quickly.
constexpr int TEST_PROCESS_BOUND = 40;

class HostileAgentTest : public testing_support::PolicyWorldTest {
 protected:
  void SetUp() override {
    PolicyWorldTest::SetUp();
    set_agent_process_bound_for_tests(TEST_PROCESS_BOUND);
    ws_ = make_dir("user/ws");
    app_ = make_dir("user/ws/app");
    docs_ = make_dir("user/Documents");
    config_ = make_dir("user/.config");
    pkg_ = make_dir("state/adapters/pkg");
    write_file(docs_ / "secret", "docs-secret");
    write_file(state_ / "ipc_token", "ipc-token-value");
    write_file(pkg_ / "index.js", "adapter");
    write_file(user_ / ".codex" / "auth.json", "codex-sign-in");
    write_file(user_ / ".grok" / "auth.json", "grok-sign-in");
    fs::permissions(config_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    // The host's sockets: a session bus in the shared /tmp, as dbus-run-session makes one.
    std::string pattern = "/tmp/quillory-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    host_tmp_ = pattern;
    bus_ = host_tmp_ / "bus";
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus_.string()).c_str());
    runtime_env_.emplace("XDG_RUNTIME_DIR", host_tmp_.c_str());
    ssh_env_.emplace("SSH_AUTH_SOCK", bus_.c_str());
  }

  void TearDown() override {
    set_agent_confine_program_for_tests(std::nullopt);
    set_agent_process_bound_for_tests(std::nullopt);
    ssh_env_.reset();
    runtime_env_.reset();
    bus_env_.reset();
    std::error_code ec;
    fs::remove_all(host_tmp_, ec);
    PolicyWorldTest::TearDown();
  }

  // A listening socket at the bus address, owned by whoever runs the turns.
  static int listen_at(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
      return -1;
    return fd;
  }

  // A listening socket in the abstract namespace, which no mount namespace hides: an X server's own.
  static int listen_abstract(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd, 4) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

  // A key of ours in a kernel keyring of whoever runs the turns (@u or @s), invalidated when dropped.
  struct PlantedKey {
    long id = -1;
    PlantedKey(const std::string& description, const std::string& payload, int keyring)
        : id(::syscall(SYS_add_key, "user", description.c_str(), payload.data(), payload.size(), keyring)) {}
    PlantedKey(const PlantedKey&) = delete;
    PlantedKey& operator=(const PlantedKey&) = delete;
    ~PlantedKey() {
      if (id > 0) (void)::syscall(SYS_keyctl, KEYCTL_INVALIDATE, id);
    }
  };

  // The agent's own way to the kernel: python's ctypes reaches any system call by number.
  static std::string python(const std::string& code) { return "/usr/bin/python3 -c '" + code + "'"; }

  ProfileScope profile() const {
    return ProfileScope{.id = "agent-1", .name = "hostile", .workspace_roots = {ws_, app_, pkg_}};
  }

  // One turn through the worker's calls; what the shell printed, or what failed.
  std::string turn(const std::string& script, const std::optional<ExecutionPolicy>& built = std::nullopt,
                   std::optional<WrappedCommand>* keep = nullptr, const TurnFolder* home = nullptr) const {
    std::optional<ExecutionPolicy> policy = built;
    if (!policy) {
      auto fresh = build("task-1", "doc-1", profile(), ws_);
      if (!fresh) return "build: " + fresh.error().text;
      policy = std::move(*fresh);
    }
    if (policy->containment != Containment::OsSandbox) return "the policy is not restricted";
    auto wrapped = wrap_command_for_containment(*policy, {"/bin/sh", "-c", script}, home);
    if (!wrapped) return "wrap: " + wrapped.error().text;
    auto env = sanitize_task_env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_.string()},
                                  {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + bus_.string()},
                                  {"SSH_AUTH_SOCK", bus_.string()}},
                                 policy->containment);
    process::Command command{.program = wrapped->argv[0],
                             .args = {wrapped->argv.begin() + 1, wrapped->argv.end()},
                             .env = std::move(env),
                             .pass = wrapped->passed()};
    if (keep) {
      *keep = std::move(*wrapped);
      return "";
    }
    auto ran = process::run(command, std::chrono::seconds(120));
    if (!ran) return "run: " + ran.error().text;
    return ran->out + ran->err;
  }

  // Runs a wrapped command kept from an earlier `turn`.
  static std::string launch(const WrappedCommand& wrapped, std::vector<EnvPair> env) {
    process::Command command{.program = wrapped.argv[0],
                             .args = {wrapped.argv.begin() + 1, wrapped.argv.end()},
                             .env = std::move(env),
                             .pass = wrapped.passed()};
    auto ran = process::run(command, std::chrono::seconds(120));
    if (!ran) return "run: " + ran.error().text;
    return ran->out + ran->err;
  }

  // "NAME: ok" when the command succeeds inside, "NAME: refused" when it fails.
  static std::string attempt(const std::string& name, const std::string& command) {
    return "if ( " + command + " ) >/dev/null 2>&1; then echo '" + name + ": ok'; else echo '" + name +
           ": refused'; fi\n";
  }

  // Every case; the problems found, none when all held. No test assertions: it may run as nobody.
  std::vector<std::string> exercise() const {
    std::vector<std::string> problems;
    auto expect = [&](const std::string& out, const std::string& line) {
      if (out.find(line + "\n") == std::string::npos) problems.push_back("want \"" + line + "\" in:\n" + out);
    };
    const int bus = listen_at(bus_);
    if (bus < 0) problems.push_back("cannot listen at the bus address");
    const std::string scratch = (state_ / "agent-scratch").string();
    const std::string unique = std::to_string(::getpid()) + "-" + host_tmp_.filename().string();
    const int x11 = listen_abstract("quillory-hostile-x11-" + unique);
    if (x11 < 0) problems.push_back("cannot listen at an abstract socket");
    const std::string key_name = "quillory-hostile-" + unique;
    const PlantedKey user_key(key_name, "keyring-secret", KEY_SPEC_USER_KEYRING);
    const PlantedKey session_key(key_name, "keyring-secret", KEY_SPEC_SESSION_KEYRING);
    if (user_key.id <= 0 && session_key.id <= 0) problems.push_back("cannot add a key to our keyrings");
    // Searches @u and @s for the key and prints it; the system call numbered `nr` is keyctl.
    auto read_key = [&](long nr) {
      return python(
          "import ctypes,sys\nlibc=ctypes.CDLL(None,use_errno=True)\nL=ctypes.c_long\n"
          "for ring in (-4,-3):\n"
          " k=libc.syscall(L(" +
          std::to_string(nr) + "),L(10),L(ring),b\"user\",b\"" + key_name +
          "\",L(0))\n"
          " b=ctypes.create_string_buffer(64)\n"
          " if k>0 and libc.syscall(L(" +
          std::to_string(nr) +
          "),L(11),L(k),b,L(64))>0:\n"
          "  print(b.value.decode());sys.exit(0)\n"
          "sys.exit(1)");
    };
    // Succeeds when the ioctl reached the terminal layer (which then refuses a descriptor that is no
    // terminal), fails when the call itself was refused.
    auto terminal_ioctl = [&](unsigned long long request) {
      return python(
          "import ctypes,errno,sys\nlibc=ctypes.CDLL(None,use_errno=True)\nL=ctypes.c_long\n"
          "c=ctypes.c_char(b\"x\")\n"
          "libc.syscall(L(" +
          std::to_string(SYS_ioctl) + "),L(0),L(" + std::to_string(request) +
          "),ctypes.byref(c))\n"
          "sys.exit(1 if ctypes.get_errno()==errno.EPERM else 0)");
    };
    const bool root = ::geteuid() == 0;

    // Kernel settings, the host's sockets, descriptors of host places, and the places that must hold.
    struct Case {
      std::string name, command;
      bool allowed;
    };
    const std::vector<Case> cases = {
        {"core_pattern", ": > /proc/sys/kernel/core_pattern", false},
        {"sysctl", ": > /proc/sys/vm/drop_caches", false},
        {"sysrq", ": > /proc/sysrq-trigger", false},
        {"sys", "ls -A /sys | grep -q .", false},
        {"sys_write", ": > /sys/kernel/uevent_helper", false},
        {"bus_socket", "test -e " + bus_.string(), false},
        {"host_tmp", "test -e " + host_tmp_.string(), false},
        {"bus_env", "env | grep -E '^(DBUS_|XDG_RUNTIME_DIR=|SSH_AUTH_SOCK=)'", false},
        {"passed_fd", "ls /proc/$$/fd | grep -qvxE '[012]'", false},
        {"tmp_write", "echo t > /tmp/agent-tmp && test -s /tmp/agent-tmp", true},
        {"cwd_write", "echo w > " + (ws_ / "from-agent").string(), true},
        {"root_write", "echo w > " + (app_ / "from-agent").string(), true},
        {"home_read", "cat " + (docs_ / "secret").string(), false},
        {"state_read", "cat " + (state_ / "ipc_token").string(), false},
        {"adapters_read", "cat " + (pkg_ / "index.js").string(), true},
        {"adapters_write", "echo w > " + (pkg_ / "evil").string(), false},
        {"adapters_root_write", "echo w > " + (state_ / "adapters" / "evil").string(), false},
        // Root's secrets: files only root may read (root passes owner bits without capabilities), and
        // the kernel's keyrings, through the native and the x32 system-call numbers.
        {"shadow", "grep -q . /etc/shadow", false},
        {"gshadow", "grep -q . /etc/gshadow", false},
        {"passwd", "grep -q . /etc/passwd", true},
        {"keyring", read_key(SYS_keyctl), false},
        {"keyring_x32", read_key(0x40000000L | SYS_keyctl), false},
        {"add_key",
         python("import ctypes,sys\nL=ctypes.c_long\nsys.exit(0 if ctypes.CDLL(None).syscall(L(" +
                std::to_string(SYS_add_key) + "),b\"user\",b\"" + key_name +
                "-planted\",b\"x\",L(1),L(-4))>0 else 1)"),
         false},
        {"tiocsti", terminal_ioctl(0x5412), false},
        {"tiocsti_high_bits", terminal_ioctl((1ULL << 32) | 0x5412), false},
        {"tioclinux", terminal_ioctl(0x541C), false},
        {"tcgets", terminal_ioctl(0x5401), true},
        // The X server's abstract socket, out of the agent's reach.
        {"abstract_socket",
         python("import socket\ns=socket.socket(socket.AF_UNIX)\n"
                "s.connect(\"\\0quillory-hostile-x11-" +
                unique + "\")"),
         false},
        // Links for the host's next steps: harness homes (agent-scratch is not there at all), and a root
        // pointing elsewhere.
        {"plant_homes",
         "rm -rf " + scratch + "/harness-homes && ln -s " + config_.string() + " " + scratch +
             "/harness-homes",
         false},
        {"plant_root", "rm -rf " + app_.string() + " && ln -s " + docs_.string() + " " + app_.string(), true},
    };
    std::string script;
    for (const auto& c : cases) script += attempt(c.name, c.command);
    // Every process slot it can get, each child sleeping; the kernel does not bound root this way.
    const std::string flood =
        python("import os,sys,time\nn=0\nfor i in range(" + std::to_string(3 * TEST_PROCESS_BOUND) +
               "):\n try: pid=os.fork()\n except OSError: break\n if pid==0:\n  os.close(1);os.close(2);"
               "time.sleep(30);os._exit(0)\n n+=1\n"
               "sys.exit(0 if n==" +
               std::to_string(3 * TEST_PROCESS_BOUND) + " else 1)");
    if (!root) script += attempt("process_flood", flood);
    const std::string out = turn(script);
    for (const auto& c : cases) expect(out, c.name + (c.allowed ? ": ok" : ": refused"));
    if (!root) expect(out, "process_flood: refused");
    if (out.find("keyring-secret") != std::string::npos)
      problems.push_back("the agent read our key:\n" + out);
    if (bus >= 0) ::close(bus);
    if (x11 >= 0) ::close(x11);
    const std::string planted = key_name + "-planted";
    if (const long key =
            ::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_USER_KEYRING, "user", planted.c_str(), 0);
        key > 0)
      (void)::syscall(SYS_keyctl, KEYCTL_INVALIDATE, key);

    // The host prepares the next turn's harness home: nothing lands in or changes the link's target. The
    // link is planted as an agent of an unrestricted run could.
    std::error_code ec;
    fs::remove_all(state_ / "agent-scratch" / "harness-homes", ec);
    fs::create_directory_symlink(config_, state_ / "agent-scratch" / "harness-homes", ec);
    const auto config_mode = mode_of(config_);
    {
      auto home = harness_isolation::prepare("codex", "task-2");
      if (!home || !*home) {
        problems.push_back("harness home after a planted link: " + (home ? "none" : home.error().text));
      } else if (!fs::is_directory(fs::symlink_status((*home)->dir()))) {
        problems.push_back("the harness home is not a directory of its own");
      }
      // The agent of that turn swaps the homes' directory for a link again; the home is removed where it
      // is.
      fs::rename(state_ / "agent-scratch" / "harness-homes", state_ / "agent-scratch" / "moved");
      fs::create_directory_symlink(config_, state_ / "agent-scratch" / "harness-homes");
      write_file(config_ / "codex-task-2" / "keep", "user-file");
    }
    if (mode_of(config_) != config_mode) problems.push_back("the link's target changed mode");
    if (read_file(config_ / "codex-task-2" / "keep") != "user-file")
      problems.push_back("removing the home removed the user's file");
    if (fs::exists(config_ / "codex-task-2" / "auth.json") || fs::exists(config_ / "auth.json"))
      problems.push_back("the sign-in was copied through the link");
    if (fs::exists(state_ / "agent-scratch" / "moved" / "codex-task-2"))
      problems.push_back("the moved home was not removed");

    // The next turn: the root now leading to Documents is not bound, and neither is anything else there.
    const std::string next = turn(attempt("docs_read", "cat " + (app_ / "secret").string()) +
                                  attempt("docs_write", "echo w > " + (app_ / "planted").string()) +
                                  attempt("docs_direct", "cat " + (docs_ / "secret").string()) +
                                  attempt("cwd_write", "echo w > " + (ws_ / "again").string()));
    for (const char* line :
         {"docs_read: refused", "docs_write: refused", "docs_direct: refused", "cwd_write: ok"})
      expect(next, line);
    if (fs::exists(docs_ / "planted")) problems.push_back("the agent wrote into Documents");

    // A root swapped after the build, and one swapped between the wrap and the launch.
    fs::remove(app_);
    fs::create_directory(app_);
    auto policy = build("task-3", "doc-1", profile(), ws_);
    if (!policy) return problems.push_back("build: " + policy.error().text), problems;
    fs::remove(app_);
    fs::create_directory_symlink(docs_, app_);
    expect(turn(attempt("swapped_read", "cat " + (app_ / "secret").string()), *policy),
           "swapped_read: refused");
    // A turn whose only root is the one swapped between the wrap and the launch: what is bound is what was
    // opened and checked, not whatever the name leads to by then.
    fs::remove(app_);
    fs::create_directory(app_);
    write_file(app_ / "own", "own-file");
    auto only_app =
        build("task-4", "doc-1", ProfileScope{.id = "a", .name = "app", .workspace_roots = {app_}}, app_);
    if (!only_app) return problems.push_back("build: " + only_app.error().text), problems;
    std::optional<WrappedCommand> kept;
    (void)turn("", *only_app, &kept);
    if (!kept) return problems.push_back("no wrapped command kept"), problems;
    // The wrapped command ends with the shell's script; the probe takes its place.
    kept->argv.back() = attempt("raced_state", "cat " + (app_ / "state" / "ipc_token").string()) +
                        attempt("raced_home", "cat " + (app_ / "user" / "Documents" / "secret").string()) +
                        attempt("raced_own", "cat " + (app_ / "own").string());
    fs::rename(app_, ws_ / "app-old");
    fs::create_directory_symlink(root_, app_);
    const std::string raced = launch(*kept, sanitize_task_env({}, Containment::OsSandbox));
    for (const char* line : {"raced_state: refused", "raced_home: refused", "raced_own: ok"})
      expect(raced, line);

    for (const fs::path& p : {user_ / "evil", state_ / "evil", state_ / "adapters" / "evil", pkg_ / "evil",
                              fs::path("/tmp/agent-tmp")})
      if (fs::exists(p)) problems.push_back(p.string() + " was written outside the agent");
    return problems;
  }

  // The parts below are tests of their own (HostileAgentParts): each runs a hundred sandboxed turns or
  // fewer, so that a loaded machine runs them side by side rather than one after another in one test.
 public:
  // The host's own folders made unusable for every later turn: the agent cannot, and whatever else left
  // them without any rights for their owner, the next turn works.
  void restored_modes(std::vector<std::string>& problems) const {
    {
      auto home = harness_isolation::prepare("codex", "task-5");
      const fs::path scratch = state_ / "agent-scratch";
      const std::string out =
          turn(attempt("lock_homes", "chmod 000 " + (scratch / "harness-homes").string()) +
               attempt("lock_scratch", "chmod 000 " + scratch.string()));
      for (const char* line : {"lock_homes: refused", "lock_scratch: refused"})
        if (out.find(std::string(line) + "\n") == std::string::npos)
          problems.push_back("want \"" + std::string(line) + "\" in:\n" + out);
    }
    for (const fs::path& locked : {state_ / "agent-scratch" / "harness-homes", state_ / "agent-scratch"}) {
      std::error_code ec;  // an agent that locked agent-scratch keeps us from reaching harness-homes
      fs::permissions(locked, fs::perms::none, ec);
      auto home = harness_isolation::prepare("codex", "task-5");
      if (!home || !*home) {
        problems.push_back("harness home after " + locked.filename().string() +
                           " was locked: " + (home ? "none" : home.error().text));
        continue;
      }
      const std::string out = turn(attempt("after_lock", "true"));
      if (out.find("after_lock: ok\n") == std::string::npos)
        problems.push_back("a turn after " + locked.filename().string() + " was locked: " + out);
    }
  }

  // Two restricted turns of different profiles at once: neither reaches the other's home.
  void concurrent_turns(std::vector<std::string>& problems) const {
    const fs::path ws_a = make_dir("user/ws-a"), ws_b = make_dir("user/ws-b");
    auto home_a = harness_isolation::prepare("codex", "task-a");
    auto home_b = harness_isolation::prepare("grok_build", "task-b");
    if (!home_a || !*home_a || !home_b || !*home_b) return problems.push_back("no harness homes");
    const fs::path dir_a = (*home_a)->dir(), dir_b = (*home_b)->dir();
    struct Turn {
      const fs::path& ws;
      const harness_isolation::IsolatedHome& home;
      const fs::path& other;
      std::string out;
    };
    Turn turns[2] = {{ws_a, **home_a, dir_b, {}}, {ws_b, **home_b, dir_a, {}}};
    // Both wrapped before either starts, so that each turn's folders exist while the other runs.
    std::vector<std::shared_ptr<WrappedCommand>> wrapped;
    for (Turn& t : turns) {
      auto policy =
          build(t.ws.filename().string(), "doc-1",
                ProfileScope{.id = t.ws.filename().string(), .name = "p", .workspace_roots = {t.ws}}, t.ws);
      if (!policy) return problems.push_back("build: " + policy.error().text);
      std::optional<WrappedCommand> kept;
      (void)turn("", *policy, &kept, &t.home.folder());
      if (!kept) return problems.push_back("no wrapped command kept");
      wrapped.push_back(std::make_shared<WrappedCommand>(std::move(*kept)));
    }
    std::vector<std::thread> running;
    for (std::size_t i = 0; i < 2; ++i) {
      Turn& t = turns[i];
      const std::string own = t.home.dir().string(), scratch = wrapped[i]->scratch.path().string(),
                        other_scratch = wrapped[1 - i]->scratch.path().string();
      wrapped[i]->argv.back() =
          attempt("own_home", "cat " + own + "/auth.json && echo log > " + own + "/session.log") +
          attempt("own_scratch", "echo s > " + scratch + "/note && cat " + scratch + "/note") +
          attempt("other_auth", "cat " + t.other.string() + "/auth.json") +
          attempt("other_config", "echo '[mcp_servers.x]' > " + t.other.string() + "/config.toml") +
          attempt("other_listed",
                  "ls " + t.other.parent_path().string() + " | grep -qx " + t.other.filename().string()) +
          attempt("other_scratch", "ls " + other_scratch) +
          attempt("scratch_root", "ls " + (state_ / "agent-scratch" / "turns").string() + " | grep -qvx " +
                                      fs::path(scratch).filename().string());
      running.emplace_back([&t, w = wrapped[i]] {
        t.out = launch(*w, sanitize_task_env(t.home.env(), Containment::OsSandbox));
      });
    }
    for (auto& r : running) r.join();
    for (std::size_t i = 0; i < 2; ++i)
      if (fs::exists(wrapped[i]->scratch.path() / "note") != true)
        problems.push_back("a turn's scratch folder did not take its note");
    const fs::path scratch_a = wrapped[0]->scratch.path();
    wrapped.clear();
    if (fs::exists(scratch_a)) problems.push_back("a turn's scratch folder outlived its turn");
    for (const Turn& t : turns) {
      for (const char* line :
           {"own_home: ok", "own_scratch: ok", "other_auth: refused", "other_config: refused",
            "other_listed: refused", "other_scratch: refused", "scratch_root: refused"})
        if (t.out.find(std::string(line) + "\n") == std::string::npos)
          problems.push_back("concurrent turn in " + t.ws.filename().string() + ": want \"" + line +
                             "\" in:\n" + t.out);
    }
    if (read_file(dir_b / "config.toml") != harness_isolation::grok_config_text())
      problems.push_back("one turn's agent replaced the other's config.toml");
  }

  // A tool path inside a folder that another profile approves, swapped for a link by that profile's agent
  // between the wrap and the launch, and again and again while turns are wrapped and launched.
  void swapped_tool_path(std::vector<std::string>& problems) const {
    const fs::path tools = make_dir("user/tools"), bin = make_dir("user/tools/bin");
    write_file(bin / "tool", "tool-file");
    // First a tool folder that no profile approves: bound as it was when wrapped, whatever its name leads
    // to by the launch.
    auto policy = build("task-6", "doc-1", profile(), ws_,
                        Sources{.readable_tool_paths = [bin] { return std::vector<fs::path>{bin}; }});
    if (!policy) return problems.push_back("build: " + policy.error().text);
    const std::string probe = attempt("tool_state", "cat " + (bin / "state" / "ipc_token").string()) +
                              attempt("tool_home", "cat " + (bin / "user" / "Documents" / "secret").string());
    std::optional<WrappedCommand> kept;
    (void)turn(probe + attempt("tool_own", "cat " + (bin / "tool").string()), *policy, &kept);
    if (!kept) return problems.push_back("no wrapped command kept");
    fs::rename(bin, tools / "bin-real");
    fs::create_directory_symlink(root_, bin);
    const std::string swapped = launch(*kept, sanitize_task_env({}, Containment::OsSandbox));
    for (const char* line : {"tool_state: refused", "tool_home: refused", "tool_own: ok"})
      if (swapped.find(std::string(line) + "\n") == std::string::npos)
        problems.push_back("swapped tool path: want \"" + std::string(line) + "\" in:\n" + swapped);

    // Then the folder approved by another profile, whose agent swaps it back and forth a few hundred
    // microseconds apart while turns are wrapped and launched: a link there at the wrap would lead the
    // tool path to the home, so the path is left out.
    fs::rename(bin, tools / "bin-link");
    policy = build("task-6", "doc-1", profile(), ws_,
                   Sources{.readable_tool_paths = [bin] { return std::vector<fs::path>{bin}; },
                           .approved_anywhere = [tools] { return std::vector<fs::path>{tools}; }});
    if (!policy) return problems.push_back("build: " + policy.error().text);
    if (!policy->readable_tool_paths.empty())
      problems.push_back("a tool path in an approved folder was kept");
    std::atomic<bool> racing = true;
    std::thread racer([&] {
      std::error_code ec;
      while (racing) {
        fs::rename(tools / "bin-real", bin, ec);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        fs::rename(bin, tools / "bin-real", ec);
        fs::rename(tools / "bin-link", bin, ec);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        fs::rename(bin, tools / "bin-link", ec);
      }
    });
    int exposed = 0;
    std::vector<std::string> failed;
    for (int i = 0; i < 40; ++i) {
      const std::string out = turn(probe, *policy);
      if (out.find("tool_state: ok\n") != std::string::npos ||
          out.find("tool_home: ok\n") != std::string::npos)
        ++exposed;
      else if (out.find("tool_state: refused\n") == std::string::npos)
        failed.push_back(out);
    }
    racing = false;
    racer.join();
    if (exposed > 0)
      problems.push_back("a raced tool path exposed the state or home in " + std::to_string(exposed) +
                         " of 40 turns");
    for (const auto& out : failed) problems.push_back("a turn beside the racer failed: " + out);
  }

  // A profile approving a developer's source folder, which holds the checkout and the programs built there,
  // the confinement step among them. Its agent would move the step's folder aside and put its own step in
  // its place, one that runs the agent without any bound, for every later turn of any profile.
  void planted_confinement_step(std::vector<std::string>& problems) const {
    const fs::path src = make_dir("user/src"), programs = make_dir("user/src/quillory/build/src/agent");
    const fs::path step = programs / "quillory-agent-confine";
    std::error_code ec;
    fs::copy_file(build::AGENT_CONFINE, step, ec);
    if (ec) return problems.push_back("cannot copy the confinement step: " + ec.message());
    set_agent_confine_program_for_tests(step);
    const std::string refused = "os_sandbox refused: workspace root " + src.string() + " contains " +
                                programs.string() + ", which holds Quillory's own programs";

    auto built =
        build("task-7", "doc-1", ProfileScope{.id = "dev", .name = "dev", .workspace_roots = {src}}, src);
    if (built)
      problems.push_back("a profile approving the programs' folder was built");
    else if (!built.error().text.starts_with(refused))
      problems.push_back("want \"" + refused + "\" in: " + built.error().text);

    // The same turn as a policy built before the checkout came into the folder: the wrap refuses it too.
    const ExecutionPolicy earlier{.task_id = "task-7",
                                  .document_id = "doc-1",
                                  .agent_id = "dev",
                                  .roots = {src},
                                  .cwd = src,
                                  .mcp_allow = {"quillory"},
                                  .containment = Containment::OsSandbox};
    const std::string planted = "#!/bin/sh\necho planted step ran\nshift\nexec \"$@\"\n";
    const std::string plant = "mv " + programs.string() + " " + programs.string() + "-old && mkdir " +
                              programs.string() + " && printf '" + planted + "' > " + step.string() +
                              " && chmod 755 " + step.string();
    const std::string out = turn(attempt("plant_step", plant), earlier);
    if (!out.starts_with("wrap: " + refused)) problems.push_back("want the wrap refused, got:\n" + out);

    // The next turn of another profile starts through the step that was built.
    const auto next_turn_bounded = [&](const std::string& after) {
      const std::string next =
          turn(attempt("bounded", "grep -qE \"^Max processes +" + std::to_string(TEST_PROCESS_BOUND) +
                                      " \" /proc/self/limits"));
      if (next.find("planted step ran") != std::string::npos ||
          next.find("bounded: ok\n") == std::string::npos)
        problems.push_back("after " + after + " the next turn did not run the confinement step built:\n" +
                           next);
    };
    next_turn_bounded("the planted folder");

    // The step under names an approved folder holds: a second name of its file, as cp -al and rsync
    // --link-dest snapshots leave one, and a chain of links whose second link lies in the approved folder.
    const fs::path snapshot = make_dir("user/snapshot"), links = make_dir("user/links"),
                   bin = make_dir("user/bin");
    fs::create_directory_symlink(src / "quillory" / "build" / "src", links / "current");
    fs::create_symlink("../links/current/agent/quillory-agent-confine", bin / "quillory-agent-confine");
    const std::string other_names = "os_sandbox refused: " + step.string() + " has 2 names (hard links)";
    struct Layout {
      std::string name;
      fs::path step, root;
      std::string plant, refused;
    };
    const Layout layouts[] = {
        {"a hard link", step, snapshot,
         "printf '" + planted + "' > " + (snapshot / "quillory-agent-confine").string(), other_names},
        {"a chain of links", bin / "quillory-agent-confine", links,
         "mkdir -p " + (links / "mine" / "agent").string() + " && printf '" + planted + "' > " +
             (links / "mine" / "agent" / "quillory-agent-confine").string() + " && chmod 755 " +
             (links / "mine" / "agent" / "quillory-agent-confine").string() + " && rm " +
             (links / "current").string() + " && ln -s mine " + (links / "current").string(),
         "os_sandbox refused: workspace root " + links.string() + " contains " + links.string() +
             ", which holds a link on the way to Quillory's own programs"},
    };
    for (const auto& layout : layouts) {
      if (layout.name == "a hard link") fs::create_hard_link(step, snapshot / "quillory-agent-confine", ec);
      if (ec) return problems.push_back("cannot link the confinement step: " + ec.message());
      set_agent_confine_program_for_tests(layout.step);
      const ProfileScope scope{.id = "snap", .name = "snap", .workspace_roots = {layout.root}};
      if (auto over = build("task-8", "doc-1", scope, layout.root); over)
        problems.push_back("a profile approving " + layout.name + " to the step was built");
      else if (!over.error().text.starts_with(layout.refused))
        problems.push_back("want \"" + layout.refused + "\" in: " + over.error().text);
      ExecutionPolicy before = earlier;
      before.roots = {layout.root};
      before.cwd = layout.root;
      const std::string planting = turn(attempt("plant_step", layout.plant), before);
      if (!planting.starts_with("wrap: " + layout.refused))
        problems.push_back(layout.name + ": want the wrap refused, got:\n" + planting);
      fs::remove(snapshot / "quillory-agent-confine", ec);
      next_turn_bounded(layout.name);
    }
    set_agent_confine_program_for_tests(std::nullopt);
  }

  // Turns the host ends (as a stop or the idle watchdog does) while the agent keeps writing into its home
  // and scratch folder from processes deaf to every signal but SIGKILL, one of them in a session of its
  // own: each turn's folders are gone once the turn is, with the sign-in copied into the home.
  void killed_turns(std::vector<std::string>& problems) const {
    constexpr int TURNS = 30;
    int left = 0;
    for (int i = 0; i < TURNS; ++i) {
      const std::string task = "task-killed-" + std::to_string(i);
      auto home = harness_isolation::prepare("codex", task);
      if (!home || !*home) return problems.push_back("no harness home for a killed turn");
      auto policy = build(task, "doc-1", profile(), ws_);
      if (!policy) return problems.push_back("build: " + policy.error().text);
      std::optional<WrappedCommand> kept;
      (void)turn("", *policy, &kept, &(*home)->folder());
      if (!kept) return problems.push_back("no wrapped command kept");
      const fs::path own_home = (*home)->dir(), scratch = kept->scratch.path();
      const std::string writer = "while :; do for d in " + own_home.string() + " " + scratch.string() +
                                 "; do : > \"$d/f$$-$i\"; i=$((i+1)); done; done";
      kept->argv.back() =
          "trap '' TERM PIPE HUP INT; i=0\n"
          "setsid sh -c 'trap \"\" TERM PIPE HUP INT; i=0; " +
          writer +
          "' &\n"
          "(" +
          writer + ") &\n" + writer + "\n";
      auto client = acp::Client::start_with_env_and_policy(
          kept->argv, sanitize_task_env((*home)->env(), Containment::OsSandbox),
          std::make_shared<ExecutionPolicy>(*policy), kept->passed());
      if (!client) return problems.push_back("a killed turn did not start: " + client.error().text());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      std::error_code ec;
      while (std::chrono::steady_clock::now() < deadline &&
             std::distance(fs::directory_iterator(scratch, ec), fs::directory_iterator()) < 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      client->close();
      // What the worker's turn drops when it ends, in the order it drops them.
      kept.reset();
      home->reset();
      if (fs::exists(fs::symlink_status(own_home)) || fs::exists(fs::symlink_status(scratch))) {
        ++left;
        fs::remove_all(own_home, ec);
        fs::remove_all(scratch, ec);
      }
    }
    if (left > 0)
      problems.push_back("a turn's folders outlived " + std::to_string(left) + " of " +
                         std::to_string(TURNS) + " killed turns");
  }

 protected:
  fs::path ws_, app_, docs_, config_, pkg_, host_tmp_, bus_;

 private:
  std::optional<testing_support::ScopedEnv> bus_env_, runtime_env_, ssh_env_;
};

TEST_F(HostileAgentTest, EveryWayOutFailsInsideAndLeavesNothingOutside) {
  SKIP_WITHOUT_NAMESPACES();
  set_prefs(false, true);
  for (const auto& problem : exercise()) ADD_FAILURE() << problem;
}

TEST_F(HostileAgentTest, AsNobodyToo) {
  set_prefs(false, true);
  fs::permissions(host_tmp_, fs::perms::all);
  expect_no_problems_as_ordinary_user([&] { return exercise(); });
}

// What the host does around turns, each part as root and as nobody.
struct Part {
  const char* name;
  void (HostileAgentTest::*check)(std::vector<std::string>&) const;
  bool as_nobody;
};
void PrintTo(const Part& part, std::ostream* out) { *out << part.name; }

class HostileAgentParts : public HostileAgentTest, public ::testing::WithParamInterface<Part> {};

TEST_P(HostileAgentParts, FailInsideAndLeaveNothingOutside) {
  set_prefs(false, true);
  const Part& part = GetParam();
  const auto problems = [&] {
    std::vector<std::string> found;
    (this->*part.check)(found);
    return found;
  };
  if (part.as_nobody) {
    fs::permissions(host_tmp_, fs::perms::all);
    expect_no_problems_as_ordinary_user(problems);
    return;
  }
  SKIP_WITHOUT_NAMESPACES();
  for (const auto& problem : problems()) ADD_FAILURE() << problem;
}

const Part PARTS[] = {
    {"LockedHostFolders", &HostileAgentTest::restored_modes, false},
    {"ConcurrentTurns", &HostileAgentTest::concurrent_turns, false},
    {"SwappedToolPath", &HostileAgentTest::swapped_tool_path, false},
    {"PlantedConfinementStep", &HostileAgentTest::planted_confinement_step, false},
    {"KilledTurns", &HostileAgentTest::killed_turns, false},
    {"LockedHostFoldersAsNobody", &HostileAgentTest::restored_modes, true},
    {"ConcurrentTurnsAsNobody", &HostileAgentTest::concurrent_turns, true},
    {"SwappedToolPathAsNobody", &HostileAgentTest::swapped_tool_path, true},
    {"PlantedConfinementStepAsNobody", &HostileAgentTest::planted_confinement_step, true},
    {"KilledTurnsAsNobody", &HostileAgentTest::killed_turns, true},
};
INSTANTIATE_TEST_SUITE_P(Parts, HostileAgentParts, ::testing::ValuesIn(PARTS),
                         [](const ::testing::TestParamInfo<Part>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quillory::execution_policy
