// The acceptor, the I/O threads, the request threads and the stop.
//
// The acceptor has a thread of its own, so that no storm on the connections delays taking the next one;
// it counts the connections and sheds one before it takes a descriptor past the cap. Each connection
// lives on one of a few I/O threads (at least two, at most the cores), all of its work there, so that
// nothing of a connection needs a lock. Whole requests go to the request threads, whose replies go back
// to the connection's I/O thread.
#include "service/ipc_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "service/ipc_connection.h"
#include "service/ipc_shedding.h"

namespace quillory::ipc {
namespace serving {
namespace {

// A connection this young that has sent nothing is not shed: its request may be on its way.
constexpr std::chrono::milliseconds SHED_GRACE{100};
// A reply that has not gone out in this long waits for a peer that does not read. The kernel takes a
// reply at once while the peer's window is open and a few KB more once it is shut (TCP_NOTSENT_LOWAT), so a
// write that waits at all waits for a peer that has stopped reading, and a pipeline that is never read is
// found after a few dozen replies rather than once a send buffer of megabytes has filled.
constexpr std::chrono::milliseconds WRITE_GRACE{10};
// With no descriptor to accept into, the acceptor waits this long, or until a connection closes.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{20};
// Connections taken in one pass before the acceptor lets its timer and wake-ups run.
constexpr std::size_t ACCEPT_BATCH = 64;
constexpr std::size_t MAX_IO_THREADS = 4;

// The transport whose request thread this is, so that a shutdown from a handler does not wait for itself.
thread_local const void* SERVING = nullptr;

std::size_t io_thread_count() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(2, std::min(cores, MAX_IO_THREADS));
}

}  // namespace
}  // namespace serving

using serving::Clock;
namespace asio = serving::asio;
using serving::tcp;

struct Transport::Core {
  Core(std::unique_ptr<Router> r, const Limits& l) : limits(l), router(std::move(r)) {}

  Limits limits;
  std::unique_ptr<Router> router;
  shedding::Registry registry{serving::io_thread_count(), serving::SHED_GRACE, serving::WRITE_GRACE,
                              [this] { room(); }};
  serving::WorkQueue work;
  std::atomic<bool> stopping{false};
  std::size_t cap = 0;
  serving::Hub hub{*router, limits, registry, work, stopping, cap};

  // The acceptor waits, leaving new connections in the listener's queue, until a connection closes or one
  // asked to go stays after all.
  std::atomic<bool> paused{false};
  // Declared before what runs on them, so that they outlive it.
  asio::io_context accept_io{1};
  std::vector<std::unique_ptr<asio::io_context>> io;
  std::vector<std::optional<asio::executor_work_guard<asio::io_context::executor_type>>> io_keep;
  // The acceptor's thread goes on while it waits for room with nothing pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> accept_keep;
  // One timer on each: an I/O thread's descriptors (its epoll set, its wake-up and timer descriptors)
  // are made at start, not by the first connection it is given, so that a count of the process's
  // descriptors before and after a storm sees only the connections.
  std::vector<std::unique_ptr<asio::steady_timer>> io_ready;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> pause;
  tcp protocol = tcp::v4();
  std::size_t next_io = 0;

  std::mutex stop_mutex;  // one stop at a time; guards `threads` and `stop_deadline`
  std::optional<Clock::time_point> stop_deadline;
  // The earliest bound any stop has asked for, read by stops already waiting: a later, shorter stop (a
  // second signal's) cuts their wait short. Clock::rep's maximum while none has.
  std::atomic<Clock::rep> cut_at{std::numeric_limits<Clock::rep>::max()};
  std::mutex threads_mutex;
  std::condition_variable threads_done;
  std::size_t threads_alive = 0;
  std::vector<std::thread> threads;

  // From any thread.
  void room() {
    if (paused.exchange(false)) asio::post(accept_io, [this] { accept_next(); });
  }

  // Whether a descriptor may be taken now: below the cap, or past it by one asked to go for each, while
  // no more than SHED_AHEAD of those are still closing.
  bool room_for_one() const {
    const std::size_t asked = registry.asked();
    return registry.count() < cap + std::min(asked, shedding::SHED_AHEAD);
  }

  // On the acceptor's thread. Past the cap it asks a connection to go for each one it takes and takes the
  // next at once, without waiting for the close: fresh requests wait in the kernel's queue behind the
  // flood, and it drains as fast as the flood fills it. Only with nothing to ask, or SHED_AHEAD still
  // closing, does it wait for a descriptor to be closed, so that the reserve for the service's own work
  // stays free.
  void accept_next() {
    if (stopping.load()) return;
    while (true) {
      // From here on a close, a connection spared or the timer starts another pass, so that nothing that
      // happens while this one decides is missed; of two passes only one goes on.
      paused.store(true);
      if (room_for_one()) break;
      if (registry.asked() >= shedding::SHED_AHEAD) return;  // their closes wake it
      const auto choice = registry.shed_one();
      if (!choice.asked) {
        // One within its grace is asked once it has passed it; with none, a connection busy now may be
        // idle by then.
        wait_until(choice.retry_at.value_or(Clock::now() + serving::SHED_GRACE));
        return;
      }
      if (!paused.exchange(false)) return;
    }
    if (!paused.exchange(false)) return;
    accept_some();
  }

  // Takes what the listener's queue holds while there is room, up to ACCEPT_BATCH, and hands each I/O
  // thread its new connections in one post: under a churn of connections that close as soon as they
  // have sent a probe, the acceptor's thread is the bound, and a wake-up of an I/O thread for every
  // connection cost it more than the accept itself. While the queue holds more it goes on at once, its
  // timer and the closes' wake-ups run between passes; only an empty queue makes it wait for the listener.
  void accept_some() {
    std::vector<std::vector<std::shared_ptr<serving::Connection>>> batches(io.size());
    const auto hand_over = [&] {
      for (std::size_t shard = 0; shard < batches.size(); ++shard)
        if (!batches[shard].empty())
          asio::post(*io[shard], [batch = std::move(batches[shard])] {
            for (const auto& connection : batch) connection->start();
          });
    };
    bool drained = false;
    for (std::size_t taken = 0; taken < serving::ACCEPT_BATCH;) {
      if (taken > 0 && !room_for_one()) break;
      const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          drained = true;
          break;
        }
        hand_over();
        // Out of descriptors or memory: the queue waits for a close, or a short pause. Anything else
        // unexpected is not tried again at once either.
        paused.store(true);
        return wait_until(Clock::now() + serving::ACCEPT_PAUSE);
      }
      ++taken;
      const std::size_t shard = next_io++ % io.size();
      boost::system::error_code ec;
      tcp::socket socket(*io[shard]);
      socket.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      batches[shard].push_back(
          std::make_shared<serving::Connection>(std::move(socket), *io[shard], hub, shard));
    }
    hand_over();
    if (!drained) return asio::post(accept_io, [this] { accept_next(); });
    acceptor->async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
      if (stopping.load() || ec == asio::error::operation_aborted) return;
      accept_next();
    });
  }

  // A wake-up at `when` besides the one a closing connection gives.
  void wait_until(Clock::time_point when) {
    pause->expires_at(when);
    pause->async_wait([this](boost::system::error_code ec) {
      if (!ec) room();
    });
  }

  void request_loop() {
    serving::SERVING = this;
    while (auto work = this->work.pop()) {
      httplib::Response res;
      bool close_after = false;
      if (shedding::descriptors_free_for_a_request()) {
        close_after = serving::serve_request(*router, work->request, res, work->cancel);
      } else {
        // A route that cannot have the descriptors its work needs is not begun: keyring, state-file and
        // process calls fail hard without them.
        res.status = 503;
        res.set_content(R"({"error":"the service has no descriptors free; try again shortly"})",
                        "application/json");
      }
      work->connection->reply(std::move(res), close_after);
      this->work.done();
    }
    serving::SERVING = nullptr;
  }

  static void run(asio::io_context& context) {
    while (true) {
      try {
        context.run();
        return;
      } catch (...) {
        // A handler that threw loses its connection, not the thread.
      }
    }
  }

  void thread_ended() {
    std::lock_guard lock(threads_mutex);
    --threads_alive;
    threads_done.notify_all();
  }

  // Idempotent. The acceptor closes, every connection that waits closes, requests not yet started are
  // answered that the service stops; the I/O threads end once the replies in progress are out.
  void begin_stop() {
    if (stopping.exchange(true)) return;
    asio::post(accept_io, [this] {
      boost::system::error_code ignored;
      if (acceptor) acceptor->close(ignored);
      if (pause) pause->cancel();
      accept_keep.reset();
    });
    registry.stop_all();
    for (auto& keep : io_keep) keep.reset();
    for (auto& unstarted : work.close()) unstarted.connection->abandon();
  }
};

std::expected<std::shared_ptr<Transport>, std::string> Transport::start(int listen_fd,
                                                                        std::unique_ptr<Router> router,
                                                                        const Limits& limits) {
  const std::string no_threads = "ipc: cannot start the service threads";
  auto core = std::make_shared<Core>(std::move(router), limits);
  const std::size_t request_threads = std::max<std::size_t>(1, limits.request_threads);
  const auto budget = shedding::descriptor_budget(request_threads);
  if (!budget) {
    ::close(listen_fd);
    return std::unexpected(budget.error());
  }
  core->cap = std::max<std::size_t>(1, std::min(limits.max_connections, *budget - shedding::SHED_AHEAD));
  // The requests that wait for a thread leave room for health probes and quits, which never wait for one.
  const std::size_t working = request_threads + shedding::OPEN_ROOM;
  core->work.limit(std::min(limits.max_queued_requests, core->cap > working ? core->cap - working : 0),
                   request_threads);
  // A queue as deep as the system allows: a connection that finds it full is dropped, and its peer tries
  // again only a second later.
  (void)::listen(listen_fd, SOMAXCONN);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(listen_fd);
    return std::unexpected(std::string("ipc: cannot read the listening address"));
  }
  try {
    core->acceptor.emplace(core->accept_io);
    core->protocol = local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    core->acceptor->assign(core->protocol, listen_fd);
    // The acceptor takes what is queued until the kernel says there is no more.
    core->acceptor->non_blocking(true);
    core->pause.emplace(core->accept_io);
    core->accept_keep.emplace(asio::make_work_guard(core->accept_io));
    for (std::size_t i = 0; i < serving::io_thread_count(); ++i) {
      core->io.push_back(std::make_unique<asio::io_context>(1));
      core->io_keep.emplace_back(asio::make_work_guard(*core->io.back()));
      core->io_ready.push_back(std::make_unique<asio::steady_timer>(*core->io.back()));
    }
  } catch (...) {
    if (!core->acceptor || !core->acceptor->is_open()) ::close(listen_fd);
    return std::unexpected(no_threads);
  }
  asio::post(core->accept_io, [core = core.get()] { core->accept_next(); });

  auto transport = std::shared_ptr<Transport>(new Transport(core));
  const auto launch = [&core](auto body) {
    {
      std::lock_guard lock(core->threads_mutex);
      ++core->threads_alive;
    }
    try {
      core->threads.emplace_back([core, body] {
        body(*core);
        core->thread_ended();
      });
    } catch (...) {
      std::lock_guard lock(core->threads_mutex);
      --core->threads_alive;
      throw;
    }
  };
  try {
    launch([](Core& c) { Core::run(c.accept_io); });
    for (std::size_t i = 0; i < core->io.size(); ++i) launch([i](Core& c) { Core::run(*c.io[i]); });
    for (std::size_t i = 0; i < request_threads; ++i) launch([](Core& c) { c.request_loop(); });
  } catch (...) {
    return std::unexpected(no_threads);  // the transport's destructor stops what did start
  }
  return transport;
}

std::size_t Transport::connection_cap() const {
  return core_ ? core_->cap : 0;
}

bool Transport::shutdown(std::optional<std::chrono::milliseconds> limit) {
  const auto core = core_;
  if (!core) return true;
  std::optional<Clock::time_point> until;
  {
    std::lock_guard lock(core->stop_mutex);
    core->begin_stop();
    // The first stop's bound holds for every later one.
    if (limit) until = Clock::now() + *limit;
    if (core->stop_deadline && (!until || *core->stop_deadline < *until)) until = core->stop_deadline;
    if (!core->stop_deadline && limit) core->stop_deadline = until;
  }
  if (until && until->time_since_epoch().count() < core->cut_at.load()) {
    core->cut_at.store(until->time_since_epoch().count());
    // Taken so that a stop between its check and its wait cannot miss the wake-up.
    { std::lock_guard lock(core->threads_mutex); }
    core->threads_done.notify_all();
  }
  // A handler that shuts its own service down runs on one of these threads, and its connection's I/O
  // thread waits for its reply: it waits for the others no longer than a stop may take.
  const bool inside = serving::SERVING == core.get();
  if (inside && !until) until = Clock::now() + STOP_LIMIT;
  bool all_done = true;
  {
    std::unique_lock lock(core->threads_mutex);
    const auto done = [&] { return core->threads_alive <= (inside ? 1u : 0u); };
    const auto bound = [&]() -> std::optional<Clock::time_point> {
      const Clock::rep cut = core->cut_at.load();
      if (cut == std::numeric_limits<Clock::rep>::max()) return until;
      const Clock::time_point at{Clock::duration(cut)};
      return until && *until < at ? until : at;
    };
    while (!done()) {
      const auto by = bound();
      if (!by) {
        core->threads_done.wait(lock);
      } else if (Clock::now() >= *by) {
        all_done = false;
        break;
      } else {
        core->threads_done.wait_until(lock, *by);
      }
    }
  }
  if (!all_done) return false;
  std::lock_guard lock(core->stop_mutex);
  for (auto& t : core->threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  core->threads.clear();
  return true;
}

Transport::~Transport() {
  if (!core_) return;
  (void)shutdown(STOP_LIMIT);
  // Threads still inside a handler hold the core and end on their own.
  std::lock_guard lock(core_->stop_mutex);
  for (auto& t : core_->threads)
    if (t.joinable()) t.detach();
  core_->threads.clear();
}

}  // namespace quillory::ipc
