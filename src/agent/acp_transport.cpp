// The transport: starting the agent, the reader and drain threads, request/response matching and writing
// lines; acp_end.cpp ends the process.
//
// Nothing here may wait on the agent without a way out. Writes go through a non-blocking descriptor; a
// caller's write gives up at its call's deadline and every write gives up when the client is closed (an
// agent that stops reading would otherwise hold the stdin lock for ever, and close with it). The reader also
// watches the agent process itself, so that calls fail the moment the agent exits even when something it
// started still holds the output pipe open.
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "agent/acp.h"
#include "agent/acp_client_shared.h"
#include "agent/execution_policy.h"
#include "base/liveness.h"
#include "base/text.h"
#include "cloud/http_util.h"

extern char** environ;

namespace quillory::acp {
namespace {

constexpr std::size_t READ_BUFFER = 8192;
// A line longer than this is dropped rather than held: an agent that prints without line feeds must not
// be able to grow our memory without end.
constexpr std::size_t MAX_LINE = std::size_t{64} << 20;

RpcMsg failure_message(std::string_view text) {
  RpcMsg msg;
  msg.error = RpcError{nullptr, std::string(text)};
  return msg;
}

std::string argv_text(const Argv& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ", ";
    out += text::quoted(argv[i]);
  }
  return out + "]";
}

}  // namespace

void fail_pending(Client::Shared& shared, std::string_view text) {
  std::unordered_map<std::int64_t, std::shared_ptr<Client::Shared::Slot>> drained;
  {
    std::lock_guard lock(shared.pending_mutex);
    drained.swap(shared.pending);
  }
  for (auto& [id, slot] : drained) slot->deliver(failure_message(text));
}

std::chrono::steady_clock::time_point deadline_after(Timeout timeout) {
  constexpr auto longest = std::chrono::duration_cast<Timeout>(std::chrono::hours(24 * 365 * 10));
  return Clock::now() + std::clamp<Timeout>(timeout, Timeout(0), longest);
}

std::string AcpError::text() const {
  switch (kind) {
    case Kind::Message:
      return detail;
    case Kind::Io:
      return "io: " + detail;
    case Kind::Json:
      return "json: " + detail;
    case Kind::Timeout:
      return "timeout";
    case Kind::Cancelled:
      return "cancelled";
  }
  return detail;
}

// ---- reading ----

json::Status json_read(json::Reader& r, const json::Node& n, RpcError& out) {
  return json::Fields("RpcError").optional("code", out.code).optional("message", out.message).read(r, n);
}

json::Status json_read(json::Reader& r, const json::Node& n, RpcMsg& out) {
  return json::Fields("RpcMsg")
      .optional("id", out.id)
      .optional("method", out.method)
      .optional("params", out.params)
      .optional("result", out.result)
      .optional("error", out.error)
      .read(r, n);
}

std::optional<RpcMsg> parse_rpc_line(std::string_view line) {
  line = text::trim(line);
  if (line.empty()) return std::nullopt;
  auto tree = json::parse(line);
  if (!tree || tree->kind != json::Kind::Object) return std::nullopt;
  json::Reader reader;
  RpcMsg msg;
  if (!json::read(reader, *tree, msg)) return std::nullopt;
  return msg;
}

namespace {

// Answers one request from the agent, on the reader thread, before the next line is read.
void handle_server_request(Client::Shared& shared, const RpcMsg& request) {
  PolicyPtr policy;
  {
    std::lock_guard lock(shared.policy_mutex);
    policy = shared.policy;
  }
  auto response = answer_server_request(request, policy.get());
  policy.reset();
  if (!response) return;
  // An agent that cannot take the answer simply goes without it; closing the client ends the wait.
  (void)shared.write_all(json::to_wire(*response) + "\n", std::nullopt);
}

void dispatch_line(Client::Shared& shared, std::string_view line) {
  auto msg = parse_rpc_line(line);
  if (!msg) return;
  if (msg->method && msg->id) {
    handle_server_request(shared, *msg);
  } else if (msg->method) {
    std::shared_ptr<const UpdateCallback> callback;
    {
      std::lock_guard lock(shared.callback_mutex);
      callback = shared.callback;
    }
    static const nlohmann::json null_params;
    if (callback && *callback) {
      try {
        (*callback)(*msg->method, msg->params ? *msg->params : null_params);
      } catch (...) {
        // A throwing callback must not take the reader (and every waiting call) down with it.
      }
    }
    if (*msg->method == "session/update" && msg->params) {
      std::lock_guard lock(shared.text_mutex);
      collect_agent_text(shared.text, *msg->params);
    }
  } else if (msg->id) {
    const nlohmann::json& id = *msg->id;
    if (!id.is_number_integer()) return;
    if (id.is_number_unsigned() && id.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return;
    std::shared_ptr<Client::Shared::Slot> slot;
    {
      std::lock_guard lock(shared.pending_mutex);
      auto it = shared.pending.find(id.get<std::int64_t>());
      if (it == shared.pending.end()) return;
      slot = std::move(it->second);
      shared.pending.erase(it);
    }
    slot->deliver(std::move(*msg));
  }
}

class LineReader {
 public:
  // `pidfd` (ours from now on, -1 for none) is the agent's.
  LineReader(std::shared_ptr<Client::Shared> shared, int out_fd, int pidfd)
      : shared_(std::move(shared)), out_fd_(out_fd), pidfd_(pidfd) {}

  void run() {
    int pidfd = pidfd_;
    std::optional<std::string> why = loop(pidfd);
    if (pidfd >= 0) ::close(pidfd);
    ::close(out_fd_);
    if (why) shared_->end(shared_->closed.load() ? "cancelled" : *why);
  }

 private:
  // nullopt: stopped by close; else why the output ended.
  std::optional<std::string> loop(int& pidfd) {
    while (true) {
      pollfd fds[3] = {{out_fd_, POLLIN, 0}, {shared_->wake_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
      int ready = ::poll(fds, pidfd >= 0 ? 3 : 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return errno_text(errno);
      }
      if (fds[1].revents & POLLIN) return std::nullopt;
      if (fds[0].revents) {
        if (auto done = drain()) return done;
      }
      if (pidfd >= 0 && (fds[2].revents & POLLIN)) {
        // The agent has exited: whatever it wrote before is in the pipe now. Take that, then give up on
        // responses, even if a process it left behind keeps the pipe open.
        if (auto done = drain()) return done;
        ::close(pidfd);
        pidfd = -1;
        shared_->end(shared_->closed.load() ? "cancelled" : "eof");
      }
    }
  }

  // Reads what the pipe holds now. A value when the output has ended (end of file or a bad line).
  std::optional<std::string> drain() {
    char buffer[READ_BUFFER];
    while (true) {
      ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
      if (n > 0) {
        if (auto bad = take(std::string_view(buffer, static_cast<std::size_t>(n)))) return bad;
        continue;
      }
      if (n == 0) {
        // The last line may lack its line feed.
        if (!skipping_ && !partial_.empty()) {
          std::string last = std::move(partial_);
          partial_.clear();
          if (auto bad = line(last)) return bad;
        }
        return "eof";
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return std::nullopt;
      return errno_text(errno);
    }
  }

  std::optional<std::string> take(std::string_view bytes) {
    while (!bytes.empty()) {
      auto newline = bytes.find('\n');
      std::string_view piece = bytes.substr(0, newline);
      if (!skipping_) {
        if (partial_.size() + piece.size() > MAX_LINE) {
          skipping_ = true;
          partial_.clear();
          partial_.shrink_to_fit();
        } else {
          partial_.append(piece);
        }
      }
      if (newline == std::string_view::npos) break;
      bytes.remove_prefix(newline + 1);
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      if (partial_.empty()) continue;
      std::string complete = std::move(partial_);
      partial_.clear();
      if (auto bad = line(complete)) return bad;
    }
    return std::nullopt;
  }

  std::optional<std::string> line(std::string_view text) {
    if (!text::is_valid_utf8(text)) return "stream did not contain valid UTF-8";
    dispatch_line(*shared_, text);
    return std::nullopt;
  }

  std::shared_ptr<Client::Shared> shared_;
  int out_fd_;
  int pidfd_;
  std::string partial_;
  bool skipping_ = false;
};

void drain_stderr(std::shared_ptr<Client::Shared> shared, int err_fd) {
  char buffer[READ_BUFFER];
  while (true) {
    pollfd fds[2] = {{err_fd, POLLIN, 0}, {shared->wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    ssize_t n = ::read(err_fd, buffer, sizeof buffer);
    if (n > 0) {
      std::lock_guard lock(shared->err_mutex);
      shared->err_tail.append(buffer, static_cast<std::size_t>(n));
      if (shared->err_tail.size() > STDERR_TAIL_BYTES)
        shared->err_tail.erase(0, shared->err_tail.size() - STDERR_TAIL_BYTES);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // end of file, or an error that would only repeat
  }
  ::close(err_fd);
  {
    std::lock_guard lock(shared->err_mutex);
    shared->err_ended = true;
  }
  shared->err_cv.notify_all();
}

std::optional<std::string_view> env_lookup(const EnvPairs& pairs, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : pairs)
    if (key == name) found = value;
  return found;
}

}  // namespace

// ---- the client ----

Client::Client(process::Child child, std::shared_ptr<Shared> shared)
    : child_(std::make_unique<process::Child>(std::move(child))), shared_(std::move(shared)) {
  pid_t pid = child_->pid();
  pid_ = pid > 0 ? static_cast<std::uint32_t>(pid) : 0;
}

Client::Client(Client&& other) noexcept
    : child_(std::move(other.child_)),
      shared_(std::move(other.shared_)),
      reader_(std::move(other.reader_)),
      drain_(std::move(other.drain_)),
      pid_(std::exchange(other.pid_, 0)),
      launched_(std::exchange(other.launched_, false)),
      agent_pidfd_(std::move(other.agent_pidfd_)) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    Client old(std::move(*this));
    child_ = std::move(other.child_);
    shared_ = std::move(other.shared_);
    reader_ = std::move(other.reader_);
    drain_ = std::move(other.drain_);
    pid_ = std::exchange(other.pid_, 0);
    launched_ = std::exchange(other.launched_, false);
    agent_pidfd_ = std::move(other.agent_pidfd_);
  }
  return *this;
}

Client::~Client() {
  close();
  for (std::thread* t : {&reader_, &drain_}) {
    if (!t->joinable()) continue;
    // Destroyed from inside its own update callback: the reader ends by itself once woken.
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

Result<Client> Client::start_with_env(const Argv& command, const EnvPairs& env) {
  return start_with_env_and_policy(command, env, nullptr);
}

Result<Client> Client::start_with_env_and_policy(const Argv& command, const EnvPairs& env, PolicyPtr policy,
                                                 const std::vector<process::PassedFd>& pass) {
  const Argv argv = command.empty() ? DEFAULT_GROK_COMMAND : command;
  auto failed = [&](std::string_view why) {
    return std::unexpected(AcpError::message(fmt::format("start agent {}: {}", argv_text(argv), why)));
  };

  process::Command spawn;
  spawn.program = argv.front();
  spawn.args.assign(argv.begin() + 1, argv.end());
  spawn.in = spawn.out = spawn.err = process::Stdio::Pipe;
  spawn.new_session = true;
  spawn.pass = pass;
  std::optional<std::string> path_env;
  if (policy) {
    spawn.env = env;
    if (auto path = env_lookup(env, "PATH")) path_env = std::string(*path);
  } else {
    if (const char* path = std::getenv("PATH")) path_env = path;
    if (auto path = env_lookup(env, "PATH")) path_env = std::string(*path);
    if (!env.empty()) {
      EnvPairs merged;
      for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        merged.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
      }
      merged.insert(merged.end(), env.begin(), env.end());
      spawn.env = std::move(merged);
    }
  }

  // The process layer words a missing program its own way; callers expect the system's description.
  if (spawn.program.find('/') == std::string::npos &&
      !process::find_program(spawn.program,
                             path_env ? std::optional<std::string_view>(*path_env) : std::nullopt))
    return failed(errno_text(ENOENT));

  // A restricted run is held by bubblewrap, which ends with us and takes its namespace along; every other
  // run goes through the launcher, which does the same for the agent and all it starts.
  std::optional<Launched> launched;
#ifdef __linux__
  if (!policy || policy->containment != execution_policy::Containment::OsSandbox) {
    std::filesystem::path executable = spawn.program;
    if (spawn.program.find('/') == std::string::npos) {
      auto found = process::find_program(
          spawn.program, path_env ? std::optional<std::string_view>(*path_env) : std::nullopt);
      if (!found) return failed(errno_text(ENOENT));
      executable = std::move(*found);
    }
    auto started = launch_agent(spawn, executable);
    if (!started) return failed(started.error());
    launched = std::move(*started);
  }
#endif
  std::expected<process::Child, process::Error> child =
      launched ? std::expected<process::Child, process::Error>(std::move(launched->launcher))
               : process::Child::spawn(spawn);
  if (!child) {
    std::string why = child.error().text;
    std::string prefix = "failed to start " + text::escaped(spawn.program) + ": ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return failed(why);
  }

  int in_fd = child->take_stdin();
  if (in_fd < 0) return std::unexpected(AcpError::message("no stdin"));
  auto shared = std::make_shared<Shared>();
  shared->stdin_fd = in_fd;
  int out_fd = child->take_stdout();
  if (out_fd < 0) return std::unexpected(AcpError::message("no stdout"));
  int err_fd = child->take_stderr();
  shared->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (shared->wake_fd < 0) {
    int error = errno;
    ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    return failed(errno_text(error));
  }
  for (int fd : {in_fd, out_fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  shared->policy = std::move(policy);

  // From here a failure closes the client, which ends the agent's whole group.
  Client client(std::move(*child), shared);
  int watched = -1;
  if (launched) {
    client.launched_ = true;
    client.pid_ = static_cast<std::uint32_t>(launched->agent);
    client.agent_pidfd_ = std::move(launched->agent_pidfd);
    if (client.agent_pidfd_.valid()) watched = ::fcntl(client.agent_pidfd_.get(), F_DUPFD_CLOEXEC, 0);
  } else if (client.pid_ != 0) {
    watched = liveness::watch(client.pid_).release();
  }
  auto reader = start_thread([shared, out_fd, watched] { LineReader(shared, out_fd, watched).run(); });
  if (!reader) {
    if (watched >= 0) ::close(watched);
    ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    return failed(reader.error());
  }
  client.reader_ = std::move(*reader);
  if (err_fd >= 0) {
    auto drain = start_thread([shared, err_fd] { drain_stderr(shared, err_fd); });
    if (!drain) {
      ::close(err_fd);
      return failed(drain.error());
    }
    client.drain_ = std::move(*drain);
  } else {
    shared->err_ended = true;
  }
  return client;
}

std::vector<std::string> Client::stderr_tail(std::chrono::milliseconds wait) const {
  if (!shared_) return {};
  std::unique_lock lock(shared_->err_mutex);
  shared_->err_cv.wait_for(lock, wait, [&] { return shared_->err_ended; });
  // A line cut at the front of what is kept is no line of its own.
  std::string_view kept = shared_->err_tail;
  if (kept.size() == STDERR_TAIL_BYTES)
    if (const auto first = kept.find('\n'); first != std::string_view::npos) kept.remove_prefix(first + 1);
  std::vector<std::string> lines;
  while (!kept.empty()) {
    const auto end = kept.find('\n');
    const std::string_view line = text::trim(kept.substr(0, end));
    if (!line.empty()) lines.emplace_back(text::to_valid_utf8(line));
    if (end == std::string_view::npos) break;
    kept.remove_prefix(end + 1);
  }
  if (lines.size() > STDERR_TAIL_LINES) lines.erase(lines.begin(), lines.end() - STDERR_TAIL_LINES);
  return lines;
}

std::uint32_t Client::pid() const {
  return pid_;
}

void Client::set_policy(PolicyPtr policy) {
  if (!shared_) return;
  std::lock_guard lock(shared_->policy_mutex);
  shared_->policy = std::move(policy);
}

void Client::set_on_update(UpdateCallback callback) {
  if (!shared_) return;
  auto next = callback ? std::make_shared<const UpdateCallback>(std::move(callback)) : nullptr;
  std::lock_guard lock(shared_->callback_mutex);
  shared_->callback = std::move(next);
}

Result<void> Client::write(const nlohmann::json& message, Timeout timeout) {
  return write_until(message, deadline_after(timeout));
}

Result<void> Client::write_until(const nlohmann::json& message,
                                 std::chrono::steady_clock::time_point deadline) {
  if (!shared_ || shared_->closed.load()) return std::unexpected(AcpError::message("acp client closed"));
  std::string bytes;
  try {
    bytes = json::to_wire(message);
  } catch (const std::exception& e) {
    return std::unexpected(AcpError::json(e.what()));
  }
  bytes += '\n';
  return shared_->write_all(bytes, deadline);
}

Result<nlohmann::json> Client::call(std::string_view method, nlohmann::json params, Timeout timeout) {
  return call_until(method, std::move(params), deadline_after(timeout));
}

Result<nlohmann::json> Client::call_until(std::string_view method, nlohmann::json params,
                                          std::chrono::steady_clock::time_point deadline) {
  if (!shared_) return std::unexpected(AcpError::message("acp client closed"));
  const std::uint64_t raw_id = shared_->next_id.fetch_add(1) + 1;
  const auto id = static_cast<std::int64_t>(raw_id);
  auto slot = std::make_shared<Shared::Slot>();
  {
    std::lock_guard lock(shared_->pending_mutex);
    auto& entry = shared_->pending[id];
    if (entry) entry->drop();
    entry = slot;
  }
  auto forget = [&] {
    std::lock_guard lock(shared_->pending_mutex);
    auto it = shared_->pending.find(id);
    if (it != shared_->pending.end() && it->second == slot) shared_->pending.erase(it);
  };

  {
    // The output has ended already: nothing can answer, and the agent's processes, which the launcher
    // ends with it, may have taken the input pipe along. Say why rather than what the write met.
    std::lock_guard lock(shared_->pending_mutex);
    if (shared_->ended && !shared_->closed.load()) {
      std::string why = *shared_->ended;
      shared_->pending.erase(id);
      return std::unexpected(AcpError::message(fmt::format("acp {}: {}", method, why)));
    }
  }
  nlohmann::json request = {
      {"id", raw_id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  if (auto written = write_until(request, deadline); !written) {
    forget();
    return std::unexpected(written.error());
  }
  {
    // The output has already ended: nothing can answer, so say so now rather than at the deadline.
    std::lock_guard lock(shared_->pending_mutex);
    if (shared_->ended) {
      std::string why = *shared_->ended;
      auto it = shared_->pending.find(id);
      if (it != shared_->pending.end() && it->second == slot) shared_->pending.erase(it);
      slot->deliver(failure_message(why));
    }
  }

  std::unique_lock lock(slot->mutex);
  if (!slot->cv.wait_until(lock, deadline, [&] { return slot->message || slot->dropped; })) {
    lock.unlock();
    forget();
    return std::unexpected(AcpError::timeout());
  }
  if (!slot->message) return std::unexpected(AcpError::message("channel disconnected"));
  RpcMsg reply = std::move(*slot->message);
  lock.unlock();
  if (reply.error) {
    // The client's own end of a request (the agent's output ended, the client was closed) has no id and
    // no code: the call and the reason, "acp session/prompt: eof".
    if (!reply.id)
      return std::unexpected(AcpError::message(fmt::format("acp {}: {}", method, reply.error->message)));
    return std::unexpected(AcpError::message(
        fmt::format("acp {}: {} {}", method,
                    reply.error->code.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    http_util::one_line(reply.error->message))));
  }
  return reply.result ? std::move(*reply.result) : nlohmann::json();
}

void Client::reset_text() {
  if (!shared_) return;
  std::lock_guard lock(shared_->text_mutex);
  shared_->text = AgentTextBuf{};
}

AgentTextBuf Client::text_snapshot() const {
  if (!shared_) return {};
  std::lock_guard lock(shared_->text_mutex);
  return shared_->text;
}

}  // namespace quillory::acp
