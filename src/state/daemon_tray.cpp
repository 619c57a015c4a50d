// The record a desktop process keeps while it runs without its local service.
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/datetime.h"
#include "base/fsutil.h"
#include "base/liveness.h"
#include "base/text.h"
#include "state/daemon.h"
#include "state/daemon_internal.h"

namespace quillory::daemon {
namespace {

namespace fs = std::filesystem;

// Marks a process as running without its service by a locked file in the state directory, named
// after its pid. The lock, not the file's existence, is the sign of life: recording publishes the
// file and keeps it held, and releasing unlinks it and then lets go. Listing and stopping read the
// pid from the file name, check it against the holder, and clear leftovers through the same lock
// test, so a held file survives them.
constexpr std::string_view TRAY_RECORD_PREFIX = "tray-";
constexpr std::string_view TRAY_RECORD_SUFFIX = ".lock";

fs::path tray_record_path(const fs::path& state_dir, std::uint32_t pid) {
  return state_dir / fmt::format("{}{}{}", TRAY_RECORD_PREFIX, pid, TRAY_RECORD_SUFFIX);
}

// The pid a record's file name carries; nullopt for any other file.
std::optional<std::uint32_t> pid_in_record_name(std::string_view name) {
  if (!name.starts_with(TRAY_RECORD_PREFIX) || !name.ends_with(TRAY_RECORD_SUFFIX)) return std::nullopt;
  name.remove_prefix(TRAY_RECORD_PREFIX.size());
  name.remove_suffix(TRAY_RECORD_SUFFIX.size());
  // Ten digits at the most keep stoull from overflowing; 9999999999 still gets through here and is
  // turned down by the INT_MAX check below.
  if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const unsigned long long pid = std::stoull(std::string(name));
  if (pid == 0 || pid > static_cast<unsigned long long>(INT_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

// The record at `path` while the process it names holds it: its file's name and its content agree, and
// that process, running as the record's user, holds it itself. Anything else is no live tray.
std::optional<WithoutService> held_tray_record(const fs::path& path, std::uint32_t pid) {
  auto held = internal::held_record(path);
  // A failed look, no held record and unreadable content all end alike here;
  // readable_without_service is what reports the last of them.
  if (!held || !*held || !(*held)->unreadable.empty()) return std::nullopt;
  const internal::HeldRecord& record = **held;
  if (record.info.pid != pid) return std::nullopt;
  const auto owner = internal::record_owner(path, record.file.get());
  if (!owner) return std::nullopt;
  const fd::Fd process = liveness::watch(pid);
  if (liveness::look_at_holder(process.get(), static_cast<pid_t>(pid), record.file.get(), *owner).found !=
      liveness::Found::Holder)
    return std::nullopt;
  auto tray = json::decode<WithoutService>(text::trim(record.content));
  if (!tray) return std::nullopt;
  return std::move(*tray);
}

// Deletes a record nobody holds any more; a held one, and what is no record, stay.
void remove_stale_tray_record(const fs::path& path) {
  const fd::Fd file = liveness::open_record(path);
  // The lock attempt is the test for staleness: it fails at once while another open file holds the
  // lock, so nothing waits and the record stays.
  if (!file.valid() || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return;
  // The path may have come to name a newer file between the open and the lock, and unlink goes by
  // name, so the two are compared first.
  if (internal::same_file(file.get(), path)) ::unlink(path.c_str());
}

}  // namespace

// The pid is read as 64 bits so that 4294967296 is reported as invalid instead of wrapping to 0.
json::Status json_read(json::Reader& r, const json::Node& n, WithoutService& out) {
  std::uint64_t pid = 0;
  auto s = json::Fields("struct WithoutService")
               .required("pid", pid)
               .required("addr", out.addr)
               .required("started_at", out.started_at)
               .optional("reason", out.reason)
               .read(r, n);
  if (!s) return s;
  if (pid > UINT32_MAX) return std::unexpected(r.invalid_value(n, "u32"));
  out.pid = static_cast<std::uint32_t>(pid);
  return {};
}

std::expected<void, DaemonError> record_without_service(const fs::path& state_dir, std::string_view addr,
                                                        std::string_view reason) {
  if (auto made = fsutil::ensure_private_dir(state_dir); !made)
    return std::unexpected(DaemonError::io(std::error_code(EIO, std::generic_category()), made.error().text));
  nlohmann::ordered_json out;
  out["pid"] = static_cast<std::uint32_t>(::getpid());
  out["addr"] = std::string(addr);
  out["started_at"] =
      datetime::format_rfc3339(datetime::now(), datetime::Fraction::Auto, datetime::Offset::PlusZero);
  out["reason"] = std::string(reason);
  auto published = internal::publish(tray_record_path(state_dir, static_cast<std::uint32_t>(::getpid())),
                                     json::to_pretty(out), internal::Publish::Replace, true);
  if (!published) return std::unexpected(DaemonError::io(published.error()));
  // The published record has to outlive this call: the listing counts it only while it is held,
  // and release_without_service acts only on a record this process holds.
  internal::hold(std::move(*published));
  return {};
}

void release_without_service(const fs::path& state_dir) {
  const fs::path path = tray_record_path(state_dir, static_cast<std::uint32_t>(::getpid()));
  const fd::Fd file = liveness::open_record(path);
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !internal::holds(file.get())) return;
  ::unlink(path.c_str());
  // Let go only after the unlink, by the device and inode read beforehand, since the path no
  // longer leads to the file.
  internal::drop_held(st.st_dev, st.st_ino);
}

std::vector<WithoutService> running_without_service(const fs::path& state_dir) {
  std::vector<WithoutService> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(state_dir, ec)) {
    const auto pid = pid_in_record_name(entry.path().filename().native());
    if (!pid) continue;
    // A record that is held but fails the other checks also reaches the removal, where the lock
    // attempt spares it.
    if (auto record = held_tray_record(entry.path(), *pid))
      found.push_back(std::move(*record));
    else
      remove_stale_tray_record(entry.path());
  }
  std::ranges::sort(found, {}, &WithoutService::pid);
  return found;
}

std::expected<void, DaemonError> readable_without_service(const fs::path& state_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(state_dir, ec)) {
    if (!pid_in_record_name(entry.path().filename().native())) continue;
    auto held = internal::held_record(entry.path());
    if (held && *held && !(*held)->unreadable.empty())
      return std::unexpected(internal::unreadable(entry.path(), (*held)->unreadable));
  }
  return {};
}

// True means nothing is left running for this pid, even if nothing ran at all; false means the
// holder outlasted the limit and its record stays.
std::expected<bool, DaemonError> stop_without_service(const fs::path& state_dir, std::uint32_t pid,
                                                      std::chrono::milliseconds limit) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return true;
  const fs::path path = tray_record_path(state_dir, pid);
  // With no request to ask, the holder is ended by signal alone.
  auto ending = end_holder(path, pid, nullptr, std::chrono::steady_clock::now() + limit);
  if (!ending) return std::unexpected(ending.error());
  if (ending->outcome == Ending::Outcome::StillRunning) return false;
  remove_stale_tray_record(path);
  return true;
}

}  // namespace quillory::daemon
