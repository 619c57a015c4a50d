#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/fd.h"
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

// A record held by one process while its name and content say another: a process the record only names
// is never signalled, whoever stops (root may signal any process).
TEST_F(TrayRecords, ARecordHeldByOneProcessNamingAnotherGetsNeitherSignalled) {
  auto bystander = holder(dir_ / "bystander");
  ASSERT_TRUE(bystander);
  const auto named = static_cast<std::uint32_t>(bystander->pid());
  auto planter = holder(dir_ / "planted");
  ASSERT_TRUE(planter);
  fs::rename(dir_ / "planted", record_of(bystander->pid()));
  write_record(record_of(bystander->pid()), named);

  EXPECT_TRUE(running_without_service(dir_).empty());
  auto stopped = stop_without_service(dir_, named, 2s);
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().text(), ::testing::HasSubstr("nothing was signalled"));
  EXPECT_FALSE(bystander->wait_for(200ms)) << "the process the record named was signalled";
  EXPECT_FALSE(planter->wait_for(10ms)) << "the record's holder was signalled";
  EXPECT_TRUE(fs::exists(record_of(bystander->pid()))) << "a held file is never removed";
  bystander->kill_group(SIGKILL);
  planter->kill_group(SIGKILL);
}

// A FIFO named as the record of a live process: listing and stopping never wait for a writer. Should
// they block, a writer opened here lets them go, and the case fails instead of hanging.
TEST_F(TrayRecords, AFifoNamedAsARecordNeverHoldsAReader) {
  const fs::path fifo = record_of(::getpid());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto listed = std::async(std::launch::async, [&] { return running_without_service(dir_).size(); });
  auto stopped = std::async(std::launch::async, [&] {
    auto ended = stop_without_service(dir_, static_cast<std::uint32_t>(::getpid()), 2s);
    return ended.has_value();
  });
  const bool listed_in_time = listed.wait_for(10s) == std::future_status::ready;
  const bool stopped_in_time = stopped.wait_for(10s) == std::future_status::ready;
  for (int i = 0; i < 4 && !(listed_in_time && stopped_in_time); ++i) {
    fd::Fd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(listed_in_time) << "listing waited on the FIFO";
  EXPECT_TRUE(stopped_in_time) << "stop waited on the FIFO";
  EXPECT_EQ(listed.get(), 0u);
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(fs::exists(fifo)) << "what is not a record is left alone";
}

// A tray killed by SIGKILL leaves its record behind, held by nobody: the next listing (status, stop)
// removes it.
TEST_F(TrayRecords, TheRecordOfAKilledTrayGoesWithTheNextListing) {
  auto killed = tray();
  ASSERT_TRUE(killed);
  const fs::path record = record_of(killed->pid());
  killed->kill_group(SIGKILL);
  ASSERT_TRUE(killed->wait_for(20s));
  ASSERT_TRUE(fs::exists(record));
  EXPECT_TRUE(running_without_service(dir_).empty());
  EXPECT_FALSE(fs::exists(record));
}

// How stop ends the service: the request first, the signal only when it goes unanswered, a refusal as the
// answer. Told apart by how the holder ends: the request's stand-in ends it by SIGKILL, stop by SIGTERM.
TEST_F(TrayRecords, EndingAHolderSignalsItOnlyWhenItsRequestGoesUnanswered) {
  struct Case {
    std::string what;
    std::expected<AskOutcome, std::string> answer;
    std::optional<int> ends_with;  // the holder's status; nullopt: it runs on
    Ending::Outcome outcome;
  };
  const std::vector<Case> cases{
      {"accepted", AskOutcome{Asked::Accepted, ""}, 128 + SIGKILL, Ending::Outcome::Ended},
      {"unanswered", AskOutcome{Asked::Unanswered, "timed out"}, 128 + SIGTERM, Ending::Outcome::Ended},
      {"refused", std::unexpected(std::string("stop request returned HTTP 401 Unauthorized")), std::nullopt,
       Ending::Outcome::Ended},
  };
  const fs::path record = dir_ / "daemon.lock";
  for (const auto& c : cases) {
    auto service = holder(record);
    ASSERT_TRUE(service) << c.what;
    const auto pid = static_cast<std::uint32_t>(service->pid());
    std::ofstream(record, std::ios::trunc) << to_text({pid, "127.0.0.1:9", "2024-05-01T10:00:00+00:00"});
    int asked = 0;
    const AskQuit ask = [&](const LockInfo& holder) -> std::expected<AskOutcome, std::string> {
      ++asked;
      EXPECT_EQ(holder.pid, pid) << c.what;
      if (c.answer && c.answer->asked == Asked::Accepted) service->kill_group(SIGKILL);
      return c.answer;
    };
    auto ending = end_holder(record, std::nullopt, ask, std::chrono::steady_clock::now() + 20s);
    EXPECT_EQ(asked, 1) << c.what;
    if (!c.answer) {
      ASSERT_FALSE(ending) << c.what;
      EXPECT_EQ(ending.error().text(), c.answer.error()) << c.what;
    } else {
      ASSERT_TRUE(ending) << c.what << ": " << ending.error().text();
      EXPECT_EQ(ending->outcome, c.outcome) << c.what;
      EXPECT_EQ(ending->unanswered, c.answer->why) << c.what;
    }
    EXPECT_EQ(service->wait_for(c.ends_with ? 20s : 200ms), c.ends_with) << c.what;
    service->kill_group(SIGKILL);
    (void)service->wait_for(20s);
    fs::remove(record);
  }

  // Nobody holds the record: nothing is asked, and nothing runs.
  write_record(record, static_cast<std::uint32_t>(::getpid()));
  int asked = 0;
  const AskQuit ask = [&](const LockInfo&) -> std::expected<AskOutcome, std::string> {
    ++asked;
    return AskOutcome{};
  };
  auto ending = end_holder(record, std::nullopt, ask, std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->outcome, Ending::Outcome::NotRunning);
  EXPECT_EQ(asked, 0);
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
