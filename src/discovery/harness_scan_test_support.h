// A home directory with harness files for the scan tests: each test lays out only the files it needs, with
// the modification times it needs.
#pragma once
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "base/datetime.h"
#include "discovery/discovery_test_support.h"
#include "discovery/harness_scan.h"

namespace quillory::testing_support {

// A time written as RFC 3339, as the scan's records hold it.
inline harness_scan::Time scan_time(std::string_view text) {
  return *datetime::parse_rfc3339(text);
}

// The absent text of a table of cases.
inline std::optional<std::string> no_text() {
  return std::nullopt;
}

// Runs `check` in a child process under `uid` (and the same gid), without root's power to ignore file modes.
// The child's answer is its failure text, empty when all went well.
inline std::string run_as(uid_t uid, const std::function<std::string()>& check) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string answer;
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
      answer = "cannot drop privileges";
    else
      answer = check();
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "the child did not finish";
  return answer;
}

inline uid_t nobody_uid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

class ScanHome : public FakeMachine {
 protected:
  // Writes home/<rel>, creating its folders; with a time, the file's modification time.
  std::filesystem::path put(const std::filesystem::path& rel, const std::string& content,
                            std::optional<datetime::Time> modified = std::nullopt) const {
    const auto path = home() / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (modified) touch(path, *modified);
    return path;
  }

  static void touch(const std::filesystem::path& path, datetime::Time t) {
    const auto ns = t.time_since_epoch().count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                               {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  // A whole second after the epoch's 2025-01-01T00:00:00Z; larger is newer.
  static datetime::Time second(int n) {
    return *datetime::parse_rfc3339("2025-01-01T00:00:00Z") + std::chrono::seconds(n);
  }

  harness_scan::Options options(std::uint64_t max_bytes = 4u << 20) const {
    harness_scan::Options o;
    o.home = home();
    o.max_bytes = max_bytes;
    return o;
  }
};

}  // namespace quillory::testing_support
