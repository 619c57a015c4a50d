#include "desktop/gui/core_services.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <variant>

#include "build_config.h"
#include "cloud/updater.h"
#include "state/config.h"

namespace quillory::gui {
namespace {

// Failures are silent: the check is retried at the next start.
void check_desktop_feed(const CoreOptions& options) {
  auto state = config::load_file_only();
  if (!state || !state->auto_update_checks.value_or(true)) return;
  const std::string url = options.feed_url.empty() ? desktop_feed_url() : options.feed_url;
  const std::string running = updater::current_version();
  auto checked = updater::check_remote(url, running, options.feed_limit);
  if (!checked) return;
  std::optional<updater::PendingUpdate> pending;
  if (auto* found = std::get_if<updater::PendingUpdate>(&*checked)) {
    pending = *found;
    fmt::print(stderr, "update available: {} \u2192 {} (install is user-initiated)\n", running,
               found->version);
  }
  (void)config::record_update_check(std::move(pending), datetime::now());
}

}  // namespace

std::string service_down_reason(std::string_view error, std::string_view addr) {
  const std::string in_use = std::generic_category().message(EADDRINUSE);
  const auto colon = addr.rfind(':');
  if (error.starts_with("bind ") && error.ends_with(": " + in_use) && colon != std::string_view::npos)
    return fmt::format("port {} is in use", addr.substr(colon + 1));
  return std::string(error);
}

std::string desktop_feed_url() {
  return updater::feed_url(updater::feed_base(), build::OS_WORD, build::ARCH_WORD);
}

ipc::Hooks core_hooks(host::WorkerSlotPtr slot, std::function<void()> on_exit, const CoreOptions& options) {
  ipc::Hooks hooks = host::build_hooks(std::move(slot), std::move(on_exit), options.worker_ops);
  if (options.discover_options) hooks.discover_options = options.discover_options;
  return hooks;
}

std::expected<CoreServices, std::string> start_core_services(host::WorkerSlotPtr slot,
                                                             std::function<void()> on_exit,
                                                             const CoreOptions& options) {
  ipc::Hooks hooks = core_hooks(std::move(slot), std::move(on_exit), options);
  const std::string addr = ipc::resolve_addr();
  auto dir = config::dir();
  if (!dir) return std::unexpected(dir.error().text());
  auto lock = daemon::LockGuard::acquire(*dir, addr);
  if (!lock) return std::unexpected(lock.error().text());
  auto server = ipc::start(addr, hooks);
  if (!server) {
    lock->release_now();
    return std::unexpected(server.error());
  }
  // `stop` and a second instance find the service through the lock: it names the port really bound.
  if (auto recorded = daemon::republish_addr(*dir, server->bound_addr()); !recorded)
    fmt::print(stderr, "daemon: cannot record the bound address: {}\n", recorded.error().text());

  // Settings only, from the file: the keyring is not asked for what holds no secret.
  if (auto state = config::load_file_only()) {
    auto login_item = options.login_item ? options.login_item() : platform::default_open_at_login();
    if (login_item) (void)login_item->set(state->open_at_login.value_or(true), hooks.exe);
  }
  check_desktop_feed(options);
  fmt::print(stderr, "IPC listening on {}\n", server->url());
  std::fflush(stderr);
  return CoreServices{std::move(*server), std::move(hooks), std::move(*lock)};
}

}  // namespace quillory::gui
