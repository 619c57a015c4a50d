// How both programs start the command line and end the process.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>

#include "base/process.h"
#include "base/text.h"
#include "cli/cli.h"
#include "cli/cli_front.h"
#include "cli/doc_cli.h"

namespace quillory::cli {
namespace {

// The first words that make `quillory-desktop` a command line. Words reached only below another word
// ("model-probe" under "dev") and "--version"/"-V" are deliberately absent: they start the window.
constexpr std::array<std::string_view, 23> COMMAND_WORDS = {
    "-h",      "--help",   "help",    "start",  "serve",   "stop",     "restart",  "status",
    "service", "register", "refresh", "login",  "logout",  "setup",    "config",   "update",
    "version", "agent",    "dev",     "worker", "enqueue", "discover", "acp-probe"};

constexpr std::string_view AT_LOGIN = "--at-login";

// errno of the first failed write to standard output; 0 while every write went through.
int stdout_error = 0;
// Set by a command whose output is a courtesy: output that went nowhere does not fail it.
std::atomic<bool> output_may_be_lost{false};

// Why standard output failed when the write that failed did not say (a part of the program that writes
// to it directly): a pipe or socket whose reader has gone, or else a plain I/O error.
int stdout_failure_cause() {
  struct stat out {};
  if (::fstat(STDOUT_FILENO, &out) == 0 && (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode))) {
    pollfd probe{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&probe, 1, 0) == 1 && (probe.revents & (POLLERR | POLLHUP)) != 0) return EPIPE;
  }
  return EIO;
}

// Set when the process must end without static destructors: threads a command left behind would race
// them, or the command gave them nothing to do and ending at once saves quick commands time.
std::atomic<bool> skip_teardown{false};

// What runs just before the process ends, after its output; never destroyed (the process ends without
// static destructors once it is set).
std::function<void()>& LAST_STEP = *new std::function<void()>;

// A refresh whose request went out, on whichever thread, is stored before the process goes.
void finish_sent_work() {
  std::fflush(nullptr);
  process::finish_carried_work(program_invocation_short_name);
}

// Flushes, runs the last step and ends with `status` at once.
[[noreturn]] void end_now(int status) {
  finish_sent_work();
  if (LAST_STEP) LAST_STEP();
  std::_Exit(status);
}

}  // namespace

std::string prog_for_invocation(std::string_view invocation_name) {
  return invocation_name == "quillory" || invocation_name == "quillory.exe" ? "quillory" : "quillory-desktop";
}

std::string invocation_name(const char* argv0) {
  if (argv0 == nullptr) return {};
  std::string_view path(argv0);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_cli_command(Args args) {
  if (args.empty()) return false;
  const std::string& first = args.front();
  return std::ranges::find(COMMAND_WORDS, first) != COMMAND_WORDS.end() ||
         doc_cli::is_desktop_doc_command_name(first);
}

bool should_launch_tray(std::string_view invocation_name, Args args) {
  if (prog_for_invocation(invocation_name) == "quillory") return false;
  // The login item adds "--at-login"; it says how the shell was started, not what to run.
  std::vector<std::string> rest;
  for (const auto& word : args)
    if (word != AT_LOGIN) rest.push_back(word);
  return !is_cli_command(rest);
}

void leave_threads_running() {
  skip_teardown.store(true);
}

void end_without_teardown() {
  skip_teardown.store(true);
}

void lost_output_is_no_failure() {
  output_may_be_lost.store(true);
}

void end_process_after(std::function<void()> last_step) {
  LAST_STEP = std::move(last_step);
  skip_teardown.store(true);
}

void out(std::string_view text) {
  if (text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && stdout_error == 0)
    stdout_error = errno != 0 ? errno : EIO;
}

void out_line(std::string_view text) {
  out(text::escaped(text) + "\n");
}

std::string escaped_lines(std::string_view text) {
  std::string shown;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    shown += text::escaped(line) + "\n";
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return shown;
}

void out_lines(std::string_view text) {
  out(escaped_lines(text));
}

std::expected<std::string, std::string> current_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot resolve the running program: " + ec.message());
  return path.string();
}

void run_and_exit(const Program& program, const std::vector<std::string>& args) {
  // A reader that goes away must turn into a write error we report, not a silent death by SIGPIPE.
  process::ignore_sigpipe();
  Result result = run_cli(program, args);
  // A command whose output did not arrive has not done what it said; a closed pipe or a full disk must
  // not end with status 0.
  if (std::fflush(stdout) != 0 && stdout_error == 0) stdout_error = errno != 0 ? errno : EIO;
  if (result && (stdout_error != 0 || std::ferror(stdout)) && !output_may_be_lost.load())
    result = std::unexpected(std::string("cannot write to standard output: ") +
                             std::strerror(stdout_error != 0 ? stdout_error : stdout_failure_cause()));
  if (!result) {
    // An error may quote a server, an agent or a file: whatever it holds, it stays one printable line.
    std::string line = "error: " + text::escaped(result.error()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Background threads (HTTP pool, agent readers) may still run; static destructors must not race them.
    end_now(1);
  }
  if (skip_teardown.load()) end_now(0);
  finish_sent_work();
  std::exit(0);
}

}  // namespace quillory::cli
