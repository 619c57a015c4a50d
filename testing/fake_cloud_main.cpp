// fake_cloud: the stand-in cloud as a program, for black-box tests and the demo. Prints the port it
// serves on (one line) and serves on 127.0.0.1 until SIGINT or SIGTERM.
//
//   fake_cloud [--port N] [--downloads DIR] [--feed-delay MS]
//
// --downloads serves the files under DIR at their relative paths (feeds at downloads/desktop/feed-...json),
// read at each request, so a test may write them while the program runs. --feed-delay makes every feed
// answer wait MS milliseconds first. GET /_fake/state answers what
// the runtime API holds (runtimes, tasks with their progress and completion, agents) as JSON, so a
// black-box test can see what the system reported, and POST /_fake/tasks enqueues a task without a bearer.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/fake_cloud.h"

int main(int argc, char** argv) {
  const auto parse_port = [](const char* text, int& out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
    out = static_cast<int>(value);
    return true;
  };
  int port = 0;
  std::string downloads;
  int feed_delay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc && parse_port(argv[i + 1], port)) {
      ++i;
    } else if (std::strcmp(argv[i], "--downloads") == 0 && i + 1 < argc) {
      downloads = argv[++i];
    } else if (std::strcmp(argv[i], "--feed-delay") == 0 && i + 1 < argc &&
               parse_port(argv[i + 1], feed_delay_ms)) {
      ++i;
    } else {
      std::fprintf(stderr, "usage: fake_cloud [--port N] [--downloads DIR] [--feed-delay MS]\n");
      return 2;
    }
  }

  // Block the signals before any thread starts, so that every thread inherits the mask and sigwait
  // below is the only place they arrive.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  quillory::fake_cloud::FakeCloud cloud(port);
  if (!downloads.empty()) cloud.serve_directory(downloads);
  cloud.set_feed_delay(std::chrono::milliseconds(feed_delay_ms));
  cloud.route("GET", "/_fake/state", [&cloud](const httplib::Request&, httplib::Response& res) {
    res.set_content(to_json(cloud.runtime_records()).dump(), "application/json");
  });
  // Enqueues a task without a bearer, as the cloud's own users would: {"document_id", "prompt", more keys
  // sent with the task}. Answers {"task_id"}.
  cloud.route("POST", "/_fake/tasks", [&cloud](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("document_id") || !body["document_id"].is_string() ||
        !body.contains("prompt") || !body["prompt"].is_string()) {
      res.status = 400;
      res.set_content(R"({"error":"document_id and prompt (strings) are required"})", "application/json");
      return;
    }
    const std::string document_id = body["document_id"];
    const std::string prompt = body["prompt"];
    body.erase("document_id");
    body.erase("prompt");
    const std::string id = cloud.enqueue_task(document_id, prompt, std::move(body));
    res.status = 201;
    res.set_content(nlohmann::json{{"task_id", id}}.dump(), "application/json");
  });
  std::printf("%d\n", cloud.port());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
