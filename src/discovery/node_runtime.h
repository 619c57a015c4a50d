// Which Node.js the npm ACP adapters run on. A runtime the system installed under `<state dir>/runtime/`
// is used first, whatever its version; otherwise a `node` on PATH of major version 20 or later; otherwise
// none, and the adapter installer must provision the pinned release first. This module finds the runtime,
// puts it first on a child's PATH, and describes the pinned release (its address, its published checksum,
// what an install would do) before the user consents to it.
//
// Every call looks again and runs `node --version` again, each run bounded by VERSION_CHECK_TIMEOUT: a
// `node` that does not answer counts as unusable rather than stalling probes and spawn plans.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillory::node_runtime {

struct Error {
  std::string text;  // one line
};

// The one release the system installs.
inline constexpr std::string_view NODE_VERSION = "24.18.1";
// The distribution server's own name for this build's platform.
#if defined(__APPLE__) && defined(__aarch64__)
inline constexpr std::string_view PLATFORM_TAG = "darwin-arm64";
#elif defined(__APPLE__)
inline constexpr std::string_view PLATFORM_TAG = "darwin-x64";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr std::string_view PLATFORM_TAG = "linux-arm64";
#else
inline constexpr std::string_view PLATFORM_TAG = "linux-x64";
#endif
inline constexpr std::string_view ARCHIVE_EXTENSION = "tar.gz";
inline constexpr unsigned MIN_SYSTEM_MAJOR = 20;
inline constexpr std::uint32_t APPROX_DOWNLOAD_MB = 50;
inline constexpr std::chrono::milliseconds VERSION_CHECK_TIMEOUT{3000};
inline constexpr std::uint64_t ARCHIVE_CAP = 134'217'728;
// The archive gets a limit of its own: within the HTTP client's 60 s per request, a 50 MB download fails
// below about 7 Mbit/s.
inline constexpr std::chrono::minutes ARCHIVE_TIMEOUT{10};
inline constexpr std::chrono::minutes TAR_TIMEOUT{5};

enum class NodeSource : std::uint8_t { managed, system };

// A usable Node.js.
struct NodeStatus {
  std::string path;     // displayed path of the `node` program
  std::string version;  // `node --version` as printed, trimmed ("v24.18.1")
  NodeSource source = NodeSource::system;

  bool operator==(const NodeStatus&) const = default;
};

// What installing the pinned release would do, for consent texts.
struct RuntimeInstallPreview {
  std::string version;
  std::string archive_url;
  std::string checksums_url;
  std::string install_dir;  // displayed
  std::string rollback;     // the shell command that undoes the install
  std::uint32_t approx_mb = APPROX_DOWNLOAD_MB;
};

// `<state dir>/runtime`, created private (0700) when missing.
[[nodiscard]] std::expected<std::filesystem::path, Error> runtime_dir();
// runtime_dir() / "node-v{version}".
[[nodiscard]] std::expected<std::filesystem::path, Error> version_dir(std::string_view version);
// version_dir(version) / "bin" / "node".
[[nodiscard]] std::expected<std::filesystem::path, Error> managed_node_bin(std::string_view version);

// The release server's "/dist" address, a build setting (a test build's test may name its own stand-in).
[[nodiscard]] std::string dist_base();
// "node-v{version}-{PLATFORM_TAG}.{ARCHIVE_EXTENSION}".
[[nodiscard]] std::string archive_file_name(std::string_view version);
// "{dist_base()}/v{version}/{archive file name}"; this build knows one platform and never fails.
[[nodiscard]] std::expected<std::string, Error> archive_url(std::string_view version);
// "{dist_base()}/v{version}/SHASUMS256.txt".
[[nodiscard]] std::string checksums_url(std::string_view version);
// The lower-case digest the checksum list publishes for that file name, if any.
[[nodiscard]] std::optional<std::string> digest_for(std::string_view checksums, std::string_view file_name);

// The program's trimmed `--version` output; none when it cannot start, fails, prints nothing or does not
// finish within the timeout.
[[nodiscard]] std::optional<std::string> node_version_of(
    const std::filesystem::path& program, std::chrono::milliseconds timeout = VERSION_CHECK_TIMEOUT);
// The major version of a system Node.js's version text: leading "v"s dropped, the part before the first
// "." as an unsigned decimal (a leading "+" allowed). None when that does not parse.
[[nodiscard]] std::optional<std::uint64_t> major_version(std::string_view version);

// The managed runtime when its `node` answers, else a system `node` of major MIN_SYSTEM_MAJOR or later.
[[nodiscard]] std::optional<NodeStatus> resolve_node();
// True when there is no usable Node.js or no npm to install the adapters with.
[[nodiscard]] bool provisioning_required();
// The directory of the resolved `node` when it is the managed runtime.
[[nodiscard]] std::optional<std::filesystem::path> managed_bin_dir();
// ("PATH", managed bin dir + ":" + PATH) for a child, or the bin dir alone when PATH is unset, empty or
// not valid UTF-8; none when the managed runtime is not in use.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> path_env_with_managed_runtime();

[[nodiscard]] std::expected<RuntimeInstallPreview, Error> install_preview();

// Installs the pinned release into runtime/node-v{NODE_VERSION} unless a working one is there: the
// archive is checked against the server's published SHA-256 in memory before anything is written,
// unpacked in a staging folder and moved into place whole; a broken earlier install is replaced. Installs
// never overlap, in this process or across processes (runtime.lock in the state directory): a caller
// that waited gets the runtime the first one installed, with no request.
[[nodiscard]] std::expected<NodeStatus, Error> install_managed_node();
// The same from another release server's "/dist" address.
[[nodiscard]] std::expected<NodeStatus, Error> install_managed_node_from(std::string_view dist_base);

// Unpacks the archive into the destination (created when missing) and returns its top directory. Every
// entry must stay inside that directory: a link pointing out of it (or anywhere absolute), a device, a
// FIFO or a socket fails the call with the entry's path in the archive.
[[nodiscard]] std::expected<std::filesystem::path, Error> extract_archive(
    const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace quillory::node_runtime
