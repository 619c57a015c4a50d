#include "cli/cli_setup.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "cli/doc_cli_commands.h"
#include "state/platform.h"

namespace quillory::cli {

namespace {

// Setup's own flag, and the words it hands to login.
std::vector<std::string> login_words_of(Args rest, bool& install_cli) {
  std::vector<std::string> login_words;
  for (const std::string& word : rest) {
    if (word == "--install-cli")
      install_cli = true;
    else
      login_words.push_back(word);
  }
  return login_words;
}

}  // namespace

Result check_setup_words(Args rest) {
  bool install_cli = false;
  return check_login_words(login_words_of(rest, install_cli));
}

Result cmd_setup(const Program& program, Args rest) {
  const std::string& prog = program.name;
  bool install_cli = false;
  const std::vector<std::string> login_words = login_words_of(rest, install_cli);
  if (auto checked = check_login_words(login_words); !checked) return checked;
  out("Quillory setup\n");
  if (auto login = cmd_login(program, login_words); !login) return login;
  if (auto registered = cmd_register(program, {}); !registered)
    out_line(fmt::format("register (optional if already paired): {}", registered.error()));

  auto saved = config::update_file_only([](config::State& s) {
    s.open_at_login = true;
    s.auto_update_checks = true;
  });
  if (!saved) return std::unexpected(saved.error().text());
  // Only `quillory-desktop` starts at login; the standalone program keeps the preference for it and says
  // so. The line tells what happened, not what was asked for.
  if (program.applies_login_item) {
    const std::string exe = current_exe().value_or("");
    auto item = platform::default_open_at_login()->set(true, exe);
    if (item)
      out("open_at_login: on\n");
    else
      out_line("open_at_login: saved, but the login item could not be written: " + item.error().text);
  } else {
    out_line(
        fmt::format("open_at_login: saved for quillory-desktop; {} itself does not start at login (for its "
                    "service: {} service install --start)",
                    prog, prog));
  }
  out("auto_update checks: on\n");

  if (install_cli) {
    static const std::vector<std::string> LINK = {"path-install", "--yes", "--name", "quillory"};
    if (auto linked = doc_cli::run(prog, LINK); !linked)
      out_line(fmt::format("path-install: {}", linked.error()));
  } else {
    out_line(fmt::format("CLI on PATH (consent): {} path-install --yes", prog));
    out_line(fmt::format("  or re-run: {} setup --install-cli", prog));
    out("  or tray: Install CLI on PATH…\n");
  }
  out(fmt::format("Next: {} start\nThen: {} status\nTry: {} whoami\n", prog, prog, prog));
  return {};
}

}  // namespace quillory::cli
