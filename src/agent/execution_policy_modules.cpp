// What software handed over whole loads later: a program does not name the extension modules it imports or
// the native addons it requires, yet the loader loads the libraries each of them needs when it does (a
// Homebrew Python's _ssl needs the openssl keg's libssl through its own runpath). Those libraries are found
// by walking the folder for ELF shared objects (`*.so`, `*.so.N`, `*.node`) and searching for what each
// needs as the loader would.
//
// The walk is bounded for a turn (folders deep, entries read, modules followed). What a folder holds is kept
// for later turns while the folder is unchanged (its device, inode and times), so that a later turn reads
// no folder of an install that has not changed, and no module either (their reading is kept the same way).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/execution_policy.h"
#include "agent/execution_policy_internal.h"
#include "base/fd.h"

namespace quillory::execution_policy::detail {

namespace fs = std::filesystem;

namespace {

// Far beyond a large Python install (tens of thousands of files, a few thousand extension modules) or
// node_modules tree, for one turn.
constexpr std::size_t MAX_WALK_ENTRIES = std::size_t{1} << 18;
constexpr std::size_t MAX_WALK_MODULES = std::size_t{1} << 14;
constexpr int MAX_WALK_DEPTH = 32;
constexpr std::size_t MAX_KEPT_FOLDERS = std::size_t{1} << 16;

// What of a folder the walk needs: its folders and its shared objects, by name.
struct Listing {
  std::vector<std::string> folders{}, modules{};
};

struct KeptFolder {
  FileStamp stamp;
  Listing listing;
};

std::mutex kept_folders_mutex;
std::unordered_map<std::string, KeptFolder>& kept_folders() {
  static std::unordered_map<std::string, KeptFolder> kept;
  return kept;
}

bool module_name(std::string_view name) {
  return name.ends_with(".so") || name.ends_with(".node") || name.find(".so.") != std::string_view::npos;
}

// The folder's listing, read again only when the folder changed; none when it is not a folder (a link to
// one is not followed: what it leads to is walked where it lies, if it is handed over).
std::optional<Listing> listing_of(const fs::path& folder, std::size_t& entries) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const FileStamp stamp = file_stamp(st);
  {
    std::lock_guard lock(kept_folders_mutex);
    auto& kept = kept_folders();
    if (auto at = kept.find(folder.native()); at != kept.end() && at->second.stamp == stamp) {
      entries += at->second.listing.folders.size() + at->second.listing.modules.size();
      return at->second.listing;
    }
  }
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  Listing listing;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (++entries > MAX_WALK_ENTRIES) break;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat entry_st {};
      if (::lstat((folder / name).c_str(), &entry_st) != 0) continue;
      type = S_ISDIR(entry_st.st_mode) ? DT_DIR : S_ISREG(entry_st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) listing.folders.emplace_back(name);
    if (type == DT_REG && module_name(name)) listing.modules.emplace_back(name);
  }
  ::closedir(dir);
  // A listing cut short by the bound is not kept: a later turn with room reads it whole.
  if (entries > MAX_WALK_ENTRIES) return listing;
  std::lock_guard lock(kept_folders_mutex);
  auto& kept = kept_folders();
  if (kept.size() >= MAX_KEPT_FOLDERS) kept.clear();
  kept[folder.native()] = {stamp, listing};
  return listing;
}

}  // namespace

std::vector<fs::path> LibrarySearch::modules_in(const fs::path& folder, const LoaderSettings& settings) {
  for (const auto& walked : walked_)
    if (within(walked, folder)) return {};
  walked_.push_back(folder);
  std::vector<fs::path> out;
  std::vector<std::pair<fs::path, int>> pending = {{folder, 0}};
  while (!pending.empty()) {
    if (entries_ > MAX_WALK_ENTRIES || modules_ > MAX_WALK_MODULES) {
      if (!walk_bounded_)
        std::fprintf(
            stderr,
            "execution_policy: the libraries of the modules in %s are not all looked for: it holds more "
            "than a turn reads\n",
            redact_path_shared(folder).c_str());
      walk_bounded_ = true;
      break;
    }
    auto [at, depth] = std::move(pending.back());
    pending.pop_back();
    const auto listing = listing_of(at, entries_);
    if (!listing) continue;
    // Each module's status through its folder: a large install's paths are long, and each is looked at.
    const fd::Fd folder_fd(::open(at.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (const auto& name : listing->modules) {
      if (++modules_ > MAX_WALK_MODULES) break;
      struct stat st {};
      if (!folder_fd.valid() || ::fstatat(folder_fd.get(), name.c_str(), &st, 0) != 0) continue;
      for (auto& library : module(at / name, settings, &st))
        if (!within(folder, library) && std::find(out.begin(), out.end(), library) == out.end())
          out.push_back(std::move(library));
    }
    if (depth < MAX_WALK_DEPTH)
      for (const auto& name : listing->folders) pending.emplace_back(at / name, depth + 1);
  }
  return out;
}

}  // namespace quillory::execution_policy::detail
