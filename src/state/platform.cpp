/*
 * Turns starting the program at login on and off, and finds a name for the machine.
 * default_open_at_login chooses between the platform's own login item and a stub. The two native
 * kinds work alike: enabling resolves the program, makes the directory, renders the text and
 * replaces the file whole, while disabling removes the file. For them, enabled means that the file
 * exists, whatever it contains. The stub keeps a flag under a mutex and mirrors it to a file,
 * which answers for an object that was never set. The host name is the first usable one from a
 * fixed order of sources.
 */
#include "state/platform.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/fsutil.h"
#include "base/process.h"
#include "base/text.h"

namespace quillory::platform {
namespace {

namespace fs = std::filesystem;

Error io_error(int error) {
  return {Error::Kind::Other, std::generic_category().message(error)};
}

// An environment variable that is set and valid UTF-8, as it is.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing comes back as an empty string, not nullopt, so callers that care
  // must check for it.
  if (!value || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Creates the directory and missing parents; new ones are private, existing ones keep their modes (a
// user's ~/.config or ~/Library is theirs to set).
std::expected<void, Error> make_dirs(const fs::path& dir) {
  // Grows the path one component at a time: "/a/b" tries "/", then "/a", then "/a/b". A trailing
  // separator gives an empty last component, which is skipped.
  fs::path prefix;
  for (const auto& part : dir) {
    if (part.empty()) continue;
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(io_error(errno));
  }
  std::error_code ec;
  // mkdir reports EEXIST for a plain file as well, so the loop can end well without a directory. A
  // symbolic link to a directory passes, because is_directory follows it. An empty path makes
  // nothing and fails here.
  if (!fs::is_directory(dir, ec)) return std::unexpected(io_error(ENOTDIR));
  return {};
}

// The program a login item starts: the canonical path when there is one (so a moved symbolic link does
// not break the item), else the path as given when it exists.
std::expected<std::string, Error> resolve_program(std::string_view exec_path) {
  if (exec_path.empty())
    return std::unexpected(Error{Error::Kind::InvalidInput, "exec path required to enable open-at-login"});
  // The error_code overloads report failures here instead of throwing.
  std::error_code ec;
  const fs::path given(exec_path);
  fs::path canonical = fs::canonical(given, ec);
  if (!ec && fs::exists(canonical, ec)) return text::to_valid_utf8(canonical.native());
  if (fs::exists(given, ec)) return std::string(exec_path);
  // Escaping keeps an odd path from breaking the one-line error text.
  return std::unexpected(
      Error{Error::Kind::NotFound, fmt::format("exec path: {}", text::escaped(exec_path))});
}

std::expected<void, Error> remove_file(const fs::path& path) {
  // A file that is already gone counts as removed, so disabling twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error(errno));
  return {};
}

bool exists_at_all(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link at the path still counts as existing.
  // Any failure counts as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

// The path's components as the comparison of two directories sees them: repeated separators, a trailing
// separator and "." inside the path do not make a difference.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& part : path) {
    const std::string& name = part.native();
    // "/a//b/./c/" gives "/", "a", "b", "c". A leading "." is kept, so "./x" and "x" differ, and
    // ".." is not resolved here.
    if (name.empty() || (name == "." && !first)) continue;
    out.push_back(name);
    first = false;
  }
  return out;
}

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  // canonical fails for a path that does not exist, which is then compared as it was written.
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// The desktop entry's rules for one Exec argument: quoted, with " ` $ \ escaped inside the quotes, "%"
// doubled so it is not a field code; then the general escapes of a string value, which the reader undoes
// first (hence a backslash ends up written four times).
std::string exec_argument(std::string_view arg) {
  // The first pass applies the quoting rules: a$b becomes "a\$b" and 50% becomes "50%%", quotes
  // included.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // The second pass must see the backslashes the first one added: "a\$b" becomes "a\\$b". One
  // backslash in the argument is two after the first pass and four after this one.
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string escape_xml(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  // A single pass over the input, so the & of an inserted entity is not escaped again: a<b&c
  // becomes a&lt;b&amp;c.
  for (char c : input) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Only `program` is escaped; `label` goes in as it is and must hold no XML special characters. The
// program and its argument are separate array entries, so spaces in the path need no quoting.
std::string render_launch_agent(std::string_view label, std::string_view program) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>{}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>{}</string>\n"
      "    <string>{}</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <false/>\n"
      "  <key>ProcessType</key>\n"
      "  <string>Interactive</string>\n"
      "</dict>\n"
      "</plist>\n",
      label, escape_xml(program), AT_LOGIN_ARG);
}

// Exec is one line that the reader splits into arguments, so the program has to be quoted by
// exec_argument. AT_LOGIN_ARG has no character that needs it.
std::string render_autostart_entry(std::string_view program) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quillory\n"
      "Exec={} {}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec_argument(program), AT_LOGIN_ARG);
}

// --- LaunchAgent ---

std::expected<DarwinLaunchAgent, Error> DarwinLaunchAgent::create() {
  auto home = fsutil::home_dir();
  if (!home) return std::unexpected(Error{Error::Kind::NotFound, "no home"});
  return DarwinLaunchAgent(*home);
}

DarwinLaunchAgent::DarwinLaunchAgent(fs::path home) : home_(std::move(home)), label_(LOGIN_ITEM_LABEL) {}

fs::path DarwinLaunchAgent::plist_path() const {
  return home_ / "Library" / "LaunchAgents" / fmt::format("{}.plist", label_);
}

std::expected<void, Error> DarwinLaunchAgent::set(bool enabled, std::string_view exec_path) {
  const fs::path path = plist_path();
  if (!enabled) return remove_file(path);
  // Resolved before anything is created, so a bad program path leaves no directory behind and an
  // existing item unchanged.
  auto program = resolve_program(exec_path);
  if (!program) return std::unexpected(program.error());
  if (auto made = make_dirs(path.parent_path()); !made) return made;
  // Replaced whole, so launchd never finds a half-written list at login.
  auto written = fsutil::replace_file(path, render_launch_agent(label_, *program),
                                      {.temp_stem = "." + label_, .mode = 0644, .sync = true});
  if (!written) return std::unexpected(Error{Error::Kind::Other, written.error().text});
  return {};
}

std::expected<bool, Error> DarwinLaunchAgent::enabled() {
  return exists_at_all(plist_path());
}

// --- XDG autostart ---

std::expected<XdgAutostart, Error> XdgAutostart::create() {
  // Relative values are invalid by the base directory rules and ignored.
  if (auto config = env_text("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute())
    return XdgAutostart(*config);
  // Reached when XDG_CONFIG_HOME is unset, empty, relative or not valid UTF-8.
  auto home = fsutil::home_dir();
  if (!home) return std::unexpected(Error{Error::Kind::NotFound, "no home"});
  return XdgAutostart(*home / ".config");
}

XdgAutostart::XdgAutostart(fs::path config_home) : config_home_(std::move(config_home)) {}

fs::path XdgAutostart::entry_path() const {
  return config_home_ / "autostart" / fmt::format("{}.desktop", LOGIN_ITEM_LABEL);
}

std::expected<void, Error> XdgAutostart::set(bool enabled, std::string_view exec_path) {
  const fs::path path = entry_path();
  if (!enabled) return remove_file(path);
  // The same order as for the LaunchAgent: a program that cannot be resolved fails before the disk
  // is touched.
  auto program = resolve_program(exec_path);
  if (!program) return std::unexpected(program.error());
  if (auto made = make_dirs(path.parent_path()); !made) return made;
  auto written =
      fsutil::replace_file(path, render_autostart_entry(*program),
                           {.temp_stem = fmt::format(".{}", LOGIN_ITEM_LABEL), .mode = 0600, .sync = true});
  if (!written) return std::unexpected(Error{Error::Kind::Other, written.error().text});
  return {};
}

std::expected<bool, Error> XdgAutostart::enabled() {
  return exists_at_all(entry_path());
}

// --- stub ---

std::expected<void, Error> StubOpenAtLogin::set(bool enabled, std::string_view exec_path) {
  {
    // Guards the flag alone; the file work below runs without the mutex. The flag is set first, so
    // this object remembers the choice even with no directory to mirror it to.
    std::lock_guard lock(mutex_);
    flag_ = enabled;
  }
  auto home = env_text("QUILLORY_DESKTOP_HOME");
  if (!home) return {};
  const fs::path dir(*home);
  // The result is dropped because the open below fails too when the directory is missing, and
  // reports that.
  if (!dir.empty()) (void)make_dirs(dir);
  const fs::path path = dir / "open_at_login.stub";
  if (!enabled) {
    ::unlink(path.c_str());
    return {};
  }
  // Private from its creation on, whatever the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error(errno));
  std::string content = std::string(exec_path) + "\n";
  std::string_view rest = content;
  int error = 0;
  // A write may take only part of the text: if 8 of 20 bytes go out, the next round sends the
  // other 12. An interrupted write is tried again with the same bytes.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, since the close below may change errno.
      error = errno;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report a write failure of its own; it counts only when no earlier error is known, so
  // the first cause is the one returned.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return std::unexpected(io_error(error));
  ::chmod(path.c_str(), 0600);  // ignored: the file was created 0600 and may only have been truncated
  return {};
}

std::expected<bool, Error> StubOpenAtLogin::enabled() {
  {
    std::lock_guard lock(mutex_);
    // Once set was called on this object its flag decides; before that, the stub file left by an
    // earlier object or process does.
    if (flag_) return *flag_;
  }
  auto home = env_text("QUILLORY_DESKTOP_HOME");
  if (!home) return false;
  return exists_at_all(fs::path(*home) / "open_at_login.stub");
}

// --- choice ---

bool is_isolated_desktop_home() {
  auto value = env_text("QUILLORY_DESKTOP_HOME");
  if (!value) return false;
  std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return false;
  auto home = fsutil::home_dir();
  // Without a known home the default is relative to the working directory.
  const fs::path default_dir = home ? *home / ".quillory-desktop" : fs::path(".quillory-desktop");
  // Both sides are treated alike. Where the directory does not exist yet, comparing components
  // still makes a trailing separator harmless.
  return components(canonical_or_same(fs::path(trimmed))) != components(canonical_or_same(default_dir));
}

std::shared_ptr<OpenAtLogin> default_open_at_login() {
  // Checked before any native item is made, so an isolated directory cannot reach the user's real
  // login items.
  if (is_isolated_desktop_home()) return std::make_shared<StubOpenAtLogin>();
#ifdef __APPLE__
  auto native = DarwinLaunchAgent::create();
  if (native) return std::make_shared<DarwinLaunchAgent>(std::move(*native));
#else
  auto native = XdgAutostart::create();
  if (native) return std::make_shared<XdgAutostart>(std::move(*native));
#endif
  // Reached when create() found no home directory to put the native file in.
  return std::make_shared<StubOpenAtLogin>();
}

// --- host name ---

std::string hostname() {
  return hostname_from(HostnameSources{});
}

std::string hostname_from(const HostnameSources& sources) {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    // Returned untrimmed, unlike the names from the file and the program, whose final newline has
    // to go.
    if (auto value = env_text(name); value && !value->empty()) return *value;
  }
  // Two layers are tested: that the read succeeded and that it gave content. A file that is blank
  // or not valid UTF-8 falls through to the program.
  if (auto content = fsutil::read_file(sources.hostname_file, 64 * 1024); content && *content) {
    if (text::is_valid_utf8(**content)) {
      std::string_view name = text::trim(**content);
      if (!name.empty()) return std::string(name);
    }
  }
  // With null input the program cannot wait for someone to type, and its error output is
  // discarded.
  process::Command command{
      .program = sources.program, .in = process::Stdio::Null, .err = process::Stdio::Null};
  // Output from a run that timed out is ignored, as it may be cut short. The exit status is not
  // looked at; a usable name is enough.
  if (auto ran = process::run(command, sources.program_timeout); ran && !ran->timed_out) {
    if (text::is_valid_utf8(ran->out)) {
      std::string_view name = text::trim(ran->out);
      if (!name.empty()) return std::string(name);
    }
  }
  return "unknown";
}

}  // namespace quillory::platform
