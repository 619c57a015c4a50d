/*
 * Checks the unit text, the file handling and the exact `systemctl` calls without touching the
 * real user manager. The fixture points HOME at a temporary directory, and a test picks a PATH
 * that holds either a recording shell script named `systemctl` or no such program. Expected units
 * are spelled out in full by unit_text, so a change to the template has to be made there as well.
 * The last test hands a rendered unit to the real `systemd-analyze` and is skipped where that
 * cannot work.
 */
#include "state/systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/test_support.h"

// POSIX leaves declaring this to the program; the last test copies the environment from it.
extern char** environ;

namespace quillory::systemd {
namespace {

namespace fs = std::filesystem;

using test_support::mode_of;
using test_support::read_file;

// The temporary stream is closed at the end of its statement, before the permissions are set. That
// matters for the shim, since Linux refuses to execute a file still open for writing. Setting the
// mode explicitly also makes it independent of the umask.
void write_file(const fs::path& path, std::string_view content, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, perms);
}

// Ends in a single line break, as render_user_unit does. Comparisons with the file on disk add
// another, because write_user_unit appends one.
std::string unit_text(std::string_view exec_start) {
  return "[Unit]\n"
         "Description=Quillory agent runtime\n"
         "Documentation=https://quillory.com\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         std::string(exec_start) +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "NoNewPrivileges=true\n"
         "PrivateTmp=true\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// HOME in a temp dir and PATH either with a recording systemctl first or with no systemctl at all.
class UserManager : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME is unset so that units land under `home_`. PATH is left alone here, and tests
  // that depend on `systemctl` choose it themselves. The script switches on `$2` because
  // systemctl_user puts `--user` first, and verbs it does not list, such as `daemon-reload` and
  // `disable`, succeed silently.
  void SetUp() override {
    root_ = tmp_.path();
    home_ = root_ / "home";
    fs::create_directories(home_);
    fs::create_directories(root_ / "empty-bin");
    env_.set("HOME", home_.string());
    env_.unset("XDG_CONFIG_HOME");
    // Not created here: the file appears with the first recorded call, so its absence proves that
    // the script never ran.
    log_ = root_ / "systemctl.log";
    // Behaves like systemctl for a unit that is enabled but not running, unless told otherwise by files
    // beside it; every call is recorded.
    write_file(
        root_ / "shim-bin" / "systemctl",
        "#!/bin/sh\n"
        "printf '%s\\n' \"$*\" >> '" +
            log_.string() +
            "'\n"
            "dir=$(dirname \"$0\")\n"
            "case \"$2\" in\n"
            "  is-enabled) if [ -e \"$dir/disabled\" ]; then echo disabled; exit 1; fi; echo enabled ;;\n"
            "  is-active) echo inactive; exit 3 ;;\n"
            "  enable) if [ -e \"$dir/enable-fails\" ]; then\n"
            "      echo '  Failed to enable unit: Access denied  ' >&2; exit 1; fi ;;\n"
            "  start) echo 'Job failed' >&2; exit 1 ;;\n"
            "  stop) printf 'Job failed.\\r\\n  See the log.  \\n\\n' >&2; exit 1 ;;\n"
            "  show-env) printf '  A=1\\n\\n' ;;\n"
            "esac\n"
            "exit 0\n",
        fs::perms(0755));
  }
  // The script's directory comes first to win over a real `systemctl`; the system directories must
  // follow because the script calls `dirname`.
  void with_shim() { env_.set("PATH", (root_ / "shim-bin").string() + ":/usr/bin:/bin"); }
  void without_systemctl() { env_.set("PATH", (root_ / "empty-bin").string()); }
  std::string calls() const { return read_file(log_); }
  fs::path unit_path() const { return home_ / ".config" / "systemd" / "user" / "quillory-desktop.service"; }

  test_support::TempDir tmp_{"quillory-systemd"};
  test_support::EnvOverrides env_;
  fs::path root_, home_, log_;
};

TEST_F(UserManager, UnitDirectoryFollowsXdgConfigHome) {
  struct Case {
    std::optional<std::string> value;
    fs::path want;
  };
  // The empty value has to act like the unset one, and the leading blank in the last case has to
  // survive into the path.
  for (const auto& c :
       {Case{std::nullopt, home_ / ".config/systemd/user"}, Case{"", home_ / ".config/systemd/user"},
        Case{"/srv/cfg", "/srv/cfg/systemd/user"}, Case{" /srv/cfg", " /srv/cfg/systemd/user"}}) {
    env_.assign("XDG_CONFIG_HOME", c.value);
    auto dir = user_unit_dir();
    ASSERT_TRUE(dir) << dir.error().text;
    EXPECT_EQ(*dir, c.want) << c.value.value_or("(unset)");
  }
}

// Needs no fixture, since rendering reads neither the environment nor the disk.
TEST(RenderUserUnit, QuotesOnlyWhatSystemdWouldSplitOrExpand) {
  struct Case {
    std::string_view exec, addr, exec_start;
  };
  // The no-break space checks that white space beyond ASCII is quoted. `$HOME` stays as it is
  // because systemd does not expand variables in the program. In the last case the blank and
  // quotes force quoting, `"` and `\` gain a backslash and the single quote does not. Empty
  // addresses show the default.
  for (auto [exec, addr, exec_start] : {
           Case{"/usr/bin/quillory-desktop", "127.0.0.1:17321",
                "/usr/bin/quillory-desktop start --addr 127.0.0.1:17321"},
           Case{"/opt/My App/quillory-desktop", "127.0.0.1:9",
                "\"/opt/My App/quillory-desktop\" start --addr 127.0.0.1:9"},
           Case{"/opt/nbsp\u00a0x", "", "\"/opt/nbsp\u00a0x\" start --addr 127.0.0.1:17321"},
           Case{"", "", " start --addr 127.0.0.1:17321"},
           Case{"/opt/100%/q$HOME", "", "/opt/100%%/q$HOME start --addr 127.0.0.1:17321"},
           Case{R"(/opt/it's "q"\x)", "", R"("/opt/it's \"q\"\\x" start --addr 127.0.0.1:17321)"},
       }) {
    EXPECT_EQ(render_user_unit(exec, addr).value_or("(refused)"), unit_text(exec_start)) << exec;
  }
}

// No `systemctl` is set up, because a refusal must return before one is looked for.
TEST_F(UserManager, RefusesControlCharactersThatWouldAddDirectives) {
  struct Case {
    std::string_view exec, addr, want;
  };
  // The wanted messages show the control characters escaped, which keeps the error on one line.
  // The NUL case passes its length, 11 characters of address plus the NUL and `x`, because a plain
  // literal would end at the NUL.
  for (auto [exec, addr, want] : {
           Case{"/opt/q\nExecStart=/bin/touch /tmp/pwned\n#", "",
                R"(program path "/opt/q\nExecStart=/bin/touch /tmp/pwned\n#" contains a control character; )"
                "install the program under a path without one"},
           Case{"/opt/q\rx", "",
                R"(program path "/opt/q\rx" contains a control character; )"
                "install the program under a path without one"},
           Case{"/opt/tab\there", "",
                R"(program path "/opt/tab\there" contains a control character; )"
                "install the program under a path without one"},
           Case{"/opt/c1\u0085x", "",
                R"(program path "/opt/c1\u{85}x" contains a control character; )"
                "install the program under a path without one"},
           Case{"/usr/bin/quillory-desktop", "127.0.0.1:1\n[Service]\nExecStartPre=/bin/true",
                R"(listen address "127.0.0.1:1\n[Service]\nExecStartPre=/bin/true" contains a control )"
                "character"},
           Case{"/usr/bin/quillory-desktop", std::string_view("127.0.0.1:1\0x", 13),
                R"(listen address "127.0.0.1:1\0x" contains a control character)"},
       }) {
    auto rendered = render_user_unit(exec, addr);
    ASSERT_FALSE(rendered) << *rendered;
    EXPECT_EQ(rendered.error().text, want);
    // The same text must come through the whole install path, not only from rendering.
    auto written = install_and_enable(exec, addr, true);
    ASSERT_FALSE(written) << exec;
    EXPECT_EQ(written.error().text, want);
  }
  // Even the unit directory is missing, which shows that rendering is checked before anything is
  // created.
  EXPECT_FALSE(fs::exists(unit_path().parent_path())) << "nothing is written";
  // A path with the next line's text but no line break is one ExecStart line like any other.
  auto plain = render_user_unit("/opt/q ExecStart=/bin/touch", "");
  ASSERT_TRUE(plain);
  // One line break for each of the sixteen lines; an injected directive would raise the count.
  EXPECT_EQ(std::count(plain->begin(), plain->end(), '\n'), 16);
}

TEST_F(UserManager, InstallWritesTheUnitThenReloadsEnablesAndStarts) {
  with_shim();
  auto installed = install_and_enable("/usr/bin/quillory-desktop", "127.0.0.1:17321", true);
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(*installed, unit_path());
  EXPECT_EQ(read_file(unit_path()),
            unit_text("/usr/bin/quillory-desktop start --addr 127.0.0.1:17321") + "\n");
  EXPECT_EQ(mode_of(unit_path()), 0644u);
  EXPECT_EQ(calls(),
            "--user daemon-reload\n"
            "--user enable quillory-desktop.service\n"
            "--user start quillory-desktop.service\n");  // its failure is ignored

  // Clears the record so that the second install's calls are compared alone.
  fs::remove(log_);
  // Installs over the existing file: the new text must replace the old, and `start` must be
  // missing from the calls.
  ASSERT_TRUE(install_and_enable("/opt/q", "127.0.0.1:1", false));
  EXPECT_EQ(read_file(unit_path()), unit_text("/opt/q start --addr 127.0.0.1:1") + "\n");
  EXPECT_EQ(calls(), "--user daemon-reload\n--user enable quillory-desktop.service\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(unit_path().parent_path()))
    names.push_back(entry.path().filename().string());
  // The temporary file used for the replacement must not remain beside the unit.
  EXPECT_EQ(names, std::vector<std::string>{"quillory-desktop.service"});
}

TEST_F(UserManager, FailedEnableFailsTheInstallButKeepsTheFile) {
  with_shim();
  // The script only tests whether this file exists, so its content does not matter.
  write_file(root_ / "shim-bin" / "enable-fails", "");
  auto installed = install_and_enable("/usr/bin/quillory-desktop", "", true);
  ASSERT_FALSE(installed);
  // The script prints this with blanks on both sides, so the match also covers trimming.
  EXPECT_EQ(installed.error().text, "Failed to enable unit: Access denied");
  EXPECT_TRUE(fs::exists(unit_path()));
  // A start was asked for, yet none is recorded: a failed enable ends the install first.
  EXPECT_EQ(calls(), "--user daemon-reload\n--user enable quillory-desktop.service\n");
}

TEST_F(UserManager, StatusLinesReportWhatSystemctlSays) {
  with_shim();
  const std::string unit_line = "unit_file: " + unit_path().string();
  // No unit has been written yet, but the script still answers `enabled`: the two lines come from
  // different sources, the disk and `systemctl`. `is-active` exits with 3 and writes nothing to
  // standard error, hence the fallback text.
  EXPECT_EQ(service_status_lines(),
            (std::vector<std::string>{
                unit_line, "unit_installed: false", "enabled: enabled",
                "active: error (systemctl --user is-active quillory-desktop.service failed)"}));

  ASSERT_TRUE(write_user_unit("/usr/bin/quillory-desktop", ""));
  // From here `is-enabled` prints `disabled` and exits with 1, which turns that line into the
  // error form too.
  write_file(root_ / "shim-bin" / "disabled", "");
  EXPECT_EQ(service_status_lines(),
            (std::vector<std::string>{
                unit_line, "unit_installed: true",
                "enabled: error (systemctl --user is-enabled quillory-desktop.service failed)",
                "active: error (systemctl --user is-active quillory-desktop.service failed)"}));
  // Two queries per status report and nothing else, so asking for the status changes nothing.
  EXPECT_EQ(calls(),
            "--user is-enabled quillory-desktop.service\n--user is-active quillory-desktop.service\n"
            "--user is-enabled quillory-desktop.service\n--user is-active quillory-desktop.service\n");
}

TEST_F(UserManager, SystemctlOutputAndErrorsAreTrimmed) {
  with_shim();
  EXPECT_EQ(systemctl_user({"show-env"}).value_or("?"), "A=1");
  auto failed = systemctl_user({"start", "x.service"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "Job failed");
  // Errors are one line however many systemctl printed.
  auto multi_line = systemctl_user({"stop", "x.service"});
  ASSERT_FALSE(multi_line);
  // The script sends `Job failed.\r\n  See the log.  \n\n`: split at each `\r` and `\n`, trimmed,
  // empty pieces dropped and the two left joined by one blank.
  EXPECT_EQ(multi_line.error().text, "Job failed. See the log.");
}

TEST_F(UserManager, UninstallDisablesThenRemoves) {
  with_shim();
  ASSERT_TRUE(write_user_unit("/usr/bin/quillory-desktop", ""));
  ASSERT_TRUE(disable_and_remove());
  EXPECT_FALSE(fs::exists(unit_path()));
  EXPECT_FALSE(unit_installed());
  EXPECT_EQ(calls(), "--user disable --now quillory-desktop.service\n--user daemon-reload\n");
  // The unit file is already gone, so this passes only while a missing file counts as success.
  EXPECT_TRUE(disable_and_remove()) << "nothing to remove";
}

TEST_F(UserManager, WithoutSystemctlOnlyTheFileIsManaged) {
  without_systemctl();
  EXPECT_FALSE(systemctl_present());
  auto installed = install_and_enable("/usr/bin/quillory-desktop", "", true);
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_TRUE(unit_installed());
  EXPECT_EQ(service_status_lines(),
            (std::vector<std::string>{"unit_file: " + unit_path().string(), "unit_installed: true",
                                      "systemctl: not found (unit file only)"}));
  // Called directly, it reports an error instead of skipping quietly as install_and_enable does.
  EXPECT_FALSE(systemctl_user({"is-active"}));
  ASSERT_TRUE(disable_and_remove());
  EXPECT_FALSE(fs::exists(unit_path()));
  EXPECT_FALSE(fs::exists(log_));
}

// systemd itself reads the unit: the program path must survive its quoting, specifier and variable rules
// and name the executable that exists.
TEST_F(UserManager, SystemdAcceptsTheRenderedUnit) {
  // The inherited PATH is used, as this test needs the real tool and not the script.
  const char* path_env = std::getenv("PATH");
  auto analyze =
      process::find_program("systemd-analyze", path_env ? std::optional<std::string_view>(path_env)
                                                        : std::optional<std::string_view>("/usr/bin:/bin"));
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";

  const fs::path runtime = root_ / "run";
  fs::create_directories(runtime);
  // A runtime directory is expected to be accessible to its owner alone.
  fs::permissions(runtime, fs::perms::owner_all);
  std::vector<std::pair<std::string, std::string>> env;
  // Splits at the first `=` only, so `A=b=c` gives the name `A` and the value `b=c`. The fixture's
  // HOME is part of the copy.
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq != std::string_view::npos) env.emplace_back(text.substr(0, eq), text.substr(eq + 1));
  }
  env.emplace_back("XDG_RUNTIME_DIR", runtime.string());  // the user manager it simulates needs one
  auto verify = [&](const fs::path& unit) {
    return process::run(
        {.program = analyze->string(), .args = {"--user", "verify", unit.string()}, .env = env},
        std::chrono::seconds(60));
  };

  // A plain unit that should pass anywhere. If it does not, the machine cannot run the check, and
  // the test is skipped instead of blaming the rendered unit.
  const fs::path control = root_ / "control" / "control.service";
  write_file(control, "[Unit]\nDescription=control\n\n[Service]\nExecStart=/bin/sh -c true\n");
  auto ran = verify(control);
  if (!ran || ran->timed_out || ran->status != 0)
    GTEST_SKIP() << "systemd-analyze cannot verify units here: " << (ran ? ran->err : ran.error().text);

  // Combines a blank, a percent sign and a dollar sign. The unit holds the path in double quotes
  // with `100%% q$x`, and systemd must read that back as this directory.
  const fs::path program = root_ / "My Apps" / "100% q$x" / "quillory-desktop";
  // The program has to exist and be executable, because verification looks for it.
  write_file(program, "#!/bin/sh\n", fs::perms(0755));
  const fs::path good = root_ / "good" / "quillory-desktop.service";
  write_file(good, render_user_unit(program.string(), "").value() + "\n");
  ran = verify(good);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, 0) << ran->err;
  // A warning can come with exit status 0, so the error output has to be empty too.
  EXPECT_EQ(ran->err, "");

  // ...and the check would notice a program it cannot find.
  const fs::path bad = root_ / "bad" / "quillory-desktop.service";
  write_file(bad, render_user_unit((root_ / "missing").string(), "").value() + "\n");
  ran = verify(bad);
  ASSERT_TRUE(ran);
  // Without this, a check that accepts every unit would let the assertions above pass for nothing.
  EXPECT_NE(ran->status, 0);
}

}  // namespace
}  // namespace quillory::systemd
