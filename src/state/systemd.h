// Running the local service headless under the user's systemd manager: the user unit
// `quillory-desktop.service`, which runs the program's `start` command, written into the user unit
// directory and enabled, started, disabled and queried through `systemctl --user`. Without systemctl the
// unit file is still written or removed, and the status says so.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::systemd {

struct Error {
  enum class Kind { NotFound, Other };
  Kind kind = Kind::Other;
  std::string text;  // one line
};

inline constexpr std::string_view UNIT_NAME = "quillory-desktop.service";
// The listen address written when the caller gives none.
inline constexpr std::string_view DEFAULT_ADDR = "127.0.0.1:17321";

// $XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user; NotFound "no home directory".
[[nodiscard]] std::expected<std::filesystem::path, Error> user_unit_dir();

// The unit text, always the same sixteen lines. The program is quoted when it contains white space or
// quoting characters, and "%" is doubled, so that systemd runs exactly that path. A program or address
// holding a control character is refused: a line break would add directives of its own.
[[nodiscard]] std::expected<std::string, Error> render_user_unit(std::string_view exec_path,
                                                                 std::string_view addr);

// Writes the unit (mode 0644) through a temp file and a rename; returns its path. Nothing is written
// when the unit is refused.
[[nodiscard]] std::expected<std::filesystem::path, Error> write_user_unit(std::string_view exec_path,
                                                                          std::string_view addr);
// A missing unit file is success.
[[nodiscard]] std::expected<void, Error> remove_user_unit();

// `systemctl --user ARGS...`: its trimmed standard output, or its trimmed standard error (or "systemctl
// --user ARGS failed" when that is empty) when it does not succeed.
[[nodiscard]] std::expected<std::string, Error> systemctl_user(const std::vector<std::string>& args);
// Whether PATH has an executable `systemctl`.
[[nodiscard]] bool systemctl_present();

[[nodiscard]] bool unit_installed();

// Writes the unit; with systemctl also reloads, enables (its failure is returned, the file stays) and,
// when asked, starts it. Reload and start failures are ignored.
[[nodiscard]] std::expected<std::filesystem::path, Error> install_and_enable(std::string_view exec_path,
                                                                             std::string_view addr,
                                                                             bool start);
// Disables and stops the unit (ignoring failures), reloads, then removes the file.
[[nodiscard]] std::expected<void, Error> disable_and_remove();

// "unit_file: {}", "unit_installed: {}", then "systemctl: not found (unit file only)" or
// "enabled: {}"/"enabled: error ({})" and "active: {}"/"active: error ({})".
[[nodiscard]] std::vector<std::string> service_status_lines();

}  // namespace quillory::systemd
