/*
 * Answers note lookups, lists and substring searches by scanning the notes store inside file.read,
 * with no index. The note lists and searches filter in store order first and then sort by
 * updated_at. The JSON forms gather pointers to the stored notes and serialise them before the
 * read callback returns, while the other forms copy the matching records out. Both kinds of search
 * go through search_in, so text matching and the trash rule stand in one place.
 */
#include "notes/search/live_queries.h"

#include <algorithm>

#include "core/text.h"
#include "notes/store/notes_json.h"

namespace quelby::notes {

namespace {

// The sort is stable: notes with the same updated_at keep their store order, so equal times give
// the same answer on each call.
void newest_first(std::vector<Note>& notes) {
  std::stable_sort(notes.begin(), notes.end(),
                   [](const Note& a, const Note& b) { return a.updated_at > b.updated_at; });
}

// Only the pointers change places; the notes of the const store stay where they are.
void newest_first(std::vector<const Note*>& notes) {
  std::stable_sort(notes.begin(), notes.end(),
                   [](const Note* a, const Note* b) { return a->updated_at > b->updated_at; });
}

// Whether `text` holds `needle` (lower case already) in the full lower case
// of `text`. ASCII text is lowered into `buffer`, whose memory is reused;
// other text goes through the full case mapping.
bool lower_contains(std::string_view text, std::string_view needle, std::string& buffer) {
  // The length is set for each text, so nothing of a longer earlier one is searched: after
  // "abcdef", the text "xy" leaves 2 bytes in the buffer.
  buffer.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The first byte outside ASCII drops the half-filled buffer and lowers the whole text anew,
    // since adding 32 to a byte cannot map letters of several bytes.
    if (c >= 0x80) return notes_lower(text).find(needle) != std::string::npos;
    buffer[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return std::string_view(buffer).find(needle) != std::string_view::npos;
}

bool in_notebook(const Note& n, std::optional<std::string_view> notebook_id) {
  return !notebook_id || n.notebook_id == *notebook_id;
}

}  // namespace

std::optional<Note> notes_get_live_note(const NotesFile& file, std::string_view note_id) {
  return file.live_note(note_id);
}

std::optional<Note> notes_find_plan_note(const NotesFile& file, std::string_view meeting_id) {
  // The id is copied out because it is used in a second read, when a view into the store might no
  // longer hold.
  std::optional<std::string> plans_id;
  file.read([&](const NotesStore& store) {
    for (const auto& b : store.notebooks) {
      if (b.name == "_plans" && b.live()) {
        plans_id = b.id;
        return;
      }
    }
  });
  std::optional<Note> first;
  std::optional<Note> outside_plans;
  file.read([&](const NotesStore& store) {
    for (const auto& n : store.notes) {
      if (!n.live() || !n.meeting_id || *n.meeting_id != meeting_id) continue;
      // The earliest match is kept as the fallback while the scan goes on. With A in "_plans"
      // followed by B elsewhere, first is A and outside_plans is B, so B is returned; with A
      // alone, A is.
      if (!first) first = n;
      if (!plans_id || n.notebook_id != *plans_id) {
        outside_plans = n;
        return;
      }
    }
  });
  return outside_plans ? outside_plans : first;
}

std::vector<Notebook> notes_list_live_notebooks(const NotesFile& file) {
  std::vector<Notebook> out;
  file.read([&](const NotesStore& store) {
    for (const auto& b : store.notebooks)
      if (b.live()) out.push_back(b);
  });
  return out;
}

std::vector<Note> notes_list_live_notes(const NotesFile& file, std::optional<std::string_view> notebook_id) {
  std::vector<Note> out;
  file.read([&](const NotesStore& store) {
    for (const auto& n : store.notes)
      if (n.live() && in_notebook(n, notebook_id)) out.push_back(n);
  });
  newest_first(out);
  return out;
}

std::string notes_list_live_notes_json(const NotesFile& file, std::optional<std::string_view> notebook_id) {
  std::string out;
  file.read([&](const NotesStore& store) {
    // The pointers hold only while the store is being read, so sorting and serialising both happen
    // within this callback.
    std::vector<const Note*> live;
    for (const auto& n : store.notes)
      if (n.live() && in_notebook(n, notebook_id)) live.push_back(&n);
    newest_first(live);
    out = note_refs_to_json(live);
  });
  return out;
}

namespace {

// The matching notes, newest first, as they stand in `store`.
std::vector<const Note*> search_in(const NotesStore& store, std::string_view query,
                                   std::optional<std::string_view> notebook_id, bool with_trash) {
  const bool all = core::text::trim(query).empty();
  // Trimming only decides whether the query is blank. The query " Tea" searches for " tea" with
  // its space, so a title that begins with "Tea" does not match by that word.
  const std::string needle = all ? std::string() : notes_lower(query);
  std::string buffer;
  auto contains = [&](std::string_view text) { return lower_contains(text, needle, buffer); };
  std::vector<const Note*> out;
  for (const auto& n : store.notes) {
    // A note in the trash passes only with with_trash and a query that is not blank: "tea" looks
    // at it, three spaces do not.
    if ((!(with_trash && !all) && !n.live()) || !in_notebook(n, notebook_id)) continue;
    // The query is one unbroken string that must stand within a single field; "green tea" does not
    // match a note with "green" in the title and "tea" in a tag.
    if (all || contains(n.title) || contains(n.content) ||
        std::any_of(n.tags.begin(), n.tags.end(), [&](const std::string& t) { return contains(t); }))
      out.push_back(&n);
  }
  newest_first(out);
  return out;
}

std::vector<Note> search_notes(const NotesFile& file, std::string_view query,
                               std::optional<std::string_view> notebook_id, bool with_trash) {
  std::vector<Note> out;
  file.read([&](const NotesStore& store) {
    for (const Note* n : search_in(store, query, notebook_id, with_trash)) out.push_back(*n);
  });
  return out;
}

}  // namespace

std::string notes_search_live_notes_json(const NotesFile& file, std::string_view query,
                                         std::optional<std::string_view> notebook_id) {
  std::string out;
  file.read([&](const NotesStore& store) { out = note_refs_to_json(search_in(store, query, notebook_id, false)); });
  return out;
}

std::vector<Note> notes_search_live_notes(const NotesFile& file, std::string_view query,
                                          std::optional<std::string_view> notebook_id) {
  // Trashed notes stay out of a search just as out of the list.
  return search_notes(file, query, notebook_id, false);
}

std::vector<Note> notes_search_notes_and_trash(const NotesFile& file, std::string_view query,
                                               std::optional<std::string_view> notebook_id) {
  return search_notes(file, query, notebook_id, true);
}

}  // namespace quelby::notes
