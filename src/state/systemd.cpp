/*
 * Renders a systemd user unit, puts it in the user's unit directory and drives `systemctl --user`
 * for it. Installing runs render, write, reload, enable and optionally start, in that order;
 * removal runs disable and reload before the file goes. No state is held between calls: the
 * directory is worked out from the environment and `systemctl` is looked up on PATH each time.
 * Failures travel as Error values, and a missing `systemctl` leaves the file operations working.
 */
#include "state/systemd.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/fsutil.h"
#include "base/process.h"
#include "base/text.h"

namespace quillory::systemd {
namespace {

namespace fs = std::filesystem;

// The web address of the service, shown by `systemctl status` as the unit's documentation.
constexpr std::string_view DOCUMENTATION_URL = "https://quillory.com";

// systemctl talks to the user manager over D-Bus; a manager that does not answer must not hang the
// command line.
constexpr auto SYSTEMCTL_TIMEOUT = std::chrono::seconds(30);

// Kind is Other even for ENOENT; NotFound is kept for the missing home directory in user_unit_dir.
Error io_error(int error) {
  return {Error::Kind::Other, std::generic_category().message(error)};
}

// Whether the text holds a Unicode white-space character; invalid bytes are not white space.
bool has_white_space(std::string_view s) {
  // Decodes by hand, one character per turn. U+00A0 is the bytes c2 a0: the lead gives length 2,
  // c2 & 1f = 2, and (2 << 6) | 20 hex = a0 hex.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xe  ? 3
                         : (lead >> 3) == 0x1e ? 4
                                               : 0;
    // A stray continuation byte, a sequence cut off by the end or an invalid one is skipped by a
    // single byte, so a valid character right after it is still found.
    if (length == 0 || i + length > s.size() || !text::is_valid_utf8(s.substr(i, length))) {
      ++i;
      continue;
    }
    char32_t c = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    if (text::is_white_space(c)) return true;
    i += length;
  }
  return false;
}

// systemd expands "%" specifiers on the whole command line (variables only in the arguments, not in the
// program), and reads backslash escapes inside double quotes.
std::string exec_word(std::string_view exec_path) {
  // An empty path stays an empty word, not a pair of quotes.
  if (exec_path.empty()) return {};
  // A single quote forces quoting too, though inside double quotes it needs no backslash of its
  // own.
  const bool quote = has_white_space(exec_path) || exec_path.find_first_of("\"'\\") != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (char c : exec_path) {
    // Doubled with or without quotes, since quoting does not stop specifier expansion:
    // `/opt/100%/q` becomes `/opt/100%%/q`.
    if (c == '%') out += c;
    if (quote && (c == '"' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8).
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // The second byte decides: c2 85 is a C1 control, while c2 a0 is a no-break space, which
    // passes here and is quoted by exec_word.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& args) {
  return fmt::format("{}", fmt::join(args, " "));
}

std::string lossy_trimmed(std::string_view bytes) {
  return std::string(text::trim(text::to_valid_utf8(bytes)));
}

// Error texts are one line: systemctl's lines, each trimmed, joined by single blanks.
std::string one_line(std::string_view bytes) {
  // Must stay a named variable, because `rest` and `line` are views into it.
  const std::string valid = text::to_valid_utf8(bytes);
  std::string out;
  std::string_view rest = valid;
  while (!rest.empty()) {
    const auto end = rest.find_first_of("\r\n");
    const std::string_view line = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Also absorbs the empty piece between `\r` and `\n`, so a CRLF counts as one break and blank
    // lines add no extra blanks.
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

std::optional<fs::path> find_systemctl() {
  const char* path = std::getenv("PATH");
  auto found =
      process::find_program("systemctl", path ? std::optional<std::string_view>(path) : std::nullopt);
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace

std::expected<fs::path, Error> user_unit_dir() {
  // An unset, empty or non-UTF-8 value falls through to the home directory. Other values are used
  // as they stand, without trimming.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config && text::is_valid_utf8(config))
    return fs::path(config) / "systemd" / "user";
  auto home = fsutil::home_dir();
  if (!home) return std::unexpected(Error{Error::Kind::NotFound, "no home directory"});
  return *home / ".config" / "systemd" / "user";
}

std::expected<std::string, Error> render_user_unit(std::string_view exec_path, std::string_view addr) {
  // A line break would end ExecStart= and start a directive of the caller's choosing; no quoting helps.
  if (has_control_character(exec_path))
    return std::unexpected(
        Error{Error::Kind::Other, fmt::format("program path {} contains a control character; install the "
                                              "program under a path without one",
                                              text::quoted(exec_path))});
  if (has_control_character(addr))
    return std::unexpected(
        Error{Error::Kind::Other,
              fmt::format("listen address {} contains a control character", text::quoted(addr))});
  // Restart=on-failure brings the program back five seconds after a crash or error exit, but not
  // after a clean one. WantedBy is what `enable` acts on, so without it the unit would not start
  // with the user's session. An empty address becomes DEFAULT_ADDR.
  return fmt::format(
      "[Unit]\n"
      "Description=Quillory agent runtime\n"
      "Documentation={}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} start --addr {}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "NoNewPrivileges=true\n"
      "PrivateTmp=true\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      DOCUMENTATION_URL, exec_word(exec_path), addr.empty() ? DEFAULT_ADDR : addr);
}

std::expected<fs::path, Error> write_user_unit(std::string_view exec_path, std::string_view addr) {
  // Rendering comes before the directory is created, so a refused path or address leaves nothing
  // on disk.
  auto rendered = render_user_unit(exec_path, addr);
  if (!rendered) return std::unexpected(rendered.error());
  auto dir = user_unit_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // A directory that already exists is not an error.
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(Error{Error::Kind::Other, ec.message()});

  // The rendered text already ends in a line break and one more is added on writing, so the file
  // closes with an empty line.
  const fs::path unit = *dir / UNIT_NAME;
  // Written beside the unit under a unique name and renamed: systemd never sees half a unit, two installs
  // never share a temporary file, and a failed write leaves none behind.
  if (auto w = fsutil::replace_file(unit, *rendered + "\n",
                                    {.temp_stem = "." + std::string(UNIT_NAME), .mode = 0644});
      !w)
    return std::unexpected(Error{Error::Kind::Other, w.error().text});
  return unit;
}

std::expected<void, Error> remove_user_unit() {
  auto dir = user_unit_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path unit = *dir / UNIT_NAME;
  // ENOENT covers both a missing file and a missing directory, which makes removal repeatable.
  if (::unlink(unit.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error(errno));
  return {};
}

std::expected<std::string, Error> systemctl_user(const std::vector<std::string>& args) {
  auto program = find_systemctl();
  // Reported as an ordinary error, so callers for whom a missing `systemctl` is fine ask
  // systemctl_present first.
  if (!program) return std::unexpected(io_error(ENOENT));
  process::Command command{.program = program->string()};
  command.args.push_back("--user");
  command.args.insert(command.args.end(), args.begin(), args.end());
  auto ran = process::run(command, SYSTEMCTL_TIMEOUT);
  if (!ran) return std::unexpected(Error{Error::Kind::Other, ran.error().text});
  if (ran->timed_out)
    return std::unexpected(
        Error{Error::Kind::Other, fmt::format("systemctl --user {} timed out", joined(args))});
  // On a non-zero exit the standard output is dropped. `is-active` on a stopped unit prints
  // `inactive` there and exits with 3, so the caller gets the "failed" text unless standard error
  // says more.
  if (ran->status != 0) {
    std::string err = one_line(ran->err);
    if (err.empty()) err = fmt::format("systemctl --user {} failed", joined(args));
    return std::unexpected(Error{Error::Kind::Other, std::move(err)});
  }
  return lossy_trimmed(ran->out);
}

bool systemctl_present() {
  return find_systemctl().has_value();
}

bool unit_installed() {
  auto dir = user_unit_dir();
  std::error_code ec;
  // The error_code overload turns a failed lookup into false instead of an exception. Only the
  // file is checked, not whether the unit is enabled.
  return dir && fs::exists(*dir / UNIT_NAME, ec);
}

std::expected<fs::path, Error> install_and_enable(std::string_view exec_path, std::string_view addr,
                                                  bool start) {
  auto unit = write_user_unit(exec_path, addr);
  if (!unit) return unit;
  // Without `systemctl` the written file alone counts as a successful install.
  if (!systemctl_present()) return unit;
  (void)systemctl_user({"daemon-reload"});
  // Runs after the reload, so that the manager has read the new file. A failure here returns
  // before the start.
  if (auto enabled = systemctl_user({"enable", std::string(UNIT_NAME)}); !enabled)
    return std::unexpected(enabled.error());
  if (start) (void)systemctl_user({"start", std::string(UNIT_NAME)});
  return unit;
}

std::expected<void, Error> disable_and_remove() {
  // The file is removed last, because `disable --now` needs the unit to be there. The removal
  // happens whatever `systemctl` answered, and its result is the one returned.
  if (systemctl_present()) {
    (void)systemctl_user({"disable", "--now", std::string(UNIT_NAME)});
    (void)systemctl_user({"daemon-reload"});
  }
  return remove_user_unit();
}

std::vector<std::string> service_status_lines() {
  std::vector<std::string> lines;
  auto dir = user_unit_dir();
  lines.push_back(fmt::format("unit_file: {}", dir ? (*dir / UNIT_NAME).string() : std::string("(unknown)")));
  lines.push_back(fmt::format("unit_installed: {}", unit_installed()));
  if (!systemctl_present()) {
    lines.push_back("systemctl: not found (unit file only)");
    return lines;
  }
  // Each word serves as both verb and label: "active" runs `is-active` and yields a line starting
  // with `active: `. A non-zero exit takes the error form, so a stopped or disabled unit shows up
  // that way.
  for (std::string_view what : {"enabled", "active"}) {
    auto answer = systemctl_user({fmt::format("is-{}", what), std::string(UNIT_NAME)});
    lines.push_back(answer ? fmt::format("{}: {}", what, *answer)
                           : fmt::format("{}: error ({})", what, answer.error().text));
  }
  return lines;
}

}  // namespace quillory::systemd
