// What every user action hands back to the window, the tray, the command line and the local service: one
// short headline for the user, an optional sentence of advice, and the underlying error for those who
// want it. A failure is an outcome too, with `ok` false, so that every caller can show it the same way.
#pragma once
#include <string>

namespace quillory::actions {

struct Outcome {
  bool ok = false;
  std::string headline;
  std::string detail;     // empty when there is none
  std::string technical;  // empty when there is none

  bool operator==(const Outcome&) const = default;
};

}  // namespace quillory::actions
