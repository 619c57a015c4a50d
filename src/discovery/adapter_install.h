// The ACP adapters of the harnesses that do not speak ACP themselves (Claude Code and Codex): the pinned
// npm packages, the app-private prefix `adapters/` of the state directory they are installed into (never
// a global npm location), finding an installed adapter's executable, the environment an adapter process
// needs to find its harness program and the managed Node.js, and which tool files a sandboxed agent may
// read.
//
// Every lookup asks the file system and PATH again; nothing is remembered. Asking for the prefix creates
// it (mode 0700), so every lookup may create it.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory::adapter_install {

struct Error {
  std::string text;  // one line
};

using EnvPair = std::pair<std::string, std::string>;  // name, value

// How an agent speaks ACP: by itself, or through an npm adapter that drives the product's own CLI.
enum class AcpKind : std::uint8_t { native, adapter };
[[nodiscard]] std::string_view name(AcpKind kind);

// How far an agent is usable, as agent records and the cached agent rows of the state file name it.
class Availability {
 public:
  enum Value : std::uint8_t {
    available,
    adapter_missing,
    runtime_missing,
    cli_missing,
    not_installed,
    partial,
    acp_unreachable,
    disabled,
  };
  constexpr Availability(Value value = not_installed) : value_(value) {}  // NOLINT: used like the enum
  constexpr operator Value() const { return value_; }                     // NOLINT

  // Exact, case-sensitive names; anything else (the empty text included) reads as not_installed.
  [[nodiscard]] static Availability from(std::string_view text);
  [[nodiscard]] std::string_view name() const;

 private:
  Value value_;
};

// One pinned ACP adapter. Where it is downloaded from is the user's own npm setting (REGISTRY_OF_NPM), so
// that their registry or mirror is honoured.
struct AdapterPackage {
  std::string_view npm_package;
  std::string_view version;   // installs ask for exactly this version
  std::string_view bin_name;  // the executable the package provides
  std::string_view description;
  std::string_view docs_url;
  std::string_view cli_env_var;  // tells the adapter where the harness's own program is
};

// Exactly "claude_code" or "codex" (no trimming, no case folding); nullptr for any other id.
[[nodiscard]] const AdapterPackage* adapter_package_for(std::string_view harness_id);
// Both packages, claude_code's first.
[[nodiscard]] std::span<const AdapterPackage> all_adapter_packages();

// `<state dir>/adapters`, created private (0700) when missing.
[[nodiscard]] std::expected<std::filesystem::path, Error> adapter_prefix();

// The package's installed executable: the manifest's `bin` entry, then `node_modules/.bin/<bin_name>`,
// then the same with ".cmd"; the first that is a regular file inside the prefix.
[[nodiscard]] std::optional<std::filesystem::path> adapter_binary_path(const std::filesystem::path& prefix,
                                                                       const AdapterPackage& package);

// Only a bare executable name (trimmed) that equals a package's `bin_name` exactly is resolved; paths
// and anything with ".." give none.
[[nodiscard]] std::optional<std::filesystem::path> resolve_adapter_binary(std::string_view command);

// True for the prefix itself and what lies inside it, canonical forms compared when they exist; a path
// with a ".." component is never inside.
[[nodiscard]] bool path_is_under_adapter_prefix(const std::filesystem::path& path);

// The npm to run: the managed runtime's own when the managed runtime is in use, else `npm` on PATH.
[[nodiscard]] std::optional<std::filesystem::path> resolve_npm();

// What texts name as the registry. npm is never asked in advance nor told where to download from: an
// install runs in the prefix, so only the user's own and the global npm settings choose the registry, and
// no .npmrc of the folder a command was started from.
inline constexpr std::string_view REGISTRY_OF_NPM = "the registry configured for npm";
// The variables an npm install gets on top of this process's environment: no funding or audit requests,
// and PATH with the managed Node.js first when that runtime is in use.
[[nodiscard]] std::vector<EnvPair> npm_install_env();

// Path relations shared by the adapter lookups: component-wise, so that repeated separators, a trailing
// separator and "." components make no difference and /a/bc does not lie under /a/b. ".." is not resolved.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
[[nodiscard]] bool lies_under(const std::filesystem::path& path, const std::filesystem::path& dir);
// A path as shown in messages and JSON: its bytes as UTF-8, invalid sequences replaced.
[[nodiscard]] std::string displayed(const std::filesystem::path& path);
// A word a POSIX shell reads back as exactly this text, for commands the user may copy and paste.
[[nodiscard]] std::string shell_quoted(std::string_view word);

// The extra environment of a harness's adapter process: the harness's `cli_env_var` naming its program
// when found on PATH, then PATH with the managed Node.js first when that runtime is in use. Empty for
// every id but "claude_code" and "codex".
[[nodiscard]] std::vector<EnvPair> adapter_spawn_env(std::string_view harness_id);
// The same for an ACP command line, recognising the adapter by its program's file name or by the
// package directory under the prefix that holds the program. Empty for an empty command line.
[[nodiscard]] std::vector<EnvPair> adapter_spawn_env_for_command(const std::vector<std::string>& argv);

// The files of the harness programs behind the adapters, which a sandboxed agent must be able to read:
// each program found on PATH, its link chain and its canonical file, sorted and without duplicates. No
// folder: the execution policy brings what each program needs from what it is.
[[nodiscard]] std::vector<std::filesystem::path> sandbox_readable_tool_paths();
// The same for one harness alone: a turn needs only the program behind its own adapter, and one that lies
// where it cannot be served then refuses only that harness's turns.
[[nodiscard]] std::vector<std::filesystem::path> sandbox_readable_tool_paths_of(std::string_view harness_id);
// True for a directory whose read grant would open too much: fewer than three components (/, /usr), the
// home directory, or a folder directly inside the home directory (~/.local, ~/.config, ~/Library), whose
// siblings hold keyrings and tokens.
[[nodiscard]] bool is_too_shallow_to_grant(const std::filesystem::path& dir);

}  // namespace quillory::adapter_install
