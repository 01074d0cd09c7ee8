/*
 * Connects named app commands to the board and card operations: each arm reads its arguments,
 * calls one operation on the boards store and answers with JSON, null or an error. Arguments are
 * read before the operation runs, so a bad one rejects the call with nothing changed. A successful
 * change does its follow-ups first (notices, calendar, events), then wakes the cloud sync, then
 * answers; a failed one only rejects. Reads answer directly and leave the sync asleep. The store
 * is looked up in the app state anew for each call, so arms keep nothing between calls.
 */
#include "boards/boards_commands.h"

#include <nlohmann/json.hpp>

#include "boards/board_follow_ups.h"
#include "boards/board_ops.h"
#include "boards/board_views.h"
#include "boards/boards_state.h"
#include "boards/boards_sync.h"
#include "boards/card_ops.h"
#include "boards/card_queries.h"
#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "notes/search/live_queries.h"
#include "notes/store/notes_store.h"

namespace quelby::boards {

namespace {

using commands::CommandCall;

void wake_sync(const CommandCall& call) { boards_wake_sync(call.app()); }

// The view borrows the caller's string, so the argument it came from must outlive the use; in the
// arms it is a local that lasts until the return.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Answers a changed card or board and wakes the sync; an error only answers.
template <class T, class Write>
void answer_change(CommandCall& call, const core::Result<T>& result, Write write) {
  if (!result) return call.reject(result.error());
  // Reached only after the operation succeeded, so a rejected command never causes a sync cycle.
  wake_sync(call);
  call.resolve_json(write(*result));
}

void answer_card_change(CommandCall& call, const core::Result<Card>& result) {
  answer_change(call, result, card_to_json);
}

// A changed reminder time, due date, lead list or completion: the card's
// inbox items of the kinds named (due "d", reminder "r", lead "l") no
// longer say anything true.
void answer_card_timing_change(CommandCall& call, const core::Result<Card>& result, std::string_view kinds) {
  // Withdrawn before the answer goes out, and only on success: after a failed change the old times
  // still hold, and there is no card whose id could be read.
  if (result) card_withdraw_notices(call.app(), result->id, kinds);
  answer_card_change(call, result);
}
void answer_board_change(CommandCall& call, const core::Result<Board>& result) {
  answer_change(call, result, board_to_json);
}

// Declares `var` in the arm itself and returns from the arm on a bad argument. It expands to two
// statements so that `var` stays usable afterwards, which means it cannot be the unbraced body of
// an `if`. The value is then read as `*var`.
#define QUELBY_ARG(var, type, key)        \
  auto var = call.arg<type>(key);         \
  if (!var) return call.reject(var.error())
// Two layers here: the outer result fails on an argument that cannot be read, while the inner
// optional is empty when no value was given. `*var` is therefore still an optional and is handed
// on as one.
#define QUELBY_OPT(var, type, key)        \
  auto var = call.opt_arg<type>(key);     \
  if (!var) return call.reject(var.error())

// ---- boards and columns

void get_board_view_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(board_id, std::string, "boardId");
  auto view = get_board_view(file, *board_id);
  if (!view) return call.reject(view.error());
  call.resolve_json(board_view_json(*view));
}

void get_boards_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_OPT(scope, std::string, "scopeNoteId");
  // An empty scope is passed on as no value rather than as an empty string, so get_boards can tell
  // the two apart.
  call.resolve_json(boards_to_json(get_boards(file, view_of(*scope))));
}

void get_all_boards_arm(CommandCall call, const BoardsFile& file) {
  call.resolve_json(boards_to_json(get_all_boards(file)));
}

// Written out instead of using answer_board_change because the list event has to go out between
// the change and the answer.
void create_board_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(name, std::string, "name");
  QUELBY_OPT(scope, std::string, "scopeNoteId");
  auto board = create_board(file, *name, *scope);
  if (!board) return call.reject(board.error());
  (void)call.app().emit("board-list-updated", "null");
  wake_sync(call);
  call.resolve_json(board_to_json(*board));
}

void rename_board_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(board_id, std::string, "boardId");
  QUELBY_ARG(name, std::string, "name");
  answer_board_change(call, rename_board(file, *board_id, *name));
}

void delete_board_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(board_id, std::string, "boardId");
  // The id was all the caller had, and no board is left to describe, so success answers null. The
  // call takes the app as well as the store, unlike the other board operations in these arms.
  if (auto done = boards_delete_board_with_cards(call.app(), file, *board_id); !done) return call.reject(done.error());
  (void)call.app().emit("board-list-updated", "null");
  wake_sync(call);
  call.resolve_null();
}

void add_column_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(board_id, std::string, "boardId");
  QUELBY_ARG(name, std::string, "name");
  answer_board_change(call, add_column(file, *board_id, *name));
}

void rename_column_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(board_id, std::string, "boardId");
  QUELBY_ARG(column_id, std::string, "columnId");
  QUELBY_ARG(name, std::string, "name");
  answer_board_change(call, rename_column(file, *board_id, *column_id, *name));
}

void delete_column_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(board_id, std::string, "boardId");
  QUELBY_ARG(column_id, std::string, "columnId");
  answer_board_change(call, delete_column(file, *board_id, *column_id));
}

// Takes the column ids as one list in a single call, so a new order is one change to the board and
// wakes the sync once.
void reorder_columns_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(board_id, std::string, "boardId");
  QUELBY_ARG(column_ids, std::vector<std::string>, "columnIds");
  answer_board_change(call, reorder_columns(file, *board_id, *column_ids));
}

void set_column_color_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(board_id, std::string, "boardId");
  QUELBY_ARG(column_id, std::string, "columnId");
  QUELBY_OPT(color, std::string, "color");
  answer_board_change(call, set_column_color(file, *board_id, *column_id, *color));
}

void set_column_wip_limit_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(board_id, std::string, "boardId");
  QUELBY_ARG(column_id, std::string, "columnId");
  // Read as an unsigned 32-bit number; with no limit given, an empty optional goes to
  // set_column_wip_limit, not 0.
  QUELBY_OPT(limit, std::uint32_t, "limit");
  answer_board_change(call, set_column_wip_limit(file, *board_id, *column_id, *limit));
}

// Builds a board from a meeting's proposed cards and tries two sources for the note to go with it.
// The lookup runs only after the items have decoded, and finding no note is not an error: the
// operation then receives an empty id.
void meeting_create_board_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(meeting_id, std::string, "meetingId");
  QUELBY_ARG(board_name, std::string, "boardName");
  // Taken as raw JSON and decoded in a second step, so that a fault inside an item can be reported
  // against the argument name "items".
  QUELBY_ARG(items_json, nlohmann::json, "items");
  auto items = proposed_cards_deserialize(*items_json);
  if (!items) return call.reject(call.arg_error("items", items.error().message));
  // The meeting's own live note, else its plan note.
  std::optional<std::string> note_id;
  // Both the service and its hook may be absent; either way `note_id` stays empty and the plan
  // note is tried.
  if (auto services = call.app().state<BoardsServices>(); services && services->meeting_note_id) {
    note_id = services->meeting_note_id(*meeting_id);
  }
  if (!note_id) {
    if (auto note = notes::notes_find_plan_note(file.notes(), *meeting_id)) note_id = note->id;
  }
  answer_board_change(call, meeting_create_board_from_action_items(file, *meeting_id, *board_name, *items, note_id));
}

// ---- cards

void get_card_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(card_id, std::string, "cardId");
  auto card = get_card(file, *card_id);
  if (!card) return call.reject(card.error());
  call.resolve_json(card_to_json(*card));
}

void create_card_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(board_id, std::string, "boardId");
  QUELBY_ARG(column_id, std::string, "columnId");
  QUELBY_ARG(title, std::string, "title");
  // The column is passed as a view into `column_id`, which lives until the arm returns.
  answer_card_change(call, create_card(file, *board_id, std::string_view(*column_id), *title));
}

void delete_card_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(card_id, std::string, "cardId");
  auto done = delete_card(file, *card_id);
  if (!done) return call.reject(done.error());
  // Follow-ups work from the id alone, since the delete hands back no card. They must stay after
  // the error check, or a failed delete would clear up after a card that still exists.
  card_deleted_follow_ups(call.app(), *card_id);
  wake_sync(call);
  call.resolve_null();
}

// Title and description are each optional, and one left out reaches update_card as an empty
// optional.
void update_card_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(card_id, std::string, "cardId");
  QUELBY_OPT(title, std::string, "title");
  QUELBY_OPT(description, std::string, "description");
  auto card = update_card(file, *card_id, *title, *description);
  // A dated card's calendar entry carries its title.
  if (card && title->has_value()) card_calendar_refresh(call.app(), *card);
  answer_card_change(call, card);
}

void set_card_due_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(card_id, std::string, "cardId");
  QUELBY_OPT(due, std::string, "due");
  auto card = set_card_due(file, *card_id, *due);
  if (card) card_calendar_refresh(call.app(), *card);
  // Lead alerts count from the due date, so a new date makes both "d" and "l" stale. The reminder
  // has a time of its own and its notice stays.
  answer_card_timing_change(call, card, "dl");
}

void set_card_reminder_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(card_id, std::string, "cardId");
  QUELBY_OPT(reminder_at, std::string, "reminderAt");
  // Only the reminder's notice goes; due and lead notices do not depend on this time. No calendar
  // refresh is made here either.
  answer_card_timing_change(call, set_card_reminder(file, *card_id, *reminder_at), "r");
}

void set_card_lead_times_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(card_id, std::string, "cardId");
  QUELBY_OPT(lead_times, std::vector<std::uint32_t>, "leadTimes");
  // The due date itself has not moved, so its notice stays and only "l" is withdrawn.
  answer_card_timing_change(call, set_card_lead_times(file, *card_id, *lead_times), "l");
}

// Replaces the labels with the list given. Every label is checked and decoded before the store is
// touched, so if the third of three is bad, the first two are not saved either.
void set_card_labels_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(card_id, std::string, "cardId");
  QUELBY_ARG(labels_json, nlohmann::json, "labels");
  if (!labels_json->is_array())
    return call.reject(call.arg_error("labels", "expected an array"));
  std::vector<Label> labels;
  for (const auto& l : *labels_json) {
    // A request must name each label; only stored files may leave it out.
    if (l.is_object() && !(l.contains("name") && l["name"].is_string()))
      return call.reject(call.arg_error("labels", std::string(kLabelReprError)));
    auto label = card_label_from_json(l);
    if (!label) return call.reject(call.arg_error("labels", label.error().message));
    labels.push_back(std::move(*label));
  }
  answer_card_change(call, set_card_labels(file, *card_id, std::move(labels)));
}

void set_card_completed_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(card_id, std::string, "cardId");
  QUELBY_ARG(completed, bool, "completed");
  auto card = set_card_completed(file, *card_id, *completed);
  // Reopening brings a card with a due date back into the calendar; only
  // completing makes its alerts stale.
  if (card) card_calendar_refresh(call.app(), *card);
  // With `completed` true the kinds are "drl", so due, reminder and lead notices are all named.
  // With false the string is empty and names none, while the sync is still woken and the card
  // answered.
  answer_card_timing_change(call, card, *completed ? "drl" : "");
}

// Answers by hand rather than through answer_card_change, because the event must go out after the
// change and before the answer.
void link_card_to_note_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(card_id, std::string, "cardId");
  QUELBY_OPT(note_id, std::string, "noteId");
  auto card = link_card_to_note(file, *card_id, *note_id);
  if (!card) return call.reject(card.error());
  // The ordered JSON type keeps the keys as listed: card_id, board_id, linked_note_id. Switching
  // to plain nlohmann::json would sort them and change the text sent. A card without a note sends
  // an explicit null.
  nlohmann::ordered_json payload = {{"card_id", card->id},
                                    {"board_id", card->board_id},
                                    {"linked_note_id", card->linked_note_id ? nlohmann::ordered_json(*card->linked_note_id)
                                                                            : nlohmann::ordered_json(nullptr)}};
  (void)call.app().emit("card-moved", payload.dump());
  wake_sync(call);
  call.resolve_json(card_to_json(*card));
}

void add_card_comment_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(card_id, std::string, "cardId");
  QUELBY_ARG(body, std::string, "body");
  answer_card_change(call, add_card_comment(file, *card_id, *body));
}

void add_checklist_item_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(card_id, std::string, "cardId");
  QUELBY_ARG(text, std::string, "text");
  answer_card_change(call, add_checklist_item(file, *card_id, *text));
}

// Sends no wanted state, only the item's id, so repeating the command is not the same as sending
// it once.
void toggle_checklist_item_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(card_id, std::string, "cardId");
  QUELBY_ARG(item_id, std::string, "itemId");
  answer_card_change(call, toggle_checklist_item(file, *card_id, *item_id));
}

void delete_checklist_item_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(card_id, std::string, "cardId");
  QUELBY_ARG(item_id, std::string, "itemId");
  answer_card_change(call, delete_checklist_item(file, *card_id, *item_id));
}

// The order is a double, so a value such as 1.5 can lie between neighbours at 1 and 2. The event
// is built from the card that move_card returns, not from the arguments. Its plain JSON type sorts
// the keys whatever their order in the source: board_id, card_id, linked_note_id, to_column_id.
void move_card_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(card_id, std::string, "cardId");
  QUELBY_ARG(column_id, std::string, "toColumnId");
  QUELBY_ARG(order, double, "newOrder");
  auto card = move_card(file, *card_id, *column_id, *order);
  if (!card) return call.reject(card.error());
  // Keys in ascending order, as the event's other emitters write them.
  nlohmann::json payload = {{"card_id", card->id},
                            {"board_id", card->board_id},
                            {"to_column_id", card->column_id},
                            {"linked_note_id",
                             card->linked_note_id ? nlohmann::json(*card->linked_note_id) : nlohmann::json(nullptr)}};
  (void)call.app().emit("card-moved", payload.dump());
  wake_sync(call);
  call.resolve_json(card_to_json(*card));
}

// ---- card queries

void search_cards_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(query, std::string, "query");
  // The query has no error path: a search without matches is answered like any other, with
  // whatever list comes back.
  call.resolve_json(card_search_hit_json(search_cards(file, *query)));
}

void get_my_tasks_arm(CommandCall call, const BoardsFile& file) {
  call.resolve_json(card_due_summary_json(get_my_tasks(file)));
}

void get_cards_linked_to_note_arm(CommandCall call, const BoardsFile& file) {
  QUELBY_ARG(note_id, std::string, "noteId");
  call.resolve_json(card_link_summary_json(get_cards_linked_to_note(file, *note_id)));
}

#undef QUELBY_ARG
#undef QUELBY_OPT

// The arm with the boards store of the managed boards state.
commands::Arm with_file(void (*arm)(CommandCall, const BoardsFile&)) {
  // Captures just the function pointer and finds the state when the command runs, so commands can
  // be registered before the boards state exists; a call made without it is rejected.
  return [arm](CommandCall call) {
    auto state = call.state<BoardsState>();
    if (!state) return call.reject(state.error());
    // The call is moved only now, because the rejection above still needs it. `state` stays in
    // scope until the arm returns, and the store reference passed on is borrowed, so an arm must
    // not keep it for later work.
    arm(std::move(call), (*state)->file);
  };
}

}  // namespace

// Adds each arm under its public name, then lets the sync add its own commands to the same
// registry.
void register_boards_commands(commands::ArmRegistry& registry) {
  struct Row {
    std::string_view name;
    void (*arm)(CommandCall, const BoardsFile&);
  };
  // The strings are what callers send and must stay as they are, while the arm functions can be
  // renamed freely; meeting_create_board_arm already has a shorter name than its command. A new
  // arm cannot be reached until it has a row here.
  const Row rows[] = {
      {"get_board_view", get_board_view_arm},
      {"get_boards", get_boards_arm},
      {"get_all_boards", get_all_boards_arm},
      {"create_board", create_board_arm},
      {"rename_board", rename_board_arm},
      {"delete_board", delete_board_arm},
      {"add_column", add_column_arm},
      {"rename_column", rename_column_arm},
      {"delete_column", delete_column_arm},
      {"reorder_columns", reorder_columns_arm},
      {"set_column_color", set_column_color_arm},
      {"set_column_wip_limit", set_column_wip_limit_arm},
      {"meeting_create_board_from_action_items", meeting_create_board_arm},
      {"get_card", get_card_arm},
      {"create_card", create_card_arm},
      {"delete_card", delete_card_arm},
      {"update_card", update_card_arm},
      {"set_card_due", set_card_due_arm},
      {"set_card_reminder", set_card_reminder_arm},
      {"set_card_lead_times", set_card_lead_times_arm},
      {"set_card_labels", set_card_labels_arm},
      {"set_card_completed", set_card_completed_arm},
      {"link_card_to_note", link_card_to_note_arm},
      {"add_card_comment", add_card_comment_arm},
      {"add_checklist_item", add_checklist_item_arm},
      {"toggle_checklist_item", toggle_checklist_item_arm},
      {"delete_checklist_item", delete_checklist_item_arm},
      {"move_card", move_card_arm},
      {"search_cards", search_cards_arm},
      {"get_my_tasks", get_my_tasks_arm},
      {"get_cards_linked_to_note", get_cards_linked_to_note_arm},
  };
  // The table may be local because with_file copies the pointer out of each row, and the names are
  // string literals that live as long as the program.
  for (const auto& r : rows) (void)registry.add(r.name, with_file(r.arm));
  register_boards_sync_commands(registry);
}

}  // namespace quelby::boards
