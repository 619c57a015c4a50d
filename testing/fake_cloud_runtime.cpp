// The runtime API of the stand-in cloud: runtimes register and send presence heartbeats, tasks wait in one
// queue until a runtime claims them, and the claimed runtime reports start, progress and completion with
// the claim token it was given. Every route wants a live access token. The shared machinery of the
// default routes (forced replies, the bearer guard) lives here too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/datetime.h"
#include "testing/fake_cloud.h"

namespace quillory::fake_cloud {

namespace {

std::string now_text() {
  return datetime::format_rfc3339(datetime::now());
}

// The body as a JSON object; nullopt when it is not one.
std::optional<nlohmann::json> object_body(const httplib::Request& req) {
  try {
    auto body = nlohmann::json::parse(req.body);
    if (body.is_object()) return body;
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

// The string member `key`, or nullptr when it is missing or not a string.
const std::string* text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

template <class Tasks>
auto find_task(Tasks& tasks, std::string_view task_id) {
  return std::find_if(tasks.begin(), tasks.end(), [&](const auto& t) { return t.task_id == task_id; });
}

bool finished(const RuntimeRecords::Task& task) {
  return task.status == "completed" || task.status == "failed";
}

RuntimeRecords::Runtime new_runtime(std::string display_name, std::string hostname) {
  RuntimeRecords::Runtime r;
  r.runtime_id = "rt_" + random_hex(8);
  r.display_name = std::move(display_name);
  r.hostname = std::move(hostname);
  r.created_at = r.last_seen_at = now_text();
  return r;
}

nlohmann::json runtime_json(const RuntimeRecords::Runtime& r) {
  return {{"runtime_id", r.runtime_id},     {"display_name", r.display_name},
          {"hostname", r.hostname},         {"created_at", r.created_at},
          {"last_seen_at", r.last_seen_at}, {"session_requests", r.session_requests}};
}

// A task as the runtime API sends it; only the claim reply carries the claim's credentials.
nlohmann::json task_json(const RuntimeRecords::Task& t, bool with_credentials) {
  nlohmann::json j = t.fields;
  j["task_id"] = t.task_id;
  j["document_id"] = t.document_id;
  j["prompt"] = t.prompt;
  j["status"] = t.status;
  j["generation"] = t.generation;
  j["created_at"] = t.created_at;
  if (!t.runtime_id.empty()) j["runtime_id"] = t.runtime_id;
  if (with_credentials) {
    j["claim_token"] = t.claim_token;
    j["mcp_credential"] = t.mcp_credential;
  }
  if (!t.progress.empty()) j["progress"] = t.progress.back();
  if (!t.result.is_null()) j["result"] = t.result;
  if (finished(t)) j["outcome"] = t.status;
  if (!t.error_message.empty()) j["error_message"] = t.error_message;
  return j;
}

// Keys an enqueue request may set besides document_id and prompt.
constexpr const char* TASK_FIELDS[] = {"runtime_id",      "agent_id",  "kind",           "thread_id",
                                       "base_version_id", "selection", "selection_text", "chat_history"};

}  // namespace

nlohmann::json to_json(const RuntimeRecords& records) {
  nlohmann::json out = {{"runtimes", nlohmann::json::array()},
                        {"tasks", nlohmann::json::array()},
                        {"agents", records.agents},
                        {"deleted_agents", records.deleted_agents}};
  for (const auto& [id, r] : records.runtimes) {
    auto j = runtime_json(r);
    j["online"] = r.online;
    j["heartbeats"] = r.heartbeats;
    out["runtimes"].push_back(std::move(j));
  }
  for (const auto& t : records.tasks) {
    auto j = task_json(t, true);
    j["progress"] = t.progress;
    j["fields"] = t.fields;
    out["tasks"].push_back(std::move(j));
  }
  return out;
}

void FakeCloud::json_reply(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::string FakeCloud::bearer_of(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "bearer ";
  if (value.size() <= scheme.size()) return {};
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(value[i])) != scheme[i]) return {};
  return value.substr(scheme.size());
}

namespace {

// cpp-httplib does not hand its socket to a handler: the connection is found among the process's
// descriptors by its two ends. Shutting it down makes the server's reply fail and the connection close.
void close_connection_of(const httplib::Request& req) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || local.ss_family != AF_INET ||
        peer.ss_family != AF_INET)
      continue;
    const auto port = [](const sockaddr_storage& a) {
      return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    };
    if (port(local) == req.local_port && port(peer) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace

void FakeCloud::default_route(std::string method, std::string path_pattern, Guard guard, Handler handler) {
  route(std::move(method), std::move(path_pattern),
        [this, guard, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
          if (const auto delay = reply_delay(req); delay.count() > 0) std::this_thread::sleep_for(delay);
          if (serve_forced(req, res)) return;
          if (guard == Guard::AccessToken && !access_token_valid(bearer_of(req))) {
            res.set_header("WWW-Authenticate", "Bearer");
            return json_reply(res, 401, {{"error", "unauthorized"}});
          }
          handler(req, res);
          if (take_hang_up(req)) close_connection_of(req);
        });
}

void FakeCloud::set_reply_delay(std::string method, std::string path_pattern,
                                std::chrono::milliseconds delay) {
  std::lock_guard lock(api_mu_);
  std::erase_if(reply_delays_,
                [&](const ReplyDelay& d) { return d.method == method && d.pattern == path_pattern; });
  if (delay.count() <= 0) return;
  std::regex path(path_pattern);
  reply_delays_.push_back({std::move(method), std::move(path_pattern), std::move(path), delay});
}

std::chrono::milliseconds FakeCloud::reply_delay(const httplib::Request& req) const {
  std::lock_guard lock(api_mu_);
  for (const auto& d : reply_delays_)
    if (d.method == req.method && std::regex_match(req.path, d.path)) return d.delay;
  return std::chrono::milliseconds(0);
}

void FakeCloud::hang_up_after(std::string method, std::string path_pattern) {
  std::regex path(path_pattern);
  std::lock_guard lock(api_mu_);
  hang_ups_.emplace_back(std::move(method), std::move(path));
}

bool FakeCloud::take_hang_up(const httplib::Request& req) {
  std::lock_guard lock(api_mu_);
  const auto it = std::find_if(hang_ups_.begin(), hang_ups_.end(), [&](const auto& h) {
    return h.first == req.method && std::regex_match(req.path, h.second);
  });
  if (it == hang_ups_.end()) return false;
  hang_ups_.erase(it);
  return true;
}

void FakeCloud::force_reply(std::string method, std::string path_pattern, int status, std::string body,
                            std::string content_type) {
  std::regex path(path_pattern);
  std::lock_guard lock(api_mu_);
  forced_.push_back({std::move(method), std::move(path), status, std::move(body), std::move(content_type)});
}

bool FakeCloud::serve_forced(const httplib::Request& req, httplib::Response& res) {
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  std::lock_guard lock(api_mu_);
  const auto it = std::find_if(forced_.begin(), forced_.end(), [&](const ForcedReply& f) {
    return f.method == method && std::regex_match(req.path, f.path);
  });
  if (it == forced_.end()) return false;
  res.status = it->status;
  if (!it->body.empty()) res.set_content(it->body, it->content_type);
  forced_.erase(it);
  return true;
}

void FakeCloud::install_runtime_routes() {
  const auto add = [this](const char* method, const char* pattern, Handler handler) {
    default_route(method, pattern, Guard::AccessToken, std::move(handler));
  };
  add("POST", "/agent-runtime/v1/runtimes",
      [this](const auto& req, auto& res) { runtime_register(req, res); });
  add("POST", "/agent-runtime/v1/runtimes/([^/]+)/heartbeat",
      [this](const auto& req, auto& res) { runtime_heartbeat(req, res); });
  add("POST", "/agent-runtime/v1/tasks", [this](const auto& req, auto& res) { task_enqueue(req, res); });
  add("POST", "/agent-runtime/v1/tasks/claim", [this](const auto& req, auto& res) { task_claim(req, res); });
  add("POST", "/agent-runtime/v1/tasks/([^/]+)/(start|progress|complete)",
      [this](const auto& req, auto& res) { task_step(req, res, req.matches[2].str()); });
  add("DELETE", "/agent-runtime/v1/agents/([^/]+)",
      [this](const auto& req, auto& res) { agent_delete(req, res); });
}

std::string FakeCloud::enqueue_task(std::string document_id, std::string prompt, nlohmann::json fields) {
  RuntimeRecords::Task task;
  task.task_id = "task_" + random_hex(8);
  task.document_id = std::move(document_id);
  task.prompt = std::move(prompt);
  task.status = "queued";
  task.created_at = now_text();
  if (fields.is_object()) {
    if (const auto* runtime_id = text_member(fields, "runtime_id")) task.runtime_id = *runtime_id;
    fields.erase("runtime_id");
    task.fields = std::move(fields);
  }
  std::lock_guard lock(api_mu_);
  runtime_.tasks.push_back(task);
  return task.task_id;
}

std::string FakeCloud::add_runtime(std::string runtime_id, std::string display_name) {
  auto r = new_runtime(std::move(display_name), "test-host");
  if (!runtime_id.empty()) r.runtime_id = runtime_id;
  const std::string id = r.runtime_id;
  std::lock_guard lock(api_mu_);
  runtime_.runtimes[id] = std::move(r);
  return id;
}

bool FakeCloud::set_session_requests(std::string_view runtime_id, nlohmann::json requests) {
  std::lock_guard lock(api_mu_);
  const auto it = runtime_.runtimes.find(std::string(runtime_id));
  if (it == runtime_.runtimes.end()) return false;
  it->second.session_requests = std::move(requests);
  return true;
}

RuntimeRecords FakeCloud::runtime_records() const {
  std::lock_guard lock(api_mu_);
  return runtime_;
}

std::optional<RuntimeRecords::Task> FakeCloud::task(std::string_view task_id) const {
  std::lock_guard lock(api_mu_);
  const auto it = find_task(runtime_.tasks, task_id);
  if (it == runtime_.tasks.end()) return std::nullopt;
  return *it;
}

void FakeCloud::runtime_register(const httplib::Request& req, httplib::Response& res) {
  const auto body = object_body(req);
  const std::string* display_name = body ? text_member(*body, "display_name") : nullptr;
  const std::string* hostname = body ? text_member(*body, "hostname") : nullptr;
  if (!display_name || !hostname)
    return json_reply(res, 400, {{"error", "display_name and hostname are required"}});
  auto r = new_runtime(*display_name, *hostname);
  const nlohmann::json reply = runtime_json(r);
  {
    std::lock_guard lock(api_mu_);
    runtime_.runtimes[r.runtime_id] = std::move(r);
  }
  json_reply(res, 201, reply);
}

void FakeCloud::runtime_heartbeat(const httplib::Request& req, httplib::Response& res) {
  const auto body = object_body(req);
  if (!body) return json_reply(res, 400, {{"error", "body must be a JSON object"}});
  const auto going_offline = body->find("going_offline");
  if (going_offline != body->end() && !going_offline->is_boolean())
    return json_reply(res, 400, {{"error", "going_offline must be a boolean"}});
  for (const char* list : {"agents", "sessions", "provenance"}) {
    const auto it = body->find(list);
    if (it != body->end() && !it->is_array())
      return json_reply(res, 400, {{"error", std::string(list) + " must be an array"}});
  }
  const auto agents = body->find("agents");
  if (agents != body->end())
    for (const auto& agent : *agents)
      if (!agent.is_object() || !text_member(agent, "agent_id"))
        return json_reply(res, 400, {{"error", "every agent needs an agent_id"}});

  std::lock_guard lock(api_mu_);
  const auto it = runtime_.runtimes.find(req.matches[1].str());
  if (it == runtime_.runtimes.end()) return json_reply(res, 404, {{"error", "runtime not found"}});
  auto& r = it->second;
  ++r.heartbeats;
  r.last_seen_at = now_text();
  r.online = going_offline == body->end() || !going_offline->get<bool>();
  // Announcing agents adds or updates them; only a delete removes one.
  if (agents != body->end())
    for (const auto& agent : *agents) runtime_.agents[agent["agent_id"].get<std::string>()] = agent;
  json_reply(res, 200, runtime_json(r));
}

void FakeCloud::task_enqueue(const httplib::Request& req, httplib::Response& res) {
  const auto body = object_body(req);
  const std::string* document_id = body ? text_member(*body, "document_id") : nullptr;
  const std::string* prompt = body ? text_member(*body, "prompt") : nullptr;
  if (!document_id || document_id->empty() || !prompt)
    return json_reply(res, 400, {{"error", "document_id and prompt are required"}});
  nlohmann::json fields = nlohmann::json::object();
  for (const char* key : TASK_FIELDS)
    if (body->contains(key)) fields[key] = (*body)[key];
  const std::string id = enqueue_task(*document_id, *prompt, std::move(fields));
  std::lock_guard lock(api_mu_);
  json_reply(res, 201, task_json(*find_task(runtime_.tasks, id), false));
}

void FakeCloud::task_claim(const httplib::Request& req, httplib::Response& res) {
  const auto body = object_body(req);
  const std::string* runtime_id = body ? text_member(*body, "runtime_id") : nullptr;
  if (!runtime_id) return json_reply(res, 400, {{"error", "runtime_id is required"}});

  std::lock_guard lock(api_mu_);
  const auto runtime = runtime_.runtimes.find(*runtime_id);
  if (runtime == runtime_.runtimes.end()) return json_reply(res, 404, {{"error", "runtime not found"}});
  runtime->second.online = true;
  runtime->second.last_seen_at = now_text();
  const auto task = std::find_if(runtime_.tasks.begin(), runtime_.tasks.end(), [&](const auto& t) {
    return t.status == "queued" && (t.runtime_id.empty() || t.runtime_id == *runtime_id);
  });
  if (task == runtime_.tasks.end()) {
    res.status = 204;
    return;
  }
  task->status = "claimed";
  task->runtime_id = *runtime_id;
  ++task->generation;
  task->claim_token = "ct_" + random_hex(16);
  task->mcp_credential = "qy_task_" + random_hex(24);
  json_reply(res, 200, task_json(*task, true));
}

void FakeCloud::task_step(const httplib::Request& req, httplib::Response& res, std::string_view step) {
  const auto body = object_body(req);
  const std::string* claim_token = body ? text_member(*body, "claim_token") : nullptr;
  const std::string* runtime_id = body ? text_member(*body, "runtime_id") : nullptr;
  if (!claim_token || !runtime_id)
    return json_reply(res, 400, {{"error", "claim_token and runtime_id are required"}});

  std::lock_guard lock(api_mu_);
  const auto task = find_task(runtime_.tasks, req.matches[1].str());
  if (task == runtime_.tasks.end()) return json_reply(res, 404, {{"error", "task not found"}});
  if (task->status == "queued") return json_reply(res, 409, {{"error", "task is not claimed"}});
  if (*claim_token != task->claim_token)
    return json_reply(res, 409, {{"error", "claim token does not match"}});
  if (*runtime_id != task->runtime_id)
    return json_reply(res, 409, {{"error", "task is claimed by another runtime"}});
  if (finished(*task)) return json_reply(res, 409, {{"error", "task is already " + task->status}});

  if (step == "start") {
    if (task->status != "claimed") return json_reply(res, 409, {{"error", "task already started"}});
    task->status = "running";
  } else if (step == "progress") {
    const auto progress = body->find("progress");
    if (progress == body->end() || !progress->is_object())
      return json_reply(res, 400, {{"error", "progress must be an object"}});
    task->progress.push_back(*progress);
  } else {
    const std::string* status = text_member(*body, "status");
    if (!status || (*status != "completed" && *status != "failed"))
      return json_reply(res, 400, {{"error", "status must be completed or failed"}});
    const std::string* error_message = text_member(*body, "error_message");
    task->status = *status;
    task->result = body->value("result", nlohmann::json());
    task->error_message = error_message ? *error_message : std::string();
  }
  json_reply(res, 200, task_json(*task, false));
}

void FakeCloud::agent_delete(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1].str();
  std::lock_guard lock(api_mu_);
  if (runtime_.agents.erase(id) == 0) return json_reply(res, 404, {{"error", "agent not found"}});
  runtime_.deleted_agents.push_back(id);
  res.status = 204;
}

}  // namespace quillory::fake_cloud
