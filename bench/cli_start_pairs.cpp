// Times short commands interleaved: each round runs every command once, in an order that rotates from round
// to round, so that runs compared with each other are made a few milliseconds apart. On a shared machine
// whose speed drifts within seconds, the ratio of two commands' times in the same round holds where the
// ratio of two separately timed means does not.
//
//   cli_start_pairs [--ref NAME]... ROUNDS NAME COMMAND [NAME COMMAND ...]
//
// COMMAND is split at spaces. Prints a Markdown table: per command the median wall time, and for each
// reference command the median over the rounds of its time divided by the reference's time in the same
// round. Without --ref the references are the first two commands.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
  std::string name;
  std::vector<std::string> words;
};

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall time of one run, its output thrown away; exits on a failed start or a failed run.
double run_once(const Command& command) {
  std::vector<char*> argv;
  for (const auto& word : command.words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const double start = now_ms();
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    std::fprintf(stderr, "cli_start_pairs: cannot start %s\n", argv[0]);
    std::exit(2);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("cli_start_pairs: waitpid");
      std::exit(1);
    }
  }
  const double elapsed = now_ms() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "cli_start_pairs: %s failed\n", command.name.c_str());
    std::exit(1);
  }
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> ref_names;
  int first = 1;
  while (first + 1 < argc && std::string(argv[first]) == "--ref") {
    ref_names.push_back(argv[first + 1]);
    first += 2;
  }
  if (argc - first < 5 || (argc - first) % 2 != 1) {
    std::fprintf(
        stderr,
        "usage: cli_start_pairs [--ref NAME]... ROUNDS NAME COMMAND NAME COMMAND [NAME COMMAND ...]\n");
    return 2;
  }
  const int rounds = std::max(1, std::atoi(argv[first]));
  std::vector<Command> commands;
  for (int i = first + 1; i < argc; i += 2) {
    Command command{argv[i], {}};
    std::istringstream words(argv[i + 1]);
    for (std::string word; words >> word;) command.words.push_back(word);
    commands.push_back(std::move(command));
  }
  if (ref_names.empty()) ref_names = {commands[0].name, commands[1].name};
  std::vector<std::size_t> refs;
  for (const auto& name : ref_names) {
    auto found =
        std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return c.name == name; });
    if (found == commands.end()) {
      std::fprintf(stderr, "cli_start_pairs: no command named %s\n", name.c_str());
      return 2;
    }
    refs.push_back(static_cast<std::size_t>(found - commands.begin()));
  }
  const std::size_t count = commands.size();
  // A few rounds first, not counted: caches and the page cache settle.
  for (int round = 0; round < 5; ++round)
    for (const auto& command : commands) run_once(command);
  std::vector<std::vector<double>> times(count);
  std::vector<std::vector<std::vector<double>>> ratios(count, std::vector<std::vector<double>>(refs.size()));
  std::vector<double> round_times(count);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(round)) % count;
      round_times[i] = run_once(commands[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      times[i].push_back(round_times[i]);
      for (std::size_t r = 0; r < refs.size(); ++r)
        ratios[i][r].push_back(round_times[i] / round_times[refs[r]]);
    }
  }
  std::printf("| command | median (ms) |");
  for (const auto& name : ref_names) std::printf(" x %s |", name.c_str());
  std::printf("\n|:---|---:|");
  for (std::size_t r = 0; r < refs.size(); ++r) std::printf("---:|");
  std::printf("\n");
  for (std::size_t i = 0; i < count; ++i) {
    std::printf("| %s | %.2f |", commands[i].name.c_str(), median(times[i]));
    for (std::size_t r = 0; r < refs.size(); ++r) std::printf(" %.2f |", median(ratios[i][r]));
    std::printf("\n");
  }
}
