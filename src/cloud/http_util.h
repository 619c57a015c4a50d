// The process's one HTTP client and the only way a reply body is read. Every outgoing request goes through
// `shared_client()`, so all callers share one set of pooled connections and the same limits (10 s to
// connect, 60 s for a whole request including its body, counted in the time the process could act so
// that a process stopped meanwhile still takes its answer, idle connections dropped after 30 s,
// certificates always verified). Once a stop signal is ending the process, no request goes out. A reply body
// is only ever taken through `limited_bytes` or `limited_text`, which hold it under a byte cap while it
// arrives, so a hostile server cannot make the process hold more.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory::http_util {

struct Error {
  std::string text;  // one line
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<Header> headers{};
  std::optional<std::string> body{};  // sent as given; no Content-Type is added for it
  // Replaces the 60 s limit on the whole request, body included.
  std::optional<std::chrono::milliseconds> timeout{};
  // Cancels the request, also while its body is being read.
  std::stop_token stop{};
};

// A reply whose status and headers have arrived. Its body is still on the wire until a reader takes it;
// dropping an unread reply abandons the transfer.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  [[nodiscard]] int status() const;
  // Headers of the final reply, in the order received.
  [[nodiscard]] const std::vector<Header>& headers() const;
  // The first header of that name, compared without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The declared Content-Length, when there is one.
  [[nodiscard]] std::optional<std::uint64_t> content_length() const;
  // Where the reply came from after redirects.
  [[nodiscard]] const std::string& url() const;

  struct Transfer;

 private:
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
  friend class Client;
  friend std::expected<std::string, Error> limited_bytes(Response reply, std::uint64_t cap);
};

// A cheap handle; copies share one connection pool. Safe to use from any number of threads at once.
class Client {
 public:
  // Sends the request and waits for the reply's status and headers. Errors here are transport errors
  // (connection, TLS, time limit, a refused redirect, cancellation), worded by the HTTP library.
  //
  // Redirects are followed (at most 10), but a request that carries `Authorization: Bearer` only to the
  // same origin: the token must never reach another host, nor travel in plain text after https. Nor is a
  // request body sent again to another origin (307, 308). Other requests lose their Authorization and
  // Cookie headers when a redirect leaves the origin.
  //
  // Only a GET or HEAD is sent again by the client itself (once, on a new connection, when a kept-alive
  // connection closed without a reply). Any other request fails instead: the server may have carried it
  // out before it hung up, and only the caller knows whether sending it twice is safe.
  [[nodiscard]] std::expected<Response, Error> send(Request request) const;

  friend bool operator==(const Client&, const Client&) = default;

  struct Pool;

 private:
  explicit Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
  friend Client shared_client();
};

// The process-wide client, built on first use. A failure to set up the HTTP library ends the process;
// a missing libcurl is reported by each send() instead.
[[nodiscard]] Client shared_client();

inline constexpr std::uint64_t TEXT_CAP = 8'388'608;

// The whole body, failing as soon as the declared or received length passes the cap (a body of exactly
// the cap is accepted).
[[nodiscard]] std::expected<std::string, Error> limited_bytes(Response reply, std::uint64_t cap);
// limited_bytes with TEXT_CAP, then strict UTF-8.
[[nodiscard]] std::expected<std::string, Error> limited_text(Response reply);

// At most n characters (Unicode scalar values) of the text, followed by "…" when anything was cut.
[[nodiscard]] std::string safe_preview(std::string_view text, std::size_t n);

// The text with each line break (CR, LF or CR LF) turned into one space and the rest shown as
// text::escaped does: a server's words quoted in an error must not break its line or drive a terminal.
[[nodiscard]] std::string one_line(std::string_view text);

// application/x-www-form-urlencoded, fields in the given order: letters, digits and "*-._" as they are,
// the space as "+", every other byte as %XX.
[[nodiscard]] std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// The standard reason phrase of a status ("Not Found" for 404), empty for codes without one.
[[nodiscard]] std::string_view reason_phrase(int status);

}  // namespace quillory::http_util
