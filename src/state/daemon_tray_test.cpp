#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "base/process.h"
#include "base/test_support.h"
#include "state/daemon.h"

namespace quillory::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TrayRecords : public ::testing::Test {
 protected:
  fs::path record_of(pid_t pid) const { return dir_ / ("tray-" + std::to_string(pid) + ".lock"); }

  static void write_record(const fs::path& path, std::uint32_t pid) {
    std::ofstream(path) << "{\"pid\": " << pid
                        << ", \"addr\": \"127.0.0.1:17321\", \"started_at\": \"2024-05-01T10:00:00+00:00\", "
                           "\"reason\": \"port 17321 is in use\"}\n";
  }

  // Whether the file at `path` is held: `flock --nonblock` fails on a held file.
  static bool held(const fs::path& path) {
    auto r =
        process::run({.program = "flock", .args = {"--shared", "--nonblock", path.string(), "true"}}, 20s);
    return r && r->status != 0;
  }

  // A process that idles holding the flock of `path`; `ignore_term` makes it deaf to SIGTERM.
  std::optional<process::Child> holder(const fs::path& path, bool ignore_term = false) const {
    const std::string script = std::string(ignore_term ? "trap '' TERM; " : "") +
                               "exec flock --exclusive --no-fork \"$1\" sleep 600";
    auto child = process::Child::spawn({.program = "/bin/sh",
                                        .args = {"-c", script, "sh", path.string()},
                                        .out = process::Stdio::Null,
                                        .err = process::Stdio::Null});
    EXPECT_TRUE(child) << child.error().text;
    if (!child) return std::nullopt;
    EXPECT_TRUE(test_support::eventually([&] { return held(path); }, 20s));
    return std::move(*child);
  }

  // As a tray without its service leaves it: its own record, held by it.
  std::optional<process::Child> tray(bool ignore_term = false) {
    const fs::path file = dir_ / ("held-" + std::to_string(++trays_));
    auto child = holder(file, ignore_term);
    if (!child) return std::nullopt;
    fs::rename(file, record_of(child->pid()));  // the lock goes with the file
    write_record(record_of(child->pid()), static_cast<std::uint32_t>(child->pid()));
    return child;
  }

  int trays_ = 0;
  test_support::TempDir tmp_{"quillory-tray-records"};
  fs::path dir_ = tmp_.path();
};

TEST_F(TrayRecords, ThisProcessRecordsItselfUntilItReleases) {
  ASSERT_TRUE(record_without_service(dir_, "127.0.0.1:17321", "port 17321 is in use"));
  const fs::path path = record_of(::getpid());
  EXPECT_EQ(test_support::mode_of(path) & 0777, 0600u);
  EXPECT_TRUE(held(path));
  auto found = running_without_service(dir_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(found[0].addr, "127.0.0.1:17321");
  EXPECT_EQ(found[0].reason, "port 17321 is in use");

  release_without_service(dir_);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(running_without_service(dir_).empty());
}

TEST_F(TrayRecords, StopEndsTheHolderAndRemovesItsRecord) {
  auto running = tray();
  ASSERT_TRUE(running);
  auto found = running_without_service(dir_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, static_cast<std::uint32_t>(running->pid()));
  EXPECT_EQ(found[0].reason, "port 17321 is in use");

  auto stopped = stop_without_service(dir_, found[0].pid, 20s);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(running->wait_for(20s), std::optional<int>(128 + SIGTERM));
  EXPECT_FALSE(fs::exists(record_of(running->pid())));
}

// What an attacker or a crash leaves: records nobody holds, and a record naming a process other than its
// file. None is listed, and stop signals none of the processes they name.
TEST_F(TrayRecords, RecordsNobodyHoldsNeverGetAProcessSignalled) {
  auto bystander = holder(dir_ / "bystander");  // alive, holding something else
  ASSERT_TRUE(bystander);
  const auto victim = static_cast<std::uint32_t>(bystander->pid());
  write_record(record_of(bystander->pid()), victim);  // names a live process that does not hold it
  auto other = holder(dir_ / "tray-1.lock");          // held, but its name says pid 1 and its record another
  ASSERT_TRUE(other);
  write_record(dir_ / "tray-1.lock", static_cast<std::uint32_t>(other->pid()));
  std::ofstream(dir_ / "tray-x.lock") << "{}";

  EXPECT_TRUE(running_without_service(dir_).empty());
  for (std::uint32_t pid : {victim, 1u}) {
    auto stopped = stop_without_service(dir_, pid, 2s);
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_TRUE(*stopped) << "nothing of ours ran";
  }
  EXPECT_FALSE(bystander->wait_for(200ms)) << "the process the planted record named was signalled";
  EXPECT_FALSE(other->wait_for(10ms));
  EXPECT_FALSE(fs::exists(record_of(bystander->pid()))) << "a record nobody holds is cleared by stop";
  EXPECT_TRUE(fs::exists(dir_ / "tray-1.lock")) << "a held file is never removed";
  bystander->kill_group(SIGKILL);
  other->kill_group(SIGKILL);
}

TEST_F(TrayRecords, AHolderThatDoesNotEndIsReportedAtTheLimit) {
  auto deaf = tray(true);
  ASSERT_TRUE(deaf);
  auto stopped = stop_without_service(dir_, static_cast<std::uint32_t>(deaf->pid()), 300ms);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_FALSE(*stopped);
  EXPECT_TRUE(fs::exists(record_of(deaf->pid())));
  EXPECT_EQ(running_without_service(dir_).size(), 1u);
  deaf->kill_group(SIGKILL);
}

}  // namespace
}  // namespace quillory::daemon
