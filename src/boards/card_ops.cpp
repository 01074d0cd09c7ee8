/*
 * Reads, changes and creates cards in boards.json while holding the file's lock. The setters pass
 * a small change function to change_card, which loads a copy of the store, finds the live card,
 * applies the change, saves and answers with the card. A change that refuses returns before the
 * save, so its edits vanish with the copy. Making cards from a note or from proposals follows the
 * same load and save but resolves a column instead of finding a card. Input that can be checked
 * without the store is checked before the lock is taken.
 */
#include "boards/card_ops.h"

#include <cmath>

#include <fmt/format.h>

#include "boards/board_ops.h"
#include "boards/boards_store.h"
#include "core/ids.h"
#include "core/text.h"
#include "notes/search/live_queries.h"
#include "notes/store/notes_store.h"
#include "notes/store/notes_time.h"

namespace quelby::boards {

namespace {

std::string checklist_item_not_found(std::string_view item_id) {
  return fmt::format("Checklist item not found: {}", item_id);
}

// Looks in the copy that was just saved; the file is not read again. The message is a run-time
// format string, which fmt cannot check at compile time, so it must hold a valid pattern for one
// argument, the card id.
core::Result<Card> saved_card(const BoardStore& store, std::string_view card_id, std::string_view message) {
  for (const auto& c : store.cards)
    if (c.id == card_id) return c;
  return core::fail(not_found_error(fmt::format(fmt::runtime(message), card_id)));
}

// The skeleton: find the live card, change it (the change may refuse), save,
// answer the card as saved.
template <class Change>
core::Result<Card> change_card(const BoardsFile& file, std::string_view card_id, Change change,
                               std::string_view after_save = "Card not found after save: {}") {
  // The guard lives until the function returns, so no other holder can save between this load and
  // the save below. A change function must therefore not call an operation that takes the lock.
  auto lock = boards_lock(file);
  BoardStore store = lock.boards_store_load();
  // The pointer leads into store.cards. A change function may edit cards in place, but adding or
  // erasing elements of that vector could leave its Card reference dangling.
  Card* card = cards_find_live(store.cards, card_id);
  if (card == nullptr) return core::fail(not_found_error(card_not_found(card_id)));
  if (core::Status st = change(*card, store); !st) return std::unexpected(st.error());
  if (auto st = lock.boards_store_save(store); !st) return std::unexpected(st.error());
  return saved_card(store, card_id, after_save);
}

}  // namespace

// Edits the card in memory only; the caller saves. The entry carries the plain clock time while
// updated_at goes through the change stamp, so the two can differ: with the clock at 10:00:00 and
// updated_at at 10:00:05, the entry says 10:00:00 and updated_at becomes 10:00:06.
void card_push_activity(Card& card, std::string_view kind, std::string_view summary) {
  const std::string now = utc_now_iso8601();
  card.activity.push_back(ActivityEntry{core::new_uuid_v4(), std::string(kind), std::string(summary), now});
  card.updated_at = boards_change_stamp(card.updated_at);
}

core::Result<Card> get_card(const BoardsFile& file, std::string_view card_id) {
  auto lock = boards_lock(file);
  const Card* card = cards_find_live(lock.boards_store_view().cards, card_id);
  if (card == nullptr) return core::fail(not_found_error(card_not_found(card_id)));
  // The view is valid only under the guard. The return value is copied from it before the guard is
  // destroyed.
  return *card;
}

core::Result<Card> update_card(const BoardsFile& file, std::string_view card_id, std::optional<std::string> title,
                               std::optional<std::string> description) {
  // Moving out of the captured arguments works because change_card calls the function at most
  // once. With both values absent the card still gets an activity entry, a new stamp and a save.
  return change_card(file, card_id, [&](Card& c, BoardStore&) -> core::Status {
    if (title) c.title = std::move(*title);
    if (description) c.description = std::move(*description);
    card_push_activity(c, "edited", "Edited card");
    return {};
  });
}

core::Result<Card> set_card_due(const BoardsFile& file, std::string_view card_id, std::optional<std::string> due) {
  // A due of blanks is kept as given (it reads as none everywhere); any other
  // must be one the calendar export and the reminders can read.
  if (due && !core::text::is_blank(*due)) {
    // Checked before the lock, so a due that cannot be read is refused without loading the store.
    // The normalised text is what gets compared and stored below.
    auto checked = notes::normalise_due_time(*due);
    if (!checked) return std::unexpected(checked.error());
    due = std::move(*checked);
  }
  return change_card(file, card_id, [&](Card& c, BoardStore&) -> core::Status {
    // Must come before the move into c.due, which would leave nothing to compare. Setting the same
    // due again keeps the fired marks, so alerts already given are not repeated; going from a due
    // to none counts as a change.
    if (c.due != due) {
      c.reminder_fired = false;
      c.lead_fired.clear();
    }
    c.due = std::move(due);
    card_push_activity(c, "edited", "Updated due date");
    return {};
  });
}

core::Result<Card> set_card_reminder(const BoardsFile& file, std::string_view card_id,
                                     std::optional<std::string> reminder_at) {
  return change_card(file, card_id, [&](Card& c, BoardStore&) -> core::Status {
    // This mark belongs to reminder_at alone; the due alert has its own, reminder_fired, which
    // stays as it is here.
    if (c.reminder_at != reminder_at) c.reminder_at_fired = false;
    c.reminder_at = std::move(reminder_at);
    card_push_activity(c, "edited", "Updated reminder");
    return {};
  });
}

core::Result<Card> set_card_lead_times(const BoardsFile& file, std::string_view card_id,
                                       std::optional<std::vector<std::uint32_t>> lead_times) {
  return change_card(file, card_id, [&](Card& c, BoardStore&) -> core::Status {
    // The lists are compared element by element, so order counts: {10, 60} and {60, 10} differ and
    // clear the fired marks. An absent list also differs from an empty one.
    if (c.lead_times != lead_times) c.lead_fired.clear();
    c.lead_times = std::move(lead_times);
    card_push_activity(c, "edited", "Updated reminder lead time");
    return {};
  });
}

core::Result<Card> set_card_labels(const BoardsFile& file, std::string_view card_id, std::vector<Label> labels) {
  return change_card(file, card_id, [&](Card& c, BoardStore&) -> core::Status {
    // Replaces the whole set; an empty list removes all labels.
    c.labels = std::move(labels);
    card_push_activity(c, "edited", "Updated labels");
    return {};
  });
}

core::Result<Card> set_card_completed(const BoardsFile& file, std::string_view card_id, bool completed) {
  return change_card(file, card_id, [&](Card& c, BoardStore&) -> core::Status {
    // Completing a card that is already complete moves its time to now and adds another entry.
    // Reopening uses the same activity kind, "completed", so only the summary tells the two apart.
    if (completed) {
      c.completed = utc_now_iso8601();
      card_push_activity(c, "completed", "Marked complete");
    } else {
      c.completed.reset();
      card_push_activity(c, "completed", "Reopened");
    }
    return {};
  });
}

core::Result<Card> link_card_to_note(const BoardsFile& file, std::string_view card_id,
                                     std::optional<std::string> note_id) {
  return change_card(file, card_id, [&](Card& c, BoardStore&) -> core::Status {
    const bool linked = note_id.has_value();
    c.linked_note_id = std::move(note_id);
    // An absent note id clears the link, and the summary follows from that.
    card_push_activity(c, "edited", linked ? "Linked a note" : "Unlinked the note");
    return {};
  });
}

core::Result<Card> add_card_comment(const BoardsFile& file, std::string_view card_id, std::string_view body) {
  return change_card(file, card_id, [&](Card& c, BoardStore&) -> core::Status {
    // The comment takes its own id and time; the activity entry says only that one was added,
    // without its text.
    c.comments.push_back(Comment{core::new_uuid_v4(), std::string(body), utc_now_iso8601()});
    card_push_activity(c, "comment", "Added a comment");
    return {};
  });
}

core::Result<Card> add_checklist_item(const BoardsFile& file, std::string_view card_id, std::string_view text) {
  return change_card(file, card_id, [&](Card& c, BoardStore&) -> core::Status {
    c.checklist.push_back(ChecklistItem{core::new_uuid_v4(), std::string(text), false});
    card_push_activity(c, "checklist", "Added a checklist item");
    return {};
  });
}

core::Result<Card> toggle_checklist_item(const BoardsFile& file, std::string_view card_id, std::string_view item_id) {
  return change_card(file, card_id, [&](Card& c, BoardStore&) -> core::Status {
    // Flips the first item with this id and stops. An unknown id falls through to the error, so
    // nothing is saved or logged in the activity.
    for (auto& item : c.checklist) {
      if (item.id != item_id) continue;
      item.done = !item.done;
      card_push_activity(c, "checklist", "Toggled a checklist item");
      return {};
    }
    return core::fail(not_found_error(checklist_item_not_found(item_id)));
  });
}

core::Result<Card> delete_checklist_item(const BoardsFile& file, std::string_view card_id, std::string_view item_id) {
  return change_card(file, card_id, [&](Card& c, BoardStore&) -> core::Status {
    // erase_if returns how many items went; 0 means the id is unknown, and the change is refused.
    const auto removed = std::erase_if(c.checklist, [&](const ChecklistItem& i) { return i.id == item_id; });
    if (removed == 0) return core::fail(not_found_error(checklist_item_not_found(item_id)));
    card_push_activity(c, "checklist", "Removed a checklist item");
    return {};
  });
}

core::Result<Card> move_card(const BoardsFile& file, std::string_view card_id, std::string_view column_id,
                             double order) {
  // A non-finite order has no JSON form: saving it would make the file
  // unreadable.
  if (!std::isfinite(order))
    return core::fail(core::ErrorKind::Invalid, "Card order must be a finite number");
  return change_card(
      file, card_id,
      [&](Card& c, BoardStore& store) -> core::Status {
        // A column of another board (or none) would leave the card on no
        // column of its board.
        const Board* board = boards_find_live(store.boards, c.board_id);
        bool on_board = false;
        if (board != nullptr)
          for (const auto& col : board->columns) on_board = on_board || col.id == column_id;
        if (!on_board) return core::fail(not_found_error(column_not_found(column_id)));
        // Must be read before column_id is overwritten, since it decides between an activity entry
        // and a bare stamp.
        const bool changed = c.column_id != column_id;
        c.column_id = std::string(column_id);
        c.order = order;
        if (changed) {
          card_push_activity(c, "moved", "Moved card to another column");
        } else {
          c.updated_at = boards_change_stamp(c.updated_at);
        }
        const std::string board_id = c.board_id;
        // Sorted after the card has its new column and order, so the moved card is part of the gap
        // check.
        auto sorted = boards_column_cards_sorted(store.cards, board_id, column_id);
        bool crowded = false;
        // Compares neighbours in sorted order; equal orders have a gap of 0 and count as crowded.
        // Orders 1, 1.0000005 and 2 have a gap of about 5e-7, below 1e-6, so the column becomes 1,
        // 2, 3.
        for (std::size_t i = 1; i < sorted.size() && !crowded; ++i)
          crowded = std::fabs(sorted[i]->order - sorted[i - 1]->order) < 1e-6;
        if (crowded) {
          double n = 1.0;
          for (Card* s : sorted) {
            s->order = n;
            n += 1.0;
            // A renumbered card is a changed card, so each gets a stamp. The moved card is stamped
            // a second time here: stamped 10:00:00 above within the same second, it ends at
            // 10:00:01.
            s->updated_at = boards_change_stamp(s->updated_at);
          }
        }
        return {};
      },
      "Card not found after move: {}");
}

core::Result<Card> boards_card_from_note(const BoardsFile& file, std::string_view note_id, std::string_view board_id,
                                         std::optional<std::string_view> column_id) {
  const notes::NotesFile notes_file = file.notes();
  auto note = notes::notes_get_live_note(notes_file, note_id);
  // The note is looked up before the boards lock is taken, so an unknown note answers without
  // loading the store.
  if (!note) return core::fail(not_found_error(fmt::format("Note not found: {}", note_id)));
  auto lock = boards_lock(file);
  BoardStore store = lock.boards_store_load();
  auto column = boards_resolve_column(store.boards, board_id, column_id);
  // A board or column that does not resolve is refused before the search for an existing card.
  if (!column) return std::unexpected(column.error());
  for (const auto& c : store.cards)
    if (c.live() && c.board_id == board_id && c.linked_note_id && *c.linked_note_id == note_id) return c;
  std::string link(note_id);
  if (note->meeting_id) {
    if (auto plan = notes::notes_find_plan_note(notes_file, *note->meeting_id)) link = plan->id;
  }
  std::vector<Label> labels;
  // Each tag becomes a label of the same name with its second field unset.
  for (const auto& tag : note->tags) labels.push_back(Label{tag, std::nullopt});
  Card card = card_new(store, board_id, *column, note->title, note->content, std::move(labels), note->todo_due,
                       note->meeting_id, std::move(link));
  if (auto st = lock.boards_store_save(store); !st) return std::unexpected(st.error());
  return card;
}

core::Result<std::vector<Card>> boards_add_cards(const BoardsFile& file, std::string_view board_id,
                                                 std::optional<std::string_view> column_id,
                                                 const std::vector<ProposedCard>& proposals,
                                                 std::optional<std::string> linked_note_id) {
  // All dues are checked before anything is made, so one bad due refuses the whole batch and
  // leaves the store untouched.
  auto dues = proposal_dues(proposals);
  if (!dues) return std::unexpected(dues.error());
  auto lock = boards_lock(file);
  BoardStore store = lock.boards_store_load();
  auto column = boards_resolve_column(store.boards, board_id, column_id);
  if (!column) return std::unexpected(column.error());
  std::vector<Card> made;
  for (std::size_t i = 0; i < proposals.size(); ++i) {
    const ProposedCard& p = proposals[i];
    const std::string_view title = core::text::trim(p.title);
    // Skipped proposals still use up their index, because dues run parallel to the proposals and
    // not to the cards made. With titles "A", " " and "B", two cards are made and "B" takes the
    // due at index 2.
    if (title.empty()) continue;
    const std::string description = p.body ? std::string(core::text::trim(*p.body)) : std::string();
    std::vector<Label> labels;
    // The owner has no field of its own in this call: it is passed on as the card's single label,
    // trimmed, and a blank owner gives none.
    if (p.owner && !core::text::is_blank(*p.owner))
      labels.push_back(Label{std::string(core::text::trim(*p.owner)), std::nullopt});
    std::optional<std::string> due = std::move((*dues)[i]);
    made.push_back(card_new(store, board_id, *column, title, description, std::move(labels), std::move(due),
                            std::nullopt, linked_note_id));
  }
  // The board itself is stamped only when at least one card was made.
  if (!made.empty()) {
    if (Board* board = boards_find_live(store.boards, board_id)) board->updated_at = boards_change_stamp(board->updated_at);
  }
  if (auto st = lock.boards_store_save(store); !st) return std::unexpected(st.error());
  return made;
}

}  // namespace quelby::boards
