#include "desktop/gtk/gtk_backend.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <system_error>

#include "base/process.h"
#include "cloud/auth.h"
#include "desktop/gtk/app_scheme.h"
#include "desktop/gtk/appearance.h"
#include "desktop/gtk/bridge_message.h"
#include "desktop/gtk/nav_policy.h"
#include "desktop/gtk/x11_display.h"
#include "state/config.h"

namespace quillory::gtk_backend {

namespace {

constexpr const char* ICON_NAME = "quillory-desktop";
constexpr const char* FALLBACK_ICON = "accessories-text-editor";
constexpr const char* MENU_ID_KEY = "quillory-menu-id";
// How long a window asked for while the tray item registers waits for it at most (a build setting; 0
// builds it at once). Without a status-notifier watcher on the bus there is no wait: the item never
// registers, and the window is all the user has.
#ifndef QUILLORY_TRAY_WAIT_MS
#define QUILLORY_TRAY_WAIT_MS 3000
#endif
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr guint TRAY_WAIT_MS = QUILLORY_TRAY_WAIT_MS;

constexpr std::string_view ICON_SVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="44" height="44" viewBox="0 0 44 44">)"
    R"(<path fill="#000" d="M19 6h17v4h-4v28h-4V10h-4v28h-4V25a9.5 9.5 0 0 1 0-19z"/></svg>)"
    "\n";

// A folder of the state directory only this user can enter: created when missing, its mode set either way.
bool ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << "desktop: cannot create " << dir.string() << ": " << ec.message() << "\n";
    return false;
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    std::cerr << "desktop: cannot restrict " << dir.string() << ": " << std::generic_category().message(errno)
              << "\n";
    return false;
  }
  return true;
}

// Writes the icon only when it differs, so that a running tray host sees no change on every start.
bool write_icon(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream current;
  current << in.rdbuf();
  if (in && current.str() == ICON_SVG) return true;
  const auto temp = file.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << ICON_SVG;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  return !ec;
}

struct Posted {
  std::function<void()> task;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  if (posted->task) posted->task();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<Posted*>(data);
}

// One call of the page that waits for its answer. WebKit objects are touched only on the loop's thread:
// an answer arrives there by contract, and a call dropped unanswered elsewhere is answered from there.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    if (reply_ == nullptr) return;
    struct Dropped {
      WebKitScriptMessageReply* reply;
      JSCContext* context;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* dropped = static_cast<Dropped*>(data);
          webkit_script_message_reply_return_error_message(dropped->reply, "no reply");
          return G_SOURCE_REMOVE;
        },
        new Dropped{reply_, context_},
        [](gpointer data) {
          auto* dropped = static_cast<Dropped*>(data);
          webkit_script_message_reply_unref(dropped->reply);
          g_object_unref(dropped->context);
          delete dropped;
        });
  }

  void answer(const gui::InvokeReply& reply) {
    if (reply_ == nullptr) return;
    if (reply.ok) {
      JSCValue* value = jsc_value_new_from_json(context_, reply.body.c_str());
      if (value != nullptr) {
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
      } else {
        jsc_context_clear_exception(context_);
        webkit_script_message_reply_return_error_message(reply_, "invalid reply");
      }
    } else {
      webkit_script_message_reply_return_error_message(reply_, reply.body.c_str());
    }
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
    reply_ = nullptr;
    context_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

class GtkBackend;
// The backend that hears of a lost display; none once it is being torn down.
std::atomic<GtkBackend*> DISPLAY_OWNER{nullptr};

class GtkBackend final : public gui::Backend {
 public:
  explicit GtkBackend(Options options) : options_(std::move(options)) {}
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  ~GtkBackend() override {
    // What tearing down the widgets and the item emits no longer reaches the logic, which may be gone.
    events_ = nullptr;
    DISPLAY_OWNER.store(nullptr);
    finished_ = true;
    for (const guint source : signal_sources_) g_source_remove(source);
    if (tray_wait_source_ != 0) g_source_remove(tray_wait_source_);
    if (watcher_watch_ != 0) g_bus_unwatch_name(watcher_watch_);
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
    if (settings_ != nullptr) g_signal_handlers_disconnect_by_data(settings_, this);
    if (ground_css_ != nullptr) g_object_unref(ground_css_);
    if (indicator_ != nullptr) {
      g_signal_handlers_disconnect_by_data(indicator_, this);
      g_object_unref(indicator_);
    }
    if (menu_ != nullptr) g_object_unref(menu_);
    if (context_ != nullptr) {
      g_signal_handlers_disconnect_by_data(context_, this);
      g_object_unref(context_);
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
  }

  gui::Status init(gui::BackendEvents* events) override {
    events_ = events;
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open display"));
    g_set_application_name("Quillory Desktop");
    if (options_.state_dir.empty()) {
      if (auto dir = config::dir()) options_.state_dir = *dir;
    }
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
      signal_sources_.push_back(g_unix_signal_add(signal, &GtkBackend::on_signal, this));
    // A display that goes away (a log-out ends the session and its server, often while the quit it also
    // sent runs) is an error the toolkit answers by ending the process on the spot, dropping the quit's
    // work and a refresh of the sign-in already sent. Handled here, it is a quit.
    DISPLAY_OWNER.store(this);
    (void)on_x11_display_lost(&GtkBackend::on_display_lost);
    loop_ = g_main_loop_new(nullptr, FALSE);
    return {};
  }

  void run() override {
    if (loop_ == nullptr) return;
    events_->on_ready();
    // A quit asked for from on_ready comes before the loop runs, where g_main_loop_quit has no effect.
    if (!quit_requested_) g_main_loop_run(loop_);
    finished_ = true;
  }

  void quit() override {
    quit_requested_ = true;
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  void post(std::function<void()> task) override {
    if (finished_) return;
    // Always deferred, also on the loop's own thread, so a caller never re-enters itself.
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new Posted{std::move(task)}, &free_posted);
  }

  // ---- tray ----

  gui::Status create_tray(const gui::TraySpec& spec) override {
    if (indicator_ != nullptr) return std::unexpected(std::string("the tray item exists already"));
    std::string theme_dir;
    if (!options_.state_dir.empty()) {
      const auto dir = options_.state_dir / "icons";
      if (ensure_private_dir(dir) && write_icon(dir / (std::string(ICON_NAME) + ".svg")))
        theme_dir = dir.string();
    }
    indicator_ =
        theme_dir.empty()
            ? app_indicator_new(spec.id.c_str(), FALLBACK_ICON, APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
            : app_indicator_new_with_path(spec.id.c_str(), ICON_NAME,
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS, theme_dir.c_str());
    if (indicator_ == nullptr) return std::unexpected(std::string("cannot create the tray item"));
    // Without a status-notifier host the library would fall back to a legacy tray icon, a path that crashes
    // in this library version; the shell keeps the window reachable itself when no host shows the item.
    APP_INDICATOR_GET_CLASS(indicator_)->fallback = nullptr;
    app_indicator_set_title(indicator_, spec.title.c_str());
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    if (auto applied = apply_menu(spec.menu); !applied) return applied;
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    g_signal_connect(indicator_, "connection-changed", G_CALLBACK(&GtkBackend::on_connection_changed), this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    if (TRAY_WAIT_MS > 0) {
      tray_settled_ = false;
      tray_wait_source_ = g_timeout_add(TRAY_WAIT_MS, &GtkBackend::on_tray_wait_over, this);
      watcher_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                        nullptr, &GtkBackend::on_watcher_vanished, this, nullptr);
    }
    return {};
  }

  // The same menu object stays on the item: entries are relabelled, enabled, added or removed in place,
  // which the item's exported menu follows as it changes.
  gui::Status apply_menu(const gui::MenuModel& menu) override {
    if (menu_ == nullptr) return std::unexpected(std::string("no tray item"));
    std::size_t i = 0;
    for (; i < menu.size(); ++i) {
      const auto& entry = menu[i];
      const bool separator = entry.kind == gui::MenuItem::Kind::Separator;
      if (i < entries_.size() && entries_[i].separator != separator) truncate_entries(i);
      if (i == entries_.size()) {
        GtkWidget* widget = separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label("");
        if (!separator) g_signal_connect(widget, "activate", G_CALLBACK(&GtkBackend::on_menu_activate), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        entries_.push_back({widget, separator});
      }
      GtkWidget* widget = entries_[i].widget;
      if (!separator) {
        if (g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(widget)), entry.label.c_str()) != 0)
          gtk_menu_item_set_label(GTK_MENU_ITEM(widget), entry.label.c_str());
        gtk_menu_item_set_use_underline(GTK_MENU_ITEM(widget), FALSE);
        if (gtk_widget_get_sensitive(widget) != static_cast<gboolean>(entry.enabled))
          gtk_widget_set_sensitive(widget, entry.enabled);
        g_object_set_data_full(G_OBJECT(widget), MENU_ID_KEY, g_strdup(entry.id.c_str()), g_free);
      }
      gtk_widget_show(widget);
    }
    truncate_entries(i);
    return {};
  }

  // ---- the window ----

  [[nodiscard]] bool has_window() const override { return window_ != nullptr || pending_window_.has_value(); }

  // The web view and WebKit's helper processes cost more than the rest of the start-up together, so while
  // the tray item is still registering the window is only promised: it is built once the item reports
  // (or the wait runs out), and what is asked of it meanwhile is applied then.
  gui::Status create_window(const gui::WindowSpec& spec) override {
    if (has_window()) return std::unexpected(std::string("the window exists already"));
    if (!tray_settled_) {
      pending_window_ = Pending{spec};
      return {};
    }
    build_window(spec, true);
    return {};
  }

  [[nodiscard]] bool window_visible() const override {
    if (pending_window_) return pending_window_->visible;
    return window_ != nullptr && gtk_widget_get_visible(window_);
  }

  gui::Status show_window() override {
    if (pending_window_) {
      pending_window_->visible = true;
      return {};
    }
    if (window_ == nullptr) return no_window();
    gtk_widget_show(window_);
    return {};
  }

  gui::Status unminimize_window() override {
    if (pending_window_) {
      pending_window_->iconified = false;
      return {};
    }
    if (window_ == nullptr) return no_window();
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }

  gui::Status focus_window() override {
    if (pending_window_) {
      pending_window_->visible = true;
      return {};
    }
    if (window_ == nullptr) return no_window();
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }

  gui::Status hide_window() override {
    if (pending_window_) {
      pending_window_->visible = false;
      return {};
    }
    if (window_ == nullptr) return no_window();
    gtk_widget_hide(window_);
    return {};
  }

  gui::Status iconify_window() override {
    if (pending_window_) {
      pending_window_->iconified = true;
      return {};
    }
    if (window_ == nullptr) return no_window();
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  }

  // A page that is not built yet has no hooks to call, as one still loading would not.
  gui::Status eval_script(const std::string& script) override {
    if (pending_window_) return {};
    if (view_ == nullptr) return no_window();
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
  }

 private:
  struct MenuEntry {
    GtkWidget* widget;
    bool separator;
  };

  struct Pending {
    gui::WindowSpec spec;
    bool visible = true;
    bool iconified = false;
  };

  static gui::Status no_window() { return std::unexpected(std::string("the window does not exist")); }

  // The tray item has reported, or will not: a promised window is built now.
  void tray_settled() {
    tray_settled_ = true;
    if (tray_wait_source_ != 0) {
      g_source_remove(tray_wait_source_);
      tray_wait_source_ = 0;
    }
    if (watcher_watch_ != 0) {
      g_bus_unwatch_name(watcher_watch_);
      watcher_watch_ = 0;
    }
    if (!pending_window_) return;
    Pending pending = std::move(*pending_window_);
    pending_window_.reset();
    build_window(pending.spec, pending.visible);
    if (pending.visible) gtk_window_present(GTK_WINDOW(window_));
    if (pending.iconified) gtk_window_iconify(GTK_WINDOW(window_));
  }

  // Also called when the session has no bus at all.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    if (!backend->tray_settled_) backend->tray_settled();
  }

  static gboolean on_tray_wait_over(gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    backend->tray_wait_source_ = 0;
    backend->tray_settled();
    return G_SOURCE_REMOVE;
  }

  void build_window(const gui::WindowSpec& spec, bool visible) {
    ensure_web_context();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(bridge_message::HANDLER).c_str(), nullptr);
    g_signal_connect(content, "script-message-with-reply-received::quillory",
                     G_CALLBACK(&GtkBackend::on_script_message), this);
    WebKitUserScript* script =
        webkit_user_script_new(spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkBackend::on_create), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkBackend::on_permission_request), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(ground_css()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    paint_ground();
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkBackend::on_delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkBackend::on_destroy), this);

    const std::string uri = std::string(nav_policy::APP_PREFIX) + spec.page;
    webkit_web_view_load_uri(view_, uri.c_str());
    gtk_widget_show(GTK_WIDGET(view_));
    if (visible) gtk_widget_show(window_);
  }

  // The window and the web view in the page's paper until the page paints itself, in the appearance the
  // web view will report to the page; kept in step when the user switches appearance.
  GtkCssProvider* ground_css() {
    if (ground_css_ != nullptr) return ground_css_;
    ground_css_ = gtk_css_provider_new();
    settings_ = gtk_settings_get_default();
    if (settings_ != nullptr) {
      g_signal_connect_swapped(settings_, "notify::gtk-application-prefer-dark-theme",
                               G_CALLBACK(&GtkBackend::on_appearance_changed), this);
      g_signal_connect_swapped(settings_, "notify::gtk-theme-name",
                               G_CALLBACK(&GtkBackend::on_appearance_changed), this);
    }
    return ground_css_;
  }

  [[nodiscard]] bool system_is_dark() const {
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    if (settings_ != nullptr)
      g_object_get(settings_, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                   &theme_name, nullptr);
    const char* theme_env = g_getenv("GTK_THEME");
    const bool dark =
        appearance::is_dark(appearance::System{prefer_dark != FALSE, theme_name != nullptr ? theme_name : "",
                                               theme_env != nullptr ? theme_env : ""});
    g_free(theme_name);
    return dark;
  }

  void paint_ground() {
    const auto paper = appearance::paper(system_is_dark());
    const auto css = appearance::window_css(paper);
    gtk_css_provider_load_from_data(ground_css_, css.c_str(), static_cast<gssize>(css.size()), nullptr);
    if (view_ == nullptr) return;
    const GdkRGBA rgba{paper.r / 255.0, paper.g / 255.0, paper.b / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &rgba);
  }

  static void on_appearance_changed(gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    if (backend->window_ != nullptr) backend->paint_ground();
  }

  void truncate_entries(std::size_t keep) {
    while (entries_.size() > keep) {
      gtk_widget_destroy(entries_.back().widget);
      entries_.pop_back();
    }
  }

  // One web context for the life of the process: the page's scheme, and the webview's storage (the page
  // keeps its theme choice there) in the state directory, or in memory when there is none.
  void ensure_web_context() {
    if (context_ != nullptr) return;
    WebKitWebsiteDataManager* data = nullptr;
    const auto dir = options_.state_dir.empty() ? std::filesystem::path() : options_.state_dir / "webview";
    if (!dir.empty() && ensure_private_dir(dir)) {
      const auto base = dir.string();
      const auto cache = (dir / "cache").string();
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    const std::string scheme(app_scheme::SCHEME);
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkBackend::on_scheme_request, this,
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_),
                                                          scheme.c_str());
    g_signal_connect(context_, "download-started", G_CALLBACK(&GtkBackend::on_download_started), this);
  }

  // The display's connection broke: on the loop's thread, inside the toolkit's own call, which cannot go
  // on. The logic's quit runs here, and the process then ends as every quit ends it.
  [[noreturn]] static void on_display_lost() {
    if (auto* self = DISPLAY_OWNER.exchange(nullptr); self != nullptr && self->events_ != nullptr)
      self->events_->on_display_lost();
    process::end_after_carried_work("quillory-desktop", 0);
  }

  static gboolean on_signal(gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    if (backend->events_ != nullptr) backend->events_->on_quit_signal();
    return G_SOURCE_CONTINUE;
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    if (auto* events = backend->events_) events->on_tray_connection_changed(connected != FALSE);
    if (!backend->tray_settled_) backend->tray_settled();
  }

  static void on_menu_activate(GtkMenuItem* item, gpointer self) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), MENU_ID_KEY));
    auto* events = static_cast<GtkBackend*>(self)->events_;
    if (id != nullptr && events != nullptr) events->on_menu_clicked(id);
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto* events = static_cast<GtkBackend*>(self)->events_;
    return events == nullptr || events->on_window_close_requested() ? FALSE : TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    backend->window_ = nullptr;
    backend->view_ = nullptr;
    if (backend->events_ != nullptr) backend->events_->on_window_destroyed();
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const auto answer =
        app_scheme::serve(method != nullptr ? method : "GET", webkit_uri_scheme_request_get_uri(request));
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), answer.reason.c_str());
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string csp(app_scheme::content_security_policy());
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    // With nosniff WebKit checks the type of a stylesheet against this header only, not against the
    // response's own content type: without it every stylesheet is refused.
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // What the view cannot show would become a download.
      if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
        return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto kind = nav_policy::Kind::Load;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      kind = nav_policy::Kind::NewWindow;
    else if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
      kind = nav_policy::Kind::LinkClick;
    switch (nav_policy::decide(uri != nullptr ? uri : "", kind)) {
      case nav_policy::Action::Allow:
        webkit_policy_decision_use(decision);
        break;
      case nav_policy::Action::OpenExternal:
        webkit_policy_decision_ignore(decision);
        if (!auth::open_in_browser(uri)) std::cerr << "desktop: no browser could be started\n";
        break;
      case nav_policy::Action::Drop:
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    if (backend->events_ == nullptr) {
      webkit_script_message_reply_return_error_message(reply, "the window is closing");
      return TRUE;
    }
    const char* view_uri = backend->view_ != nullptr ? webkit_web_view_get_uri(backend->view_) : nullptr;
    if (!nav_policy::is_app_uri(view_uri != nullptr ? view_uri : "")) {
      webkit_script_message_reply_return_error_message(reply,
                                                       std::string(bridge_message::NOT_APP_PAGE).c_str());
      return TRUE;
    }
    char* raw = jsc_value_to_json(value, 0);
    std::string message = raw != nullptr ? raw : "null";
    g_free(raw);
    const auto checked = bridge_message::check(view_uri, message);
    if (!checked) {
      webkit_script_message_reply_return_error_message(reply, checked.error().c_str());
      return TRUE;
    }
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    backend->events_->on_invoke(message, [pending](gui::InvokeReply answer) { pending->answer(answer); });
    return TRUE;
  }

  Options options_;
  gui::BackendEvents* events_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool quit_requested_ = false;
  std::atomic<bool> finished_{false};
  std::vector<guint> signal_sources_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<MenuEntry> entries_;
  WebKitWebContext* context_ = nullptr;
  bool tray_settled_ = true;
  guint tray_wait_source_ = 0;
  guint watcher_watch_ = 0;
  std::optional<Pending> pending_window_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkSettings* settings_ = nullptr;
  GtkCssProvider* ground_css_ = nullptr;
};

}  // namespace

std::unique_ptr<gui::Backend> make(Options options) {
  return std::make_unique<GtkBackend>(std::move(options));
}

std::string_view tray_icon_svg() {
  return ICON_SVG;
}

}  // namespace quillory::gtk_backend
