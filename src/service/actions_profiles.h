// The user actions on one agent profile that the window, the command line and the local service share:
// publishing (with the run-permission checks a published agent needs), unpublishing, and a new avatar.
// Publishing changes only the local store; the worker's presence heartbeats tell the cloud.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "service/actions_outcome.h"

namespace quillory::actions {

// Publishing asks for a recorded run permission first and, under restricted run, for folders the sandbox
// can keep the state directory out of; it renews `published_at`. Unpublishing checks nothing and keeps
// the cloud agent id, so a later deletion still removes the cloud agent.
[[nodiscard]] Outcome set_profile_published(std::string_view id, bool publish);

struct DeleteError {
  enum class Kind {
    NotFound,   // no profile has the id
    NoSession,  // the cloud agent must go first, and nobody is signed in
    Failed,     // the store, the state, the sign-in or the cloud failed; the profile stays
  };
  Kind kind = Kind::Failed;
  std::string text;  // one line
};

// Deletes the profile the (trimmed) id finds. A profile the cloud knows (published now or once) has its
// cloud agent deleted first, with a token refreshed when near expiry; a cloud that no longer knows the
// agent counts as done, so such a profile can always go.
[[nodiscard]] std::expected<void, DeleteError> delete_profile_with_cloud(std::string_view id);

// Gives the profile one of the avatars no other profile uses.
[[nodiscard]] Outcome set_profile_avatar(std::string_view id, std::string_view avatar_id);

}  // namespace quillory::actions
