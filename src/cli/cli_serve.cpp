// `serve` (alias `start`): the local service in the foreground, headless, until a client asks it to quit;
// and `stop`, which is such a client.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/core.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "base/time_limits.h"
#include "cli/cli.h"
#include "cloud/http_util.h"
#include "service/host.h"
#include "service/ipc.h"
#include "service/recovery.h"
#include "state/curl_library.h"
#include "state/daemon.h"
#include "state/file_lock.h"
#include "worker/stop_signal.h"
#include "worker/worker_loop.h"

namespace quillory::cli {
namespace {

using namespace std::chrono_literals;

// The standalone `quillory` cannot be started at login (it has no window), so it leaves the login item
// alone and only remembers the choice in the state, as `config set open_at_login` does there.
class LeaveLoginItemAlone final : public platform::OpenAtLogin {
 public:
  std::expected<void, platform::Error> set(bool enabled, std::string_view) override {
    std::lock_guard lock(mutex_);
    flag_ = enabled;
    return {};
  }
  std::expected<bool, platform::Error> enabled() override {
    std::lock_guard lock(mutex_);
    return flag_;
  }

 private:
  std::mutex mutex_;
  bool flag_ = true;
};

struct Target {
  std::string url_host;  // as it goes into the URL: an IP literal, IPv6 in brackets
  std::string port;
};

// The recorded address, only when it is a loopback IP or a name that resolves to loopback alone, with a
// port a service can listen on: the request carries the service token, and an address no request can
// reach would have the service ended by signal as if it had not answered.
std::optional<Target> loopback_target(std::string_view addr) {
  std::string host;
  std::string port;
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return std::nullopt;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
  } else {
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  if (const int number = std::stoi(port); number < 1 || number > 65535) return std::nullopt;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return ipc::is_loopback_ip(host) ? std::optional<Target>(Target{"[" + host + "]", port}) : std::nullopt;
  if (ipc::is_loopback_ip(host)) return Target{host, port};
  if (host != "localhost") return std::nullopt;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return std::nullopt;
  std::optional<Target> first;
  bool all_loopback = true;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
    else if (ai->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
    if (!ipc::is_loopback_ip(text)) all_loopback = false;
    if (!first)
      first = Target{ai->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text), port};
  }
  ::freeaddrinfo(found);
  if (!all_loopback) return std::nullopt;
  return first;
}

// POST /quit on the service; the HTTP status, or the transport's error text.
std::expected<long, std::string> post_quit(const Target& target, const std::string& token) {
  if (auto loaded = curl_library::load(); !loaded) return std::unexpected(loaded.error());
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(std::string("cannot start the HTTP client"));
  const std::string url = fmt::format("http://{}:{}/quit", target.url_host, target.port);
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  if (!token.empty())
    headers = curl_slist_append(headers, (std::string(ipc::TOKEN_HEADER) + ": " + token).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(quit_limits::QUIT_REQUEST.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK)
    return std::unexpected(std::string(error[0] != '\0' ? error : curl_easy_strerror(code)));
  return status;
}

// A quit waits for claims and task outcomes still on their way to the cloud before the service goes
// offline, which may take the quit's whole bound. Stop says so once, a few seconds after its own start,
// unless the service has ended by then, also while its quit request is still unanswered.
class WaitingLine {
 public:
  explicit WaitingLine(std::chrono::steady_clock::time_point began) {
    try {
      thread_ = std::thread([this, began] {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, began + quit_limits::STOP_QUIET, [this] { return over_; })) say();
      });
    } catch (const std::system_error&) {
      say();
    }
  }
  ~WaitingLine() { over(); }
  WaitingLine(const WaitingLine&) = delete;
  WaitingLine& operator=(const WaitingLine&) = delete;

  // The wait is over: nothing more is said.
  void over() {
    {
      std::lock_guard lock(mutex_);
      over_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static void say() {
    out(fmt::format(
        "waiting for task results to reach the cloud (at most {} s more)\n",
        std::chrono::ceil<std::chrono::seconds>(quit_limits::STOP_WAIT - quit_limits::STOP_QUIET).count()));
    std::fflush(stdout);
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool over_ = false;
  std::thread thread_;
};

// The listen address the words ask for.
std::expected<std::string, std::string> read_serve_words(Args rest) {
  std::string addr = ipc::resolve_addr();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--addr") {
      if (i + 1 >= rest.size()) return std::unexpected(std::string("--addr requires host:port"));
      addr = rest[++i];
    } else {
      return std::unexpected("unknown serve flag " + text::quoted(rest[i]));
    }
  }
  return addr;
}

}  // namespace

Result check_serve_words(Args rest) {
  if (auto addr = read_serve_words(rest); !addr) return std::unexpected(addr.error());
  return {};
}

Result cmd_serve(const Program& program, Args rest) {
  auto listen = read_serve_words(rest);
  if (!listen) return std::unexpected(listen.error());
  const std::string addr = *listen;

  auto quit = std::make_shared<worker::StopSender>(false);
  auto quit_seen = quit->subscribe();
  // SIGTERM (how systemd stops the unit), SIGINT and SIGHUP quit like POST /quit, so open claims are failed
  // and the runtime goes offline instead of being left behind.
  worker::stop_on_signals(*quit);

  auto slot = std::make_shared<host::WorkerSlot>();
  const host::WorkerOps ops = host::task_worker_ops();
  ipc::Hooks hooks = host::build_hooks(slot, {}, ops);
  hooks.on_quit = [weak = std::weak_ptr<worker::StopSender>(quit)] {
    if (auto sender = weak.lock()) sender->send(true);
  };
  if (!program.applies_login_item) hooks.open_at_login = std::make_shared<LeaveLoginItemAlone>();
  const std::string exe = hooks.exe;
  const ipc::Hooks launch_hooks = hooks;

  auto dir = config::dir();
  if (!dir) return std::unexpected(dir.error().text());
  auto lock = daemon::LockGuard::acquire(*dir, addr);
  if (!lock) return std::unexpected(lock.error().text());
  // What a write killed with an earlier service left in the state folder goes now.
  config::remove_leftover_temp_files();
  auto server = ipc::start(addr, std::move(hooks));
  if (!server) {
    lock->release_now();
    return std::unexpected(server.error());
  }
  // The lock records where the service really listens (port 0 becomes the port it got), so that `stop`
  // can reach it.
  if (auto recorded = daemon::republish_addr(*dir, server->bound_addr()); !recorded)
    std::fprintf(stderr, "daemon: cannot record the bound address: %s\n", recorded.error().text().c_str());

  // The setting alone, from the file: asking the token store here would load the keyring's library and
  // call the session bus before the service announces itself, for a value that holds no secret.
  if (program.applies_login_item) {
    if (auto state = config::load_file_only())
      (void)platform::default_open_at_login()->set(state->open_at_login.value_or(true), exe);
  }

  out(fmt::format("Daemon listening on {}\n", server->url()));
  out("Endpoints: GET /status POST /discovery POST /discover-once POST /open-at-login POST /install-cli\n");
  out("           POST /login POST /register POST /retry POST /start-worker POST /quit\n");
  out(fmt::format(
      "Note: the worker starts by itself once signed in (registering this machine if needed); check with: "
      "{} status\n",
      program.name));
  out("Stop with: quillory stop\n");
  std::fflush(stdout);

  // As the desktop program does at its start, so that a machine set up from the command line gets online
  // with `start` alone (and so under the systemd unit): a signed-in service registers the machine when it
  // has none and starts the worker. Beside the wait for a quit, which it never holds up.
  // After a reboot the keyring may still be locked: it waits for it, saying so once.
  std::stop_source launch_stop;
  std::thread([launch_hooks, stop = launch_stop.get_token()] {
    actions::ensure_local_agent_when_readable(
        launch_hooks, actions::keyring_retry_interval(), stop,
        [](const std::string& line) { std::fprintf(stderr, "%s\n", text::escaped(line).c_str()); });
  }).detach();

  while (!quit_seen.value()) {
    if (quit_seen.wait_change() == worker::StopReceiver::Wait::sender_gone) break;
  }

  launch_stop.request_stop();
  // `serve | head`, a closed terminal: what the service printed was lost, the service did its work.
  lost_output_is_no_failure();
  host::shutdown_worker_and_go_offline(*slot, ops);
  // A second signal, before this wait or during it: the requests still running are not waited for either.
  // Without a thread to watch for it, only a signal that came before the wait counts.
  std::atomic<bool> waited{false};
  std::optional<std::thread> hurry_watch;
  try {
    hurry_watch.emplace([&] {
      while (!waited.load()) {
        if (worker::await_hurry(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
          (void)server->shutdown(std::chrono::milliseconds(0));
          return;
        }
      }
    });
  } catch (const std::system_error&) {
  }
  (void)server->shutdown(worker::quit_hurried() ? std::chrono::milliseconds(0) : quit_limits::SERVE_REQUESTS);
  waited = true;
  if (hurry_watch) hurry_watch->join();
  // The process ends once this returns, whatever still runs: destroying the server would wait for its
  // requests without a limit, so it is kept, and the lock is given up only as the process ends.
  struct Ending {
    daemon::LockGuard lock;
    ipc::Server server;
  };
  auto ending = std::make_shared<Ending>(std::move(*lock), std::move(*server));
  end_process_after([ending] { ending->lock.release_now(); });
  return {};
}

namespace {

// A desktop program whose local service did not start holds no `daemon.lock`, so no quit request can reach
// it: it is asked by signal, as a service manager would, and has its whole quit bound to end.
Result stop_trays_without_service(const std::filesystem::path& dir, bool& found) {
  if (auto readable = daemon::readable_without_service(dir); !readable)
    return std::unexpected("stop: " + readable.error().text());
  for (const auto& tray : daemon::running_without_service(dir)) {
    found = true;
    constexpr auto limit = quit_limits::WINDOW_QUIT + quit_limits::PROCESS_END;
    auto ended = daemon::stop_without_service(dir, tray.pid, limit);
    if (!ended) return std::unexpected(fmt::format("stop: pid {}: {}", tray.pid, ended.error().text()));
    if (!*ended)
      return std::unexpected(
          fmt::format("Quillory Desktop (pid {}) has not ended {} s after its stop; end it with: kill {}",
                      tray.pid, std::chrono::ceil<std::chrono::seconds>(limit).count(), tray.pid));
    out(fmt::format("Quillory Desktop stopped (pid {}; it ran without its local service)\n", tray.pid));
    std::fflush(stdout);
  }
  return {};
}

// POST /quit to the holder of `daemon.lock`, with the token only to a loopback address.
std::expected<daemon::AskOutcome, std::string> ask_service_to_quit(const daemon::LockInfo& holder) {
  const auto target = loopback_target(holder.addr);
  if (!target)
    return std::unexpected(
        fmt::format("stop: daemon.lock is unreadable (its address {} is no loopback address with a port "
                    "from 1 to 65535): nothing was signalled",
                    text::escaped(holder.addr)));
  auto token = config::read_ipc_token();
  if (!token) return std::unexpected(token.error().text());
  auto status = post_quit(*target, *token);
  if (!status) return daemon::AskOutcome{daemon::Asked::Unanswered, status.error()};
  if (*status < 200 || *status > 299)
    return std::unexpected(fmt::format("stop request returned HTTP {} {}", *status,
                                       http_util::reason_phrase(static_cast<int>(*status))));
  return daemon::AskOutcome{daemon::Asked::Accepted, {}};
}

}  // namespace

Result cmd_stop() {
  // Every wait below counts from here, the moment the person asked.
  const auto began = std::chrono::steady_clock::now();
  auto dir = config::dir();
  if (!dir) return std::unexpected(dir.error().text());
  bool found_tray = false;
  if (auto stopped = stop_trays_without_service(*dir, found_tray); !stopped) return stopped;
  WaitingLine waiting(began);
  // A flooded port may never answer: the service is then ended by signal, and what went wrong is kept
  // for the line that says so.
  std::string unanswered;
  std::string addr;
  bool refused = false;
  const daemon::AskQuit ask = [&](const daemon::LockInfo& holder) {
    addr = holder.addr;
    auto asked = ask_service_to_quit(holder);
    refused = !asked;
    if (asked && asked->asked == daemon::Asked::Unanswered) unanswered = asked->why;
    return asked;
  };
  // A service that is still storing a refresh of the sign-in it sent is given that refresh's time: ended
  // before its answer is stored, it would take the cloud's new refresh token with it.
  auto waited_for = quit_limits::STOP_WAIT;
  const daemon::LaterDeadline later =
      [&](const daemon::LockInfo& holder) -> std::optional<std::chrono::steady_clock::time_point> {
    if (waited_for != quit_limits::STOP_WAIT || file_lock::taker_of(*dir / "refresh") != pid_t(holder.pid))
      return std::nullopt;
    waited_for += sign_in_limits::REFRESH_HOLD;
    out(fmt::format(
        "waiting for the service to store the refresh of the sign-in it sent (at most {} s more)\n",
        std::chrono::ceil<std::chrono::seconds>(sign_in_limits::REFRESH_HOLD).count()));
    std::fflush(stdout);
    return began + waited_for;
  };
  auto ending =
      daemon::end_holder(*dir / "daemon.lock", std::nullopt, ask, began + quit_limits::STOP_WAIT, later);
  waiting.over();
  if (!ending) {
    // The service's own refusal stands as it came; what stop found in the record is said as stop's.
    if (refused || ending.error().kind == daemon::DaemonError::Kind::Io)
      return std::unexpected(ending.error().text());
    if (unanswered.empty()) return std::unexpected("stop: " + ending.error().text());
    return std::unexpected(fmt::format("stop: the service on {} did not answer its quit request ({}), and {}",
                                       addr, unanswered, ending.error().text()));
  }
  switch (ending->outcome) {
    case daemon::Ending::Outcome::NotRunning:
      if (!found_tray) out("daemon not running\n");
      return {};
    case daemon::Ending::Outcome::StillRunning:
      return std::unexpected(
          fmt::format("the service on {} has not ended {} s after its stop; end it with: kill {}", addr,
                      std::chrono::ceil<std::chrono::seconds>(waited_for).count(), ending->holder.pid));
    case daemon::Ending::Outcome::Ended:
      break;
  }
  if (!unanswered.empty())
    std::fprintf(stderr, "stop: the service did not answer its quit request (%s); it was ended by SIGTERM\n",
                 text::escaped(unanswered).c_str());
  out(fmt::format("daemon stopped ({})\n", addr));
  return {};
}

}  // namespace quillory::cli
