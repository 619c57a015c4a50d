// The service frame: its address, binding, the guard, the error replies and the route table.
#include "service/ipc.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "cloud/http_util.h"
#include "service/actions.h"
#include "service/agent_routes.h"
#include "service/ipc_transport.h"
#include "service/profile_routes.h"
#include "service/scan_routes.h"
#include "state/daemon.h"

namespace quillory::ipc {
namespace {

constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";
// The scheme the desktop window's page is served under.
constexpr std::string_view PAGE_SCHEME_PREFIX = "quillory://";

// Holds for empty text as well, since all_of over nothing is true, so callers test for emptiness
// themselves. A tab and bytes 32 to 126 pass; 127 and the bytes of a non-ASCII UTF-8 character
// fail.
bool tab_or_visible(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, and a plain char above 127 can
  // be negative, hence the cast on the way in.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps an absent header apart from one that is present but empty: get_header_value alone returns
// an empty string for both. With repeated headers the first one counts.
std::optional<std::string> first_header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

// Host and port of "host:port", "[v6]:port"; the brackets stay on the host.
struct HostPort {
  std::string host;
  // Kept as text and not checked here: it may be empty or no number, and getaddrinfo in
  // bind_listener decides whether it is usable.
  std::string port;
};
std::optional<HostPort> split_host_port(std::string_view addr) {
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    // The size test has to come before the index: for "[::1]" the bracket is the last character
    // and nothing follows it. A port part is required, so that text is refused.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return std::nullopt;
    return HostPort{std::string(addr.substr(0, close + 1)), std::string(addr.substr(close + 2))};
  }
  const auto colon = addr.rfind(':');
  // Without brackets a second colon is ambiguous: "::1:80" could be an address alone or an address
  // and a port. Comparing the first colon with the last refuses it, while "localhost:80" has one
  // colon and passes.
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::nullopt;
  return HostPort{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

std::string strip_brackets(std::string_view host) {
  // The length test also keeps front() and back() off an empty view. getaddrinfo wants a numeric
  // IPv6 address bare, "::1" rather than "[::1]".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// Expects an IPv4 or IPv6 address: whatever is not AF_INET is read as IPv6. The text matches what
// split_host_port accepts, brackets included.
std::string socket_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    // Ports are stored in network byte order. 17321 is 0x43A9, and without ntohs a little-endian
    // machine would print 43331.
    return fmt::format("{}:{}", text, ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  return fmt::format("[{}]:{}", text, ntohs(v6->sin6_port));
}

bool loopback_socket(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    // The whole 127 block counts, not just 127.0.0.1. In host order that address is 0x7F000001,
    // and shifting it right by 24 bits leaves 127.
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

struct OriginParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 in brackets; only for http and https
};

// The scheme of a URL and, for http and https, its host: just enough of URL parsing to judge an Origin.
// Nothing when the text is no URL of its scheme.
std::optional<OriginParts> origin_parts(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return std::nullopt;
  OriginParts parts{lower(scheme), {}};
  // Other schemes return with an empty host; the caller must look at the scheme before it reads
  // the host.
  if (parts.scheme != "http" && parts.scheme != "https") return parts;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // The authority ends at the path, query or fragment, or at the end of the text when there is
  // none: "//localhost:3000/x" leaves "localhost:3000".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information precedes the host, so the cut is at the last '@'. For "localhost@other:80"
  // the host is "other"; reading from the front would take it for localhost.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    // After the closing bracket only a port may follow; "[::1]x" is refused rather than cut down
    // to "[::1]".
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    const auto port_colon = authority.find(':');
    // An unbracketed IPv6 address such as "::1" has its first colon at 0, which gives an empty
    // host and is refused below.
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
  }
  // A '%' is refused instead of decoded, so the host compared later is the host as written.
  if (host.empty() || host.find_first_of(" <>\\^|%") != std::string_view::npos) return std::nullopt;
  // An empty port passes, as in "localhost:". The digits are checked for form alone; the port is
  // then dropped, since the Origin decision does not use it.
  if (!std::all_of(port.begin(), port.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  parts.host = lower(host);
  return parts;
}

// A plain holder: its destruction does not close fd. Whoever has it must close the descriptor or
// hand it on.
struct Bound {
  int fd = -1;
  // The address read back from the socket, with the real port when port 0 was asked for.
  std::string addr;
};

// Binds with SO_REUSEADDR alone: SO_REUSEPORT would let another process of this user bind the same port
// and take a share of the requests, tokens included.
std::expected<Bound, std::string> bind_listener(std::string_view addr) {
  auto parts = split_host_port(addr);
  if (!parts) return std::unexpected(fmt::format("bind {}: invalid socket address syntax", addr));
  const std::string host = strip_brackets(parts->host);
  addrinfo hints{};
  // A name may resolve to both IPv4 and IPv6 addresses; the loop below takes the first one that
  // binds and listens.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), parts->port.c_str(), &hints, &found); rc != 0)
    return std::unexpected(fmt::format("bind {}: {}", addr, ::gai_strerror(rc)));
  std::string last_error = "no address to bind";
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // SOCK_CLOEXEC keeps the listening socket out of programs this process executes; a child that
    // inherited it would hold the port after the service had stopped.
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = std::generic_category().message(errno);
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Leaving the loop here keeps fd open, and a non-negative fd after the loop is what marks
    // success.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
    // errno is turned into text before close, which may overwrite it.
    last_error = std::generic_category().message(errno);
    ::close(fd);
    // Without this reset, a failure on the last candidate would leave the number of a closed
    // descriptor and look like success below.
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return std::unexpected(fmt::format("bind {}: {}", addr, last_error));
  // The socket is asked for its own address because the requested text does not settle it: a name
  // can resolve to something other than loopback, and port 0 becomes a port the kernel picks.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    const std::string error = std::generic_category().message(errno);
    ::close(fd);
    return std::unexpected(fmt::format("local_addr: {}", error));
  }
  const std::string bound = socket_text(local);
  if (!loopback_socket(local)) {
    ::close(fd);
    return std::unexpected(fmt::format("ipc must bind loopback, got {}", bound));
  }
  return Bound{fd, bound};
}

// Linux keeps the path of the running program behind this link. A failed read gives an empty
// string, which Hooks::exe takes as unknown.
std::string running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

// Whether the request presents the service's token: what the guard lets through, and what makes its
// connection one that is shed last.
bool carries_token(const httplib::Request& req, std::string_view token) {
  // Both the guard and the router's trusted test come through here, so they cannot disagree about
  // the same request.
  const auto presented = extract_ipc_token(req);
  return presented && constant_time_eq(*presented, token);
}

}  // namespace

std::string resolve_addr() {
  const char* value = std::getenv("QUILLORY_DESKTOP_IPC_ADDR");
  // Unset is ruled out before the pointer is read as text.
  if (value == nullptr || !text::is_valid_utf8(value)) return std::string(DEFAULT_ADDR);
  auto trimmed = text::trim(value);
  return trimmed.empty() ? std::string(DEFAULT_ADDR) : std::string(trimmed);
}

// ---- server ----

Server::Server(std::string bound, std::shared_ptr<Transport> transport)
    : bound_(std::move(bound)), transport_(std::move(transport)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::string Server::url() const {
  return "http://" + bound_;
}

bool Server::shutdown(std::optional<std::chrono::milliseconds> limit) {
  // A moved-from Server has no transport left; there is nothing to stop, so it reports success.
  return transport_ ? transport_->shutdown(limit) : true;
}

// Binding comes first, so an address already in use is reported before the token is touched. Until
// Transport::start is called the socket belongs to this function, and an early return after a
// successful bind must go through fail to close it.
std::expected<Server, std::string> start(std::string_view addr, Hooks hooks, const Limits& limits) {
  const std::string address = addr.empty() ? std::string("127.0.0.1:0") : std::string(addr);
  auto bound = bind_listener(address);
  if (!bound) return std::unexpected(bound.error());
  const auto fail = [&](std::string text) {
    ::close(bound->fd);
    return std::unexpected(std::move(text));
  };

  // Defaults are filled in before the hooks move into the shared state, which the routes then see
  // as const.
  if (!hooks.open_at_login) hooks.open_at_login = platform::default_open_at_login();
  if (hooks.exe.empty()) hooks.exe = running_executable();
  // 999 ms becomes 45 s, as do zero and negative values; exactly 1 s is kept.
  if (hooks.heartbeat_stale < std::chrono::seconds(1)) hooks.heartbeat_stale = std::chrono::seconds(45);

  auto token = config::ensure_ipc_token();
  if (!token) return fail("ipc token: " + token.error().text());

  // The router's functions each hold this pointer, so the state lives as long as they do. It is
  // complete before Transport::start, and request threads read it without a lock.
  auto state = std::make_shared<AppState>();
  state->hooks = std::move(hooks);
  state->token = std::move(*token);
  // Taken from the requested address, not the bound one: "localhost:0" binds to a numeric address,
  // but a browser pointed at that name sends "localhost" in Host.
  state->listen_host = split_host_port(address) ? split_host_port(address)->host : std::string();

  auto router = std::make_unique<Router>();
  install_routes(*router, state);
  // What the guard refuses, the health probe it lets anyone send and a quit are answered at once; only
  // other requests with the token have their bodies read and wait for a request thread. A quit must never
  // queue behind route work (sign-ins waiting minutes for the browser): its reply needs nothing but the
  // token, and the stop it begins ends that work.
  router->at_once = [](const httplib::Request& req) {
    // Any method on /health counts, because the guard answers the wrong ones itself. A quit counts
    // only as POST, the method its route is registered for.
    return req.path == "/health" || (req.method == "POST" && req.path == "/quit");
  };
  router->trusted = [state](const httplib::Request& req) { return carries_token(req, state->token); };
  // The transport owns the listening socket from here on, whether it starts or not.
  auto transport = Transport::start(bound->fd, std::move(router), limits);
  // fail is not used here: the descriptor is no longer this function's, and a second close could
  // hit a number since given to something else.
  if (!transport) return std::unexpected(transport.error());
  return Server(bound->addr, std::move(*transport));
}

// ---- guard ----

bool is_loopback_ip(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(ip);
  in_addr v4{};
  // inet_pton takes only the full dotted form, so "127.1" is not recognised as an address.
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::optional<std::string> extract_ipc_token(const httplib::Request& req) {
  if (auto custom = first_header(req, std::string(TOKEN_HEADER).c_str()); custom && tab_or_visible(*custom)) {
    auto trimmed = text::trim(*custom);
    // A usable value here settles the matter even if it is wrong: Authorization is consulted only
    // when this header is absent, blank or has characters outside the allowed set.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  auto authorization = first_header(req, "Authorization");
  if (!authorization || !tab_or_visible(*authorization)) return std::nullopt;
  auto trimmed = text::trim(*authorization);
  // "Bearer " is 7 characters long. The text is already trimmed, so a scheme with no token has
  // shrunk to the 6 of "Bearer" and stops here. Other spellings such as "BEARER " are not taken.
  if (trimmed.size() < 7 || !(trimmed.starts_with("Bearer ") || trimmed.starts_with("bearer ")))
    return std::nullopt;
  auto token = text::trim(trimmed.substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

// An empty result means only that Origin gives no reason to refuse; the guard still asks for the
// token afterwards.
std::optional<std::string> reject_hostile_origin(const std::optional<std::string>& origin) {
  if (!origin || !tab_or_visible(*origin)) return std::nullopt;
  const std::string_view value = text::trim(*origin);
  if (value.empty()) return std::nullopt;
  // Browsers send the word null for pages without an origin of their own, such as sandboxed
  // frames.
  if (value.size() == 4 && lower(value) == "null") return std::nullopt;
  if (value.size() >= 8 && (value.starts_with("asset://") || value.starts_with(PAGE_SCHEME_PREFIX)))
    return std::nullopt;

  auto parsed = origin_parts(value);
  if (!parsed) return std::string("forbidden: unparseable Origin");
  if (parsed->scheme != "http" && parsed->scheme != "https") return std::nullopt;
  const std::string& host = parsed->host;
  // The port plays no part, so a page on localhost:3000 passes. The host must match in full:
  // "localhost.example" does not.
  if (host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]") return std::nullopt;
  return std::string("forbidden: cross-origin browser request");
}

std::optional<std::string> reject_unexpected_host(const std::optional<std::string>& host,
                                                  std::string_view listen_host) {
  if (!host) return std::nullopt;
  std::string_view value = text::trim(*host);
  std::string name;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    // Without a closing bracket the name stays empty, which is refused below.
    if (close != std::string_view::npos) name = lower(value.substr(0, close + 1));
  } else {
    // "localhost:17321" gives "localhost". An IPv6 address without brackets is cut at its first
    // colon and does not match.
    name = lower(value.substr(0, value.find(':')));
  }
  in_addr v4{};
  const bool loopback_v4 = ::inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
  // The test for an empty name matters when listen_host is empty too: a blank Host would otherwise
  // equal it and pass.
  if (!name.empty() && (loopback_v4 || name == "[::1]" || name == "localhost" || name == lower(listen_host)))
    return std::nullopt;
  return std::string("forbidden: unexpected Host");
}

bool constant_time_eq(std::string_view presented, std::string_view expected) {
  if (presented.empty() || presented.size() != expected.size()) return false;
  // Gathers the differing bits of each byte pair without stopping at the first mismatch, so the
  // time taken does not tell how many leading bytes were right. "abc" against "abd" gives 0x63 ^
  // 0x64 = 0x07, which is not zero, so they differ.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < presented.size(); ++i)
    diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  return diff == 0;
}

// Handled means the reply in res is final; Unhandled lets the request go on to its route. The
// order matters: peer and Host are checked for everyone, then /health leaves, and only the rest
// need an acceptable Origin and the token.
httplib::Server::HandlerResponse ipc_guard_middleware(const AppState& state, const httplib::Request& req,
                                                      httplib::Response& res) {
  using Handled = httplib::Server::HandlerResponse;
  const auto refuse = [&](int status, std::string_view text) {
    reply_plain(res, status, text);
    // The request's body has not been read yet; on a connection kept open its bytes would stand
    // where the next request should begin. The header tells the client, the call below tells the
    // transport.
    res.set_header("Connection", "close");
    close_connection_after_reply();
    return Handled::Handled;
  };
  if (!is_loopback_ip(req.remote_addr)) return refuse(403, "forbidden: non-loopback peer");
  if (auto refused = reject_unexpected_host(first_header(req, "Host"), state.listen_host))
    return refuse(403, *refused);
  // Placed before the Origin and token checks so that a probe needs neither. Moving it below them
  // would turn probes without a token into 401 replies.
  if (req.path == "/health") {
    if (req.method == "GET" || req.method == "HEAD") return Handled::Unhandled;
    not_found(res, "not found");
    close_connection_after_reply();
    return Handled::Handled;
  }
  if (auto refused = reject_hostile_origin(first_header(req, "Origin"))) return refuse(403, *refused);
  // Last, so a request from a foreign page is told 403 whether or not its token is right.
  if (!carries_token(req, state.token)) return refuse(401, "unauthorized: missing or invalid ipc token");
  return Handled::Unhandled;
}

// ---- replies ----

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(json::to_wire(body), "application/json");
}

// nlohmann::json sorts object keys, so a reply whose key order matters has to stay an ordered_json
// up to this dump.
void reply_ordered_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  // Compact output with non-ASCII text left as UTF-8. The replace handler puts U+FFFD in place of
  // invalid bytes; the default handler would throw.
  res.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                  "application/json");
}

void reply_error(httplib::Response& res, int status, std::string_view message) {
  reply_json(res, status, nlohmann::json{{"error", std::string(message)}});
}

void bad_request(httplib::Response& res, std::string_view message) {
  reply_error(res, 400, message);
}
void not_found(httplib::Response& res, std::string_view message) {
  reply_error(res, 404, message);
}
void server_error(httplib::Response& res, std::string_view message) {
  reply_error(res, 500, message);
}

void reply_plain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  // httplib takes the content type as a C string, so the view is copied into a terminated string
  // first.
  res.set_content(std::string(text), std::string(PLAIN_TEXT).c_str());
}

// ---- shared by the routes ----

discover::Options discover_opts_for(const Hooks& hooks) {
  // Loaded on each call rather than kept in AppState. If loading fails, an empty State stands in,
  // so discovery goes on with the hooks' options instead of failing the request.
  auto state = config::load();
  return actions::discover_opts_merged(hooks, state ? *state : config::State{});
}

std::vector<std::string> ready_harness_ids(const Hooks& hooks) {
  std::vector<std::string> ids;
  // Probes anew on each call and keeps no result, so the cost of a probe falls on each caller.
  for (const auto& agent : discover::probe_with(discover_opts_for(hooks)))
    if (agent.ready) ids.push_back(agent.id);
  return ids;
}

// ---- routes of the frame ----

void handle_health(const AppState&, const httplib::Request&, httplib::Response& res) {
  // Probes come by the thousand a second: the same reply, written out once.
  static const std::string ok = json::to_wire(nlohmann::json{{"ok", true}});
  res.status = 200;
  res.set_content(ok, "application/json");
}

void handle_quit(const AppState& state, const httplib::Request&, httplib::Response& res) {
  // The hook is copied into the thread, which therefore does not depend on AppState still existing
  // while the process shuts down. Without a hook the reply is the same.
  if (auto quit = state.hooks.on_quit) {
    // Served on an I/O thread, and the desktop's quit blocks for seconds and then ends the process: the
    // hook has a thread of its own, and the reply goes out first.
    std::thread([quit] {
      // An exception that leaves a thread's function ends the process through std::terminate, so
      // whatever the hook throws stops here.
      try {
        quit();
      } catch (...) {
      }
    }).detach();
  }
  // Says that the quit was received, not that it is done.
  reply_json(res, 200, nlohmann::json{{"ok", true}});
}

// Adapts a plain function to httplib's handler type. The returned handler owns a share of the
// state, so the reference it passes on stays valid for as long as the handler exists.
httplib::Server::Handler bind_route(std::shared_ptr<const AppState> state, RouteHandler handler) {
  return [state = std::move(state), handler](const httplib::Request& req, httplib::Response& res) {
    handler(*state, req, res);
  };
}

void install_routes(Router& router, std::shared_ptr<const AppState> state) {
  // Captures state by reference, which is enough because bind is used only inside this function;
  // the handlers it returns hold copies of their own. The guard below outlives the call and
  // captures by value.
  const auto bind = [&state](RouteHandler handler) { return bind_route(state, handler); };
  router.guard = [state](const httplib::Request& req, httplib::Response& res) {
    return ipc_guard_middleware(*state, req, res);
  };
  // Failures without words of their own say what went wrong in the usual JSON shape.
  router.error_page = [](httplib::Response& res) {
    // A reply that already has a body, such as a guard refusal or a route's own error, is left as
    // it is.
    if (!res.body.empty()) return;
    if (res.status == 404) {
      reply_error(res, 404, "not found");
    } else if (res.status == 413) {
      reply_error(res, 413, "request body too large");
    } else if (res.status == 431) {
      reply_error(res, 431, "request head too large");
    } else {
      reply_error(res, res.status, http_util::reason_phrase(res.status));
    }
  };
  router.on_exception = [](httplib::Response& res, std::exception_ptr ep) {
    // Stays in place when there is no exception or when what was thrown is not a std::exception.
    std::string what = "handler failed";
    try {
      // An exception_ptr does not show its content; rethrowing it lets the catch clauses sort it
      // by type.
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    server_error(res, what);
  };

  // The paths /health and /quit are also written out in start's at_once test, and /health in the
  // guard. Renaming either here alone would lose it that treatment.
  router.Get("/health", bind(handle_health));
  router.Get("/status", bind(handle_status));
  router.Post("/open-at-login", bind(handle_open_at_login));
  router.Post("/install-cli", bind(handle_install_cli));
  router.Post("/start-worker", bind(handle_start_worker));
  router.Post("/login", bind(handle_login));
  router.Post("/register", bind(handle_register));
  router.Post("/retry", bind(handle_retry));
  router.Post("/quit", bind(handle_quit));
  // These installers need state as well, so it must not be moved from earlier in this function.
  install_agent_routes(router, state);
  install_profile_routes(router, state);
  install_scan_routes(router, state);
}

}  // namespace quillory::ipc
