// What a folder near a harness is, where that decides whether it comes along: a release of a versioned
// install, or one unpacked into /opt as a folder of its own (never a prefix kept there with its etc and
// var); the npm package of a program; a Python script's own folder (only when the script imports from it,
// or it is a package or a clone with its project file); the parts of a virtual environment (never the
// folder it was made in, which may be a project) and the base interpreter it names; a Python install's
// standard library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <system_error>

#include "agent/execution_policy.h"
#include "agent/execution_policy_internal.h"
#include "base/fd.h"
#include "base/fsutil.h"
#include "base/text.h"

namespace quillory::execution_policy::detail {

namespace fs = std::filesystem;

namespace {

// Imports may come anywhere in a script; a harness saved as one file is rarely longer.
constexpr std::size_t SCRIPT_TEXT = std::size_t{1} << 20;

bool plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string text_of(const fs::path& file) {
  fd::Fd opened(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!opened.valid() || ::fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text(SCRIPT_TEXT, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(opened.get(), text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// "1.2.3", "v20.11.0", "3.12.1_1": a release's name, as version managers and Homebrew name the folder of
// each release they keep (a digit, or "v" and a digit, first, and a dot after more digits).
bool version_named(const std::string& name) {
  std::size_t at = name.starts_with('v') ? 1 : 0;
  const std::size_t digits = at;
  while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at]))) ++at;
  return at > digits && at + 1 < name.size() && name[at] == '.' &&
         std::isdigit(static_cast<unsigned char>(name[at + 1]));
}

bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The top-level name a dotted module name starts with ("a" of "a.b.c"); empty for a relative one.
std::string top_name(std::string_view dotted) {
  std::size_t end = 0;
  while (end < dotted.size() && name_char(dotted[end])) ++end;
  return std::string(dotted.substr(0, end));
}

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// The top-level modules the script's `import a, b.c as d` and `from a.b import c` statements name, on any
// line (inside a function or a try as well). What it imports through importlib is not seen.
std::set<std::string> imported_names(const std::string& text) {
  std::set<std::string> names;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = skip_blanks(std::string_view(text).substr(at, end - at));
    at = end + 1;
    line = line.substr(0, line.find('#'));
    for (std::size_t semicolon = 0; !line.empty(); line = skip_blanks(line.substr(semicolon + 1))) {
      semicolon = std::min(line.find(';'), line.size());
      std::string_view statement = line.substr(0, semicolon);
      if (statement.starts_with("from ") || statement.starts_with("from\t")) {
        if (auto name = top_name(skip_blanks(statement.substr(5))); !name.empty()) names.insert(name);
      } else if (statement.starts_with("import ") || statement.starts_with("import\t")) {
        statement = statement.substr(7);
        for (std::size_t comma = 0; !statement.empty(); statement = statement.substr(comma + 1)) {
          comma = std::min(statement.find(','), statement.size());
          if (auto name = top_name(skip_blanks(statement.substr(0, comma))); !name.empty())
            names.insert(name);
          if (comma == statement.size()) break;
        }
      }
      if (semicolon == line.size()) break;
    }
  }
  return names;
}

// The name a folder's entry is imported by: a module file (name.py, name.pyc, an extension module such as
// name.cpython-312-x86_64-linux-gnu.so) or a folder (a package, or a portion of a namespace package).
std::string module_name(const fs::directory_entry& entry) {
  const std::string file = entry.path().filename().string();
  std::error_code ec;
  if (entry.is_directory(ec)) return file;
  const std::string ext = entry.path().extension().string();
  if (ext != ".py" && ext != ".pyc" && ext != ".so") return {};
  return file.substr(0, file.find('.'));
}

}  // namespace

bool python_imports_from(const fs::path& script, const fs::path& folder) {
  const std::set<std::string> imported = imported_names(text_of(script));
  if (imported.empty()) return false;
  std::error_code ec;
  for (fs::directory_iterator entries(folder, ec), end; !ec && entries != end; entries.increment(ec)) {
    if (entries->path() == script) continue;
    if (const std::string name = module_name(*entries); !name.empty() && imported.contains(name)) return true;
  }
  return false;
}

bool python_project_folder(const fs::path& folder) {
  for (const char* file : {"__init__.py", "pyproject.toml", "setup.py", "setup.cfg"})
    if (plain_file(folder / file)) return true;
  return false;
}

std::vector<fs::path> venv_parts(const fs::path& venv) {
  std::vector<fs::path> parts;
  std::error_code ec;
  for (const char* part : {"bin", "lib", "lib64", "include"})
    if (fs::is_directory(venv / part, ec)) parts.push_back(venv / part);
  return parts;
}

bool opt_release(const fs::path& folder) {
  std::error_code ec;
  const fs::path opt = fs::canonical("/opt", ec);
  if (ec || folder.parent_path() != opt) return false;
  // A prefix kept in /opt (Homebrew's on Apple silicon, MacPorts', an omnibus package) holds programs
  // beside the user's configuration and data.
  for (const char* prefix : {"homebrew", "local"})
    if (folder.filename() == prefix) return false;
  for (const char* shared : {"etc", "var", "Cellar"})
    if (fs::exists(fs::symlink_status(folder / shared, ec))) return false;
  return true;
}

namespace {

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool executable_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

// A release as its maker ships it, wherever it was unpacked (/opt/<name>, ~/.local/opt/<name>,
// ~/apps/<name>): a folder named for its launcher, which lies at its top or in its bin, holding the runtime
// and libraries the launcher brings (a lib or libexec folder, or another program beside the launcher). Never
// a tool's home (a hidden folder: ~/.cargo, ~/.bun, ~/.local), a virtual environment, or a folder that also
// holds what people keep for themselves (a prefix's etc, var or Cellar, a project's .git, .env or manifest),
// nor the home, whatever the launcher is called; a PATH folder passes as one only where it is a release by
// where it lies.
bool unpacked_release(const fs::path& folder, const fs::path& program) {
  const fs::path top = program.parent_path();
  const bool in_bin = top.filename() == "bin" && top.parent_path() == folder;
  if (top != folder && !in_bin) return false;
  const std::string name = lower(folder.filename().string()), own = lower(program.stem().string());
  if (name.starts_with('.') || own.size() < 2 || name.find(own) == std::string::npos) return false;
  if (auto home = fsutil::home_dir()) {
    const fs::path resolved_home = canonicalize_or_norm(*home);
    if (within(folder, resolved_home)) return false;
  }
  std::error_code ec;
  for (const char* kept :
       {"etc", "var", "Cellar", ".git", ".env", "pyproject.toml", "setup.py", "package.json", "pyvenv.cfg"})
    if (fs::exists(fs::symlink_status(folder / kept, ec))) return false;
  for (const char* runtime : {"lib", "libexec"})
    if (fs::is_directory(folder / runtime, ec)) return true;
  for (const fs::path& programs : {folder, folder / "bin"})
    for (fs::directory_iterator entries(programs, ec), end; !ec && entries != end; entries.increment(ec))
      if (entries->path() != program && executable_file(entries->path())) return true;
  return false;
}

}  // namespace

// Whether the folder is one release of a versioned install: named as a release and kept where releases are
// (versions/3.12.1 of pyenv and nodenv, versions/node/v20.11.0 of nvm, installs/nodejs/20.11.0 of asdf and
// mise, Cellar/python@3.12/3.12.1 of Homebrew), or picked by a link beside it (current -> 1.2.3); a
// package of a Nix store; a release unpacked into /opt as a folder of its own; or an unpacked release of
// the program, wherever it lies.
bool release_folder(const fs::path& folder, const std::optional<fs::path>& program) {
  if (folder.parent_path() == "/nix/store" || opt_release(folder)) return true;
  if (program && unpacked_release(folder, *program)) return true;
  if (!version_named(folder.filename())) return false;
  const fs::path parent = folder.parent_path();
  for (const fs::path& keeper : {parent, parent.parent_path()})
    for (std::string_view name : {"versions", "installs", "Cellar"})
      if (keeper.filename() == name) return true;
  std::error_code ec;
  for (fs::directory_iterator entries(parent, ec), end; !ec && entries != end; entries.increment(ec)) {
    std::error_code link_ec;
    if (entries->is_symlink(link_ec) && fs::read_symlink(entries->path(), link_ec) == folder.filename())
      return true;
  }
  return false;
}

// Whether the package.json in the folder is the manifest of the program: an installed package (inside a
// node_modules folder) or one whose `bin` names it (a clone linked onto PATH). A package.json that merely
// lies above the program (a dotfiles repository's own) does not make the folder a package of it.
bool npm_package_of(const fs::path& folder, const fs::path& resolved) {
  if (!plain_file(folder / "package.json")) return false;
  for (const auto& name : folder)
    if (name == "node_modules") return true;
  try {
    std::ifstream in(folder / "package.json");
    const auto manifest = nlohmann::json::parse(in, nullptr, false);
    if (!manifest.is_object() || !manifest.contains("bin")) return false;
    const auto& bin = manifest["bin"];
    std::vector<std::string> named;
    if (bin.is_string()) named.push_back(bin.get<std::string>());
    if (bin.is_object())
      for (const auto& [key, value] : bin.items())
        if (value.is_string()) named.push_back(value.get<std::string>());
    for (const auto& file : named)
      if (canonicalize_or_norm(folder / file) == resolved) return true;
  } catch (...) {
  }
  return false;
}

// The base interpreter a virtual environment's pyvenv.cfg names: `executable`, or a python in `home`.
std::optional<fs::path> venv_base(const fs::path& venv) {
  std::ifstream in(venv / "pyvenv.cfg");
  std::string line;
  std::optional<fs::path> home, executable;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key(text::trim(std::string_view(line).substr(0, eq)));
    const fs::path value(std::string(text::trim(std::string_view(line).substr(eq + 1))));
    if (!value.is_absolute()) continue;
    if (key == "executable") executable = value;
    if (key == "home") home = value;
  }
  if (executable) return executable;
  if (!home) return std::nullopt;
  for (const char* name : {"python3", "python"})
    if (std::error_code ec; fs::exists(*home / name, ec)) return *home / name;
  return std::nullopt;
}

// The folders of the standard library a Python install keeps beside its interpreter (lib/python3.12 with
// its os.py, which the interpreter looks for above its own resolved file to find its install).
std::vector<fs::path> python_libraries(const fs::path& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator entries(prefix / "lib", ec), end; !ec && entries != end; entries.increment(ec))
    if (entries->path().filename().string().starts_with("python") && plain_file(entries->path() / "os.py"))
      out.push_back(entries->path());
  return out;
}

}  // namespace quillory::execution_policy::detail
