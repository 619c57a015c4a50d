// The real toolkit on a virtual display (the test runs under own_session.py): the embedded page loads
// from quillory://app/ and reaches the bridge; replies and errors come back to its promises; scripts that try
// to leave the page stay put, and only a link to a web address reaches the browser.
#include "desktop/gtk/gtk_backend.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/test_support.h"

namespace quillory::gtk_backend {
namespace {

using testing::HasSubstr;

// Drives a real backend through its interface and judges it by what the page posts back over the
// bridge. Messages arrive in `on_invoke`, are kept as parsed JSON in `invokes`, and are looked up
// by `cmd` while the test turns the default GLib context itself. The tests on the fixture share
// one backend, window and recorder, so messages from an earlier test are still there in a later
// one. The tray-order and loop tests need a backend in its first state and build their own.
struct RecordingEvents : gui::BackendEvents {
  std::vector<nlohmann::json> invokes;
  bool close_allowed = false;
  int close_requests = 0;
  int destroyed = 0;

  void on_ready() override {}
  bool on_window_close_requested() override {
    ++close_requests;
    return close_allowed;
  }
  void on_window_destroyed() override { ++destroyed; }
  void on_menu_clicked(const std::string&) override {}
  void on_tray_pressed() override {}
  void on_tray_connection_changed(bool) override {}
  void on_quit_signal() override {}
  void on_display_lost() override {}
  // "echo" answers its arguments, "fail" an error; the page's own start-up calls get an error too.
  void on_invoke(const std::string& message, gui::ReplyFn reply) override {
    auto value = nlohmann::json::parse(message);
    // Stored before the lookups below, because `operator[]` on a non-const json adds a null for a
    // missing key; the recorded copy stays as the page sent it.
    invokes.push_back(value);
    if (value["cmd"] == "echo")
      reply({true, value["args"].dump()});
    else
      reply({false, "core not ready"});
  }
};

class GtkBackendTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first: the log path, the backend's state and several tests' checks hang off
    // it. The environment is set before the backend exists, so a browser process started later
    // inherits it.
    state_ = new test_support::TempDir("gtk-backend");
    ::setenv("QUILLORY_BROWSER_LOG", (state_->path() / "browser.log").c_str(), 1);
    ::setenv("BROWSER", QUILLORY_BROWSER_SHIM, 1);
    events_ = new RecordingEvents;
    // Released to a raw pointer that `TearDownTestSuite` deletes, so the backend goes away at a
    // fixed point and not during static destruction.
    backend_ = make({.state_dir = state_->path()}).release();
    ASSERT_TRUE(backend_->init(events_));
    ASSERT_TRUE(backend_->create_window({.title = "Quillory Agents",
                                         .page = "index.html",
                                         .init_script = "window.__QUILLORY_PANE__ = \"settings\";"}));
  }
  static void TearDownTestSuite() {
    // The backend goes first, since it was given `events_` in `init` and works in the folder that
    // `state_` owns.
    delete backend_;
    delete events_;
    delete state_;
  }

  // Runs the loop until `done` holds or the time is up.
  template <typename Pred>
  static bool pump_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // `done` is tested before the deadline, so a condition already met returns true without
    // turning the loop. A predicate that stays false makes this a plain wait of `limit` that still
    // handles events.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Non-blocking, so the deadline is checked even when no event arrives; the two-millisecond
      // sleep keeps the wait from spinning.
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(2000);
    }
    return true;
  }

  // Gives the first match, so a command name used twice keeps returning the older message. The
  // pointer leads into `invokes` and may dangle once the loop turns again and another message is
  // appended; read it before pumping.
  static const nlohmann::json* find_invoke(const std::string& cmd) {
    for (const auto& invoke : events_->invokes)
      if (invoke["cmd"] == cmd) return &invoke;
    return nullptr;
  }

  // Has the page report something back through the bridge with the given command name.
  static const nlohmann::json* ask_page(const std::string& cmd, const std::string& args_expression) {
    // `args_expression` goes in as JavaScript and is evaluated in the page, while `cmd` sits
    // between quotes unescaped and must hold no quote or backslash. Use a fresh `cmd` for each
    // question, or the wait ends at once with an old answer.
    const auto script =
        "webkit.messageHandlers.quillory.postMessage({cmd: \"" + cmd + "\", args: " + args_expression + "});";
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. A timeout
    // shows up as nullptr, which callers check before use.
    EXPECT_TRUE(backend_->eval_script(script));
    if (!pump_until([&] { return find_invoke(cmd) != nullptr; })) return nullptr;
    return find_invoke(cmd);
  }

  static inline test_support::TempDir* state_ = nullptr;
  static inline RecordingEvents* events_ = nullptr;
  static inline gui::Backend* backend_ = nullptr;
};

TEST_F(GtkBackendTest, PageLoadsFromTheProgramAndCallsTheCore) {
  // The page's own start-up call is the sign that its scripts loaded and the bridge works.
  ASSERT_TRUE(pump_until([] { return find_invoke("ui_status") != nullptr; }))
      << "the page never called ui_status";
  EXPECT_TRUE(find_invoke("ui_status")->at("args").is_object());
  EXPECT_TRUE(backend_->window_visible());
  EXPECT_EQ(test_support::mode_of(state_->path() / "webview"), 0700);

  // The initialization script ran before the page's own scripts.
  const auto* pane = ask_page("pane", "{pane: window.__QUILLORY_PANE__, href: location.href}");
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(pane->at("args").at("pane"), "settings");
  EXPECT_EQ(pane->at("args").at("href"), "quillory://app/index.html");

  // The policy travels with the response: an inline script does not run.
  ASSERT_TRUE(backend_->eval_script(
      "const s = document.createElement('script'); s.textContent = 'window.__inline = 1;';"
      "document.head.appendChild(s);"));
  // An inline script that was allowed would have run during `appendChild`, so the flag would
  // already be 1 here. Blocked, it is undefined, and `undefined === 1` reports false.
  const auto* inline_ran = ask_page("inline", "{ran: window.__inline === 1}");
  ASSERT_NE(inline_ran, nullptr);
  EXPECT_EQ(inline_ran->at("args").at("ran"), false);
}

// Each kind of asset the page uses reaches it as what it is: the stylesheets apply (the body takes the
// paper colour of the design tokens), the fonts they declare load, and PNG and SVG images decode.
TEST_F(GtkBackendTest, EveryKindOfAssetLoads) {
  // The script below reads the body and the sidebar, so the page must be up first; this also holds
  // when the test runs alone.
  ASSERT_TRUE(pump_until([] { return find_invoke("ui_status") != nullptr; }));
  // Failed images and fonts resolve to -1 instead of rejecting, so a broken asset shows as a
  // number in the report. A missing sidebar would throw before the post and end in a timeout.
  ASSERT_TRUE(backend_->eval_script(R"js(
    (async () => {
      const image = (src) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(img.naturalWidth);
        img.onerror = () => resolve(-1);
        img.src = src;
      });
      const fonts = await Promise.all(["16px Inter", "16px 'Source Serif 4'", "16px 'IBM Plex Mono'"]
        .map((font) => document.fonts.load(font).then((faces) => faces.length, () => -1)));
      webkit.messageHandlers.quillory.postMessage({cmd: "assets", args: {
        paper: getComputedStyle(document.body).backgroundColor,
        sidebar: getComputedStyle(document.querySelector(".sidebar")).backgroundColor,
        sheets: [...document.styleSheets].map((sheet) => sheet.cssRules.length > 0),
        fonts,
        png: await image("brand-mark.png"),
        svg: await image("avatars/avatar_01.svg"),
        module: typeof window.__quilloryShowPane,
      }});
    })();
  )js"));
  ASSERT_TRUE(pump_until([] { return find_invoke("assets") != nullptr; }));
  const auto& got = find_invoke("assets")->at("args");
  EXPECT_EQ(got.at("paper"), "rgb(247, 244, 238)");
  EXPECT_EQ(got.at("sidebar"), "rgb(239, 234, 224)");
  // One entry for each stylesheet of the page, true when it has rules; adding or removing a sheet
  // changes this list.
  EXPECT_EQ(got.at("sheets"), nlohmann::json({true, true, true, true}));
  // A font that no stylesheet declares resolves to an empty list, giving 0, and a failed load
  // gives -1, so at least 1 means a declared face loaded.
  for (const auto& faces : got.at("fonts")) EXPECT_GE(faces.get<int>(), 1) << got.dump();
  EXPECT_GT(got.at("png").get<int>(), 0);
  EXPECT_GT(got.at("svg").get<int>(), 0);
  EXPECT_EQ(got.at("module"), "function");
}

TEST_F(GtkBackendTest, RepliesAndErrorsReachThePagesPromises) {
  // The test sees only what reaches `on_invoke`, so each promise's outcome is sent back as a
  // second message under a new name. The handlers accept a rejection that is an Error or a plain
  // value.
  ASSERT_TRUE(backend_->eval_script(R"js(
    const post = (m) => webkit.messageHandlers.quillory.postMessage(m);
    post({cmd: "echo", args: {n: 7, s: "é"}})
      .then((v) => post({cmd: "echoed", args: {v}}));
    post({cmd: "fail", args: {}})
      .catch((e) => post({cmd: "failed", args: {m: String(e && e.message !== undefined ? e.message : e)}}));
    post({cmd: "big", args: {s: "x".repeat(1100000)}})
      .catch((e) => post({cmd: "too_big", args: {m: String(e && e.message !== undefined ? e.message : e)}}));
    post("not an object")
      .catch((e) => post({cmd: "malformed", args: {m: String(e && e.message !== undefined ? e.message : e)}}));
  )js"));
  // The four chains settle in no fixed order, so all of them are awaited before any is checked.
  ASSERT_TRUE(pump_until([] {
    return find_invoke("echoed") && find_invoke("failed") && find_invoke("too_big") &&
           find_invoke("malformed");
  }));
  // The recorder replies with the dumped text of `args`, and the page's promise yields it as an
  // object again. The accented letter checks that non-ASCII text survives both directions.
  EXPECT_EQ(find_invoke("echoed")->at("args").at("v"), (nlohmann::json{{"n", 7}, {"s", "é"}}));
  EXPECT_EQ(find_invoke("failed")->at("args").at("m"), "core not ready");
  EXPECT_THAT(find_invoke("too_big")->at("args").at("m").get<std::string>(), HasSubstr("message over"));
  EXPECT_THAT(find_invoke("malformed")->at("args").at("m").get<std::string>(), HasSubstr("invoke refused"));
  // The oversized message was refused before `on_invoke`, so only the page's report of the refusal
  // was recorded.
  EXPECT_EQ(find_invoke("big"), nullptr);
}

TEST_F(GtkBackendTest, ThePageCannotLeaveAndOnlyWebLinksReachTheBrowser) {
  // The assignment to `location.href` comes last, since a navigation that succeeded would take the
  // page away from the attempts before it.
  ASSERT_TRUE(backend_->eval_script(R"js(
    const link = (href, target) => {
      const a = document.createElement("a");
      a.href = href;
      if (target) a.target = target;
      document.body.appendChild(a);
      a.click();
      a.remove();
    };
    link("file:///etc/passwd", "_blank");
    link("javascript:void(0)", "_blank");
    link("https://user:pw@example.org/", "_blank");
    link("https://example.org/blank", "_blank");
    link("mailto:someone@example.org", "");
    window.open("https://example.org/popup");
    location.href = "https://example.org/";
  )js"));
  const auto log = state_->path() / "browser.log";
  // Both permitted addresses are awaited, because the browser is a separate process and its log
  // fills in later.
  ASSERT_TRUE(pump_until([&] {
    const auto text = test_support::read_file(log);
    return text.find("blank") != std::string::npos && text.find("mailto") != std::string::npos;
  }));
  // Give a stray navigation time to happen before looking where the page is.
  pump_until([] { return false; }, std::chrono::seconds(1));
  const auto* where = ask_page("where", "{href: location.href, title: document.title}");
  ASSERT_NE(where, nullptr);
  EXPECT_EQ(where->at("args").at("href"), "quillory://app/index.html");

  const auto opened = test_support::read_file(log);
  EXPECT_THAT(opened, HasSubstr("https://example.org/blank\n"));
  EXPECT_THAT(opened, HasSubstr("mailto:someone@example.org\n"));
  for (const auto* never : {"file:", "javascript:", "user:pw", "https://example.org/\n"})
    EXPECT_THAT(opened, testing::Not(HasSubstr(never))) << never;
}

TEST_F(GtkBackendTest, TheTrayIconIsWrittenToAPrivateThemeFolder) {
  ASSERT_TRUE(backend_->create_tray({.id = "app.quillory.desktop",
                                     .title = "Quillory Desktop",
                                     .menu = {{gui::MenuItem::Kind::Item, "status", "Sign in", false},
                                              {gui::MenuItem::Kind::Separator, "", "", true},
                                              {gui::MenuItem::Kind::Item, "quit", "Quit", true}}}));
  EXPECT_EQ(test_support::mode_of(state_->path() / "icons"), 0700);
  EXPECT_EQ(test_support::read_file(state_->path() / "icons" / "quillory-desktop.svg"), tray_icon_svg());
  EXPECT_TRUE(backend_->apply_menu({{gui::MenuItem::Kind::Item, "status", "Try_again", true}}));
  // A backend holds one tray item, so a second request is refused even with the same id.
  EXPECT_FALSE(
      backend_->create_tray({.id = "app.quillory.desktop", .title = "Quillory Desktop", .menu = {}}));
}

TEST_F(GtkBackendTest, HiddenWindowKeepsItsPage) {
  ASSERT_TRUE(backend_->hide_window());
  EXPECT_FALSE(backend_->window_visible());
  // The window is shared by the fixture's tests, and another one expects it visible, so it must
  // not stay hidden.
  ASSERT_TRUE(backend_->show_window());
  ASSERT_TRUE(backend_->unminimize_window());
  ASSERT_TRUE(backend_->focus_window());
  EXPECT_TRUE(backend_->window_visible());
  EXPECT_TRUE(backend_->has_window());
}

// A window asked for while the tray item registers is built once the item has reported (here: no
// status-notifier watcher answers, so once the wait is over), in the state asked for meanwhile.
TEST(GtkBackendTray, AWindowAskedForWhileTheTrayRegistersFollowsIt) {
  test_support::TempDir state("gtk-backend-tray");
  // Declared before the backend, so it is destroyed after the backend that holds its address.
  RecordingEvents events;
  auto backend = make({.state_dir = state.path()});
  ASSERT_TRUE(backend->init(&events));
  ASSERT_TRUE(
      backend->create_tray({.id = "app.quillory.desktop.wait", .title = "Quillory Desktop", .menu = {}}));
  // Success here means the request was accepted. From now on the pending window counts as
  // existing: a second one is refused, and visibility reports the state last asked for.
  ASSERT_TRUE(backend->create_window({.title = "Quillory Agents", .page = "index.html", .init_script = ""}));
  EXPECT_TRUE(backend->has_window());
  EXPECT_FALSE(backend->create_window({.title = "Quillory Agents", .page = "index.html", .init_script = ""}));
  EXPECT_TRUE(backend->window_visible());
  ASSERT_TRUE(backend->hide_window());
  EXPECT_FALSE(backend->window_visible());
  // Accepted although there is no web view yet, as the missing webview folder shows on the next
  // line.
  EXPECT_TRUE(backend->eval_script("window.__early = 1;"));
  EXPECT_FALSE(std::filesystem::exists(state.path() / "webview")) << "the web view was built before the tray";

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (events.invokes.empty() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  // One message from the page is proof enough that the web view was built and its scripts ran.
  ASSERT_FALSE(events.invokes.empty()) << "the page was never built";
  EXPECT_TRUE(std::filesystem::exists(state.path() / "webview"));
  // The hide requested while the window was pending must still hold once it is built.
  EXPECT_FALSE(backend->window_visible());
  ASSERT_TRUE(backend->show_window());
  EXPECT_TRUE(backend->window_visible());
}

// Other threads reach the loop only through post; a quit asked for before the loop runs still ends it.
TEST(GtkBackendLoop, PostedTasksRunOnTheLoopThreadAndQuitEndsRun) {
  struct Events : RecordingEvents {
    gui::Backend* backend = nullptr;
    // Starts as the id that stands for no thread, so the comparison below fails if the posted task
    // never ran.
    std::thread::id ran_on;
    bool quit_at_ready = false;
    void on_ready() override {
      if (quit_at_ready) return backend->quit();
      std::thread([this] {
        // The posted task is what calls `quit`, so in this case `run` returns only if a post from
        // another thread reached the loop.
        backend->post([this] {
          ran_on = std::this_thread::get_id();
          backend->quit();
        });
      }).detach();
    }
  };
  for (const bool quit_at_ready : {false, true}) {
    Events events;
    events.quit_at_ready = quit_at_ready;
    auto backend = make();
    // Set before `init`, because `on_ready` uses the pointer.
    events.backend = backend.get();
    ASSERT_TRUE(backend->init(&events));
    backend->run();  // returns only once quit was called
    if (!quit_at_ready) {
      EXPECT_EQ(events.ran_on, std::this_thread::get_id());
    }
    bool late = false;
    backend->post([&late] { late = true; });
    // Turns the context until nothing is ready, so a task that had been queued would have run
    // before the check.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(late) << "a task posted after run returned must be dropped";
  }
}

}  // namespace
}  // namespace quillory::gtk_backend
