// The mounts of a restricted run's namespace: the places it holds, each bound at its own path by a
// descriptor, parents first; the links on the way to them; the state directory's cover, which keeps only
// the places of it that stay open; and the confinement's covers, each made once what holds it is bound and
// before what it holds, so that no folder granted to the turn is ever covered.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <system_error>

#include "agent/execution_policy.h"
#include "agent/execution_policy_internal.h"

namespace quillory::execution_policy::detail {

namespace fs = std::filesystem;

bool under_other_name(const StateDirRule* state, const fs::path& path) {
  return state && std::any_of(state->other_names.begin(), state->other_names.end(),
                              [&](const fs::path& name) { return within(name, path); });
}

namespace {

bool hidden_by_state(const StateDirRule* state, const fs::path& path) {
  if (under_other_name(state, path)) return true;
  if (!state || !within(state->dir, path)) return false;
  return std::none_of(state->open.begin(), state->open.end(),
                      [&](const fs::path& open) { return within(open, path); });
}

std::size_t depth(const fs::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// Name resolution is part of the network the profile allows; /etc/resolv.conf is often a link into /run,
// which is not otherwise held.
void add_resolver_target(std::vector<Place>& wanted) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status("/etc/resolv.conf", ec))) {
    const fs::path target = fs::canonical("/etc/resolv.conf", ec);
    if (!ec && fs::is_regular_file(target, ec)) wanted.push_back({Access::Read, target});
  }
}

// The links met on the way to the path, each at its own path with where it leads (resolved), in the order
// met. Past a link the walk goes on from where it leads, so a folder link shared by several places (a
// `current` link, a home reached through `/home -> var/home`) is one entry for all of them, and no link
// lies below another: bubblewrap would find the folders the first one made in the second one's place.
// Empty when a name on the way is missing or the links go round.
std::vector<std::pair<fs::path, fs::path>> links_on_the_way(const fs::path& path) {
  std::vector<std::pair<fs::path, fs::path>> out;
  fs::path walked;
  for (const auto& name : path.lexically_normal()) {
    if (name.empty()) continue;
    const fs::path next = walked.empty() ? name : walked / name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return {};
    if (!S_ISLNK(st.st_mode)) {
      walked = next;
      continue;
    }
    std::error_code ec;
    fs::path target = fs::canonical(next, ec);
    if (ec) return {};
    out.emplace_back(next, target);
    walked = std::move(target);
  }
  return out;
}

// The wanted places that exist and are not hidden, split into those bound at their own path (parents
// first; at one path the write access first, so the read one is found covered) and the links on the way to
// those that are or pass through one, each link once.
struct Layout {
  std::vector<Place> binds;
  std::vector<std::pair<fs::path, fs::path>> links;  // own path, resolved target
};
Layout laid_out(std::vector<Place> wanted, const StateDirRule* state) {
  Layout out;
  std::error_code ec;
  for (auto& place : wanted) {
    if (place.fd >= 0) {
      out.binds.push_back(place);
      continue;
    }
    struct stat st {};
    if (::lstat(place.path.c_str(), &st) != 0) continue;
    const fs::path target = fs::canonical(place.path, ec);
    if (ec || hidden_by_state(state, target) || hidden_by_state(state, place.path)) continue;
    if (target == place.path.lexically_normal()) {
      out.binds.push_back({place.access, target});
      continue;
    }
    for (auto& link : links_on_the_way(place.path))
      if (std::none_of(out.links.begin(), out.links.end(),
                       [&](const auto& l) { return l.first == link.first; }))
        out.links.push_back(std::move(link));
  }
  std::sort(out.binds.begin(), out.binds.end(), [](const Place& a, const Place& b) {
    const auto da = depth(a.path), db = depth(b.path);
    if (da != db) return da < db;
    if (a.path != b.path) return a.path < b.path;
    return a.access == Access::Write && b.access == Access::Read;
  });
  return out;
}

// The mount arguments as they are written, with what they hold so far: the places bound, the links made,
// the cover over the state directory and the confinement's covers.
class Mounts {
 public:
  // A system place holding the state directory must not show it: it is covered with an empty read-only
  // directory that keeps only mount points for the places of it that stay open. The confinement's covers
  // are made the same way, each once what holds it is bound and before what it holds: a folder granted to
  // the turn inside one is bound over it, and one a grant holds is not made at all.
  Mounts(const StateDirRule* state, const std::vector<Place>& binds, std::vector<Cover> covers,
         std::vector<fd::Fd>& passed)
      : state_(state), passed_(passed), binds_(binds) {
    cover_ = state && std::any_of(binds.begin(), binds.end(),
                                  [&](const Place& b) { return within(b.path, state->dir); });
    std::erase_if(covers, [&](const Cover& c) {
      return std::any_of(binds.begin(), binds.end(),
                         [&](const Place& b) { return b.access == Access::Write && within(b.path, c.path); });
    });
    std::stable_sort(covers.begin(), covers.end(),
                     [](const auto& a, const auto& b) { return depth(a.path) < depth(b.path); });
    pending_covers_ = std::move(covers);
  }

  // A place bound by a descriptor, unless already held with at least its access.
  void bind(const Place& place) {
    cover_above(depth(place.path));
    if (covered(place.path, place.access) || hidden_.contains(place.path)) return;
    // Only a descriptor actually bound is passed on: bubblewrap closes those, any other would reach the
    // agent as a way out of its namespace.
    fd::Fd fd(place.fd >= 0 ? ::fcntl(place.fd, F_DUPFD_CLOEXEC, 0) : open_checked(place.path).release());
    if (!fd.valid()) {
      std::fprintf(stderr,
                   "execution_policy: %s left out of this turn: it no longer leads to the place checked\n",
                   redact_path_shared(place.path).c_str());
      return;
    }
    if (cover_ && depth(place.path) > depth(state_->dir)) cover_state();
    held_.push_back(place);
    const int number = FIRST_PASSED_FD + static_cast<int>(passed_.size());
    passed_.push_back(std::move(fd));
    args_.insert(args_.end(), {place.access == Access::Write ? "--bind-fd" : "--ro-bind-fd",
                               std::to_string(number), place.path.native()});
  }

  // The state directory's cover, once, before the first place below it.
  void cover_state() {
    if (!cover_ || covered_state_) return;
    covered_state_ = true;
    args_.insert(args_.end(), {"--tmpfs", state_->dir.native()});
    for (const auto& open : state_->open)
      if (within(state_->dir, open)) args_.insert(args_.end(), {"--dir", open.native()});
    args_.insert(args_.end(), {"--remount-ro", state_->dir.native()});
  }

  // The confinement's covers not yet made that lie above `below` (a depth): made before what lies deeper.
  // A place bound inside a folder covered gets its mount point; a file there stays covered.
  void cover_above(std::size_t below) {
    while (next_cover_ < pending_covers_.size() && depth(pending_covers_[next_cover_].path) < below) {
      const Cover& c = pending_covers_[next_cover_++];
      if (!c.folder) {
        args_.insert(args_.end(), {"--ro-bind", "/dev/null", c.path.native()});
        continue;
      }
      args_.insert(args_.end(), {"--tmpfs", c.path.native()});
      for (const auto& b : binds_) {
        if (b.path == c.path || !within(c.path, b.path)) continue;
        struct stat st {};
        const bool folder = b.fd >= 0 ? ::fstat(b.fd, &st) == 0 && S_ISDIR(st.st_mode)
                                      : ::stat(b.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (folder)
          args_.insert(args_.end(), {"--dir", b.path.native()});
        else
          hidden_.insert(b.path);
      }
      args_.insert(args_.end(), {"--remount-ro", c.path.native()});
      made_covers_.push_back(c.path);
    }
  }

  // The state directory's other names that a place held shows, each covered with an empty read-only
  // directory once the places are bound.
  void cover_other_names() {
    if (!state_) return;
    for (const auto& name : state_->other_names)
      if (covered(name, Access::Read))
        args_.insert(args_.end(), {"--tmpfs", name.native(), "--remount-ro", name.native()});
  }

  // A link at its own path to its resolved target, when the path is not held and the target is, or holds
  // a place held (a folder link on the way to a program).
  void link(const fs::path& own, const fs::path& target) {
    if (covered(own, Access::Read)) return;  // already there, as the link it is
    if (!covered(target, Access::Read) &&
        std::none_of(held_.begin(), held_.end(), [&](const Place& h) { return within(target, h.path); }))
      return;
    args_.insert(args_.end(), {"--symlink", target.native(), own.native()});
  }

  std::vector<std::string> take() { return std::move(args_); }

 private:
  bool covered(const fs::path& path, Access access) const {
    return std::any_of(held_.begin(), held_.end(), [&](const Place& h) {
      if (!within(h.path, path) || (h.access == Access::Read && access == Access::Write)) return false;
      // What a cover lies between shows the cover, not the place held outside it.
      for (const auto& made : made_covers_)
        if (within(made, path) && !within(made, h.path)) return false;
      return !(cover_ && within(state_->dir, path) && !within(state_->dir, h.path));
    });
  }

  const StateDirRule* state_;
  std::vector<fd::Fd>& passed_;
  const std::vector<Place>& binds_;
  std::vector<Cover> pending_covers_;
  std::size_t next_cover_ = 0;
  std::vector<fs::path> made_covers_;
  std::set<fs::path> hidden_;
  bool cover_ = false;
  bool covered_state_ = false;
  std::vector<Place> held_;
  std::vector<std::string> args_;
};

}  // namespace

std::vector<std::string> mount_arguments(std::vector<Place> wanted, const StateDirRule* state,
                                         std::vector<Cover> covers, std::vector<fd::Fd>& passed) {
  add_resolver_target(wanted);
  const Layout layout = laid_out(std::move(wanted), state);
  Mounts mounts(state, layout.binds, std::move(covers), passed);
  for (const auto& place : layout.binds) mounts.bind(place);
  mounts.cover_above(SIZE_MAX);
  mounts.cover_state();
  mounts.cover_other_names();
  for (const auto& [own, target] : layout.links) mounts.link(own, target);
  return mounts.take();
}

}  // namespace quillory::execution_policy::detail
