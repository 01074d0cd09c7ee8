/*
 * Brings the full-text rows and the vectors level with the live notes, both when the search
 * connection or the embedder is published and later, when the store has read a changed file. The
 * full text goes first, since its catch-up also names the notes whose vectors must go; the vector
 * pass then fills the gaps. The publish functions take the search-index lock themselves, while the
 * locked variant relies on its caller holding it. Failures end in the log.
 */
#include "notes/search/index_catch_up.h"

#include <string>
#include <string_view>
#include <unordered_map>

#include "core/log.h"
#include "notes/notes_state.h"
#include "notes/search/fts_index.h"
#include "notes/search/live_queries.h"
#include "notes/store/notes_store.h"

namespace quelby::notes {
namespace {

constexpr std::string_view kCatchUpLog = "quelby::notes";

}  // namespace

// Only a failed full-text pass gives false; when just the dropping of vectors fails, that is
// logged and the result stays true.
bool search_fts_catch_up(const SearchDb& db, const std::vector<Note>& live) {
  auto caught = fts_catch_up(db, live);
  if (!caught) {
    core::log::error(kCatchUpLog, "[fts] catch-up failed: {} — the index answers as it was", caught.error().message);
    return false;
  }
  if (caught->upserted || caught->deleted || caught->failed)
    core::log::write(core::log::Level::Info, kCatchUpLog, "[fts] catch-up: brought fts_notes in line with notes.json",
                     {{"upserted", std::to_string(caught->upserted)},
                      {"deleted", std::to_string(caught->deleted)},
                      {"failed", std::to_string(caught->failed)}});
  // Gone before they are embedded again: a stale vector would find a note by
  // words it no longer holds.
  if (auto dropped = vector_delete_notes(db, caught->stale_vectors); !dropped)
    core::log::error(kCatchUpLog, "[sqlite-vec] catch-up: dropping changed vectors failed: {}", dropped.error().message);
  return true;
}

void search_vector_catch_up(const WithSearchDb& with_db, const LocalEmbedder& embedder, const std::vector<Note>& live,
                            std::size_t batch) {
  auto caught = vector_catch_up(with_db, embedder, live, batch);
  if (!caught) {
    core::log::error(kCatchUpLog, "[sqlite-vec] catch-up failed: {}", caught.error().message);
    return;
  }
  if (caught->embedded || caught->deleted || caught->failed)
    core::log::write(core::log::Level::Info, kCatchUpLog, "[sqlite-vec] catch-up: brought vec_notes in line with notes.json",
                     {{"embedded", std::to_string(caught->embedded)},
                      {"deleted", std::to_string(caught->deleted)},
                      {"failed", std::to_string(caught->failed)}});
}

void search_publish_db(NotesState& state, const NotesFile& file, std::shared_ptr<SearchDb> db, std::uint64_t read,
                       std::uint64_t changes) {
  std::lock_guard lock(state.search_db.mutex);
  if (file.change_count() != changes) (void)search_fts_catch_up(*db, notes_list_live_notes(file));
  state.search_db.value = std::move(db);
  // `read` was taken before `changes`, so a file read anew since then leaves the two versions
  // unequal, and the next search_index_catch_up_locked does a full pass.
  state.search_index_read = read;
}

void search_publish_embedder(NotesState& state, const NotesFile& file, std::shared_ptr<LocalEmbedder> embedder,
                             const std::vector<Note>& embedded, std::uint64_t changes) {
  std::lock_guard lock(state.search_db.mutex);
  if (SearchDb* db = state.search_db.value.get(); db && file.change_count() != changes) {
    // Keys and pointers refer into `embedded`, which stays untouched while the map is in use.
    std::unordered_map<std::string_view, const Note*> before;
    for (const auto& n : embedded) before[n.id] = &n;
    const std::vector<Note> live = notes_list_live_notes(file);
    std::vector<std::string> stale;
    for (const auto& n : live) {
      const auto it = before.find(n.id);
      // A new date or notebook alone keeps the vector. Notes missing from `before` are skipped
      // here, as the catch-up below embeds those without one.
      if (it != before.end() && (it->second->title != n.title || it->second->content != n.content ||
                                 it->second->tags != n.tags))
        stale.push_back(n.id);
    }
    // Has to come before the catch-up, which embeds missing vectors: only once the old one is gone
    // does a changed note count as missing.
    if (auto dropped = vector_delete_notes(*db, stale); !dropped)
      core::log::error(kCatchUpLog, "[sqlite-vec] catch-up: dropping changed vectors failed: {}", dropped.error().message);
    // Hands over the connection without locking, because this function already holds the
    // search-index lock.
    const WithSearchDb held = [db](const std::function<void(const SearchDb&)>& fn) {
      fn(*db);
      return true;
    };
    search_vector_catch_up(held, *embedder, live, live.size());
  }
  state.embedder.put(std::move(embedder));
}

void search_index_catch_up_locked(NotesState& state, const NotesFile& file) {
  SearchDb* db = state.search_db.value.get();
  if (!db) return;
  // Taken before the notes: a change in between is caught at the next call.
  const std::uint64_t read = file.read_version();
  if (read == state.search_index_read) return;
  // Set before the work, so a pass that fails is not repeated at every call but waits for the next
  // read version.
  state.search_index_read = read;
  const std::vector<Note> live = notes_list_live_notes(file);
  if (!search_fts_catch_up(*db, live)) return;
  if (LocalEmbedder* embedder = state.embedder.value.get()) {
    const WithSearchDb held = [db](const std::function<void(const SearchDb&)>& fn) {
      fn(*db);
      return true;
    };
    search_vector_catch_up(held, *embedder, live, live.size());
  }
  db->fit_cache();
}

}  // namespace quelby::notes
