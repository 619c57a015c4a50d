// quillory-agent-confine: the first program of a restricted run inside bubblewrap's namespaces. It puts
// the limits on the agent that bubblewrap has no option for, and then becomes the agent:
//   quillory-agent-confine MAX_PROCESSES REPORT_FD PROGRAM [ARGUMENT...]
// - at most MAX_PROCESSES processes and threads (RLIMIT_NPROC). The kernel counts them per user
//   namespace, and bubblewrap gave the agent one of its own, so this bounds the agent's processes alone
//   and not the user's others; an agent holding every slot of the user would otherwise leave the host
//   unable to start a thread. The kernel does not hold root to it.
// - no connection to an abstract unix socket made outside the agent's Landlock domain (the X server's,
//   which would give it the user's desktop), where the kernel has that scope (Landlock ABI 6, Linux
//   6.12); an older kernel runs the agent without it.
// It is started by the host only: on any failure it says so in one line, on stderr and on REPORT_FD (a
// pipe the host reads, closed when the agent starts), and does not run the agent.
// With "--launch" first it is the launcher of the runs bubblewrap does not hold (agent_launch.cpp).
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int report_fd = -1;

// The line for the host: on the report pipe when there is one, and on stderr with the step's name.
void tell_host(const std::string& line) {
  std::fprintf(stderr, "quillory-agent-confine: %s\n", line.c_str());
  if (report_fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(report_fd, text.data(), text.size());
}

// The ruleset attribute as the kernel's UAPI has it since ABI 6; the system's header may be older and
// lack the two last members.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};
constexpr std::uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;
constexpr long FIRST_ABI_WITH_SCOPES = 6;

[[noreturn]] void refuse(const char* what, int error) {
  tell_host(std::string(what) + ": " + std::strerror(error));
  std::_Exit(126);
}

// The report descriptor, closed on the agent's exec so that the agent never holds it.
void take_report(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || fd < 3 ||
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0)
    refuse("bad report descriptor", EBADF);
  report_fd = static_cast<int>(fd);
}

void bound_processes(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long wanted = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || wanted == 0) refuse("bad process bound", EINVAL);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) refuse("cannot read the process limit", errno);
  // Lowering is always allowed; a hard limit already below the bound stays as it is.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return;
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(wanted);
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) refuse("cannot bound the processes", errno);
}

void scope_abstract_sockets() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < FIRST_ABI_WITH_SCOPES) return;  // no Landlock, or one without scopes: nothing to apply
  const RulesetAttr attr{
      .handled_access_fs = 0, .handled_access_net = 0, .scoped = SCOPE_ABSTRACT_UNIX_SOCKET};
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0) refuse("cannot create the Landlock ruleset", errno);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) refuse("cannot set no_new_privs", errno);
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
    refuse("cannot apply the Landlock ruleset", errno);
  ::close(static_cast<int>(ruleset));
}

}  // namespace

int launch_main(int argc, char** argv);

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--launch") == 0) return launch_main(argc, argv);
  if (argc < 4) {
    std::fputs("usage: quillory-agent-confine MAX_PROCESSES REPORT_FD PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  take_report(argv[2]);
  bound_processes(argv[1]);
  scope_abstract_sockets();
  ::execvp(argv[3], argv + 3);
  const int error = errno;
  // By its file name: the line reaches logs, which never hold the user's paths.
  const char* slash = std::strrchr(argv[3], '/');
  tell_host(std::string("cannot run ") + (slash ? slash + 1 : argv[3]) + ": " + std::strerror(error));
  return 127;
}
