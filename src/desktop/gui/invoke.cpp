/*
 * Turns one JSON message from the page into one command and one reply. invoke_handler checks the
 * size and shape of the message and hands name and arguments to dispatch, which finds the row in a
 * static table and lets its prepare function decode the arguments through Args. That step yields
 * either a reply at once or a Body, which run_body queues on CommandPool and whose answer it posts
 * back to the App. Window commands skip prepare and act on the calling thread. Decoding ends
 * before dispatch returns, so a body owns copies of its arguments and never refers to the parsed
 * message.
 */
#include "desktop/gui/invoke.h"

#include <fmt/core.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "desktop/commands/commands.h"
#include "desktop/commands/commands_fixes.h"
#include "desktop/commands/commands_forms.h"
#include "desktop/commands/commands_settings.h"
#include "desktop/commands/commands_status.h"
#include "desktop/gui/window_ui.h"
#include "desktop/tray_ui/tray_host.h"

namespace quillory::gui {
namespace {

// ---- the pool the bodies run on ----

// A few threads that live as long as the process: bodies may block in the network or in agent software
// for a long time, and the page runs at most one user action at a time.
class CommandPool {
 public:
  static constexpr std::size_t THREADS = 4;
  // Counts waiting jobs only: with four threads busy and 256 jobs queued, 260 are in hand and the
  // next submit is refused.
  static constexpr std::size_t MAX_QUEUED = 256;

  // Made once and never destroyed: a body may still run when the process ends.
  static CommandPool& instance() {
    static CommandPool* pool = new CommandPool();
    return *pool;
  }

  // Jobs are taken in the order they were queued; false means the job was dropped without running.
  // A job must not throw, because work() catches nothing and an exception that leaves a thread's
  // function ends the process.
  bool submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= MAX_QUEUED) return false;
    queue_.push_back(std::move(job));
    // A thread starts only when no worker is waiting, so the pool grows with demand: the first job
    // starts one thread, a job that comes while that one is busy starts the second, and so on up
    // to THREADS. The new thread blocks on mutex_ until submit returns.
    if (started_ < THREADS && idle_ == 0) {
      std::thread([this] { work(); }).detach();
      ++started_;
    }
    cv_.notify_one();
    return true;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      // The predicate is tested before sleeping, so a new thread takes a job that was queued
      // before it ran, and a spurious wake-up goes back to sleep. The wait releases mutex_, which
      // lets submit in.
      cv_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      // The job runs without the lock; otherwise one command blocked in the network would hold up
      // submit on the main thread as well as the other workers.
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t started_ = 0;
  // Workers inside the wait in work(), changed only under mutex_ so that submit can rely on it
  // when it decides whether to start a thread.
  std::size_t idle_ = 0;
};

// ---- arguments ----

// Reads the named arguments of one call; the first problem is kept and ends the call.
class Args {
 public:
  Args(std::string_view cmd, const json::Node& node) : cmd_(cmd), node_(node) {}

  // After a failure each later call returns a default T without looking, so a prepare function can
  // read its arguments in a row and leave the check to dispatch. The values it then holds mean
  // nothing and must not be acted on before error() is tested. Argument names that are never asked
  // for are ignored.
  template <class T>
  T get(std::string_view key) {
    T out{};
    if (error_) return out;
    const json::Node* found = nullptr;
    for (const auto& member : node_.members) {
      if (member.key != key) continue;
      // The search goes on after a match to catch repeats: {"id": "a", "id": "b"} fails as "given
      // twice" instead of quietly using one of the two.
      if (found != nullptr) {
        fail(key, "given twice");
        return out;
      }
      found = &member.value;
    }
    if (found == nullptr) {
      fail(key, "missing");
      return out;
    }
    json::Reader reader(std::string_view{}, true);
    if (auto read = json::read(reader, *found, out); !read) fail(key, read.error().text);
    return out;
  }
  std::string text(std::string_view key) { return get<std::string>(key); }
  bool boolean(std::string_view key) { return get<bool>(key); }

  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

 private:
  void fail(std::string_view key, std::string_view why) {
    error_ = fmt::format("invalid argument {} for {}: {}", key, cmd_, why);
  }

  std::string_view cmd_;
  // A reference into the parsed message, so an Args must not outlive the call that decodes it.
  const json::Node& node_;
  std::optional<std::string> error_;
};

// ---- replies ----

nlohmann::ordered_json encode(const actions::Outcome& v) {
  return actions::to_json(v);
}
nlohmann::ordered_json encode(const actions::Diagnostics& v) {
  return actions::to_json(v);
}
nlohmann::ordered_json encode(const commands::StatusView& v) {
  return commands::to_json(v);
}
nlohmann::ordered_json encode(const commands::AgentsView& v) {
  return commands::to_json(v);
}
nlohmann::ordered_json encode(const commands::ConsentDetails& v) {
  return commands::to_json(v);
}
nlohmann::ordered_json encode(const commands::FolderCheck& v) {
  return commands::to_json(v);
}
nlohmann::ordered_json encode(const commands::NameCheck& v) {
  return commands::to_json(v);
}
nlohmann::ordered_json encode(const harness_scan::ScanResult& v) {
  return harness_scan::to_json(v);
}
nlohmann::ordered_json encode(const agent_profiles::AgentProfile& v) {
  return agent_profiles::to_json(v);
}
nlohmann::ordered_json encode(const std::vector<agent_profiles::AgentProfile>& v) {
  return agent_profiles::to_json(v);
}
// A string literal passed to encode would land here, since pointer to bool is a standard
// conversion and wins over building a std::string. Pass a std::string when text is meant.
nlohmann::ordered_json encode(bool v) {
  return v;
}
nlohmann::ordered_json encode(const std::string& v) {
  return v;
}
nlohmann::ordered_json encode(const std::vector<std::string>& v) {
  return v;
}

// For commands that cannot fail and return their view directly. A commands::Result goes to the
// more specialized overload below, which unwraps it first.
template <class T>
BodyResult value(const T& v) {
  return encode(v);
}
// A failed command becomes the error text alone; only a success is encoded as JSON.
template <class T>
BodyResult value(const commands::Result<T>& r) {
  if (!r) return std::unexpected(r.error().text);
  return encode(*r);
}

InvokeReply ok_reply(const nlohmann::ordered_json& body) {
  // Compact JSON with non-ASCII text left as it is. The replace handler puts U+FFFD in place of
  // invalid UTF-8, such as from an odd file name, where the library's default would throw; some
  // callers are on the main thread with no catch around them.
  return InvokeReply{true, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}
InvokeReply error_reply(std::string text) {
  return InvokeReply{false, std::move(text)};
}

// ---- the table ----

// A decoded call: a reply at once (an argument error, a refusal that needs no core), or a body to run.
struct Prepared {
  // When set, body is empty and must not be run; dispatch tests this field first.
  std::optional<InvokeReply> now;
  Body body;
};
Prepared reply_now(InvokeReply reply) {
  return Prepared{std::move(reply), {}};
}
Prepared run(Body body) {
  return Prepared{std::nullopt, std::move(body)};
}

// dispatch branches only on Window. Whether any other command replies at once or goes to the pool
// depends on whether its prepare function filled Prepared::now, so a Pool command may still answer
// directly.
enum class Runs { Pool, Direct, Window };

struct Command {
  std::string_view name;
  // True when the body needs the tray host's hooks; dispatch then refuses the call while there is
  // no tray host. Bodies of the other commands get default-made hooks.
  bool core;
  Runs runs;
  // A plain function pointer, so the lambdas in the table capture nothing. It is null for Window
  // commands, which dispatch handles before it would call it.
  Prepared (*prepare)(Args&);
};

void show_pane(App& app, Args& args, const ReplyFn& reply);
void close_window(App& app, Args& args, const ReplyFn& reply);
void quit(App& app, Args& args, const ReplyFn& reply);

// Each prepare function decodes on the calling thread and returns a lambda that captures the
// results by value, since that lambda runs later on another thread. A new window command also
// needs its own branch in dispatch, where the last branch is quit.
const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      {"ui_status", true, Runs::Pool,
       [](Args&) { return run([](const ipc::Hooks& h) { return value(commands::ui_status(h)); }); }},
      {"ui_agents", true, Runs::Pool,
       [](Args&) { return run([](const ipc::Hooks& h) { return value(commands::ui_agents(h)); }); }},
      {"ui_diagnostics", true, Runs::Pool,
       [](Args&) { return run([](const ipc::Hooks& h) { return value(commands::ui_diagnostics(h)); }); }},
      {"ui_check_agents", true, Runs::Pool,
       [](Args&) { return run([](const ipc::Hooks& h) { return value(commands::ui_check_agents(h)); }); }},
      {"ui_recovery", true, Runs::Pool,
       [](Args& a) {
         return run([action = a.text("action")](const ipc::Hooks& h) {
           return value(commands::ui_recovery(h, action));
         });
       }},
      {"ui_consent_details", true, Runs::Pool,
       [](Args& a) {
         return run([id = a.text("actionId")](const ipc::Hooks& h) {
           return value(commands::ui_consent_details(h, id));
         });
       }},
      {"ui_agent_action", true, Runs::Pool,
       [](Args& a) {
         auto id = a.text("actionId");
         // This is false after a decoding error too, so the refusal below also asks for no error;
         // a call without "confirm" is thus reported as a bad argument, not as a refusal.
         const bool confirm = a.boolean("confirm");
         // Without consent nothing runs, so the refusal needs no core.
         if (!a.error() && !confirm)
           return reply_now(ok_reply(actions::to_json(commands::consent_refusal())));
         // The literal true is sound here: confirm was true, or there was an argument error and
         // dispatch drops this body.
         return run([id](const ipc::Hooks& h) { return value(commands::ui_agent_action(h, id, true)); });
       }},
      {"ui_set_discovery", true, Runs::Pool,
       [](Args& a) {
         return run([on = a.boolean("enabled")](const ipc::Hooks& h) {
           return value(commands::ui_set_discovery(h, on));
         });
       }},
      {"ui_set_open_at_login", true, Runs::Pool,
       [](Args& a) {
         return run([on = a.boolean("enabled")](const ipc::Hooks& h) {
           return value(commands::ui_set_open_at_login(h, on));
         });
       }},
      {"ui_run_permission", false, Runs::Pool,
       [](Args&) { return run([](const ipc::Hooks&) { return value(commands::ui_run_permission()); }); }},
      {"ui_set_run_permission", false, Runs::Pool,
       [](Args& a) {
         return run([choice = a.text("choice")](const ipc::Hooks&) {
           return value(commands::ui_set_run_permission(choice));
         });
       }},
      {"ui_install_cli", false, Runs::Pool,
       [](Args& a) {
         return run([confirm = a.boolean("confirm")](const ipc::Hooks&) {
           return value(commands::ui_install_cli(confirm));
         });
       }},
      {"ui_open_account", false, Runs::Pool,
       [](Args&) { return run([](const ipc::Hooks&) { return value(commands::ui_open_account()); }); }},
      {"ui_profiles", false, Runs::Pool,
       [](Args&) { return run([](const ipc::Hooks&) { return value(commands::ui_profiles()); }); }},
      {"ui_profile_create", false, Runs::Pool,
       [](Args& a) {
         return run([profile = a.get<agent_profiles::NewProfile>("profile")](const ipc::Hooks&) {
           return value(commands::ui_profile_create(profile));
         });
       }},
      {"ui_profile_update", false, Runs::Pool,
       [](Args& a) {
         // Read in a statement of its own because C++ leaves the order of capture initializers
         // unspecified. With both arguments bad, the error names "id" each time. The other rows
         // with several arguments do the same.
         auto id = a.text("id");
         return run([id, patch = a.get<agent_profiles::ProfilePatch>("patch")](const ipc::Hooks&) {
           return value(commands::ui_profile_update(id, patch));
         });
       }},
      {"ui_profile_delete", false, Runs::Pool,
       [](Args& a) {
         return run(
             [id = a.text("id")](const ipc::Hooks&) { return value(commands::ui_profile_delete(id)); });
       }},
      {"ui_profile_publish", false, Runs::Pool,
       [](Args& a) {
         auto id = a.text("id");
         return run([id, confirm = a.boolean("confirm")](const ipc::Hooks&) {
           return value(commands::ui_profile_publish(id, confirm));
         });
       }},
      {"ui_profile_unpublish", false, Runs::Pool,
       [](Args& a) {
         return run(
             [id = a.text("id")](const ipc::Hooks&) { return value(commands::ui_profile_unpublish(id)); });
       }},
      {"ui_profile_set_avatar", false, Runs::Pool,
       [](Args& a) {
         auto id = a.text("id");
         return run([id, avatar = a.text("avatarId")](const ipc::Hooks&) {
           return value(commands::ui_profile_set_avatar(id, avatar));
         });
       }},
      {"ui_avatar_ids", false, Runs::Direct,
       [](Args&) { return reply_now(ok_reply(encode(commands::ui_avatar_ids()))); }},
      {"ui_harness_scan", false, Runs::Pool,
       [](Args& a) {
         // Three statements fix the order of reading, so the first bad argument in this order is
         // the one reported.
         auto harness = a.text("harness");
         const bool confirm = a.boolean("confirm");
         const bool cached = a.boolean("cached");
         return run([harness, confirm, cached](const ipc::Hooks&) {
           return value(commands::ui_harness_scan(harness, confirm, cached));
         });
       }},
      {"ui_check_folder", false, Runs::Pool,
       [](Args& a) {
         return run(
             [path = a.text("path")](const ipc::Hooks&) { return value(commands::ui_check_folder(path)); });
       }},
      {"ui_check_agent_name", false, Runs::Pool,
       [](Args& a) {
         auto name = a.text("name");
         return run([name, except = a.text("exceptId")](const ipc::Hooks&) {
           return value(commands::ui_check_agent_name(name, except));
         });
       }},
      {"ui_prompt_preview", false, Runs::Pool,
       [](Args& a) {
         auto identity = a.text("identityPrompt");
         return run([identity, task = a.text("taskPrompt")](const ipc::Hooks&) {
           return value(commands::ui_prompt_preview(identity, task));
         });
       }},
      {"ui_show_pane", false, Runs::Window, nullptr},
      {"ui_close_window", false, Runs::Window, nullptr},
      {"ui_quit", false, Runs::Window, nullptr},
  };
  return commands;
}

const Command* find(std::string_view cmd) {
  // The bounds are the lengths of the shortest and longest names: "ui_quit" has 7 characters,
  // "ui_set_run_permission" and "ui_profile_set_avatar" have 21. A command with a name outside
  // this range would never be found until the bounds are widened.
  if (cmd.size() < 7 || cmd.size() > 21) return nullptr;
  for (const auto& command : table())
    if (command.name == cmd) return &command;
  return nullptr;
}

// Checks the argument error itself, because dispatch looks at it only after prepare, which window
// commands do not have. The window is touched only once the argument has been read.
void show_pane(App& app, Args& args, const ReplyFn& reply) {
  const std::string pane = args.text("pane");
  if (args.error()) return reply(error_reply(*args.error()));
  if (auto opened = window_ui::open(app, window_ui::pane_for(pane)); !opened)
    return reply(error_reply(opened.error()));
  reply(ok_reply(nullptr));
}

// Replies null whether or not there was a window to close.
void close_window(App& app, Args&, const ReplyFn& reply) {
  window_ui::close_window(app);
  reply(ok_reply(nullptr));
}

void quit(App& app, Args&, const ReplyFn& reply) {
  // The process is ending: the page gets its reply first, the quit hook then holds this thread.
  reply(ok_reply(nullptr));
  quit_application(app);
}

}  // namespace

// The views point at the string literals of the table, so they stay valid for the life of the
// process.
const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& command : table()) out.push_back(command.name);
    return out;
  }();
  return names;
}

void run_body(App& app, Body body, ipc::Hooks hooks, ReplyFn reply) {
  // Keeps the App alive while the job waits or runs. It requires an App owned by a shared_ptr;
  // shared_from_this throws otherwise.
  auto handle = app.shared_from_this();
  // Body and hooks are moved in, but reply is copied: the original is still needed below if the
  // pool refuses the job.
  auto job = [handle, body = std::move(body), hooks = std::move(hooks), reply]() mutable {
    InvokeReply answer;
    try {
      auto result = body(hooks);
      answer = result ? ok_reply(*result) : error_reply(std::move(result.error()));
    } catch (const std::exception& e) {
      answer = error_reply(fmt::format("background task failed: {}", e.what()));
    } catch (...) {
      answer = error_reply("background task failed: unknown error");
    }
    // The worker never calls reply itself; posting brings the call back to the App's own thread.
    handle->post(
        [reply = std::move(reply), answer = std::move(answer)](App&) mutable { reply(std::move(answer)); });
  };
  // A refused job is gone, so the answer is given here, before run_body returns.
  if (!CommandPool::instance().submit(std::move(job)))
    reply(error_reply("background task failed: too many commands are waiting"));
}

// True means the call was taken, even when its reply is an error; on false, reply has not been
// called. Arguments are checked before the core, so a core command with a bad argument reports the
// argument even while the core is not ready.
bool dispatch(App& app, std::string_view cmd, const json::Node& args, ReplyFn reply) {
  const Command* command = find(cmd);
  if (command == nullptr) return false;
  Args decoded(command->name, args);
  if (command->runs == Runs::Window) {
    if (command->name == "ui_show_pane")
      show_pane(app, decoded, reply);
    else if (command->name == "ui_close_window")
      close_window(app, decoded, reply);
    else
      quit(app, decoded, reply);
    return true;
  }
  Prepared prepared = command->prepare(decoded);
  if (decoded.error()) {
    reply(error_reply(*decoded.error()));
    return true;
  }
  // Comes before the core check, which lets the refusal of an action without consent be answered
  // with no tray host.
  if (prepared.now) {
    reply(std::move(*prepared.now));
    return true;
  }
  ipc::Hooks hooks;
  if (command->core) {
    auto host = app.tray_host();
    if (!host) {
      reply(error_reply("core not ready"));
      return true;
    }
    // A copy, so the body does not depend on the tray host while it waits in the queue.
    hooks = host->hooks;
  }
  run_body(app, std::move(prepared.body), std::move(hooks), std::move(reply));
  return true;
}

void invoke_handler(App& app, std::string_view message, ReplyFn reply) {
  // The limit itself is still accepted. The test comes before parsing so that an oversized message
  // costs no parse.
  if (message.size() > MAX_INVOKE_MESSAGE) return reply(error_reply("invoke refused: message too large"));
  auto parsed = json::parse(message);
  const json::Node* cmd = nullptr;
  const json::Node* args = nullptr;
  if (parsed && parsed->kind == json::Kind::Object) {
    // Unknown members are ignored, and a later "cmd" or "args" replaces an earlier one. Both
    // pointers lead into parsed, which must stay in place until dispatch returns.
    for (const auto& member : parsed->members) {
      if (member.key == "cmd") cmd = &member.value;
      if (member.key == "args") args = &member.value;
    }
  }
  if (cmd == nullptr || cmd->kind != json::Kind::String ||
      (args != nullptr && args->kind != json::Kind::Object))
    return reply(error_reply("invoke refused: malformed message"));
  // Stands in when "args" is left out, so a command that needs arguments reports the first one as
  // "missing". An explicit null is not an object and has already been refused as malformed.
  static const json::Node no_args = [] {
    json::Node node;
    node.kind = json::Kind::Object;
    return node;
  }();
  // reply is passed as a copy so that it can still be used here for an unknown name.
  if (!dispatch(app, cmd->string, args != nullptr ? *args : no_args, reply))
    reply(error_reply(fmt::format("command {} not found", text::quoted(cmd->string))));
}

}  // namespace quillory::gui
