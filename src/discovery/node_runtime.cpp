#include "discovery/node_runtime.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "base/fsutil.h"
#include "base/process.h"
#include "base/text.h"
#include "build_config.h"
#include "discovery/adapter_install.h"
#include "state/config.h"

namespace quillory::node_runtime {
namespace fs = std::filesystem;
namespace {

// `node --version` prints one short line; anything longer is not a Node.js we want.
constexpr std::size_t MAX_VERSION_OUTPUT = 4096;

std::optional<std::string_view> path_env() {
  const char* value = std::getenv("PATH");
  if (!value) return std::nullopt;
  return std::string_view(value);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::expected<fs::path, Error> runtime_dir() {
  auto dir = config::dir();
  if (!dir) return std::unexpected(Error{dir.error().text()});
  fs::path runtime = *dir / "runtime";
  if (auto made = fsutil::ensure_private_dir(runtime); !made)
    return std::unexpected(Error{"runtime dir: " + made.error().text});
  return runtime;
}

std::expected<fs::path, Error> version_dir(std::string_view version) {
  auto runtime = runtime_dir();
  if (!runtime) return std::unexpected(runtime.error());
  return *runtime / fmt::format("node-v{}", version);
}

std::expected<fs::path, Error> managed_node_bin(std::string_view version) {
  auto dir = version_dir(version);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "bin" / "node";
}

std::string dist_base() {
  return build::endpoint("QUILLORY_TEST_NODE_DIST_BASE", build::NODE_DIST_BASE);
}

std::string archive_file_name(std::string_view version) {
  return fmt::format("node-v{}-{}.{}", version, PLATFORM_TAG, ARCHIVE_EXTENSION);
}

std::expected<std::string, Error> archive_url(std::string_view version) {
  return fmt::format("{}/v{}/{}", dist_base(), version, archive_file_name(version));
}

std::string checksums_url(std::string_view version) {
  return fmt::format("{}/v{}/SHASUMS256.txt", dist_base(), version);
}

std::optional<std::string> digest_for(std::string_view checksums, std::string_view file_name) {
  while (!checksums.empty()) {
    auto end = checksums.find('\n');
    std::string_view line = checksums.substr(0, end);
    checksums = end == checksums.npos ? std::string_view() : checksums.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto parts = fields(line);
    if (parts.size() < 2 || parts[1] != file_name || parts[0].size() != 64) continue;
    // Only a SHA-256 in hex is a digest: anything else from the server must not reach a message.
    if (!std::all_of(parts[0].begin(), parts[0].end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
      continue;
    std::string digest(parts[0]);
    for (char& c : digest)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return digest;
  }
  return std::nullopt;
}

std::optional<std::string> node_version_of(const fs::path& program, std::chrono::milliseconds timeout) {
  process::Command command{.program = program.string(), .args = {"--version"}};
  auto ran = process::run(command, timeout, {}, MAX_VERSION_OUTPUT);
  if (!ran || ran->timed_out || ran->status != 0) return std::nullopt;
  std::string out = text::to_valid_utf8(ran->out);
  std::string_view trimmed = text::trim(out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::uint64_t> major_version(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  version = version.substr(0, version.find('.'));
  if (version.starts_with('+')) version.remove_prefix(1);
  if (version.empty() || version.front() < '0' || version.front() > '9') return std::nullopt;
  std::uint64_t major = 0;
  auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), major);
  if (error != std::errc() || end != version.data() + version.size()) return std::nullopt;
  return major;
}

std::optional<NodeStatus> resolve_node() {
  if (auto managed = managed_node_bin(NODE_VERSION); managed && is_file(*managed))
    if (auto version = node_version_of(*managed))
      return NodeStatus{adapter_install::displayed(*managed), std::move(*version), NodeSource::managed};
  auto system = process::find_program("node", path_env());
  if (!system) return std::nullopt;
  auto version = node_version_of(*system);
  if (!version) return std::nullopt;
  auto major = major_version(*version);
  if (!major || *major < MIN_SYSTEM_MAJOR) return std::nullopt;
  return NodeStatus{adapter_install::displayed(*system), std::move(*version), NodeSource::system};
}

bool provisioning_required() {
  return !resolve_node() || !adapter_install::resolve_npm();
}

std::optional<fs::path> managed_bin_dir() {
  auto node = resolve_node();
  if (!node || node->source != NodeSource::managed) return std::nullopt;
  fs::path program(node->path);
  if (!program.has_parent_path()) return std::nullopt;
  return program.parent_path();
}

std::optional<std::pair<std::string, std::string>> path_env_with_managed_runtime() {
  auto bin = managed_bin_dir();
  if (!bin) return std::nullopt;
  std::string value = adapter_install::displayed(*bin);
  if (auto old = path_env(); old && !old->empty() && text::is_valid_utf8(*old)) {
    value += ':';
    value += *old;
  }
  return std::pair<std::string, std::string>{"PATH", std::move(value)};
}

std::expected<RuntimeInstallPreview, Error> install_preview() {
  auto dir = version_dir(NODE_VERSION);
  if (!dir) return std::unexpected(dir.error());
  auto url = archive_url(NODE_VERSION);
  if (!url) return std::unexpected(url.error());
  std::string shown = adapter_install::displayed(*dir);
  return RuntimeInstallPreview{
      .version = std::string(NODE_VERSION),
      .archive_url = std::move(*url),
      .checksums_url = checksums_url(NODE_VERSION),
      .install_dir = shown,
      // Quoted: the user may paste it, and a blank in the path must not make it remove something else.
      .rollback = "rm -rf " + adapter_install::shell_quoted(shown),
      .approx_mb = APPROX_DOWNLOAD_MB,
  };
}

}  // namespace quillory::node_runtime
