#include "notes/search/live_queries.h"

#include <algorithm>

#include "core/text.h"

namespace quelby::notes {

namespace {

void newest_first(std::vector<Note>& notes) {
  std::stable_sort(notes.begin(), notes.end(),
                   [](const Note& a, const Note& b) { return a.updated_at > b.updated_at; });
}

bool in_notebook(const Note& n, std::optional<std::string_view> notebook_id) {
  return !notebook_id || n.notebook_id == *notebook_id;
}

}  // namespace

std::optional<Note> notes_get_live_note(const NotesFile& file, std::string_view note_id) {
  return file.live_note(note_id);
}

std::optional<Note> notes_find_plan_note(const NotesFile& file, std::string_view meeting_id) {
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

namespace {

std::vector<Note> search_notes(const NotesFile& file, std::string_view query,
                               std::optional<std::string_view> notebook_id, bool with_trash) {
  if (core::text::trim(query).empty()) return notes_list_live_notes(file, notebook_id);
  const std::string needle = notes_lower(query);
  auto contains = [&](std::string_view text) { return notes_lower(text).find(needle) != std::string::npos; };
  std::vector<Note> out;
  file.read([&](const NotesStore& store) {
    for (const auto& n : store.notes) {
      if ((!with_trash && !n.live()) || !in_notebook(n, notebook_id)) continue;
      if (contains(n.title) || contains(n.content) ||
          std::any_of(n.tags.begin(), n.tags.end(), [&](const std::string& t) { return contains(t); }))
        out.push_back(n);
    }
  });
  newest_first(out);
  return out;
}

}  // namespace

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
