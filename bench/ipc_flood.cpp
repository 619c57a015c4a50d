// The local floods bench/ipc_health.sh raises against `serve`, and the fresh requests it times meanwhile.
// A flood comes from a process without the token that keeps its connections open and opens another as
// soon as the service closes one, until its standard input closes:
//
//   ipc_flood flood PORT SHAPE CONNECTIONS
//
// SHAPE is silent (connects, sends nothing), slow-head (a head a line every 50 ms), refused (a refused
// head announcing a body, and the peer stays), pipelined (health probes sent on and on, no reply read),
// half-closed (a probe, then the sending side shut), churn (a probe, then a close at once), slow-body (a
// refused head whose body comes a byte every 50 ms) or mixed (each connection one of those in turn).
//
//   ipc_flood probe PORT TOKEN COUNT
//
// sends COUNT fresh GET /health and COUNT fresh GET /status with the token, one at a time, each on a
// connection of its own, and prints "health <median ms> <slowest ms> status <median ms> <slowest ms>
// unanswered <n>"; `ipc_flood quit PORT TOKEN` sends one POST /quit and prints its milliseconds.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connect_to(int port, bool blocking, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_now(int fd, const std::string& text) {
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

const std::string PROBE = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::vector<std::string> SHAPES = {"silent",      "slow-head", "refused",  "pipelined",
                                         "half-closed", "churn",     "slow-body"};

struct Slot {
  int fd = -1;
  std::string shape;
};

// What a slot's connection sends when it is made, and at every round after.
void opened(Slot& slot, int port) {
  const std::string& shape = slot.shape;
  slot.fd = connect_to(port, false, shape == "pipelined" ? 2048 : 0);
  if (slot.fd < 0) return;
  pollfd made{slot.fd, POLLOUT, 0};
  if (shape == "silent" || ::poll(&made, 1, 100) != 1) return;
  if (shape == "slow-head") send_now(slot.fd, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  if (shape == "refused")
    send_now(slot.fd, "POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{");
  if (shape == "slow-body")
    send_now(slot.fd, "POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n");
  if (shape == "half-closed" || shape == "churn") send_now(slot.fd, PROBE);
  if (shape == "half-closed") ::shutdown(slot.fd, SHUT_WR);
  if (shape == "churn") {
    ::close(slot.fd);
    slot.fd = -1;
  }
}

void each_round(Slot& slot, const std::string& burst) {
  if (slot.shape == "slow-head") send_now(slot.fd, "X-A: b\r\n");
  if (slot.shape == "slow-body") send_now(slot.fd, "x");
  if (slot.shape == "pipelined") send_now(slot.fd, burst);
}

bool stdin_closed() {
  pollfd in{0, POLLIN, 0};
  return ::poll(&in, 1, 0) == 1;
}

int flood(int port, const std::string& shape, int count) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += PROBE;
  std::vector<Slot> slots(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < slots.size(); ++i)
    slots[i].shape = shape == "mixed" ? SHAPES[i % SHAPES.size()] : shape;
  auto last_round = Clock::now();
  while (!stdin_closed()) {
    const bool round = Clock::now() - last_round >= 50ms;
    if (round) last_round = Clock::now();
    for (auto& slot : slots) {
      if (slot.fd >= 0) {
        char byte;
        const ssize_t n = ::recv(slot.fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        // Replies a shape reads are read away; a pipeline's are never read.
        if (n > 0 && slot.shape != "pipelined") {
          char sink[4096];
          (void)::recv(slot.fd, sink, sizeof sink, MSG_DONTWAIT);
        }
        // A pipeline never reads, so the end of its connection waits behind the replies: it is seen as
        // the peer's hang-up instead, and the slot opens another as an attacker would.
        pollfd ended{slot.fd, POLLRDHUP, 0};
        const bool hung_up = slot.shape == "pipelined" && ::poll(&ended, 1, 0) == 1 &&
                             (ended.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (hung_up || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
          ::close(slot.fd);
          slot.fd = -1;
        } else if (round) {
          each_round(slot, burst);
        }
      }
      if (slot.fd < 0) opened(slot, port);
    }
    std::this_thread::sleep_for(1ms);
  }
  for (auto& slot : slots)
    if (slot.fd >= 0) ::close(slot.fd);
  return 0;
}

// Milliseconds until one whole reply came on a fresh connection; negative when none came within 30 s.
double timed(int port, const std::string& request) {
  const auto start = Clock::now();
  const int fd = connect_to(port, true);
  if (fd < 0) return -1;
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buffer[4096];
  bool whole = false;
  while (!whole) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
    const auto end = got.find("\r\n\r\n");
    const auto length = got.find("Content-Length: ");
    whole = end != std::string::npos && length != std::string::npos &&
            got.size() >= end + 4 + std::stoul(got.substr(length + 16));
  }
  ::close(fd);
  if (!whole || !got.starts_with("HTTP/1.1 200")) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string summary(std::vector<double> ms) {
  if (ms.empty()) return "- -";
  std::sort(ms.begin(), ms.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f", ms[ms.size() / 2], ms.back());
  return text;
}

int probe(int port, const std::string& token, int count) {
  const std::string status =
      "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nx-quillory-ipc-token: " + token + "\r\n\r\n";
  std::vector<double> health_ms, status_ms;
  int unanswered = 0;
  for (int i = 0; i < count; ++i) {
    for (auto [request, into] : {std::pair{&PROBE, &health_ms}, std::pair{&status, &status_ms}}) {
      const double ms = timed(port, *request);
      if (ms < 0)
        ++unanswered;
      else
        into->push_back(ms);
      std::this_thread::sleep_for(20ms);
    }
  }
  std::printf("health %s status %s unanswered %d\n", summary(health_ms).c_str(), summary(status_ms).c_str(),
              unanswered);
  return 0;
}

int quit(int port, const std::string& token) {
  const double ms = timed(
      port, "POST /quit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nx-quillory-ipc-token: " + token +
                "\r\n\r\n");
  if (ms < 0)
    std::printf("-\n");
  else
    std::printf("%.1f\n", ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "flood") return flood(std::stoi(args[1]), args[2], std::stoi(args[3]));
  if (args.size() == 4 && args[0] == "probe") return probe(std::stoi(args[1]), args[2], std::stoi(args[3]));
  if (args.size() == 3 && args[0] == "quit") return quit(std::stoi(args[1]), args[2]);
  std::fprintf(stderr,
               "usage: ipc_flood flood PORT SHAPE CONNECTIONS | probe PORT TOKEN COUNT | quit PORT TOKEN\n");
  return 2;
}
