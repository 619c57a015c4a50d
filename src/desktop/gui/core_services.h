// The core services the desktop process runs before its window shell exists: the host hooks, the
// single-instance lock `daemon.lock`, and the loopback service. Once those run it also applies the
// open-at-login preference, checks the desktop release feed once (never installing anything) and
// announces where the service listens.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/discover.h"
#include "service/host.h"
#include "service/ipc.h"
#include "state/daemon.h"
#include "state/platform.h"

namespace quillory::gui {

struct CoreServices {
  std::optional<ipc::Server> server;  // absent when the core services failed
  ipc::Hooks hooks;                   // as built, without the defaults the service fills into its copy
  std::optional<daemon::LockGuard> lock;
};

// What tests replace; the defaults are the process's own.
struct CoreOptions {
  std::string feed_url;  // empty: the build's desktop feed for this platform
  std::chrono::milliseconds feed_limit{15000};
  host::WorkerOps worker_ops = host::task_worker_ops();
  // Empty: the platform's login item.
  std::function<std::shared_ptr<platform::OpenAtLogin>()> login_item;
  // Empty: the host's probe of the agent software on this machine.
  std::function<discover::Options()> discover_options;
};

// The host hooks of the desktop process: the quit hook ends with `on_exit`.
[[nodiscard]] ipc::Hooks core_hooks(host::WorkerSlotPtr slot, std::function<void()> on_exit,
                                    const CoreOptions& options);

// The desktop feed of this build's platform.
[[nodiscard]] std::string desktop_feed_url();

// Why the local service at `addr` did not start, in the tray's words: "port {} is in use" when another
// program (or another user's tray) has the port, else the start's own error.
[[nodiscard]] std::string service_down_reason(std::string_view error, std::string_view addr);

// `on_exit` is the exit callback the quit hook ends with. The error is one line ("no home directory",
// "daemon already running (pid {} on {})", "bind {}: {}", ...); a failing start never leaves this
// process's `daemon.lock` behind.
[[nodiscard]] std::expected<CoreServices, std::string> start_core_services(host::WorkerSlotPtr slot,
                                                                           std::function<void()> on_exit,
                                                                           const CoreOptions& options = {});

}  // namespace quillory::gui
