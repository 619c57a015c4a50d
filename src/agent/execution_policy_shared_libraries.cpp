// The files the dynamic loader opens to start a program, found as glibc's loader finds them and without
// running anything (a program, or ldd, would run the harness's own code on the host): the program's own
// loader, then the libraries each loaded object names, searched for through its RPATH (and those of the
// objects that loaded it) or its RUNPATH, the folders ld.so.conf names and the default ones. A restricted
// agent is handed these files alone, never the folders they lie in: a keg's library found through a shared
// prefix's lib comes along, the prefix does not.
//
// Every file read is bounded (its size, its segments, its dynamic section and strings) and so is the
// number of objects, so that a hostile file makes the host neither loop nor read without end; a file that
// is not a well-formed ELF object is not a dynamically linked program and brings nothing.
//
// A turn reads each file once, and what it read of a file is kept for later turns as long as the file is
// the same (its device, inode, size and times): a Python install holds thousands of extension modules, and
// each turn of a harness on it would read them all again.
#include <fcntl.h>
#include <gelf.h>
#include <glob.h>
#include <libelf.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "agent/execution_policy_internal.h"
#include "base/fd.h"
#include "base/shared_library.h"

namespace quillory::execution_policy {

namespace fs = std::filesystem;

namespace {

shared_library::Library& libelf_library() {
  static shared_library::Library library("libelf.so.1", "libelf1");
  return library;
}

// Far beyond any real program's: a program and its libraries run to a few hundred objects at most, each
// naming a few dozen, searched for in a few dozen folders.
constexpr std::size_t MAX_OBJECTS = 512;
constexpr off_t MAX_FILE_SIZE = off_t{4} << 30;
constexpr std::size_t MAX_SEGMENTS = 256;
constexpr std::size_t MAX_DYNAMIC_BYTES = std::size_t{64} << 10;
constexpr std::size_t MAX_STRING_BYTES = std::size_t{1} << 20;
constexpr std::size_t MAX_NEEDED = 256;
constexpr std::size_t MAX_PATH_ENTRIES = 64;     // of one RPATH or RUNPATH
constexpr std::size_t MAX_SEARCH_FOLDERS = 512;  // for one library, the cache's included
constexpr std::size_t MAX_LOOKUPS = 16384;       // candidate files looked at for one program
// ld.so.conf and the files it includes.
constexpr std::size_t MAX_CONF_BYTES = std::size_t{64} << 10;
constexpr int MAX_CONF_DEPTH = 4;
constexpr std::size_t MAX_CONF_FOLDERS = 256;
constexpr std::size_t MAX_CONF_MATCHES = 128;

// Files whose reading is kept for later turns; past it, what was kept is let go and kept anew.
constexpr std::size_t MAX_KEPT_OBJECTS = std::size_t{1} << 16;

// The folders the loader searches last, after those of its cache.
constexpr std::string_view DEFAULT_FOLDERS[] = {"/lib64", "/usr/lib64", "/lib", "/usr/lib"};

}  // namespace

// A turn's search keeps these; named, so that it may.
namespace elf_objects {
// What of an ELF object the loader reads to load what it needs.
struct Object {
  unsigned char elf_class = 0, encoding = 0;
  GElf_Half machine = 0;
  std::string interpreter{};  // PT_INTERP
  std::vector<std::string> needed{};
  std::string soname{}, rpath{}, runpath{};
  bool has_runpath = false;  // with a RUNPATH, the loader ignores the object's RPATH
};
}  // namespace elf_objects

namespace {

using elf_objects::Object;

struct ElfHandle {
  Elf* elf = nullptr;
  ElfHandle(const ElfHandle&) = delete;
  ElfHandle& operator=(const ElfHandle&) = delete;
  explicit ElfHandle(Elf* e) : elf(e) {}
  ~ElfHandle() {
    if (elf) elf_end(elf);
  }
};

bool libelf_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    if (auto loaded = libelf_library().load(); !loaded) {
      std::fprintf(stderr, "execution_policy: restricted runs bring no program's shared libraries: %s\n",
                   loaded.error().c_str());
      return;
    }
    ready = elf_version(EV_CURRENT) != EV_NONE;
  });
  return ready;
}

// The header alone, read from a copy of the file's first bytes: libelf sets up every section a header
// counts before anything else, and a count kept in the first section's header (the extended form) may run
// to millions. Programs and libraries have far fewer.
std::optional<GElf_Ehdr> plain_header(int fd) {
  std::array<char, sizeof(Elf64_Ehdr)> head{};
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  if (got <= 0) return std::nullopt;
  ElfHandle header(elf_memory(head.data(), static_cast<std::size_t>(got)));
  GElf_Ehdr ehdr;
  if (!header.elf || elf_kind(header.elf) != ELF_K_ELF || !gelf_getehdr(header.elf, &ehdr))
    return std::nullopt;
  if ((ehdr.e_shnum == 0 && ehdr.e_shoff != 0) || ehdr.e_phnum > MAX_SEGMENTS) return std::nullopt;
  if (ehdr.e_type != ET_EXEC && ehdr.e_type != ET_DYN) return std::nullopt;
  return ehdr;
}

// The text at `offset` of the string table, or none when it does not end inside it.
std::optional<std::string> string_at(const Elf_Data* strings, GElf_Xword offset) {
  if (offset >= strings->d_size) return std::nullopt;
  const char* begin = static_cast<const char*>(strings->d_buf) + offset;
  const std::size_t length = ::strnlen(begin, strings->d_size - offset);
  if (length == strings->d_size - offset) return std::nullopt;
  return std::string(begin, length);
}

// The file offset of a virtual address, through the loadable segment holding it.
std::optional<GElf_Off> offset_of(GElf_Addr address, const std::vector<GElf_Phdr>& loads) {
  for (const auto& load : loads)
    if (address >= load.p_vaddr && address - load.p_vaddr < load.p_filesz)
      return load.p_offset + (address - load.p_vaddr);
  return std::nullopt;
}

// The object in the file as the loader reads it: from its program headers, as the loader does (section
// headers may have been stripped). None when it is not a well-formed ELF program or library. `read` is the
// stamp of what was opened.
std::optional<Object> read_object(const fs::path& file, std::optional<detail::FileStamp>* read = nullptr) {
  fd::Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (read) *read = detail::file_stamp(st);
  if (st.st_size > MAX_FILE_SIZE) return std::nullopt;
  const auto ehdr = plain_header(fd.get());
  if (!ehdr) return std::nullopt;
  ElfHandle handle(elf_begin(fd.get(), ELF_C_READ, nullptr));
  std::size_t count = 0;
  if (!handle.elf || elf_kind(handle.elf) != ELF_K_ELF || elf_getphdrnum(handle.elf, &count) != 0 ||
      count > MAX_SEGMENTS)
    return std::nullopt;
  Object out{
      .elf_class = ehdr->e_ident[EI_CLASS], .encoding = ehdr->e_ident[EI_DATA], .machine = ehdr->e_machine};
  std::vector<GElf_Phdr> loads;
  std::optional<GElf_Phdr> dynamic;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr ph;
    if (!gelf_getphdr(handle.elf, static_cast<int>(i), &ph)) return std::nullopt;
    if (ph.p_type == PT_LOAD) loads.push_back(ph);
    if (ph.p_type == PT_DYNAMIC) dynamic = ph;
    if (ph.p_type == PT_INTERP) {
      const Elf_Data* interp = elf_getdata_rawchunk(handle.elf, static_cast<int64_t>(ph.p_offset),
                                                    std::min<std::size_t>(ph.p_filesz, PATH_MAX), ELF_T_BYTE);
      if (!interp) return std::nullopt;
      const char* text = static_cast<const char*>(interp->d_buf);
      out.interpreter.assign(text, ::strnlen(text, interp->d_size));
    }
  }
  if (!dynamic) return out;
  if (dynamic->p_filesz > MAX_DYNAMIC_BYTES) return std::nullopt;
  Elf_Data* entries =
      elf_getdata_rawchunk(handle.elf, static_cast<int64_t>(dynamic->p_offset), dynamic->p_filesz, ELF_T_DYN);
  const std::size_t entry_size = gelf_fsize(handle.elf, ELF_T_DYN, 1, EV_CURRENT);
  if (!entries || entry_size == 0) return std::nullopt;
  GElf_Addr strtab = 0;
  GElf_Xword strsz = 0;
  std::vector<GElf_Xword> needed;
  std::optional<GElf_Xword> soname, rpath, runpath;
  for (std::size_t i = 0; i < entries->d_size / entry_size; ++i) {
    GElf_Dyn entry;
    if (!gelf_getdyn(entries, static_cast<int>(i), &entry) || entry.d_tag == DT_NULL) break;
    const GElf_Xword value = entry.d_un.d_val;
    if (entry.d_tag == DT_NEEDED) needed.push_back(value);
    if (entry.d_tag == DT_STRTAB) strtab = entry.d_un.d_ptr;
    if (entry.d_tag == DT_STRSZ) strsz = value;
    if (entry.d_tag == DT_SONAME) soname = value;
    if (entry.d_tag == DT_RPATH) rpath = value;
    if (entry.d_tag == DT_RUNPATH) runpath = value;
  }
  if (needed.empty() && !soname && !rpath && !runpath) return out;
  const auto strings_at = offset_of(strtab, loads);
  if (!strings_at || strsz == 0 || strsz > MAX_STRING_BYTES) return std::nullopt;
  const Elf_Data* strings =
      elf_getdata_rawchunk(handle.elf, static_cast<int64_t>(*strings_at), strsz, ELF_T_BYTE);
  if (!strings) return std::nullopt;
  for (std::size_t i = 0; i < std::min(needed.size(), MAX_NEEDED); ++i)
    if (auto name = string_at(strings, needed[i]); name && !name->empty())
      out.needed.push_back(std::move(*name));
  if (soname) out.soname = string_at(strings, *soname).value_or("");
  out.has_runpath = runpath.has_value();
  if (runpath) out.runpath = string_at(strings, *runpath).value_or("");
  if (rpath && !runpath) out.rpath = string_at(strings, *rpath).value_or("");
  return out;
}

// What was read of files, kept across turns by path, each with the stamp of the file read.
struct KeptObject {
  detail::FileStamp stamp;
  std::optional<Object> object;
};
std::mutex kept_mutex;
std::unordered_map<std::string, KeptObject>& kept_objects() {
  static std::unordered_map<std::string, KeptObject> kept;
  return kept;
}

// The object in the file, read again only when the file is not the one read before; `seen`, its status
// when the caller has it already.
std::optional<Object> kept_object(const fs::path& file, const struct stat* seen = nullptr) {
  struct stat st {};
  if (seen) st = *seen;
  if ((!seen && ::stat(file.c_str(), &st) != 0) || !S_ISREG(st.st_mode)) return std::nullopt;
  {
    std::lock_guard lock(kept_mutex);
    auto& kept = kept_objects();
    if (auto at = kept.find(file.native()); at != kept.end() && at->second.stamp == detail::file_stamp(st))
      return at->second.object;
  }
  std::optional<detail::FileStamp> read;
  auto object = read_object(file, &read);
  if (!read) return object;
  std::lock_guard lock(kept_mutex);
  auto& kept = kept_objects();
  if (kept.size() >= MAX_KEPT_OBJECTS) kept.clear();
  kept[file.native()] = {*read, object};
  return object;
}

// Whether the loader takes the object for one the program can load: one of its class and machine.
bool same_machine(const Object& object, const Object& program) {
  return object.elf_class == program.elf_class && object.encoding == program.encoding &&
         object.machine == program.machine;
}

// ---- where the loader looks ----

// A search folder as the kernel walks it: a ".." applies to where the links before it lead. Kept as written
// (with its links, which the namespace makes) where that comes to the same place.
fs::path as_walked(const fs::path& raw) {
  const fs::path normal = raw.lexically_normal();
  if (std::none_of(raw.begin(), raw.end(), [](const fs::path& name) { return name == ".."; })) return normal;
  std::error_code ec, normal_ec;
  const fs::path walked = fs::canonical(raw, ec);
  if (ec) return {};
  return fs::canonical(normal, normal_ec) == walked && !normal_ec ? normal : walked;
}

// The text with $ORIGIN and ${ORIGIN} put in (the folder of the object that names it), when it is an
// absolute path then; none when it holds another substitution ($LIB, $PLATFORM) or is left relative (to
// the working directory, which is the agent's).
std::optional<std::string> substituted(std::string_view text, const fs::path& origin) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] != '$') {
      out.push_back(text[at++]);
      continue;
    }
    const std::string_view rest = text.substr(at + 1);
    const bool plain =
        rest.starts_with("ORIGIN") &&
        (rest.size() == 6 || !(std::isalnum(static_cast<unsigned char>(rest[6])) || rest[6] == '_'));
    if (!plain && !rest.starts_with("{ORIGIN}")) return std::nullopt;
    out += origin.native();
    at += plain ? 7 : 9;
  }
  if (!out.starts_with('/') || out.size() > PATH_MAX) return std::nullopt;
  return out;
}

// The folders of a path list of RPATH or RUNPATH, as the loader searches them.
std::vector<fs::path> folders_of(std::string_view list, const fs::path& origin) {
  std::vector<fs::path> out;
  for (std::size_t at = 0; at <= list.size() && out.size() < MAX_PATH_ENTRIES;) {
    const std::size_t end = std::min(list.find(':', at), list.size());
    const auto entry = substituted(list.substr(at, end - at), origin);
    at = end + 1;
    if (!entry) continue;
    if (fs::path folder = as_walked(*entry); !folder.empty()) out.push_back(std::move(folder));
  }
  return out;
}

// The folders ld.so.conf names, its includes followed, in order: those ldconfig puts in the loader's cache.
void read_conf(const fs::path& file, int depth, std::vector<fs::path>& out) {
  if (depth > MAX_CONF_DEPTH || out.size() >= MAX_CONF_FOLDERS) return;
  std::ifstream in(file);
  std::string text(MAX_CONF_BYTES, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::size_t at = 0;
  while (at < text.size() && out.size() < MAX_CONF_FOLDERS) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, std::min(text.find('#', at), end) - at);
    at = end + 1;
    std::vector<std::string> words;
    for (std::size_t w = 0; (w = line.find_first_not_of(" \t:,", w)) != std::string::npos;) {
      const std::size_t stop = std::min(line.find_first_of(" \t:,", w), line.size());
      words.push_back(line.substr(w, stop - w));
      w = stop;
    }
    if (words.empty() || words[0] == "hwcap") continue;
    if (words[0] != "include") {
      for (auto& word : words)
        if (word.starts_with('/')) out.push_back(fs::path(word.substr(0, word.find('='))).lexically_normal());
      continue;
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
      const fs::path pattern = words[i].starts_with('/') ? fs::path(words[i]) : file.parent_path() / words[i];
      glob_t matches{};
      if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0)
        for (std::size_t m = 0; m < std::min<std::size_t>(matches.gl_pathc, MAX_CONF_MATCHES); ++m)
          read_conf(matches.gl_pathv[m], depth + 1, out);
      ::globfree(&matches);
    }
  }
}

}  // namespace

// What one turn's search has learned: the folders of the loader's cache, each file's object and whether it
// is passed over, and where each name was found in each list of folders.
struct detail::LibrarySearch::State {
  std::function<bool(const fs::path&)> passed_over;
  std::vector<fs::path> cache{};  // ld.so.conf's folders, then the default ones
  // By the path's text: a path's own comparison walks its names one by one, and a large install's walk
  // looks up thousands.
  std::unordered_map<std::string, std::optional<Object>> objects{};
  std::unordered_map<std::string, bool> passed{};
  std::unordered_map<std::string, std::optional<fs::path>> found{};
  // What modules alike load: the same names needed from the same folder through the same paths (an
  // install's modules side by side, each needing the C library alone) load the same files.
  std::unordered_map<std::string, std::vector<fs::path>> modules{};

  const std::optional<Object>& object(const fs::path& file, const struct stat* seen = nullptr) {
    auto at = objects.find(file.native());
    if (at == objects.end()) at = objects.emplace(file.native(), kept_object(file, seen)).first;
    return at->second;
  }
  bool passed_over_(const fs::path& file) {
    auto at = passed.find(file.native());
    if (at == passed.end()) at = passed.emplace(file.native(), passed_over(file)).first;
    return at->second;
  }
};

namespace {

using State = detail::LibrarySearch::State;

// The objects loaded so far, breadth first as the loader loads them, and the names they answer to.
class Loading {
 public:
  Loading(Object root, const fs::path& path, const detail::LoaderSettings& settings, State& state)
      : state_(state), preload_(settings.preload) {
    for (const auto& folder : settings.library_path)
      if (fs::path walked = as_walked(folder); !walked.empty()) library_path_.push_back(std::move(walked));
    loaded(path, std::move(root), std::nullopt);
  }

  // The loader's own names: the libraries that name it find it loaded already.
  void loaded_already(const std::string& soname) {
    if (!soname.empty()) names_.insert(soname);
  }

  void load_all() {
    for (std::size_t i = 0; i < objects_.size(); ++i) {
      // What is preloaded comes before what the program names.
      std::vector<std::string> needed = i == 0 ? preload_ : std::vector<std::string>{};
      needed.insert(needed.end(), objects_[i].object.needed.begin(), objects_[i].object.needed.end());
      for (const auto& name : needed) {
        if (objects_.size() >= MAX_OBJECTS || lookups_ >= MAX_LOOKUPS) return;
        if (!names_.contains(name)) load(name, i);
      }
    }
  }

  // The files loaded, the root's own left out.
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (std::size_t i = 1; i < objects_.size(); ++i) out.push_back(objects_[i].path);
    return out;
  }

 private:
  struct Loaded {
    fs::path path;  // as the loader opens it
    Object object;
    std::optional<std::size_t> loader;  // the object whose DT_NEEDED loaded it
    std::vector<fs::path> rpath{}, runpath{};
  };

  void loaded(const fs::path& path, Object object, std::optional<std::size_t> loader) {
    // $ORIGIN is the folder of the path the object was opened by (the program's: resolved).
    auto rpath = folders_of(object.rpath, path.parent_path());
    auto runpath = folders_of(object.runpath, path.parent_path());
    objects_.push_back({path, std::move(object), loader, std::move(rpath), std::move(runpath)});
  }

  // The folders searched for a library the object at `index` needs: unless it has a RUNPATH, its RPATH
  // and those of the objects that loaded it, up to the root's; then the library path; then its RUNPATH;
  // then the cache's folders and the default ones.
  std::vector<fs::path> search(std::size_t index) const {
    std::vector<fs::path> out;
    const auto add = [&](const std::vector<fs::path>& more) {
      for (std::size_t i = 0; i < more.size() && out.size() < MAX_SEARCH_FOLDERS; ++i) out.push_back(more[i]);
    };
    if (!objects_[index].object.has_runpath)
      for (std::optional<std::size_t> at = index; at; at = objects_[*at].loader) add(objects_[*at].rpath);
    add(library_path_);
    add(objects_[index].runpath);
    add(state_.cache);
    return out;
  }

  void load(const std::string& name, std::size_t index) {
    std::vector<fs::path> candidates;
    if (name.find('/') != std::string::npos) {
      // A path of its own, searched nowhere.
      if (auto path = substituted(name, objects_[index].path.parent_path()))
        if (fs::path folder = as_walked(fs::path(*path).parent_path()); !folder.empty())
          candidates.push_back(folder / fs::path(*path).filename());
    } else {
      for (const auto& folder : search(index)) candidates.push_back(folder / name);
    }
    const Object& root = objects_[0].object;
    // The same name in the same folders is found in the same place for every object of the machine.
    std::string key{static_cast<char>(root.elf_class), static_cast<char>(root.encoding)};
    key += std::to_string(root.machine) + '\0' + name;
    for (const auto& candidate : candidates) key += '\0' + candidate.native();
    auto known = state_.found.find(key);
    if (known == state_.found.end()) known = state_.found.emplace(key, find(candidates, root)).first;
    if (!known->second) return;
    const auto& object = state_.object(*known->second);
    if (!object) return;
    names_.insert(name);
    if (!object->soname.empty()) names_.insert(object->soname);
    loaded(*known->second, *object, index);
  }

  std::optional<fs::path> find(const std::vector<fs::path>& candidates, const Object& root) {
    for (const auto& candidate : candidates) {
      if (++lookups_ > MAX_LOOKUPS) return std::nullopt;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || state_.passed_over_(candidate))
        continue;
      // The loader passes over a file that is not an ELF object of the root's machine.
      const auto& object = state_.object(candidate);
      if (object && same_machine(*object, root)) return candidate;
    }
    return std::nullopt;
  }

  State& state_;
  std::vector<std::string> preload_;
  std::vector<fs::path> library_path_;
  std::vector<Loaded> objects_;
  std::set<std::string> names_;
  std::size_t lookups_ = 0;
};

// The entries of a list, split at `separators`, that the loader does not look up from the working directory
// (the agent's): absolute paths, and where `names` bare names it searches for as it does a DT_NEEDED one.
std::vector<std::string> entries_of(std::string_view list, std::string_view separators, bool names) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= list.size() && out.size() < MAX_PATH_ENTRIES;) {
    const std::size_t end = std::min(list.find_first_of(separators, at), list.size());
    const auto entry = list.substr(at, end - at);
    if (entry.starts_with('/') || (names && !entry.empty() && entry.find('/') == std::string_view::npos))
      out.emplace_back(entry);
    at = end + 1;
  }
  return out;
}

}  // namespace

detail::FileStamp detail::file_stamp(const struct stat& st) {
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

detail::LoaderSettings detail::loader_settings(std::string_view library_path, std::string_view preload) {
  LoaderSettings out;
  // glibc splits the library path at colons and semicolons, the preloads at colons and blanks.
  for (auto& folder : entries_of(library_path, ":;", false))
    out.library_path.push_back(fs::path(folder).lexically_normal());
  out.preload = entries_of(preload, ": \t", true);
  return out;
}

detail::LibrarySearch::LibrarySearch(std::function<bool(const fs::path&)> passed_over)
    : state_(std::make_unique<State>(State{.passed_over = std::move(passed_over)})) {
  read_conf("/etc/ld.so.conf", 0, state_->cache);
  state_->cache.insert(state_->cache.end(), std::begin(DEFAULT_FOLDERS), std::end(DEFAULT_FOLDERS));
}

detail::LibrarySearch::~LibrarySearch() = default;

std::vector<fs::path> detail::LibrarySearch::program(const fs::path& program,
                                                     const LoaderSettings& settings) {
  if (!libelf_ready()) return {};
  std::error_code ec;
  // The program's own $ORIGIN is where the kernel found its file, every link followed.
  const fs::path resolved = fs::canonical(program, ec);
  if (ec) return {};
  auto object = state_->object(resolved);
  if (!object) return {};
  std::vector<fs::path> out;
  const fs::path interpreter(object->interpreter);
  std::optional<Object> loader;
  // Only a loader the kernel could start: any other file a program names there is no part of it.
  if (struct stat st{}; interpreter.is_absolute() && ::stat(interpreter.c_str(), &st) == 0 &&
                        S_ISREG(st.st_mode) && !state_->passed_over_(interpreter))
    if (loader = state_->object(interpreter); loader && same_machine(*loader, *object))
      out.push_back(interpreter);
  // A program not dynamically linked is started by the kernel alone: nothing is preloaded.
  if (object->interpreter.empty() && object->needed.empty()) return out;
  Loading loading(*object, resolved, settings, *state_);
  if (!out.empty()) loading.loaded_already(loader->soname);
  loading.load_all();
  for (auto& file : loading.files()) out.push_back(std::move(file));
  return out;
}

std::vector<fs::path> detail::LibrarySearch::module(const fs::path& module, const LoaderSettings& settings,
                                                    const struct stat* seen) {
  if (!libelf_ready()) return {};
  const auto& object = state_->object(module, seen);
  if (!object) return {};
  std::string alike{static_cast<char>(object->elf_class), static_cast<char>(object->encoding)};
  alike += std::to_string(object->machine) + '\0' + module.parent_path().native() + '\0' + object->rpath +
           '\0' + object->runpath + '\0' + (object->has_runpath ? "r" : "");
  for (const auto& name : object->needed) alike += '\0' + name;
  for (const auto& folder : settings.library_path) alike += '\0' + folder.native();
  if (auto known = state_->modules.find(alike); known != state_->modules.end()) return known->second;
  // Loaded by a program that has loaded its preloads already.
  LoaderSettings without_preload{.library_path = settings.library_path};
  Loading loading(*object, module, without_preload, *state_);
  loading.load_all();
  return state_->modules.emplace(std::move(alike), loading.files()).first->second;
}

std::vector<fs::path> detail::shared_libraries(const fs::path& program,
                                               const std::function<bool(const fs::path&)>& passed_over) {
  return LibrarySearch(passed_over).program(program);
}

}  // namespace quillory::execution_policy

QUILLORY_FORWARD(quillory::execution_policy::libelf_library(), unsigned int, elf_version,
                 (unsigned int version), (version))
QUILLORY_FORWARD(quillory::execution_policy::libelf_library(), Elf*, elf_begin,
                 (int fildes, Elf_Cmd cmd, Elf* ref), (fildes, cmd, ref))
QUILLORY_FORWARD(quillory::execution_policy::libelf_library(), Elf*, elf_memory, (char* image, size_t size),
                 (image, size))
QUILLORY_FORWARD(quillory::execution_policy::libelf_library(), int, elf_end, (Elf * elf), (elf))
QUILLORY_FORWARD(quillory::execution_policy::libelf_library(), Elf_Kind, elf_kind, (Elf * elf), (elf))
QUILLORY_FORWARD(quillory::execution_policy::libelf_library(), GElf_Ehdr*, gelf_getehdr,
                 (Elf * elf, GElf_Ehdr* dest), (elf, dest))
QUILLORY_FORWARD(quillory::execution_policy::libelf_library(), int, elf_getphdrnum, (Elf * elf, size_t* dst),
                 (elf, dst))
QUILLORY_FORWARD(quillory::execution_policy::libelf_library(), GElf_Phdr*, gelf_getphdr,
                 (Elf * elf, int ndx, GElf_Phdr* dst), (elf, ndx, dst))
QUILLORY_FORWARD(quillory::execution_policy::libelf_library(), Elf_Data*, elf_getdata_rawchunk,
                 (Elf * elf, int64_t offset, size_t size, Elf_Type type), (elf, offset, size, type))
QUILLORY_FORWARD(quillory::execution_policy::libelf_library(), GElf_Dyn*, gelf_getdyn,
                 (Elf_Data * data, int ndx, GElf_Dyn* dst), (data, ndx, dst))
QUILLORY_FORWARD(quillory::execution_policy::libelf_library(), size_t, gelf_fsize,
                 (Elf * elf, Elf_Type type, size_t count, unsigned int version), (elf, type, count, version))
