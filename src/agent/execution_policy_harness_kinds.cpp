// What a folder near a harness is, where that decides whether it comes along: a Python script's own folder
// (only when the script imports from it, or it is a package or a clone with its project file), the parts
// of a virtual environment (never the folder it was made in, which may be a project), and a release
// unpacked into /opt as a folder of its own (never a prefix kept there with its etc and var).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <string>
#include <system_error>

#include "agent/execution_policy.h"
#include "agent/execution_policy_internal.h"
#include "base/fd.h"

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

}  // namespace quillory::execution_policy::detail
