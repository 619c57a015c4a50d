#include "base/platform_words.h"

#include <gtest/gtest.h>

#include <string_view>

#include "build_config.h"

namespace quillory::platform_words {
namespace {

struct Case {
  std::string_view written;  // as the product's texts have it
  std::string_view here;     // as a Linux build shows it
};

// Every user-visible text of the programs and the page that speaks of a Mac or macOS, with its Linux form
// written out: only "this Mac", "This Mac", "your Mac", "on a Mac" and "macOS sandbox" change, and the
// texts that name a macOS-only place name the one this build uses.
constexpr Case CASES[] = {
    {"Applies to every agent on this Mac.", "Applies to every agent on this computer."},
    {"Checking this Mac…", "Checking this computer…"},
    {"Choose how agents may run on this Mac first", "Choose how agents may run on this computer first"},
    {"Choose how unattended work may run on this Mac.",
     "Choose how unattended work may run on this computer."},
    {"Connect this Mac to Quillory", "Connect this computer to Quillory"},
    {"Connect this Mac", "Connect this computer"},
    {"Could not check this Mac's agents", "Could not check this computer's agents"},
    {"Could not connect this Mac", "Could not connect this computer"},
    {"Could not read this Mac's run permission", "Could not read this computer's run permission"},
    {"Could not read this Mac's run permission. Choose the one you want — it applies to every agent here.",
     "Could not read this computer's run permission. Choose the one you want — it applies to every agent "
     "here."},
    {"Creates one shortcut file in ~/.local/bin. Nothing else on this Mac changes.",
     "Creates one shortcut file in ~/.local/bin. Nothing else on this computer changes."},
    {"Each agent on this Mac prefers a distinct face. Taken faces stay disabled.",
     "Each agent on this computer prefers a distinct face. Taken faces stay disabled."},
    {"Folder no longer on this Mac: {}. Runs here are refused until you fix it.",
     "Folder no longer on this computer: {}. Runs here are refused until you fix it."},
    {"How unattended work runs on this Mac. Applies to every agent here, and an agent cannot be published "
     "until one is chosen.",
     "How unattended work runs on this computer. Applies to every agent here, and an agent cannot be "
     "published until one is chosen."},
    {"Keeps this Mac available for Send to AI without opening the app.",
     "Keeps this computer available for Send to AI without opening the app."},
    {"Named agents you configured. Prompts, folders, and models stay on this Mac.",
     "Named agents you configured. Prompts, folders, and models stay on this computer."},
    {"No agent software found on this Mac", "No agent software found on this computer"},
    {"No supported agent software found on this Mac yet. Install one (Codex, Claude Code, Grok Build, or "
     "Gemini CLI), then choose Check now on Agents and come back.",
     "No supported agent software found on this computer yet. Install one (Codex, Claude Code, Grok Build, "
     "or Gemini CLI), then choose Check now on Agents and come back."},
    {"Nothing on this Mac changes.", "Nothing on this computer changes."},
    {"Nothing on this Mac was changed.", "Nothing on this computer was changed."},
    {"Quillory Desktop is not running this window. Open it from the Quillory menu-bar icon.",
     "Quillory Desktop is not running this window. Open it from the Quillory icon in the system tray."},
    {"Quillory receives this agent’s name, face, purpose, status, software family, and id. Its folders, "
     "model, "
     "and instructions stay on this Mac.",
     "Quillory receives this agent’s name, face, purpose, status, software family, and id. Its folders, "
     "model, "
     "and instructions stay on this computer."},
    {"Quillory will connect {}. Nothing else on your Mac changes.",
     "Quillory will connect {}. Nothing else on your computer changes."},
    {"Quillory will install a small runtime and connect {}. Nothing else on your Mac changes.",
     "Quillory will install a small runtime and connect {}. Nothing else on your computer changes."},
    {"Removes this agent from this Mac.", "Removes this agent from this computer."},
    {"Restricted run is not available on this Mac", "Restricted run is not available on this computer"},
    {"Same OAuth session as Quillory Desktop (Keychain service app.quillory.desktop).",
     "Same OAuth session as Quillory Desktop (Secret Service keyring, service app.quillory.desktop)."},
    {"Saved on this Mac, but publishing failed. Use Publish on the agent row.",
     "Saved on this computer, but publishing failed. Use Publish on the agent row."},
    {"Secrets use the OS store only (Keychain / Credential Manager / Secret Service).",
     "Secrets use the OS store only (the desktop's Secret Service keyring)."},
    {"Send to AI in Quillory will run on this Mac.", "Send to AI in Quillory will run on this computer."},
    {"Send to AI jobs can now run on this Mac.", "Send to AI jobs can now run on this computer."},
    {"Sign in so Quillory can send document work to this Mac.",
     "Sign in so Quillory can send document work to this computer."},
    {"System follows this Mac's appearance.", "System follows this computer's appearance."},
    {"That folder does not exist on this Mac.", "That folder does not exist on this computer."},
    {"The AI tools installed on this Mac. Quillory runs these; it does not replace them.",
     "The AI tools installed on this computer. Quillory runs these; it does not replace them."},
    {"The macOS menu-bar app is the same binary launched with no args (Quillory Desktop).",
     "The system tray app is the same binary launched with no args (Quillory Desktop)."},
    {"This Mac has both run permissions set", "This computer has both run permissions set"},
    {"This Mac is connected to Quillory", "This computer is connected to Quillory"},
    {"This Mac is signed in but not paired yet. Connecting it lets Quillory route work here.",
     "This computer is signed in but not paired yet. Connecting it lets Quillory route work here."},
    {"This Mac has both run permissions stored. Choose the one you want — it applies to every agent here.",
     "This computer has both run permissions stored. Choose the one you want — it applies to every agent "
     "here."},
    {"This Mac stays ready for Send to AI while Desktop is open.",
     "This computer stays ready for Send to AI while Desktop is open."},
    {"This Mac", "This computer"},
    {"Unattended work uses the macOS sandbox.", "Unattended work uses the sandbox."},
    {"Unattended work uses your normal user permissions on this Mac.",
     "Unattended work uses your normal user permissions on this computer."},
    {"What leaves this Mac", "What leaves this computer"},
    {"Whether this Mac is available, and which named agents you chose to publish.",
     "Whether this computer is available, and which named agents you chose to publish."},
    {"macOS sandbox. Some tools and saved logins stop working.",
     "Sandbox. Some tools and saved logins stop working."},
    {"no longer on this Mac", "no longer on this computer"},
    {"secure secret storage is unavailable: {}. Enable your OS credential store (macOS Keychain, Windows "
     "Credential Manager, or FreeDesktop Secret Service on Linux). Plaintext secret files are not supported.",
     "secure secret storage is unavailable: {}. Enable your OS credential store (the desktop's Secret "
     "Service "
     "keyring). Plaintext secret files are not supported."},
    {"unattended agents run with your full user privileges unless an OS sandbox is enabled; set "
     "allow_full_user_agent=true (quillory config set allow_full_user_agent=true) to acknowledge that, or "
     "prefer_os_sandbox=true on macOS for seatbelt wrapping. Workspace roots and MCP allow lists still apply "
     "either way",
     "unattended agents run with your full user privileges unless an OS sandbox is enabled; set "
     "allow_full_user_agent=true (quillory config set allow_full_user_agent=true) to acknowledge that, or "
     "prefer_os_sandbox=true for bubblewrap sandbox wrapping. Workspace roots and MCP allow lists still "
     "apply "
     "either way"},
    {"{} is not ready on this Mac. Fix it from the Agents list, or pick one marked Ready.",
     "{} is not ready on this computer. Fix it from the Agents list, or pick one marked Ready."},
    {"{} runs on a JavaScript runtime this Mac does not have yet. Nothing outside Quillory's own folder is "
     "touched.",
     "{} runs on a JavaScript runtime this computer does not have yet. Nothing outside Quillory's own folder "
     "is "
     "touched."},
    {"  prefer_os_sandbox=true|false       # macOS seatbelt wrap (opt-in)",
     "  prefer_os_sandbox=true|false       # bubblewrap sandbox wrap (opt-in)"},
    {"Install / reinstall (macOS Apple silicon):", "Install / reinstall (Linux x86_64):"},
    {"Adds a shortcut at ~/.local/bin/quillory pointing at this app, so agents and Terminal can use the same "
     "account.",
     "Adds a shortcut at ~/.local/bin/quillory pointing at this app, so agents and your terminal can use the "
     "same account."},
    {"Run these in Terminal, then choose Check now.", "Run these in a terminal, then choose Check now."},
    {"Agents and Terminal can then use the same Quillory account as this app.",
     "Agents and your terminal can then use the same Quillory account as this app."},
};

TEST(PlatformWords, LinuxShowsEachTextWithOnlyThePlatformWordsChanged) {
  for (const auto& [written, here] : CASES) {
    if (written.starts_with("Install / reinstall") && std::string_view(build::ARCH_WORD) != "x86_64")
      continue;
    EXPECT_EQ(adapt_for("linux", written), here) << written;
    EXPECT_EQ(adapt_for("macos", written), written) << "the macOS build keeps every text: " << written;
    EXPECT_EQ(adapt_for("linux", here), here) << "adapting twice changes nothing: " << here;
  }
}

TEST(PlatformWords, TextsAreFoundInsideLongerOnes) {
  // The help is one text of many lines, and the page's scripts hold their texts between quotes.
  const std::string help =
      "Environment:\n"
      "Secrets use the OS store only (Keychain / Credential Manager / Secret Service).\n"
      "The macOS menu-bar app is the same binary launched with no args (Quillory Desktop).\n";
  EXPECT_EQ(adapt_for("linux", help),
            "Environment:\n"
            "Secrets use the OS store only (the desktop's Secret Service keyring).\n"
            "The system tray app is the same binary launched with no args (Quillory Desktop).\n");
  EXPECT_EQ(adapt_for("linux", "  headline: \"Checking this Mac…\",\n  note: 'on your Mac',"),
            "  headline: \"Checking this computer…\",\n  note: 'on your computer',");
  EXPECT_EQ(adapt_for("linux", "[RUN, \"Restricted run\", \"macOS sandbox. Some tools stop.\"]"),
            "[RUN, \"Restricted run\", \"Sandbox. Some tools stop.\"]");
}

TEST(PlatformWords, FixedTextsKeepOneStableAnswer) {
  const std::string_view first = adapt_fixed("Connect this Mac");
  EXPECT_EQ(first.data(), adapt_fixed("Connect this Mac").data());
  EXPECT_EQ(first, adapt("Connect this Mac"));
}

}  // namespace
}  // namespace quillory::platform_words
