// Small helpers the files of the execution policy share; not part of its interface.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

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

#include "agent/execution_policy.h"

namespace quillory::execution_policy::detail {

// The read-only system places every restricted run holds, where present.
inline constexpr std::string_view SYSTEM_PLACES[] = {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc"};

// The path as text for messages and literals, invalid UTF-8 replaced.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

[[nodiscard]] inline Error refusal(std::string text) {
  return Error{std::move(text)};
}

// Whether the path is the root or below it, component by component, as written: repeated separators and
// inner "." components do not count, nothing is resolved.
[[nodiscard]] bool within_components(std::string_view root, std::string_view path);
[[nodiscard]] inline bool within(const std::filesystem::path& root, const std::filesystem::path& path) {
  return within_components(root.native(), path.native());
}

// The path resolved one name at a time, every link of every chain followed as the kernel follows it.
struct LinkWalk {
  // The folders, resolved, that hold a link met, in the order met (the path's own last name included):
  // whoever may write one of them chooses where the path leads.
  std::vector<std::filesystem::path> link_folders{};
  // Where the path leads, with no link on the way; its last name may be missing. Empty when an earlier
  // name is missing or unreadable, or the links go round.
  std::filesystem::path end{};
};
[[nodiscard]] LinkWalk walk_links(const std::filesystem::path& path);
[[nodiscard]] std::vector<std::filesystem::path> link_folders_on_the_way(const std::filesystem::path& path);

// ---- what a program loads (execution_policy_shared_libraries.cpp, execution_policy_modules.cpp) ----

// What says a file or folder is the one seen before: the same one, not written, replaced or changed since.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
[[nodiscard]] FileStamp file_stamp(const struct stat& st);

// What the agent's loader is told beyond each object's own paths: the library path and the libraries to
// preload that its environment, or a launcher on the way to the program, sets.
struct LoaderSettings {
  std::vector<std::filesystem::path> library_path{};  // absolute folders, in order
  std::vector<std::string> preload{};
  bool operator==(const LoaderSettings&) const = default;
};
// The settings of an environment's LD_LIBRARY_PATH and LD_PRELOAD values: absolute entries, and bare names
// of libraries to preload; a relative path is looked up from the agent's working directory, the agent's to
// write.
[[nodiscard]] LoaderSettings loader_settings(std::string_view library_path, std::string_view preload);

// The files the dynamic loader opens, found as glibc's loader finds them and without running anything, for
// one turn: what it learns of each file and folder is kept for the turn, and what it read of files that have
// not changed since (path, device, inode, size and times alike) is kept for later turns. A file
// `passed_over` says of is never opened: it is taken as missing.
class LibrarySearch {
 public:
  explicit LibrarySearch(std::function<bool(const std::filesystem::path&)> passed_over);
  LibrarySearch(const LibrarySearch&) = delete;
  LibrarySearch& operator=(const LibrarySearch&) = delete;
  ~LibrarySearch();

  // To start the program, when it is a dynamically linked ELF program (anything else gives none): its own
  // loader (PT_INTERP), then the libraries preloaded and each library a DT_NEEDED entry names, in the order
  // loaded, each at the path the loader opens (a last link not followed).
  [[nodiscard]] std::vector<std::filesystem::path> program(const std::filesystem::path& program,
                                                           const LoaderSettings& settings = {});
  // The libraries an ELF shared object (an extension module, a native addon) needs when a program loads
  // it, by the path it is loaded by; `seen`, the file's status when the caller has it already.
  [[nodiscard]] std::vector<std::filesystem::path> module(const std::filesystem::path& module,
                                                          const LoaderSettings& settings = {},
                                                          const struct stat* seen = nullptr);
  // The libraries that the extension modules and native addons inside the folder (resolved) need, outside
  // it: what software handed over whole loads later. The walk is bounded for the turn.
  [[nodiscard]] std::vector<std::filesystem::path> modules_in(const std::filesystem::path& folder,
                                                              const LoaderSettings& settings = {});

  struct State;

 private:
  std::unique_ptr<State> state_;
  // The module walk's, for the turn.
  std::vector<std::filesystem::path> walked_{};
  std::size_t entries_ = 0, modules_ = 0;
  bool walk_bounded_ = false;
};

// The files the loader opens to start the program, as LibrarySearch::program finds them.
[[nodiscard]] std::vector<std::filesystem::path> shared_libraries(
    const std::filesystem::path& program,
    const std::function<bool(const std::filesystem::path&)>& passed_over);

// ---- what a launcher runs (execution_policy_launchers.cpp) ----

// At most `limit` bytes of the file's head; empty when it is not a regular file (a final link not
// followed).
[[nodiscard]] std::string head_of(const std::filesystem::path& file, std::size_t limit);

// The interpreter a script's first line names: its path, or with `env` the program it looks up on PATH,
// and the name it is called by (what kind of script this is).
struct Interpreter {
  std::filesystem::path path;
  std::string name;
};
[[nodiscard]] std::optional<Interpreter> interpreter_of(const std::filesystem::path& resolved,
                                                        std::string_view path_env);

// What a launcher script runs, started as `self` (its $0): every absolute path it names once its own
// folder, the home, defaults and the variables it keeps them in are put in (not what it sources with `.`
// or `source`), and a bare name after `exec`, looked up on PATH; and the library path and preloads it sets
// for them.
struct Launched {
  std::vector<std::filesystem::path> programs{};
  std::vector<std::filesystem::path> library_path{};
  std::vector<std::string> preload{};
};
[[nodiscard]] Launched launched_by(const std::filesystem::path& script, const std::filesystem::path& self,
                                   std::string_view path_env);

// Whether the path lies in what the kernel shows rather than stores (/proc, /sys, /dev), as written or
// resolved: nothing there is a program or a library to hand over.
[[nodiscard]] bool kernel_place(const std::filesystem::path& path);

// ---- places known by what they are (execution_policy_places.cpp) ----

// A file or folder by device and inode: the same under every name a link, a hard link or a mount gives it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
// The place itself, a final link not followed.
[[nodiscard]] std::optional<FileId> file_id(const std::filesystem::path& path);

// The mount table as read once.
class MountTable {
 public:
  // One that knows no mount: every place shows at its own path alone.
  MountTable() = default;
  [[nodiscard]] static std::expected<MountTable, std::string> read();

  // Where a path (canonical) lies: the filesystem of the mount it is reached through (the one on top) and
  // its path inside that filesystem.
  struct Address {
    dev_t devno = 0;
    std::filesystem::path inside;
  };
  [[nodiscard]] std::optional<Address> address(const std::filesystem::path& place) const;
  // Every path the place (canonical, a folder or a file) shows at: its own first, then one for each mount
  // whose root is it or a folder above it, each only where it is that very place (a mount stacked on the
  // way may hide it).
  [[nodiscard]] std::vector<std::filesystem::path> names_of(const std::filesystem::path& place,
                                                            const FileId& id) const;
  // Every path at which a mount shows only a part of the place (a folder or file inside it), outside the
  // place's own path.
  [[nodiscard]] std::vector<std::filesystem::path> parts_shown(const std::filesystem::path& place) const;

 private:
  struct Mount {
    dev_t devno = 0;
    std::filesystem::path root, target;
  };
  std::vector<Mount> mounts_;
};

// A place known by what it is, with every name the mount table gives it.
struct KnownPlace {
  FileId id;
  std::vector<std::filesystem::path> names;  // its canonical path first
  std::optional<MountTable::Address> address;
};
// The place the path leads to; none when it does not exist.
[[nodiscard]] std::optional<KnownPlace> know(const std::filesystem::path& path, const MountTable& table);
// The place, or while it does not exist the nearest folder above it that does: whatever holds that would
// hold the place once it is made.
[[nodiscard]] KnownPlace know_as_far_as_it_exists(const std::filesystem::path& path, const MountTable& table);
// The first name of the place that lies within the folder (a path as the folder is reached, canonical), or
// none: whether the folder holds the place, or is it.
[[nodiscard]] std::optional<std::filesystem::path> name_within(const std::filesystem::path& folder,
                                                               const KnownPlace& place);
// Whether the path lies inside the place or is it, under whatever names either is reached by (a mount of
// the place, of a folder above it, or of only a folder inside it): the name of the place it was found
// under, or none.
[[nodiscard]] std::optional<std::filesystem::path> lies_inside(const std::filesystem::path& path,
                                                               const KnownPlace& place,
                                                               const MountTable& table);

// The user's own places no restricted agent may be handed, nor any folder holding them: the home, the state
// directory, the keyring folders (~/.local/share/keyrings, and $XDG_DATA_HOME/keyrings when that is set)
// and ~/.ssh, each as far as it exists.
enum class UsersOwn { Home, StateDirectory, Keyrings, Ssh };
struct UsersOwnPlace {
  UsersOwn which;
  KnownPlace place;
};
[[nodiscard]] std::vector<UsersOwnPlace> users_own_places(const MountTable& table);
// The first of them the place, as written or resolved, holds under any name (or is), as the log names it
// ("the home", "the keyring folder", ...); none when it holds none.
[[nodiscard]] std::optional<std::string_view> users_own_held(const std::filesystem::path& place,
                                                             const std::vector<UsersOwnPlace>& own);

// ---- what a folder near a harness is (execution_policy_harness_kinds.cpp) ----

// Whether the folder (resolved) is one release of a versioned install (versions/N, installs/tool/N,
// Cellar/formula/N, one a link beside it picks, a Nix store package, a release unpacked into /opt), or,
// given the program (resolved) found in it, a release of that program wherever it was unpacked.
[[nodiscard]] bool release_folder(const std::filesystem::path& folder,
                                  const std::optional<std::filesystem::path>& program = std::nullopt);
// Whether the package.json in the folder is the manifest of the program (resolved): an installed package
// or one whose `bin` names it.
[[nodiscard]] bool npm_package_of(const std::filesystem::path& folder, const std::filesystem::path& resolved);
// The base interpreter a virtual environment's pyvenv.cfg names.
[[nodiscard]] std::optional<std::filesystem::path> venv_base(const std::filesystem::path& venv);
// The standard library folders (lib/pythonX.Y holding os.py) of a Python install's prefix.
[[nodiscard]] std::vector<std::filesystem::path> python_libraries(const std::filesystem::path& prefix);

// Whether the Python script imports a module or package that lies in the folder (the one Python puts first
// on its search path: the script's own, resolved).
[[nodiscard]] bool python_imports_from(const std::filesystem::path& script,
                                       const std::filesystem::path& folder);
// Whether the folder is a Python package (__init__.py) or a project's clone (pyproject.toml, setup.py,
// setup.cfg).
[[nodiscard]] bool python_project_folder(const std::filesystem::path& folder);
// The folders of a virtual environment that are its own (bin, lib, lib64, include), where present: the
// folder it was made in may be a project.
[[nodiscard]] std::vector<std::filesystem::path> venv_parts(const std::filesystem::path& venv);
// Whether the folder (resolved) is a release unpacked into /opt as a folder of its own: directly in /opt,
// and not a prefix kept there (homebrew, local, or one holding etc, var or a Cellar).
[[nodiscard]] bool opt_release(const std::filesystem::path& folder);

// The task id's part of the names of the turn's own files: its first 32 name characters, or, when it has
// none, 16 hex digits of its hash.
[[nodiscard]] std::string task_stem(std::string_view task_id);

// The places a sandboxed turn may reach, as the literals the profile names; the profile text and the
// bubblewrap arguments are both written from one such set, so that the record and the enforcement agree.
struct SandboxPlaces {
  std::vector<std::string> roots{};  // policy order
  std::string cwd{};
  std::filesystem::path state_dir{};  // canonical
  std::string state_literal{}, adapters{}, scratch{}, runtime{};
  // "subpath" (a directory) or "literal" (anything else), and the literal; each literal once.
  std::vector<std::pair<std::string, std::string>> tools{};
};

// Checks and literals of the profile, in the profile's order of refusals. Creates `adapters`,
// `agent-scratch` and `runtime` (0700) in the state directory when missing.
[[nodiscard]] std::expected<SandboxPlaces, Error> sandbox_places(const ExecutionPolicy& policy);
[[nodiscard]] std::string seatbelt_profile_from(const SandboxPlaces& places);

// Writes the profile text to this turn's profile file, never through a link.
[[nodiscard]] std::expected<NameLease, Error> write_sandbox_profile(const ExecutionPolicy& policy,
                                                                    const std::string& text);

// The place (a canonical path) opened with no link anywhere on its way, itself included, so that what was
// opened is that very place whatever its name leads to by the time of the launch. None when a link is met
// or it cannot be opened. O_PATH and O_CLOEXEC are added to `flags`.
[[nodiscard]] fd::Fd open_checked(const std::filesystem::path& place, int flags = 0);
// The refusal of a program of ours with other names (hard links), which may lie in any approved folder.
[[nodiscard]] std::optional<Error> refuse_other_names(const std::filesystem::path& program,
                                                      std::uint64_t links);

// What the confinement covers of the places it holds (execution_policy_confinement.cpp): under root, the
// files and folders of /etc only root may read, and the shared prefix's etc and var. A folder is covered with
// an empty read-only one, a file with an empty file; a folder granted to the turn (its working directory, an
// approved folder) is never covered, wherever it lies.
struct Cover {
  std::filesystem::path path;
  bool folder = true;
};
[[nodiscard]] std::vector<Cover> confinement_covers();

// ---- the namespace's mounts (execution_policy_mounts.cpp) ----

enum class Access { Read, Write };

struct Place {
  Access access;
  std::filesystem::path path;
  int fd = -1;  // opened and checked already: bound by this descriptor, never looked up again by name
};

// The state directory is hidden whole except the places of it the agent needs, and wherever else a mount
// shows it or a part of it, hidden whole.
struct StateDirRule {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> open;
  std::vector<std::filesystem::path> other_names{};
};
// Whether the path lies in the state directory under another name.
[[nodiscard]] bool under_other_name(const StateDirRule* state, const std::filesystem::path& path);

// Mount arguments for the wanted places. Places are bound at their own paths, parents before what lies
// inside them, and a place already held with at least its access is not bound again. A place that is or
// passes through links becomes those links, each pointing at its resolved target, when the target lies in
// a place held or holds one; otherwise they are left out rather than followed somewhere the profile does not
// allow. Each place is bound by a descriptor, added to `passed`: one opened already is taken as it is, the
// others are opened here as they were checked, or left out. The covers are made among them, a granted
// folder never under one.
[[nodiscard]] std::vector<std::string> mount_arguments(std::vector<Place> wanted, const StateDirRule* state,
                                                       std::vector<Cover> covers,
                                                       std::vector<fd::Fd>& passed);

// Adds to the call what holds the agent beyond its places (execution_policy_confinement.cpp): the
// system-call filter, passed as one more descriptor, and the confinement step the command starts with.
[[nodiscard]] std::expected<void, Error> confine_agent(BubblewrapCall& call);

}  // namespace quillory::execution_policy::detail
