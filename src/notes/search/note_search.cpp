#include "notes/search/note_search.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/text.h"
#include "core/thread.h"
#include "notes/notes_state.h"
#include "notes/search/embeddings.h"
#include "notes/search/fts_index.h"
#include "notes/search/index_catch_up.h"
#include "notes/search/keyword_search.h"
#include "notes/search/live_queries.h"
#include "notes/search/search_db.h"
#include "notes/search/vector_index.h"
#include "notes/store/notes_json.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {

std::size_t fts_candidate_limit(std::size_t limit) { return std::max<std::size_t>(limit, 20); }

namespace {

// The live notes named in `ids` (of `notebook_id` when given), in the order
// of `ids`, at most `limit`: one pass over the store under its lock, and only
// the answered notes are copied. Of notes sharing an id, the most recently
// updated one answers.
std::vector<Note> live_notes_in_order(const NotesFile& file, const std::vector<std::string_view>& ids,
                                      std::optional<std::string_view> notebook_id, std::size_t limit) {
  std::unordered_map<std::string_view, std::size_t> place;
  place.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) place.try_emplace(ids[i], i);
  std::vector<Note> out;
  file.read([&](const NotesStore& store) {
    std::vector<const Note*> found(ids.size(), nullptr);
    for (const auto& n : store.notes) {
      if (!n.live() || (notebook_id && n.notebook_id != *notebook_id)) continue;
      auto it = place.find(n.id);
      if (it == place.end()) continue;
      const Note*& slot = found[it->second];
      if (!slot || n.updated_at > slot->updated_at) slot = &n;
    }
    for (const Note* n : found) {
      if (out.size() >= limit) break;
      if (n) out.push_back(*n);
    }
  });
  return out;
}

// Runs `other` on a thread of its own while `here` runs on this one; one
// after the other when no thread can be had.
void run_beside(const std::function<void()>& other, const std::function<void()>& here) {
  auto thread = core::try_spawn_named("note-search-fts", [&] { other(); });
  if (!thread) other();
  here();
  if (thread) thread->join();
}

}  // namespace

std::vector<Note> semantic_search_notes(NotesState& state, const NotesFile& file, std::string_view raw_text,
                                        std::optional<std::string_view> notebook_id, std::size_t limit) {
  if (limit == 0) return {};
  // Ill-formed bytes would fail the tokenisers; they become U+FFFD.
  const std::string text = core::text::to_valid_utf8(raw_text);
  std::unique_lock index_lock(state.search_db.mutex);
  std::unique_lock embedder_lock(state.embedder.mutex);
  search_index_catch_up_locked(state, file);
  SearchDb* db = state.search_db.value.get();
  LocalEmbedder* embedder = state.embedder.value.get();
  const std::size_t wanted = fts_candidate_limit(limit);

  std::vector<std::string> candidates;
  std::optional<core::Result<Neighbours>> nearest;
  if (db) {
    core::Result<std::vector<std::string>> ids = std::vector<std::string>();
    const SearchDb* reader = embedder ? db->reader() : nullptr;
    if (reader) {
      // The full-text query on the second connection while this one embeds
      // the text and asks for its neighbours.
      run_beside([&] { ids = fts_search(*reader, text, notebook_id, wanted); },
                 [&] { nearest.emplace(vector_nearest(*db, *embedder, text, wanted)); });
      if (!ids && ids.error().message != kFtsNoContent) ids = fts_search(*db, text, notebook_id, wanted);
    } else {
      ids = fts_search(*db, text, notebook_id, wanted);
    }
    if (ids && !ids->empty()) candidates = std::move(*ids);
  }
  if (candidates.empty())
    for (auto& n : notes_keyword_search(file, text, notebook_id, limit)) candidates.push_back(std::move(n.id));

  std::vector<Note> out;
  if (db && embedder) {
    if (!nearest) nearest.emplace(vector_nearest(*db, *embedder, text, wanted));
    ScoredIds ranked = vector_fuse(candidates, *nearest);
    std::vector<std::string_view> ids;
    ids.reserve(ranked.size());
    for (const auto& [id, score] : ranked) ids.push_back(id);
    // The notebook filter comes before the cut, so notes of other notebooks
    // never push this notebook's notes out of the answer.
    out = live_notes_in_order(file, ids, notebook_id, limit);
    embedder_lock.unlock();
    index_lock.unlock();
    return out;
  }
  embedder_lock.unlock();
  index_lock.unlock();
  return live_notes_in_order(file, {candidates.begin(), candidates.end()}, notebook_id, limit);
}

std::vector<Note> notes_find_relevant(NotesState& state, const NotesFile& file, std::string_view text,
                                      std::optional<std::string_view> notebook_id, std::size_t limit) {
  // A blank text would list every note as "relevant".
  if (core::text::trim(text).empty()) return {};
  return semantic_search_notes(state, file, text, notebook_id, limit);
}

namespace {

void semantic_search_notes_arm(commands::CommandCall call) {
  auto query = call.arg<std::string>("query");
  if (!query) return call.reject(query.error());
  auto notebook = call.opt_arg<std::string>("notebookId");
  if (!notebook) return call.reject(notebook.error());
  auto limit = call.opt_arg<std::uint64_t>("limit");
  if (!limit) return call.reject(limit.error());
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  std::optional<std::string_view> nb;
  if (*notebook) nb = **notebook;
  auto notes = semantic_search_notes(**state, notes_file(), *query, nb,
                                     static_cast<std::size_t>(limit->value_or(kSearchDefaultLimit)));
  call.resolve_json(notes_to_json(notes));
}

}  // namespace

void register_search_commands(commands::ArmRegistry& registry) {
  (void)registry.add("semantic_search_notes", semantic_search_notes_arm);
}

}  // namespace quelby::notes
