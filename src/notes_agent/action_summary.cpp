/*
 * Takes the outcome of a tool call through to a saved or refused change and writes the answer for
 * the model. notes_agent_action_summary drives it: it notes what the tool showed, asks the
 * data-loss guard, applies the action, then records one trace entry. NoteViews is the state shared
 * by the steps of a turn: reads and applied changes update it, and the guard compares it with the
 * stored size of the note. It must therefore be brought up to date after each applied change,
 * before the next rewrite is judged.
 */
#include "notes_agent/action_summary.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_io.h"
#include "core/numeric.h"
#include "core/text.h"
#include "notes/search/live_queries.h"
#include "notes_agent/action_proposal.h"
#include "notes_agent/apply_action.h"

namespace quelby::notes_agent {
namespace {

// The refusal texts go back to the model as the error, so they name the tool to call next. Those
// with "{}" are formatted through fmt::runtime, which skips the compile-time check: a placeholder
// without an argument throws when the refusal is built.
constexpr std::string_view kShrinkRefusal =
    "Refused: that replacement would delete {}% of the note, which looks like data loss rather than the requested "
    "edit. To remove a part of the note, call update_current_note with the ENTIRE current note content and only that "
    "part deleted \xE2\x80\x94 never a placeholder, a summary, or an empty body. To undo your last edit, call "
    "undo_last_change instead. If you do not have the full current content, call read_note first.";

constexpr std::string_view kTruncatedViewRefusal =
    "Refused: the note is longer than the {} bytes any tool shows you, so replacing its whole content would delete "
    "the part you never saw. To add to the note, call append_to_current_note instead; to undo your last edit, call "
    "undo_last_change.";

constexpr std::string_view kUnseenRefusal =
    "Refused: you have been shown only the first {} bytes of this note's {}, so replacing its whole content would "
    "delete the part you never saw. Call read_note to read the note in full first; to add to the note, call "
    "append_to_current_note instead.";

constexpr std::string_view kMarkerRefusal =
    "Refused: the new content holds the \"[truncated]\" marker of a shortened view of the note, so saving it would "
    "cut the note off there. Pass only content you have in full; to add to the note, call append_to_current_note "
    "instead.";

std::size_t trimmed_chars(std::string_view s) { return core::text::char_count_lossy(core::text::trim(s)); }

// The preview marker includes its two line feeds, so the word "[truncated]" in the middle of a
// sentence does not match it.
bool holds_cut_marker(std::string_view text) {
  return text.find(kReadNoteCutMarker) != std::string_view::npos ||
         text.find(kPreviewCutMarker) != std::string_view::npos;
}

nlohmann::json parse_loose(std::string_view text) { return core::parse_plain_or_discarded(text); }

// Text that is not a JSON array, or does not parse, counts as 0 rather than failing.
std::size_t array_count(std::string_view text) {
  const auto v = parse_loose(text);
  return v.is_array() ? v.size() : 0;
}

// For a call that carries an action this is only a first wording: the caller replaces it with the
// log line or with a warning. It stays for tools that only read.
std::string summary_for(const ToolCall& call, std::string_view result) {
  const std::string& name = call.name;
  if (name == "read_note") {
    const auto v = parse_loose(result);
    std::string title = "note";
    if (v.is_object()) {
      if (auto t = v.find("title"); t != v.end() && t->is_string()) title = t->get<std::string>();
    }
    return "Read \"" + title + "\"";
  }
  if (name == "list_notes") return fmt::format("Listed {} notes", array_count(result));
  if (name == "create_note") return "Created a new note";
  if (name == "find_related") return fmt::format("Found {} related notes", array_count(result));
  if (name == "list_notebooks") return "Listed notebooks";
  if (name == "undo_last_change") return "Reverted the last change";
  if (name == "update_current_note") return "Rewrote the note";
  if (name == "append_to_current_note") return "Added a section";
  return "Ran " + name;
}

// Writes an explicit null, so the key is present in the result even without a value.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// One line, keys in the order they were added. Invalid UTF-8 is replaced, where the default
// handler would throw in the middle of a turn.
std::string ordered_compact(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Views count from the start of the note, so they overlap and the longest one holds: 4,000 bytes
// and then 2,000 leave 4,000.
void NoteViews::saw(std::string_view note_id, std::size_t bytes) {
  auto it = seen_.find(note_id);
  if (it == seen_.end()) seen_.emplace(std::string(note_id), bytes);
  else it->second = std::max(it->second, bytes);
}

// Replaces the count even when it gets smaller. Keeping an older 10,000 after a rewrite to 3,000
// bytes would hide text that is added later from the guard.
void NoteViews::wrote_all(std::string_view note_id, std::size_t bytes) {
  forget(note_id);
  seen_.emplace(std::string(note_id), bytes);
}

// Adds to the count, so the gap stays: 2,000 seen of 5,000 and 300 appended give 2,300 of 5,300,
// still 3,000 unseen.
void NoteViews::appended(std::string_view note_id, std::size_t bytes) {
  auto it = seen_.find(note_id);
  if (it == seen_.end()) seen_.emplace(std::string(note_id), bytes);
  else it->second += bytes;
}

void NoteViews::forget(std::string_view note_id) {
  if (auto it = seen_.find(note_id); it != seen_.end()) seen_.erase(it);
}

// An unknown note counts as 0 bytes seen, so the guard refuses to rewrite it unless it is empty or
// its content stays the same.
std::size_t NoteViews::seen(std::string_view note_id) const {
  auto it = seen_.find(note_id);
  return it == seen_.end() ? 0 : it->second;
}

// An empty result means "no objection", also for other kinds and for a target that is not live.
// The order matters: unchanged content passes first, so a title or tag change works on a note of
// any length, and allow_major_shrink is read only after the checks for unseen text, which it
// cannot lift.
std::optional<std::string> notes_agent_guard_data_loss(const notes::NotesFile& file,
                                                       const AgentActionProposal& proposal,
                                                       bool allow_major_shrink, const NoteViews& views) {
  if (proposal.kind != AgentActionKind::UpdateCurrentNote || !proposal.target_note_id) return std::nullopt;
  const auto target = notes::notes_get_live_note(file, *proposal.target_note_id);
  if (!target) return std::nullopt;
  const std::string& old_content = target->content;
  const std::string& new_content = proposal.markdown_preview;
  if (new_content == old_content) return std::nullopt;
  // A note that already holds a marker in its own text may keep it; only a marker that the rewrite
  // brings in is refused.
  if (holds_cut_marker(new_content) && !holds_cut_marker(old_content)) return std::string(kMarkerRefusal);
  if (old_content.size() > kReadNoteMaxBytes) return fmt::format(fmt::runtime(kTruncatedViewRefusal), kReadNoteMaxBytes);
  // The prompt shows only the start of a long open note: a rewrite built
  // from it drops the rest, however plausible the model's answer.
  if (const std::size_t seen = views.seen(*proposal.target_note_id); seen < old_content.size())
    return fmt::format(fmt::runtime(kUnseenRefusal), seen, old_content.size());
  if (allow_major_shrink) return std::nullopt;
  // Counts characters without the outer white space, so removing blank lines at the ends is no
  // loss. The minimum also keeps the division below away from zero.
  const std::size_t old_chars = trimmed_chars(old_content);
  if (old_chars < kGuardMinChars) return std::nullopt;
  const std::size_t new_chars = trimmed_chars(new_content);
  // The sizes are unsigned, so a longer new text must be caught before subtracting, or the
  // difference would wrap to a huge loss.
  const double lost = new_chars >= old_chars ? 0.0 : static_cast<double>(old_chars - new_chars);
  const double ratio = lost / static_cast<double>(old_chars);
  // From 1,000 characters down to 400 the ratio is 0.6, which is refused and reported as 60%. Down
  // to 450 it is exactly 0.55, which passes.
  if (!(ratio > kGuardMaxLoss)) return std::nullopt;
  const auto percent = core::saturating_cast<std::uint32_t>(std::round(ratio * 100.0));
  return fmt::format(fmt::runtime(kShrinkRefusal), percent);
}

// There is no default case, so compilers that check enum switches can point out a kind without a
// line. For a backlink the title is that of the linked note.
std::string notes_agent_action_log_line(const AgentActionProposal& p) {
  switch (p.kind) {
    case AgentActionKind::CreateRichNote:
      return "Created \"" + p.note_title.value_or("note") + "\"";
    case AgentActionKind::UpdateCurrentNote:
      return "Rewrote the note";
    case AgentActionKind::AppendToCurrentNote:
      return "Added a section";
    case AgentActionKind::AddBacklink:
      return "Linked [[" + p.target_note_title.value_or("note") + "]]";
    case AgentActionKind::SetCurrentNoteTask:
      return "Updated the task";
    case AgentActionKind::TagCurrentNote:
      return "Updated tags";
    case AgentActionKind::MoveCurrentNote:
      return "Moved the note";
    case AgentActionKind::UndoLastChange:
      return "Reverted the last change";
    case AgentActionKind::CreateBoardFromNote:
      return "Created board \"" + p.board_name.value_or("board") + "\"";
    case AgentActionKind::PlaceNoteOnBoard:
      return "Added the note to a board";
    case AgentActionKind::AddCardsToBoard:
      return fmt::format("Added {} card(s) to a board", p.cards.size());
  }
  return "Ran the action";
}

core::Result<AppliedChange> notes_agent_apply_and_report(const TurnContext& ctx, const AgentActionProposal& proposal) {
  std::optional<std::string_view> focused;
  if (ctx.apply.current_note_id) focused = *ctx.apply.current_note_id;
  // The size has to be read before the change is applied; the difference afterwards tells what an
  // append really added.
  std::optional<std::size_t> before;
  if (proposal.target_note_id)
    if (auto note = notes::notes_get_live_note(ctx.file, *proposal.target_note_id)) before = note->content.size();
  auto applied = notes_agent_apply_action(ctx.apply.state, ctx.file, proposal, focused);
  if (!applied) return core::fail(std::move(applied.error()));
  // Sizes come from the stored note, not from the proposal, so whatever saving added is counted.
  // An append from 5,000 to 5,302 bytes adds 302. Other kinds keep the count while the size stays
  // the same, except an undo, which may restore different text of equal length. A proposal without
  // a target, such as a new note, leaves the views alone.
  if (proposal.target_note_id) {
    const std::string& id = *proposal.target_note_id;
    const auto after = notes::notes_get_live_note(ctx.file, id);
    if (!after) {
      ctx.views.forget(id);
    } else if (proposal.kind == AgentActionKind::UpdateCurrentNote) {
      ctx.views.wrote_all(id, after->content.size());
    } else if (proposal.kind == AgentActionKind::AppendToCurrentNote && before && after->content.size() >= *before) {
      ctx.views.appended(id, after->content.size() - *before);
    } else if (!before || after->content.size() != *before || proposal.kind == AgentActionKind::UndoLastChange) {
      ctx.views.forget(id);
    }
  }
  AppliedChange change;
  change.message = std::move(applied->message);
  const auto& note = applied->created_note ? applied->created_note : applied->updated_note;
  if (note) {
    change.note_id = note->id;
    change.note_title = note->title;
  }
  return change;
}

// The entry is moved into the trace first, so the step must be emitted from back(); entry itself
// is empty by then.
void notes_agent_record_step(const TurnContext& ctx, TurnLedger& ledger, ToolTraceEntry entry) {
  ledger.tool_trace.push_back(std::move(entry));
  notes_agent_emit_step(ctx.emitter, ledger.tool_trace.back());
}

std::string notes_agent_action_summary(const TurnContext& ctx, TurnLedger& ledger, const ToolCall& call,
                                       ToolOutcome outcome) {
  // Noted before the guard runs, so what this very call showed already counts.
  if (outcome.shown) ctx.views.saw(outcome.shown->note_id, outcome.shown->bytes);
  // Built before the next line moves outcome.text away, because summary_for reads it.
  ToolTraceEntry entry{call.name, summary_for(call, outcome.text), std::nullopt, std::nullopt};
  std::string result = std::move(outcome.text);
  if (outcome.action) {
    // Holds the reason for either way of not saving, a refusal or a failed save, so both share the
    // reporting below.
    std::optional<std::string> failure =
        notes_agent_guard_data_loss(ctx.file, *outcome.action, ctx.allow_major_shrink, ctx.views);
    if (failure) ledger.note_setback(EditSetback::Refused);
    if (!failure) {
      auto applied = notes_agent_apply_and_report(ctx, *outcome.action);
      if (applied) {
        entry.summary = notes_agent_action_log_line(*outcome.action);
        entry.note_id = applied->note_id;
        entry.note_title = applied->note_title;
        nlohmann::ordered_json out;
        out["applied"] = true;
        out["message"] = applied->message;
        out["note_id"] = text_or_null(applied->note_id);
        out["note_title"] = text_or_null(applied->note_title);
        result = ordered_compact(out);
        // Moved only now, after the JSON has taken its copy.
        ledger.applied_messages.push_back(std::move(applied->message));
      } else {
        failure = applied.error().message;
        ledger.note_setback(EditSetback::Failed);
      }
    }
    // The model gets the reason as "error" with "applied" false, so it can try another way, and
    // the trace shows a warning in place of the first wording.
    if (failure) {
      entry = ToolTraceEntry{call.name, warning_summary(call.name + ": " + *failure), std::nullopt, std::nullopt};
      nlohmann::ordered_json out;
      out["applied"] = false;
      out["error"] = *failure;
      result = ordered_compact(out);
    }
  }
  // All paths meet here, which is what keeps it to one entry and one step per call.
  notes_agent_record_step(ctx, ledger, std::move(entry));
  return result;
}

}  // namespace quelby::notes_agent
