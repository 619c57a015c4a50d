// The state directory of the environment signed in to the stand-in cloud, as `login` (and `register`, when
// a runtime id is given) would have left it: a live session of the cloud's, tokens in the token store.
#pragma once
#include <chrono>
#include <string>

#include "base/datetime.h"
#include "state/config.h"
#include "testing/fake_cloud.h"

namespace quillory::fake_cloud {

// The session now in the state; false in `stored` when the state or the token store refused it.
struct SignedIn {
  FakeCloud::Session session;
  bool stored = false;
};

inline SignedIn sign_in_state(FakeCloud& cloud, const std::string& runtime_id = {}) {
  SignedIn out{cloud.make_session(cloud.base_url() + "/mcp"), false};
  config::State s;
  s.base_url = cloud.base_url();
  s.client_id = out.session.client_id;
  s.access_token = out.session.access_token;
  s.refresh_token = out.session.refresh_token;
  s.token_type = "Bearer";
  s.expires_at = datetime::now() + std::chrono::hours(2);
  s.resource = cloud.base_url() + "/mcp";
  out.stored = config::merge_auth_session(s).has_value() &&
               (runtime_id.empty() || config::merge_runtime_id(runtime_id).has_value());
  return out;
}

}  // namespace quillory::fake_cloud
