// Installing a pinned ACP adapter with npm into the app-private prefix, checked by an ACP handshake, and
// the preview shown before the user consents. Every call here is user-initiated and blocking: an install
// may first download Node.js and then runs npm for minutes.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/adapter_install.h"

namespace quillory::adapter_install {

// Installs of one process run npm, the executable check and the handshake one after another.
extern std::mutex ADAPTER_INSTALL_LOCK;

// A hung npm must not hold the install locks for ever.
inline constexpr std::chrono::minutes NPM_TIMEOUT{20};
inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{30};
inline constexpr std::size_t TAIL_CHARS = 2000;

struct InstallResult {
  std::string id;
  bool ok = false;
  std::string message;
  std::string package_spec{};
  std::string prefix{};  // displayed
  std::string registry{};
  std::string install_command{};
  std::string uninstall_command{};
  std::string stdout_tail{};
  std::string stderr_tail{};

  bool operator==(const InstallResult&) const = default;
};

// Keys in declared order; the text keys after `message` only when not empty.
[[nodiscard]] nlohmann::ordered_json to_json(const InstallResult& result);

// An error text until npm has started; every outcome after that is a result.
[[nodiscard]] std::expected<InstallResult, Error> install_adapter(std::string_view harness_id);
// One result per id, in order; an error becomes a result with only id, ok (false) and message.
[[nodiscard]] std::vector<InstallResult> install_missing_adapters(
    const std::vector<std::string>& harness_ids);
// What install_adapter would do; creates the prefix, starts no process.
[[nodiscard]] std::expected<InstallResult, Error> install_preview(std::string_view harness_id);

// Trimmed, then its last TAIL_CHARS characters.
[[nodiscard]] std::string utf8_tail(std::string_view text);

// "npm install --prefix P --ignore-scripts --omit=optional pkg@version", P shell-quoted.
[[nodiscard]] std::string install_command_text(std::string_view prefix_text, const AdapterPackage& package);
// "npm uninstall --prefix P pkg", P shell-quoted.
[[nodiscard]] std::string uninstall_command_text(std::string_view prefix_text, const AdapterPackage& package);
[[nodiscard]] std::string package_spec(const AdapterPackage& package);

}  // namespace quillory::adapter_install
