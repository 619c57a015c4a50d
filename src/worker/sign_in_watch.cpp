// How an outcome refused for its sign-in learns that a newer token was stored, by whichever program, and
// whether a refresh that would store one is running.
#include <sys/stat.h>
#include <unistd.h>

#include "base/liveness.h"
#include "state/config.h"
#include "state/file_lock.h"
#include "worker/worker_run.h"

namespace quillory::worker {

namespace {

// A refresh stores its token with a new expiry, beside the same client and service; the file alone says
// so, without the token store.
std::optional<std::tuple<std::optional<datetime::Time>, std::string, std::string>> sign_in_in_file() {
  auto state = config::load_file_only();
  if (!state) return std::nullopt;
  return std::tuple{state->expires_at, state->client_id, state->base_url};
}

}  // namespace

StoredSignInWatch::StoredSignInWatch() {
  (void)file_changed();
  seen_ = sign_in_in_file();
}

bool StoredSignInWatch::file_changed() {
  const auto path = config::path();
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0) return false;
  // The file is only ever replaced whole, so a new version is a new inode, or at least a new time.
  const FileVersion now{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
  if (now == file_) return false;
  file_ = now;
  return true;
}

bool StoredSignInWatch::changed() {
  // Most writes of the file are the worker's liveness stamps: only a write is read, and only what it says
  // of the sign-in counts.
  if (!file_changed()) return false;
  auto now = sign_in_in_file();
  if (!now || now == seen_) return false;
  seen_ = std::move(now);
  return true;
}

bool sign_in_refresh_running() {
  const auto dir = config::dir();
  if (!dir) return false;
  const auto holder = file_lock::taker_of(*dir / "refresh");
  if (!holder) return false;
  // Stopped (Ctrl-Z, a debugger): it stores nothing until someone resumes it, so it is not waited for.
  return !liveness::stopped(*holder);
}

}  // namespace quillory::worker
