// The JSON stores of the state folder that are replaced whole through a temp file beside them. Each
// writer names its file and temp files from its entry here, and the cleanup at a host's start finds what
// a killed write left by the same entries, so a store renamed here is renamed for both.
#pragma once
#include <array>
#include <string_view>

namespace quillory::config {

struct StoreFiles {
  std::string_view file;       // what its writes replace; its lock is "{file}.lock"
  std::string_view temp_stem;  // its writes' temp files are "{stem}-{uuid}.tmp"
};

inline constexpr StoreFiles STATE_FILES{"state.json", "state"};
inline constexpr StoreFiles AGENT_PROFILES_FILES{"agent_profiles.json", "agent_profiles"};
inline constexpr StoreFiles DOCUMENT_SESSIONS_FILES{"document_sessions.json", "document_sessions"};
inline constexpr StoreFiles HARNESS_SCAN_CACHE_FILES{"harness_scan_cache.json", "harness_scan_cache"};

inline constexpr std::array STORES{STATE_FILES, AGENT_PROFILES_FILES, DOCUMENT_SESSIONS_FILES,
                                   HARNESS_SCAN_CACHE_FILES};

}  // namespace quillory::config
