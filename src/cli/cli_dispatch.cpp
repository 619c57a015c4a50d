// The dispatcher: the table of first words and what each runs, and the main help.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/platform_words.h"
#include "base/text.h"
#include "build_config.h"
#include "cli/cli.h"
#include "cli/cli_agent.h"
#include "cli/cli_dev.h"
#include "cli/cli_setup.h"
#include "cli/cli_status.h"
#include "cli/cli_update.h"
#include "cli/doc_cli.h"
#include "cli/doc_cli_commands.h"
#include "cloud/updater.h"

namespace quillory::cli {
namespace {

// What a handler receives: the program and the whole argument list, command word first.
struct Invocation {
  const Program& program;
  Args args;

  [[nodiscard]] Args rest() const { return args.subspan(1); }
};

struct Command {
  std::string_view word;
  Result (*run)(const Invocation&);
  // The words after the command word, checked before anything is read or shown for the command; without
  // a check the command checks its words itself, before it acts.
  Result (*check)(Args rest) = nullptr;
};

Result show_help(const Invocation& i) {
  print_help(i.program.name);
  return {};
}

Result show_version(const Invocation& i) {
  out(i.program.name + " " + std::string(PRODUCT_VERSION) + "\n");
  end_without_teardown();
  return {};
}

// One row per first word, compared exactly. Commands built elsewhere join as rows of their own.
constexpr Command COMMANDS[] = {
    {"help", show_help},
    {"--help", show_help},
    {"-h", show_help},
    {"version", show_version, [](Args rest) { return check_words("version", rest); }},
    {"login", [](const Invocation& i) { return cmd_login(i.program, i.rest()); }, check_login_words},
    {"logout", [](const Invocation&) { return doc_cli::cmd_logout(); },
     [](Args rest) { return check_words("logout", rest); }},
    {"refresh", [](const Invocation& i) { return cmd_refresh(i.program); },
     [](Args rest) { return check_words("refresh", rest); }},
    {"register", [](const Invocation& i) { return cmd_register(i.program, i.rest()); }, check_register_words},
    {"config", [](const Invocation& i) { return cmd_config(i.program, i.rest()); }},
    {"service", [](const Invocation& i) { return cmd_service(i.rest()); }},
    {"start", [](const Invocation& i) { return cmd_serve(i.program, i.rest()); }, check_serve_words},
    {"serve", [](const Invocation& i) { return cmd_serve(i.program, i.rest()); }, check_serve_words},
    {"stop", [](const Invocation&) { return cmd_stop(); },
     [](Args rest) { return check_words("stop", rest); }},
    // Read-only: a plain word after it changes nothing and is let pass.
    {"status", [](const Invocation& i) { return cmd_status(i.program); },
     [](Args rest) { return check_no_flags("status", rest); }},
    {"restart", [](const Invocation& i) { return cmd_restart(i.program, i.rest()); }, check_serve_words},
    {"update", [](const Invocation& i) { return cmd_update(i.program.name, i.rest()); }},
    {"setup", [](const Invocation& i) { return cmd_setup(i.program, i.rest()); }, check_setup_words},
    {"agent", [](const Invocation& i) { return cmd_agent(i.rest()); }},
    {"dev", [](const Invocation& i) { return run_dev(i.program.name, i.rest()); }},
    // Maintainers reach these without typing "dev".
    {"worker", [](const Invocation& i) { return run_dev(i.program.name, i.args); }},
    {"enqueue", [](const Invocation& i) { return run_dev(i.program.name, i.args); }},
    {"discover", [](const Invocation& i) { return run_dev(i.program.name, i.args); }},
    {"acp-probe", [](const Invocation& i) { return run_dev(i.program.name, i.args); }},
};

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The host of a URL as the help names the web domain: no scheme, user, port or path.
std::string host_of(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

// Every "{}" stands for the program name.
constexpr std::string_view HELP_TEMPLATE =
    "{} — Quillory CLI (documents + local agent runtime)\n"
    "\n"
    "Auth / account:\n"
    "  {} login [--base-url URL] [--insecure] [--force-register]\n"
    "  {} logout\n"
    "  {} refresh\n"
    "  {} whoami [--raw]\n"
    "  {} setup [--base-url URL] [--insecure] [--install-cli]\n"
    "\n"
    "Documents (MCP parity over OAuth — same tools as @MCP_URL@):\n"
    "  {} tools [--raw]\n"
    "  {} catalog […]\n"
    "  {} docs list|get|update|publish|…   # see: {} docs help\n"
    "  {} call <tool> --args '{…}'\n"
    "\n"
    "Local agent runtime (daemon):\n"
    "  {} start [--addr 127.0.0.1:17321]\n"
    "  {} stop\n"
    "  {} restart [--addr 127.0.0.1:17321]\n"
    "  {} status\n"
    "  {} register [--name NAME]\n"
    "  {} service install|uninstall|status [--start]   # Linux systemd --user\n"
    "  {} agent list|probe|doctor|setup|install-adapter|set|clear [options]\n"
    "\n"
    "Prefs / updates:\n"
    "  {} config [get|set KEY=VALUE ...]\n"
    "  {} update [--yes] [--check-only]   # self-update from @WEB_HOST@ feed\n"
    "  {} path-install --yes    # symlink ~/.local/bin/quillory (consent)\n"
    "  {} version\n"
    "  {} dev <command>         # dogfood / maintainer\n"
    "\n"
    "Install / reinstall (macOS Apple silicon):\n"
    "  curl -fsSL @INSTALL_URL@ | bash\n"
    "\n"
    "Agent harnesses (product: grok_build, claude_code, codex, gemini_cli — not antigravity/agy):\n"
    "  Native ACP: grok_build, gemini_cli. Adapter (npm): claude_code, codex.\n"
    "  {} agent list\n"
    "  {} agent probe [grok_build|claude_code|codex|gemini_cli]\n"
    "  {} agent doctor [--json]\n"
    "  {} agent setup [--install] [--yes]\n"
    "  {} agent install-adapter <id> --yes\n"
    "  {} agent set <id> [--command PATH] [--enabled true|false] [--acp-args 'a,b,c']\n"
    "  {} agent clear <id>\n"
    "\n"
    "Agent profiles (named agents; configuration stays on this machine):\n"
    "  {} agent scan <harness> --yes [--cached] [--json]\n"
    "      Read that harness's own config + session history (never credentials) to\n"
    "      list the workspaces, MCP servers, and tools it actually uses.\n"
    "  {} agent profile list|show <id>\n"
    "  {} agent profile create --name NAME --harness codex --workspace DIR\n"
    "                              [--workspace DIR …] [--model ID] [--effort LEVEL]\n"
    "                              [--mcp NAME …] [--prompt TEXT | --prompt-file FILE]\n"
    "  {} agent profile edit <id> [--name …] [--model …] [--workspace DIR …] [--prompt …]\n"
    "  {} agent profile delete <id>\n"
    "  {} agent profile publish <id> --yes    # sends identity fields only\n"
    "  {} agent profile unpublish <id>\n"
    "\n"
    "Primary keys for config set:\n"
    "  open_at_login=true|false\n"
    "  auto_update=true|false\n"
    "  discovery=true|false\n"
    "  base_url=@BASE_URL@\n"
    "  allow_full_user_agent=true|false   # unattended agents with full user privileges\n"
    "  prefer_os_sandbox=true|false       # macOS seatbelt wrap (opt-in)\n"
    "  default_workspace_roots=/a:/b      # legacy task roots (colon-separated)\n"
    "\n"
    "Environment:\n"
    "  QUILLORY_DESKTOP_HOME         state directory (default: ~/.quillory-desktop)\n"
    "  QUILLORY_DESKTOP_IPC_ADDR     loopback IPC bind (default: 127.0.0.1:17321)\n"
    "  QUILLORY_DESKTOP_SECRETS      memory (tests only); production uses OS credential store\n"
    "  QUILLORY_DESKTOP_KEYRING_SERVICE  override keyring service name (isolated profiles)\n"
    "\n"
    "Secrets use the OS store only (Keychain / Credential Manager / Secret Service).\n"
    "The macOS menu-bar app is the same binary launched with no args (Quillory Desktop).\n";

// Words that run the developer commands without "dev" before them.
bool is_dev_shortcut(std::string_view word) {
  return word == "worker" || word == "enqueue" || word == "discover" || word == "acp-probe";
}

// "-h" or "--help" among the command's own words; what follows "--" is data, never a request.
bool asks_for_help(Args args) {
  for (const auto& word : args.subspan(1)) {
    if (word == "--") return false;
    if (word == "-h" || word == "--help") return true;
  }
  return false;
}

// The lines of a help text that show `command` (the words after the program name), each with the more
// deeply indented lines that continue it; empty when no line shows it.
std::string lines_about(std::string_view help, std::string_view prog, std::string_view command) {
  const std::string head = "  " + std::string(prog) + " " + std::string(command);
  std::string picked;
  bool continuing = false;
  while (!help.empty()) {
    const auto end = help.find('\n');
    const std::string_view line = help.substr(0, end == std::string_view::npos ? help.size() : end + 1);
    help.remove_prefix(line.size());
    const bool shows = line.starts_with(head) &&
                       (line.size() == head.size() ||
                        std::string_view(" |\n").find(line[head.size()]) != std::string_view::npos);
    if (shows || (continuing && line.starts_with("      "))) {
      picked += line;
      continuing = true;
    } else {
      continuing = false;
    }
  }
  return picked;
}

// The help of the command the words name: its lines of the main help, of the document commands' help or
// of the developer help, for its most specific words that have any; the whole text when none has.
std::string command_help(std::string_view prog, Args args) {
  std::vector<std::string> words;
  for (const auto& word : args) {
    if (word.starts_with('-')) break;
    words.push_back(word);
  }
  std::string help;
  const std::string& first = args.front();
  if (first == "dev" || is_dev_shortcut(first)) {
    help = dev_help_text(prog);
    if (first != "dev") words.insert(words.begin(), "dev");
  } else if (doc_cli::is_desktop_doc_command_name(first)) {
    help = doc_cli::help_text(prog);
    if (first == "docs" && words.size() < 2) return help;  // its own help screen, whole
  } else {
    help = help_text(prog);
    if (first == "serve") words.front() = "start";  // the same command; the help names it once
  }
  for (std::size_t n = words.size(); n > 0; --n) {
    std::string command;
    for (std::size_t i = 0; i < n; ++i) command += (i == 0 ? "" : " ") + words[i];
    if (auto picked = lines_about(help, prog, command); !picked.empty()) return picked;
  }
  return help;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

namespace {

// "-" alone is a plain word (standard input, to the commands that read it).
bool looks_like_flag(std::string_view word) {
  return word.size() > 1 && word.starts_with('-');
}

}  // namespace

std::string unexpected_word(std::string_view command, std::string_view word) {
  if (looks_like_flag(word)) return fmt::format("unknown {} flag {}", command, text::quoted(word));
  return fmt::format("unexpected {} argument {}", command, text::quoted(word));
}

Result check_words(std::string_view command, Args words, std::initializer_list<std::string_view> flags,
                   std::size_t plain_max) {
  std::size_t plain = 0;
  for (const std::string& word : words) {
    if (std::ranges::find(flags, std::string_view(word)) != flags.end()) continue;
    if (looks_like_flag(word) || ++plain > plain_max) return std::unexpected(unexpected_word(command, word));
  }
  return {};
}

Result check_no_flags(std::string_view command, Args words) {
  for (const std::string& word : words)
    if (looks_like_flag(word)) return std::unexpected(unexpected_word(command, word));
  return {};
}

std::vector<std::string> command_words() {
  std::vector<std::string> words;
  for (const auto& command : COMMANDS) words.emplace_back(command.word);
  for (std::string_view word : doc_cli::command_words()) words.emplace_back(word);
  return words;
}

std::string help_text(std::string_view prog) {
  const std::string base = without_trailing_slashes(build::DEFAULT_BASE_URL);
  const std::string feed = without_trailing_slashes(updater::feed_base());
  std::string text(HELP_TEMPLATE);
  replace_all(text, "@MCP_URL@", base + "/mcp");
  replace_all(text, "@BASE_URL@", base);
  replace_all(text, "@WEB_HOST@", host_of(feed));
  replace_all(text, "@INSTALL_URL@", feed + "/install.sh");
  replace_all(text, "{}", prog);
  return platform_words::adapt(text);
}

void print_help(std::string_view prog) {
  out(help_text(prog));
}

Result run(const Program& program, Args args) {
  if (args.empty()) {
    print_help(program.name);
    return {};
  }
  const std::string& word = args.front();
  const auto* command = std::ranges::find(COMMANDS, word, &Command::word);
  const bool known = command != std::end(COMMANDS) || doc_cli::is_desktop_doc_command_name(word);
  // A help request only shows help: no update notice, no state read, nothing run.
  if (known && asks_for_help(args)) {
    out(command_help(program.name, args));
    return {};
  }
  // A mistake in the words is reported before the update notice reads the state or asks the feed.
  if (command != std::end(COMMANDS) && command->check != nullptr)
    if (auto checked = command->check(args.subspan(1)); !checked) return checked;
  if (word != "--help" && word != "-h" && word != "help" && word != "update" && word != "version")
    maybe_notify_cli_update(program.name, args);
  // The document commands keep a dispatcher of their own.
  if (command == std::end(COMMANDS) && doc_cli::is_desktop_doc_command_name(word))
    return doc_cli::run(program.name, args);
  if (command == std::end(COMMANDS))
    return std::unexpected("unknown command " + text::quoted(word) + " (try: " + program.name + " help)");
  return command->run(Invocation{program, args});
}

}  // namespace quillory::cli
