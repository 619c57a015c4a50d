// A private world for the tests of the execution policy and the harness homes: a fresh directory holding
// the state directory (QUILLORY_DESKTOP_HOME), the user's home (HOME) and workspaces, with the memory token
// store and sandbox-exec pointed at a missing file until a test asks for the recording stand-in.
//
// The directory is made beside the test program, not in the system temp directory: the sandbox refuses a
// state directory below /tmp.
#pragma once
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/execution_policy.h"
#include "base/process.h"
#include "base/test_support.h"
#include "build_config.h"
#include "state/config.h"
#include "state/config_test_support.h"
#include "state/secret.h"

// Skips the test where this machine will not let bubblewrap create its namespaces, and only there.
#define SKIP_WITHOUT_NAMESPACES()                                                                           \
  do {                                                                                                      \
    ::quillory::execution_policy::set_sandbox_exec_program_for_tests(                                       \
        std::filesystem::path(::quillory::build::BUBBLEWRAP));                                              \
    const ::quillory::execution_policy::SandboxTrial trial = ::quillory::execution_policy::sandbox_trial(); \
    if (trial.namespaces_refused)                                                                           \
      GTEST_SKIP() << "bubblewrap cannot create namespaces here: " << trial.reason;                         \
    ASSERT_TRUE(trial.available) << trial.reason;                                                           \
  } while (false)

namespace quillory::testing_support {

class PolicyWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sandbox refuses a state directory under the shared temp roots (/tmp and the macOS ones), and a
    // checkout may itself sit under /tmp; /var/tmp is neither.
    std::string pattern = "/var/tmp/quillory-policy-world-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = std::filesystem::canonical(pattern);
    state_ = root_ / "state";
    user_ = root_ / "user";
    std::filesystem::create_directories(state_);
    std::filesystem::create_directories(user_);
    state_env_.emplace("QUILLORY_DESKTOP_HOME", state_.c_str());
    home_env_.emplace("HOME", user_.c_str());
    secrets_env_.emplace("QUILLORY_DESKTOP_SECRETS", "memory");
    service_env_.emplace("QUILLORY_DESKTOP_KEYRING_SERVICE", nullptr);
    secret::TOKEN_STORE.clear();
    execution_policy::set_sandbox_exec_program_for_tests(root_ / "no-sandbox-exec");
  }

  void TearDown() override {
    execution_policy::set_sandbox_exec_program_for_tests(std::nullopt);
    secret::TOKEN_STORE.clear();
    service_env_.reset();
    secrets_env_.reset();
    home_env_.reset();
    state_env_.reset();
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }

  // A directory under the world, created with its parents; canonical.
  std::filesystem::path make_dir(const std::string& relative) const {
    std::filesystem::create_directories(root_ / relative);
    return std::filesystem::canonical(root_ / relative);
  }

  static void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // C source text compiled with the system's `cc` into `output`, `flags` (-shared, -L, -l, -Wl,...) after
  // it: the real programs and shared libraries of the tests of what a program loads. The compiler's words
  // when it fails.
  static std::optional<std::string> compile_c(const std::filesystem::path& output, const std::string& source,
                                              const std::vector<std::string>& flags = {}) {
    std::filesystem::path text = output;
    text += ".c";
    write_file(text, source);
    std::vector<std::string> args = {"-o", output.string(), text.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    auto ran = process::run({.program = "cc", .args = std::move(args)}, std::chrono::seconds(120));
    std::filesystem::remove(text);
    if (!ran) return "cc: " + ran.error().text;
    if (ran->status != 0) return "cc " + output.filename().string() + ": " + ran->err;
    return std::nullopt;
  }

  static mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  void set_prefs(bool allow_full_user_agent, bool prefer_os_sandbox,
                 std::vector<std::string> default_roots = {}) const {
    auto saved = config::update([&](config::State& s) {
      s.allow_full_user_agent = allow_full_user_agent;
      s.prefer_os_sandbox = prefer_os_sandbox;
      s.default_workspace_roots = default_roots;
    });
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }

  static std::filesystem::path shim() {
    return std::filesystem::path(QUILLORY_SOURCE_DIR) / "testing" / "shims" / "sandbox-exec";
  }
  static void use_shim() { execution_policy::set_sandbox_exec_program_for_tests(shim()); }

  std::filesystem::path audit_file() const { return state_ / "audit.jsonl"; }

  using ChildReport = test_support::ChildSaid;
  using Say = test_support::Say;
  // Runs `body` in a child process as an ordinary user: as nobody, owning the whole world, when the test
  // runs as root (root ignores file modes and passes checks a user does not), else as ourselves. The body
  // must not use test assertions: it reports through `say`, and ends early with `say` and _exit(1).
  // nullopt when running as root and there is no user nobody.
  std::optional<ChildReport> run_as_ordinary_user(const std::function<void(const Say&)>& body) const {
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      if (!nobody) return std::nullopt;
      uid = nobody->pw_uid;
      gid = nobody->pw_gid;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root_))
        if (::lchown(entry.path().c_str(), *uid, *gid) != 0)
          return ChildReport{1, "cannot hand over " + entry.path().string()};
      if (::lchown(root_.c_str(), *uid, *gid) != 0) return ChildReport{1, "cannot hand over the world"};
    }
    return test_support::run_in_child([&](const Say& say) {
      // Changing user leaves the process undumpable, its /proc entries out of its own reach; the host must
      // work so (a service started through a change of user), so it stays that way.
      if (uid && !test_support::become(*uid, *gid, /*dumpable=*/false)) return say("cannot become nobody"), 1;
      try {
        body(say);
      } catch (const std::exception& e) {
        say(std::string("exception: ") + e.what());
        return 1;
      }
      return 0;
    });
  }

  // Runs `exercise` as an ordinary user (as run_as_ordinary_user does) with the built-in bubblewrap, whose
  // trial is made again as that user, and expects it to find no problem. Skips where there is no such user
  // or bubblewrap cannot create its namespaces as that user.
  void expect_no_problems_as_ordinary_user(const std::function<std::vector<std::string>()>& exercise) const {
    auto report = run_as_ordinary_user([&](const Say& say) {
      execution_policy::set_sandbox_exec_program_for_tests(std::filesystem::path(build::BUBBLEWRAP));
      const auto trial = execution_policy::sandbox_trial();
      if (trial.namespaces_refused) {
        say("SKIP " + trial.reason);
        return;
      }
      if (!trial.available) {
        say("bubblewrap does not work as nobody: " + trial.reason + "\n");
        ::_exit(1);
      }
      for (const auto& problem : exercise()) say(problem + "\n");
    });
    if (!report) GTEST_SKIP() << "running as root and there is no user nobody to run the turns as";
    if (report->said.starts_with("SKIP "))
      GTEST_SKIP() << "bubblewrap cannot create namespaces as nobody: " << report->said.substr(5);
    EXPECT_TRUE(WIFEXITED(report->status) && WEXITSTATUS(report->status) == 0) << report->said;
    EXPECT_EQ(report->said, "");
  }

  // Runs `exercise` in a child process with a mount namespace of its own in which each (source, target)
  // of `binds` is bind-mounted, a folder or a file: as ourselves, and when that is root, as nobody too, in a
  // user namespace of its own. `exercise` reports what went wrong through `say` and uses no test
  // assertions. Skips where no mount namespace can be made; says so where nobody cannot make one.
  void expect_no_problems_with_binds(
      const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& binds,
      const std::function<void(const Say&)>& exercise) const {
    const auto in_namespace = [&](const Say& say) {
      const uid_t uid = ::geteuid();
      const gid_t gid = ::getegid();
      if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return say(std::string("SKIP no mount namespace of its own: ") + std::strerror(errno));
      if (uid != 0) {
        const auto put = [](const char* file, const std::string& text) { std::ofstream(file) << text; };
        put("/proc/self/setgroups", "deny");
        put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
      }
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return say(std::string("SKIP cannot make the mounts private: ") + std::strerror(errno));
      for (const auto& [source, target] : binds)
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
          return say("SKIP cannot mount " + source.string() + ": " + std::strerror(errno));
      exercise(say);
    };
    const auto check = [](const std::string& who, const ChildReport& report) {
      EXPECT_EQ(report.said, "") << who;
      EXPECT_TRUE(WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0) << who;
    };
    const ChildReport ours = test_support::run_in_child([&](const Say& say) { return in_namespace(say), 0; });
    if (ours.said.starts_with("SKIP ")) GTEST_SKIP() << ours.said.substr(5);
    check("as ourselves", ours);
    if (::geteuid() != 0) return;
    auto as_nobody = run_as_ordinary_user(in_namespace);
    if (!as_nobody || as_nobody->said.starts_with("SKIP "))
      std::printf("not run as nobody: %s\n", as_nobody ? as_nobody->said.c_str() : "there is no user nobody");
    else
      check("as nobody", *as_nobody);
  }

  std::vector<std::string> audit_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(audit_file()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // An audit line less its time stamp, after checking that `at` comes first and ends in "+00:00"; compare
  // the result with the dump() of an ordered_json, which also checks the order of the keys.
  static std::string audit_entry_without_at(const std::string& line) {
    auto entry = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(entry.begin().key(), "at") << line;
    EXPECT_TRUE(entry["at"].get<std::string>().ends_with("+00:00")) << line;
    entry.erase("at");
    return entry.dump();
  }

  std::filesystem::path root_;
  std::filesystem::path state_;
  std::filesystem::path user_;

 private:
  std::optional<ScopedEnv> state_env_;
  std::optional<ScopedEnv> home_env_;
  std::optional<ScopedEnv> secrets_env_;
  std::optional<ScopedEnv> service_env_;
};

// Two approved folders, and a working directory inside the first.
class TwoRootsWorldTest : public PolicyWorldTest {
 protected:
  void SetUp() override {
    PolicyWorldTest::SetUp();
    ws1_ = make_dir("ws1");
    ws2_ = make_dir("ws2");
    cwd_ = make_dir("ws1/sub");
  }

  execution_policy::ExecutionPolicy policy(execution_policy::Containment containment,
                                           std::string task_id = "task.1") const {
    return execution_policy::ExecutionPolicy{.task_id = std::move(task_id),
                                             .document_id = "doc",
                                             .roots = {ws1_, ws2_},
                                             .cwd = cwd_,
                                             .mcp_allow = {"quillory"},
                                             .containment = containment};
  }

  std::filesystem::path ws1_, ws2_, cwd_;
};

// One approved folder `ws` holding the links an agent may plant (out of it, one dangling; staying inside;
// a loop), a folder outside it, and the policy of a turn in that folder.
class PlantedLinksWorldTest : public PolicyWorldTest {
 protected:
  void SetUp() override {
    PolicyWorldTest::SetUp();
    namespace fs = std::filesystem;
    ws_ = make_dir("ws");
    make_dir("ws/sub");
    write_file(ws_ / "a.txt", "a");
    fs::create_directory_symlink(ws_, root_ / "link");
    outside_ = make_dir("outside");
    write_file(outside_ / "secret", "s");
    fs::create_symlink(outside_ / "new.txt", ws_ / "dangling");
    fs::create_directory_symlink(outside_, ws_ / "out");
    fs::create_symlink("sub/new.txt", ws_ / "dangling_in");
    fs::create_directory_symlink("sub", ws_ / "inner");
    fs::create_symlink("loop2", ws_ / "loop1");
    fs::create_symlink("loop1", ws_ / "loop2");
  }

  execution_policy::ExecutionPolicy policy(execution_policy::Containment containment) const {
    return execution_policy::ExecutionPolicy{.task_id = "task-1",
                                             .document_id = "doc-1",
                                             .agent_id = "agent-1",
                                             .roots = {ws_},
                                             .cwd = ws_,
                                             .mcp_allow = {"quillory"},
                                             .containment = containment};
  }

  std::filesystem::path ws_;
  std::filesystem::path outside_;
};

}  // namespace quillory::testing_support
