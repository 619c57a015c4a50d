#include "discovery/adapter_install_run.h"

#include <fmt/core.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "agent/acp.h"
#include "base/process.h"
#include "base/text.h"
#include "discovery/adapter_install_doctor.h"
#include "discovery/node_runtime.h"
#include "state/async_util.h"
#include "state/file_lock.h"

extern char** environ;

namespace quillory::adapter_install {
namespace fs = std::filesystem;

std::mutex ADAPTER_INSTALL_LOCK;

namespace {

// npm's output is kept from its end (its errors come last); enough bytes for TAIL_CHARS characters.
constexpr std::size_t KEPT_OUTPUT = 64 * 1024;

struct NpmRun {
  std::optional<int> exit_code;  // none: ended by a signal or killed at the deadline
  std::string out, err;
};

void keep_tail(std::string& kept, const char* data, std::size_t size) {
  kept.append(data, size);
  if (kept.size() > KEPT_OUTPUT) kept.erase(0, kept.size() - KEPT_OUTPUT);
}

std::vector<std::pair<std::string, std::string>> environment_with(const std::vector<EnvPair>& extra) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view e(*entry);
    const auto eq = e.find('=');
    if (eq != std::string_view::npos) env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// npm runs in the prefix: a .npmrc in the folder the user happens to be in (a cloned repository) must not
// choose where the adapter, which later runs with the agent's credentials, comes from.
std::expected<NpmRun, Error> run_npm(const fs::path& npm, const fs::path& prefix,
                                     std::vector<std::string> args, const std::vector<EnvPair>& extra_env) {
  auto child = process::Child::spawn(process::Command{
      .program = npm.string(), .args = std::move(args), .env = environment_with(extra_env), .cwd = prefix});
  if (!child) return std::unexpected(Error{child.error().text});
  const auto deadline = std::chrono::steady_clock::now() + NPM_TIMEOUT;
  NpmRun run;
  int fds[2] = {child->take_stdout(), child->take_stderr()};
  std::string* kept[2] = {&run.out, &run.err};
  bool killed = false;
  char buffer[16384];
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child->kill_group(SIGKILL);
      killed = true;
      break;
    }
    pollfd polls[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    const int ready = ::poll(polls, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(fds[i], buffer, sizeof buffer);
      if (got > 0) {
        keep_tail(*kept[i], buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto status = killed ? std::optional<int>(child->wait())
                       : child->wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!status) {
    child->kill_group(SIGKILL);
    child->wait();
  } else if (!killed && *status < 128) {
    // Codes above 128 are the process layer's way of writing a signal.
    run.exit_code = *status;
  }
  return run;
}

bool on_path(const std::string& name) {
  const char* path_env = std::getenv("PATH");
  return process::find_program(
             name, path_env ? std::optional<std::string_view>(path_env) : std::optional<std::string_view>())
      .has_value();
}

// Everything a result names about the install, before anything is run.
InstallResult planned(std::string_view harness_id, const AdapterPackage& package, const fs::path& prefix) {
  const std::string shown = displayed(prefix);
  return InstallResult{
      .id = std::string(harness_id),
      .ok = false,
      .message = {},
      .package_spec = package_spec(package),
      .prefix = shown,
      .registry = std::string(REGISTRY_OF_NPM),
      .install_command = install_command_text(shown, package),
      .uninstall_command = uninstall_command_text(shown, package),
  };
}

std::expected<const AdapterPackage*, Error> package_of(std::string_view harness_id) {
  const AdapterPackage* package = adapter_package_for(harness_id);
  if (!package)
    return std::unexpected(Error{fmt::format(
        "harness {} does not use an npm ACP adapter (native or unsupported)", text::quoted(harness_id))});
  return package;
}

InstallResult install_under_lock(std::string_view harness_id, const AdapterPackage& package,
                                 const fs::path& prefix, const NpmRun& ran, InstallResult result) {
  result.stdout_tail = utf8_tail(text::to_valid_utf8(ran.out));
  result.stderr_tail = utf8_tail(text::to_valid_utf8(ran.err));
  if (ran.exit_code != 0) {
    result.message =
        fmt::format("npm install {} failed (exit {}). Command was: {}", result.package_spec,
                    ran.exit_code ? fmt::format("Some({})", *ran.exit_code) : std::string("None"),
                    result.install_command);
    return result;
  }
  auto binary = adapter_binary_path(prefix, package);
  if (!binary) {
    const std::string bin_name(package.bin_name);
    const bool global_copy = on_path(bin_name) || on_path(bin_name + ".cmd");
    result.message = fmt::format(
        "npm reported success for {} but `{}` is not present under {}/node_modules{}. "
        "Rollback: {}",
        result.package_spec, package.bin_name, result.prefix,
        global_copy ? " (a global PATH copy exists and will be ignored)" : "", result.uninstall_command);
    return result;
  }
  auto answered = acp::probe_reachable_with_env({displayed(*binary)}, adapter_spawn_env(harness_id),
                                                std::chrono::milliseconds(HANDSHAKE_TIMEOUT));
  if (answered) {
    result.ok = true;
    result.message =
        fmt::format("Installed {} into {} \u2014 `{}` answered an ACP handshake. Rollback: {}",
                    result.package_spec, result.prefix, package.bin_name, result.uninstall_command);
  } else {
    result.message =
        fmt::format("Installed {} into {} but `{}` did not answer an ACP handshake: {}. Rollback: {}",
                    result.package_spec, result.prefix, package.bin_name, answered.error().text(),
                    result.uninstall_command);
  }
  return result;
}

}  // namespace

std::string package_spec(const AdapterPackage& package) {
  return fmt::format("{}@{}", package.npm_package, package.version);
}

std::string install_command_text(std::string_view prefix_text, const AdapterPackage& package) {
  return fmt::format("npm install --prefix {} --ignore-scripts --omit=optional {}", shell_quoted(prefix_text),
                     package_spec(package));
}

std::string uninstall_command_text(std::string_view prefix_text, const AdapterPackage& package) {
  return fmt::format("npm uninstall --prefix {} {}", shell_quoted(prefix_text), package.npm_package);
}

nlohmann::ordered_json to_json(const InstallResult& result) {
  nlohmann::ordered_json out;
  out["id"] = result.id;
  out["ok"] = result.ok;
  out["message"] = result.message;
  const std::pair<const char*, const std::string*> texts[] = {
      {"package_spec", &result.package_spec},
      {"prefix", &result.prefix},
      {"registry", &result.registry},
      {"install_command", &result.install_command},
      {"uninstall_command", &result.uninstall_command},
      {"stdout_tail", &result.stdout_tail},
      {"stderr_tail", &result.stderr_tail},
  };
  for (const auto& [key, value] : texts)
    if (!value->empty()) out[key] = *value;
  return out;
}

std::string utf8_tail(std::string_view text_in) {
  std::string_view trimmed = text::trim(text_in);
  std::size_t chars = 0;
  std::size_t start = trimmed.size();
  while (start > 0) {
    // Step back to the start of the previous character (continuation bytes are 10xxxxxx).
    std::size_t at = start - 1;
    while (at > 0 && (static_cast<unsigned char>(trimmed[at]) & 0xC0) == 0x80) --at;
    if (chars == TAIL_CHARS) break;
    ++chars;
    start = at;
  }
  return std::string(trimmed.substr(start));
}

std::expected<InstallResult, Error> install_adapter(std::string_view harness_id) {
  auto package = package_of(harness_id);
  if (!package) return std::unexpected(package.error());
  auto prefix = adapter_prefix();
  if (!prefix) return std::unexpected(prefix.error());

  if (node_runtime::provisioning_required()) {
    auto provisioned =
        async_util::block_on_new_thread([]() -> std::expected<node_runtime::NodeStatus, std::string> {
          auto installed = node_runtime::install_managed_node();
          if (!installed) return std::unexpected(installed.error().text);
          return std::move(*installed);
        });
    if (!provisioned)
      return std::unexpected(Error{"could not provision a JavaScript runtime: " + provisioned.error()});
  }
  auto npm = resolve_npm();
  // One line: an error is shown on one terminal line; the step-by-step text is the callers' to show
  // (manual_install_instructions).
  if (!npm)
    return std::unexpected(
        Error{fmt::format("npm not found on PATH and no managed runtime could be installed. Run: {}",
                          install_command_text(displayed(*prefix), **package))});

  std::lock_guard in_process(ADAPTER_INSTALL_LOCK);
  // Two processes never run npm into one prefix at once.
  auto across_processes = file_lock::FileLock::exclusive(*prefix);
  if (!across_processes)
    return std::unexpected(Error{"adapter install lock: " + across_processes.error().text});
  InstallResult result = planned(harness_id, **package, *prefix);
  auto ran = run_npm(
      *npm, *prefix,
      {"install", "--prefix", prefix->string(), "--ignore-scripts", "--omit=optional", result.package_spec},
      npm_install_env());
  if (!ran) return std::unexpected(Error{"failed to run npm: " + ran.error().text});
  return install_under_lock(harness_id, **package, *prefix, *ran, std::move(result));
}

std::vector<InstallResult> install_missing_adapters(const std::vector<std::string>& harness_ids) {
  std::vector<InstallResult> results;
  for (const auto& id : harness_ids) {
    auto installed = install_adapter(id);
    if (installed)
      results.push_back(std::move(*installed));
    else
      results.push_back(InstallResult{.id = id, .ok = false, .message = installed.error().text});
  }
  return results;
}

std::expected<InstallResult, Error> install_preview(std::string_view harness_id) {
  auto package = package_of(harness_id);
  if (!package) return std::unexpected(package.error());
  auto prefix = adapter_prefix();
  if (!prefix) return std::unexpected(prefix.error());
  InstallResult result = planned(harness_id, **package, *prefix);
  result.ok = true;
  result.message = fmt::format("Will install {} from {} into {} (app-private; not global). Rollback: {}",
                               result.package_spec, result.registry, result.prefix, result.uninstall_command);
  return result;
}

}  // namespace quillory::adapter_install
