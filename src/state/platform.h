// What depends on the user's machine rather than on the state directory: starting the desktop program
// when the user logs in, and the machine's name for labels.
//
// The login item is one interface with a few implementations: a per-user LaunchAgent on macOS, an XDG
// autostart entry on Linux, and a stub for isolated state directories (tests, second profiles), which
// must never touch the user's real login items and only mirrors the preference into the state directory.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::platform {

struct Error {
  enum class Kind { NotFound, InvalidInput, Other };
  Kind kind = Kind::Other;
  std::string text;  // one line
};

// The login item's name, also the stem of its file names.
inline constexpr std::string_view LOGIN_ITEM_LABEL = "app.quillory.desktop";
// The argument that tells the program it was started by the login item.
inline constexpr std::string_view AT_LOGIN_ARG = "--at-login";

// Shared between threads through the handle `default_open_at_login` gives out.
class OpenAtLogin {
 public:
  virtual ~OpenAtLogin() = default;
  // Enabling needs the program to start (normally the running executable); disabling ignores it.
  [[nodiscard]] virtual std::expected<void, Error> set(bool enabled, std::string_view exec_path) = 0;
  [[nodiscard]] virtual std::expected<bool, Error> enabled() = 0;
};

// ~/Library/LaunchAgents/app.quillory.desktop.plist. Nothing loads it; it takes effect at the next login.
class DarwinLaunchAgent final : public OpenAtLogin {
 public:
  // NotFound "no home" without a home directory.
  [[nodiscard]] static std::expected<DarwinLaunchAgent, Error> create();
  explicit DarwinLaunchAgent(std::filesystem::path home);

  [[nodiscard]] std::filesystem::path plist_path() const;
  std::expected<void, Error> set(bool enabled, std::string_view exec_path) override;
  std::expected<bool, Error> enabled() override;

 private:
  std::filesystem::path home_;
  std::string label_;
};

// $XDG_CONFIG_HOME/autostart/app.quillory.desktop.desktop (~/.config when the variable is unset, empty or
// relative). Written whole and private; the session starts it at the next login.
class XdgAutostart final : public OpenAtLogin {
 public:
  // NotFound "no home" when neither XDG_CONFIG_HOME nor a home directory is known.
  [[nodiscard]] static std::expected<XdgAutostart, Error> create();
  explicit XdgAutostart(std::filesystem::path config_home);

  [[nodiscard]] std::filesystem::path entry_path() const;
  std::expected<void, Error> set(bool enabled, std::string_view exec_path) override;
  std::expected<bool, Error> enabled() override;

 private:
  std::filesystem::path config_home_;
};

// Remembers the flag for its own life and mirrors it as `open_at_login.stub` (the program path and a
// newline, 0600) in QUILLORY_DESKTOP_HOME, taken as given.
class StubOpenAtLogin final : public OpenAtLogin {
 public:
  std::expected<void, Error> set(bool enabled, std::string_view exec_path) override;
  std::expected<bool, Error> enabled() override;

 private:
  std::mutex mutex_;
  std::optional<bool> flag_;
};

// A new login item at every call: the stub for an isolated state directory or when the user has no home,
// otherwise the platform's own.
[[nodiscard]] std::shared_ptr<OpenAtLogin> default_open_at_login();

// Whether QUILLORY_DESKTOP_HOME (trimmed; blank counts as unset) names another directory than the
// default ~/.quillory-desktop, after resolving symbolic links where the paths exist.
[[nodiscard]] bool is_isolated_desktop_home();

// & < > " ' as XML entities.
[[nodiscard]] std::string escape_xml(std::string_view text);

// The property list that starts `program` (already resolved) with AT_LOGIN_ARG.
[[nodiscard]] std::string render_launch_agent(std::string_view label, std::string_view program);
// The desktop entry that starts `program` (already resolved) with AT_LOGIN_ARG.
[[nodiscard]] std::string render_autostart_entry(std::string_view program);

// Where the host name may come from, in order after COMPUTERNAME and HOSTNAME.
struct HostnameSources {
  std::filesystem::path hostname_file = "/etc/hostname";
  std::string program = "hostname";  // run without arguments, found on PATH
  std::chrono::milliseconds program_timeout{2000};
};

// The machine's name for labels; never empty ("unknown" at worst).
[[nodiscard]] std::string hostname();
[[nodiscard]] std::string hostname_from(const HostnameSources& sources);

}  // namespace quillory::platform
