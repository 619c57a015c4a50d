// The product's texts were written for the macOS build and speak of "this Mac", the menu bar and the
// Keychain. Every user-visible text that does goes through `adapt`, which leaves it alone on a macOS build
// and, on any other, says what this build really has ("this computer", the system tray, the Secret
// Service). One table holds every such change, so the texts themselves keep their macOS wording in the
// code and a test can compare them one for one. Texts sent to the cloud or stored are never adapted.
#pragma once

#include <string>
#include <string_view>

namespace quillory::platform_words {

// True when the build's OS word names macOS: texts are then shown exactly as written.
[[nodiscard]] bool is_macos();
[[nodiscard]] bool is_macos(std::string_view os_word);

// `text` as this build shows it.
[[nodiscard]] std::string adapt(std::string_view text);
// The same for a fixed text (a literal of the program, never data): the answer lives as long as the
// process, so functions that hand out string_views of their texts can keep doing so.
[[nodiscard]] const std::string& adapt_fixed(std::string_view text);
// The same for a named OS word, so that tests can check both forms from one build.
[[nodiscard]] std::string adapt_for(std::string_view os_word, std::string_view text);

// How the install lines of the help name this build's platform, e.g. "Linux x86_64".
[[nodiscard]] std::string platform_name();

}  // namespace quillory::platform_words
