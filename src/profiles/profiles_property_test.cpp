// Generated profiles and profile texts: what the store writes reads back the same, a store file the user
// damaged is never overwritten by the next change, and any request body is either read or refused on one
// line, a created profile keeping within its limits.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <string>
#include <vector>

#include "base/property_support.h"
#include "base/text.h"
#include "profiles/profiles_test_support.h"

namespace quillory::agent_profiles {
namespace {

namespace ps = property_support;

bool one_line(const std::string& text) {
  return text.find('\n') == std::string::npos && text.find('\r') == std::string::npos;
}

AgentProfile any_profile(std::size_t index) {
  AgentProfile p;
  p.id = "ag_" + std::to_string(index) + *rc::gen::element<std::string>("", "x", "é");
  p.name = *ps::utf8_text();
  p.capability = *rc::gen::element<std::string>("read_only", "writer", *ps::utf8_text());
  p.purpose = *ps::utf8_text();
  p.avatar_id = *rc::gen::element<std::string>("", "avatar_01", "avatar_72", *ps::utf8_text());
  p.harness_id = *rc::gen::element<std::string>("codex", "gemini_cli", *ps::utf8_text());
  p.model.id = *ps::utf8_text();
  p.model.effort = *rc::gen::element<std::string>("", "low", "high");
  for (const auto& root : *rc::gen::container<std::vector<std::string>>(ps::utf8_text()))
    p.workspaces.push_back(WorkspaceScope{root, *rc::gen::element<std::string>("manual", "scan", "")});
  p.mcp.mode = *rc::gen::element<std::string>("inherit", "allowlist", "none");
  p.mcp.allow = *rc::gen::container<std::vector<std::string>>(ps::utf8_text());
  p.tools_seen = *rc::gen::container<std::vector<std::string>>(ps::utf8_text());
  p.identity_prompt = *ps::utf8_text();
  p.cloud.published = *rc::gen::arbitrary<bool>();
  p.cloud.cloud_agent_id = *ps::utf8_text();
  return p;
}

// A store of valid profiles as the store writes it, with texts in every UTF-8 shape.
std::vector<AgentProfile> any_profiles() {
  std::vector<AgentProfile> profiles;
  const auto count = *rc::gen::inRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < count; ++i) profiles.push_back(any_profile(i));
  return profiles;
}

RC_GTEST_FIXTURE_PROP(ProfilesTest, WhatTheStoreWritesReadsBackTheSame, ()) {
  const auto profiles = any_profiles();
  {
    auto guard = lock_store();
    RC_ASSERT(guard.has_value());
    RC_ASSERT(save_unlocked(profiles).has_value());
  }
  const auto read = list();
  RC_ASSERT(read.has_value());
  RC_ASSERT(*read == profiles);
}

// A damaged store cannot be read; a change must then fail and leave the user's file as it was, not replace
// it with a store holding only the new profile.
RC_GTEST_FIXTURE_PROP(ProfilesTest, AnUnreadableStoreIsNeverOverwritten, ()) {
  StoreFile good;
  good.profiles = any_profiles();
  const std::string damaged = *ps::damaged(to_pretty(good));
  write_store(damaged);
  const auto read = list();
  if (read) return;
  RC_ASSERT(one_line(read.error().text));
  RC_ASSERT_FALSE(create(input("New")).has_value());
  RC_ASSERT_FALSE(remove("ag_0").has_value());
  RC_ASSERT(store_text() == damaged);
}

RC_GTEST_FIXTURE_PROP(ProfilesTest, AnyBodyIsReadOrRefusedOnOneLineAndCreatesWithinLimits, ()) {
  const std::string valid =
      R"({"name":"Compass","harness_id":"codex","purpose":"p","workspaces":[{"root":")" + work_.string() +
      R"("}],"mcp":{"mode":"inherit","allow":["quillory"]},"model":{"id":"m"},"identity_prompt":"i"})";
  const std::string body = *rc::gen::oneOf(ps::any_bytes(), ps::damaged(valid), rc::gen::just(valid));
  const auto patch = read_patch(body);
  if (!patch) RC_ASSERT(one_line(patch.error().text));
  const auto input = read_new_profile(body);
  if (!input) {
    RC_ASSERT(one_line(input.error().text));
    return;
  }
  const auto made = create(*input);
  if (!made) {
    RC_ASSERT(one_line(made.error().text));
    return;
  }
  for (const std::string* text : {&made->name, &made->purpose, &made->identity_prompt})
    RC_ASSERT(text::is_valid_utf8(*text));
  RC_ASSERT(text::char_count(made->name) <= NAME_MAX_CHARS);
  RC_ASSERT(text::char_count(made->purpose) <= PURPOSE_MAX_CHARS);
  RC_ASSERT(text::char_count(made->identity_prompt) <= PROMPT_MAX_CHARS);
  const auto stored = get(made->id);
  RC_ASSERT(stored.has_value() && stored->has_value());
  RC_ASSERT(**stored == *made);
}

}  // namespace
}  // namespace quillory::agent_profiles
