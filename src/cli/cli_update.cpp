// Both paths share one record with the desktop's own check: every completed check writes the check time
// and the pending update, so every process shows the same release.
#include "cli/cli_update.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/datetime.h"
#include "base/text.h"
#include "cloud/updater.h"

namespace quillory::cli {
namespace {

constexpr std::array<std::string_view, 6> NETWORK_COMMANDS = {"status",  "start", "serve",
                                                              "restart", "login", "setup"};
constexpr auto DAY = std::chrono::seconds(86400);
constexpr auto NOTICE_LIMIT = std::chrono::seconds(2);

std::string downloads_base() {
  std::string base = updater::feed_base();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string feed_url() {
  return updater::current_platform_cli_feed_url(downloads_base());
}
std::string install_url() {
  return downloads_base() + "/install.sh";
}

std::optional<updater::PendingUpdate> newer_pending(const config::State& state) {
  if (state.pending_update && updater::version_is_newer(state.pending_update->version, PRODUCT_VERSION))
    return state.pending_update;
  return std::nullopt;
}

bool check_due(const config::State& state, datetime::Time now) {
  if (!state.last_update_check_at) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *state.last_update_check_at) >= DAY;
}

}  // namespace

bool may_network_update_check(Args args) {
  return !args.empty() && std::ranges::find(NETWORK_COMMANDS, args.front()) != NETWORK_COMMANDS.end();
}

void print_update_available(std::string_view prog, std::string_view running, std::string_view latest) {
  const std::string text =
      fmt::format("A new release of {} is available: {} → {}\n  Run `quillory update` to upgrade.\n", prog,
                  running, text::escaped(latest));
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void maybe_notify_cli_update(std::string_view prog, Args args) {
  // Only the plain file: the notice needs no token, and the token store costs every command a lookup.
  auto state = config::load_json_unlocked();
  if (!state) return;
  if (!state->auto_update_checks.value_or(true)) return;
  const datetime::Time now = datetime::now();
  if (!check_due(*state, now) || !may_network_update_check(args)) {
    if (auto p = newer_pending(*state)) print_update_available(prog, PRODUCT_VERSION, p->version);
    return;
  }
  // Commands started together would each find the check due and each ask the feed: the day's check is
  // claimed under the state's lock first, and a command that finds it taken shows what is stored.
  bool claimed = false;
  auto claim = config::update_file_only([&](config::State& s) {
    if (!s.auto_update_checks.value_or(true) || !check_due(s, now)) return;
    s.last_update_check_at = now;
    claimed = true;
  });
  if (claim && !claimed) {
    if (auto p = newer_pending(*claim)) print_update_available(prog, PRODUCT_VERSION, p->version);
    return;
  }
  // The limit bounds the whole request, connecting included, so nothing outlives the notice.
  auto checked = updater::check_remote(feed_url(), PRODUCT_VERSION, NOTICE_LIMIT);
  std::optional<updater::PendingUpdate> record;
  if (checked && std::holds_alternative<updater::PendingUpdate>(*checked)) {
    record = std::get<updater::PendingUpdate>(*checked);
  } else if (!checked) {
    // A failed check keeps an update found earlier; the time is recorded so the next try is a day away.
    record = newer_pending(*state);
  }
  if (record) print_update_available(prog, PRODUCT_VERSION, record->version);
  (void)config::record_update_check(record, now);
}

bool is_standalone_quillory_cli(std::string_view prog) {
  if (prog != "quillory" && prog != "quillory.exe") return false;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return false;
  if (auto canonical = std::filesystem::canonical(exe, ec); !ec) exe = canonical;
  const std::string name = exe.filename().string();
  if (name == "quillory-desktop" || name == "quillory-desktop.exe") return false;
  return exe.string().find("Quillory Desktop.app") == std::string::npos;
}

Result cmd_update(std::string_view prog, Args rest) {
  bool install = false;
  bool check_only = false;
  for (const std::string& word : rest) {
    if (word == "--yes" || word == "-y") {
      install = true;
    } else if (word == "--check-only") {
      check_only = true;
    } else {
      return std::unexpected("unknown update flag " + text::quoted(word));
    }
  }
  // Updates need no sign-in: the file alone, without the keyring.
  auto state = config::load_file_only();
  if (!state) return std::unexpected(state.error().text());
  const std::string feed = feed_url();
  out_line(fmt::format("feed: {}", feed));
  out_line(
      fmt::format("auto_update_notify: {}", state->auto_update_checks.value_or(true) ? "true" : "false"));

  auto checked = updater::check_remote(feed, PRODUCT_VERSION);
  if (!checked) return std::unexpected(checked.error().text());
  if (std::holds_alternative<updater::NoUpdate>(*checked)) {
    if (auto r = config::record_update_check(std::nullopt, datetime::now()); !r)
      return std::unexpected(r.error().text());
    out_line(fmt::format("up to date ({})", PRODUCT_VERSION));
    return {};
  }
  const auto pending = std::get<updater::PendingUpdate>(*checked);
  out_line(fmt::format("update available: {} → {}", PRODUCT_VERSION, pending.version));
  if (!pending.notes_url.empty()) out_line(fmt::format("notes: {}", pending.notes_url));
  if (auto r = config::record_update_check(pending, datetime::now()); !r)
    return std::unexpected(r.error().text());

  if (check_only) {
    out("check-only: not installing\n");
    return {};
  }
  if (!install) {
    out(fmt::format(
        "Re-run with --yes to download and replace this binary:\n  quillory update --yes\nOr reinstall:\n"
        "  curl -fsSL {} | bash\n",
        install_url()));
    return {};
  }
  if (!is_standalone_quillory_cli(prog))
    return std::unexpected(fmt::format(
        "self-update only applies to the standalone `quillory` CLI binary; install or upgrade with "
        "`curl -fsSL {} | bash`, or run: quillory update --yes",
        install_url()));
  auto installed = updater::apply_cli_update(pending);
  if (!installed) return std::unexpected(installed.error().text());
  out_line(fmt::format("updated to {} at {}", pending.version, installed->string()));
  out("You may need to re-run your command with the new binary.\n");
  (void)config::record_update_check(std::nullopt, datetime::now());
  return {};
}

}  // namespace quillory::cli
