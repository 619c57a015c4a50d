// The session reports of the presence heartbeat: LIVE and OPEN, the cloud's provenance merged into the
// store, and the form of a report that leaves the machine.
#include <algorithm>
#include <tuple>

#include "base/datetime.h"
#include "base/text.h"
#include "worker/doc_sessions.h"

namespace quillory::doc_sessions {

// No function here holds both table mutexes at once, so the two have no lock order to keep.
Table<LiveTaskReport> LIVE;
Table<runtimeapi::SessionReport> OPEN;

namespace {

template <class Value>
std::map<std::string, Value> copy_of(Table<Value>& table) {
  // Copying under the lock lets live_reports sort and merge without blocking the tasks that update
  // the table.
  std::lock_guard lock(table.mutex);
  return table.entries;
}

}  // namespace

runtimeapi::SessionReport report_from_parts_for_agent(std::string_view document_id, std::string_view agent_id,
                                                      std::string_view depth, std::string_view session_handle,
                                                      const ContextRefs& refs) {
  // The references go in whole, with local cwd and paths; to_runtime_sessions has to strip them
  // before a report is sent.
  return runtimeapi::SessionReport{std::string(document_id), normalize_depth(depth),
                                   std::string(session_handle), std::string(text::trim(agent_id)),
                                   refs.to_json()};
}

void set_live_for_task(std::string_view task_id, runtimeapi::SessionReport report) {
  const std::string id(text::trim(task_id));
  // A report without a document could not be matched to anything later, so it is ignored; a second
  // report for the same task replaces the first.
  if (id.empty() || text::trim(report.document_id).empty()) return;
  std::lock_guard lock(LIVE.mutex);
  LIVE.entries[id] = LiveTaskReport{id, std::move(report)};
}

void clear_live_for_task(std::string_view task_id) {
  std::lock_guard lock(LIVE.mutex);
  LIVE.entries.erase(std::string(text::trim(task_id)));
}

void clear_live(std::string_view task_or_document_id) {
  const std::string_view id = text::trim(task_or_document_id);
  std::lock_guard lock(LIVE.mutex);
  std::erase_if(LIVE.entries, [&](const auto& entry) {
    // The table key was trimmed on entry but the report's document id was not, hence the trim on
    // this side only.
    return entry.first == id || text::trim(entry.second.report.document_id) == id;
  });
}

void clear_all_live() {
  {
    // The inner block releases LIVE before OPEN is locked, so a reader in between can see LIVE
    // empty and OPEN still filled.
    std::lock_guard lock(LIVE.mutex);
    LIVE.entries.clear();
  }
  std::lock_guard lock(OPEN.mutex);
  OPEN.entries.clear();
}

void sync_open_requests(const std::vector<std::string>& document_ids, std::string_view default_cwd) {
  // Planned before OPEN is locked: the store's locks are never taken while a table is held.
  std::map<std::string, runtimeapi::SessionReport> fresh;
  for (const auto& raw : document_ids) {
    const std::string id(text::trim(raw));
    if (id.empty()) continue;
    const TurnPlan plan = plan_next_turn(id, default_cwd);
    runtimeapi::SessionReport report =
        report_from_parts_for_agent(id, "", plan.depth, plan.session_handle, plan.context_refs);
    // A document without a stored handle still gets a recognisable one: "d1" is reported as
    // "open-d1".
    if (report.session_handle.empty()) report.session_handle = "open-" + id;
    // Fills only an empty cwd. A stored directory stays in the report even when the plan fell back
    // to default_cwd because that directory is gone.
    if (!plan.cwd.empty() && report.context_refs.is_object()) {
      const auto cwd = report.context_refs.find("cwd");
      if (cwd == report.context_refs.end() || !cwd->is_string() || cwd->get_ref<const std::string&>().empty())
        report.context_refs["cwd"] = plan.cwd;
    }
    // Ids that are equal after trimming share one entry, so "d1" and " d1 " give one report.
    fresh[id] = std::move(report);
  }
  std::lock_guard lock(OPEN.mutex);
  // The whole table is exchanged: documents not in this request disappear, and an empty list
  // empties OPEN.
  OPEN.entries = std::move(fresh);
}

void merge_cloud_provenance(std::string_view document_id, std::string_view session_handle,
                            std::string_view depth, const std::vector<std::string>& mcp) {
  const std::string id(text::trim(document_id));
  if (id.empty()) return;
  std::optional<DocumentSessionRecord> stored;
  if (auto found = get(id); found) stored = std::move(*found);
  DocumentSessionRecord record;
  record.document_id = id;
  // Copied whole because upsert replaces the record: the cloud names no cwd or paths, and they
  // would be lost otherwise.
  if (stored) record.context_refs = stored->context_refs;
  // Stored names stay in front here, the reverse of remember_after_session: stored ["a"] with
  // ["b", "a"] from the cloud gives ["a", "b"].
  for (const auto& raw : mcp) {
    const std::string name(text::trim(raw));
    if (name.empty()) continue;
    if (std::find(record.context_refs.mcp.begin(), record.context_refs.mcp.end(), name) ==
        record.context_refs.mcp.end())
      record.context_refs.mcp.push_back(name);
  }
  // A blank handle means nothing was stated, so the stored one survives.
  if (!text::trim(session_handle).empty())
    record.session_handle = std::string(text::trim(session_handle));
  else if (stored)
    record.session_handle = stored->session_handle;
  // Blank keeps the stored depth, but a text that is present and unknown is normalised to
  // "document_only" and replaces it.
  if (!text::trim(depth).empty())
    record.depth = normalize_depth(depth);
  else
    record.depth = stored ? stored->depth : default_depth();
  record.updated_at = datetime::now();
  (void)upsert(record);  // the cloud's statement is advisory; a store that cannot take it keeps its own
}

std::vector<runtimeapi::SessionReport> live_reports() {
  const auto live = copy_of(LIVE);
  auto merged = copy_of(OPEN);

  std::vector<const LiveTaskReport*> ordered;
  ordered.reserve(live.size());
  // The pointers lead into the local copy, which must outlive this vector and stay unchanged.
  for (const auto& [id, entry] : live) ordered.push_back(&entry);
  // A report that names its agent wins over one that does not; ties go to the smaller handle.
  std::stable_sort(ordered.begin(), ordered.end(), [](const LiveTaskReport* a, const LiveTaskReport* b) {
    // False sorts before true, so agent "x" with handle "b" comes before no agent with handle "a".
    // The task id, unique in the table, settles the remaining ties.
    return std::make_tuple(a->report.agent_id.empty(), std::string_view(a->report.session_handle),
                           std::string_view(a->report.agent_id), std::string_view(a->task_id)) <
           std::make_tuple(b->report.agent_id.empty(), std::string_view(b->report.session_handle),
                           std::string_view(b->report.agent_id), std::string_view(b->task_id));
  });
  std::map<std::string, runtimeapi::SessionReport> first_live;
  // try_emplace leaves an existing entry alone, so the first report in sorted order wins for its
  // document.
  for (const LiveTaskReport* entry : ordered)
    first_live.try_emplace(entry->report.document_id, entry->report);
  // Assignment overwrites the copied OPEN entry, which gives a running task precedence.
  for (auto& [document_id, report] : first_live) merged[document_id] = std::move(report);

  std::vector<runtimeapi::SessionReport> out;
  out.reserve(merged.size());
  for (auto& [document_id, report] : merged) out.push_back(std::move(report));  // map order: by id as bytes
  return out;
}

std::vector<runtimeapi::SessionReport> to_runtime_sessions(
    const std::vector<runtimeapi::SessionReport>& reports) {
  std::vector<runtimeapi::SessionReport> out;
  for (const auto& report : reports) {
    if (text::trim(report.document_id).empty()) continue;
    // Filtered here as well, because reports in LIVE never went through the store's filter. The
    // result always has "mcp", so the at() below finds it.
    const nlohmann::json refs = sanitize_context_refs(report.context_refs);
    // cwd and paths are blanked, not left out, so the receiver still gets all three keys: {"cwd":
    // "/w", "mcp": ["files"], "paths": ["/w/a"]} leaves as {"cwd": "", "mcp": ["files"], "paths":
    // []}.
    out.push_back(runtimeapi::SessionReport{
        report.document_id, normalize_depth(report.depth), report.session_handle, report.agent_id,
        nlohmann::json{{"cwd", ""}, {"mcp", refs.at("mcp")}, {"paths", nlohmann::json::array()}}});
  }
  return out;
}

}  // namespace quillory::doc_sessions
