// Containment of one agent process: its sanitised environment, and under the sandbox the per-turn profile
// file and, on macOS, the command line that starts the agent through sandbox-exec.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "agent/execution_policy.h"
#include "agent/execution_policy_internal.h"
#include "base/fsutil.h"
#include "base/text.h"
#include "state/config.h"

namespace quillory::execution_policy {

namespace fs = std::filesystem;
using detail::path_text;
using detail::refusal;
using detail::within;

namespace {

// The last two say where the user's own libraries are found: a harness built against them starts only with
// them, as it does from the user's shell. A restricted turn is handed the libraries they lead to, as files.
constexpr std::string_view HOST_VARIABLES[] = {
    "PATH",       "HOME",   "USER", "LOGNAME",   "SHELL",           "TMPDIR",     "TMP",    "TEMP",
    "LANG",       "LC_ALL", "TERM", "COLORTERM", "XDG_RUNTIME_DIR", "SYSTEMROOT", "WINDIR", "LD_LIBRARY_PATH",
    "LD_PRELOAD",
};

// Where the host's own sockets are: the session bus leads to the keyring and its tokens. A restricted agent
// gets none of them, so a client library it runs does not even try.
constexpr std::string_view HOST_SOCKET_VARIABLES[] = {"DBUS_SESSION_BUS_ADDRESS",
                                                      "DBUS_SYSTEM_BUS_ADDRESS",
                                                      "XDG_RUNTIME_DIR",
                                                      "SSH_AUTH_SOCK",
                                                      "SSH_AGENT_PID",
                                                      "GPG_AGENT_INFO",
                                                      "GNOME_KEYRING_CONTROL",
                                                      "WAYLAND_DISPLAY",
                                                      "DISPLAY",
                                                      "PULSE_SERVER",
                                                      "XAUTHORITY"};

// Matches the whole name and its case. XDG_RUNTIME_DIR stands in both lists, so sanitize_task_env
// passes it to an unrestricted agent and drops it for a restricted one.
bool names_host_socket(std::string_view name) {
  for (std::string_view socket : HOST_SOCKET_VARIABLES)
    if (name == socket) return true;
  return false;
}

// Entries must be upper case, because smells_of_secret raises just the variable's name before it
// looks for them.
constexpr std::string_view SECRET_WORDS[] = {"QUILLORY", "MCP", "TOKEN", "SECRET", "API_KEY", "PASSWORD"};

// Looks for the words anywhere in the name, whatever its case: "my_token_file" becomes
// "MY_TOKEN_FILE" and is caught by TOKEN, but so is "TOKENIZER_MODE". The case change is done by
// hand for ASCII, so the process locale has no say in it.
bool smells_of_secret(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view word : SECRET_WORDS)
    if (upper.find(word) != std::string::npos) return true;
  return false;
}

// A refused character as a character literal: '\n', '\\', '\u{7f}', ';'.
std::string char_literal(std::uint32_t c) {
  switch (c) {
    case 0:
      return "'\\0'";
    case '\t':
      return "'\\t'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\\':
      return "'\\\\'";
    case '\'':
      return "'\\''";
    default:
      break;
  }
  char buffer[16];
  // sbpl_safe_text passes control characters, ASCII punctuation and U+0080 to U+009F. A value from
  // 0xa0 up would reach the %c branch and be cut to one byte by the cast.
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
    std::snprintf(buffer, sizeof buffer, "'\\u{%x}'", static_cast<unsigned>(c));
  } else {
    std::snprintf(buffer, sizeof buffer, "'%c'", static_cast<char>(c));
  }
  return buffer;
}

// Comes first in every profile, since a later matching rule overrides an earlier one: what
// seatbelt_profile_from appends can narrow these grants again. It must end in a newline, as the
// next rule is appended straight after it.
constexpr std::string_view PROFILE_HEAD =
    "(version 1)\n"
    "(deny default)\n"
    "; Process lifecycle (required for agent CLIs + tool children). Not a process jail.\n"
    "(allow process-exec)\n"
    "(allow process-fork)\n"
    "(allow signal)\n"
    "(allow sysctl-read)\n"
    "(allow mach-lookup)\n"
    "; Outbound HTTPS for LLM + Quillory MCP. Not a network allowlist.\n"
    "(allow network-outbound)\n"
    "; System locations needed to run installed CLIs (no full $HOME).\n"
    "(allow file-read* (subpath \"/usr\"))\n"
    "(allow file-read* (subpath \"/bin\"))\n"
    "(allow file-read* (subpath \"/sbin\"))\n"
    "(allow file-read* (subpath \"/System\"))\n"
    "(allow file-read* (subpath \"/Library\"))\n"
    "(allow file-read* (subpath \"/Applications\"))\n"
    "(allow file-read* (subpath \"/private/etc\"))\n"
    "(allow file-read* (subpath \"/dev\"))\n"
    "(allow file-read* (subpath \"/private/var/db\"))\n"
    "; Temp for agent OS scratch (Desktop home must not live under these roots).\n"
    "(allow file-read* (subpath \"/private/tmp\"))\n"
    "(allow file-write* (subpath \"/private/tmp\"))\n"
    "(allow file-read* (subpath \"/tmp\"))\n"
    "(allow file-write* (subpath \"/tmp\"))\n"
    "(allow file-read* (subpath \"/private/var/folders\"))\n"
    "(allow file-write* (subpath \"/private/var/folders\"))\n"
    "; Session cwd + approved workspace roots (SBPL-safe, canonical).\n";

// Puts the literal between quotes without escaping it, so a path has to come through
// sbpl_safe_text first. With "allow file-read*", "subpath" and "/w" it gives (allow file-read*
// (subpath "/w")) and a newline.
std::string rule(std::string_view verb, std::string_view kind, std::string_view literal) {
  return "(" + std::string(verb) + " (" + std::string(kind) + " \"" + std::string(literal) + "\"))\n";
}

}  // namespace

// ---- environment ----

std::vector<EnvPair> sanitize_task_env(const std::vector<EnvPair>& extra, Containment containment) {
  // The environment is built up from nothing: host variables by a fixed list, then the caller's
  // extras over them. A host variable on neither path does not reach the agent.
  const bool restricted = containment == Containment::OsSandbox;
  std::vector<EnvPair> env;
  for (std::string_view name : HOST_VARIABLES) {
    if (restricted && names_host_socket(name)) continue;
    const char* value = std::getenv(std::string(name).c_str());
    // An unset variable or one that is not valid UTF-8 is left out; one set to an empty value is
    // kept.
    if (value && text::is_valid_utf8(value)) env.emplace_back(std::string(name), value);
  }
  // Extras are not held to the host list, so they are screened by name instead: secret-looking
  // names go under either containment, socket names under the restricted one. A dropped extra
  // leaves a host value of the same name as it was.
  for (const auto& [name, value] : extra) {
    if (smells_of_secret(name) || (restricted && names_host_socket(name))) continue;
    bool replaced = false;
    // Replacing in place keeps each name once in the result. An extra PATH takes over the host's
    // PATH, and of two extras with one name the later wins.
    for (auto& pair : env) {
      if (pair.first == name) {
        pair.second = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(name, value);
  }
  return env;
}

// ---- names ----

std::string sanitize_task_id_for_path(std::string_view task_id, std::size_t max) {
  // Characters outside the set are dropped, not replaced, so "a/b" and "ab" both give "ab";
  // callers must not take the result as unique. `max` counts kept characters, and the result is
  // empty when none qualifies. No dot or slash survives, so the result cannot climb out of a
  // folder.
  std::string out;
  for (char c : task_id) {
    if (out.size() >= max) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      out += c;
  }
  return out;
}

// SipHash with one round for each 8-byte block and three at the end, giving 64 bits. The same
// bytes and keys give the same value on any machine, which keeps the names made by task_stem
// stable between runs.
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  // One mixing round over the shared state v0 to v3. Each statement uses what the ones before it
  // left, so their order is part of the result.
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  // Reads up to eight bytes with the lowest first, whatever the host's byte order; a count of 0
  // gives 0. The step through unsigned char keeps a byte from 0x80 up from being sign-extended
  // over the higher bits.
  auto load = [&](std::size_t at, std::size_t count) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < count; ++i)
      m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return m;
  };
  // The part that fills complete blocks. For 13 bytes it is 13 - 5 = 8: one block goes through the
  // loop and five bytes are left for the last word.
  const std::size_t whole = bytes.size() - bytes.size() % 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    const std::uint64_t m = load(at, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The top byte holds the length modulo 256 and the low bytes what is left over. At most seven
  // bytes are left, so the two never overlap. This word is mixed in even when nothing is left
  // over, which also covers empty input.
  const std::uint64_t last =
      (static_cast<std::uint64_t>(bytes.size() & 0xff) << 56) | load(whole, bytes.size() - whole);
  v3 ^= last;
  round();
  v0 ^= last;
  // Marks the end of the input before the closing rounds.
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Two ids can share a stem, by dropped characters or by the cut at 32; NameLease keeps turns
// running at once apart. An id with no usable character, such as "..." or an empty one, gets 16
// hex digits of its hash instead, so the stem is never empty.
std::string detail::task_stem(std::string_view task_id) {
  std::string stem = sanitize_task_id_for_path(task_id, 32);
  if (stem.empty()) {
    std::string bytes(task_id);
    bytes += '\xff';
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13(bytes)));
    stem = hex;
  }
  return stem;
}

// Gives the preferred name alone: "ab/1" leads to sandbox-ab1.sb. write_sandbox_profile leases it
// and may end up with a numbered variant, so the path of a running turn has to be taken from its
// lease.
fs::path sandbox_profile_path(const fs::path& state_dir, std::string_view task_id) {
  return state_dir / ("sandbox-" + detail::task_stem(task_id) + ".sb");
}

namespace {
// Guards the set below. The leases are known to this process alone; nothing on disk marks them.
std::mutex lease_mutex;
// Built on first use. Callers hold lease_mutex for as long as they use the reference.
std::set<std::string>& leased_names() {
  static std::set<std::string> names;
  return names;
}
}  // namespace

// Leases the preferred path, or the first free variant with a number before the extension: while
// sandbox-x.sb is held, the next claim gets sandbox-x.2.sb, then sandbox-x.3.sb. It looks at
// leases and not at the disk, so a file of that name may already exist.
NameLease NameLease::claim(const fs::path& preferred, std::string_view extension) {
  std::string name = preferred.filename().native();
  std::string base = name;
  std::string ext;
  // The name must be longer than the extension, so a file called just ".sb" keeps its whole name
  // as the base.
  if (!extension.empty() && name.size() > extension.size() && name.ends_with(extension)) {
    base = name.substr(0, name.size() - extension.size());
    ext = std::string(extension);
  }
  // Held across the whole search, so that two threads cannot both find the same name free. The
  // search ends because the set is finite.
  std::lock_guard lock(lease_mutex);
  for (unsigned n = 1;; ++n) {
    fs::path candidate =
        n == 1 ? preferred : preferred.parent_path() / (base + "." + std::to_string(n) + ext);
    if (leased_names().insert(candidate.native()).second) return NameLease(std::move(candidate));
  }
}

// A moved-from path may keep its text. Without the clear, the source's destructor would release a
// name the new lease still holds.
NameLease::NameLease(NameLease&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

// The name held so far is released first, or it would stay in the set for the life of the process.
NameLease& NameLease::operator=(NameLease&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

NameLease::~NameLease() {
  release();
}

// Compares the path's text as claimed; another spelling of the same place does not match. The
// answer can be out of date once the lock is dropped.
bool NameLease::held(const fs::path& path) {
  std::lock_guard lock(lease_mutex);
  return leased_names().count(path.native()) != 0;
}

// Frees the name and leaves whatever lies at the path alone. Clearing path_ makes a second call do
// nothing. It takes lease_mutex, which is not recursive, so no lease may be released or destroyed
// while that lock is held.
void NameLease::release() {
  if (path_.empty()) return;
  std::lock_guard lock(lease_mutex);
  leased_names().erase(path_.native());
  path_.clear();
}

// ---- a turn's own folders ----

std::expected<TurnFolder, Error> TurnFolder::make(std::string_view parent, std::string_view name,
                                                  std::string_view what) {
  auto os_error = [](int err) { return std::generic_category().message(err); };
  auto state_dir = config::dir();
  if (!state_dir) return std::unexpected(refusal(state_dir.error().text()));
  std::error_code ec;
  // The error is not looked at here: if the directory could not be made, the open below fails and
  // reports it.
  fs::create_directories(*state_dir, ec);
  // The state directory is ours; from there on each step is opened from the one before.
  const fd::Fd state(::open(state_dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!state.valid()) return std::unexpected(refusal("scratch root: " + os_error(errno)));
  const fd::Fd scratch = fsutil::open_private_dir_at(state.get(), "agent-scratch");
  if (!scratch.valid()) return std::unexpected(refusal("scratch root: " + os_error(errno)));
  TurnFolder folder;
  folder.parent_ = fsutil::open_private_dir_at(scratch.get(), std::string(parent).c_str());
  if (!folder.parent_.valid()) return std::unexpected(refusal("scratch root: " + os_error(errno)));

  // A name held by a running turn gets a variant; one merely present was left by a turn that died.
  folder.lease_ = NameLease::claim(*state_dir / "agent-scratch" / parent / name);
  // Taken from the lease and not from `name`, since the claim may have chosen a variant: with "t1"
  // held by a running turn, the leaf is "t1.2".
  const std::string leaf = folder.lease_.path().filename().native();
  // mkdirat refuses a name that exists, so a leftover has to go first. If the removal did not
  // succeed, the mkdirat below fails and the turn is refused rather than started in an old folder.
  // The umask can take bits from the mode given there, hence the fchmod further down.
  fsutil::remove_tree_at(folder.parent_.get(), leaf.c_str());
  if (::mkdirat(folder.parent_.get(), leaf.c_str(), 0700) != 0) {
    // Saved at once, because giving up the lease may change errno.
    const int err = errno;
    // remove() deletes nothing without a lease, so emptying it keeps the destructor of `folder`
    // from deleting a tree this call did not make.
    folder.lease_ = NameLease();  // not ours to remove
    return std::unexpected(refusal(std::string(what) + ": " + os_error(err)));
  }
  // From here on the folder exists; dropping it on a failure removes it again.
  folder.folder_.reset(
      ::openat(folder.parent_.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.folder_.valid()) return std::unexpected(refusal(std::string(what) + ": " + os_error(errno)));
  (void)::fchmod(folder.folder_.get(), 0700);
  return folder;
}

// Deletes the folder held so far before taking over the other one. Moving the lease empties it in
// `other`, whose destructor then finds nothing to delete.
TurnFolder& TurnFolder::operator=(TurnFolder&& other) noexcept {
  if (this != &other) {
    remove();
    lease_ = std::move(other.lease_);
    parent_ = std::move(other.parent_);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

TurnFolder::~TurnFolder() {
  remove();
}

// The lease is given up last: while the tree is being deleted, no other turn can claim the name
// and have its new folder deleted with it. Calling it again, or on a moved-from object, deletes
// nothing.
void TurnFolder::remove() {
  folder_.reset();
  // Through the folder it was made in, wherever an agent may have moved that since.
  if (parent_.valid() && !lease_.empty())
    fsutil::remove_tree_at(parent_.get(), lease_.path().filename().c_str());
  parent_.reset();
  lease_ = NameLease();
}

// The descriptor at index i arrives in the child as FIRST_PASSED_FD + i, the same sum by which
// confine_agent writes numbers into the arguments. Taking one out of the list or reordering it
// would make those numbers point at the wrong descriptor. The list keeps ownership, so this object
// must outlive the launch.
std::vector<process::PassedFd> WrappedCommand::passed() const {
  std::vector<process::PassedFd> out;
  for (std::size_t i = 0; i < descriptors.size(); ++i)
    out.push_back({descriptors[i].get(), FIRST_PASSED_FD + static_cast<int>(i)});
  return out;
}

// ---- literals ----

std::expected<std::string, Error> sbpl_safe_text(const fs::path& path, const fs::path& named) {
  // Refuses a path with a special character instead of escaping it, so what is returned is the
  // path's own text. `named` is used in the message alone: it shows the path as the caller gave
  // it, while `path` may be its resolved form.
  const std::string s = path_text(path);
  if (s.empty()) return std::unexpected(refusal("empty path"));
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::optional<std::uint32_t> bad;
    // A backslash is refused too: inside the profile's strings it escapes, so it would end the quoted
    // text early and shift the rules after it.
    if (c < 0x20 || c == '"' || c == ';' || c == '(' || c == ')' || c == '\\' || c == 0x7f) {
      bad = c;
    } else if (c == 0xc2 && i + 1 < s.size()) {
      // In UTF-8 these control characters are 0xC2 and a second byte equal to the code point: C2
      // 85 is U+0085 and is refused, while C2 A0 passes.
      const unsigned char next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) bad = next;  // U+0080 to U+009F
    }
    if (bad)
      return std::unexpected(refusal("path " + text::escaped(path_text(named)) +
                                     " is not safe for seatbelt embedding (contains " + char_literal(*bad) +
                                     ")"));
  }
  return s;
}

// Follows links, so the path must exist and the rule names the place it leads to.
std::expected<std::string, Error> sbpl_literal_path(const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec)
    return std::unexpected(refusal("canonicalize " + text::escaped(path_text(path)) + ": " + ec.message()));
  return sbpl_safe_text(canonical, path);
}

// Keeps the path as written, links included. The link itself is looked at and not its target, so a
// dangling link still counts as present.
std::expected<std::string, Error> sbpl_literal_path_unresolved(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec)))
    return std::unexpected(refusal("missing path " + text::escaped(path_text(path))));
  return sbpl_safe_text(path, path);
}

// ---- the profile ----

namespace detail {

// Gathers every path the profile names, already checked for quoting. It also changes the disk: the
// state directory's three subfolders are created and given mode 0700. The first root or folder
// that cannot be named ends it with an error.
std::expected<SandboxPlaces, Error> sandbox_places(const ExecutionPolicy& policy) {
  SandboxPlaces places;
  for (const auto& root : policy.roots) {
    auto literal = sbpl_literal_path(root);
    if (!literal) return std::unexpected(literal.error());
    places.roots.push_back(std::move(*literal));
  }
  auto cwd = sbpl_literal_path(policy.cwd);
  if (!cwd) return std::unexpected(cwd.error());
  places.cwd = std::move(*cwd);

  auto dir = config::dir();
  if (!dir) return std::unexpected(refusal(dir.error().text()));
  // They must exist before the fs::canonical calls below, which fail on a missing path. Errors are
  // passed over here and come up there.
  for (std::string_view sub : {"adapters", "agent-scratch", "runtime"}) {
    std::error_code ec;
    fs::create_directories(*dir / sub, ec);
    // Not through a link: the mode would land on whatever it points at.
    (void)::fchmodat(AT_FDCWD, (*dir / sub).c_str(), 0700, AT_SYMLINK_NOFOLLOW);
  }
  std::error_code ec;
  const fs::path home = fs::canonical(*dir, ec);
  if (ec) return std::unexpected(refusal("canonicalize desktop home: " + ec.message()));

  const fs::path home_text = rewrite_private_tmp(canonicalize_or_norm(home));
  // PROFILE_HEAD grants reads and writes under these same roots. Both spellings of the temp folder
  // are tried, since on macOS /tmp is a link to /private/tmp.
  for (std::string_view temp : {"/tmp", "/private/tmp", "/private/var/folders"}) {
    if (within(fs::path(temp), home_text))
      return std::unexpected(refusal(
          "os_sandbox refused: Desktop state directory is under a global temp root (/tmp, /private/tmp, or "
          "/private/var/folders); seatbelt temp allows would re-open the control plane. Set "
          "QUILLORY_DESKTOP_HOME "
          "to a non-temp path or use allow_full_user_agent=true without prefer_os_sandbox"));
  }

  fs::path subdirs[3];
  // Index i ties names, subdirs and sub_literals together, so the three arrays must keep one
  // order.
  const std::string_view names[3] = {"adapters", "agent-scratch", "runtime"};
  for (int i = 0; i < 3; ++i) {
    subdirs[i] = fs::canonical(home / names[i], ec);
    if (ec) return std::unexpected(refusal("canonicalize " + std::string(names[i]) + ": " + ec.message()));
  }
  auto home_literal = sbpl_literal_path(home);
  if (!home_literal) return std::unexpected(home_literal.error());
  places.state_dir = home;
  places.state_literal = std::move(*home_literal);
  std::string* sub_literals[3] = {&places.adapters, &places.scratch, &places.runtime};
  for (int i = 0; i < 3; ++i) {
    auto literal = sbpl_literal_path(subdirs[i]);
    if (!literal) return std::unexpected(literal.error());
    *sub_literals[i] = std::move(*literal);
  }

  // Texts already listed, across all tools, so that no rule is written twice.
  std::set<std::string> emitted;
  for (const auto& entry : policy.readable_tool_paths) {
    std::error_code entry_ec;
    const fs::path canonical = fs::canonical(entry, entry_ec);
    // The tools' rules come after the deny of the state directory and would open it again. An
    // entry is therefore skipped if it lies there either as written or after its links are
    // followed.
    if ((!entry_ec && within(home, canonical)) || within(home, entry)) continue;
    auto unresolved = sbpl_literal_path_unresolved(entry);
    auto resolved = sbpl_literal_path(entry);
    // Follows links, so a link to a folder is a "subpath" too. Both spellings share this kind.
    const std::string kind = fs::is_directory(entry, entry_ec) ? "subpath" : "literal";
    for (const auto* literal : {&unresolved, &resolved}) {
      // Unlike a root, a tool that is missing or cannot be quoted is left out without failing the
      // turn. A link /opt/a to /opt/b gives two rules; a plain path gives the same text twice and
      // so one rule.
      if (!*literal || !emitted.insert(**literal).second) continue;
      places.tools.emplace_back(kind, **literal);
    }
  }
  return places;
}

// Only puts text together; each path must already have passed sbpl_safe_text. The order of the
// blocks carries the meaning, because the last matching rule decides.
std::string seatbelt_profile_from(const SandboxPlaces& places) {
  std::string out(PROFILE_HEAD);
  out += rule("allow file-read*", "subpath", places.cwd);
  out += rule("allow file-write*", "subpath", places.cwd);
  for (const auto& root : places.roots) {
    out += rule("allow file-write*", "subpath", root);
    out += rule("allow file-read*", "subpath", root);
  }
  out += "\n";
  out += "; Desktop control plane: deny entire Desktop home even if a root is an ancestor,\n";
  out += "; then re-allow only adapters (read) and agent-scratch (r/w).\n";
  // Must stay after the roots and before the allows below. With a root /w and the state directory
  // /w/s, a file in /w/s is allowed by the root's rule, then denied here, and one in its scratch
  // folder allowed again.
  out += rule("deny file-read*", "subpath", places.state_literal);
  out += rule("deny file-write*", "subpath", places.state_literal);
  out += rule("allow file-read*", "subpath", places.adapters);
  out += rule("allow file-read*", "subpath", places.runtime);
  out += rule("allow file-read*", "subpath", places.scratch);
  out += rule("allow file-write*", "subpath", places.scratch);
  out += "; Product CLIs / managed runtime the adapter must exec. The pinned install no\n";
  out += "; longer vendors a CLI copy under adapters/, so these are named explicitly.\n";
  for (const auto& [kind, literal] : places.tools) out += rule("allow file-read*", kind, literal);
  return out;
}

// Returns the lease along with the written file: the caller has to keep it while the profile is in
// use, or a later turn could claim the same name and overwrite it. On a failure the lease is
// dropped and the name is free again.
std::expected<NameLease, Error> write_sandbox_profile(const ExecutionPolicy& policy,
                                                      const std::string& text) {
  auto dir = config::dir();
  if (!dir) return std::unexpected(refusal(dir.error().text()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(refusal(ec.message()));

  NameLease lease = NameLease::claim(sandbox_profile_path(*dir, policy.task_id), ".sb");
  const std::string name = lease.path().filename().native();
  // Checks the name actually leased, not the task id, before anything is opened.
  if (!within(*dir, lease.path()) || !text::is_valid_utf8(name) || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find("..") != std::string::npos)
    return std::unexpected(refusal("refusing to write sandbox profile outside desktop home"));

  // Never through a link left in the state directory: the write would land wherever it points.
  const int fd = ::open(lease.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The mode given to open counts only for a new file. A leftover keeps its old mode, which is why
  // fchmod follows the writing.
  if (fd < 0)
    return std::unexpected(refusal("write sandbox profile: " + std::generic_category().message(errno)));
  std::size_t written = 0;
  // A write may take less than it was given: after 3000 of 5000 bytes the next one starts at 3000.
  // An interrupted call is simply repeated.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may set errno itself.
      const int err = errno;
      ::close(fd);
      return std::unexpected(refusal("write sandbox profile: " + std::generic_category().message(err)));
    }
    written += static_cast<std::size_t>(n);
  }
  (void)::fchmod(fd, 0600);
  ::close(fd);
  return lease;
}

}  // namespace detail

std::expected<std::string, Error> seatbelt_profile_text(const ExecutionPolicy& policy) {
  auto places = detail::sandbox_places(policy);
  if (!places) return std::unexpected(places.error());
  return detail::seatbelt_profile_from(*places);
}

// ---- wrapping ----

std::expected<WrappedCommand, Error> wrap_command_for_containment(const ExecutionPolicy& policy,
                                                                  const std::vector<std::string>& command,
                                                                  const TurnFolder* home,
                                                                  const std::vector<EnvPair>& env) {
  // Checked before the containment is looked at, so an empty command is refused for unrestricted
  // agents too.
  if (command.empty()) return std::unexpected(refusal("empty agent command"));
  // The command goes out unchanged, with no profile and no passed descriptors.
  if (policy.containment == Containment::FullUserPrivileges) return WrappedCommand{.argv = command};
#ifdef __linux__
  return wrap_bubblewrap(policy, command, home, env);
#else
  (void)home;
  (void)env;
  return wrap_macos_sandbox(policy, command);
#endif
}

std::expected<WrappedCommand, Error> wrap_macos_sandbox(const ExecutionPolicy& policy,
                                                        const std::vector<std::string>& command) {
  if (!sandbox_exec_available())
    return std::unexpected(refusal("sandbox-exec not found (required for os_sandbox containment)"));
  const fs::path program = sandbox_exec_program();
  // Done before the profile is written, so a refused set of roots leaves no profile file behind.
  if (auto covered = refuse_if_root_covers_desktop_home(policy.roots, policy.cwd); !covered)
    return std::unexpected(covered.error());
  auto profile_text = seatbelt_profile_text(policy);
  if (!profile_text) return std::unexpected(profile_text.error());
  auto lease = detail::write_sandbox_profile(policy, *profile_text);
  if (!lease) return std::unexpected(lease.error());

  WrappedCommand wrapped;
  // sandbox-exec takes the profile's path after -f and then the agent's own command: {"agent",
  // "-x"} becomes sandbox-exec, -f, the path, agent, -x. The path is read here because the move
  // below empties the lease.
  wrapped.argv = {path_text(program), "-f", path_text(lease->path())};
  wrapped.argv.insert(wrapped.argv.end(), command.begin(), command.end());
  // The wrapped command now owns the name, so another turn with the same stem gets a variant for
  // as long as this one lives.
  wrapped.profile = std::move(*lease);
  return wrapped;
}

}  // namespace quillory::execution_policy
