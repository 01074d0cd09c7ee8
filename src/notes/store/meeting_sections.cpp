/*
 * Rebuilds a note's text around one section, working on a copy and handing back a new string.
 * Markers and long blank runs are cleaned away before any heading is looked up, so the positions
 * found belong to the text that is returned. The section is then built as one block that ends in a
 * blank line, and a single place is chosen for it. An unknown section id leaves before the
 * cleaning.
 */
#include "notes/store/meeting_sections.h"

#include <array>

#include <fmt/format.h>

#include "core/text.h"
#include "notes/store/note_ops.h"

namespace quelby::notes {

namespace {

// An upsert strips the markers of all these ids, not only those of the section it writes.
constexpr std::array<std::string_view, 5> kSectionIds{"summary", "action-items", "follow-up", "protocol",
                                                      "scratchpad"};

// The needle must not be empty: the search moves on by its length and would otherwise find the
// same place forever.
std::string text_remove_all(std::string text, std::string_view needle) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    from = at + needle.size();
  }
  out.append(text, from);
  return out;
}

std::string collapse_blank_runs(std::string text) {
  // One pass shortens each group of four by one, so long runs need several: eight line feeds
  // become six, then five, four and three.
  while (text.find("\n\n\n\n") != std::string::npos) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
      if (text.compare(i, 4, "\n\n\n\n") == 0) {
        out += "\n\n\n";
        i += 4;
      } else {
        out.push_back(text[i++]);
      }
    }
    text = std::move(out);
  }
  return text;
}

// Lines of the body that would read as section boundaries become "###"
// headings, so a body cannot end its own section early.
std::string demote_boundaries(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 8);
  std::size_t line = 0;
  while (line <= body.size()) {
    std::size_t lf = body.find('\n', line);
    std::size_t end = lf == std::string_view::npos ? body.size() : lf;
    std::string_view text = body.substr(line, end - line);
    // The test sees the line without its carriage return, which is put back afterwards, so "##
    // Summary\r" becomes "### Summary\r".
    std::string_view bare = text.ends_with('\r') ? text.substr(0, text.size() - 1) : text;
    if (notes_is_section_boundary(bare)) {
      auto words = bare.substr(bare.find(' ') + 1);
      out += "### ";
      out += words;
      if (bare.size() != text.size()) out.push_back('\r');
    } else {
      out += text;
    }
    if (lf == std::string_view::npos) break;
    out.push_back('\n');
    line = lf + 1;
  }
  return out;
}

std::size_t line_end_after(std::string_view text, std::size_t pos) {
  std::size_t lf = text.find('\n', pos);
  return lf == std::string_view::npos ? text.size() : lf + 1;
}

// Drops each section under this heading and keeps the text between them; the search resumes at the
// end of the section just dropped.
std::string remove_sections_with_heading(std::string_view text, std::string_view heading) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = notes_find_whole_line(text, heading, from); at != std::string_view::npos;
       at = notes_find_whole_line(text, heading, from)) {
    out.append(text.substr(from, at - from));
    from = meeting_section_end(text, line_end_after(text, at));
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::optional<std::string_view> meeting_section_heading(std::string_view section_id) {
  return notes_section_heading(section_id);
}

std::size_t meeting_section_end(std::string_view text, std::size_t start) { return notes_section_end(text, start); }

std::string notes_upsert_section(std::string_view content, std::string_view section_id, std::string_view body) {
  auto heading = meeting_section_heading(section_id);
  if (!heading) return std::string(content);
  std::string text(content);
  for (auto id : kSectionIds) {
    text = text_remove_all(std::move(text), fmt::format("<!-- qby:section={} -->", id));
    text = text_remove_all(std::move(text), fmt::format("<!-- /qby:section={} -->", id));
  }
  text = collapse_blank_runs(std::move(text));

  std::string_view trimmed = core::text::trim(body);
  std::string block(*heading);
  block += "\n\n";
  // An empty body still writes the heading, so the section stays in place with nothing under it.
  if (!trimmed.empty()) {
    block += demote_boundaries(trimmed);
    block += "\n\n";
  }

  if (std::size_t at = notes_find_whole_line(text, *heading); at != std::string::npos) {
    std::size_t end = meeting_section_end(text, line_end_after(text, at));
    std::string out = text.substr(0, at);
    out += block;
    // Only the first section with the heading is replaced; later duplicates are cut from the
    // remaining text, which leaves exactly one.
    out += remove_sections_with_heading(std::string_view(text).substr(end), *heading);
    return out;
  }
  // "## Notes" is searched through the whole text first, so a "# Notes" line counts only when
  // there is no "## Notes" at all.
  for (std::string_view notes : {std::string_view("## Notes"), std::string_view("# Notes")}) {
    if (std::size_t at = notes_find_whole_line(text, notes); at != std::string::npos) {
      return text.substr(0, at) + block + text.substr(at);
    }
  }
  // Trailing space is cut so that one blank line separates the block from what precedes it.
  std::string_view rest = core::text::trim_end(text);
  if (rest.empty()) return block;
  return std::string(rest) + "\n\n" + block;
}

core::Result<Note> notes_create_note_for_meeting(const NotesFile& file, std::string_view notebook_id,
                                                 std::string_view title, std::string_view content,
                                                 std::string_view meeting_id) {
  return notes_create_note_in(file, notebook_id, title, content, NoteSource::Meeting, {}, std::nullopt,
                              std::string(meeting_id));
}

}  // namespace quelby::notes
