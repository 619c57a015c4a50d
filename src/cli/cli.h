// The command line of both programs: the mode choice of `quillory-desktop`, the hand-written dispatcher
// with its table of command words, the main help, and the commands that act on the sign-in, the machine's
// registration, the preferences and the systemd user unit. Every command is a blocking call that prints
// its own lines on standard output and gives back success or one line of error text; only the programs'
// entries turn that text into "error: {}" and exit status 1.
#pragma once
#include <expected>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "state/config.h"
#include "state/discover_agents.h"

namespace quillory::cli {

using Result = std::expected<void, std::string>;
using Args = std::span<const std::string>;

inline constexpr std::string_view PRODUCT_VERSION = build::VERSION;

// How settings and states are printed on `key=value` and status lines.
inline std::string yes_no(bool value) {
  return value ? "true" : "false";
}

// Which program runs the command line. The name is what messages and help print; only `quillory-desktop`
// (under any name) may start itself at login, so only it touches the login item.
struct Program {
  std::string name = "quillory-desktop";  // "quillory" or "quillory-desktop"
  bool applies_login_item = true;         // false in the standalone `quillory`
};

// ---- entry and mode choice ----

// The program name for an invocation name (argv[0]'s last component).
[[nodiscard]] std::string prog_for_invocation(std::string_view invocation_name);
// The last component of argv[0] as received; empty when there is none.
[[nodiscard]] std::string invocation_name(const char* argv0);
// Whether `quillory-desktop` must start its window shell rather than the command line.
[[nodiscard]] bool should_launch_tray(std::string_view invocation_name, Args args);
// Whether the first word is one that makes `quillory-desktop` run the command line.
[[nodiscard]] bool is_cli_command(Args args);

// The end of both entries: runs the command line, prints an error as one "error: {}" line and ends the
// process. A failed write to standard output is an error too. Never returns.
[[noreturn]] void run_and_exit(const Program& program, const std::vector<std::string>& args);

// ---- dispatcher ----

// Runs the command named by the first word; no words prints the main help.
[[nodiscard]] Result run(const Program& program, Args args);
// Every first word the dispatcher runs a command for, the document commands' included.
[[nodiscard]] std::vector<std::string> command_words();
// The 74 lines of the main help for a program name.
[[nodiscard]] std::string help_text(std::string_view prog);
void print_help(std::string_view prog);

// ---- the words a command takes ----

// The error for a word a command does not take: "unknown {command} flag {word}" for a flag (two or more
// characters starting with "-"), else "unexpected {command} argument {word}", the word quoted.
[[nodiscard]] std::string unexpected_word(std::string_view command, std::string_view word);
// Checks `words` without acting on them: each is one of `flags`, or a plain word while fewer than
// `plain_max` came before it. The first other word is refused with unexpected_word.
[[nodiscard]] Result check_words(std::string_view command, Args words,
                                 std::initializer_list<std::string_view> flags = {},
                                 std::size_t plain_max = 0);
// For the read-only commands that ignore plain words: only a flag is refused.
[[nodiscard]] Result check_no_flags(std::string_view command, Args words);
// The words of login (or of setup, whose own "--install-cli" is left out) and of serve and register,
// checked as the commands read them, so that a mistake is reported before anything is read or changed.
[[nodiscard]] Result check_login_words(Args rest);
[[nodiscard]] Result check_serve_words(Args rest);
[[nodiscard]] Result check_register_words(Args rest);

// ---- commands ----

[[nodiscard]] Result cmd_login(const Program& program, Args rest);
[[nodiscard]] Result cmd_refresh(const Program& program);
[[nodiscard]] Result cmd_register(const Program& program, Args rest);
[[nodiscard]] Result cmd_config(const Program& program, Args rest);
[[nodiscard]] Result cmd_service(Args rest);
// The local service in the foreground until a client (or SIGTERM/SIGINT) asks it to quit.
[[nodiscard]] Result cmd_serve(const Program& program, Args rest);
// Asks the running local service of the state directory to quit.
[[nodiscard]] Result cmd_stop();
// Said by a command that ends while threads of its own still run (a hook waiting on the network): the
// process then ends without running static destructors under them.
void leave_threads_running();
// Said by a quick command that leaves static destructors nothing to tidy (no thread, child, lock or
// temporary file of its own): the process ends as soon as its output is flushed.
void end_without_teardown();
// Said by a command whose output only informs (the service's banner, a sign-in's address): output that
// could not be written, a reader gone away included, does not make it fail.
void lost_output_is_no_failure();
// Said by `serve` after an orderly quit. The process ends as soon as the command returns, with nothing
// waited for (requests or a worker still running must not keep it alive) and no static destructors;
// `last_step` (releasing `daemon.lock`) runs after every output is flushed, just before the end, so that
// no second service can start while this process still runs.
void end_process_after(std::function<void()> last_step);

// The loaded state with a usable access token, already persisted when it had to be refreshed.
[[nodiscard]] std::expected<config::State, std::string> ready_state();
// "user@host" (USER, else USERNAME), or the host alone without a user name.
[[nodiscard]] std::string hostname_label();
// A token shown without revealing it: "(none)", or "sha256:" + 12 hex digits of its hash + "…(len=N)".
[[nodiscard]] std::string token_fingerprint(std::string_view token);
// "1", "on", "yes", "true" / "0", "no", "off", "false", ASCII case ignored, nothing trimmed.
[[nodiscard]] std::expected<bool, std::string> parse_bool(std::string_view text);

// The probe options of the agent commands: the state's overrides and user agents, ACP probing on with
// acp_probe_box as the reachability check.
[[nodiscard]] discover::Options discover_opts_with_prefs(const config::State& state);
// Starts the ACP command, initializes it and closes it, within 2.5 s.
[[nodiscard]] std::expected<void, std::string> acp_probe_box(const std::vector<std::string>& command);

// The running executable's path, for the login item and the systemd unit.
[[nodiscard]] std::expected<std::string, std::string> current_exe();
// Standard output: a failed write is remembered and reported by run_and_exit.
void out(std::string_view text);
// One line of human-readable output that carries outside text (a path, a server's or an agent's words),
// shown through text::escaped so that it stays one printable line; the line feed is added.
void out_line(std::string_view text);
// Outside text of several lines (an agent's reply, steps to follow): each line as out_line shows it.
void out_lines(std::string_view text);
// The same text as out_lines writes it, for another stream.
[[nodiscard]] std::string escaped_lines(std::string_view text);

}  // namespace quillory::cli
