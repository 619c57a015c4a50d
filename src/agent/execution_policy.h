// What keeps an unattended agent inside the folders the user approved. For each task turn the policy fixes
// the approved workspace roots, the working directory, the MCP servers the agent may be given and how the
// agent is contained (under the OS sandbox, or with the user's full privileges after the user said so);
// a turn that cannot be given such limits is refused before any agent process exists. The same module
// decides the agent's permission requests against the policy, builds the agent's sanitised environment and
// its sandbox profile, and appends every security decision to `audit.jsonl` in the state directory.
//
// The policy sits below the profile store and the adapter installer, so `build` does not call them: the
// worker hands their answers in through `Sources`.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/datetime.h"
#include "base/fd.h"
#include "base/process.h"
#include "state/execution_policy_redact.h"

namespace quillory::execution_policy {

struct Error {
  std::string text;  // one line, shown to the user as it is
};

// ---- the policy of one turn ----

enum class Containment { OsSandbox, FullUserPrivileges };

// "os_sandbox" or "full_user_privileges", as the audit log and the worker's log line write it.
[[nodiscard]] std::string_view containment_text(Containment containment);

// Immutable once built; the worker shares it with the permission handler and the containment step.
struct ExecutionPolicy {
  std::string task_id{};
  std::string document_id{};
  std::optional<std::string> agent_id{};  // the profile's id; absent for a legacy task
  // Canonical existing directories; never empty after a build, and `cwd` lies within one of them.
  std::vector<std::filesystem::path> roots{};
  std::filesystem::path cwd{};  // canonical
  std::vector<std::string> mcp_allow{};
  // Read allowances of the sandbox profile; filled at every build whatever the containment: the sources'
  // list as given, under os_sandbox what its programs need (tool_places).
  std::vector<std::filesystem::path> readable_tool_paths{};
  // Under os_sandbox, the folders some agent may write (every approved root, the default roots, the state
  // directory), canonical: nothing of them is handed to a restricted agent to read and run.
  std::vector<std::filesystem::path> agent_writable{};
  Containment containment = Containment::FullUserPrivileges;
};

// The parts of a stored agent profile the policy reads.
struct ProfileScope {
  std::string id{};
  std::string name{};                          // shown quoted in refusals
  std::vector<std::string> workspace_roots{};  // each workspace's `root`, in stored order
};

// What `build` needs from the layers above this one. An unset function answers an empty list.
struct Sources {
  // Every stored profile in the store's order, or the store's error text. Asked only for a legacy task
  // none of whose default roots is usable.
  std::function<std::expected<std::vector<ProfileScope>, std::string>()> list_profiles{};
  // The files of the harness programs a sandboxed agent's adapter runs (a folder given is read whole).
  // Asked once per build that passes every check.
  std::function<std::vector<std::filesystem::path>()> readable_tool_paths{};
  // The workspace roots of every stored profile: folders some agent may write. Asked once per sandboxed
  // build.
  std::function<std::vector<std::filesystem::path>()> approved_anywhere{};
};

// The limits of one turn, or the refusal text; a task names a profile (profile task) or none (legacy
// task). Reads the state file once (config::load_file_only: settings only, the token store is not
// asked). A built policy is audited as "policy_built"; a refusal writes nothing.
[[nodiscard]] std::expected<ExecutionPolicy, Error> build(std::string_view task_id,
                                                          std::string_view document_id,
                                                          const std::optional<ProfileScope>& profile,
                                                          const std::filesystem::path& cwd,
                                                          const Sources& sources = {});

// Whether the name equals an entry of `mcp_allow`, ASCII letters compared without case.
[[nodiscard]] bool mcp_name_allowed(const ExecutionPolicy& policy, std::string_view name);

// Under the sandbox the state directory (the local service token, the state, this log) must stay out of
// reach: refused when any root, or the working directory when it is not empty, contains it.
[[nodiscard]] std::expected<void, Error> refuse_if_root_covers_desktop_home(
    const std::vector<std::filesystem::path>& roots, const std::filesystem::path& cwd);
// Under the sandbox the runtime's own programs must stay out of reach too (the confinement step every later
// restricted turn starts through; the running program and the ones beside it, run unconfined): refused
// when any root, or the working directory when it is not empty, contains a folder holding one of them or a
// link on the way to one, or lies inside a folder holding one.
[[nodiscard]] std::expected<void, Error> refuse_if_root_covers_own_programs(
    const std::vector<std::filesystem::path>& roots, const std::filesystem::path& cwd);

// ---- the sandbox program ----

// On Linux the sandbox is bubblewrap, which holds the policy as a mount namespace; elsewhere it is macOS's
// sandbox-exec. Either is taken from a fixed location chosen when the program is built, never searched on
// PATH: a writable directory early on PATH could otherwise supply a wrapper that does not sandbox while the
// audit log says "os_sandbox".
[[nodiscard]] std::filesystem::path sandbox_exec_program();

// Whether restricted runs can work here, and if not why (one line, for logs and test skips).
struct SandboxTrial {
  bool available = false;
  // bubblewrap is there but the system would not let it create its namespaces (a container without user
  // namespaces, a kernel that forbids them): nothing this program can change.
  bool namespaces_refused = false;
  std::string reason{};
};
// The program must be an executable regular file; on Linux one cheap sandboxed run of `true` must also
// succeed. The answer is kept for the process (per program location).
[[nodiscard]] SandboxTrial sandbox_trial();
[[nodiscard]] bool sandbox_exec_available();
// Tests point the location elsewhere (a recording stand-in, or a missing file); nullopt restores the
// built-in one. Forgets kept trial answers.
void set_sandbox_exec_program_for_tests(std::optional<std::filesystem::path> program);

// ---- audit log ----

struct AuditEvent {
  std::string kind{};  // "policy_built", "permission", "mcp_scope_unattested"
  std::string task_id{};
  std::string document_id{};
  std::optional<std::string> agent_id{};
  std::string action_class{};
  std::string decision{};
  std::string containment{};
  std::optional<std::string> detail{};
};

// One compact JSON line without its line feed: `at` (UTC, "+00:00"), then the event's keys in declared
// order, absent ones left out.
[[nodiscard]] std::string audit_line(const AuditEvent& event, datetime::Time at);
// Appends the event, stamped now, to `audit.jsonl` (mode 0600). Never fails its caller: an unwritable log
// loses the entry.
void audit(const AuditEvent& event);

// ---- paths ----

// The canonical form of an existing directory given as text (trimmed; ".." refused).
[[nodiscard]] std::expected<std::filesystem::path, Error> normalize_existing_dir(std::string_view text);
// The canonical form when there is one, else the text without trailing slashes ("/" when nothing is left).
[[nodiscard]] std::filesystem::path canonicalize_or_norm(const std::filesystem::path& path);
// Whether the path is the root or below it, component by component ("/a/bc" is not below "/a/b"), also
// under macOS's /tmp -> /private/tmp alias.
[[nodiscard]] bool path_within_root(const std::filesystem::path& root, const std::filesystem::path& path);
// "/tmp" and "/tmp/..." become "/private/tmp..."; anything else is returned unchanged.
[[nodiscard]] std::filesystem::path rewrite_private_tmp(const std::filesystem::path& path);

// ---- permission decisions ----

// "shell", "delete", "write", "network", "search", "list", "read" or "unknown", from the tool call's kind,
// name and title.
[[nodiscard]] std::string classify_permission_request(const std::optional<nlohmann::json>& params);

// Texts of a request that name places, in collection order, each trimmed.
struct PathCollection {
  std::vector<std::string> paths{};  // at most MAX_COLLECTED_PATHS
  bool cut_short = false;            // a place was left out (too many, or nested too deep)
};
inline constexpr std::size_t MAX_COLLECTED_PATHS = 33;
inline constexpr std::size_t MAX_COLLECT_DEPTH = 7;

// Walks the whole value (every member and element, to MAX_COLLECT_DEPTH levels) and takes every non-empty
// string held under a key that names a place (path, file, dir, cwd, root, args, input, ...) or given
// directly; a string under a pattern key (pattern, glob) is taken as the directory its literal part names.
void collect_path_strings(const nlohmann::json& value, PathCollection& out, std::size_t depth = 0);
// A relative path as an agent writes one: a "/", no "://", no blank, under 512 bytes.
[[nodiscard]] bool looks_like_path(std::string_view text);
// Whether the text names a place inside an approved root (relative texts from `cwd`, a file URI by its
// path; "~", "$", "%" and ".." refused). Links are followed all the way, a dangling one to where it points.
[[nodiscard]] bool path_allowed(const ExecutionPolicy& policy, std::string_view text);
// true = deny. Audits the decision as "permission".
[[nodiscard]] bool decide_permission(const ExecutionPolicy& policy,
                                     const std::optional<nlohmann::json>& params);

// ---- containment: environment, names, sandbox profile ----

using EnvPair = std::pair<std::string, std::string>;  // name, value

// The agent's whole environment: the host's PATH, HOME, USER, LOGNAME, SHELL, TMPDIR, TMP, TEMP, LANG,
// LC_ALL, TERM, COLORTERM, XDG_RUNTIME_DIR, SYSTEMROOT and WINDIR (when set and valid UTF-8), then the
// extra pairs, each replacing a pair of the same name in place or appended, except those whose name in
// upper case holds QUILLORY, MCP, TOKEN, SECRET, API_KEY or PASSWORD. Under os_sandbox the variables that
// lead to the host's own sockets (the session and system bus, the runtime directory, SSH and GPG agents,
// the display) are left out as well, wherever they come from.
[[nodiscard]] std::vector<EnvPair> sanitize_task_env(
    const std::vector<EnvPair>& extra, Containment containment = Containment::FullUserPrivileges);

// The first `max` characters of the id among ASCII letters, digits, '_' and '-'; the others are dropped.
[[nodiscard]] std::string sanitize_task_id_for_path(std::string_view task_id, std::size_t max);

// SipHash-1-3 of the bytes with the 128-bit key k0, k1.
[[nodiscard]] std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// "sandbox-{stem}.sb" in the state directory; the stem is the id's first 32 name characters, or, when it
// has none, the 16 hex digits of SipHash-1-3 (zero keys) of the id's bytes and a 0xFF byte.
[[nodiscard]] std::filesystem::path sandbox_profile_path(const std::filesystem::path& state_dir,
                                                         std::string_view task_id);

// A file or directory name held by one running turn of this process. Two ids can reduce to one stem, and
// concurrent turns must never share a profile file or a harness home, so a name already held gets ".2",
// ".3", ... after its stem (characters no stem contains). Released when destroyed.
class NameLease {
 public:
  NameLease() = default;
  // `preferred` when free, else the first free variant with the suffix inserted before `extension`.
  [[nodiscard]] static NameLease claim(const std::filesystem::path& preferred,
                                       std::string_view extension = {});
  NameLease(NameLease&& other) noexcept;
  NameLease& operator=(NameLease&& other) noexcept;
  NameLease(const NameLease&) = delete;
  NameLease& operator=(const NameLease&) = delete;
  ~NameLease();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] bool empty() const { return path_.empty(); }
  // Whether a turn of this process holds the name now.
  [[nodiscard]] static bool held(const std::filesystem::path& path);

 private:
  explicit NameLease(std::filesystem::path path) : path_(std::move(path)) {}
  void release();
  std::filesystem::path path_;
};

// A folder of agent-scratch made by the host for one turn alone: a harness home in `harness-homes`, the
// turn's scratch folder in `turns`. Every step there goes from a descriptor of the step before without
// following a link, the folder is held open for the turn (a restricted run binds it by that descriptor),
// and it is removed with all it holds when dropped, through the folder it was made in, wherever an agent
// may have moved it since. A folder of the parent's whose owner's rights were taken away gets them back.
class TurnFolder {
 public:
  TurnFolder() = default;
  // A fresh folder "{parent}/{name}" in agent-scratch (a name held by another turn of this process gets a
  // variant, see NameLease; one merely present was left by a turn that died and is replaced). Failures:
  // "scratch root: {}" for agent-scratch and the parent, "{what}: {}" for the folder itself.
  [[nodiscard]] static std::expected<TurnFolder, Error> make(std::string_view parent, std::string_view name,
                                                             std::string_view what);
  TurnFolder(TurnFolder&& other) noexcept = default;
  TurnFolder& operator=(TurnFolder&& other) noexcept;
  TurnFolder(const TurnFolder&) = delete;
  TurnFolder& operator=(const TurnFolder&) = delete;
  ~TurnFolder();

  [[nodiscard]] const std::filesystem::path& path() const { return lease_.path(); }
  [[nodiscard]] int fd() const { return folder_.get(); }
  [[nodiscard]] bool empty() const { return !folder_.valid(); }

 private:
  void remove();
  NameLease lease_;
  fd::Fd parent_;
  fd::Fd folder_;
};

// The end of a restricted turn's namespace. bubblewrap reports the namespace's first process on a pipe
// (--json-status-fd); that process ending ends every other one in the namespace. A turn's folders are
// removed only once it has ended: a process of the turn still writing there would add entries behind the
// removal and the folder, with the sign-in copied into it, would stay. Dropping this kills that process
// when it still runs and waits for it (10 s at most).
class NamespaceEnd {
 public:
  NamespaceEnd() = default;
  // Ours, and the write end for bubblewrap.
  [[nodiscard]] static std::expected<std::pair<NamespaceEnd, fd::Fd>, Error> make();
  NamespaceEnd(NamespaceEnd&& other) noexcept = default;
  NamespaceEnd& operator=(NamespaceEnd&& other) noexcept;
  NamespaceEnd(const NamespaceEnd&) = delete;
  NamespaceEnd& operator=(const NamespaceEnd&) = delete;
  ~NamespaceEnd();

  // Ends the namespace and waits for it; later calls do nothing.
  void await();

 private:
  fd::Fd status_;
};

// The command line to start, and under the sandbox the lease on its profile file, the turn's scratch folder
// and the descriptors of its places; keep it for the turn. Dropped, it ends the turn's namespace before
// the scratch folder goes (a harness home given to the wrap must be dropped after it).
struct WrappedCommand {
  std::vector<std::string> argv{};
  NameLease profile{};
  TurnFolder scratch{};
  // Handed to the child at FIRST_PASSED_FD, FIRST_PASSED_FD + 1, ... in this order, the numbers the
  // arguments name.
  std::vector<fd::Fd> descriptors{};
  // Where a restricted turn's confinement step says why it could not start the agent; it closes unsaid
  // once the agent runs, so nothing the agent writes comes through it.
  fd::Fd start_report{};
  NamespaceEnd ending{};  // last, so that it is dropped first
  [[nodiscard]] std::vector<process::PassedFd> passed() const;
  // The confinement step's one line, once it has ended without starting the agent; none otherwise.
  [[nodiscard]] std::optional<std::string> start_failure() const;
};

// Removes the turn folders (agent-scratch/turns/*, agent-scratch/harness-homes/*) that no turn of this
// process holds: what a host killed mid-turn left. Nothing while another host holds `daemon.lock` or
// `worker.lock` (daemon::another_host_running), whatever pid its record names. Links are removed, never
// followed; modes taken away are given back as a turn's own removal does. Returns how many were removed.
std::size_t remove_left_turn_folders();

// What a restricted agent must be able to read to start `command`'s program, found as the agent's PATH
// (`path_env`; none: the search execvp makes without one) finds it, and found from what the program is,
// never from the folder it was found in: the program and each link of its chain with where it ends; the
// npm package it belongs to (an installed one, or one whose `bin` names it) and the outermost
// node_modules its modules resolve in; the release of a versioned install it lies in (versions/N,
// installs/tool/N, Cellar/formula/N, one a link beside it picks, a Nix store package, a folder of its own
// directly in /opt that is no prefix); a Python virtual environment's own parts (bin, lib, lib64, include,
// pyvenv.cfg; never the folder it was made in) with the base interpreter its pyvenv.cfg names; a Python
// install's standard
// library above a resolved interpreter; a dotnet tool's store folder and the runtime beside its tools
// folder; the version manager's tree where a step is one of its shims (a `shims` folder beside the
// manager's releases, volta's `volta-shim`), with ~/.tool-versions; for a Python script, its own folder
// when the script imports from it or it is a package or a clone with its project file, and the user's
// site-packages outside a venv; and the interpreter its first line
// names (`#!`; with `env`, the program looked up on the same PATH) and the programs a shell launcher
// runs, each served the same way. Links on the way are bound as links, each once. A program an agent
// could choose (it, a step of its chain or a link on the way lies in a folder some agent may write:
// `agent_writable`, the roots, the working directory, the state directory) is left out whole with one log
// line; a folder that is the home or holds it, one of the user's own places (the state directory, a
// keyring folder, ~/.ssh), or a folder on PATH (ours, the agent's, ~/bin and ~/.local/bin; but for a
// venv's bin or a release folder) is never handed over: a harness that needs one is refused, as is a
// program lying right in a folder holding the user's own places. What lies in the system places every
// restricted run holds (/usr, /bin,
// ...) is not listed.
// Each program served that is dynamically linked brings the files its dynamic loader opens (its own loader
// and its shared libraries, found as the loader finds them, with the library path and preloads of `env`,
// the agent's environment, and of the launchers on the way), as files with the links on their way, never
// their folders; one an agent could choose is passed over as if missing. So do the extension modules and
// native addons inside each folder handed over, which the program loads later. Nothing under /proc, /sys
// or /dev is taken for a program or a library.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, Error> agent_program_places(
    const ExecutionPolicy& policy, const std::vector<std::string>& command,
    std::optional<std::string_view> path_env, const std::vector<EnvPair>& env = {});
// The same for the programs the tool paths name (the harness programs an adapter runs, with their links):
// each file is served as the agent's program is, found on `path_env`, a link's target along with the link
// that leads to it; a folder given is kept as it is. Refused as the agent's program is. The library path
// and preloads are this process's, which the agent inherits.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, Error> tool_places(
    const ExecutionPolicy& policy, const std::vector<std::filesystem::path>& tools,
    std::optional<std::string_view> path_env);

// Under full_user_privileges the command unchanged; under os_sandbox the command inside the platform's
// sandbox, with the profile written for this turn. `home`, the turn's harness home when it has one, is
// the only part of agent-scratch besides the turn's own scratch folder that a restricted agent sees.
// `env` is the agent's environment, whose PATH finds the program the command names.
[[nodiscard]] std::expected<WrappedCommand, Error> wrap_command_for_containment(
    const ExecutionPolicy& policy, const std::vector<std::string>& command, const TurnFolder* home = nullptr,
    const std::vector<EnvPair>& env = {});
// The os_sandbox branch on macOS: locate sandbox-exec, build the text, write the file, build the command
// line.
[[nodiscard]] std::expected<WrappedCommand, Error> wrap_macos_sandbox(
    const ExecutionPolicy& policy, const std::vector<std::string>& command);
// The os_sandbox branch on Linux: the same checks and profile file, then bubblewrap, its arguments, "--"
// and the command. The places are bound by descriptor: the process layer hands them to bubblewrap at the
// numbers the arguments name (`passed()`), and bubblewrap closes each once bound.
[[nodiscard]] std::expected<WrappedCommand, Error> wrap_bubblewrap(const ExecutionPolicy& policy,
                                                                   const std::vector<std::string>& command,
                                                                   const TurnFolder* home = nullptr,
                                                                   const std::vector<EnvPair>& env = {});
// bubblewrap's arguments for the policy, without the program and the command: a new mount namespace
// holding only the profile's places at their own paths (system places, the working directory and roots,
// the adapter and runtime directories of the state directory, the tool paths, and of agent-scratch only
// the turn's harness home and scratch folder, the agent's program places), a private /tmp, /dev and /proc
// with the kernel's settings read-only, the network shared; a new session and process-id namespace that end
// with the process bubblewrap runs as. A place that does not exist is left out; a place that is or passes
// through links gets each link met on its way, once, pointing at its resolved target when that lies in a
// place held or holds one, and nothing when it leads anywhere else.
//
// Every place is opened once here, without following a final link, and bound by that descriptor
// ("--bind-fd N PATH" or "--ro-bind-fd N PATH", N counting from FIRST_PASSED_FD in the order of
// `descriptors`); one that no longer opens as the place checked (an agent may have put a link in its place
// or on its way, in this turn's folders or another's) is left out, a root or the working directory with a
// log line. A root inside the state directory keeps only what the profile allows there (the turn's own
// folders read and write, adapters and runtime read only, the rest nothing), as the profile's later deny
// rules win over its root lines. The call makes the turn's scratch folder and holds it.
//
// Every call also passes a system-call filter (`--seccomp N`, the last descriptor) that refuses the
// kernel's keyrings and the terminal-injection ioctls; under root it covers the files of /etc that only
// root may read; and the command starts with `command_prefix`, the confinement step that bounds the
// agent's processes and, where the kernel can, keeps it from abstract unix sockets made outside it.
struct BubblewrapCall {
  std::vector<std::string> args{};
  std::vector<fd::Fd> descriptors{};
  TurnFolder scratch{};
  std::vector<std::string> command_prefix{};  // after "--", before the command
  fd::Fd start_report{};                      // the confinement step's report (WrappedCommand)
  NamespaceEnd ending{};                      // bubblewrap's report of the namespace (--json-status-fd)
};
inline constexpr int FIRST_PASSED_FD = 10;
// `program`: the places of agent_program_places, bound read-only.
[[nodiscard]] std::expected<BubblewrapCall, Error> bubblewrap_arguments(
    const ExecutionPolicy& policy, const TurnFolder* home = nullptr,
    const std::vector<std::filesystem::path>& program = {});
// The most processes and threads a restricted agent may hold at once; tests lower it, nullopt restores the
// built-in bound.
void set_agent_process_bound_for_tests(std::optional<int> bound);
// The confinement step every restricted command starts with: the built-in location (a build setting), or
// the one a test put in its place; nullopt restores the built-in one.
[[nodiscard]] std::filesystem::path agent_confine_program();
void set_agent_confine_program_for_tests(std::optional<std::filesystem::path> program);
// Why a program of ours with other names (hard links) is not run, in one line; none with one name. The
// step is also the launcher of every other run, which refuses it in the same words.
[[nodiscard]] std::optional<std::string> other_names_refusal(const std::filesystem::path& program,
                                                             std::uint64_t links);
// The sandbox profile of the policy. Creates `adapters`, `agent-scratch` and `runtime` (0700) in the state
// directory when missing.
[[nodiscard]] std::expected<std::string, Error> seatbelt_profile_text(const ExecutionPolicy& policy);

// The path's text when it can sit between the profile's double quotes as it is; refusals name `named`.
[[nodiscard]] std::expected<std::string, Error> sbpl_safe_text(const std::filesystem::path& path,
                                                               const std::filesystem::path& named);
// The canonical form's text, made safe.
[[nodiscard]] std::expected<std::string, Error> sbpl_literal_path(const std::filesystem::path& path);
// The path's own text (it must exist, a final link not followed), made safe.
[[nodiscard]] std::expected<std::string, Error> sbpl_literal_path_unresolved(
    const std::filesystem::path& path);

}  // namespace quillory::execution_policy
