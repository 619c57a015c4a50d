#include "testing/fake_cloud.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/crypto.h"
#include "cloud/http_util.h"

namespace quillory::fake_cloud {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string random_hex(std::size_t n) {
  auto bytes = crypto::random_bytes(n);
  if (!bytes) {
    std::fprintf(stderr, "fake_cloud: %s\n", bytes.error().text.c_str());
    std::abort();
  }
  return crypto::hex_encode(*bytes);
}

std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    auto end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      const std::string key(pair.substr(0, eq));
      const std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
      out.emplace_back(httplib::detail::decode_url(key, true), httplib::detail::decode_url(value, true));
    }
    start = end + 1;
  }
  return out;
}

std::string encode_form(const std::vector<std::pair<std::string, std::string>>& fields) {
  return http_util::form_encode(fields);
}

std::string LoggedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

std::vector<std::pair<std::string, std::string>> LoggedRequest::query() const {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  return decode_form(std::string_view(target).substr(q + 1));
}

std::vector<std::pair<std::string, std::string>> LoggedRequest::form() const {
  return decode_form(body);
}

namespace {

// A fixed port is the machine's, not one test run's: a stand-in on one first waits for a lock named after
// the port, which every stand-in on that port takes, whichever build and test run it belongs to. The lock
// is a file, not the port itself, since nothing waits for a port to be free. Each stand-in's lock, by
// stand-in, until it goes.
std::mutex port_locks_mu;
std::map<const FakeCloud*, int> port_locks;

// -1 when the lock file cannot be opened: the bind still tells a taken port.
int lock_fixed_port(int port) {
  const auto path =
      std::filesystem::temp_directory_path() / ("quillory-test-port-" + std::to_string(port) + ".lock");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  return fd;
}

}  // namespace

FakeCloud::FakeCloud(int port, Connections connections) {
  if (port != 0) {
    const int lock = lock_fixed_port(port);
    std::lock_guard guard(port_locks_mu);
    port_locks[this] = lock;
  }
  // One request per connection: stop() waits for open connections, and clients keep theirs open. (A short
  // keep-alive time would not do: it also limits the wait for a new connection's first request.)
  server_.set_keep_alive_max_count(connections == Connections::kept_alive ? 100'000 : 1);
  // A reply leaves in two writes (head, then body): on a kept-alive connection, Nagle's algorithm holds
  // the body until the client's delayed acknowledgement of the head, 40 ms later.
  if (connections == Connections::kept_alive) server_.set_tcp_nodelay(true);
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Patch(".*", handler);
  server_.Delete(".*", handler);
  server_.Options(".*", handler);
  // The downloads' catch-all first: the newest matching route wins, so every other route beats it.
  install_download_routes();
  install_runtime_routes();
  install_mcp_routes();
  install_oauth_routes();

  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else if (server_.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0) {
    std::fprintf(stderr, "fake_cloud: cannot bind 127.0.0.1:%d\n", port);
    std::abort();
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only works once the server runs.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCloud::~FakeCloud() {
  {
    std::lock_guard lock(oauth_mu_);
    stopping_ = true;
  }
  token_release_.notify_all();
  server_.stop();
  thread_.join();
  std::lock_guard guard(port_locks_mu);
  if (auto held = port_locks.find(this); held != port_locks.end()) {
    if (held->second >= 0) ::close(held->second);
    port_locks.erase(held);
  }
}

std::string FakeCloud::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeCloud::route(std::string method, std::string path_pattern, Handler handler) {
  std::regex regex(path_pattern);
  std::lock_guard lock(routes_mu_);
  routes_.push_back({std::move(method), std::move(path_pattern), std::move(regex), std::move(handler)});
}

void FakeCloud::dispatch(const httplib::Request& req, httplib::Response& res) {
  LoggedRequest entry{req.method,     req.path, req.target, {}, req.body, 0, std::chrono::steady_clock::now(),
                      req.remote_port};
  for (const auto& [k, v] : req.headers) entry.headers.emplace_back(k, v);
  {
    std::lock_guard lock(log_mu_);
    arrivals_.emplace_back(req.method, req.path);
  }
  log_cv_.notify_all();

  std::optional<Handler> handler;
  httplib::Request matched = req;
  {
    std::lock_guard lock(routes_mu_);
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == method && std::regex_match(matched.path, matched.matches, it->regex)) {
        handler = it->handler;
        break;
      }
    }
  }
  if (handler) {
    (*handler)(matched, res);
    if (res.status == -1) res.status = 200;
  } else {
    res.status = 404;
    res.set_content(R"({"error":"not_found"})", "application/json");
  }

  entry.status = res.status;
  {
    std::lock_guard lock(log_mu_);
    log_.push_back(std::move(entry));
  }
  log_cv_.notify_all();
}

std::vector<LoggedRequest> FakeCloud::requests() const {
  std::lock_guard lock(log_mu_);
  return log_;
}

std::vector<LoggedRequest> FakeCloud::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(log_mu_);
  std::vector<LoggedRequest> out;
  for (const auto& r : log_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

void FakeCloud::clear_log() {
  std::lock_guard lock(log_mu_);
  log_.clear();
  arrivals_.clear();
}

bool FakeCloud::wait_for_requests(std::string_view method, std::string_view path, std::size_t count,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(log_mu_);
  return log_cv_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const LoggedRequest& r) {
             return r.method == method && r.path == path;
           })) >= count;
  });
}

bool FakeCloud::wait_for_arrivals(std::string_view method, std::string_view path, std::size_t count,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(log_mu_);
  return log_cv_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(arrivals_.begin(), arrivals_.end(), [&](const auto& a) {
             return a.first == method && a.second == path;
           })) >= count;
  });
}

}  // namespace quillory::fake_cloud
