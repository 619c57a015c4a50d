#include "base/platform_words.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <map>
#include <mutex>

#include "build_config.h"

namespace quillory::platform_words {
namespace {

struct Pair {
  std::string_view mac;
  std::string_view here;
};

// Texts that name a place or control only macOS has; each says instead what this build uses.
constexpr std::array WHOLE_TEXTS{
    Pair{"Quillory Desktop is not running this window. Open it from the Quillory menu-bar icon.",
         "Quillory Desktop is not running this window. Open it from the Quillory icon in the system tray."},
    Pair{"Same OAuth session as Quillory Desktop (Keychain service app.quillory.desktop).",
         "Same OAuth session as Quillory Desktop (Secret Service keyring, service app.quillory.desktop)."},
    Pair{"Secrets use the OS store only (Keychain / Credential Manager / Secret Service).",
         "Secrets use the OS store only (the desktop's Secret Service keyring)."},
    Pair{"The macOS menu-bar app is the same binary launched with no args (Quillory Desktop).",
         "The system tray app is the same binary launched with no args (Quillory Desktop)."},
    Pair{"  prefer_os_sandbox=true|false       # macOS seatbelt wrap (opt-in)",
         "  prefer_os_sandbox=true|false       # bubblewrap sandbox wrap (opt-in)"},
};

// Longer phrases first: "this Mac" must not take the place of "on a Mac" and the like.
constexpr std::array PHRASES{
    Pair{"(macOS Keychain, Windows Credential Manager, or FreeDesktop Secret Service on Linux)",
         "(the desktop's Secret Service keyring)"},
    Pair{"prefer_os_sandbox=true on macOS for seatbelt wrapping",
         "prefer_os_sandbox=true for bubblewrap sandbox wrapping"},
    Pair{"macOS sandbox", "sandbox"},
    Pair{"on a Mac", "on this computer"},
    Pair{"this Mac", "this computer"},
    Pair{"This Mac", "This computer"},
    Pair{"your Mac", "your computer"},
    // Terminal is the name of macOS's terminal program.
    Pair{"in Terminal", "in a terminal"},
    Pair{"and Terminal", "and your terminal"},
};

std::string install_line_mac() {
  return "Install / reinstall (macOS Apple silicon):";
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
    // "macOS" is the one brand written in lower case: where it opened a text or a sentence (also a text
    // between quotes or tags, as the page holds them), what takes its place starts with a capital.
    const bool sentence_start = at == 0 ||
                                std::string_view("\n\"'`>").find(text[at - 1]) != std::string_view::npos ||
                                (at >= 2 && text.compare(at - 2, 2, ". ") == 0);
    if (sentence_start && at < text.size() && std::islower(static_cast<unsigned char>(text[at])) != 0)
      text[at] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at])));
  }
}

}  // namespace

bool is_macos(std::string_view os_word) {
  return os_word == "macos" || os_word == "darwin";
}

bool is_macos() {
  return is_macos(build::OS_WORD);
}

std::string platform_name() {
  std::string os = build::OS_WORD;
  if (os == "linux")
    os = "Linux";
  else if (!os.empty())
    os[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(os[0])));
  return fmt::format("{} {}", os, build::ARCH_WORD);
}

std::string adapt_for(std::string_view os_word, std::string_view text) {
  std::string out(text);
  if (is_macos(os_word)) return out;
  // Whole texts are found inside longer ones too: the help is one text of many lines, and the page's
  // scripts hold theirs between quotes.
  replace_all(out, install_line_mac(), fmt::format("Install / reinstall ({}):", platform_name()));
  for (const auto& [mac, here] : WHOLE_TEXTS) replace_all(out, mac, here);
  for (const auto& [mac, here] : PHRASES) replace_all(out, mac, here);
  return out;
}

std::string adapt(std::string_view text) {
  return adapt_for(build::OS_WORD, text);
}

const std::string& adapt_fixed(std::string_view text) {
  static std::mutex mutex;
  // Map nodes never move, so a view of a stored answer stays valid; the program's fixed texts are few.
  static std::map<std::string, std::string, std::less<>> adapted;
  std::lock_guard lock(mutex);
  auto found = adapted.find(text);
  if (found == adapted.end()) found = adapted.emplace(std::string(text), adapt(text)).first;
  return found->second;
}

}  // namespace quillory::platform_words
