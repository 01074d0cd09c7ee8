/*
 * Turns one raw action from the model into a checked AgentActionProposal, or into nothing when it
 * cannot be carried out. notes_agent_prepare_action maps the kind, picks and bounds the preview
 * text, then hands board kinds to board_kind_proposal and builds the others in one switch. The
 * helpers clean lines, drop duplicate tags and find notebooks from their arguments alone; nothing
 * is kept between calls. proposal_assign_id runs last, because the id is a hash over the finished
 * fields. notes_agent_preview_display stands apart and rewrites text only for showing.
 */
#include "notes_agent/action_proposal.h"

#include <array>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/siphash.h"
#include "core/text.h"
#include "notes/search/live_queries.h"
#include "notes_agent/board_proposal.h"
#include "notes_agent/intents.h"
#include "notes_agent/tool_exec.h"

namespace quelby::notes_agent {
namespace {

struct KindSpelling {
  std::string_view spelling;
  AgentActionKind kind;
};

// Spellings must be lower case, since the input is lower-cased before an exact compare. The array
// size must equal the number of rows: a spare row would hold an empty spelling and match a blank
// kind.
constexpr std::array<KindSpelling, 30> kKindSpellings = {{
    {"new_note", AgentActionKind::CreateRichNote},
    {"create_note", AgentActionKind::CreateRichNote},
    {"create_rich_note", AgentActionKind::CreateRichNote},
    {"update_current_note", AgentActionKind::UpdateCurrentNote},
    {"replace_current_note", AgentActionKind::UpdateCurrentNote},
    {"append", AgentActionKind::AppendToCurrentNote},
    {"append_current_note", AgentActionKind::AppendToCurrentNote},
    {"append_to_current_note", AgentActionKind::AppendToCurrentNote},
    {"backlink", AgentActionKind::AddBacklink},
    {"add_backlink", AgentActionKind::AddBacklink},
    {"set_task", AgentActionKind::SetCurrentNoteTask},
    {"make_todo", AgentActionKind::SetCurrentNoteTask},
    {"set_current_note_task", AgentActionKind::SetCurrentNoteTask},
    {"tag_note", AgentActionKind::TagCurrentNote},
    {"set_tags", AgentActionKind::TagCurrentNote},
    {"tag_current_note", AgentActionKind::TagCurrentNote},
    {"move_note", AgentActionKind::MoveCurrentNote},
    {"move_current_note", AgentActionKind::MoveCurrentNote},
    {"undo", AgentActionKind::UndoLastChange},
    {"revert", AgentActionKind::UndoLastChange},
    {"undo_last_change", AgentActionKind::UndoLastChange},
    {"new_board", AgentActionKind::CreateBoardFromNote},
    {"make_board", AgentActionKind::CreateBoardFromNote},
    {"make_kanban", AgentActionKind::CreateBoardFromNote},
    {"create_board", AgentActionKind::CreateBoardFromNote},
    {"kanban_board", AgentActionKind::CreateBoardFromNote},
    {"create_board_from_note", AgentActionKind::CreateBoardFromNote},
    {"add_to_board", AgentActionKind::PlaceNoteOnBoard},
    {"place_on_board", AgentActionKind::PlaceNoteOnBoard},
    {"place_note_on_board", AgentActionKind::PlaceNoteOnBoard},
}};
constexpr std::array<std::string_view, 3> kAddCardsSpellings = {"add_cards", "add_cards_to_board",
                                                                "add_tasks_to_board"};

struct KindDefaults {
  std::string_view title;
  std::string_view summary;
};

// Indexed by the numeric value of the kind, so the rows must follow the order of the
// AgentActionKind enumerators, and a new kind needs its row at the same position.
constexpr std::array<KindDefaults, 11> kKindDefaults = {{
    {"Create rich note", "Create a new note with formatted content."},
    {"Update focused note", "Replace the focused note with the proposed formatted version."},
    {"Append to focused note", "Add the proposed formatted section to the focused note."},
    {"Add backlink", "Insert a wiki link to a related note."},
    {"Update task details", "Change the focused note's task or reminder state."},
    {"Update tags", "Apply tags to the focused note."},
    {"Move note", "Move the focused note to another notebook."},
    {"Undo last change", "Revert the focused note to its previous version."},
    {"Create a project board", "Create a Kanban board for this note and add the proposed cards."},
    {"Add this note to a board", "Add this note as a card on the selected board."},
    {"Add cards to a board", "Add the proposed cards to the selected board."},
}};

// The digest's byte stream.
class DigestStream {
public:
  // Eight bytes, lowest first, whatever the machine's byte order: 1 becomes 01 followed by seven
  // zero bytes. The fixed width needs no terminator.
  void number(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  // The closing 0xFF byte cannot occur in valid UTF-8, so it marks where a text ends: "ab" then
  // "c" gives other bytes than "a" then "bc".
  void text(std::string_view t) {
    bytes_.append(t);
    bytes_.push_back(static_cast<char>(0xFF));
  }
  // The leading 0 or 1 keeps an absent text apart from a present but empty one.
  void optional(const std::optional<std::string>& t) {
    if (!t) {
      number(0);
      return;
    }
    number(1);
    text(*t);
  }
  const std::string& bytes() const { return bytes_; }

private:
  std::string bytes_;
};

// Cleans each tag and drops blank ones. Duplicates are found without regard to case; the first
// spelling and the order stay, so " Work ", "work", "" and "home" give "Work" and "home".
std::vector<std::string> clean_tags(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& tag : raw) {
    auto clean = agent_clean_line(tag);
    if (!clean) continue;
    if (seen.insert(notes_agent_lower(*clean)).second) out.push_back(std::move(*clean));
  }
  return out;
}

// The text of the first Markdown heading, at most 120 characters.
std::optional<std::string> first_heading(std::string_view text) {
  std::size_t start = 0;
  // With "<=" a text that is empty or ends in a line feed gets one last pass over an empty line.
  // The last line sets start to size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::text::trim(line);
    // No space is required after the marks and their number is not limited, so "#plan" yields
    // "plan". A line of marks alone yields nothing and the search goes on to the next line.
    if (line.starts_with('#')) {
      while (line.starts_with('#')) line.remove_prefix(1);
      line = core::text::trim(line);
      if (!line.empty()) return std::string(core::text::truncate_chars(line, 120));
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The id is compared exactly and wins over the name. An id that matches nothing is not an error:
// the name is tried next, and among notebooks of equal name the first in the list is taken.
std::optional<notes::Notebook> notebook_by_id_or_name(const std::vector<notes::Notebook>& notebooks,
                                                      const std::optional<std::string>& id,
                                                      const std::optional<std::string>& name) {
  if (id) {
    for (const auto& nb : notebooks)
      if (nb.id == *id) return nb;
  }
  if (name) {
    const std::string_view wanted = core::text::trim(*name);
    for (const auto& nb : notebooks)
      if (core::text::ascii_iequals(core::text::trim(nb.name), wanted)) return nb;
  }
  return std::nullopt;
}

void target_focused(AgentActionProposal& p, const notes::Note& focused) {
  p.target_note_id = focused.id;
  p.target_note_title = focused.title;
  p.target_notebook_id = focused.notebook_id;
}

}  // namespace

// Matches whole spellings only: " Make_Kanban " gives CreateBoardFromNote, while "make kanban"
// gives nothing.
std::optional<AgentActionKind> action_kind_from_model(std::string_view raw_kind) {
  const std::string kind = notes_agent_lower(core::text::trim(raw_kind));
  for (const auto& s : kKindSpellings)
    if (s.spelling == kind) return s.kind;
  for (auto s : kAddCardsSpellings)
    if (s == kind) return AgentActionKind::AddCardsToBoard;
  return std::nullopt;
}

// Trimming comes first, so only breaks inside the text become spaces: " a\r\nb " gives "a", two
// spaces, "b". Blank text comes back as absent, which lets callers chain value_or for their
// defaults.
std::optional<std::string> agent_clean_line(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = core::text::trim(*text);
  if (t.empty()) return std::nullopt;
  std::string out(t);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::optional<notes::Notebook> resolve_target_notebook(const notes::NotesFile& file,
                                                       const std::optional<std::string>& notebook_id,
                                                       const std::optional<std::string>& notebook_name,
                                                       const std::optional<notes::Note>& focused) {
  const auto notebooks = notes::notes_list_live_notebooks(file);
  if (auto nb = notebook_by_id_or_name(notebooks, agent_clean_line(notebook_id), agent_clean_line(notebook_name)))
    return nb;
  // The focused note's notebook counts only while it is in the live list; otherwise the first live
  // notebook is used. The result is empty only when there are no live notebooks at all.
  if (focused) {
    for (const auto& nb : notebooks)
      if (nb.id == focused->notebook_id) return nb;
  }
  if (!notebooks.empty()) return notebooks.front();
  return std::nullopt;
}

// Equal content gives an equal id. The field order and the encoding are part of the id, so moving,
// adding or removing a field changes the ids of all proposals. The reason, the to-do flag and the
// two times are not hashed: proposals that differ only there share an id.
void proposal_assign_id(AgentActionProposal& p) {
  DigestStream d;
  d.number(static_cast<std::uint64_t>(p.kind));
  d.text(p.title);
  d.text(p.summary);
  d.text(p.markdown_preview);
  d.optional(p.target_note_id);
  d.optional(p.target_notebook_id);
  d.optional(p.note_title);
  // The count goes before the list so that a tag cannot be read as the field that follows; the
  // cards below do the same.
  d.number(p.tags.size());
  for (const auto& t : p.tags) d.text(t);
  d.optional(p.board_id);
  d.optional(p.board_name);
  d.optional(p.column_id);
  d.number(p.cards.size());
  for (const auto& c : p.cards) {
    d.text(c.title);
    d.optional(c.owner);
    d.optional(c.due);
    d.optional(c.body);
  }
  p.id = fmt::format("act-{:x}", core::siphash13(0, 0, d.bytes()));
}

// Takes the raw action by value because its texts are moved out. An empty result means that the
// action is dropped, with no reason given to the caller.
std::optional<AgentActionProposal> notes_agent_prepare_action(const notes::NotesFile& file, RawAction raw,
                                                              const std::optional<notes::Note>& focused,
                                                              const boards::BoardsFile* boards) {
  const auto kind = action_kind_from_model(raw.kind);
  if (!kind) return std::nullopt;
  // Presence decides, not content: an empty markdown_preview still wins over content. The chosen
  // text is moved out of raw, so the code below must read preview and not those two fields.
  std::string preview = raw.markdown_preview ? std::move(*raw.markdown_preview)
                        : raw.content        ? std::move(*raw.content)
                                             : std::string();
  // An unchanged content (a title- or tag-only rewrite) is the note's own
  // text, not model output: it is never cut.
  const bool rewrite = *kind == AgentActionKind::UpdateCurrentNote && focused;
  // Compared before notes_agent_keep_embeds can alter the preview, and byte for byte: one changed
  // space makes it a real rewrite, with the size limit and the blank check that go with it.
  const bool unchanged = rewrite && preview == focused->content;
  // Every rewrite, from a tool or from the final block, keeps the note's
  // attachment links.
  if (rewrite && !unchanged && !core::text::is_blank(preview))
    preview = notes_agent_keep_embeds(focused->content, preview);
  // Measured in bytes, after the attachment links were dealt with, so they count too. The marker
  // is added after the cut: a preview of 30,000 bytes ends up with at most 24,000 + 13.
  if (preview.size() > kPreviewMaxBytes && !unchanged) {
    if (*kind == AgentActionKind::UpdateCurrentNote) return std::nullopt;
    preview = std::string(core::text::trim_end(core::text::truncate_bytes(preview, kPreviewMaxBytes)));
    preview += kPreviewCutMarker;
  }
  const auto& defaults = kKindDefaults[static_cast<std::size_t>(*kind)];
  // A blank title or summary from the model falls back to the default of the kind, so neither is
  // ever empty here.
  ProposalCommon common{agent_clean_line(raw.title).value_or(std::string(defaults.title)),
                        agent_clean_line(raw.summary).value_or(std::string(defaults.summary)), clean_tags(raw.tags)};

  // Board kinds leave before the focus check below, so board_kind_proposal may be given an empty
  // focused and has to decide itself what that means.
  if (is_board_kind(*kind)) {
    auto board = board_kind_proposal(*kind, raw, focused, std::move(common), boards);
    if (board) proposal_assign_id(*board);
    return board;
  }
  // The switch below dereferences focused without testing it in every case but CreateRichNote;
  // this line is what allows that.
  if (*kind != AgentActionKind::CreateRichNote && !focused) return std::nullopt;

  AgentActionProposal p;
  p.kind = *kind;
  p.title = std::move(common.title);
  p.summary = std::move(common.summary);
  // Taken now because the cases move preview away.
  const bool has_text = !core::text::is_blank(preview);
  // Create, update, append and task proposals carry the model's reason and
  // times; the others set what they carry themselves.
  bool task_fields = true;
  switch (*kind) {
    case AgentActionKind::CreateRichNote: {
      if (!has_text) return std::nullopt;
      if (auto nb = resolve_target_notebook(file, raw.target_notebook_id, raw.target_notebook_name, focused)) {
        p.target_notebook_id = nb->id;
        p.target_notebook_name = nb->name;
      } else if (focused) {
        // Reached only when no live notebook exists, as resolve_target_notebook otherwise falls
        // back to the first one. The proposal then has a notebook id but no name.
        p.target_notebook_id = focused->notebook_id;
      }
      // The first usable title wins: note_title, target_note_title, the first heading, then "New
      // note". With no title given, "# Plan" as the first line names the note "Plan".
      // first_heading must read the preview before it is moved into the proposal.
      p.note_title = agent_clean_line(raw.note_title);
      if (!p.note_title) p.note_title = agent_clean_line(raw.target_note_title);
      if (!p.note_title) p.note_title = first_heading(preview);
      if (!p.note_title) p.note_title = "New note";
      p.markdown_preview = std::move(preview);
      p.tags = std::move(common.tags);
      p.is_todo = raw.is_todo;
      break;
    }
    case AgentActionKind::UpdateCurrentNote:
      // A title or tag change keeps even a blank note's content.
      if (!has_text && !unchanged) return std::nullopt;
      p.markdown_preview = std::move(preview);
      target_focused(p, *focused);
      p.note_title = agent_clean_line(raw.note_title).value_or(focused->title);
      // An empty tag list means "leave the tags", not "remove them". A list that is given replaces
      // the old one; the two are not merged.
      p.tags = common.tags.empty() ? focused->tags : std::move(common.tags);
      p.is_todo = raw.is_todo;
      break;
    case AgentActionKind::AppendToCurrentNote:
      if (!has_text) return std::nullopt;
      p.markdown_preview = std::move(preview);
      target_focused(p, *focused);
      p.tags = std::move(common.tags);
      p.is_todo = raw.is_todo;
      break;
    // Here the target note is the linked note, not the focused one; only the notebook id comes
    // from the focused note. The preview is the link itself, such as "[[Plan]]", and any text from
    // the model is dropped. A link to itself or to a note that is not live gives no proposal.
    case AgentActionKind::AddBacklink: {
      const auto linked_id = agent_clean_line(raw.target_note_id);
      if (!linked_id || *linked_id == focused->id) return std::nullopt;
      const auto linked = notes::notes_get_live_note(file, *linked_id);
      if (!linked) return std::nullopt;
      p.markdown_preview = "[[" + std::string(core::text::trim(linked->title)) + "]]";
      p.target_note_id = linked->id;
      p.target_note_title = linked->title;
      p.target_notebook_id = focused->notebook_id;
      p.reason = agent_clean_line(raw.reason).value_or("This note adds useful context.");
      p.tags = std::move(common.tags);
      task_fields = false;
      break;
    }
    case AgentActionKind::SetCurrentNoteTask:
      p.markdown_preview = std::move(preview);
      target_focused(p, *focused);
      p.tags = std::move(common.tags);
      // Without a flag the action turns the note into a to-do; an explicit false is kept. A blank
      // preview is accepted, since the change is in the task fields.
      p.is_todo = raw.is_todo.value_or(true);
      break;
    case AgentActionKind::TagCurrentNote:
      // Tested after clean_tags, so a list of blank tags counts as empty.
      if (common.tags.empty()) return std::nullopt;
      p.markdown_preview = std::move(preview);
      target_focused(p, *focused);
      p.tags = std::move(common.tags);
      p.reason = agent_clean_line(raw.reason);
      task_fields = false;
      break;
    case AgentActionKind::MoveCurrentNote: {
      // Only a live notebook other than the note's own, found by the id or
      // by the name the model gave; never a fallback.
      const auto id = agent_clean_line(raw.target_notebook_id);
      // An id is required; the name is only a second try when that id matches no live notebook.
      if (!id || *id == focused->notebook_id) return std::nullopt;
      auto nb = notebook_by_id_or_name(notes::notes_list_live_notebooks(file), id,
                                       agent_clean_line(raw.target_notebook_name));
      // The name may lead back to the notebook the note is already in, so the result is compared
      // again.
      if (!nb || nb->id == focused->notebook_id) return std::nullopt;
      p.target_notebook_id = nb->id;
      p.target_notebook_name = nb->name;
      p.target_note_id = focused->id;
      p.target_note_title = focused->title;
      p.markdown_preview = std::move(preview);
      p.tags = std::move(common.tags);
      p.reason = agent_clean_line(raw.reason);
      task_fields = false;
      break;
    }
    // Names only the note to revert: preview, tags and reason stay empty.
    case AgentActionKind::UndoLastChange:
      target_focused(p, *focused);
      task_fields = false;
      break;
    default:
      return std::nullopt;
  }
  if (task_fields) {
    p.reason = agent_clean_line(raw.reason);
    p.todo_due = agent_clean_line(raw.todo_due);
    p.reminder_at = agent_clean_line(raw.reminder_at);
  }
  proposal_assign_id(p);
  return p;
}

std::string notes_agent_preview_display(std::string_view preview) {
  std::string marked(preview);
  // Has to run before the escaping below, which would turn "<mark>" into "&lt;mark>". "a
  // <mark>b</mark>" becomes "a ==b==". Only these four spellings are replaced; "<Mark>" is left to
  // the escaping.
  for (std::string_view tag : {"<mark>", "</mark>", "<MARK>", "</MARK>"}) {
    std::string next;
    std::size_t from = 0;
    for (std::size_t at = marked.find(tag); at != std::string::npos; at = marked.find(tag, from)) {
      next.append(marked, from, at - from);
      next += "==";
      from = at + tag.size();
    }
    next.append(marked, from);
    marked = std::move(next);
  }
  std::string out;
  out.reserve(marked.size());
  // Looks ahead with j but moves on by one byte, so what was looked at is still copied or checked
  // in its turn. "1 < 2" and "<3" stay as they are, while "< /b>" becomes "&lt; /b>".
  for (std::size_t i = 0; i < marked.size(); ++i) {
    if (marked[i] != '<') {
      out.push_back(marked[i]);
      continue;
    }
    // What follows the "<", past blanks and one "/": a letter, "!" or "?"
    // opens something a renderer could take as markup.
    std::size_t j = i + 1;
    // Decodes whole characters so that blanks of several bytes are skipped too. It steps on a copy
    // of j, which leaves j on the first character that is not blank.
    const auto skip_blanks = [&] {
      while (j < marked.size()) {
        std::size_t next = j;
        if (!core::text::is_space(core::text::next_char(marked, next))) break;
        j = next;
      }
    };
    skip_blanks();
    if (j < marked.size() && marked[j] == '/') ++j;
    skip_blanks();
    // At the end of the text c is a zero byte, which opens nothing, so a trailing "<" is kept.
    const char c = j < marked.size() ? marked[j] : '\0';
    const bool opens = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '!' || c == '?';
    out += opens ? "&lt;" : "<";
  }
  return out;
}

}  // namespace quelby::notes_agent
