// The profile operations, each one locked read-modify-write of the store, and the cleaning rules every
// field passes before it is stored.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "discovery/discover.h"
#include "profiles/agent_profiles.h"

namespace quillory::agent_profiles {

namespace {

// Built by hand: this runs before main in every command, where the formatting library's code would
// cost each quick command page faults of its own.
std::vector<std::string> make_avatar_ids() {
  // The ids run from avatar_01 to avatar_72, with a leading zero below ten: 7 gives the digits '0'
  // and '7', 72 gives '7' and '2'. This order is also the order in which free avatars are handed
  // out.
  std::vector<std::string> ids;
  ids.reserve(72);
  for (int i = 1; i <= 72; ++i)
    ids.push_back("avatar_" + std::string{static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10)});
  return ids;
}

// One scalar value starting at `i`, advancing `i`; a byte that starts no valid sequence is returned as
// U+FFFD on its own, so that invalid text is never taken for white space.
char32_t next_char(std::string_view s, std::size_t& i) {
  // `i` must be below s.size() on entry. It moves on by at least one byte per call, so a loop over
  // broken text still ends.
  auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 0xC3 shifted right by 5 is 0x6, so two bytes.
  // A stray continuation byte such as 0xA9 fits no pattern and gets 0.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // The size test comes before substr and the decoding, so a sequence cut off at the end of the
  // text is treated as invalid instead of being read past the end.
  if (len == 0 || i + len > s.size() || !text::is_valid_utf8(s.substr(i, len))) {
    ++i;
    return U'\uFFFD';
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each further byte adds six bits. For é (C3 A9) the first byte leaves 3, and 3 << 6 | 0x29 is
  // 0xE9.
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// Folds A to Z only and compares all other bytes as they are, so "ANN" equals "Ann" but "Émile"
// differs from "émile". The size test comes first because std::equal is given no end for `b`.
bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// A UUID has 36 characters, four of them hyphens, so the id is "ag_" and 32 hex digits.
std::string new_profile_id() {
  std::string uuid = crypto::uuid_v4();
  std::erase(uuid, '-');
  return "ag_" + uuid;
}

// One text covers both an unknown and a taken avatar; create and update share it.
std::string avatar_refusal(std::string_view avatar) {
  return fmt::format("avatar {} is not available (unknown id or already in use)", text::quoted(avatar));
}

// Exact comparison with the table: "avatar_7" and "avatar_73" both fail. Callers trim first.
bool is_avatar_id(std::string_view id) {
  return std::ranges::find(AVATAR_IDS, id) != AVATAR_IDS.end();
}

// Called only after create has found the trimmed capability neither empty nor the default, so it
// picks the wording and decides nothing.
std::string capability_refusal(std::string_view capability) {
  if (capability == "writer")
    return "writer agents are not supported yet: they need workspace-level serialization before two of them "
           "can run at once";
  return fmt::format("unknown capability {} (expected {})", text::quoted(capability), default_capability());
}

// One transaction on the profile with exactly this id. `change` edits a copy and sees the whole stored
// list; when it refuses, nothing of its edits is stored.
template <class Change>
Result<AgentProfile> change_profile(std::string_view id, Change&& change) {
  // The guard lives until the function returns, so the load, the edit and the save happen under
  // one lock. Released earlier, a change by another process could be overwritten with this older
  // list.
  auto guard = lock_store();
  if (!guard) return std::unexpected(guard.error());
  auto profiles = load_unlocked();
  if (!profiles) return std::unexpected(profiles.error());
  // The id is compared as given, without trimming, unlike in get.
  auto found = std::ranges::find(*profiles, id, &AgentProfile::id);
  if (found == profiles->end())
    return std::unexpected(Error{fmt::format("unknown agent profile {}", text::quoted(id))});
  // While `change` runs, the list still holds the old record. Checks against the other profiles
  // must therefore leave out this one by its id, as reassign_allowed does.
  AgentProfile changed = *found;
  if (auto done = change(changed, std::span<const AgentProfile>(*profiles)); !done)
    return std::unexpected(done.error());
  *found = changed;
  // When saving fails, the edited list is dropped and the caller gets the error, not the changed
  // record.
  if (auto saved = save_unlocked(*profiles); !saved) return std::unexpected(saved.error());
  return changed;
}

}  // namespace

// Filled during static initialisation, so initialisers of globals in other source files must not
// rely on it. The order matters: assign_avatar takes the first free entry and falls back to the
// front.
const std::vector<std::string> AVATAR_IDS = make_avatar_ids();

// ---- cleaning ----

Result<std::string> clean_name(std::string_view name) {
  // Trimming comes before both checks, so white space at the ends neither counts towards the limit
  // nor trips the control character test: a tab after the name is dropped, a tab inside it is
  // refused.
  std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return std::unexpected(Error{"name required"});
  if (text::char_count(trimmed) > NAME_MAX_CHARS)
    return std::unexpected(Error{fmt::format("name longer than {} characters", NAME_MAX_CHARS)});
  // C0 controls and DEL are single bytes; the C1 controls U+0080..U+009F are exactly C2 80..C2 9F.
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // The loop goes byte by byte, not by character. That works because bytes below 0x80 never
    // occur inside a longer UTF-8 sequence.
    auto b = static_cast<unsigned char>(trimmed[i]);
    // The lead byte C2 is needed: É is C3 89, and its 89 alone must not count as a control. U+00A0
    // is C2 A0, just past the range, and is accepted.
    bool c1 = b == 0xC2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) <= 0x9F &&
              static_cast<unsigned char>(trimmed[i + 1]) >= 0x80;
    if (b < 0x20 || b == 0x7F || c1)
      return std::unexpected(Error{"name must not contain control characters"});
  }
  return std::string(trimmed);
}

// Turns each run of white space, line breaks included, into one space and drops it at both ends.
// An empty result is accepted, since a purpose is optional.
Result<std::string> clean_purpose(std::string_view purpose) {
  std::string out;
  std::size_t i = 0;
  bool pending_space = false;
  while (i < purpose.size()) {
    std::size_t start = i;
    char32_t c = next_char(purpose, i);
    if (text::is_white_space(c)) {
      // White space is only noted here and written before the next visible character. Leading
      // white space is not noted because `out` is still empty, and trailing white space never
      // meets a next character: "  a \n b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    // Copies the original bytes, not the decoded value, so a byte that next_char reports as U+FFFD
    // stays in the text unchanged.
    out.append(purpose.substr(start, i - start));
  }
  // The limit applies to the collapsed text, so surplus spaces in the input cost nothing.
  if (text::char_count(out) > PURPOSE_MAX_CHARS)
    return std::unexpected(Error{fmt::format("purpose longer than {} characters", PURPOSE_MAX_CHARS)});
  return out;
}

// Only the ends are trimmed; line breaks and blank lines inside the prompt are kept, unlike in
// clean_purpose. Empty is accepted.
Result<std::string> clean_prompt(std::string_view prompt) {
  std::string_view trimmed = text::trim(prompt);
  if (text::char_count(trimmed) > PROMPT_MAX_CHARS)
    return std::unexpected(Error{fmt::format("identity prompt longer than {} characters", PROMPT_MAX_CHARS)});
  return std::string(trimmed);
}

Result<std::string> clean_harness(std::string_view harness_id) {
  std::string_view trimmed = text::trim(harness_id);
  // The match is exact after trimming, so "Codex" is refused and " codex " is stored as "codex".
  if (std::ranges::find(HARNESS_IDS, trimmed) != std::end(HARNESS_IDS)) return std::string(trimmed);
  return std::unexpected(Error{fmt::format("unsupported harness {} (expected one of {})",
                                           text::quoted(trimmed), fmt::join(HARNESS_IDS, ", "))});
}

// Gives one spelling per folder where the file system can resolve it, which is what lets
// clean_workspaces find duplicates by comparing text.
Result<std::filesystem::path> normalize(std::string_view path) {
  std::filesystem::path p(path);
  if (!p.is_absolute())
    return std::unexpected(Error{fmt::format("path {} must be absolute", text::escaped(path))});
  std::error_code ec;
  // canonical follows links and resolves "..", but needs the path to exist. With the error code a
  // missing path does not throw, and any error leads to the cleaning by text below.
  auto resolved = std::filesystem::canonical(p, ec);
  if (!ec) return resolved;
  // Not on this machine (yet): keep it, cleaned by its text alone. ".." cannot be cleaned that way without
  // guessing what the links on its path would do, so it is refused.
  std::filesystem::path out = p.root_path();
  // Repeated slashes vanish and a trailing slash shows up as an empty part: "/nowhere/./a//b/"
  // gives "/nowhere/a/b".
  for (const auto& part : p.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..")
      return std::unexpected(Error{fmt::format("path {} must not contain ..", text::escaped(path))});
    out /= part;
  }
  return out;
}

// Blank roots are skipped, but one root that normalize refuses fails the whole list.
Result<std::vector<WorkspaceScope>> clean_workspaces(const std::vector<WorkspaceScope>& workspaces) {
  std::vector<WorkspaceScope> kept;
  for (const auto& w : workspaces) {
    std::string_view root = text::trim(w.root);
    if (root.empty()) continue;
    auto normal = normalize(root);
    if (!normal) return std::unexpected(normal.error());
    // The text is made valid UTF-8 before the comparison, so duplicates are judged by exactly what
    // will be stored.
    std::string root_text = text::to_valid_utf8(normal->string());
    // The first entry for a root wins, along with its source; later spellings of the same folder
    // are dropped.
    if (std::ranges::any_of(kept, [&](const WorkspaceScope& k) { return k.root == root_text; })) continue;
    std::string_view source = text::trim(w.source);
    kept.push_back(
        WorkspaceScope{std::move(root_text), source.empty() ? default_source() : std::string(source)});
  }
  // Checked after the cleaning, so a list of blank roots counts as empty too.
  if (kept.empty()) return std::unexpected(Error{"at least one workspace root is required"});
  return kept;
}

// Unlike the other cleaners this one cannot refuse: it repairs what it gets. {" fs ", "fs", ""}
// becomes the own server followed by "fs".
McpPolicy clean_mcp(const McpPolicy& policy) {
  McpPolicy out;
  // Anything but exactly "explicit" after trimming falls back to the default mode, "Explicit"
  // included.
  out.mode = text::trim(policy.mode) == "explicit" ? "explicit" : default_mcp_mode();
  for (const auto& name : policy.allow) {
    std::string_view trimmed = text::trim(name);
    if (trimmed.empty() || std::ranges::find(out.allow, trimmed) != out.allow.end()) continue;
    out.allow.emplace_back(trimmed);
  }
  // Where the user listed the own server, that place is kept; otherwise it goes first.
  if (std::ranges::find(out.allow, OWN_MCP_SERVER) == out.allow.end())
    out.allow.insert(out.allow.begin(), std::string(OWN_MCP_SERVER));
  return out;
}

// ---- avatars and names ----

std::vector<std::string> unused_avatars(std::span<const AgentProfile> profiles) {
  // Walks the table, not the profiles, so the result is in table order whatever the order of the
  // profiles.
  std::vector<std::string> out;
  for (const auto& id : AVATAR_IDS)
    if (std::ranges::none_of(profiles, [&](const AgentProfile& p) { return p.avatar_id == id; }))
      out.push_back(id);
  return out;
}

std::string assign_avatar(std::span<const AgentProfile> profiles) {
  auto unused = unused_avatars(profiles);
  // The front entry is shared only once the whole table is in use.
  return unused.empty() ? AVATAR_IDS.front() : unused.front();
}

// An agent may keep the avatar it already has. Unlike create, this refuses another's avatar even
// when none are free, and an empty id fails the table check.
bool reassign_allowed(std::string_view avatar_id, std::span<const AgentProfile> profiles,
                      std::string_view own_id) {
  std::string_view trimmed = text::trim(avatar_id);
  if (!is_avatar_id(trimmed)) return false;
  return std::ranges::none_of(
      profiles, [&](const AgentProfile& p) { return p.id != own_id && p.avatar_id == trimmed; });
}

std::optional<NameCollision> name_collision(std::string_view name, std::span<const AgentProfile> profiles,
                                            std::string_view qualifier, std::string_view excluded_id) {
  // This only warns. Neither create nor update calls it, so two stored profiles may bear the same
  // name.
  std::string_view wanted = text::trim(name);
  if (wanted.empty()) return std::nullopt;
  auto bears = [&](const AgentProfile& p, std::string_view n) {
    // `excluded_id` is the profile being renamed, which must not clash with itself; the same test
    // is used for the suggestions.
    return p.id != excluded_id && ascii_iequal(text::trim(p.name), n);
  };
  auto clash = std::ranges::find_if(profiles, [&](const AgentProfile& p) { return bears(p, wanted); });
  if (clash == profiles.end()) return std::nullopt;

  std::vector<std::string> candidates;
  // The qualifier is tried before the harness label, and either is left out when blank.
  if (std::string_view q = text::trim(qualifier); !q.empty())
    candidates.push_back(fmt::format("{} ({})", wanted, q));
  if (std::string label = discover::agent_label(clash->harness_id); !label.empty())
    candidates.push_back(fmt::format("{} ({})", wanted, label));
  // Stays empty when every candidate is taken, so callers must expect a warning without a
  // suggestion.
  std::string suggestion;
  for (const auto& c : candidates) {
    if (std::ranges::none_of(profiles, [&](const AgentProfile& p) { return bears(p, c); })) {
      suggestion = c;
      break;
    }
  }
  return NameCollision{
      fmt::format(
          "You already have an agent named {} on this device. Two agents with one name are hard to tell "
          "apart in Quillory.",
          text::quoted(clash->name)),
      std::move(suggestion)};
}

// ---- operations ----

Result<std::vector<AgentProfile>> list() {
  auto guard = lock_store();
  if (!guard) return std::unexpected(guard.error());
  return load_unlocked();
}

Result<std::optional<AgentProfile>> get(std::string_view id) {
  std::string_view wanted = text::trim(id);
  // A blank id returns before the store is locked or read. Not found is an empty optional, not an
  // error.
  if (wanted.empty()) return std::optional<AgentProfile>();
  auto profiles = list();
  if (!profiles) return std::unexpected(profiles.error());
  auto found = std::ranges::find(*profiles, wanted, &AgentProfile::id);
  if (found == profiles->end()) return std::optional<AgentProfile>();
  return std::optional<AgentProfile>(std::move(*found));
}

Result<AgentProfile> create(NewProfile input) {
  // Held to the end, so the avatar is chosen against the same list that is saved.
  auto guard = lock_store();
  if (!guard) return std::unexpected(guard.error());
  auto profiles = load_unlocked();
  if (!profiles) return std::unexpected(profiles.error());

  // The checks run one after another and the first refusal is returned; nothing is stored before
  // the save at the end.
  auto name = clean_name(input.name);
  if (!name) return std::unexpected(name.error());

  std::string avatar(text::trim(input.avatar_id));
  if (avatar.empty()) {
    avatar = assign_avatar(*profiles);
  } else if (!is_avatar_id(avatar)) {
    return std::unexpected(Error{avatar_refusal(avatar)});
  } else if (std::ranges::find(*profiles, avatar, &AgentProfile::avatar_id) != profiles->end() &&
             !unused_avatars(*profiles).empty()) {
    // A taken avatar is only shared once every avatar is in use.
    return std::unexpected(Error{avatar_refusal(avatar)});
  }

  const auto now = datetime::now();
  std::string id = new_profile_id();

  std::string_view capability = text::trim(input.capability);
  // Blank means the default. The record gets default_capability() itself, so the input's text is
  // never stored.
  if (!capability.empty() && capability != default_capability())
    return std::unexpected(Error{capability_refusal(capability)});

  auto purpose = clean_purpose(input.purpose);
  if (!purpose) return std::unexpected(purpose.error());
  auto harness = clean_harness(input.harness_id);
  if (!harness) return std::unexpected(harness.error());
  auto workspaces = clean_workspaces(input.workspaces);
  if (!workspaces) return std::unexpected(workspaces.error());
  // An absent policy becomes the default one; a given one is cleaned, and both end up allowing the
  // own server.
  McpPolicy mcp = clean_mcp(input.mcp.value_or(McpPolicy::default_policy()));
  auto prompt = clean_prompt(input.identity_prompt);
  if (!prompt) return std::unexpected(prompt.error());

  // The model and the seen tools are stored as given, without trimming. Both times come from one
  // clock reading, so they are equal in a new profile.
  AgentProfile profile{
      .id = std::move(id),
      .name = std::move(*name),
      .capability = default_capability(),
      .purpose = std::move(*purpose),
      .avatar_id = std::move(avatar),
      .harness_id = std::move(*harness),
      .model = std::move(input.model),
      .workspaces = std::move(*workspaces),
      .mcp = std::move(mcp),
      .tools_seen = std::move(input.tools_seen),
      .identity_prompt = std::move(*prompt),
      .cloud = CloudState{},
      .created_at = now,
      .updated_at = now,
  };
  profiles->push_back(profile);
  if (auto saved = save_unlocked(*profiles); !saved) return std::unexpected(saved.error());
  return profile;
}

Result<AgentProfile> update(std::string_view id, ProfilePatch patch) {
  // Only the fields present in the patch are touched, and the patch has none for the harness or
  // the capability. An early return may leave the copy half edited, which is harmless because
  // change_profile then drops it.
  return change_profile(id, [&](AgentProfile& changed, std::span<const AgentProfile> all) -> Result<void> {
    if (patch.name) {
      auto name = clean_name(*patch.name);
      if (!name) return std::unexpected(name.error());
      changed.name = std::move(*name);
    }
    if (patch.purpose) {
      auto purpose = clean_purpose(*patch.purpose);
      if (!purpose) return std::unexpected(purpose.error());
      changed.purpose = std::move(*purpose);
    }
    if (patch.model) changed.model = std::move(*patch.model);
    if (patch.workspaces) {
      auto workspaces = clean_workspaces(*patch.workspaces);
      if (!workspaces) return std::unexpected(workspaces.error());
      changed.workspaces = std::move(*workspaces);
    }
    if (patch.mcp) changed.mcp = clean_mcp(*patch.mcp);
    if (patch.identity_prompt) {
      auto prompt = clean_prompt(*patch.identity_prompt);
      if (!prompt) return std::unexpected(prompt.error());
      changed.identity_prompt = std::move(*prompt);
    }
    if (patch.avatar_id) {
      // An empty avatar counts as present and is refused; only an absent one keeps the stored
      // avatar.
      std::string_view avatar = text::trim(*patch.avatar_id);
      if (!reassign_allowed(avatar, all, changed.id)) return std::unexpected(Error{avatar_refusal(avatar)});
      changed.avatar_id = std::string(avatar);
    }
    // Stamped even when the patch is empty.
    changed.updated_at = datetime::now();
    return {};
  });
}

Result<bool> remove(std::string_view id) {
  auto guard = lock_store();
  if (!guard) return std::unexpected(guard.error());
  auto profiles = load_unlocked();
  if (!profiles) return std::unexpected(profiles.error());
  // The id must match exactly. When nothing matches, the function returns before the save and the
  // file is not rewritten.
  if (std::erase_if(*profiles, [&](const AgentProfile& p) { return p.id == id; }) == 0) return false;
  if (auto saved = save_unlocked(*profiles); !saved) return std::unexpected(saved.error());
  return true;
}

Result<AgentProfile> set_published(std::string_view id, bool published) {
  return change_profile(id, [&](AgentProfile& changed, std::span<const AgentProfile>) -> Result<void> {
    changed.cloud.published = published;
    if (published) {
      // Publishing an already published agent stamps a new time. The cloud id is the profile's own
      // id, so it is the same each time.
      changed.cloud.published_at = datetime::now();
      changed.cloud.cloud_agent_id = changed.id;
    } else {
      // The cloud id stays: publishing again announces the same agent.
      changed.cloud.published_at.reset();
    }
    changed.updated_at = datetime::now();
    return {};
  });
}

}  // namespace quillory::agent_profiles
