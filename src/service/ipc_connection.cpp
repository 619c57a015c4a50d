// One connection's cycle: wait, head, guard, body, hand-over, reply, and the close.
#include "service/ipc_connection.h"

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/ostream.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <limits>
#include <utility>

namespace quillory::ipc {
namespace serving {
namespace {

// Requests answered on one connection before it is closed; the replies' Keep-Alive counts them down.
constexpr std::size_t MAX_REQUESTS_PER_CONNECTION = 1000;
// What a connection may still send once its last reply is out (a refused body, pipelined requests)
// before it is closed, so that the peer reads the reply instead of a reset.
constexpr std::size_t MAX_DRAIN_BYTES = 2 * 1024 * 1024;
constexpr std::chrono::milliseconds DRAIN_LIMIT{1000};
// How long the last replies may take to go out once the service stops.
constexpr std::chrono::milliseconds LAST_REPLY_LIMIT{1000};
constexpr std::size_t READ_CHUNK = 16 * 1024;
// A buffer larger than this is given back once empty, so an idle connection stays small.
constexpr std::size_t KEPT_BUFFER = 64 * 1024;
// What the kernel takes of a reply beyond what the peer's window lets out: a write that waits at all
// waits for a peer that has stopped reading.
constexpr int NOTSENT_LOWAT = 4096;

thread_local bool CLOSE_AFTER_REPLY = false;
thread_local std::stop_token REQUEST_CANCEL;

// Fields of a route's reply that the transport sets itself.
bool transport_field(beast::string_view name) {
  switch (name.size()) {
    case 10:
      return beast::iequals(name, "Connection") || beast::iequals(name, "Keep-Alive");
    case 14:
      return beast::iequals(name, "Content-Length");
    case 17:
      return beast::iequals(name, "Transfer-Encoding");
    default:
      return false;
  }
}

bool is_http_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

}  // namespace

bool serve_request(const Router& router, httplib::Request& req, httplib::Response& res,
                   std::stop_token cancel) {
  CLOSE_AFTER_REPLY = false;
  REQUEST_CANCEL = std::move(cancel);
  try {
    router.serve(req, res);
  } catch (...) {
    res = httplib::Response{};
    res.status = 500;
  }
  REQUEST_CANCEL = {};
  return std::exchange(CLOSE_AFTER_REPLY, false);
}

void WorkQueue::limit(std::size_t most, std::size_t threads) {
  std::lock_guard lock(mutex_);
  limit_ = most;
  free_ = threads;
}

WorkQueue::Pushed WorkQueue::push(Work work) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      work.connection->abandon();
      return Pushed::Closed;
    }
    if (queue_.size() >= limit_ + free_) return Pushed::Full;
    queue_.push_back(std::move(work));
  }
  ready_.notify_one();
  return Pushed::Queued;
}

std::optional<Work> WorkQueue::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return std::nullopt;
  Work work = std::move(queue_.front());
  queue_.pop_front();
  --free_;
  return work;
}

void WorkQueue::done() {
  std::lock_guard lock(mutex_);
  ++free_;
}

bool WorkQueue::withdraw(const Connection* connection) {
  std::optional<Work> taken;
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(queue_.begin(), queue_.end(),
                               [&](const Work& work) { return work.connection.get() == connection; });
  if (it == queue_.end()) return false;
  taken.emplace(std::move(*it));
  queue_.erase(it);
  return true;
}

std::list<Work> WorkQueue::close() {
  std::list<Work> unstarted;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    unstarted.swap(queue_);
  }
  ready_.notify_all();
  return unstarted;
}

Connection::Connection(tcp::socket socket, asio::io_context& io, Hub& hub, std::size_t shard)
    : hub_(hub),
      io_(io),
      stream_(std::move(socket)),
      buffer_(hub.limits.max_head_bytes + READ_CHUNK),
      queued_(io) {
  hub_.registry.add(*this, shard);
}

// Counted until its descriptor is closed.
Connection::~Connection() {
  beast::error_code ignored;
  stream_.socket().close(ignored);
  hub_.registry.closed(*this);
}

void Connection::move(shedding::State state) {
  hub_.registry.set_state(*this, state);
}

// Set up here rather than by the acceptor, whose one thread bounds how fast connections are taken.
void Connection::start() {
  auto& socket = stream_.socket();
  beast::error_code ec;
  // A reply goes out in one write, but a peer's next request should not wait on Nagle either.
  socket.set_option(tcp::no_delay(true), ec);
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &NOTSENT_LOWAT,
                     sizeof NOTSENT_LOWAT);
  const auto peer = socket.remote_endpoint(ec);
  if (!ec) {
    peer_ip_ = peer.address().to_string();
    peer_port_ = peer.port();
  }
  wait_for_request();
}

// Nothing of the next request is here yet: an idle connection keeps its idle time from the end of the last
// reply, a new one its read deadline from the accept.
void Connection::wait_for_request() {
  if (hub_.stopping.load()) return close();
  move(served_ == 0 ? shedding::State::Waiting : shedding::State::Idle);
  // What is already here is parsed at once: a request pipelined behind another is never taken for
  // silence.
  if (buffer_.size() > 0) return parse_head();
  if (asked_to_go_) return close();
  if (buffer_.capacity() > KEPT_BUFFER) buffer_.shrink_to_fit();
  stream_.expires_after(served_ == 0 ? hub_.limits.read_deadline : hub_.limits.idle_timeout);
  read_more();
}

void Connection::read_more() {
  const std::size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) return fail(431, true);
  stream_.async_read_some(
      buffer_.prepare(std::min(room, READ_CHUNK)),
      [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
}

// Whatever asked it to go (a shed, the stop, a deadline) cancels the read; what the read brought
// decides: a whole head is served, anything less closes.
void Connection::on_read(beast::error_code ec, std::size_t n) {
  buffer_.commit(n);
  if (ec) return close();
  parse_head();
}

void Connection::parse_head() {
  if (!parser_) {
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(hub_.limits.max_head_bytes, UINT32_MAX)));
    // The body's size is judged after the guard, by the head's own account.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    request_deadline_ = Clock::now() + hub_.limits.read_deadline;
  }
  beast::error_code ec;
  const std::size_t used = parser_->put(buffer_.data(), ec);
  buffer_.consume(used);
  if (!ec && parser_->is_header_done()) return judge();
  if (ec && ec != http::error::need_more) return on_head(ec);
  if (asked_to_go_ || hub_.stopping.load()) return close();
  move(shedding::State::Waiting);
  stream_.expires_at(request_deadline_);
  read_more();
}

void Connection::on_head(beast::error_code ec) {
  head_only_ = false;
  keep_alive_ = false;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return fail(431, true);
  fail(400, true);  // a malformed head
}

void Connection::judge() {
  // Whatever asked it to go came too late: its request is here.
  move(shedding::State::Reading);
  asked_to_go_ = false;
  const auto& head = parser_->get();
  req_ = httplib::Request{};
  req_.method = std::string(head.method_string());
  req_.target = std::string(head.target());
  req_.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  const auto query = req_.target.find('?');
  req_.path = httplib::detail::decode_url(req_.target.substr(0, query), false);
  if (query != std::string::npos)
    httplib::detail::parse_query_text(req_.target.substr(query + 1), req_.params);
  for (const auto& field : head)
    req_.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  req_.remote_addr = peer_ip_;
  req_.remote_port = peer_port_;
  head_only_ = req_.method == "HEAD";
  keep_alive_ = parser_->keep_alive();

  // A body whose end the parser cannot know (a transfer coding that does not end in chunked, or any on
  // HTTP/1.0) would leave its bytes to be read as the next request; an HTTP/1.1 request names its Host
  // once.
  const auto hosts = head.count(http::field::host);
  const bool coded = head.find(http::field::transfer_encoding) != head.end();
  if ((coded && (!parser_->chunked() || head.version() < 11)) || hosts > 1 ||
      (hosts == 0 && head.version() >= 11))
    return fail(400, true);
  if (hub_.stopping.load()) return fail(503, true);

  httplib::Response refusal;
  const auto verdict = hub_.router.judge(req_, refusal);
  CLOSE_AFTER_REPLY = false;  // a refusal closes in any case
  // Its body is never read: what follows the head is no request.
  if (verdict == Router::Head::Refused) return send(std::move(refusal), true, true);
  if (!trusted() && hub_.router.trusted && hub_.router.trusted(req_)) hub_.registry.trust(*this);
  const bool bodiless = parser_->is_done();
  if (verdict == Router::Head::Open) return answer_here(!bodiless);

  if (const auto length = parser_->content_length(); length && *length > hub_.limits.max_body_bytes)
    return fail(413, true);
  parser_->body_limit(hub_.limits.max_body_bytes);
  if (bodiless || !beast::iequals(head[http::field::expect], "100-continue")) return read_body();
  // The body is invited only now that the guard let the head through.
  auto invite = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
  stream_.expires_at(request_deadline_);
  http::async_write(stream_, *invite, [self = shared_from_this(), invite](beast::error_code ec, std::size_t) {
    if (ec) return self->hub_.stopping.load() ? self->fail(503, false) : self->close();
    self->read_body();
  });
}

void Connection::read_body() {
  if (parser_->is_done()) return hand_over();
  stream_.expires_at(request_deadline_);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
}

void Connection::on_body(beast::error_code ec) {
  if (!ec) return hand_over();
  if (ec == http::error::body_limit) return fail(413, true);
  // The stop cut the body short: the head is answered.
  if (ec == asio::error::operation_aborted && hub_.stopping.load()) return fail(503, false);
  if (!is_http_error(ec) || ec == http::error::end_of_stream || ec == http::error::partial_message)
    return close();
  fail(400, true);  // a malformed body: a bad chunk or trailer
}

void Connection::hand_over() {
  req_.body = std::move(parser_->get().body());
  parser_.reset();
  move(shedding::State::Working);
  cancel_ = std::stop_source();
  const auto pushed = hub_.work.push(
      Work{shared_from_this(), std::move(req_), asio::make_work_guard(io_), cancel_.get_token()});
  if (pushed == WorkQueue::Pushed::Full) return busy();
  if (pushed == WorkQueue::Pushed::Closed) return;
  queued_.expires_after(hub_.limits.queue_deadline);
  queued_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && self->hub_.work.withdraw(self.get())) self->busy();
  });
  watch_peer();
}

// Its request waits for no request thread: more wait than the service lets wait, or it waited too long.
// The connection goes on, as after any reply.
void Connection::busy() {
  beast::error_code ignored;
  stream_.socket().cancel(ignored);  // the watch on the peer
  httplib::Response res;
  res.status = 503;
  res.set_content(R"({"error":"the service is busy; try again shortly"})", "application/json");
  send(std::move(res), false, false);
}

// While its request is served, a connection whose client hangs up or resets cancels it: a client that
// has gone waits for nothing. The end of the peer's sending counts as gone too, as it does for servers
// that proxy; a half-closed peer's reply still goes out, only the work that gives up on it differs. A
// peer that sends the next request early is here and is not watched further.
void Connection::watch_peer() {
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (ec || self->state() != shedding::State::Working) return;
    pollfd peer{self->stream_.socket().native_handle(), POLLRDHUP, 0};
    if (::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
      self->cancel_.request_stop();
  });
}

void Connection::reply(httplib::Response res, bool close_after) {
  asio::post(io_, [self = shared_from_this(), res = std::move(res), close_after]() mutable {
    self->queued_.cancel();
    beast::error_code ignored;
    self->stream_.socket().cancel(ignored);  // the watch on the peer
    self->send(std::move(res), close_after, false);
  });
}

void Connection::abandon() {
  asio::post(io_, [self = shared_from_this()] {
    self->queued_.cancel();
    self->fail(503, false);
  });
}

// A health probe or a quit, from its head alone: whatever body it announced is never taken in.
void Connection::answer_here(bool close_after) {
  httplib::Response res;
  const bool asked = serve_request(hub_.router, req_, res);
  // With every place taken, a connection that has never carried the token keeps its place for one
  // request and one more: the second is answered and closes it, as HTTP lets a server close after any
  // reply. A pipeline of probes then costs two replies instead of a burst, while a probe followed by a
  // request with the token is answered in full.
  const bool pressed = !trusted() && served_ > 0 && hub_.registry.count() >= hub_.cap;
  send(std::move(res), close_after || asked || pressed, close_after || asked);
}

void Connection::fail(int status, bool drain) {
  httplib::Response res;
  res.status = status;
  if (hub_.router.error_page) hub_.router.error_page(res);
  send(std::move(res), true, drain);
}

void Connection::send(httplib::Response res, bool close_after, bool drain) {
  if (state() == shedding::State::Closed) return;
  move(shedding::State::Writing);
  parser_.reset();
  ++served_;
  close_after_ =
      close_after || !keep_alive_ || hub_.stopping.load() || served_ >= MAX_REQUESTS_PER_CONNECTION;
  drain_after_ = drain;

  http::response<http::string_body> out;
  out.version(11);
  out.result(static_cast<unsigned>(res.status));
  for (const auto& [name, value] : res.headers) {
    // The framing and the connection's fate are the transport's to say.
    if (transport_field(name)) continue;
    out.insert(name, value);
  }
  if (!res.body.empty() && out.find(http::field::content_type) == out.end())
    out.set(http::field::content_type, "text/plain");
  if (close_after_) {
    out.set(http::field::connection, "close");
  } else {
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(hub_.limits.idle_timeout).count();
    out.set(http::field::keep_alive, "timeout=" + std::to_string(idle) + ", max=" +
                                         std::to_string(MAX_REQUESTS_PER_CONNECTION - served_ + 1));
  }
  if (head_only_) {
    out.content_length(res.body.size());
  } else {
    out.body() = std::move(res.body);
    out.prepare_payload();
  }
  // Beast lays the reply out here in one buffer, which goes out in one piece: written as a message, its
  // many small pieces (four a header field) are walked again on every attempt to send.
  wire_.clear();
  beast::ostream(wire_) << out;
  stream_.expires_after(hub_.stopping.load() ? std::min(hub_.limits.write_deadline, LAST_REPLY_LIMIT)
                                             : hub_.limits.write_deadline);
  asio::async_write(stream_, wire_.data(),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_sent(ec); });
}

void Connection::on_sent(beast::error_code ec) {
  wire_.clear();
  if (wire_.capacity() > KEPT_BUFFER) wire_.shrink_to_fit();
  // Asked to go over a reply that waited: the kernel has it now, but a peer that has not taken it (our
  // side still holds some) is the pipeline that is never read, and serving the next of its requests would
  // only fill the kernel's buffer again. One that has taken it all stays.
  if (!ec && asked_to_go_) {
    int unsent = 0;
    if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &unsent) == 0 && unsent == 0) {
      asked_to_go_ = false;
      hub_.registry.keep(*this);
    }
  }
  if (ec || asked_to_go_) {
    // A reply the peer did not take is dropped with a reset, not left for the kernel to keep sending.
    beast::error_code ignored;
    stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    return close();
  }
  if (!close_after_) return wait_for_request();
  linger();
}

// The last reply is out: the connection ends once the peer has read it. Closing with unread bytes in the
// socket would reset the connection and could take the reply with it, so those are read away first, for
// a moment and up to a bound.
void Connection::linger() {
  if (hub_.stopping.load() || asked_to_go_) return close();
  move(shedding::State::Closing);
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  buffer_.clear();
  drained_ = 0;
  stream_.expires_after(DRAIN_LIMIT);
  drain_some();
}

void Connection::drain_some() {
  stream_.async_read_some(buffer_.prepare(READ_CHUNK),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->buffer_.clear();
                            self->drained_ += n;
                            if (ec || self->drained_ > MAX_DRAIN_BYTES) return self->close();
                            self->drain_some();
                          });
}

void Connection::close() {
  if (state() == shedding::State::Closed) return;
  beast::error_code ignored;
  stream_.socket().close(ignored);
  hub_.registry.closed(*this);
}

// Only marks it and cancels its read or write: the read's own completion decides, on this thread, whether
// what it brought is a request.
void Connection::shed() {
  asio::post(io_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !shedding::may_be_asked_to_go(self->state())) return;
    self->asked_to_go_ = true;
    beast::error_code ignored;
    // Bytes already here may be a whole request that this thread has not come to yet: the read takes
    // them, and only what falls short of a head closes.
    const bool before_head =
        self->state() == shedding::State::Waiting || self->state() == shedding::State::Idle;
    if (before_head && self->stream_.socket().available(ignored) > 0) return;
    // A reply its peer does not take is cut off, and the connection closes with a reset.
    self->stream_.socket().cancel(ignored);
  });
}

void Connection::stop() {
  asio::post(io_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    beast::error_code ignored;
    switch (self->state()) {
      case shedding::State::Waiting:
      case shedding::State::Idle:
        // Bytes already here may be a whole request, which its read then answers.
        if (self->stream_.socket().available(ignored) > 0) return;
        [[fallthrough]];
      case shedding::State::Closing:
      case shedding::State::Reading:
        self->stream_.socket().cancel(ignored);
        return;
      case shedding::State::Working:
      case shedding::State::Writing:
        // One that is served closes once its reply is out; the work on its request gives up where it can.
        self->cancel_.request_stop();
        return;
      case shedding::State::Closed:
        return;
    }
  });
}

}  // namespace serving

void close_connection_after_reply() {
  serving::CLOSE_AFTER_REPLY = true;
}

std::stop_token request_cancelled() {
  return serving::REQUEST_CANCEL;
}

}  // namespace quillory::ipc
