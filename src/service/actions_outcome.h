// What every user action hands back to the window, the tray, the command line and the local service: one
// short headline for the user, an optional sentence of advice, and the underlying error for those who
// want it. A failure is an outcome too, with `ok` false, so that every caller can show it the same way.
#pragma once
#include <string>
#include <utility>

namespace quillory::actions {

struct Outcome {
  bool ok = false;
  std::string headline;
  std::string detail;     // a second sentence; empty when none
  std::string technical;  // error text, tool output or a URL; empty when none

  [[nodiscard]] static Outcome success(std::string headline, std::string detail = {},
                                       std::string technical = {}) {
    return Outcome{true, std::move(headline), std::move(detail), std::move(technical)};
  }
  [[nodiscard]] static Outcome failed(std::string headline, std::string technical) {
    return Outcome{false, std::move(headline), {}, std::move(technical)};
  }
  [[nodiscard]] Outcome with_detail(std::string text) && {
    detail = std::move(text);
    return std::move(*this);
  }

  bool operator==(const Outcome&) const = default;
};

}  // namespace quillory::actions
