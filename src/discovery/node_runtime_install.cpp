// Installing the pinned Node.js release under the state directory, and unpacking its archive safely.
#include <fmt/core.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include "base/crypto.h"
#include "base/fsutil.h"
#include "base/process.h"
#include "cloud/http_util.h"
#include "discovery/adapter_install.h"
#include "discovery/node_runtime.h"
#include "state/config.h"
#include "state/file_lock.h"

namespace quillory::node_runtime {
namespace fs = std::filesystem;
namespace {

// Installs of this process take it in turn; other processes are kept out by the runtime.lock file.
std::mutex INSTALL_MUTEX;

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

std::optional<NodeStatus> working_managed_node(const fs::path& node) {
  if (!is_plain_file(node)) return std::nullopt;
  auto version = node_version_of(node);
  if (!version) return std::nullopt;
  return NodeStatus{adapter_install::displayed(node), std::move(*version), NodeSource::managed};
}

std::expected<std::string, Error> fetch(const std::string& url, std::string_view failed_to_send,
                                        std::string_view bad_status, std::uint64_t cap,
                                        std::optional<std::chrono::milliseconds> timeout) {
  auto reply = http_util::shared_client().send(http_util::Request{.url = url, .timeout = timeout});
  if (!reply) return std::unexpected(Error{fmt::format("{}: {}", failed_to_send, reply.error().text)});
  const int status = reply->status();
  if (status < 200 || status > 299)
    return std::unexpected(
        Error{fmt::format("{} returned HTTP {} {}", bad_status, status, http_util::reason_phrase(status))});
  auto body = cap == http_util::TEXT_CAP ? http_util::limited_text(std::move(*reply))
                                         : http_util::limited_bytes(std::move(*reply), cap);
  if (!body) return std::unexpected(Error{body.error().text});
  return std::move(*body);
}

// True when `target`, a link's target seen from the folder `from` (both relative to the top directory),
// stays inside the top directory.
bool link_stays_inside(const fs::path& from, const fs::path& target) {
  if (target.is_absolute() || target.has_root_name() || target.has_root_directory()) return false;
  int depth = 0;
  for (const auto& part : from / target) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

// The first entry of the archive's tree that could reach outside it, as its path in the archive.
std::optional<std::string> escaping_entry(const fs::path& top) {
  std::error_code ec;
  fs::recursive_directory_iterator it(top, fs::directory_options::none, ec);
  if (ec) return top.filename().string();
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return top.filename().string();
    const fs::path relative = it->path().lexically_relative(top.parent_path());
    auto status = it->symlink_status(ec);
    if (ec) return relative.string();
    switch (status.type()) {
      case fs::file_type::regular:
      case fs::file_type::directory:
        break;
      case fs::file_type::symlink: {
        fs::path target = fs::read_symlink(it->path(), ec);
        if (ec || !link_stays_inside(relative.parent_path().lexically_relative(top.filename()), target))
          return relative.string();
        break;
      }
      default:
        return relative.string();
    }
  }
  return std::nullopt;
}

fs::path tar_program() {
  for (const char* candidate : {"/usr/bin/tar", "/bin/tar"})
    if (is_plain_file(candidate)) return candidate;
  return "tar";
}

// Puts the unpacked release in place of the version directory. The old one is moved aside first and
// only removed once the new one is in, so a failed rename never leaves no runtime at all.
std::expected<void, Error> move_into_place(const fs::path& unpacked, const fs::path& version_directory,
                                           const fs::path& runtime) {
  const fs::path aside = runtime / fmt::format(".old-{}", ::getpid());
  remove_quietly(aside);
  std::error_code ec;
  const bool had_old = fs::exists(fs::symlink_status(version_directory, ec));
  if (had_old) {
    fs::rename(version_directory, aside, ec);
    if (ec) return std::unexpected(Error{"install runtime: " + ec.message()});
  }
  fs::rename(unpacked, version_directory, ec);
  if (ec) {
    std::error_code back;
    if (had_old) fs::rename(aside, version_directory, back);
    return std::unexpected(Error{"install runtime: " + ec.message()});
  }
  remove_quietly(aside);
  return {};
}

// What an interrupted install of any process left behind; called under the install locks.
void remove_leftovers(const fs::path& runtime) {
  std::error_code ec;
  for (fs::directory_iterator it(runtime, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".staging-") || name.starts_with(".old-")) remove_quietly(it->path());
  }
}

std::expected<NodeStatus, Error> install_locked(std::string_view dist_base, const fs::path& node) {
  const std::string file_name = archive_file_name(NODE_VERSION);
  auto checksums = fetch(fmt::format("{}/v{}/SHASUMS256.txt", dist_base, NODE_VERSION), "fetch checksums",
                         "checksums", http_util::TEXT_CAP, std::nullopt);
  if (!checksums) return std::unexpected(checksums.error());
  auto published = digest_for(*checksums, file_name);
  if (!published)
    return std::unexpected(
        Error{fmt::format("no published checksum for {}; refusing to install", file_name)});

  auto archive = fetch(fmt::format("{}/v{}/{}", dist_base, NODE_VERSION, file_name), "download Node",
                       "Node download", ARCHIVE_CAP, std::chrono::milliseconds(ARCHIVE_TIMEOUT));
  if (!archive) return std::unexpected(archive.error());
  const std::string computed = crypto::sha256_hex(*archive);
  if (computed != *published)
    return std::unexpected(
        Error{fmt::format("Node runtime checksum mismatch: expected {}, got {}. Nothing was installed.",
                          *published, computed)});

  auto runtime = runtime_dir();
  if (!runtime) return std::unexpected(runtime.error());
  remove_leftovers(*runtime);
  const fs::path staging = *runtime / fmt::format(".staging-{}", ::getpid());
  if (auto made = fsutil::ensure_private_dir(staging); !made)
    return std::unexpected(Error{"staging dir: " + made.error().text});
  auto fail = [&](Error error) -> std::expected<NodeStatus, Error> {
    remove_quietly(staging);
    return std::unexpected(std::move(error));
  };
  if (auto written = fsutil::replace_file(staging / file_name, *archive, {.sync = false}); !written)
    return fail(Error{"write archive: " + written.error().text});
  archive->clear();
  archive->shrink_to_fit();
  auto unpacked = extract_archive(staging / file_name, staging);
  if (!unpacked) return fail(unpacked.error());
  auto version_directory = version_dir(NODE_VERSION);
  if (!version_directory) return fail(version_directory.error());
  if (auto moved = move_into_place(*unpacked, *version_directory, *runtime); !moved)
    return fail(moved.error());
  remove_quietly(staging);

  auto installed = working_managed_node(node);
  if (!installed)
    return std::unexpected(Error{
        fmt::format("installed runtime at {} did not report a version", adapter_install::displayed(node))});
  return std::move(*installed);
}

}  // namespace

std::expected<NodeStatus, Error> install_managed_node() {
  return install_managed_node_from(dist_base());
}

std::expected<NodeStatus, Error> install_managed_node_from(std::string_view dist_base) {
  auto node = managed_node_bin(NODE_VERSION);
  if (!node) return std::unexpected(node.error());
  if (auto present = working_managed_node(*node)) return std::move(*present);

  std::lock_guard in_process(INSTALL_MUTEX);
  auto runtime = runtime_dir();
  if (!runtime) return std::unexpected(runtime.error());
  auto across_processes = file_lock::FileLock::exclusive(*runtime);
  if (!across_processes) return std::unexpected(Error{"runtime lock: " + across_processes.error().text});
  // Whoever held the locks before us may have installed it meanwhile.
  if (auto present = working_managed_node(*node)) return std::move(*present);
  return install_locked(dist_base, *node);
}

std::expected<fs::path, Error> extract_archive(const fs::path& archive, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec)
    return std::unexpected(
        Error{fmt::format("create {}: {}", adapter_install::displayed(destination), ec.message())});
  // Owners recorded in the archive are not ours to apply (the tests and CI run as root). tar finds its
  // decompressor on PATH: the system's own, never one planted in a user's PATH.
  process::Command tar{
      .program = tar_program().string(),
      .args = {"--no-same-owner", "-xf", archive.string(), "-C", destination.string()},
      .env = std::vector<std::pair<std::string, std::string>>{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}},
      .out = process::Stdio::Null,
      .err = process::Stdio::Null,
  };
  auto ran = process::run(tar, std::chrono::milliseconds(TAR_TIMEOUT));
  if (!ran) return std::unexpected(Error{"tar extract failed: " + ran.error().text});
  if (ran->timed_out) return std::unexpected(Error{"tar extract failed: timed out"});
  if (ran->status != 0) return std::unexpected(Error{fmt::format("tar exited with status {}", ran->status)});

  std::optional<fs::path> top;
  fs::directory_iterator it(destination, ec);
  if (ec)
    return std::unexpected(
        Error{fmt::format("read {}: {}", adapter_install::displayed(destination), ec.message())});
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // By its own type: a link to a directory is not the release's folder.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory && !type_ec) {
      top = it->path();
      break;
    }
  }
  if (!top) return std::unexpected(Error{"extracted archive contained no directory"});
  if (auto escaping = escaping_entry(*top))
    return std::unexpected(Error{fmt::format("archive entry escapes the install folder: {}", *escaping)});
  return *top;
}

}  // namespace quillory::node_runtime
