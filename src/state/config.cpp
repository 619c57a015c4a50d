#include "state/config.h"

#include <cstdlib>

#include "base/fsutil.h"
#include "base/text.h"
#include "build_config.h"
#include "state/config_stores.h"
#include "state/secret.h"

namespace quillory::config {

std::string ConfigError::text() const {
  switch (kind) {
    case Kind::Io:
      return "io: " + detail;
    case Kind::Json:
      return "json: " + detail;
    case Kind::Secret:
      return "secret: " + detail;
    case Kind::Message:
      return detail;
  }
  return detail;
}

std::expected<std::filesystem::path, ConfigError> dir() {
  std::filesystem::path base;
  const char* env = std::getenv("QUILLORY_DESKTOP_HOME");
  // A blank value counts as unset, as it does for the token store's service name: otherwise the file
  // would be read from the current directory while the tokens came from the default profile.
  if (env && text::is_valid_utf8(env) && !text::trim(env).empty()) {
    base = env;
  } else {
    auto home = fsutil::home_dir();
    if (!home) return std::unexpected(ConfigError::message("no home directory"));
    base = *home / ".quillory-desktop";
  }
  if (base.is_absolute()) return base;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(ConfigError::io(ec.message()));
  return base.empty() ? cwd : cwd / base;
}

std::expected<std::filesystem::path, ConfigError> path() {
  auto d = dir();
  if (!d) return std::unexpected(d.error());
  return *d / STATE_FILES.file;
}

std::string default_base_url() {
  return build::DEFAULT_BASE_URL;
}

}  // namespace quillory::config
