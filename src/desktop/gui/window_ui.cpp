/*
 * Turns a pane choice into actions on the single window. A pane becomes a route, the route a
 * quoted script literal, and the literal goes either into a new window's init script or into a
 * call on the page already open. Opening, refreshing and closing first ask the backend whether a
 * window exists, and the answer picks between building, scripting and doing nothing. Close
 * requests are answered by hiding or iconifying and then vetoed, so the page lives on for the next
 * opening.
 */
#include "desktop/gui/window_ui.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "profiles/agent_profiles.h"
#include "state/config.h"

namespace quillory::window_ui {

std::string_view route(WindowPane pane) {
  switch (pane) {
    case WindowPane::NewAgent:
      return "agents/new";
    case WindowPane::Settings:
      return "settings";
    case WindowPane::Diagnostics:
      return "diagnostics";
    case WindowPane::Agents:
      break;
  }
  return "agents";
}

WindowPane pane_for(std::string_view text) {
  if (text == "new" || text == "agents/new") return WindowPane::NewAgent;
  if (text == "settings") return WindowPane::Settings;
  if (text == "diagnostics") return WindowPane::Diagnostics;
  return WindowPane::Agents;
}

namespace {
// JSON encoding supplies the quotes and escapes, so NewAgent enters a script as "agents/new", a
// valid JavaScript string.
std::string route_literal(WindowPane pane) {
  return nlohmann::json(std::string(route(pane))).dump();
}
}  // namespace

gui::WindowSpec window_spec(WindowPane pane) {
  gui::WindowSpec spec;
  spec.title = "Quillory Agents";
  spec.page = "index.html";
  spec.init_script = fmt::format("window.__QUILLORY_PANE__ = {};", route_literal(pane));
  return spec;
}

std::string show_pane_script(WindowPane pane) {
  // The doubled braces are fmt escapes for single ones. The typeof guard makes the script do
  // nothing in a page that has not defined its hook yet.
  return fmt::format(
      "if (typeof window.__quilloryShowPane === 'function') {{ window.__quilloryShowPane({}); }}",
      route_literal(pane));
}

std::string refresh_status_script() {
  return "if (typeof window.__quilloryRefreshStatus === 'function') { window.__quilloryRefreshStatus(); }";
}

gui::Status open(gui::App& app, WindowPane pane) {
  auto& backend = app.backend();
  if (backend.has_window()) {
    (void)backend.eval_script(show_pane_script(pane));
    if (auto shown = backend.show_window(); !shown) return shown;
    if (auto restored = backend.unminimize_window(); !restored) return restored;
    return backend.focus_window();
  }
  if (auto built = backend.create_window(window_spec(pane)); !built) return built;
  return backend.focus_window();
}

LaunchFacts launch_facts() {
  auto loaded = config::load();
  const config::State state = loaded ? std::move(*loaded) : config::State{};
  auto profiles = agent_profiles::list();
  // Either token alone counts as signed in.
  return LaunchFacts{.signed_in = !state.access_token.empty() || !state.refresh_token.empty(),
                     .paired = !state.runtime_id.empty(),
                     .has_profiles = !profiles || !profiles->empty()};
}

WindowPane launch_pane() {
  const LaunchFacts facts = launch_facts();
  return facts.signed_in && facts.paired && !facts.has_profiles ? WindowPane::NewAgent : WindowPane::Agents;
}

void on_window_closed(gui::App&) {}

void request_status_refresh(gui::App& app) {
  auto& backend = app.backend();
  if (!backend.has_window()) return;
  (void)backend.eval_script(refresh_status_script());
}

void close_window(gui::App& app) {
  auto& backend = app.backend();
  if (!backend.has_window()) return;
  // Without a tray item a hidden window would leave the user no tray entry to bring it back, so it
  // is iconified instead.
  if (app.tray_connected()) {
    (void)backend.hide_window();
  } else {
    (void)backend.iconify_window();
  }
  on_window_closed(app);
}

}  // namespace quillory::window_ui

namespace quillory::gui {

bool on_window_event(App& app, const WindowEvent& event) {
  if (event.kind == WindowEvent::Kind::CloseRequested) {
    window_ui::close_window(app);
    return false;
  }
  window_ui::on_window_closed(app);
  return true;
}

}  // namespace quillory::gui
