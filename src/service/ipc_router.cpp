// The route table: which handler serves a request the transport has read whole, with the guard before it
// and the failure reply's words after it.
#include <utility>

#include "service/ipc_transport.h"

namespace quillory::ipc {

Router& Router::add(std::string method, const std::string& pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), std::regex(pattern), std::move(handler)});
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

void Router::serve(httplib::Request& req, httplib::Response& res) const {
  const auto finish = [&] {
    if (res.status >= 400 && error_page) error_page(res);
  };
  if (guard && guard(req, res) == httplib::Server::HandlerResponse::Handled) {
    if (res.status == -1) res.status = 200;
    return finish();
  }
  const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
  for (const Route& route : routes_) {
    // The groups point into `req.path`, which stays where it is while the handler runs.
    if (route.method != method || !std::regex_match(req.path, req.matches, route.pattern)) continue;
    try {
      route.handler(req, res);
    } catch (...) {
      if (on_exception) {
        on_exception(res, std::current_exception());
      } else {
        res.status = 500;
      }
    }
    if (res.status == -1) res.status = 200;
    return finish();
  }
  res.status = 404;
  finish();
}

}  // namespace quillory::ipc
