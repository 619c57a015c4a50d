#include "cloud/http_util.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/process.h"
#include "base/run_clock.h"
#include "base/text.h"
#include "state/curl_library.h"

namespace quillory::http_util {

namespace {

constexpr long CONNECT_TIMEOUT_MS = 10'000;
constexpr std::chrono::milliseconds REQUEST_TIMEOUT{60'000};
constexpr long IDLE_CONNECTION_SECONDS = 30;
constexpr int MAX_REDIRECTS = 10;
// A redirect's own body is read and dropped so that its connection stays usable, up to this much.
constexpr std::uint64_t REDIRECT_BODY_CAP = 64 * 1024;
// Idle handles kept beyond this are freed rather than pooled.
constexpr std::size_t MAX_IDLE_HANDLES = 16;
// Past its limit, a transfer still reads what has already arrived, for at most this many more rounds: a
// server that keeps sending cannot stretch it.
constexpr int LATE_READS = 100;
constexpr std::string_view NOT_SENT_AGAIN =
    "the server closed the connection without a reply (the request was not sent again: it may have been "
    "carried out)";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Scheme, host and port, lower-cased, with the scheme's default port filled in. Empty when unparsable.
std::string origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string origin;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      origin = fmt::format("{}://{}:{}", lower(scheme), lower(host), port);
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return origin;
}

bool carries_bearer(const std::vector<Header>& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const Header& h) {
    return iequals(h.name, "Authorization") && lower(trim_ows(h.value)).starts_with("bearer ");
  });
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.name, name); });
}

void drop_headers(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(h.name, n); });
  });
}

// Where the first invalid sequence starts and how long it is, in the words of Rust's UTF-8 decoder, whose
// messages users of the service already know.
std::optional<std::string> utf8_problem(std::string_view s) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char c = byte(i + k);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += need + 1;
  }
  return std::nullopt;
}

}  // namespace

// One easy handle with a multi handle of its own: the multi handle owns the connection cache, so each
// pooled pair keeps its connections between requests, and driving the transfer ourselves lets a reply
// stop after its headers until a reader with a cap takes the body.
struct PooledHandle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

struct Client::Pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex mu;
  std::vector<PooledHandle> idle;

  PooledHandle take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        PooledHandle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    PooledHandle h{curl_multi_init(), curl_easy_init()};
    if (h.multi == nullptr || h.easy == nullptr) {
      std::fputs("fatal: cannot create an HTTP client handle\n", stderr);
      std::abort();
    }
    return h;
  }

  void give(PooledHandle h) {
    std::lock_guard lock(mu);
    if (idle.size() < MAX_IDLE_HANDLES) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h.easy);
    curl_multi_cleanup(h.multi);
  }
};

struct Response::Transfer {
  enum class Mode { Headers, Read, Discard };

  std::shared_ptr<Client::Pool> pool;
  PooledHandle handle{};
  bool attached = false;

  // Request side; the strings must outlive the transfer because libcurl keeps pointers to them.
  std::string url;
  std::string method;
  std::optional<std::string> body;
  curl_slist* header_list = nullptr;
  std::stop_token stop;
  // The whole request's limit, redirects and body included, in the time the process could act: a process
  // stopped while its answer arrives takes that answer once it runs again.
  std::optional<run_clock::Deadline> deadline;
  int late_reads = 0;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Reply side.
  std::vector<Header> headers;
  bool headers_done = false;  // the blank line after the final header block was seen
  long status = 0;
  bool no_body = false;  // HEAD: a declared length describes nothing to read
  std::optional<std::uint64_t> declared;
  Mode mode = Mode::Headers;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string buffer;
  std::uint64_t cap = 0;
  std::uint64_t discarded = 0;
  bool over_cap = false;

  struct Wake {
    CURLM* multi;
    void operator()() const noexcept { curl_multi_wakeup(multi); }
  };
  std::optional<std::stop_callback<Wake>> wake;

  ~Transfer() { release(); }

  void release() {
    wake.reset();
    if (attached) {
      // Removing an unfinished transfer closes its connection; a finished one stays pooled.
      curl_multi_remove_handle(handle.multi, handle.easy);
      attached = false;
    }
    if (header_list != nullptr) {
      curl_slist_free_all(header_list);
      header_list = nullptr;
    }
    if (handle.easy != nullptr) {
      curl_easy_reset(handle.easy);
      pool->give(handle);
      handle = {};
    }
  }

  std::string error_text() const {
    if (stop.stop_requested()) return "cancelled";
    if (refused_resend) return std::string(NOT_SENT_AGAIN);
    if (error_buffer[0] != '\0') return error_buffer;
    return curl_easy_strerror(result);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new status line (after 1xx or an authentication round): only the last block counts.
      t->headers.clear();
      t->headers_done = false;
      return len;
    }
    line = trim_ows(line);
    if (line.empty()) t->headers_done = true;
    const auto colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) return len;
    t->headers.push_back(
        {std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
    return len;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    switch (t->mode) {
      case Mode::Headers:
        // The body has begun: hold it (libcurl hands the same bytes over again) until a reader says how
        // much it will take.
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      case Mode::Discard:
        t->discarded += len;
        return t->discarded > REDIRECT_BODY_CAP ? 0 : len;
      case Mode::Read:
        break;
    }
    const std::uint64_t have = t->buffer.size();
    const std::uint64_t total = len > std::numeric_limits<std::uint64_t>::max() - have
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : have + len;
    if (total > t->cap) {
      t->over_cap = true;
      return 0;  // aborts the transfer with a write error
    }
    t->buffer.append(data, len);
    return len;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
  }

  // libcurl sends a request once more on a fresh connection when a kept-alive one gave back nothing, on
  // the belief that the request never arrived. A server that acted on it and then hung up disproves that,
  // so only a request that changes nothing may go out a second time.
  bool resendable = true;
  int attempts = 0;
  bool refused_resend = false;
  static int on_prerequest(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    if (++t->attempts > 1 && !t->resendable) {
      t->refused_resend = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  // Runs the transfer until it finishes or `until` holds.
  template <class Until>
  void drive(Until until) {
    while (!done && !until()) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(handle.multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(handle.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle.easy) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done || until()) break;
      if (mc != CURLM_OK) {
        done = true;
        result = CURLE_FAILED_INIT;
        std::snprintf(error_buffer, sizeof error_buffer, "%s", curl_multi_strerror(mc));
        break;
      }
      if (stop.stop_requested()) {
        done = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // Judged once what had arrived has been read, and while more is waiting to be read.
      if (deadline && deadline->passed() && !(late_reads++ < LATE_READS && answer_waiting())) {
        time_out();
        break;
      }
      curl_multi_poll(handle.multi, nullptr, 0, poll_ms(), nullptr);
    }
  }

  // Whether the connection has something for libcurl to act on now.
  bool answer_waiting() {
    int ready = 0;
    return curl_multi_wait(handle.multi, nullptr, 0, 0, &ready) == CURLM_OK && ready > 0;
  }

  // How long one wait for the connection may take: a second, or what is left of the limit.
  int poll_ms() const {
    constexpr std::chrono::milliseconds LONGEST{1000};
    if (!deadline) return static_cast<int>(LONGEST.count());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline->left());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(1), LONGEST).count());
  }

  // Worded as libcurl words its own time limit, which this one replaces.
  void time_out() {
    done = true;
    result = CURLE_OPERATION_TIMEDOUT;
    curl_off_t received = 0;
    curl_easy_getinfo(handle.easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(deadline->spent()).count();
    std::snprintf(error_buffer, sizeof error_buffer,
                  "Operation timed out after %lld milliseconds with %lld bytes received",
                  static_cast<long long>(spent), static_cast<long long>(received));
  }
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const {
  return static_cast<int>(transfer_->status);
}
const std::vector<Header>& Response::headers() const {
  return transfer_->headers;
}
std::optional<std::uint64_t> Response::content_length() const {
  return transfer_->declared;
}
const std::string& Response::url() const {
  return transfer_->url;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : transfer_->headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

namespace {

struct Hop {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
};

struct StartFailure {
  Error error;
  // A GET or HEAD went out on a kept-alive connection that the server had closed meanwhile, and nothing
  // came back. Sending it again on a new connection changes nothing at the server, whether it arrived or
  // not; any other request is never sent again by the client itself.
  bool stale_connection = false;
};

// Starts one request and runs it until the reply's body begins or the transfer ends.
std::expected<std::unique_ptr<Response::Transfer>, StartFailure> start(
    const std::shared_ptr<Client::Pool>& pool, Hop hop, const run_clock::Deadline& deadline,
    const std::stop_token& stop, bool fresh) {
  auto t = std::make_unique<Response::Transfer>();
  t->pool = pool;
  t->handle = pool->take();
  t->url = std::move(hop.url);
  t->method = std::move(hop.method);
  t->body = std::move(hop.body);
  t->stop = stop;
  t->deadline.emplace(deadline);
  CURL* e = t->handle.easy;

  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
  // No CURLOPT_TIMEOUT: libcurl counts it on the monotonic clock and judges it before it reads, so a
  // process stopped past it would throw away the answer that arrived meanwhile (drive() keeps the limit).
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, IDLE_CONNECTION_SECONDS);
  if (fresh) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SHARE, pool->share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Response::Transfer::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  t->resendable = (t->method == "GET" || t->method == "HEAD") && !t->body;
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Response::Transfer::on_prerequest);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());

  if (t->method == "GET" && !t->body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (t->method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    t->no_body = true;
  } else if (t->body || t->method == "POST") {
    if (!t->body) t->body.emplace();
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body->data());
    if (t->method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
  }

  for (const auto& h : hop.headers) {
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // libcurl would otherwise add headers of its own: a form Content-Type for any body, and an Expect that
  // stalls larger uploads waiting for a 100 the server may never send.
  if (t->body && !has_header(hop.headers, "Content-Type"))
    t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  if (!has_header(hop.headers, "Expect")) t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (curl_multi_add_handle(t->handle.multi, e) != CURLM_OK)
    return std::unexpected(StartFailure{Error{"cannot start request"}});
  t->attached = true;
  t->wake.emplace(stop, Response::Transfer::Wake{t->handle.multi});

  t->drive([&] { return t->paused; });
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t->status);
  // A failure after the whole header block belongs to the body and is reported by its reader.
  if (t->done && t->result != CURLE_OK && !(t->headers_done && t->status >= 200)) {
    long connects = -1;
    long header_bytes = -1;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(e, CURLINFO_HEADER_SIZE, &header_bytes);
    const bool dropped =
        t->result == CURLE_GOT_NOTHING || t->result == CURLE_SEND_ERROR || t->result == CURLE_RECV_ERROR;
    return std::unexpected(
        StartFailure{Error{t->error_text()}, t->resendable && dropped && connects == 0 && header_bytes == 0});
  }

  curl_off_t length = -1;
  if (curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    t->declared = static_cast<std::uint64_t>(length);
  return t;
}

}  // namespace

std::expected<Response, Error> Client::send(Request request) const {
  if (auto loaded = curl_library::load(); !loaded) return std::unexpected(Error{loaded.error()});
  const run_clock::Deadline deadline(request.timeout.value_or(REQUEST_TIMEOUT));
  const std::string first_origin = origin_of(request.url);
  const bool bearer = carries_bearer(request.headers);
  Hop hop{std::move(request.method), std::move(request.url), std::move(request.headers),
          std::move(request.body)};

  for (int redirects = 0;; ++redirects) {
    // A stop signal is ending the process once what it carries is done: nothing new goes out.
    if (process::ending_on_stop_signal()) return std::unexpected(Error{"not sent: this program is ending"});
    if (deadline.passed()) return std::unexpected(Error{"request timed out"});
    auto started = start(pool_, hop, deadline, request.stop, false);
    if (!started && started.error().stale_connection && !request.stop.stop_requested())
      started = start(pool_, hop, deadline, request.stop, true);
    if (!started) return std::unexpected(started.error().error);
    auto& t = **started;

    const long s = t.status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    char* location = nullptr;
    if (!redirect || curl_easy_getinfo(t.handle.easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr)
      return Response(std::move(*started));

    const std::string next = location;
    if (redirects >= MAX_REDIRECTS) return std::unexpected(Error{"too many redirects"});
    const std::string next_origin = origin_of(next);
    const bool plain = next_origin.starts_with("http://");
    if (next_origin.empty() || (!plain && !next_origin.starts_with("https://")))
      return std::unexpected(Error{"redirect to an unsupported location"});
    const bool body_dropped = s == 303 || ((s == 301 || s == 302) && hop.method == "POST");
    if (next_origin != first_origin) {
      if (bearer)
        return std::unexpected(Error{"refused to follow a redirect to another origin with a bearer token"});
      // A body sent again is a credential of its own as often as not (a refresh token, an authorization
      // code and its verifier), and the server's Location must not choose who receives it.
      if (hop.body && !body_dropped)
        return std::unexpected(Error{"refused to follow a redirect to another origin with a request body"});
      drop_headers(hop.headers, {"Authorization", "Cookie", "Proxy-Authorization"});
    }

    // Drain the redirect's own body so its connection can serve the next hop.
    if (!t.done) {
      t.mode = Response::Transfer::Mode::Discard;
      curl_easy_pause(t.handle.easy, CURLPAUSE_CONT);
      t.drive([] { return false; });
    }
    if (body_dropped) {
      if (hop.method != "HEAD") hop.method = "GET";
      hop.body.reset();
      drop_headers(hop.headers, {"Content-Type", "Content-Length"});
    }
    hop.url = next;
  }
}

Client shared_client() {
  static Client client = [] {
    // Without libcurl there is no pool; send() reports the missing library instead.
    if (!curl_library::load()) return Client(nullptr);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      std::fputs("fatal: cannot initialise the HTTP library\n", stderr);
      std::abort();
    }
    // Lives until the process ends: handles may be in use on any thread until then.
    auto* pool = new Client::Pool();
    pool->share = curl_share_init();
    if (pool->share == nullptr) {
      std::fputs("fatal: cannot initialise the HTTP library\n", stderr);
      std::abort();
    }
    // Only name lookups and TLS sessions are shared; connections stay with their handle.
    curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool);
    curl_share_setopt(
        pool->share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
          static_cast<Client::Pool*>(user)->share_locks[data].lock();
        });
    curl_share_setopt(
        pool->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
          static_cast<Client::Pool*>(user)->share_locks[data].unlock();
        });
    return Client(std::shared_ptr<Client::Pool>(pool, [](Client::Pool*) {}));
  }();
  return client;
}

std::expected<std::string, Error> limited_bytes(Response reply, std::uint64_t cap) {
  auto& t = *reply.transfer_;
  if (t.declared && !t.no_body && *t.declared > cap)
    return std::unexpected(
        Error{fmt::format("response body too large ({} bytes; max {})", *t.declared, cap)});
  if (t.done) {
    // Finished before any body byte arrived: the body is empty.
    if (t.result != CURLE_OK) return std::unexpected(Error{fmt::format("read body: {}", t.error_text())});
    return std::string();
  }
  t.mode = Response::Transfer::Mode::Read;
  t.cap = cap;
  curl_easy_pause(t.handle.easy, CURLPAUSE_CONT);
  t.drive([] { return false; });
  if (t.over_cap)
    return std::unexpected(Error{fmt::format("response body too large (>{} bytes; max {})", cap, cap)});
  if (t.result != CURLE_OK) return std::unexpected(Error{fmt::format("read body: {}", t.error_text())});
  std::string body = std::move(t.buffer);
  t.release();
  return body;
}

std::expected<std::string, Error> limited_text(Response reply) {
  auto bytes = limited_bytes(std::move(reply), TEXT_CAP);
  if (!bytes) return bytes;
  if (auto problem = utf8_problem(*bytes))
    return std::unexpected(Error{fmt::format("body is not utf-8: {}", *problem)});
  return bytes;
}

std::string safe_preview(std::string_view s, std::size_t n) {
  if (text::char_count(s) <= n) return std::string(s);
  return text::first_chars(s, n) + "…";
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i] == '\r' || text[i] == '\n' ? ' ' : text[i]);
  }
  return text::escaped(out);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  const auto encode = [&](std::string_view s) {
    for (const unsigned char c : s) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
      }
    }
  };
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    encode(name);
    out.push_back('=');
    encode(value);
  }
  return out;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace quillory::http_util
