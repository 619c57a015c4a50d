// The tray as the desktop starts it at login (or, with `window`, as a user opens it), in the environment of
// the test, its messages in a file.
#pragma once
#include <filesystem>

#include "base/process.h"

namespace quillory::keyring_test {

inline process::Child start_tray(const std::filesystem::path& desktop, const std::filesystem::path& cwd,
                                 const std::filesystem::path& log, bool window = false) {
  auto tray = process::Child::spawn(
      {.program = "/bin/sh",
       .args = {"-c", window ? "exec \"$0\" 2>\"$1\"" : "exec \"$0\" --at-login 2>\"$1\"", desktop.string(),
                log.string()},
       .cwd = cwd,
       .out = process::Stdio::Null,
       .err = process::Stdio::Null});
  EXPECT_TRUE(tray) << tray.error().text;
  return std::move(*tray);
}

}  // namespace quillory::keyring_test
