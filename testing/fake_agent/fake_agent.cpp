// fake_agent: a scripted ACP agent for tests and the demo. It speaks JSON-RPC lines on stdin/stdout like
// a harness's ACP entry, and misbehaves on request. Arguments are ignored ("--version" prints one line),
// so it can stand in for any harness program on PATH.
//
// Whole-run behaviour, from the environment:
//   FAKE_AGENT_SCENARIO  comma-separated flags:
//     ignore_sigterm      SIGTERM is ignored (by a spawned child too)
//     spawn_child         starts a child that keeps our stdio open and sleeps; its pid is in the
//                         initialize result's _meta.childPid
//     detach_child        starts a process that leaves us as a daemon does (a session of its own, forked
//                         twice), ignores the stop signals and sleeps; its pid is in _meta.detachedPid
//     never_answer        reads every request, answers none
//     stop_reading        never reads stdin at all (a writer to us eventually blocks)
//     stop_reading_after_session  stops reading stdin once it has answered session/new
//     flood_requests      on initialize: sends as many requests as the stdin pipe has pages, each
//                         named so that the client's "method not found" answer is exactly one page
//                         (the answers fill the pipe), then answers initialize and stops reading
//     close_stdout        closes stdout at once and then just waits
//     error               answers every request with the error -32603 "Internal error"
//     junk                prints junk lines (blank, not JSON, trailing text, stray ids) before each answer
//     bad_ids             answers with the id as a string and as a fraction, never as the integer
//     slow                waits FAKE_AGENT_DELAY_MS (default 300) before each answer
//     missing_session_id  session/new answers without a sessionId
//     env                 the initialize result's _meta.env holds our whole environment
//     exit_on_eof         the end of stdin ends us at once, even with an answer still to send (as real
//                         adapters do), so a client that closes our stdin early never gets its answer
//     notify_first        every answer is preceded by an `_auth/status_update` notification and one of
//                         a method nobody knows
//   FAKE_AGENT_EXIT_ON=<method>    exit(3) on receiving that request, without answering
//   FAKE_AGENT_LOG=<file>          every line received is appended to the file
//   FAKE_AGENT_PID_FILE=<file>     our process id is written to the file at start
//   FAKE_AGENT_CAPS      plain (default: HTTP MCP, no attestation) | trusted_wrapper | pinned_adapter |
//                        no_http
//   FAKE_AGENT_CONFIG    how session/set_config_option is answered: echo (default; an unknown value is an
//                        error) | ignore (echoes the old value) | drop (echoes the list without the option)
//                        | none (answers {}) | no_options (session/new offers no options)
//   FAKE_AGENT_ATTEST    none (default) | echo (effectiveMcpServers repeat the injected servers' binding
//                        headers) | extra (the same plus a server of our own)
//   FAKE_AGENT_SESSION_ID  JSON put in session/new's sessionId in place of the generated id
//   FAKE_AGENT_REPLY     the reply text of a plain prompt (default "Done.")
//   FAKE_AGENT_PROMPT    the prompt behaviour when the prompt names none (default "reply")
//   FAKE_AGENT_PERMISSION_OPTIONS, FAKE_AGENT_TOOL_CALL   JSON replacing the permission request's parts
//
// Prompt behaviours, chosen by a word "fake:<name>" in the prompt text:
//   reply, echo (the prompt text), chunks (Hel, lo, a tool call, Done), thought, permission,
//   permission_outside (asks about /etc/passwd), fs_read, string_id_request, env (our environment as
//   sorted NAME=value lines), session (the session/new params as JSON), flood:<n> (n one-letter chunks),
//   unknown_notification, junk, error, never (until session/cancel), exit, slow, bare_id,
//   result_and_error, crlf (lines end in "\r\n"), bad_utf8 (a line that is not UTF-8, then nothing),
//   progress (chunks with "QUILLORY_PROGRESS:" lines, one of them after a sentence), update:<version> (an
//   update_document tool call with a summary in rawInput, then its completion with the proposal envelope in
//   rawOutput), tool_title:<text> (a tool call titled with the rest of that line), silent:<ms> (sends
//   nothing at all for that many milliseconds, then replies as a plain prompt does), until:<path> (sends
//   nothing until that file exists, for at most two minutes, then replies as a plain prompt does: a
//   test ends the turn once what it must see happen during the turn has happened), probe (each later
//   line of the prompt is one attempt, reported as a chunk "<line>: ok[ <what was read>]" or
//   "<line>: <the error>": "read <path>", "write <path>" (creates or replaces the file), "list <path>",
//   "mcp" (an MCP initialize POSTed to the session's first server with its headers; reports the status
//   line)).
//   linger (the stop signals and SIGPIPE ignored, a child and a detached process as spawn_child and
//   detach_child start them, every one of them writing a file in the session's folder over and over; no
//   answer).
//   Prompt words reach the agent where the environment does not: a worker's agent sees no FAKE_AGENT_*.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using json = nlohmann::json;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::set<std::string> scenario_flags() {
  std::set<std::string> flags;
  std::stringstream in(env_or("FAKE_AGENT_SCENARIO", ""));
  std::string flag;
  while (std::getline(in, flag, ','))
    if (!flag.empty()) flags.insert(flag);
  return flags;
}

void sleep_ms(long ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

json option(const std::string& id, const std::string& category, const std::string& current,
            const std::vector<std::string>& values) {
  json choices = json::array();
  for (const auto& v : values) choices.push_back({{"name", v}, {"value", v}});
  return {{"id", id},
          {"name", id},
          {"category", category},
          {"type", "select"},
          {"currentValue", current},
          {"options", choices}};
}

class Agent {
 public:
  Agent() : flags_(scenario_flags()) {
    log_path_ = env_or("FAKE_AGENT_LOG", "");
    delay_ms_ = std::atol(env_or("FAKE_AGENT_DELAY_MS", "300").c_str());
  }

  bool has(const char* flag) const { return flags_.count(flag) != 0; }

  int run() {
    if (const char* pid_file = std::getenv("FAKE_AGENT_PID_FILE"); pid_file && *pid_file)
      std::ofstream(pid_file) << ::getpid() << "\n";
    if (has("ignore_sigterm")) ::signal(SIGTERM, SIG_IGN);
    if (has("spawn_child")) spawn_child();
    if (has("detach_child")) detached_pid_ = detach_child("");
    if (has("close_stdout")) {
      std::fclose(stdout);
      ::close(1);
      for (;;) sleep_ms(1000);
    }
    if (has("stop_reading"))
      for (;;) sleep_ms(1000);
    if (has("exit_on_eof")) std::thread([this] { watch_stdin(); }).detach();
    std::string line;
    while (next_line(line)) handle_line(line);
    return 0;
  }

 private:
  // ---- input ----

  // With exit_on_eof a thread of its own reads stdin, so the end of input is seen while the main thread is
  // still busy with (or sleeping before) an answer.
  void watch_stdin() {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard lock(input_mutex_);
      input_.push_back(std::move(line));
      input_ready_.notify_one();
    }
    std::fflush(stdout);
    std::_Exit(0);
  }

  bool read_input(std::string& line) {
    if (has("exit_on_eof")) {
      std::unique_lock lock(input_mutex_);
      input_ready_.wait(lock, [this] { return !input_.empty(); });
      line = std::move(input_.front());
      input_.pop_front();
    } else if (!std::getline(std::cin, line)) {
      return false;
    }
    if (!log_path_.empty()) {
      std::ofstream log(log_path_, std::ios::app | std::ios::binary);
      log << line << "\n";
    }
    return true;
  }

  bool next_line(std::string& line) {
    if (!stashed_.empty()) {
      line = std::move(stashed_.front());
      stashed_.pop_front();
      return true;
    }
    return read_input(line);
  }

  // Reads until the response to our request `id`, keeping everything else for the main loop.
  json await_response(const json& id, std::vector<json>* seen_ids = nullptr) {
    std::vector<std::string> later;
    std::string line;
    json found;
    while (true) {
      if (!read_input(line)) std::exit(0);
      json msg = json::parse(line, nullptr, false);
      if (msg.is_object() && !msg.contains("method") && msg.contains("id")) {
        if (seen_ids) seen_ids->push_back(msg["id"]);
        if (msg["id"] == id) {
          found = msg;
          break;
        }
        continue;
      }
      later.push_back(line);
    }
    for (auto& l : later) stashed_.push_back(std::move(l));
    return found;
  }

  // ---- output ----

  void send(const json& msg) { send_raw(msg.dump()); }
  void send_raw(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  void junk() {
    send_raw("   ");
    send_raw("this is not json");
    send_raw(R"({"jsonrpc":"2.0","method":"x","params":{}} trailing)");
    send_raw(R"({"jsonrpc":"2.0","id":"1","result":{"junk":true}})");
    send_raw(R"({"jsonrpc":"2.0","id":1.0,"result":{"junk":true}})");
    send_raw(R"({"jsonrpc":"2.0","id":987654,"result":{"junk":true}})");
    send_raw(R"({"jsonrpc":"2.0","method":"session/update","method":"x","params":{}})");
    send_raw(R"({"jsonrpc":"2.0","method":7,"params":{}})");
  }

  void answer(const json& id, json result) {
    if (has("slow")) sleep_ms(delay_ms_);
    if (has("junk")) junk();
    if (has("error")) return answer_error(id, -32603, "Internal error");
    notify_first();
    if (has("bad_ids") && id.is_number_integer()) {
      send({{"jsonrpc", "2.0"}, {"id", std::to_string(id.get<long long>())}, {"result", result}});
      send_raw(R"({"jsonrpc":"2.0","id":)" + std::to_string(id.get<long long>()) + R"(.0,"result":{}})");
      return;
    }
    send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
  }

  void answer_error(const json& id, int code, const std::string& message) {
    notify_first();
    send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
  }

  void notify_first() {
    if (!has("notify_first")) return;
    send({{"jsonrpc", "2.0"}, {"method", "_auth/status_update"}, {"params", {{"status", "pending"}}}});
    send({{"jsonrpc", "2.0"}, {"method", "_fake/unknown"}, {"params", json::object()}});
  }

  void update(const std::string& session, json body) {
    send({{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params", {{"sessionId", session}, {"update", body}}}});
  }
  void chunk(const std::string& session, const std::string& text) {
    update(session,
           {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}});
  }

  // ---- dispatch ----

  void handle_line(const std::string& line) {
    json msg = json::parse(line, nullptr, false);
    if (!msg.is_object() || !msg.contains("method") || !msg["method"].is_string()) return;
    if (!msg.contains("id")) {
      // A cancelled turn that was left unanswered ends the way ACP agents end one.
      if (msg["method"] == "session/cancel") {
        const std::string session = msg.value("params", json::object()).value("sessionId", "");
        auto held = unanswered_.find(session);
        if (held != unanswered_.end()) {
          answer(held->second, {{"stopReason", "cancelled"}});
          unanswered_.erase(held);
        }
      }
      return;
    }
    const std::string method = msg["method"];
    const json id = msg["id"];
    const json params = msg.value("params", json::object());
    if (env_or("FAKE_AGENT_EXIT_ON", "") == method) std::exit(3);
    if (has("never_answer")) return;
    if (method == "initialize" && has("flood_requests")) {
      flood_requests();
      answer(id, initialize_result());
      for (;;) sleep_ms(1000);
    }
    if (method == "initialize") return answer(id, initialize_result());
    if (method == "session/new") return session_new(id, params);
    if (method == "session/set_config_option") return set_config_option(id, params);
    if (method == "session/prompt") return prompt(id, params);
    answer_error(id, -32601, "Method not found");
  }

  // Fills our standard input with the client's answers, one pipe page each, without its noticing: the
  // last answer just fits, so its reader is not held up, but the pipe has no room left.
  void flood_requests() {
    constexpr long page = 4096;
    ::fcntl(0, F_SETPIPE_SZ, 64 * 1024);
    const long pages = std::max(1, ::fcntl(0, F_GETPIPE_SZ)) / page;
    for (long i = 0; i < pages; ++i) {
      const long request_id = 1000 + i;
      auto answer_size = [&](const std::string& method) {
        json answer = {{"error", {{"code", -32601}, {"message", "Method not found: " + method}}},
                       {"id", request_id},
                       {"jsonrpc", "2.0"}};
        return static_cast<long>(answer.dump().size()) + 1;
      };
      const std::string method(static_cast<std::size_t>(page - answer_size("")), 'x');
      send({{"jsonrpc", "2.0"}, {"id", request_id}, {"method", method}, {"params", json::object()}});
    }
  }

  json initialize_result() {
    json caps = {{"loadSession", false},
                 {"mcpCapabilities", {{"http", true}, {"sse", false}}},
                 {"promptCapabilities", {{"audio", false}, {"embeddedContext", false}, {"image", false}}}};
    const std::string mode = env_or("FAKE_AGENT_CAPS", "plain");
    if (mode == "no_http") caps["mcpCapabilities"]["http"] = false;
    if (mode == "trusted_wrapper" || mode == "pinned_adapter")
      caps["mcp"] = {{"scopeAttestation",
                      {{"version", 1},
                       {"endpoint", "session/new"},
                       {"credential", "session_scoped"},
                       {"provenance", mode}}}};
    json result = {{"protocolVersion", 1}, {"agentCapabilities", caps}, {"authMethods", json::array()}};
    json meta = json::object();
    if (child_pid_ > 0) meta["childPid"] = child_pid_;
    if (detached_pid_ > 0) meta["detachedPid"] = detached_pid_;
    if (has("env")) meta["env"] = environment();
    if (!meta.empty()) result["_meta"] = meta;
    return result;
  }

  void session_new(const json& id, const json& params) {
    if (has("missing_session_id")) return answer(id, json::object());
    const std::string session = "fake-session-" + std::to_string(++session_count_);
    sessions_[session] = params;
    options_[session] = {
        option("model", "model", "fake-default", {"fake-default", "fake-fast", "fake-smart"}),
        option("effort", "thought_level", "medium", {"low", "medium", "high"})};
    json result = {{"sessionId", session}};
    if (const char* forced = std::getenv("FAKE_AGENT_SESSION_ID"); forced && *forced)
      result["sessionId"] = json::parse(forced, nullptr, false);
    if (env_or("FAKE_AGENT_CONFIG", "echo") != "no_options") result["configOptions"] = options_[session];
    result["models"] = {{"currentModelId", "fake-default"},
                        {"availableModels",
                         {{{"modelId", "fake-default"}, {"name", "Default"}},
                          {{"modelId", "fake-fast"}, {"name", "Fast"}},
                          {{"modelId", "fake-smart"}, {"name", "Smart"}}}}};
    const std::string attest = env_or("FAKE_AGENT_ATTEST", "none");
    if (attest == "echo" || attest == "extra") {
      json servers = json::array();
      for (const auto& server : params.value("mcpServers", json::array())) {
        json entry = {{"name", server.value("name", "")},
                      {"type", server.value("type", "")},
                      {"url", server.value("url", "")}};
        for (const auto& header : server.value("headers", json::array())) {
          const std::string name = header.value("name", "");
          const std::string value = header.value("value", "");
          if (name == "X-Quillory-MCP-Provenance") entry["provenance"] = value;
          if (name == "X-Quillory-Credential-Fingerprint") entry["credential_fingerprint"] = value;
          if (name == "X-Quillory-Host-Nonce") entry["host_nonce"] = value;
          if (name == "X-Quillory-Claim-ID") entry["claim_id"] = value;
        }
        servers.push_back(entry);
      }
      if (attest == "extra") servers.push_back({{"name", "project-server"}, {"type", "stdio"}});
      result["effectiveMcpServers"] = servers;
    }
    answer(id, result);
    if (has("stop_reading_after_session"))
      for (;;) sleep_ms(1000);
  }

  void set_config_option(const json& id, const json& params) {
    const std::string session = params.value("sessionId", "");
    const std::string config_id = params.value("configId", "");
    const std::string value = params.value("value", "");
    auto& options = options_[session];
    const std::string mode = env_or("FAKE_AGENT_CONFIG", "echo");
    if (mode == "none") return answer(id, json::object());
    json echoed = json::array();
    for (auto& opt : options) {
      if (opt["id"] != config_id) {
        echoed.push_back(opt);
        continue;
      }
      if (mode == "drop") continue;
      if (mode == "echo") {
        bool offered = false;
        for (const auto& choice : opt["options"]) offered = offered || choice["value"] == value;
        if (!offered) return answer_error(id, -32602, "Invalid params");
        opt["currentValue"] = value;
      }
      echoed.push_back(opt);
    }
    answer(id, {{"configOptions", echoed}});
  }

  // ---- prompts ----

  static std::string prompt_text(const json& params) {
    std::string out;
    for (const auto& block : params.value("prompt", json::array()))
      if (block.is_object() && block.value("type", "") == "text") out += block.value("text", "");
    return out;
  }

  std::string behaviour(const std::string& text) {
    auto at = text.find("fake:");
    if (at == std::string::npos) return env_or("FAKE_AGENT_PROMPT", "reply");
    auto end = text.find_first_of(" \t\r\n", at);
    return text.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
  }

  json request(const std::string& method, json params, std::vector<json>* seen = nullptr) {
    json id = next_request_id_++;
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return await_response(id, seen);
  }

  json permission_tool_call(const std::string& session, const std::string& path) {
    const char* custom = std::getenv("FAKE_AGENT_TOOL_CALL");
    if (custom && *custom) return json::parse(custom, nullptr, false);
    (void)session;
    return {{"toolCallId", "call-1"}, {"title", "Read " + path},         {"kind", "read"},
            {"status", "pending"},    {"locations", {{{"path", path}}}}, {"rawInput", {{"path", path}}}};
  }

  void ask_permission(const std::string& session, const std::string& path) {
    json tool_call = permission_tool_call(session, path);
    json body = tool_call;
    body["sessionUpdate"] = "tool_call";
    update(session, body);
    json options = json::parse(env_or("FAKE_AGENT_PERMISSION_OPTIONS", R"([
      {"kind":"allow_always","name":"Always Allow","optionId":"allow_always"},
      {"kind":"allow_once","name":"Allow","optionId":"allow"},
      {"kind":"reject_once","name":"Reject","optionId":"reject"}])"),
                               nullptr, false);
    json reply = request("session/request_permission",
                         {{"sessionId", session}, {"toolCall", tool_call}, {"options", options}});
    json outcome = reply.contains("result") ? reply["result"] : reply;
    bool allowed =
        outcome.is_object() && outcome.value("outcome", json::object()).value("outcome", "") == "selected";
    update(session, {{"sessionUpdate", "tool_call_update"},
                     {"toolCallId", tool_call.value("toolCallId", "call-1")},
                     {"status", allowed ? "completed" : "failed"}});
    chunk(session, "permission: " + outcome.dump());
  }

  void prompt(const json& id, const json& params) {
    const std::string session = params.value("sessionId", "");
    const std::string text = prompt_text(params);
    std::string what = behaviour(text);
    const char* reply_env = std::getenv("FAKE_AGENT_REPLY");
    const std::string reply = reply_env ? reply_env : "Done.";
    const json end_turn = {{"stopReason", "end_turn"}};
    std::string cwd = sessions_.count(session) ? sessions_[session].value("cwd", ".") : ".";

    if (what == "never") {
      unanswered_[session] = id;
      return;
    }
    if (what == "exit") std::exit(3);
    if (what == "linger") return linger(cwd);
    if (what.rfind("silent:", 0) == 0) sleep_ms(std::atol(what.c_str() + 7));
    if (what.rfind("until:", 0) == 0) {
      const std::string path = what.substr(6);
      for (int waited = 0; waited < 120'000 && ::access(path.c_str(), F_OK) != 0; waited += 20) sleep_ms(20);
    }
    if (what == "error") return answer_error(id, -32603, "Internal error");
    if (what == "slow") sleep_ms(delay_ms_);
    if (what == "junk") junk();
    if (what == "bare_id") return send({{"id", id}});
    if (what == "bad_utf8") return send_raw("{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":\"\xff\"}");
    if (what == "crlf") {
      send_raw(json({{"jsonrpc", "2.0"},
                     {"method", "session/update"},
                     {"params",
                      {{"sessionId", session},
                       {"update",
                        {{"sessionUpdate", "agent_message_chunk"},
                         {"content", {{"type", "text"}, {"text", reply}}}}}}}})
                   .dump() +
               "\r");
      return send_raw(json({{"jsonrpc", "2.0"}, {"id", id}, {"result", end_turn}}).dump() + "\r");
    }
    if (what == "result_and_error")
      return send({{"jsonrpc", "2.0"},
                   {"id", id},
                   {"result", end_turn},
                   {"error", {{"code", -32000}, {"message", "both"}}}});

    if (what == "chunks") {
      chunk(session, "Hel");
      chunk(session, "lo");
      update(session,
             {{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"title", "Look"}, {"kind", "read"}});
      chunk(session, "Done");
    } else if (what == "thought") {
      chunk(session, "before ");
      update(session,
             {{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "hmm"}}}});
      chunk(session, "after");
    } else if (what == "permission") {
      ask_permission(session, cwd + "/README.md");
    } else if (what == "permission_outside") {
      ask_permission(session, "/etc/passwd");
    } else if (what == "fs_read") {
      json reply_msg = request("fs/read_text_file", {{"sessionId", session}, {"path", cwd + "/README.md"}});
      chunk(session, "fs: " + reply_msg.dump());
    } else if (what == "string_id_request") {
      send({{"jsonrpc", "2.0"},
            {"id", "p-1"},
            {"method", "session/request_permission"},
            {"params",
             {{"sessionId", session}, {"options", {{{"kind", "allow_once"}, {"optionId", "o1"}}}}}}});
      std::vector<json> seen;
      request("fs/read_text_file", {{"sessionId", session}, {"path", "x/y"}}, &seen);
      chunk(session, "answers: " + json(seen).dump());
    } else if (what == "env") {
      std::string lines;
      for (const auto& [k, v] : environment()) lines += k + "=" + v + "\n";
      chunk(session, lines);
    } else if (what == "session") {
      chunk(session, sessions_.count(session) ? sessions_[session].dump() : "{}");
    } else if (what == "echo") {
      chunk(session, text);
    } else if (what.rfind("flood:", 0) == 0) {
      flood(session, std::atol(what.c_str() + 6));
    } else if (what == "progress") {
      chunk(session, "QUILLORY_PROGRESS: Reading document\nLooking at it. ");
      chunk(session, "Done reading. QUILLORY_PROGRESS: Writing reply\n");
      chunk(session, reply);
    } else if (what.rfind("update:", 0) == 0) {
      const std::string version = what.substr(7);
      update(session, {{"sessionUpdate", "tool_call"},
                       {"toolCallId", "update-1"},
                       {"title", "quillory: update_document"},
                       {"kind", "edit"},
                       {"status", "pending"},
                       {"rawInput", {{"document_id", "doc-1"}, {"summary", "Tightened the intro"}}}});
      update(session,
             {{"sessionUpdate", "tool_call_update"},
              {"toolCallId", "update-1"},
              {"title", "quillory: update_document"},
              {"status", "completed"},
              {"rawOutput",
               {{"isError", false}, {"structuredContent", {{"proposal", {{"version_id", version}}}}}}}});
      chunk(session, reply);
    } else if (what.rfind("tool_title:", 0) == 0) {
      const auto at = text.find("fake:tool_title:") + 16;
      const auto end = text.find_first_of("\r\n", at);
      update(session, {{"sessionUpdate", "tool_call"},
                       {"toolCallId", "titled-1"},
                       {"title", text.substr(at, end == std::string::npos ? std::string::npos : end - at)},
                       {"status", "pending"}});
      chunk(session, reply);
    } else if (what == "probe") {
      probe(session, text);
    } else if (what == "unknown_notification") {
      send({{"jsonrpc", "2.0"}, {"method", "_auth/status_update"}, {"params", {{"status", "ok"}}}});
      send_raw(R"({"jsonrpc":"2.0","id":null,"method":"x","params":{}})");
      chunk(session, reply);
    } else {
      const auto half = reply.size() / 2;
      chunk(session, reply.substr(0, half));
      chunk(session, reply.substr(half));
    }
    answer(id, end_turn);
  }

  // ---- probes of what the agent may reach ----

  static std::string error_text(int error) { return std::strerror(error); }

  static std::string try_read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error_text(errno);
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    const int error = errno;
    ::close(fd);
    if (n < 0) return error_text(error);
    return "ok " + std::string(buffer, static_cast<std::size_t>(n));
  }

  static std::string try_write(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return error_text(errno);
    const std::string body = "written by the agent\n";
    const ssize_t n = ::write(fd, body.data(), body.size());
    const int error = errno;
    ::close(fd);
    return n == static_cast<ssize_t>(body.size()) ? "ok" : error_text(error);
  }

  static std::string try_list(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return error_text(errno);
    std::set<std::string> names;
    while (const dirent* entry = ::readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.insert(entry->d_name);
    ::closedir(dir);
    std::string out = "ok";
    for (const auto& name : names) out += " " + name;
    return out;
  }

  // An MCP initialize over plain HTTP to the session's first server, which must be on 127.0.0.1.
  std::string try_mcp(const std::string& session) {
    const json servers =
        sessions_.count(session) ? sessions_[session].value("mcpServers", json::array()) : json::array();
    if (servers.empty()) return "no MCP server in the session";
    const std::string url = servers[0].value("url", "");
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return "not a loopback http URL: " + url;
    const auto slash = url.find('/', prefix.size());
    const int port = std::atoi(url.substr(prefix.size(), slash - prefix.size()).c_str());
    const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
    const std::string body = json({{"jsonrpc", "2.0"},
                                   {"id", 1},
                                   {"method", "initialize"},
                                   {"params",
                                    {{"protocolVersion", "2025-03-26"},
                                     {"capabilities", json::object()},
                                     {"clientInfo", {{"name", "fake_agent"}, {"version", "0"}}}}}})
                                 .dump();
    std::string request =
        "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
        "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" +
        "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& header : servers[0].value("headers", json::array()))
      request += header.value("name", "") + ": " + header.value("value", "") + "\r\n";
    request += "\r\n" + body;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return error_text(errno);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      out = error_text(errno);
    } else {
      std::string reply;
      char buffer[512];
      ssize_t n;
      while (reply.find("\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        reply.append(buffer, static_cast<std::size_t>(n));
      out = reply.find("\r\n") == std::string::npos ? "no status line"
                                                    : "ok " + reply.substr(0, reply.find("\r\n"));
    }
    ::close(fd);
    return out;
  }

  void probe(const std::string& session, const std::string& text) {
    std::stringstream lines(text.substr(text.find("fake:probe")));
    std::string line;
    std::getline(lines, line);  // the word itself
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string result;
      if (line.rfind("read ", 0) == 0) {
        result = try_read(line.substr(5));
      } else if (line.rfind("write ", 0) == 0) {
        result = try_write(line.substr(6));
      } else if (line.rfind("list ", 0) == 0) {
        result = try_list(line.substr(5));
      } else if (line == "mcp") {
        result = try_mcp(session);
      } else {
        continue;
      }
      chunk(session, line + ": " + result + "\n");
    }
  }

  // Many chunks written in large blocks, so the reader on the other side is what limits the rate.
  void flood(const std::string& session, long count) {
    const std::string line = json({{"jsonrpc", "2.0"},
                                   {"method", "session/update"},
                                   {"params",
                                    {{"sessionId", session},
                                     {"update",
                                      {{"sessionUpdate", "agent_message_chunk"},
                                       {"content", {{"type", "text"}, {"text", "x"}}}}}}}})
                                 .dump() +
                             "\n";
    std::string block;
    for (long i = 0; i < count; ++i) {
      block += line;
      if (block.size() > (1 << 16)) {
        std::fwrite(block.data(), 1, block.size(), stdout);
        block.clear();
      }
    }
    std::fwrite(block.data(), 1, block.size(), stdout);
    std::fflush(stdout);
  }

  void spawn_child() {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < 600; ++i) sleep_ms(100);
      std::_Exit(0);
    }
    child_pid_ = pid;
  }

  static void ignore_stop_signals() {
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(s, SIG_IGN);
  }

  // Writes one file of its own in `dir` over and over (nothing when `dir` is empty) for a minute, longer
  // than any test waits for it to be ended; then ends, so that a failed test leaves nothing for long.
  [[noreturn]] static void keep_writing(const std::string& dir) {
    const std::string path = dir + "/linger-" + std::to_string(::getpid());
    for (long i = 0; i < 12000; ++i) {
      if (!dir.empty()) std::ofstream(path) << i << "\n";
      sleep_ms(5);
    }
    std::_Exit(0);
  }

  // A process that leaves us as a daemon does; its pid.
  static pid_t detach_child(const std::string& dir) {
    int ends[2];
    if (::pipe(ends) != 0) return 0;
    const pid_t middle = ::fork();
    if (middle == 0) {
      ::close(ends[0]);
      ::setsid();
      const pid_t daemon = ::fork();
      if (daemon == 0) {
        ::close(ends[1]);
        ignore_stop_signals();
        keep_writing(dir);
      }
      (void)!::write(ends[1], &daemon, sizeof daemon);
      std::_Exit(0);
    }
    ::close(ends[1]);
    pid_t daemon = 0;
    if (::read(ends[0], &daemon, sizeof daemon) != static_cast<ssize_t>(sizeof daemon)) daemon = 0;
    ::close(ends[0]);
    (void)::waitpid(middle, nullptr, 0);
    return daemon;
  }

  // An agent that will not end on its own: deaf to the stop signals and closed pipes, with a child and a
  // detached process, all three writing into the session's folder.
  void linger(const std::string& dir) {
    ignore_stop_signals();
    if (::fork() == 0) keep_writing(dir);
    detach_child(dir);
    std::thread([dir] { keep_writing(dir); }).detach();
  }

  std::set<std::string> flags_;
  std::string log_path_;
  long delay_ms_ = 300;
  pid_t child_pid_ = 0;
  pid_t detached_pid_ = 0;
  int session_count_ = 0;
  long long next_request_id_ = 0;
  std::deque<std::string> stashed_;
  std::mutex input_mutex_;
  std::condition_variable input_ready_;
  std::deque<std::string> input_;  // lines read by the stdin thread (exit_on_eof)
  std::map<std::string, json> sessions_;
  std::map<std::string, json> options_;
  std::map<std::string, json> unanswered_;  // session -> id of a prompt left unanswered
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("fake_agent 0.0.0\n");
      return 0;
    }
  }
  std::ios::sync_with_stdio(false);
  return Agent().run();
}
