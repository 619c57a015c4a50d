/*
 * Exercises the login items, the isolation check for the desktop home directory, XML escaping and
 * the host name lookup against a throwaway home directory. The Machine fixture points HOME into a
 * temp directory and clears the variables under test, so a test sets only what it is about. Login
 * items are driven through their common interface: set writes or removes a file, enabled reads the
 * state back, and the tests compare the file's exact text, mode and neighbours. The working
 * directory, environment and umask belong to the whole process, so whatever changes them has to
 * put them back.
 */
#include "state/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/test_support.h"

namespace quillory::platform {
namespace {

namespace fs = std::filesystem;

using test_support::mode_of;
using test_support::read_file;

// The temporary stream closes at the end of its statement, so the content is on file before the
// mode changes. Setting the mode explicitly makes it independent of the umask.
void write_file(const fs::path& path, std::string_view content, fs::perms perms = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, perms);
}

// Sorted because directory iteration has no defined order. Hidden entries are listed too, so an
// empty result for the home directory shows that not even a .config was created there.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A temp directory as HOME, with the variables this module reads cleared, all restored afterwards.
class Machine : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    home_ = root_ / "home";
    fs::create_directories(home_);
    env_.set("HOME", home_.string());
    for (const char* name : {"QUILLORY_DESKTOP_HOME", "XDG_CONFIG_HOME", "COMPUTERNAME", "HOSTNAME"})
      env_.unset(name);
    // Some tests move into root_, so the starting directory is kept for TearDown.
    cwd_ = fs::current_path();
  }
  // Runs before the fixture's members are destroyed, so the process has left the temp directory by
  // the time tmp_ goes.
  void TearDown() override { fs::current_path(cwd_); }
  // The mode 0755 matters: the tests hand these paths to set as programs that can be started.
  fs::path make_program(const std::string& name) {
    fs::path path = root_ / "bin" / name;
    fs::create_directories(path.parent_path());
    write_file(path, "#!/bin/sh\n", fs::perms(0755));
    return path;
  }

  test_support::TempDir tmp_{"quillory-platform"};
  test_support::EnvOverrides env_;
  // root_ is the temp directory itself and home_ lies one level below it, so a test can place
  // programs, links and state outside the home directory.
  fs::path root_, home_, cwd_;
};

// Checks that the path decides, not its spelling: blanks around the value, a trailing slash, dots
// and symlinks still mean the default directory, while a parent, a child or a name with the same
// prefix does not.
TEST_F(Machine, OnlyAnotherDirectoryThanTheDefaultIsIsolated) {
  const fs::path default_dir = home_ / ".quillory-desktop";
  struct Case {
    // nullopt unsets the variable, which is a different case from setting it to an empty string.
    std::optional<std::string> value;
    bool isolated;
  };
  // Checks two answers per case, the predicate and the type of login item chosen, because an
  // isolated home must get the stub and the default home must not.
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      env_.assign("QUILLORY_DESKTOP_HOME", c.value);
      EXPECT_EQ(is_isolated_desktop_home(), c.isolated) << c.value.value_or("(unset)");
      bool stub = dynamic_cast<StubOpenAtLogin*>(default_open_at_login().get()) != nullptr;
      EXPECT_EQ(stub, c.isolated) << c.value.value_or("(unset)");
    }
  };
  // The default directory does not exist yet.
  check({
      {std::nullopt, false},
      {"", false},
      {" \t ", false},
      {default_dir.string(), false},
      {default_dir.string() + "/", false},
      {"  " + default_dir.string() + "\n", false},
      {home_.string() + "//./.quillory-desktop", false},
      {(root_ / "other").string(), true},
      {root_.string(), true},
      {(default_dir / "nested").string(), true},
      {(home_ / ".quillory-desktop-2").string(), true},
  });

  // The second round needs the directory to exist, since a symlink to it can only be resolved
  // then. The working directory becomes root_, so the relative value "link" names the link made
  // here.
  fs::create_directories(default_dir);
  fs::create_symlink(default_dir, root_ / "link");
  fs::current_path(root_);
  check({
      {(root_ / "link").string(), false},
      {(home_ / "." / ".." / "home" / ".quillory-desktop").string(), false},
      {".quillory-desktop", true},  // relative to a working directory that is not the home
      {"link", false},
  });
}

// With XDG_CONFIG_HOME and QUILLORY_DESKTOP_HOME cleared by the fixture, the entry has to land
// under .config in the home directory.
TEST_F(Machine, DefaultLoginItemOnLinuxIsTheAutostartEntry) {
  auto item = default_open_at_login();
  auto* entry = dynamic_cast<XdgAutostart*>(item.get());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->entry_path(), home_ / ".config" / "autostart" / "app.quillory.desktop.desktop");
}

TEST(EscapeXml, ReplacesEachSpecialCharacterOnce) {
  EXPECT_EQ(escape_xml(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // An ampersand already in the input is escaped like any other, so "&lt;" gives "&amp;lt;". The
  // case above covers the reverse: the ampersand produced for "<" must not be escaped again.
  EXPECT_EQ(escape_xml("&lt;"), "&amp;lt;");
  EXPECT_EQ(escape_xml("plain/path"), "plain/path");
}

TEST_F(Machine, LaunchAgentStartsTheResolvedProgramAtLogin) {
  auto agent = DarwinLaunchAgent::create();
  ASSERT_TRUE(agent) << agent.error().text;
  const fs::path plist = home_ / "Library" / "LaunchAgents" / "app.quillory.desktop.plist";
  EXPECT_EQ(agent->plist_path(), plist);
  EXPECT_EQ(agent->enabled().value(), false);
  EXPECT_TRUE(agent->set(false, "")) << "disabling without a list";

  // The name holds an ampersand, angle brackets and an apostrophe, so the list is well-formed only
  // if the path is escaped. Enabling goes through a symlink, and the expected text names the
  // target in bin, not the link.
  const fs::path program = make_program("Q & <A>'s");
  fs::create_symlink(program, root_ / "quillory-link");
  ASSERT_TRUE(agent->set(true, (root_ / "quillory-link").string()));
  EXPECT_EQ(read_file(plist),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>app.quillory.desktop</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>" +
                root_.string() +
                "/bin/Q &amp; &lt;A&gt;&apos;s</string>\n"
                "    <string>--at-login</string>\n"
                "  </array>\n"
                "  <key>RunAtLoad</key>\n"
                "  <true/>\n"
                "  <key>KeepAlive</key>\n"
                "  <false/>\n"
                "  <key>ProcessType</key>\n"
                "  <string>Interactive</string>\n"
                "</dict>\n"
                "</plist>\n");
  // Nothing but the list may remain in the directory, such as a temporary file from writing it.
  EXPECT_EQ(names_in(plist.parent_path()), std::vector<std::string>{"app.quillory.desktop.plist"});
  EXPECT_EQ(agent->enabled().value(), true);
  // An extra check by a real XML parser where one is installed; without xmllint the exact
  // comparison above stands alone. The --nonet option keeps the parser from fetching the DTD.
  if (access("/usr/bin/xmllint", X_OK) == 0) {
    std::string command = "/usr/bin/xmllint --noout --nonet '" + plist.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << "not well-formed XML";
  }

  ASSERT_TRUE(agent->set(false, ""));
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_EQ(agent->enabled().value(), false);
}

TEST_F(Machine, LoginItemsRefuseAProgramTheyCannotStart) {
  // Both kinds are built directly with their directories, so the Launch Agent's checks run on
  // Linux as well.
  std::vector<std::shared_ptr<OpenAtLogin>> items = {std::make_shared<DarwinLaunchAgent>(home_),
                                                     std::make_shared<XdgAutostart>(home_ / ".config")};
  for (const auto& item : items) {
    auto empty = item->set(true, "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, Error::Kind::InvalidInput);
    EXPECT_EQ(empty.error().text, "exec path required to enable open-at-login");

    const std::string missing = (root_ / "gone" / "quillory").string();
    auto absent = item->set(true, missing);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind, Error::Kind::NotFound);
    EXPECT_EQ(absent.error().text, "exec path: " + missing);
    // A line break in the path must come back as a backslash and an "n", which keeps the error
    // text on one line.
    auto two_lines = item->set(true, missing + "\nsecond line");
    ASSERT_FALSE(two_lines);
    EXPECT_EQ(two_lines.error().text, "exec path: " + missing + "\\nsecond line");
    EXPECT_EQ(item->enabled().value(), false);
  }
  // Runs after both items have refused three paths each; even the parent directories must not have
  // been made.
  EXPECT_EQ(names_in(home_), std::vector<std::string>{}) << "nothing may be written";
}

TEST_F(Machine, AutostartEntryFollowsXdgConfigHome) {
  struct Case {
    std::optional<std::string> value;
    fs::path want;
  };
  // An empty or relative XDG_CONFIG_HOME counts as unset and falls back to .config in the home
  // directory; only the absolute path is followed.
  for (const auto& c :
       {Case{std::nullopt, home_ / ".config"}, Case{"", home_ / ".config"},
        Case{"relative/config", home_ / ".config"}, Case{(root_ / "xdg").string(), root_ / "xdg"}}) {
    env_.assign("XDG_CONFIG_HOME", c.value);
    auto entry = XdgAutostart::create();
    ASSERT_TRUE(entry) << entry.error().text;
    EXPECT_EQ(entry->entry_path(), c.want / "autostart" / "app.quillory.desktop.desktop")
        << c.value.value_or("(unset)");
  }
}

TEST_F(Machine, AutostartEntryIsPrivateAndQuotesTheProgram) {
  env_.set("XDG_CONFIG_HOME", (root_ / "xdg").string());
  auto entry = XdgAutostart::create();
  ASSERT_TRUE(entry);
  // Combines the characters that need care in an Exec line: double quote, dollar, backtick,
  // backslash, percent and space.
  const fs::path program = make_program(R"(my "app" $HOME `x` \ 100%)");
  // With the umask at 0 no mode bits are masked off, so the 0600 checked below must come from the
  // code that writes the entry.
  const mode_t old_umask = ::umask(0);
  auto enabled = entry->set(true, program.string());
  ::umask(old_umask);
  ASSERT_TRUE(enabled) << enabled.error().text;

  const fs::path file = root_ / "xdg" / "autostart" / "app.quillory.desktop.desktop";
  // Two layers of escaping show here. Quoting the argument puts a backslash before a quote,
  // dollar, backtick or backslash, and the string value then doubles each backslash: a quote ends
  // up behind two backslashes, and one backslash becomes four. A percent sign is doubled because a
  // single one starts a field code.
  EXPECT_EQ(read_file(file),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quillory\n"
            "Exec=\"" +
                root_.string() +
                R"(/bin/my \\"app\\" \\$HOME \\`x\\` \\\\ 100%%" --at-login)"
                "\n"
                "Terminal=false\n"
                "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{file.filename().string()});
  EXPECT_EQ(entry->enabled().value(), true);

  // Enabling again with another program replaces the entry.
  const fs::path plain = make_program("quillory-desktop");
  ASSERT_TRUE(entry->set(true, plain.string()));
  EXPECT_NE(read_file(file).find("Exec=\"" + plain.string() + "\" --at-login\n"), std::string::npos);

  ASSERT_TRUE(entry->set(false, ""));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(entry->set(false, "")) << "disabling twice";
}

TEST_F(Machine, StubMirrorsThePreferenceIntoTheStateDirectoryOnly) {
  // Neither level of this directory exists yet, so enabled must answer false without it and set
  // must create both.
  const fs::path state = root_ / "state" / "nested";
  env_.set("QUILLORY_DESKTOP_HOME", state.string());
  auto item = default_open_at_login();
  ASSERT_NE(dynamic_cast<StubOpenAtLogin*>(item.get()), nullptr);
  EXPECT_EQ(item->enabled().value(), false);

  const mode_t old_umask = ::umask(0);
  // The program need not exist here: the stub records the path as given, where the real login
  // items refuse a missing one.
  auto enabled = item->set(true, "/Applications/Quillory.app/Contents/MacOS/quillory-desktop");
  ::umask(old_umask);
  ASSERT_TRUE(enabled) << enabled.error().text;
  EXPECT_EQ(read_file(state / "open_at_login.stub"),
            "/Applications/Quillory.app/Contents/MacOS/quillory-desktop\n");
  EXPECT_EQ(mode_of(state / "open_at_login.stub"), 0600u);
  EXPECT_EQ(item->enabled().value(), true);
  EXPECT_EQ(default_open_at_login()->enabled().value(), true) << "a new stub learns it from the file";

  ASSERT_TRUE(item->set(false, ""));
  EXPECT_FALSE(fs::exists(state / "open_at_login.stub"));
  EXPECT_EQ(item->enabled().value(), false);
  EXPECT_EQ(default_open_at_login()->enabled().value(), false);

  EXPECT_EQ(names_in(home_), std::vector<std::string>{}) << "the user's login items are never touched";
}

TEST_F(Machine, StubWithoutAStateDirectoryOnlyRemembers) {
  StubOpenAtLogin stub;
  ASSERT_TRUE(stub.set(true, "/usr/bin/quillory-desktop"));
  EXPECT_EQ(stub.enabled().value(), true);
  // Without a state directory the preference lives in the one object, so a second stub starts out
  // disabled.
  EXPECT_EQ(StubOpenAtLogin().enabled().value(), false);
  EXPECT_EQ(names_in(home_), std::vector<std::string>{});
}

TEST_F(Machine, StubWritesIntoARelativeStateDirectoryAsGiven) {
  fs::current_path(root_);
  // The relative value is taken from the working directory, root_, so the file is expected in
  // root_/rel and not under the home directory.
  env_.set("QUILLORY_DESKTOP_HOME", "rel");
  StubOpenAtLogin stub;
  ASSERT_TRUE(stub.set(true, "q"));
  EXPECT_EQ(read_file(root_ / "rel" / "open_at_login.stub"), "q\n");
}

TEST_F(Machine, HostNameComesFromTheFirstSourceThatHasOne) {
  const fs::path file = root_ / "hostname";
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  // Exits with 3 after printing, which shows that the output counts despite a failing status and
  // that it is trimmed.
  write_file(bin / "prints-name", "#!/bin/sh\necho '  shim-host  '\nexit 3\n", fs::perms(0755));
  write_file(bin / "prints-binary", "#!/bin/sh\nprintf '\\377\\376'\n", fs::perms(0755));
  // exec turns the shell into the sleep, so the process that was started is the one that hangs,
  // with no child behind it.
  write_file(bin / "hangs", "#!/bin/sh\nexec sleep 30\n", fs::perms(0755));

  // An unset optional means the variable is unset or the file absent, so each case states exactly
  // which sources exist.
  struct Case {
    std::string name;
    std::optional<std::string> computername, hostname_env, file_content;
    std::string program;
    std::string want;
  };
  const std::string none = (bin / "missing").string();
  const std::vector<Case> cases = {
      {"COMPUTERNAME first", "pc", "env-host", " file-host ", none, "pc"},
      {"empty COMPUTERNAME skipped, HOSTNAME verbatim", "", "  env-host ", " file-host ", none,
       "  env-host "},
      {"file trimmed", std::nullopt, std::nullopt, "\n file-host \n", none, "file-host"},
      {"blank file skipped", std::nullopt, "", " \n", (bin / "prints-name").string(), "shim-host"},
      {"no file", std::nullopt, std::nullopt, std::nullopt, (bin / "prints-name").string(), "shim-host"},
      {"program output not UTF-8", std::nullopt, std::nullopt, std::nullopt, (bin / "prints-binary").string(),
       "unknown"},
      {"program missing", std::nullopt, std::nullopt, std::nullopt, none, "unknown"},
      {"program never ends", std::nullopt, std::nullopt, std::nullopt, (bin / "hangs").string(), "unknown"},
  };
  for (const auto& c : cases) {
    env_.assign("COMPUTERNAME", c.computername);
    env_.assign("HOSTNAME", c.hostname_env);
    // Removes the file left by the case before, or a case without file content would read the old
    // name.
    fs::remove(file);
    if (c.file_content) write_file(file, *c.file_content);
    // The short timeout ends the hanging program after 300 ms, so its case gives "unknown" without
    // waiting out the 30 seconds.
    HostnameSources sources{
        .hostname_file = file, .program = c.program, .program_timeout = std::chrono::milliseconds(300)};
    EXPECT_EQ(hostname_from(sources), c.want) << c.name;
  }
  env_.unset("COMPUTERNAME");
  env_.unset("HOSTNAME");
  // Uses the machine's real sources, whose answer varies, so only a non-empty name can be
  // required.
  EXPECT_FALSE(hostname().empty());
}

}  // namespace
}  // namespace quillory::platform
