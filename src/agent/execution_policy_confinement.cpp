// What a restricted run on Linux holds beyond the places of its mount namespace:
// - a system-call filter (libseccomp, handed to bubblewrap with --seccomp) that refuses the kernel's
//   keyrings, where root's agent would find root's keys (disk passphrases among them), and the ioctls
//   that push input into a terminal or drive the console;
// - under root, the files of /etc only root may read (the shadow files, host keys) covered: root passes
//   their owner bits without any capability;
// - the settings and state folders of the shared prefix the system folders bring (/usr/local's etc and
//   var) covered: what people install there keeps its configuration beside it, passwords of the services
//   they run included, and no program needs another's to run;
// - the agent's confinement step (agent/confine), which bounds its processes and keeps it from the
//   abstract unix sockets made outside it.
#include <fcntl.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent/execution_policy.h"
#include "agent/execution_policy_internal.h"
#include "base/fd.h"
#include "base/shared_library.h"
#include "base/text.h"
#include "build_config.h"

namespace quillory::execution_policy {

namespace fs = std::filesystem;

namespace detail {
namespace {

shared_library::Library& libseccomp() {
  static shared_library::Library library("libseccomp.so.2", "libseccomp2");
  return library;
}

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

// ---- the system-call filter ----

struct Filter {
  scmp_filter_ctx ctx = nullptr;
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
  explicit Filter(scmp_filter_ctx c) : ctx(c) {}
  ~Filter() {
    if (ctx) seccomp_release(ctx);
  }
};

// The filter as a program bubblewrap reads from a descriptor at offset 0; the descriptor, or why not.
std::expected<int, std::string> filter_program() {
  if (auto loaded = libseccomp().load(); !loaded) return std::unexpected(loaded.error());
  Filter filter(seccomp_init(SCMP_ACT_ALLOW));
  if (!filter.ctx) return std::unexpected(std::string("cannot create a system-call filter"));
    // The compat ABIs reach the same calls under other numbers; an arch left out of the filter would have
    // its every call killed instead.
#if defined(__x86_64__)
  for (std::uint32_t arch : {SCMP_ARCH_X86, SCMP_ARCH_X32})
#elif defined(__aarch64__)
  for (std::uint32_t arch : {SCMP_ARCH_ARM})
#else
  for (std::uint32_t arch : std::initializer_list<std::uint32_t>{})
#endif
  {
    const int rc = seccomp_arch_add(filter.ctx, arch);
    if (rc != 0 && rc != -EEXIST) return std::unexpected("cannot add an architecture: " + errno_text(-rc));
  }
  const std::uint32_t refused = SCMP_ACT_ERRNO(EPERM);
  for (int call : {SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key)}) {
    const int rc = seccomp_rule_add_array(filter.ctx, refused, call, 0, nullptr);
    if (rc != 0) return std::unexpected("cannot refuse a keyring call: " + errno_text(-rc));
  }
  // The kernel reads an ioctl's request as 32 bits: compared whole, a request with high bits set would
  // pass the filter and still act.
  for (std::uint64_t request : {std::uint64_t{TIOCSTI}, std::uint64_t{TIOCLINUX}}) {
    const scmp_arg_cmp is_request{
        .arg = 1, .op = SCMP_CMP_MASKED_EQ, .datum_a = 0xFFFFFFFFu, .datum_b = request};
    const int rc = seccomp_rule_add_array(filter.ctx, refused, SCMP_SYS(ioctl), 1, &is_request);
    if (rc != 0) return std::unexpected("cannot refuse a terminal ioctl: " + errno_text(-rc));
  }
  const int fd = ::memfd_create("quillory-seccomp", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot hold the filter: " + errno_text(errno));
  const int rc = seccomp_export_bpf(filter.ctx, fd);
  if (rc != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    const int error = rc != 0 ? -rc : errno;
    ::close(fd);
    return std::unexpected("cannot write the filter: " + errno_text(error));
  }
  return fd;
}

// ---- root's files ----

constexpr int MAX_COVER_DEPTH = 16;

// Everything under `dir` that only its owner or group may read, covered: a directory with an empty
// read-only one, a file with an empty device. Links are not followed; what they lead to is covered where
// it lies.
void cover_unreadable(const fs::path& dir, std::vector<Cover>& covers, int depth) {
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) return;
  for (const auto& entry : entries) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if ((st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH))
        covers.push_back({entry.path(), true});
      else if (depth < MAX_COVER_DEPTH)
        cover_unreadable(entry.path(), covers, depth + 1);
    } else if (S_ISREG(st.st_mode) && !(st.st_mode & S_IROTH)) {
      covers.push_back({entry.path(), false});
    }
  }
}

// ---- the shared prefix's own files ----

// A link in their place leads where the system folders already show or hide it.
constexpr const char* SHARED_PREFIX_KEEPS[] = {"/usr/local/etc", "/usr/local/var"};

// ---- the confinement step ----

constexpr int BUILT_IN_PROCESS_BOUND = 4096;
constexpr int LEAST_PROCESS_BOUND = 64;

std::mutex bound_mutex;  // guards the two overrides below
std::optional<int> bound_override;
std::optional<fs::path> step_override;

// A quarter of the user's own limit and of the system's process ids at most, so that one agent, or a few
// at once, leave the rest to the host.
int process_bound() {
  {
    std::lock_guard lock(bound_mutex);
    if (bound_override) return *bound_override;
  }
  long bound = BUILT_IN_PROCESS_BOUND;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    bound = std::min<long>(bound, static_cast<long>(limit.rlim_cur / 4));
  long pid_max = 0;
  if (std::ifstream("/proc/sys/kernel/pid_max") >> pid_max && pid_max > 0)
    bound = std::min(bound, pid_max / 4);
  return static_cast<int>(std::max<long>(bound, LEAST_PROCESS_BOUND));
}

}  // namespace

std::vector<Cover> confinement_covers() {
  std::vector<Cover> covers;
  std::error_code ec;
  if (::geteuid() == 0 && fs::is_directory(fs::symlink_status("/etc", ec)))
    cover_unreadable("/etc", covers, 0);
  for (const char* kept : SHARED_PREFIX_KEEPS)
    if (fs::is_directory(fs::symlink_status(kept, ec))) covers.push_back({kept, true});
  return covers;
}

std::expected<void, Error> confine_agent(BubblewrapCall& call) {
  std::error_code ec;

  // Bound by the descriptor opened here, as every other place, and run by the path it is bound at: a link
  // put on the way between this check and the launch must not bind what it leads to. No approved folder
  // holds the step's folder or lies in it (refuse_if_root_covers_own_programs), so inside the namespace
  // that path leads to this bind alone.
  const fs::path built_in = agent_confine_program();
  const fs::path step = fs::canonical(built_in, ec);
  fd::Fd program = ec ? fd::Fd() : open_checked(step);
  struct stat st {};
  if (!program.valid() || ::fstat(program.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & S_IXUSR) == 0)
    return std::unexpected(refusal("os_sandbox refused: " + path_text(built_in) +
                                   " is not an executable file; build or install the program again"));
  // What is run is what was opened: names it gained since the guard looked count as well.
  if (auto refused = refuse_other_names(step, st.st_nlink)) return std::unexpected(*refused);
  const int program_number = FIRST_PASSED_FD + static_cast<int>(call.descriptors.size());
  call.descriptors.push_back(std::move(program));
  call.args.insert(call.args.end(), {"--ro-bind-fd", std::to_string(program_number), step.native()});

  // The step's stderr is the agent's too, which nobody reads and the agent may write anything to: its
  // report has a pipe of its own, which it closes on the agent's exec.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected(refusal("os_sandbox refused: cannot make a pipe: " + errno_text(errno)));
  call.start_report = fd::Fd(ends[0]);
  const int report_number = FIRST_PASSED_FD + static_cast<int>(call.descriptors.size());
  call.descriptors.emplace_back(ends[1]);
  call.command_prefix = {step.native(), std::to_string(process_bound()), std::to_string(report_number)};

  // Last, so that bubblewrap has bound every place before it reads the filter.
  auto filter = filter_program();
  if (!filter) return std::unexpected(refusal("os_sandbox refused: " + filter.error()));
  const int filter_number = FIRST_PASSED_FD + static_cast<int>(call.descriptors.size());
  call.descriptors.emplace_back(*filter);
  call.args.insert(call.args.end(), {"--seccomp", std::to_string(filter_number)});
  return {};
}

}  // namespace detail

std::optional<std::string> WrappedCommand::start_failure() const {
  if (!start_report.valid()) return std::nullopt;
  char buffer[512];
  const ssize_t n = ::read(start_report.get(), buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  std::string_view said(buffer, static_cast<std::size_t>(n));
  said = text::trim(said.substr(0, said.find('\n')));
  if (said.empty()) return std::nullopt;
  return text::to_valid_utf8(said);
}

void set_agent_process_bound_for_tests(std::optional<int> bound) {
  std::lock_guard lock(detail::bound_mutex);
  detail::bound_override = bound;
}

fs::path agent_confine_program() {
  std::lock_guard lock(detail::bound_mutex);
  return detail::step_override ? *detail::step_override : fs::path(build::AGENT_CONFINE);
}

void set_agent_confine_program_for_tests(std::optional<fs::path> program) {
  std::lock_guard lock(detail::bound_mutex);
  detail::step_override = std::move(program);
}

}  // namespace quillory::execution_policy

using quillory::execution_policy::detail::libseccomp;

QUILLORY_FORWARD(libseccomp(), scmp_filter_ctx, seccomp_init, (uint32_t def_action), (def_action))
QUILLORY_FORWARD(libseccomp(), void, seccomp_release, (scmp_filter_ctx ctx), (ctx))
QUILLORY_FORWARD(libseccomp(), int, seccomp_arch_add, (scmp_filter_ctx ctx, uint32_t arch_token),
                 (ctx, arch_token))
QUILLORY_FORWARD(libseccomp(), int, seccomp_rule_add_array,
                 (scmp_filter_ctx ctx, uint32_t action, int syscall, unsigned int arg_cnt,
                  const struct scmp_arg_cmp* arg_array),
                 (ctx, action, syscall, arg_cnt, arg_array))
QUILLORY_FORWARD(libseccomp(), int, seccomp_export_bpf, (const scmp_filter_ctx ctx, int fd), (ctx, fd))
