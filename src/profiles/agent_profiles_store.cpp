// The store file and its two locks.

#include <exception>
#include <utility>

#include "base/fsutil.h"
#include "base/text.h"
#include "profiles/agent_profiles.h"
#include "state/config.h"
#include "state/config_stores.h"

namespace quillory::agent_profiles {

namespace {

Error error_of(const config::ConfigError& e) {
  return Error{e.text()};
}

}  // namespace

// One lock object for the whole process, so a poisoned state outlives the guard that caused it and
// is met by later lock_store calls.
StoreLock STORE_LOCK;

Result<std::filesystem::path> store_path() {
  auto dir = config::dir();
  if (!dir) return std::unexpected(error_of(dir.error()));
  return *dir / config::AGENT_PROFILES_FILES.file;
}

// The guard has to be held from load_unlocked through save_unlocked: neither takes a lock, so
// releasing it in between would let another writer's change be overwritten.
Result<StoreGuard> lock_store() {
  auto path = store_path();
  if (!path) return std::unexpected(path.error());
  auto guard = StoreGuard::acquire(STORE_LOCK, *path);
  // Prefers the bare reason, such as "Is a directory", and falls back to the full text when there
  // is none.
  if (!guard)
    return std::unexpected(Error{guard.error().reason.empty() ? guard.error().text : guard.error().reason});
  return std::move(*guard);
}

Result<std::vector<AgentProfile>> load_unlocked() {
  auto path = store_path();
  if (!path) return std::unexpected(path.error());
  auto content = fsutil::read_file(*path);
  if (!content) return std::unexpected(Error{content.error().reason});
  // A missing file means no profiles yet, while a file of zero bytes goes on to the decoder and is
  // refused.
  if (!*content) return std::vector<AgentProfile>{};
  if (!text::is_valid_utf8(**content)) return std::unexpected(Error{"stream did not contain valid UTF-8"});
  auto store = json::decode<StoreFile>(**content);
  if (!store) return std::unexpected(Error{store.error().text});
  return std::move(store->profiles);
}

Result<void> save_unlocked(const std::vector<AgentProfile>& profiles) {
  auto dir = config::dir();
  if (!dir) return std::unexpected(error_of(dir.error()));
  if (auto made = fsutil::ensure_private_dir(*dir); !made) return std::unexpected(Error{made.error().reason});
  // Version 1 is written whatever number was read, so a store loaded as version 7 is saved as 1.
  StoreFile store{1, profiles};
  std::string text = to_pretty(store);
  auto path = store_path();
  if (!path) return std::unexpected(path.error());
  // Synced before and after the rename: a crash must not leave an empty store that refuses every operation.
  auto written = fsutil::replace_file(
      *path, text,
      {.temp_stem = std::string(config::AGENT_PROFILES_FILES.temp_stem), .mode = 0600, .sync = true});
  if (!written) return std::unexpected(Error{written.error().reason});
  return {};
}

}  // namespace quillory::agent_profiles
