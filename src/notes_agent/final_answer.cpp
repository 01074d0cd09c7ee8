/*
 * Splits the reply, runs the actions of its block and only then picks the text to show, because
 * that choice rests on what the actions left behind. The turn ledger is the shared state: it
 * arrives with what the tools did earlier in the turn, the action loop adds applied messages,
 * trace entries and setbacks, and change_made reads it back. Prose that claims a change is shown
 * only when the ledger backs it; otherwise a fixed sentence takes its place.
 */
#include "notes_agent/final_answer.h"

#include <array>

#include "boards/boards_state.h"
#include "core/text.h"
#include "llm/text_tools.h"
#include "notes_agent/action_proposal.h"
#include "notes_agent/final_records.h"
#include "notes_agent/intents.h"

namespace quelby::notes_agent {
namespace {

// Matched against lower-cased text, so entries must be in lower case. The size has to equal the
// number of phrases: a spare slot would be an empty view, which is found in any text and would
// make every reply a claim.
constexpr std::array<std::string_view, 25> kChangeClaims = {
    "created a new note", "created the note",  "created a note",         "i've created",
    "i have created",     "i created",         "new note has been created", "note has been created",
    "added it to a new note", "saved it as a new note", "saved a new note", "i've added",
    "i have added",       "i added",           "i've updated",           "i have updated",
    "i updated",          "i've saved",        "i have saved",           "i saved",
    "i've rewritten",     "i have rewritten",  "i rewrote",              "i've appended",
    "i appended"};

// The trace names of the note kinds, by kind code; a step of one of these
// names that did not fail changed a note.
constexpr std::array<std::string_view, 8> kNoteKindTraceNames = {
    "create_note",  "update_current_note", "append_to_current_note", "add_backlink",
    "set_note_task", "set_note_tags",      "move_note",              "undo_last_change"};

// Where "```json" (letters in any case) last begins.
std::size_t last_json_fence(std::string_view reply) {
  // Seven is three backticks plus the four letters of "json". Without this guard the unsigned
  // subtraction below would wrap for a shorter reply.
  if (reply.size() < 7) return std::string_view::npos;
  // Testing before decrementing lets an unsigned index reach 0. For "Done.```json" (12 characters)
  // the first position tried is 5, which is the match.
  for (std::size_t i = reply.size() - 7 + 1; i-- > 0;) {
    if (reply.compare(i, 3, "```") == 0 && core::text::ascii_iequals(reply.substr(i + 3, 4), "json")) return i;
  }
  return std::string_view::npos;
}

std::optional<SplitReply> fenced_block(std::string_view reply) {
  const std::size_t open = last_json_fence(reply);
  if (open == std::string_view::npos) return std::nullopt;
  // The search starts behind the opening fence so that its own backticks are not taken for the
  // closing ones. An unclosed fence gives no block.
  const std::size_t close = reply.find("```", open + 7);
  if (close == std::string_view::npos) return std::nullopt;
  auto block = parse_structured_final(core::text::trim(reply.substr(open + 7, close - open - 7)));
  if (!block) return std::nullopt;
  return SplitReply{std::string(core::text::trim_end(reply.substr(0, open))), std::move(block)};
}

std::optional<SplitReply> trailing_object(std::string_view reply) {
  const std::string_view r = core::text::trim_end(reply);
  if (r.empty() || r.back() != '}') return std::nullopt;
  // Tries opening braces from the last to the first, so inner objects come before the one around
  // them. In Ok {"offers":[{"kind":"x"}]} the brace at 14 fails, as "]}" trails its object, and
  // the one at 3 parses. Position 0 must end the loop by hand: 0 - 1 would wrap and rfind would
  // start again from the end.
  for (std::size_t at = r.rfind('{'); at != std::string_view::npos; at = at == 0 ? std::string_view::npos : r.rfind('{', at - 1)) {
    if (auto block = parse_structured_final(core::text::trim(r.substr(at))))
      return SplitReply{std::string(core::text::trim_end(r.substr(0, at))), std::move(block)};
  }
  return std::nullopt;
}

bool change_made(const TurnLedger& ledger) {
  // An applied message is proof enough; the trace is searched as well, for note tools that ran
  // earlier in the turn.
  if (!ledger.applied_messages.empty()) return true;
  for (const auto& e : ledger.tool_trace) {
    if (summary_marks_failure(e.summary)) continue;
    for (auto name : kNoteKindTraceNames)
      if (e.name == name) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

SplitReply notes_agent_split_reply(std::string_view reply) {
  // The fence goes first. When its content does not parse, the trailing object still gets its try,
  // and failing both, the reply stays whole.
  if (auto fenced = fenced_block(reply)) return std::move(*fenced);
  if (auto trailing = trailing_object(reply)) return std::move(*trailing);
  return SplitReply{std::string(reply), std::nullopt};
}

bool claims_note_change(std::string_view text) {
  const std::string lowered = notes_agent_lower(text);
  for (auto phrase : kChangeClaims)
    if (lowered.find(phrase) != std::string::npos) return true;
  return false;
}

NotesAgentReply notes_agent_final_answer(const TurnContext& ctx, TurnLedger ledger, std::string_view reply,
                                         const std::optional<notes::Note>& open_note) {
  SplitReply split = notes_agent_split_reply(reply);
  const std::string s = llm::notes_agent_strip_tool_call(split.prose);
  NotesAgentReply out;
  if (split.block) {
    out.suggestions = resolve_suggestions(ctx.file, split.block->suggestions);
    out.offers = build_offers(ctx.file, split.block->offers);
    for (auto& raw : split.block->actions) {
      auto proposal = notes_agent_prepare_action(ctx.file, std::move(raw), open_note,
                                                 ctx.apply.state.boards ? &ctx.apply.state.boards->file : nullptr);
      if (!proposal) continue;
      if (is_board_kind(proposal->kind)) {
        bool known = false;
        // Two board actions that prepare to the same id are shown to the user once, the first one
        // kept.
        for (const auto& p : out.pending_actions) known = known || p.id == proposal->id;
        if (!known) out.pending_actions.push_back(std::move(*proposal));
        continue;
      }
      // Allows one applied note change for the turn, counting those made before this loop. A
      // refused or failed action leaves the list empty, so the next one in the block still gets
      // its chance.
      if (!ledger.applied_messages.empty()) continue;
      // Must run before the apply below, as it is what keeps a rewrite that loses too much text
      // from reaching the note.
      if (notes_agent_guard_data_loss(ctx.file, *proposal, ctx.allow_major_shrink, ctx.views)) {
        ledger.note_setback(EditSetback::Refused);
        continue;
      }
      auto applied = notes_agent_apply_and_report(ctx, *proposal);
      if (!applied) {
        ledger.note_setback(EditSetback::Failed);
        continue;
      }
      // The kind code is the index into the name table, so table order and kind order must agree.
      // Board kinds have left the loop above and never get here. The name written here is also
      // what change_made looks for.
      ledger.tool_trace.push_back({std::string(kNoteKindTraceNames[static_cast<std::size_t>(proposal->kind)]),
                                   notes_agent_action_log_line(*proposal), applied->note_id, applied->note_title});
      ledger.applied_messages.push_back(std::move(applied->message));
    }
  }

  const bool changed = change_made(ledger);
  const bool claims = claims_note_change(s);
  const std::string_view trimmed = core::text::trim(s);
  // Reached with prose that claims nothing in known words although an edit was refused or failed.
  // Once any change went through, an earlier setback no longer matters.
  if (!changed && !claims && ledger.setback != EditSetback::None) {
    // The model's prose may say the edit was made in words no phrase list
    // knows ("Fixed the typo."): an edit that was not saved is told as such.
    out.reply = ledger.setback == EditSetback::Refused
                    ? "I didn't change the note: the edit would have removed text from it, so it was refused to keep "
                      "your note safe."
                    : "I didn't change the note: the edit could not be saved.";
  } else if (!trimmed.empty() && (changed || !claims)) {
    out.reply = std::string(trimmed);
  } else if (!ledger.applied_messages.empty()) {
    out.reply = joined(ledger.applied_messages);
  } else if (!out.pending_actions.empty()) {
    out.reply = "I've prepared a board for you to review.";
  } else if (changed || !claims) {
    // The prose is empty here, since any other text that passes this condition was used above. The
    // choices run from the most telling fallback to the least.
    if (!out.suggestions.empty()) {
      out.reply = "I found a related note suggestion.";
    } else if (!ledger.tool_trace.empty()) {
      out.reply =
          "I read the relevant note context, but the model did not return a final answer. Try narrowing the question.";
    } else {
      out.reply = "I could not produce a response. Try rephrasing the question.";
    }
  } else {
    out.reply = "I didn't make any changes. Tell me whether you want a brand-new note or an edit to the open one, and "
                "I'll do it.";
  }
  // Moved last, because the branches above still read the trace.
  out.tool_trace = std::move(ledger.tool_trace);
  return out;
}

}  // namespace quelby::notes_agent
