// The route table: the guard on a request's head, which handler serves the request the transport has read
// whole, and the failure reply's words after it.
#include <string_view>
#include <utility>

#include "service/ipc_transport.h"

namespace quillory::ipc {

namespace {

// Whether a pattern matches exactly the text it spells: no character in it means more than itself.
bool plain_text(std::string_view pattern) {
  return pattern.find_first_of(R"(\^$.|?*+()[]{})") == std::string_view::npos;
}

}  // namespace

Router& Router::add(std::string method, const std::string& pattern, Handler handler) {
  std::optional<std::string> literal;
  if (plain_text(pattern)) literal = pattern;
  routes_.push_back(Route{std::move(method), std::move(literal), std::regex(pattern), std::move(handler)});
  return *this;
}

Router& Router::Get(const std::string& pattern, Handler handler) {
  return add("GET", pattern, std::move(handler));
}
Router& Router::Post(const std::string& pattern, Handler handler) {
  return add("POST", pattern, std::move(handler));
}
Router& Router::Put(const std::string& pattern, Handler handler) {
  return add("PUT", pattern, std::move(handler));
}
Router& Router::Patch(const std::string& pattern, Handler handler) {
  return add("PATCH", pattern, std::move(handler));
}
Router& Router::Delete(const std::string& pattern, Handler handler) {
  return add("DELETE", pattern, std::move(handler));
}

void Router::finish(httplib::Response& res) const {
  if (res.status == -1) res.status = 200;
  if (res.status >= 400 && error_page) error_page(res);
}

Router::Head Router::judge(const httplib::Request& req, httplib::Response& res) const {
  if (guard && guard(req, res) == httplib::Server::HandlerResponse::Handled) {
    finish(res);
    return Head::Refused;
  }
  return at_once && at_once(req) ? Head::Open : Head::Trusted;
}

void Router::serve(httplib::Request& req, httplib::Response& res) const {
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : req.method;
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    // The groups point into `req.path`, which stays where it is while the handler runs.
    if (route.literal ? *route.literal != req.path : !std::regex_match(req.path, req.matches, route.pattern))
      continue;
    try {
      route.handler(req, res);
    } catch (...) {
      if (on_exception) {
        on_exception(res, std::current_exception());
      } else {
        res.status = 500;
      }
    }
    return finish(res);
  }
  res.status = 404;
  finish(res);
}

}  // namespace quillory::ipc
