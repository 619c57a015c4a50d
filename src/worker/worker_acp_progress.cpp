// The progress tracker of a task turn: notes, the throttle, the poster thread and what the turn learned.
#include <algorithm>
#include <utility>

#include "base/text.h"
#include "cloud/runtimeapi_redact.h"
#include "worker/worker_acp.h"

namespace quillory::worker_acp {

namespace {

using namespace std::chrono_literals;

// A change that arrives inside this gap is held and flushed when the gap ends, not dropped.
constexpr auto MIN_GAP = 400ms;       // between two posts, whatever changed
constexpr auto REPOST_AFTER = 800ms;  // an unchanged state is posted again at most this often
constexpr std::size_t TEXT_CAP = 256;

// progress_locked() applies this to the headline, the tool names and the version id while a post
// is built; inner_ keeps the raw strings.
std::string scrubbed(std::string_view text) {
  return runtimeapi::redact_success_text(text, TEXT_CAP);
}

// A name made of blanks counts as no tool at all, yet a real name is stored as it came, untrimmed.
bool is_named(std::optional<std::string_view> tool_name) {
  return tool_name && !text::trim(*tool_name).empty();
}

}  // namespace

std::shared_ptr<ProgressTracker> ProgressTracker::make(const runtimeapi::Client& client, std::string task_id,
                                                       std::string runtime_id, std::string claim_token,
                                                       task_protocol::TaskKind kind, MonotonicClock clock,
                                                       ClientSource current_client) {
  return std::shared_ptr<ProgressTracker>(
      new ProgressTracker(client, std::move(task_id), std::move(runtime_id), std::move(claim_token), kind,
                          std::move(clock), std::move(current_client)));
}

ProgressTracker::ProgressTracker(const runtimeapi::Client& client, std::string task_id,
                                 std::string runtime_id, std::string claim_token,
                                 task_protocol::TaskKind kind, MonotonicClock clock,
                                 ClientSource current_client)
    : client_(client),
      current_client_(std::move(current_client)),
      task_id_(std::move(task_id)),
      runtime_id_(std::move(runtime_id)),
      claim_token_(std::move(claim_token)),
      kind_(kind),
      clock_(std::move(clock)) {
  inner_.last_post = now() - 10s;  // the first note may post at once
  // Started last: last_post is written above without a lock, which works only while no poster
  // thread exists to read it.
  poster_ = std::jthread([this](std::stop_token stop) { poster_loop(std::move(stop)); });
}

ProgressTracker::~ProgressTracker() {
  close();
}

std::chrono::steady_clock::time_point ProgressTracker::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void ProgressTracker::touch() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  // Zero is reserved for "no activity yet", which the idle watchdog skips, so a reading of zero or
  // less is stored as 1.
  last_activity_.store(std::max<std::int64_t>(ns, 1));
}

std::int64_t ProgressTracker::last_activity_ns() const {
  return last_activity_.load();
}

void ProgressTracker::note(std::string_view phase, std::string_view headline,
                           std::optional<std::string_view> tool_name) {
  touch();
  const bool named = is_named(tool_name);
  std::optional<nlohmann::json> post;
  std::optional<std::chrono::steady_clock::time_point> flush_at;
  {
    std::lock_guard lock(mutex_);
    // The raw name is compared and kept, once each and in order of first use.
    if (named && std::find(inner_.tools.begin(), inner_.tools.end(), *tool_name) == inner_.tools.end())
      inner_.tools.emplace_back(*tool_name);
    const std::string h = task_protocol::clamp_headline(headline);
    // An empty headline means "no news": it neither counts as a change nor wipes the one already
    // stored.
    const bool changed = phase != inner_.phase || (!h.empty() && h != inner_.headline);
    inner_.phase = std::string(phase);
    if (!h.empty()) inner_.headline = h;
    const auto at = now();
    const auto since = at - inner_.last_post;
    // With the last post at 0 ms, a change at 460 ms is posted, a change at 300 ms is held, and an
    // unchanged note at 500 ms does nothing because it is short of 800 ms.
    if ((changed || since >= REPOST_AFTER) && since >= MIN_GAP) {
      inner_.last_post = at;
      inner_.held = false;
      post = progress_locked(named ? tool_name : std::nullopt);
    } else if (changed) {
      // Only the tool is saved with the flag. Phase and headline are read from inner_ at the
      // flush, so later notes are included in it. The flush is due 400 ms after the last post, not
      // after this note.
      inner_.held = true;
      inner_.held_tool = named ? std::optional<std::string>(*tool_name) : std::nullopt;
      flush_at = inner_.last_post + MIN_GAP;
    }
  }
  {
    // mutex_ is released by now. Where both locks are held, in take_held(), mutex_ comes first;
    // taking them the other way round could deadlock.
    std::lock_guard lock(mailbox_mutex_);
    if (closed_) return;
    if (post)
      mailbox_ = std::move(post);  // a post still waiting is stale now
    else if (flush_at)
      flush_at_ = flush_at;
    else
      return;
  }
  mailbox_cv_.notify_one();
}

// The caller holds mutex_. Optional keys are left out rather than sent as null.
nlohmann::json ProgressTracker::progress_locked(std::optional<std::string_view> tool_name) const {
  nlohmann::json progress = {{"phase", inner_.phase},
                             {"headline", scrubbed(inner_.headline)},
                             {"kind", kind_.wire_name()},
                             {"task_kind", kind_.wire_name()}};
  if (tool_name) progress["tool_name"] = scrubbed(*tool_name);
  if (!inner_.tools.empty()) {
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& tool : inner_.tools) tools.push_back(scrubbed(tool));
    progress["tools"] = std::move(tools);
  }
  if (inner_.version_id) progress["version_id"] = scrubbed(*inner_.version_id);
  return progress;
}

// Builds the held state once its gap has passed. It gives nothing when a note has already posted
// that state, since note() clears the flag, so a change is not sent twice.
std::optional<nlohmann::json> ProgressTracker::take_held() {
  std::lock_guard lock(mutex_);
  if (!inner_.held) return std::nullopt;
  const auto at = now();
  // Another post may have gone out since the flush was scheduled, with a new change held behind
  // it. The flush is then set again from the newer last_post.
  if (at - inner_.last_post < MIN_GAP) {
    std::lock_guard mailbox(mailbox_mutex_);
    if (!closed_) flush_at_ = inner_.last_post + MIN_GAP;
    return std::nullopt;
  }
  inner_.last_post = at;
  inner_.held = false;
  return progress_locked(inner_.held_tool);
}

// Any notification proves the agent alive, so the stamp is renewed before unknown methods and
// updates without progress are turned away.
void ProgressTracker::on_acp_update(const std::string& method, const nlohmann::json& params) {
  touch();
  if (method != "session/update") return;
  auto p = task_protocol::progress_from_session_update(params);
  if (!p) return;
  bool new_version = false;
  {
    std::lock_guard lock(mutex_);
    auto& summaries = inner_.update_summaries;
    if (p->update_summary &&
        std::find(summaries.begin(), summaries.end(), *p->update_summary) == summaries.end())
      summaries.push_back(*p->update_summary);
    if (p->version_id) {
      // Compared with the last version seen: the first "v2" is announced as "Document updated", a
      // repeated "v2" goes out as an ordinary tool note. note() locks mutex_ itself, so it is
      // called after this block.
      new_version = inner_.version_id != p->version_id;
      inner_.version_id = p->version_id;
    }
  }
  if (new_version)
    note("tool_done", "Document updated", p->tool_name);
  else
    note(p->phase, p->headline, p->tool_name);
}

// Drops whatever waits, then stops the poster and waits for it, which includes a request already
// in flight. Setting closed_ under the mailbox lock keeps a concurrent note() from refilling the
// mailbox afterwards. Calling it again is harmless, as the destructor does.
void ProgressTracker::close() {
  {
    std::lock_guard lock(mailbox_mutex_);
    closed_ = true;
    mailbox_.reset();
    flush_at_.reset();
  }
  poster_.request_stop();
  mailbox_cv_.notify_all();
  // A thread cannot join itself, so a close that runs on the poster only asks it to stop.
  if (poster_.joinable() && poster_.get_id() != std::this_thread::get_id()) poster_.join();
}

// Notes go on updating the state and the mailbox meanwhile, and the newest waiting post replaces
// the older one. A request already being sent is not held up.
void ProgressTracker::hold_posts() {
  std::lock_guard lock(mailbox_mutex_);
  posts_held_ = true;
}

void ProgressTracker::release_posts() {
  {
    std::lock_guard lock(mailbox_mutex_);
    posts_held_ = false;
  }
  mailbox_cv_.notify_all();
}

bool ProgressTracker::closed() const {
  std::lock_guard lock(mailbox_mutex_);
  return closed_;
}

// One thread sends all posts one after another, so a slow cloud delays this loop and not the
// callers of note(). The network call is made with no lock held.
void ProgressTracker::poster_loop(std::stop_token stop) {
  while (true) {
    std::optional<nlohmann::json> progress;
    {
      std::unique_lock lock(mailbox_mutex_);
      for (;;) {
        // Looked at first on every round, so a stop wins over a waiting post and also ends a wait
        // for release_posts().
        if (stop.stop_requested()) return;
        if (posts_held_) {
          mailbox_cv_.wait(lock, stop, [&] { return !posts_held_; });
          continue;
        }
        if (mailbox_) {
          progress = std::move(mailbox_);
          mailbox_.reset();
          break;
        }
        if (!flush_at_) {
          mailbox_cv_.wait(lock, stop, [&] { return mailbox_.has_value() || flush_at_.has_value(); });
          continue;
        }
        // Read again on every round, because a newer post may have moved the flush to a later
        // time.
        const auto left = *flush_at_ - now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
          // Leaves with progress empty, which sends the loop to take_held() after the mailbox lock
          // is released; that call needs mutex_ first.
          flush_at_.reset();
          break;
        }
        // Measured on the tracker's clock, waited on the real one: a test clock is re-read on waking.
        mailbox_cv_.wait_for(lock, stop, left, [&] { return mailbox_.has_value(); });
      }
    }
    if (!progress) progress = take_held();
    if (!progress) continue;
    // Best effort: a failed, refused or empty reply changes nothing and is not retried.
    const runtimeapi::Client client = current_client_ ? current_client_() : client_;
    (void)client.progress(task_id_, runtime_id_, claim_token_, *progress);
  }
}

std::vector<std::string> ProgressTracker::tool_names() const {
  std::lock_guard lock(mutex_);
  return inner_.tools;
}

std::optional<std::string> ProgressTracker::last_update_summary() const {
  std::lock_guard lock(mutex_);
  if (inner_.update_summaries.empty()) return std::nullopt;
  return inner_.update_summaries.back();
}

std::optional<std::string> ProgressTracker::last_update_version_id() const {
  std::lock_guard lock(mutex_);
  return inner_.version_id;
}

}  // namespace quillory::worker_acp
