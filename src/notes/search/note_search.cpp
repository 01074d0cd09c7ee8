#include "notes/search/note_search.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/text.h"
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

std::unordered_map<std::string, Note> live_by_id(const NotesFile& file, std::optional<std::string_view> notebook_id) {
  std::unordered_map<std::string, Note> out;
  for (auto& n : notes_list_live_notes(file, notebook_id)) out.try_emplace(n.id, std::move(n));
  return out;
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

  std::vector<std::string> candidates;
  if (db) {
    if (auto ids = fts_search(*db, text, notebook_id, fts_candidate_limit(limit)); ids && !ids->empty())
      candidates = std::move(*ids);
  }
  if (candidates.empty())
    for (auto& n : notes_keyword_search(file, text, notebook_id, limit)) candidates.push_back(std::move(n.id));

  std::vector<Note> out;
  if (db && embedder) {
    ScoredIds ranked = vector_fuse_ranking(candidates, *db, *embedder, text, fts_candidate_limit(limit));
    auto live = live_by_id(file, notebook_id);
    // The notebook filter comes before the cut, so notes of other notebooks
    // never push this notebook's notes out of the answer.
    for (const auto& [id, score] : ranked) {
      if (out.size() >= limit) break;
      auto it = live.find(id);
      if (it == live.end()) continue;
      if (notebook_id && it->second.notebook_id != *notebook_id) continue;
      out.push_back(std::move(it->second));
      live.erase(it);
    }
    embedder_lock.unlock();
    index_lock.unlock();
    return out;
  }
  embedder_lock.unlock();
  index_lock.unlock();
  auto live = live_by_id(file, notebook_id);
  for (const auto& id : candidates) {
    if (out.size() >= limit) break;
    auto it = live.find(id);
    if (it == live.end()) continue;
    out.push_back(std::move(it->second));
    live.erase(it);
  }
  return out;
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
