// The only ways the scan reaches a harness's files. Each opens read-only and non-blocking (a FIFO under a
// config's name must not hang the scan), reads only regular files through the descriptor it checked, and
// stops at the byte cap; failures read as nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/fd.h"
#include "base/text.h"
#include "discovery/harness_scan.h"

namespace quillory::harness_scan {
namespace {

constexpr int READ_FLAGS = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;

using fd::Fd;

Time to_time(const timespec& ts) {
  return Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// Opens a regular file for reading, judging it by what it is once open, so that a file swapped between a
// check and the open cannot slip through. None for anything else.
Fd open_regular(const std::filesystem::path& path, struct stat& st) {
  Fd fd(::open(path.c_str(), READ_FLAGS));
  if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

// Reads up to `limit` bytes; stops early at the end of the file or on an error (then false).
bool read_up_to(int fd, char* into, std::size_t limit, std::size_t& got) {
  got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, into + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Calls `f(section, line)` for each key line and `f(name, {})` for each header.
template <class F>
void walk_toml(std::string_view toml, F f) {
  std::string_view section;
  std::size_t start = 0;
  while (start < toml.size()) {
    std::size_t end = toml.find('\n', start);
    if (end == std::string_view::npos) end = toml.size();
    std::string_view line = toml.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      std::string_view rest = line.substr(1);
      if (rest.starts_with('[')) rest.remove_prefix(1);
      const auto close = rest.find(']');
      if (close == std::string_view::npos) continue;
      section = text::trim(rest.substr(0, close));
      f(section, std::string_view{}, true);
      continue;
    }
    f(section, line, false);
  }
}

}  // namespace

std::optional<Time> modified_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return to_time(st.st_mtim);
}

std::optional<std::uint64_t> file_length(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string display_path(const std::filesystem::path& path) {
  return text::to_valid_utf8(path.native());
}

std::optional<std::string> read_capped(const std::filesystem::path& path, std::uint64_t max_bytes) {
  if (is_denied(path)) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // Dotfile managers link these files into place; the link is fine, but what it points at is judged by
  // the deny list too, so a config.toml pointing at auth.json stays unread.
  std::filesystem::path target = path;
  if (S_ISLNK(st.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    target = real;
    std::free(real);
    if (is_denied(target)) return std::nullopt;
  }
  Fd fd(open_regular(target, st));
  if (fd.get() < 0) return std::nullopt;
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX / 2));
  std::string out;
  std::size_t got = 0;
  // The size is only a hint (the file may change while read); the cap is what bounds the buffer.
  out.resize(std::min<std::size_t>(cap, static_cast<std::size_t>(st.st_size) + 1));
  while (true) {
    std::size_t n = 0;
    if (!read_up_to(fd.get(), out.data() + got, out.size() - got, n)) return std::nullopt;
    got += n;
    if (got < out.size() || out.size() == cap) break;
    out.resize(std::min(cap, out.size() * 2));
  }
  out.resize(got);
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

void collect_files(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& test,
                   std::vector<HistoryCandidate>& out, int depth) {
  if (depth >= MAX_WALK_DEPTH || out.size() > WALK_ENTER_LIMIT || out.size() >= MAX_CANDIDATES) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    const auto& path = it->path();
    if (std::filesystem::is_regular_file(status)) {
      const std::string name = path.filename().native();
      if (!text::is_valid_utf8(name) || !test(name) || is_denied(path)) continue;
      out.push_back({path, modified_time(path)});
      if (out.size() >= MAX_CANDIDATES) return;
    } else if (std::filesystem::is_directory(status)) {
      collect_files(path, test, out, depth + 1);
      if (out.size() >= MAX_CANDIDATES) return;
    }
  }
}

std::vector<HistoryCandidate> newest_files(const std::filesystem::path& dir,
                                           const std::function<bool(std::string_view)>& test,
                                           std::uint64_t limit) {
  std::vector<HistoryCandidate> found;
  collect_files(dir, test, found, 0);
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.modified && (!b.modified || *a.modified > *b.modified);
  });
  if (found.size() > limit) found.resize(static_cast<std::size_t>(limit));
  return found;
}

std::vector<std::string> toml_sections(std::string_view toml) {
  std::vector<std::string> names;
  walk_toml(toml, [&](std::string_view section, std::string_view, bool header) {
    if (header) names.emplace_back(section);
  });
  return names;
}

std::optional<std::string> toml_value(std::string_view toml, std::string_view section, std::string_view key) {
  std::optional<std::string> found;
  walk_toml(toml, [&](std::string_view in, std::string_view line, bool header) {
    if (found || header || in != section) return;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || text::trim(line.substr(0, eq)) != key) return;
    std::string_view value = text::trim(line.substr(eq + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    found = std::string(value);
  });
  return found;
}

void read_history(const std::filesystem::path& path, std::uint64_t max_bytes,
                  const std::function<void(const json::Node&)>& on_line) {
  if (is_denied(path)) return;
  struct stat st {};
  Fd fd(open_regular(path, st));
  if (fd.get() < 0) return;

  // A line that is not UTF-8 ends the file: the reader stops there, as on any read error.
  auto take = [&](std::string_view line) {
    if (!text::is_valid_utf8(line)) return false;
    if (auto value = json::parse(text::trim_end(line))) on_line(*value);
    return true;
  };

  char buffer[HISTORY_BUFFER_BYTES];
  std::string line;
  std::uint64_t left = max_bytes;
  bool at_end = false;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, left));
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) {
      at_end = true;
      break;
    }
    left -= static_cast<std::uint64_t>(n);
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      if (line.empty()) {
        if (!take(chunk.substr(0, nl))) return;
      } else {
        line.append(chunk.substr(0, nl));
        if (!take(line)) return;
        line.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line without a line feed is whole only when the file ends there; one the cap cut is dropped,
  // as its rest was never read.
  const bool file_ends_at_cap = static_cast<std::uint64_t>(st.st_size) == max_bytes;
  if (!line.empty() && (at_end || file_ends_at_cap)) take(line);
}

const json::Node* member(const json::Node& object, std::string_view key) {
  if (object.kind != json::Kind::Object) return nullptr;
  for (auto it = object.members.rbegin(); it != object.members.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

const std::string* string_member(const json::Node& object, std::string_view key) {
  const json::Node* value = member(object, key);
  return value && value->kind == json::Kind::String ? &value->string : nullptr;
}

}  // namespace quillory::harness_scan
