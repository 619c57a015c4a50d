// Child processes. Every program the system starts (agents speaking JSON lines on stdio, node, npm, tar,
// systemctl, ...) goes through this layer so that each child gets the same treatment: the program is found
// on the child's own PATH, it runs in a session and process group of its own so that killing it also kills
// whatever it started, it sees only the descriptors and environment it was given, and every wait for it
// has a deadline.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory::process {

struct Error {
  std::string text;  // one line, shown to the user as it is
};

enum class Stdio { Pipe, Null, Inherit };

// A descriptor of ours that the child gets at a fixed number, for a program told on its command line which
// number to use. Ours stays open and as it was; the child's copy is not closed on exec.
struct PassedFd {
  int fd = -1;  // ours, open until spawn returns
  int at = -1;  // the child's number: above the standard streams, each number once
};

// A relative program path (one containing '/') is taken from the child's working directory.
// Every member has a default so that designated initializers naming only some of them compile quietly.
struct Command {
  std::string program{};            // a name looked up on the child's PATH, or a path when it contains '/'
  std::vector<std::string> args{};  // argv[1..]; argv[0] is `program` as given
  // nullopt: inherit this process's environment; a value: exactly these variables (empty = none at all).
  // When a name appears twice the later value wins.
  std::optional<std::vector<std::pair<std::string, std::string>>> env{};
  std::optional<std::filesystem::path> cwd{};
  Stdio in = Stdio::Null, out = Stdio::Pipe, err = Stdio::Pipe;
  bool new_session = true;       // the child leads its own session and process group (pgid == sid == pid)
  std::vector<PassedFd> pass{};  // beyond the standard streams, the only descriptors the child gets
};

// The first regular, executable file called `name` in the directories of `path_env` (a PATH value).
// A name containing '/' is not searched for, only checked. Empty PATH entries are skipped rather than
// meaning the current directory, and a hit in a relative entry is made absolute, so the result does not
// depend on the working directory the child is later given.
[[nodiscard]] std::expected<std::filesystem::path, Error> find_program(
    std::string_view name, std::optional<std::string_view> path_env);

// SIGPIPE is ignored for the whole process, so writing to a child that has gone away fails with EPIPE
// instead of killing us. Idempotent; spawn calls it. Children still start with SIGPIPE at its default.
void ignore_sigpipe();

// SIGTERM, SIGINT and SIGHUP, the signals that ask a process to stop, are taken by one thread of ours.
// The kernel hands a process-directed signal to any thread that does not block it, and libraries start
// threads of their own (GLib's D-Bus and pool threads under the credential store, the HTTP client's
// resolver) that would take it and die of the default action, leaving locks, claims and children behind.
// So both programs call this first thing in `main`: it blocks the three in the calling thread, which every
// later thread inherits, and starts the watcher thread. Idempotent; children get the default mask back.
void take_stop_signals();

// What the watcher does with a stop signal. A handler set here runs on the watcher thread, one signal
// after the other, so it must not block for long. Without one (or after an empty function) the signal
// acts as its disposition says, as it would have without the watcher: a handler installed with sigaction
// (a toolkit's own signal watch) is called, an ignored signal is dropped, the default ends the process.
using StopSignalHandler = std::function<void(int signal)>;
void on_stop_signal(StopSignalHandler handler);

// Ends the process the way `signal`'s default action does, so that a parent sees it killed by it.
[[noreturn]] void end_as_signal(int signal);

// Work already sent that changes state at the peer (a token refresh: the cloud rotates the refresh token
// once it has the request, whether its answer arrives or not) is carried to its end by an ordinary quit:
// the process ends once it is done, or once its own limit has passed (counted in the time the process
// could act: base/run_clock.h). Held from just before the request goes out to the durable store of its
// outcome. A quit by a stop signal that the process leaves to its default action, and every quit that
// ends through `finish_carried_work`, waits for it; a second stop signal, whoever took the first, abandons
// it at once, saying so. SIGKILL, or a crash, loses it.
class CarriedWork {
 public:
  // `what` names it in a quit's lines ("the sign-in's refresh"); `if_abandoned` says in a few words what
  // abandoning it costs the user. Nothing when a stop signal is already ending the process: the work is
  // then not to be sent.
  [[nodiscard]] static std::optional<CarriedWork> begin(std::string_view what, std::string_view if_abandoned,
                                                        std::chrono::milliseconds limit);
  CarriedWork(CarriedWork&& other) noexcept;
  CarriedWork& operator=(CarriedWork&&) = delete;
  CarriedWork(const CarriedWork&) = delete;
  CarriedWork& operator=(const CarriedWork&) = delete;
  ~CarriedWork();  // done

 private:
  explicit CarriedWork(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// Whether any carried work is out now.
[[nodiscard]] bool carrying_work();
// Waits until no carried work is out, at most until the limit of the last one begun; first says on
// standard error what it waits for, prefixed by `who` ("quillory"). A stop signal meanwhile abandons it: one
// line says what that costs, and the process ends as that signal ends it. At once when nothing is out.
// When a stop signal left to its default action is ending the process, it does not return: the process
// ends as that signal ends it.
void finish_carried_work(std::string_view who);
// How a program ends once its own work is over: its output flushed, the carried work finished as above,
// then ended with `status` at once (helper threads may still be in cloud calls, which static destructors
// racing them would crash).
[[noreturn]] void end_after_carried_work(std::string_view who, int status);
// A stop signal's default action: ends the process as `signal` does, once the carried work is done (or a
// second stop signal abandons it). The work's end itself ends the process, on the thread that ends it, so
// that nothing the program would do next happens after the signal.
[[noreturn]] void end_as_signal_after_carried_work(int signal);
// Whether a stop signal left to its default action is ending the process: nothing new is to be sent.
[[nodiscard]] bool ending_on_stop_signal();

// This process's soft limit on open descriptors (nothing when it cannot be read). It is never raised: a
// raised limit would pass on to every program the process starts, those a library starts on its own
// (the window toolkit's helper processes) included, and programs that watch descriptors with select() or
// size tables by the limit need the one they were given.
[[nodiscard]] std::optional<std::size_t> descriptor_limit();

// A started child. Not reaped yet when destroyed: its process group is killed with SIGKILL and it is
// reaped, so neither zombies nor stray groups outlive the object.
// kill_group and the wait functions may be called from different threads at once; the descriptor
// functions belong to one owner.
class Child {
 public:
  [[nodiscard]] static std::expected<Child, Error> spawn(const Command& command);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  [[nodiscard]] pid_t pid() const;

  // Our ends of the pipes; -1 when that stream is not piped (or was closed or taken).
  [[nodiscard]] int stdin_fd() const;
  [[nodiscard]] int stdout_fd() const;
  [[nodiscard]] int stderr_fd() const;
  void close_stdin();  // the child sees end of file
  // Hand a descriptor over, e.g. to a reader thread; the caller closes it. -1 when there is none.
  [[nodiscard]] int take_stdin();
  [[nodiscard]] int take_stdout();
  [[nodiscard]] int take_stderr();

  // Signals the child's whole process group (only the child when it shares ours). Does nothing once the
  // child is reaped, since its id may by then belong to someone else.
  void kill_group(int signal);

  // Exit status in the shell's convention: the exit code, or 128 + the signal that killed the child.
  [[nodiscard]] std::optional<int> wait_for(std::chrono::milliseconds timeout);  // nullopt on timeout
  int wait();
  [[nodiscard]] std::optional<int> try_wait();

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct Output {
  int status = -1;  // shell convention, as Child::wait
  std::string out;  // empty when stdout was not piped
  std::string err;  // empty when stderr was not piped
  // The deadline passed before the child had exited and closed its output; its group was killed.
  bool timed_out = false;
};

// Runs the command to completion: `input` is written to its stdin (which is then closed; stdin becomes a
// pipe when input is given), stdout and stderr are read at the same time, each kept up to max_output
// bytes and the rest read and dropped. At the deadline the whole process group is killed.
[[nodiscard]] std::expected<Output, Error> run(const Command& command, std::chrono::milliseconds timeout,
                                               std::string_view input = {},
                                               std::size_t max_output = std::size_t{8} << 20);

}  // namespace quillory::process
