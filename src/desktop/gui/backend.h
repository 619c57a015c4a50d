// The seam between the desktop shell's logic (start-up, tray menu, window panes, invoke dispatch, exit)
// and the window toolkit that shows it. The logic drives a `Backend`; the toolkit reports what the user
// and the session do through `BackendEvents`. Nothing here names a toolkit type, so the logic is tested
// against a recording fake and the toolkit side can be replaced without touching it.
//
// Threads: every `Backend` member except `post` is called on the main thread (the one that calls `run`),
// and every `BackendEvents` member is called by the backend on that thread. `post` may be called from any
// thread at any time, also before `run` and after it returned (then the task is dropped).
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillory::gui {

// One entry of the tray menu. Ids are what a click reports; separators have no id and no label.
struct MenuItem {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;  // shown literally (no mnemonic processing: "_" is a plain underscore)
  bool enabled = true;
};
using MenuModel = std::vector<MenuItem>;

// The one window: the page at quillory://app/ + `page`, with `init_script` run in the main frame before
// the page's own scripts.
struct WindowSpec {
  std::string title;        // "Quillory Agents"
  std::string page;         // "index.html"
  std::string init_script;  // "window.__QUILLORY_PANE__ = \"agents\";"
  int width = 940;
  int height = 660;
  int min_width = 720;
  int min_height = 520;
};

// The tray item as the session shows it.
struct TraySpec {
  std::string id;     // "app.quillory.desktop"
  std::string title;  // "Quillory Desktop" (also the tooltip)
  MenuModel menu;     // the first menu
};

// The reply to one invoke call of the page: a JSON text (`ok`) or one line of error text.
struct InvokeReply {
  bool ok = false;
  std::string body;
};
// Called exactly once per call, always on the main thread.
using ReplyFn = std::function<void(InvokeReply)>;

using Status = std::expected<void, std::string>;

// What the toolkit reports to the logic. The logic implements it; the backend holds a non-owning
// pointer given to `init` and valid until `run` returns.
class BackendEvents {
 public:
  virtual ~BackendEvents() = default;
  // The loop runs: called once, from inside `run`, before any other event.
  virtual void on_ready() = 0;
  // The user asked to close the window. True lets it close (destroy); the logic answers false and hides
  // or iconifies it itself.
  virtual bool on_window_close_requested() = 0;
  // The window is gone (destroyed by the toolkit).
  virtual void on_window_destroyed() = 0;
  // A tray menu entry was clicked.
  virtual void on_menu_clicked(const std::string& id) = 0;
  // The tray icon itself was pressed (a toolkit that reports no such event never calls it).
  virtual void on_tray_pressed() = 0;
  // Whether a status-notifier host shows the tray item now; true is assumed until first called.
  virtual void on_tray_connection_changed(bool connected) = 0;
  // One message of the page's bridge, already checked to come from the app page: the JSON text of
  // {"cmd": text, "args": object}. `reply` answers it.
  virtual void on_invoke(const std::string& message_json, ReplyFn reply) = 0;
  // SIGTERM, SIGINT or SIGHUP reached the process; the logic quits as from the tray's Quit. The backend
  // watches for them from `init` on, so that one arriving while the core services start is delivered
  // once the loop runs instead of killing the process.
  virtual void on_quit_signal() = 0;
  // The connection to the display is gone (the session ended and its display server with it). The toolkit
  // cannot go on, and on its own would end the process on the spot. Called on the loop's thread, which
  // never runs the loop again: the logic quits here as from a stop signal, or waits for a quit already
  // under way, and returns once it is done; the backend then ends the process as a quit ends it.
  virtual void on_display_lost() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Opens the display and gets the toolkit ready; the error is one line ("cannot open display"). Nothing
  // else is called when it fails.
  virtual Status init(BackendEvents* events) = 0;
  // Runs the main loop until `quit` is called; returns after the loop has ended.
  virtual void run() = 0;
  // Ends the loop `run` is in (or makes the next `run` return at once).
  virtual void quit() = 0;
  // Thread-safe: runs `task` on the main thread inside the loop.
  virtual void post(std::function<void()> task) = 0;

  // ---- tray ----
  virtual Status create_tray(const TraySpec& spec) = 0;
  // Replaces the menu's entries in place; the item stays registered.
  virtual Status apply_menu(const MenuModel& menu) = 0;

  // ---- the window ----
  [[nodiscard]] virtual bool has_window() const = 0;
  virtual Status create_window(const WindowSpec& spec) = 0;
  [[nodiscard]] virtual bool window_visible() const = 0;
  virtual Status show_window() = 0;
  virtual Status unminimize_window() = 0;
  virtual Status focus_window() = 0;
  virtual Status hide_window() = 0;
  virtual Status iconify_window() = 0;
  // Delivered to the page asynchronously; the result is not awaited.
  virtual Status eval_script(const std::string& script) = 0;
};

// The toolkit backend of this build; nullptr when the build has none.
[[nodiscard]] std::unique_ptr<Backend> make_default_backend();

}  // namespace quillory::gui
