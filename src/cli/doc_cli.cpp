/*
 * Keeps one word list behind both the membership test and the list handed out, and goes through
 * config to clear the session or locate the state path.
 */
#include "cli/doc_cli.h"

#include <array>

#include "base/text.h"

namespace quillory::doc_cli {

namespace {

constexpr std::array<std::string_view, 6> WORDS = {"docs",   "call",    "tools",
                                                   "whoami", "catalog", "path-install"};

}  // namespace

bool is_desktop_doc_command_name(std::string_view word) {
  for (std::string_view w : WORDS)
    if (w == word) return true;
  return false;
}

std::span<const std::string_view> command_words() {
  // The array has static storage, so the span stays valid after the return.
  return WORDS;
}

cli::Result cmd_logout() {
  if (auto cleared = config::clear_session(); !cleared) return std::unexpected(cleared.error().text());
  cli::out("Logged out (tokens cleared).\n");
  return {};
}

std::string state_path_label() {
  auto dir = config::dir();
  if (!dir) return "(unknown)";
  return text::escaped((*dir / "state.json").string());
}

}  // namespace quillory::doc_cli
