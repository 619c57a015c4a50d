// The Linux form of restricted runs: whether bubblewrap can be used here, the arguments it is given for a
// policy, and what a command started that way can and cannot reach.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/execution_policy.h"
#include "agent/execution_policy_internal.h"
#include "agent/policy_test_support.h"
#include "base/process.h"
#include "build_config.h"

namespace quillory::execution_policy {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The mount and link operations of an argument list, each as one line ("--bind A B", "--symlink T L",
// "--tmpfs S", "--bind-fd B", ...), in order.
std::vector<std::string> operations(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--bind-fd" || a == "--ro-bind-fd") && i + 2 < args.size()) {
      out.push_back(a + " " + args[i + 2]);  // the descriptor's number aside
      i += 2;
    } else if ((a == "--bind" || a == "--ro-bind" || a == "--symlink" || a == "--ro-bind-try") &&
               i + 2 < args.size()) {
      out.push_back(a + " " + args[i + 1] + " " + args[i + 2]);
      i += 2;
    } else if ((a == "--tmpfs" || a == "--dir" || a == "--remount-ro") && i + 1 < args.size()) {
      out.push_back(a + " " + args[i + 1]);
      i += 1;
    }
  }
  return out;
}

std::ptrdiff_t position(const std::vector<std::string>& ops, const std::string& op) {
  auto at = std::find(ops.begin(), ops.end(), op);
  return at == ops.end() ? -1 : at - ops.begin();
}

class BubblewrapTest : public testing_support::TwoRootsWorldTest {
 protected:
  ExecutionPolicy policy() const { return TwoRootsWorldTest::policy(Containment::OsSandbox); }

  // A stand-in bubblewrap: a script that counts its runs and then does what `body` says.
  fs::path fake_program(const std::string& body) const {
    const fs::path program = root_ / "fake-bwrap";
    write_file(program, "#!/bin/sh\necho run >>" + (root_ / "runs").string() + "\n" + body + "\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }

  std::size_t runs() const {
    const std::string text = fs::exists(root_ / "runs") ? read_file(root_ / "runs") : "";
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Runs a shell script in the policy's sandbox; its output, or the failure.
  std::string run_inside(const ExecutionPolicy& p, const std::string& script) const {
    auto wrapped = wrap_command_for_containment(p, {"/bin/sh", "-c", script});
    if (!wrapped) return "wrap: " + wrapped.error().text;
    process::Command command{.program = wrapped->argv[0],
                             .args = {wrapped->argv.begin() + 1, wrapped->argv.end()},
                             .env = sanitize_task_env({}),
                             .pass = wrapped->passed()};
    auto ran = process::run(command, std::chrono::seconds(60));
    if (!ran) return "run: " + ran.error().text;
    return ran->out + ran->err;
  }

  // Runs a shell script under the call bubblewrap_arguments makes for the policy and `program`; its
  // output, or the failure.
  std::string run_call(const ExecutionPolicy& p, const std::vector<fs::path>& program,
                       const std::string& script) const {
    auto call = bubblewrap_arguments(p, nullptr, program);
    if (!call) return "arguments: " + call.error().text;
    WrappedCommand held{.scratch = std::move(call->scratch),
                        .descriptors = std::move(call->descriptors),
                        .start_report = std::move(call->start_report),
                        .ending = std::move(call->ending)};
    std::vector<std::string> args = call->args;
    args.push_back("--");
    args.insert(args.end(), call->command_prefix.begin(), call->command_prefix.end());
    args.insert(args.end(), {"/bin/sh", "-c", script});
    process::Command command{.program = sandbox_exec_program().string(),
                             .args = std::move(args),
                             .env = sanitize_task_env({}),
                             .pass = held.passed()};
    auto ran = process::run(command, std::chrono::seconds(60));
    if (!ran) return "run: " + ran.error().text;
    return ran->out + ran->err;
  }
};

TEST_F(BubblewrapTest, TheTrialDecidesAvailabilityOnceAndTellsARefusedNamespaceApart) {
  struct Case {
    const char* what;
    std::string body;  // empty: no program at all
    bool available, namespaces_refused;
    std::string reason;
  };
  const Case cases[] = {
      {"missing program", "", false, false, "is not an executable file"},
      {"works", "exit 0", true, false, ""},
      {"no user namespaces",
       "echo 'bwrap: No permissions to creating new namespace, likely because the kernel does not allow "
       "non-privileged user namespaces.' >&2; exit 1",
       false, true, "bwrap: No permissions to creating new namespace"},
      {"mounting refused",
       "echo 'bwrap: Can'\"'\"'t mount proc on /newroot/proc: Operation not permitted' >&2; exit 1", false,
       true, "Operation not permitted"},
      {"broken otherwise", "echo 'bwrap: Unknown option --cap-drop' >&2; exit 1", false, false,
       "bwrap: Unknown option --cap-drop"},
      {"silent failure", "exit 7", false, false, "exit status 7"},
  };
  for (const auto& c : cases) {
    fs::remove(root_ / "runs");
    set_sandbox_exec_program_for_tests(c.body.empty() ? root_ / "no-such-bwrap" : fake_program(c.body));
    const SandboxTrial first = sandbox_trial();
    EXPECT_EQ(first.available, c.available) << c.what;
    EXPECT_EQ(first.namespaces_refused, c.namespaces_refused) << c.what;
    EXPECT_THAT(first.reason, HasSubstr(c.reason)) << c.what;
    EXPECT_EQ(sandbox_exec_available(), c.available) << c.what;
    EXPECT_EQ(runs(), c.body.empty() ? 0u : 1u) << c.what << ": the answer is kept for the process";

    // Where the trial fails, a restricted turn is refused with the text users know, and a policy falls
    // back to full privileges only when those were acknowledged.
    if (!c.available) {
      auto wrapped = wrap_command_for_containment(policy(), {"agent"});
      ASSERT_FALSE(wrapped.has_value()) << c.what;
      EXPECT_EQ(wrapped.error().text, "sandbox-exec not found (required for os_sandbox containment)");
      set_prefs(true, true, {ws1_.string()});
      auto built = build("t", "d", std::nullopt, cwd_);
      ASSERT_TRUE(built.has_value()) << built.error().text;
      EXPECT_EQ(built->containment, Containment::FullUserPrivileges) << c.what;
    }
  }
}

TEST_F(BubblewrapTest, ArgumentsHoldTheProfilesPlacesAtTheirOwnPaths) {
  const fs::path bin = make_dir("tools/bin");
  write_file(root_ / "tools" / "real" / "node-18", "#!");
  fs::create_symlink(root_ / "tools" / "real" / "node-18", root_ / "tools" / "node");
  const fs::path odd = make_dir("tools/semi;colon");
  fs::create_directory_symlink(odd, root_ / "tools" / "to-odd");
  fs::create_directory_symlink(state_, root_ / "tools" / "into-state");
  const fs::path in_root = make_dir("ws2/tool");
  const fs::path writable_in_tool = make_dir("tools/bin/work");

  ExecutionPolicy p = policy();
  p.roots.push_back(writable_in_tool);
  p.readable_tool_paths = {
      bin,     root_ / "tools" / "node",   root_ / "tools" / "to-odd", root_ / "tools" / "into-state",
      in_root, root_ / "tools" / "missing"};
  auto call = bubblewrap_arguments(p);
  ASSERT_TRUE(call.has_value()) << call.error().text;
  const auto* args = &call->args;

  const std::vector<std::string> head = {"--unshare-pid", "--new-session", "--die-with-parent",
                                         "--cap-drop",    "ALL",           "--dev",
                                         "/dev",          "--proc",        "/proc"};
  ASSERT_GE(args->size(), head.size());
  EXPECT_EQ(std::vector<std::string>(args->begin(), args->begin() + head.size()), head);
  const std::vector<std::string> tail = {"--chdir", cwd_.string(), "--remount-ro", "/"};
  EXPECT_EQ(std::vector<std::string>(args->end() - 4, args->end()), tail);

  const auto ops = operations(*args);
  // Every place by a descriptor opened for it, one passed for each bound.
  auto bound = [&](const std::string& kind, const fs::path& path) {
    return position(ops, kind + "-fd " + path.string());
  };
  EXPECT_EQ(static_cast<std::size_t>(
                std::count_if(ops.begin(), ops.end(),
                              [](const std::string& op) { return op.find("-fd ") != std::string::npos; })),
            call->descriptors.size() - 3)
      << "every descriptor but the confinement step's report, the system-call filter's and the status "
         "pipe's binds a place";
  for (const auto& op : ops) {
    // The covers over root's secrets are the host's own /dev/null, which no agent can change.
    if (op.starts_with("--ro-bind /dev/null /etc/")) continue;
    EXPECT_FALSE(op.starts_with("--bind ") || op.starts_with("--ro-bind ")) << op << ": bound by name";
  }
  for (const char* system : {"/usr", "/etc"}) EXPECT_GE(bound("--ro-bind", system), 0) << system;
  for (const char* system : {"/bin", "/lib"}) {
    if (fs::is_symlink(system))
      EXPECT_GE(position(ops, "--symlink " + fs::canonical(system).string() + " " + system), 0) << system;
    else
      EXPECT_GE(bound("--ro-bind", system), 0) << system;
  }
  // A /tmp of its own, before anything is bound inside it; the kernel's settings read-only.
  EXPECT_EQ(bound("--bind", "/tmp"), -1);
  EXPECT_GE(position(ops, "--tmpfs /tmp"), 0);
  EXPECT_GE(position(ops, "--ro-bind-try /proc/sys /proc/sys"), 0);
  EXPECT_GE(position(ops, "--ro-bind-try /proc/sysrq-trigger /proc/sysrq-trigger"), 0);
  EXPECT_GE(bound("--bind", ws1_), 0);
  EXPECT_GE(bound("--bind", ws2_), 0);
  EXPECT_EQ(bound("--bind", cwd_), -1) << "the working directory lies in a root already held";
  // The confinement step, bound into the namespace at its own path by a descriptor and run first, with
  // the pipe it reports on before the last two; then the system-call filter, which bubblewrap reads from
  // the last descriptor but one; the last is the pipe on which it reports the namespace's first process.
  ASSERT_EQ(call->command_prefix.size(), 3u);
  EXPECT_EQ(call->command_prefix[0], fs::canonical(build::AGENT_CONFINE).string());
  EXPECT_GE(bound("--ro-bind", call->command_prefix[0]), 0);
  EXPECT_EQ(call->command_prefix[2],
            std::to_string(FIRST_PASSED_FD + static_cast<int>(call->descriptors.size()) - 3));
  EXPECT_TRUE(call->start_report.valid());
  const auto filter = std::find(args->begin(), args->end(), "--seccomp");
  ASSERT_NE(filter, args->end());
  EXPECT_EQ(*(filter + 1), std::to_string(FIRST_PASSED_FD + static_cast<int>(call->descriptors.size()) - 2));
  const auto status = std::find(args->begin(), args->end(), "--json-status-fd");
  ASSERT_NE(status, args->end());
  EXPECT_EQ(*(status + 1), std::to_string(FIRST_PASSED_FD + static_cast<int>(call->descriptors.size()) - 1));
  // Root passes the owner bits of the files only root may read: they are covered for root alone.
  for (const char* secret : {"/etc/shadow", "/etc/gshadow"}) {
    if (!fs::exists(secret) || (fs::status(secret).permissions() & fs::perms::others_read) != fs::perms::none)
      continue;
    EXPECT_EQ(position(ops, std::string("--ro-bind /dev/null ") + secret) >= 0, ::geteuid() == 0) << secret;
  }
  EXPECT_EQ(position(ops, "--ro-bind /dev/null /etc/passwd"), -1);
  EXPECT_GE(bound("--ro-bind", state_ / "adapters"), 0);
  EXPECT_GE(bound("--ro-bind", state_ / "runtime"), 0);
  // Of agent-scratch only the turn's own scratch folder.
  EXPECT_EQ(bound("--bind", state_ / "agent-scratch"), -1);
  EXPECT_EQ(call->scratch.path(), state_ / "agent-scratch" / "turns" / "task1");
  EXPECT_GE(bound("--bind", call->scratch.path()), 0);
  EXPECT_GE(bound("--ro-bind", bin), 0);
  EXPECT_GE(bound("--ro-bind", root_ / "tools" / "real" / "node-18"), 0);
  EXPECT_GE(position(ops, "--symlink " + (root_ / "tools" / "real" / "node-18").string() + " " +
                              (root_ / "tools" / "node").string()),
            0);
  // A root inside a read-only tool place is bound after it, so it stays writable; a tool place inside a
  // root is held already.
  EXPECT_GT(bound("--bind", writable_in_tool), bound("--ro-bind", bin));
  EXPECT_EQ(bound("--ro-bind", in_root), -1);
  // Nothing else of the state directory, nor a link into it, nor one whose target is not held.
  for (const auto& op : ops) {
    EXPECT_THAT(op, ::testing::Not(HasSubstr("to-odd"))) << op;
    EXPECT_THAT(op, ::testing::Not(HasSubstr("into-state"))) << op;
    EXPECT_THAT(op, ::testing::Not(HasSubstr("missing"))) << op;
    if (op.find(state_.string()) != std::string::npos) {
      EXPECT_TRUE(op.find("/adapters") != std::string::npos || op.find("/runtime") != std::string::npos ||
                  op.find("/agent-scratch/turns/task1") != std::string::npos)
          << op;
    }
  }
  // Parents before what lies inside them.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    for (std::size_t j = i + 1; j < ops.size(); ++j) {
      const std::string earlier = ops[i].substr(ops[i].rfind(' ') + 1);
      const std::string later = ops[j].substr(ops[j].rfind(' ') + 1);
      EXPECT_FALSE(later != earlier && earlier.starts_with(later + "/")) << ops[j] << " after " << ops[i];
    }
  }
}

// A read-only place holding the state directory, as a system place would (a state directory moved under
// /opt, say): the agent's program places are bound as they are given here, so that one stands in for it.
TEST_F(BubblewrapTest, AReadOnlyPlaceHoldingTheStateDirectoryShowsNoneOfIt) {
  const ExecutionPolicy p = policy();
  auto call = bubblewrap_arguments(p, nullptr, {root_});
  ASSERT_TRUE(call.has_value()) << call.error().text;
  const auto ops = operations(call->args);
  const auto cover = position(ops, "--tmpfs " + state_.string());
  const fs::path own = state_ / "agent-scratch" / "turns" / "task1";
  ASSERT_GT(cover, position(ops, "--ro-bind-fd " + root_.string()));
  EXPECT_LT(cover, position(ops, "--remount-ro " + state_.string()));
  EXPECT_LT(position(ops, "--remount-ro " + state_.string()), position(ops, "--bind-fd " + own.string()));
  *call = BubblewrapCall{};  // its scratch folder goes with it

  SKIP_WITHOUT_NAMESPACES();
  write_file(state_ / "ipc_token", "token-value");
  write_file(state_ / "agent-scratch" / "note", "scratch-note");
  const std::string out =
      run_call(p, {root_},
               "cat " + (state_ / "ipc_token").string() + " || echo no-token; cat " +
                   (state_ / "agent-scratch" / "note").string() + " || echo no-note; echo x > " +
                   (state_ / "planted").string() + " || echo no-write; echo y > " + (own / "new").string() +
                   " && echo scratch-ok");
  EXPECT_THAT(out, HasSubstr("no-token"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("token-value")));
  EXPECT_THAT(out, HasSubstr("no-note"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("scratch-note")));
  EXPECT_THAT(out, HasSubstr("no-write"));
  EXPECT_THAT(out, HasSubstr("scratch-ok"));
  EXPECT_FALSE(fs::exists(state_ / "planted"));
  EXPECT_FALSE(fs::exists(own)) << "the scratch folder outlived its turn";
}

// What a harness brings is never a folder holding the home, the keyring folder, ~/.ssh or the state
// directory: a tool path that would (the folder above a `bin` in ~/.local/share, the home itself) is left
// out, the program beside it kept.
TEST_F(BubblewrapTest, ToolPathsHoldingTheUsersOwnPlacesAreLeftOut) {
  write_file(user_ / ".local/share/keyrings/login.keyring", "keyring");
  write_file(user_ / ".local/share/bin/claude", "#!");
  const fs::path tools = make_dir("tools");
  ExecutionPolicy p = policy();
  p.readable_tool_paths = {
      user_, user_ / ".local/share", user_ / ".local/share/bin", user_ / ".local/share/bin/claude", tools,
      root_};
  auto call = bubblewrap_arguments(p);
  ASSERT_TRUE(call.has_value()) << call.error().text;
  const auto ops = operations(call->args);
  for (const fs::path& out : {user_, user_ / ".local/share", root_})
    EXPECT_EQ(position(ops, "--ro-bind-fd " + out.string()), -1) << out;
  for (const fs::path& kept : {user_ / ".local/share/bin", tools})
    EXPECT_GE(position(ops, "--ro-bind-fd " + kept.string()), 0) << kept;
}

// A read-only place holding a mount of the state directory under another name (a program place stands in
// for a system place): that name is covered as the state directory's own is.
TEST_F(BubblewrapTest, TheStateDirectoryIsHiddenWhereverAMountShowsIt) {
  const fs::path tools = make_dir("tools"), shown = make_dir("tools/shown"), approved = make_dir("approved"),
                 part = make_dir("tools/part"), adapters = make_dir("adapters");
  write_file(state_ / "ipc_token", "token-value");
  for (const char* inside : {"agent-scratch", "adapters"}) fs::create_directories(state_ / inside);
  ExecutionPolicy p = policy();
  // An approved folder inside it by that name is not bound either: the state directory shows nothing there.
  p.roots.push_back(approved / "adapters");
  // Nor a mount of a part of it: agent-scratch (other turns' homes) or the adapters later turns run.
  p.roots.push_back(adapters);
  expect_no_problems_with_binds(
      {{state_, shown},
       {state_, approved},
       {state_ / "agent-scratch", part},
       {state_ / "adapters", adapters}},
      [&](const Say& say) {
        auto call = bubblewrap_arguments(p, nullptr, {tools});
        if (!call) return say("bubblewrap_arguments: " + call.error().text + "\n");
        const auto ops = operations(call->args);
        const auto bound = position(ops, "--ro-bind-fd " + tools.string());
        const auto cover = position(ops, "--tmpfs " + shown.string());
        const auto sealed = position(ops, "--remount-ro " + shown.string());
        for (const fs::path& out : {approved / "adapters", adapters})
          if (position(ops, "--bind-fd " + out.string()) >= 0) say(out.string() + " is bound\n");
        if (position(ops, "--tmpfs " + part.string()) < 0) say("the mount of agent-scratch is not covered\n");
        if (bound < 0 || cover <= bound || sealed <= cover) {
          std::string text;
          for (const auto& op : ops) text += "\n  " + op;
          say("the other name is not covered after its holder is bound:" + text + "\n");
        }
        *call = BubblewrapCall{};
        set_sandbox_exec_program_for_tests(fs::path(build::BUBBLEWRAP));
        if (!sandbox_trial().available) return;
        const std::string out =
            run_call(p, {tools}, "cat " + (shown / "ipc_token").string() + " || echo no-token");
        if (out.find("no-token") == std::string::npos || out.find("token-value") != std::string::npos)
          say("through the other name: " + out + "\n");
      });
}

// A folder link on the way to several places (a `current` link, a home reached through a link) is made once,
// at the first name it has on the way, whichever place reaches it first; bubblewrap would otherwise find
// the folders one link made where the other goes.
TEST_F(BubblewrapTest, AFolderLinkOnTheWayIsMadeOnce) {
  const fs::path versions = make_dir("opt/agent"), real_home = make_dir("var/home/u");
  write_file(versions / "1.2.3/bin/agent", "#!/bin/sh\necho agent-ran\n");
  fs::permissions(versions / "1.2.3/bin/agent", fs::perms::owner_all);
  fs::create_directory_symlink("1.2.3", versions / "current");
  fs::create_directory_symlink("var/home", root_ / "home");
  write_file(real_home / "venv/pyvenv.cfg", "home = /usr/bin\n");
  const fs::path venv = root_ / "home/u/venv";
  struct Case {
    std::string name;
    std::vector<fs::path> program;
    fs::path link, target;
    std::string script;
  };
  const Case cases[] = {
      {"a current link",
       {versions / "current/bin/agent", versions / "1.2.3/bin/agent", versions / "current",
        versions / "1.2.3"},
       versions / "current",
       versions / "1.2.3",
       (versions / "current/bin/agent").string()},
      {"the same, the folder first",
       {versions / "current", versions / "current/bin/agent", versions / "1.2.3"},
       versions / "current",
       versions / "1.2.3",
       (versions / "current/bin/agent").string()},
      {"a home reached through a link",
       {venv, real_home / "venv", venv / "pyvenv.cfg"},
       root_ / "home",
       root_ / "var/home",
       "cat " + (venv / "pyvenv.cfg").string()},
  };
  for (const auto& c : cases) {
    auto call = bubblewrap_arguments(policy(), nullptr, c.program);
    ASSERT_TRUE(call.has_value()) << call.error().text;
    std::vector<std::string> links;
    for (const auto& op : operations(call->args))
      if (op.starts_with("--symlink ") && op.find(root_.string()) != std::string::npos) links.push_back(op);
    EXPECT_EQ(links, std::vector<std::string>{"--symlink " + c.target.string() + " " + c.link.string()})
        << c.name;
  }
  SKIP_WITHOUT_NAMESPACES();
  for (const auto& c : cases) {
    const std::string out = run_call(policy(), c.program, c.script);
    EXPECT_THAT(out, ::testing::AnyOf(HasSubstr("agent-ran"), HasSubstr("home = /usr/bin"))) << c.name;
    EXPECT_THAT(out, ::testing::Not(HasSubstr("bwrap:"))) << c.name;
  }
}

TEST_F(BubblewrapTest, ACommandInsideReachesOnlyWhatThePolicyAllows) {
  SKIP_WITHOUT_NAMESPACES();
  write_file(user_ / "private" / "planted", "planted-secret");
  write_file(state_ / "state.json", "{}");
  write_file(ws2_ / "readme", "in-root");
  // A link an agent (or anyone) left in the workspace, leading out of it.
  fs::create_directory_symlink(user_ / "private", ws1_ / "escape");
  const std::string script = "cat " + (user_ / "private" / "planted").string() +
                             " || echo no-planted;"
                             "cat " +
                             (ws1_ / "escape" / "planted").string() +
                             " || echo no-escape;"
                             "cat " +
                             (state_ / "state.json").string() +
                             " || echo no-state;"
                             "cat " +
                             (ws2_ / "readme").string() +
                             ";"
                             "echo a > out.txt && echo cwd-write;"
                             "echo b > " +
                             (ws2_ / "w").string() +
                             " && echo root-write;"
                             "echo c > " +
                             (user_ / "w").string() +
                             " || echo no-home-write;"
                             "echo d > /w || echo no-root-write;"
                             "echo e > /usr/w || echo no-usr-write;"
                             "ls /proc | grep -c '^[0-9]'; pwd";
  const std::string out = run_inside(policy(), script);
  for (const char* want : {"no-planted", "no-escape", "no-state", "in-root", "cwd-write", "root-write",
                           "no-home-write", "no-root-write", "no-usr-write"})
    EXPECT_THAT(out, HasSubstr(want)) << out;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("planted-secret")));
  EXPECT_THAT(out, HasSubstr(cwd_.string()));
  EXPECT_EQ(read_file(cwd_ / "out.txt"), "a\n");
  EXPECT_EQ(read_file(ws2_ / "w"), "b\n");
  EXPECT_FALSE(fs::exists(user_ / "w"));
  // The profile file is still written: the record of what the namespace holds.
  EXPECT_THAT(read_file(sandbox_profile_path(state_, "task.1")), HasSubstr("(deny default)"));
}

// Nothing the confinement covers hides a folder the turn is granted with the access granted: an approved
// folder lies inside every folder it covers (the shared prefix's etc and var, under root the folders of /etc
// only root may read, such as /etc/ssl/private), and the turn's own folders inside the state directory's
// cover. No cover, and no other mount, goes over a granted folder once it is bound, and the agent writes in
// each. Nothing is added to /etc itself: every restricted turn that runs beside this test as root lists the
// folders there that it covers.
TEST_F(BubblewrapTest, NoCoverHidesAFolderTheTurnIsGranted) {
  if (::geteuid() != 0) GTEST_SKIP() << "the covered folders are the system's, which only root may add to";
  const std::string name = root_.filename().string();
  std::vector<fs::path> made;
  ExecutionPolicy p = policy();
  for (const auto& cover : detail::confinement_covers()) {
    if (!cover.folder) continue;
    const fs::path granted = cover.path / (name + "-granted");
    fs::create_directories(granted);
    made.push_back(granted);
    p.roots.push_back(granted);
  }
  ASSERT_GT(p.roots.size(), 1u) << "the confinement covers no folder here";
  auto call = bubblewrap_arguments(p, nullptr, {});
  std::vector<std::string> problems;
  if (!call) problems.push_back("arguments: " + call.error().text);
  const auto ops = call ? operations(call->args) : std::vector<std::string>{};
  std::vector<fs::path> granted;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!ops[i].starts_with("--bind-fd ")) continue;
    const fs::path grant = ops[i].substr(10);
    granted.push_back(grant);
    for (std::size_t later = i + 1; later < ops.size(); ++later) {
      const std::string& op = ops[later];
      const fs::path target = op.substr(op.rfind(' ') + 1);
      if (!op.starts_with("--dir ") && !op.starts_with("--remount-ro ") && detail::within(target, grant))
        problems.push_back(grant.string() + " is covered by " + op);
    }
  }
  for (const auto& root : p.roots)
    if (std::find(granted.begin(), granted.end(), root) == granted.end())
      problems.push_back(root.string() + " is not bound");
  if (call) *call = BubblewrapCall{};
  for (const auto& problem : problems) ADD_FAILURE() << problem;
  set_sandbox_exec_program_for_tests(fs::path(build::BUBBLEWRAP));
  if (problems.empty() && sandbox_trial().available) {
    std::string script;
    for (const auto& root : p.roots)
      script += "echo in > " + (root / "from-agent").string() + " && echo wrote " + root.string() + ";";
    const std::string out = run_call(p, {}, script);
    for (const auto& root : p.roots) EXPECT_THAT(out, HasSubstr("wrote " + root.string())) << out;
  }
  for (auto at = made.rbegin(); at != made.rend(); ++at) {
    std::error_code ec;
    fs::remove_all(*at, ec);
  }
}

}  // namespace
}  // namespace quillory::execution_policy
