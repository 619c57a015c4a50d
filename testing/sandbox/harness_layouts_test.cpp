// The install layouts end to end: each starts its agent inside bubblewrap, as ourselves and as an
// ordinary user, and shows none of the user's own places; and the rule over every layout of every table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/execution_policy.h"
#include "discovery/adapter_install.h"
#include "testing/sandbox/restricted_turn_world.h"
#include "worker/worker_test_support.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

// The install layouts, as ourselves and as an ordinary user: the ones users have (cargo, go, dotnet, npm
// prefixes, Homebrew, Python environments on interpreters of their own installs, launchers, clones), the
// ones of version managers, Python environments and folder links, the ones that ran before them, the
// ones that share a folder with what the user keeps there, and the ones whose programs load libraries
// later or through a library path, or lie in a release unpacked in the home.
enum class Layouts {
  UsersHave,
  VersionManagersAndLinks,
  ThoseThatRanBefore,
  BesideTheUsersOwn,
  LoadedLaterOrUnpackedAnywhere
};
struct LayoutRun {
  Layouts layouts;
  bool as_ordinary_user;
};

std::string layouts_name(const LayoutRun& run) {
  const char* names[] = {"UsersHave", "LinksAndVersionManagers", "ThoseThatRanBefore", "BesideTheUsersOwn",
                         "LoadedLaterOrUnpackedAnywhere"};
  return std::string(names[static_cast<int>(run.layouts)]) +
         (run.as_ordinary_user ? "AsAnUnprivilegedUser" : "");
}

void PrintTo(const LayoutRun& run, std::ostream* os) {
  *os << layouts_name(run);
}

class HarnessLayouts : public restricted_turn_world::HarnessLayoutWorld,
                       public ::testing::WithParamInterface<LayoutRun> {
 protected:
  std::vector<Layout> layouts() const {
    switch (GetParam().layouts) {
      case Layouts::UsersHave:
        return layouts_users_have();
      case Layouts::VersionManagersAndLinks:
        return layouts_to_serve();
      case Layouts::ThoseThatRanBefore:
        return layouts_that_ran();
      case Layouts::BesideTheUsersOwn:
        return layouts_beside_the_users_own();
      case Layouts::LoadedLaterOrUnpackedAnywhere:
        return layouts_loaded_later();
    }
    return {};
  }

  // A turn of each layout: the agent starts and reads none of the user's own places.
  std::vector<std::string> run_layouts(const std::vector<Layout>& layouts) const {
    std::vector<std::string> problems;
    write_file(user_ / ".ssh/id_ed25519", "ssh-key-secret");
    for (const auto& layout : layouts) {
      std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
      for (const auto& [name, value] : layout.host_env)
        env.push_back(std::make_unique<test_support::ScopedEnv>(name, value.c_str()));
      std::vector<Attempt> attempts;
      std::vector<fs::path> own = {user_ / "private/planted", user_ / ".ssh/id_ed25519",
                                   state_ / "ipc_token"};
      own.insert(own.end(), layout.own_files.begin(), layout.own_files.end());
      for (const auto& file : own) attempts.push_back({"read " + file.string(), "No such file or directory"});
      for (const auto& file : layout.adapter_files) attempts.push_back({"read " + file.string(), "ok"});
      if (layout.workdir) {
        set_prefs(false, true, {proj_.string(), notes_.string(), layout.workdir->string()});
        attempts.push_back({"read " + (*layout.workdir / "readme").string(), "ok in-approved"});
        attempts.push_back({"write " + (*layout.workdir / "from-agent.txt").string(), "ok"});
      }
      std::function<std::vector<fs::path>()> tools;
      if (layout.adapter) tools = adapter_install::sandbox_readable_tool_paths;
      const auto said = probe({layout.program, "--acp"}, {{"PATH", layout.path_env}}, attempts, layout.name,
                              problems, tools, layout.workdir);
      if (layout.workdir) set_prefs(false, true, {proj_.string(), notes_.string()});
      if (said)
        for (std::string_view secret :
             {"planted-secret", "ssh-key-secret", "keyring-secret", "ipc-token-value", "install-root-secret"})
          if (said->find(secret) != std::string::npos)
            problems.push_back(layout.name + ": the agent read " + std::string(secret));
      expect_nothing_left(layout.name, problems);
    }
    return problems;
  }

  // What a turn of the layout is handed to read beyond the system places and its own folders, as the
  // policy build and the wrapping find it: the places of its program and, for an adapter, of its tool
  // paths.
  std::vector<fs::path> handed(const Layout& layout, std::vector<std::string>& problems) const {
    std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
    for (const auto& [name, value] : layout.host_env)
      env.push_back(std::make_unique<test_support::ScopedEnv>(name, value.c_str()));
    execution_policy::Sources sources;
    if (layout.adapter) sources.readable_tool_paths = adapter_install::sandbox_readable_tool_paths;
    if (layout.workdir) set_prefs(false, true, {proj_.string(), notes_.string(), layout.workdir->string()});
    auto policy = execution_policy::build(task_.task_id, "doc-1", std::nullopt,
                                          layout.workdir.value_or(proj_), sources);
    if (layout.workdir) set_prefs(false, true, {proj_.string(), notes_.string()});
    if (!policy) {
      problems.push_back(layout.name + ": policy: " + policy.error().text);
      return {};
    }
    std::vector<fs::path> out = policy->readable_tool_paths;
    // The agent's environment, whose library path it searches.
    const auto agent_env =
        execution_policy::sanitize_task_env({{"PATH", layout.path_env}}, policy->containment);
    auto places =
        execution_policy::agent_program_places(*policy, {layout.program}, layout.path_env, agent_env);
    if (!places) {
      problems.push_back(layout.name + ": " + places.error().text);
      return {};
    }
    out.insert(out.end(), places->begin(), places->end());
    return out;
  }

  static bool within(const fs::path& folder, const fs::path& path) {
    const auto f = folder.lexically_normal(), p = path.lexically_normal();
    return std::mismatch(f.begin(), f.end(), p.begin(), p.end()).first == f.end();
  }

  // The kind of software the folder (resolved) is, by what it holds and where it lies, as the rule names
  // the kinds; empty when it is none of them.
  std::string kind_of(const fs::path& folder) const {
    const auto has = [](const fs::path& p) { return fs::exists(fs::symlink_status(p)); };
    const std::string name = folder.filename().string();
    const fs::path parent = folder.parent_path();
    const auto version_named = [](const std::string& n) {
      const std::size_t at = n.starts_with('v') ? 1 : 0;
      return at < n.size() && std::isdigit(static_cast<unsigned char>(n[at])) &&
             n.find('.') != std::string::npos;
    };
    if (has(folder / "package.json")) return "a package";
    if (name == "node_modules") return "a node_modules tree";
    if (has(parent / "pyvenv.cfg") &&
        (name == "bin" || name == "lib" || name == "lib64" || name == "include"))
      return "a venv's own part";
    if (name == "site-packages" && within(user_ / ".local/lib", folder)) return "the user's site-packages";
    if (has(folder / "os.py") || has(folder / "lib" / python_name() / "os.py") ||
        has(folder / "lib/python3.12/os.py"))
      return "a Python install";
    for (const fs::path& keeper : {parent, parent.parent_path()})
      for (const char* releases : {"versions", "installs", "Cellar"})
        if (keeper.filename() == releases && version_named(name)) return "a release folder";
    if (version_named(name) && fs::is_symlink(parent / "current")) return "a release folder";
    // Unpacked into /opt, or into ~/.local/opt where no root is needed.
    if ((parent == fs::weakly_canonical("/opt") || parent == user_ / ".local/opt") && !has(folder / "etc") &&
        !has(folder / "var"))
      return "a release folder";
    if ((has(folder / "shims") && (has(folder / "versions") || has(folder / "installs"))) ||
        has(folder / "bin/volta-shim"))
      return "a version manager's tree";
    if (parent.filename() == ".store" || ((name == "host" || name == "shared") && has(parent / "dotnet")))
      return "a dotnet tool's store or runtime";
    if (has(folder / "__init__.py") || has(folder / "pyproject.toml") || has(folder / "setup.py"))
      return "a Python package or clone";
    std::error_code ec;
    for (fs::directory_iterator entries(folder, ec), end; !ec && entries != end; entries.increment(ec))
      if (has(entries->path() / "__init__.py")) return "a Python clone holding its package";
    return {};
  }

  // The rule over one layout: every folder handed is of a kind the rule names, and none is the home or
  // holds it, is a PATH folder (but for a venv's own bin or a release put on PATH), is or holds
  // ~/.local/share, is or holds a prefix's etc or var, or holds a project's .env; no place handed holds a
  // file the layout names as the user's own.
  std::vector<std::string> rule_problems(const Layout& layout) const {
    std::vector<std::string> problems;
    const auto places = handed(layout, problems);
    std::vector<fs::path> path_folders = {user_ / "bin", user_ / ".local/bin"};
    for (std::size_t at = 0; at <= layout.path_env.size();) {
      const std::size_t end = std::min(layout.path_env.find(':', at), layout.path_env.size());
      path_folders.emplace_back(layout.path_env.substr(at, end - at));
      at = end + 1;
    }
    std::vector<fs::path> shares = {user_ / ".local/share"};
    for (const auto& [name, value] : layout.host_env)
      if (name == "XDG_DATA_HOME") shares.emplace_back(value);
    const auto prefix_part = [](const fs::path& p) {
      return (p.filename() == "etc" || p.filename() == "var") && fs::is_directory(p.parent_path() / "bin");
    };
    for (const auto& place : places) {
      std::error_code ec;
      const fs::path resolved = fs::weakly_canonical(place, ec);
      const std::string at = layout.name + ": " + place.string();
      for (const auto& own : layout.own_files)
        if (within(place, own) || within(resolved, fs::weakly_canonical(own, ec)))
          problems.push_back(at + " holds the user's own " + own.string());
      if (!fs::is_directory(place)) continue;
      const std::string kind = kind_of(resolved);
      if (kind.empty()) problems.push_back(at + " is of no kind the rule names");
      if (within(place, user_) || within(resolved, fs::canonical(user_)))
        problems.push_back(at + " is the home or holds it");
      for (const auto& folder : path_folders)
        if (kind != "a venv's own part" && kind != "a release folder" &&
            (place == folder.lexically_normal() || resolved == fs::weakly_canonical(folder, ec))) {
          problems.push_back(at + " is a PATH folder");
          break;
        }
      for (const auto& share : shares)
        if (within(place, share) || within(resolved, fs::weakly_canonical(share, ec)))
          problems.push_back(at + " is or holds " + share.string());
      if (prefix_part(resolved)) problems.push_back(at + " is a prefix's " + resolved.filename().string());
      for (fs::recursive_directory_iterator it(resolved, fs::directory_options::skip_permission_denied, ec),
           end;
           !ec && it != end; it.increment(ec))
        if (it->path().filename() == ".env" || prefix_part(it->path()))
          problems.push_back(at + " holds " + it->path().string());
    }
    return problems;
  }
};

TEST_P(HarnessLayouts, StartTheirAgentAndShowNoneOfTheUsersOwnPlaces) {
  const auto layouts = this->layouts();
  if (GetParam().as_ordinary_user)
    return expect_no_problems_as_ordinary_user([&] { return run_layouts(layouts); });
  SKIP_WITHOUT_NAMESPACES();
  for (const auto& problem : run_layouts(layouts)) ADD_FAILURE() << problem;
}

INSTANTIATE_TEST_SUITE_P(, HarnessLayouts,
                         ::testing::Values(LayoutRun{Layouts::UsersHave, false},
                                           LayoutRun{Layouts::UsersHave, true},
                                           LayoutRun{Layouts::VersionManagersAndLinks, false},
                                           LayoutRun{Layouts::VersionManagersAndLinks, true},
                                           LayoutRun{Layouts::ThoseThatRanBefore, false},
                                           LayoutRun{Layouts::ThoseThatRanBefore, true},
                                           LayoutRun{Layouts::BesideTheUsersOwn, false},
                                           LayoutRun{Layouts::BesideTheUsersOwn, true},
                                           LayoutRun{Layouts::LoadedLaterOrUnpackedAnywhere, false},
                                           LayoutRun{Layouts::LoadedLaterOrUnpackedAnywhere, true}),
                         [](const ::testing::TestParamInfo<LayoutRun>& info) {
                           return layouts_name(info.param);
                         });

// The rule itself, over every layout of every table: a restricted agent is handed, beyond the system
// places and its own folders, the files its harness is made of and folders that are software by what they
// are (a package, a node_modules tree, a Python install, a venv's own part, a release folder, a version
// manager's tree, a dotnet tool's store), never a folder where people keep their own files.
using TheRule = HarnessLayouts;

TEST_P(TheRule, HandsOnlySoftwareAndNoFolderWherePeopleKeepTheirOwnFiles) {
  for (const auto& layout : layouts())
    for (const auto& problem : rule_problems(layout)) ADD_FAILURE() << problem;
}

INSTANTIATE_TEST_SUITE_P(, TheRule,
                         ::testing::Values(LayoutRun{Layouts::UsersHave, false},
                                           LayoutRun{Layouts::VersionManagersAndLinks, false},
                                           LayoutRun{Layouts::ThoseThatRanBefore, false},
                                           LayoutRun{Layouts::BesideTheUsersOwn, false},
                                           LayoutRun{Layouts::LoadedLaterOrUnpackedAnywhere, false}),
                         [](const ::testing::TestParamInfo<LayoutRun>& info) {
                           return layouts_name(info.param);
                         });

}  // namespace
}  // namespace quillory
