// A virtual display of the test's own, for the tray and the keyring's dialog: Xvfb picks a free number and
// tells it, so tests running side by side never share one.
#pragma once
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <expected>
#include <string>

#include "base/process.h"
#include "base/test_support.h"

namespace quillory::test_support {

struct VirtualDisplay {
  process::Child server;
  std::string name;  // ":N", for DISPLAY
};

inline std::expected<VirtualDisplay, std::string> start_virtual_display() {
  using namespace std::chrono_literals;
  int numbers[2];
  if (::pipe(numbers) != 0) return std::unexpected("no pipe for Xvfb's display number");
  auto xvfb = process::Child::spawn(
      {.program = "Xvfb",
       // Without -noreset the server resets each time its last client goes (the probe below, a
       // poll for a window), and a program that connects meanwhile cannot open the display.
       .args = {"-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
       .out = process::Stdio::Null,
       .err = process::Stdio::Null,
       .pass = {{numbers[1], 3}}});
  ::close(numbers[1]);
  if (!xvfb) {
    ::close(numbers[0]);
    return std::unexpected(xvfb.error().text);
  }
  std::string number = read_first_line(numbers[0], 60s);
  while (!number.empty() && std::isspace(static_cast<unsigned char>(number.back()))) number.pop_back();
  ::close(numbers[0]);
  if (number.empty()) return std::unexpected("Xvfb did not start");
  VirtualDisplay display{std::move(*xvfb), ":" + number};
  auto env = environment_now("DISPLAY");
  env.emplace_back("DISPLAY", display.name);
  auto probe = process::run({.program = "xdotool", .args = {"getdisplaygeometry"}, .env = env}, 20s);
  if (!probe || probe->status != 0)
    return std::unexpected("display " + display.name + ": " + (probe ? probe->err : probe.error().text));
  return display;
}

}  // namespace quillory::test_support
