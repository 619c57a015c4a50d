// The preferences kept in the state file (config get/set) and the systemd user unit (service).
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "base/text.h"
#include "cli/cli.h"
#include "state/auth_base_url.h"
#include "state/platform.h"
#include "state/systemd.h"

namespace quillory::cli {
namespace {

constexpr std::string_view CONFIG_USAGE = "usage: quillory config [get|set KEY=VALUE ...]";
constexpr std::string_view SERVICE_USAGE = "usage: quillory service install|uninstall|status [--start]";

Result config_get() {
  // Only the file: showing preferences needs no tokens, so the credential store is not opened.
  auto state = config::load_json_unlocked();
  if (!state) return std::unexpected(state.error().text());
  std::string roots;
  for (const auto& root : state->default_workspace_roots) roots += (roots.empty() ? "" : ":") + root;
  out("base_url=" + text::escaped(state->base_url) + "\n");
  out("open_at_login=" + yes_no(state->open_at_login.value_or(true)) + "\n");
  out("auto_update=" + yes_no(state->auto_update_checks.value_or(true)) + "\n");
  out("discovery=" + yes_no(state->discovery_enabled) + "\n");
  out("allow_full_user_agent=" + yes_no(state->allow_full_user_agent) + "\n");
  out("prefer_os_sandbox=" + yes_no(state->prefer_os_sandbox) + "\n");
  // The file may have been edited by hand: what it holds is shown, never obeyed by the terminal.
  out("default_workspace_roots=" + (roots.empty() ? "-" : text::escaped(roots)) + "\n");
  out("runtime_id=" + (state->runtime_id.empty() ? "-" : text::escaped(state->runtime_id)) + "\n");
  out("pending_update=" + (state->pending_update ? text::escaped(state->pending_update->version) : "-") +
      "\n");
  end_without_teardown();
  return {};
}

std::expected<std::vector<std::string>, std::string> parse_roots(std::string_view value) {
  std::vector<std::string> roots;
  value = text::trim(value);
  while (!value.empty()) {
    const auto colon = value.find(':');
    std::string_view piece = text::trim(value.substr(0, colon));
    value = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    if (piece.empty()) continue;
    const std::filesystem::path entry(piece);
    const std::string shown(piece);
    if (!entry.is_absolute())
      return std::unexpected("default_workspace_roots entry must be an absolute path: " + shown);
    for (const auto& part : entry)
      if (part == "..") return std::unexpected("default_workspace_roots must not contain ..: " + shown);
    std::error_code ec;
    if (!std::filesystem::is_directory(entry, ec))
      return std::unexpected("default_workspace_roots entry is not a directory: " + shown);
    auto canonical = std::filesystem::canonical(entry, ec);
    if (ec) return std::unexpected("default_workspace_roots canonicalize " + shown + ": " + ec.message());
    roots.push_back(text::to_valid_utf8(canonical.native()));
  }
  return roots;
}

// The checked values of one `config set`; a key given twice keeps its last value.
struct Changes {
  std::optional<std::string> base_url;
  std::optional<bool> open_at_login, auto_update, discovery, allow_full_user_agent, prefer_os_sandbox;
  std::optional<std::vector<std::string>> roots;

  [[nodiscard]] bool touches_state_file() const {
    return open_at_login || auto_update || discovery || allow_full_user_agent || prefer_os_sandbox || roots;
  }
};

Result check_pair(const std::string& pair, Changes& changes) {
  const auto eq = pair.find('=');
  if (eq == std::string::npos) return std::unexpected("expected KEY=VALUE, got " + text::quoted(pair));
  const std::string key = pair.substr(0, eq);
  const std::string value = pair.substr(eq + 1);
  auto flag = [&](std::optional<bool>& slot) -> Result {
    auto parsed = parse_bool(value);
    if (!parsed) return std::unexpected(parsed.error());
    slot = *parsed;
    return {};
  };
  if (key == "base_url") {
    if (auto refused = auth::validate_base_url(value, false)) return std::unexpected(*refused);
    changes.base_url = value;
    return {};
  }
  if (key == "open_at_login") return flag(changes.open_at_login);
  if (key == "auto_update" || key == "auto_update_checks") return flag(changes.auto_update);
  if (key == "discovery" || key == "discovery_enabled") return flag(changes.discovery);
  if (key == "allow_full_user_agent") return flag(changes.allow_full_user_agent);
  if (key == "prefer_os_sandbox") return flag(changes.prefer_os_sandbox);
  if (key == "default_workspace_roots") {
    auto roots = parse_roots(value);
    if (!roots) return std::unexpected(roots.error());
    changes.roots = std::move(*roots);
    return {};
  }
  return std::unexpected("unknown config key " + text::quoted(key));
}

std::string_view trimmed_base(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

Result config_set(const Program& program, Args pairs) {
  if (pairs.empty()) return std::unexpected("usage: quillory config set KEY=VALUE ...");
  Changes changes;
  for (const auto& pair : pairs)
    if (auto checked = check_pair(pair, changes); !checked) return checked;

  // Another cloud ends the sign-in, whose tokens live in the keyring: that change goes first, so that a
  // keyring that cannot be asked (locked, missing) refuses the command before anything else changed. The
  // same cloud again needs no token, and the keyring is not asked.
  std::optional<std::string> same_base;
  if (changes.base_url) {
    auto stored = config::load_file_only();
    if (!stored) return std::unexpected(stored.error().text());
    const std::string_view wanted = trimmed_base(*changes.base_url);
    if (wanted == trimmed_base(stored->base_url))
      same_base = std::string(wanted);
    else if (auto set = config::set_base_url(*changes.base_url); !set)
      return std::unexpected(set.error().text());
  }

  // The login item starts the program with "--at-login", which only `quillory-desktop` understands; the
  // standalone program keeps the preference for it and leaves the item alone.
  if (changes.open_at_login && program.applies_login_item) {
    const std::string exe = current_exe().value_or("");
    if (auto set = platform::default_open_at_login()->set(*changes.open_at_login, exe); !set)
      return std::unexpected(set.error().text);
  }
  if (changes.touches_state_file() || same_base) {
    auto updated = config::update_file_only([&](config::State& s) {
      if (same_base) {
        s.base_url = *same_base;
        s.resource = *same_base + "/mcp";
      }
      if (changes.open_at_login) s.open_at_login = *changes.open_at_login;
      if (changes.auto_update) s.auto_update_checks = *changes.auto_update;
      if (changes.discovery) s.discovery_enabled = *changes.discovery;
      if (changes.allow_full_user_agent) s.allow_full_user_agent = *changes.allow_full_user_agent;
      if (changes.prefer_os_sandbox) s.prefer_os_sandbox = *changes.prefer_os_sandbox;
      if (changes.roots) s.default_workspace_roots = *changes.roots;
    });
    if (!updated) return std::unexpected(updated.error().text());
  }
  out("ok\n");
  return {};
}

// A setting, not a token: the keyring is not asked, so that a locked one cannot stop the command halfway.
Result record_open_at_login(bool value) {
  auto updated = config::update_file_only([&](config::State& s) { s.open_at_login = value; });
  if (!updated) return std::unexpected(updated.error().text());
  return {};
}

}  // namespace

std::expected<bool, std::string> parse_bool(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return true;
  if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return false;
  return std::unexpected("invalid bool " + text::quoted(lower));
}

Result cmd_config(const Program& program, Args rest) {
  if (rest.empty()) return std::unexpected(std::string(CONFIG_USAGE));
  if (rest.front() == "get") {
    // Read-only: a plain word after it changes nothing and is let pass.
    if (auto checked = check_no_flags("config get", rest.subspan(1)); !checked) return checked;
    return config_get();
  }
  if (rest.front() == "set") return config_set(program, rest.subspan(1));
  return std::unexpected(std::string(CONFIG_USAGE));
}

Result cmd_service(Args rest) {
  if (rest.empty()) return std::unexpected(std::string(SERVICE_USAGE));
  const std::string& sub = rest.front();
  if (sub == "install") {
    if (auto checked = check_words("service install", rest.subspan(1), {"--start"}); !checked) return checked;
    const bool start = std::ranges::find(rest, "--start") != rest.end();
    auto exe = current_exe();
    if (!exe) return std::unexpected(exe.error());
    auto unit = systemd::install_and_enable(*exe, systemd::DEFAULT_ADDR, false);
    if (!unit) return std::unexpected(unit.error().text);
    out("installed " + text::escaped(unit->string()) + "\n");
    const bool systemctl = systemd::systemctl_present();
    if (!systemctl) {
      out("systemctl not found; unit file written only\n");
    } else {
      out("enabled via systemctl --user\n");
    }
    if (auto recorded = record_open_at_login(true); !recorded) return recorded;
    if (!start || !systemctl) return {};
    // Without a user manager (a plain SSH login, a container) systemctl cannot start anything; the unit
    // stays enabled for the next time one runs.
    if (auto started = systemd::systemctl_user({"start", std::string(systemd::UNIT_NAME)}); !started)
      return std::unexpected(fmt::format(
          "installed and enabled, but systemctl --user start {} failed: {} (the service starts with your "
          "systemd user manager; where none runs, `loginctl enable-linger $USER` starts one)",
          systemd::UNIT_NAME, started.error().text));
    out("started (systemctl --user start " + std::string(systemd::UNIT_NAME) + ")\n");
    return {};
  }
  if (sub == "uninstall") {
    if (auto checked = check_words("service uninstall", rest.subspan(1)); !checked) return checked;
    if (auto removed = systemd::disable_and_remove(); !removed) return std::unexpected(removed.error().text);
    if (auto recorded = record_open_at_login(false); !recorded) return recorded;
    out("service uninstalled\n");
    return {};
  }
  if (sub == "status") {
    // Read-only: a plain word after it changes nothing and is let pass.
    if (auto checked = check_no_flags("service status", rest.subspan(1)); !checked) return checked;
    for (const auto& line : systemd::service_status_lines()) out(text::escaped(line) + "\n");
    return {};
  }
  return std::unexpected("unknown service subcommand " + text::quoted(sub) + " (install|uninstall|status)");
}

}  // namespace quillory::cli
