/*
 * Carries a board or card change over to the calendar export, the attachments and the inbox. The
 * calendar export is looked up through the app handle at each call, and its absence makes the step
 * do nothing. Deleting one card and deleting a board run the same clean-up, but the board path
 * gathers the notice prefixes of its cards first.
 */
#include "boards/board_follow_ups.h"

#include "boards/board_ops.h"
#include "boards/boards_state.h"
#include "boards/card_calendar.h"
#include "notes/attachments/attachment_store.h"
#include "notifications/inbox_prune.h"

namespace quelby::boards {

void boards_wake_sync(const host::AppHandle& app) {
  if (auto state = app.state<BoardsState>()) state->boards_sync_wake.wake();
}

void card_calendar_refresh(const host::AppHandle& app, const Card& card) {
  auto link = app.state<CardCalendarExport>();
  // Both the export and its callback may be unset, so each is tested before the call.
  if (link && link->refresh) link->refresh(app, card);
}

void card_calendar_remove(const host::AppHandle& app, std::string_view card_id) {
  auto link = app.state<CardCalendarExport>();
  if (link && link->remove) link->remove(app, card_id);
}

// Letters may come in any order and unknown ones are ignored: card "ab" with "ld" gives
// "card-due:ab", then "card-lead:ab:".
std::vector<std::string> card_notice_prefixes(std::string_view card_id, std::string_view kinds) {
  const std::string id(card_id);
  std::vector<std::string> out;
  if (kinds.find('d') != std::string_view::npos) out.push_back("card-due:" + id);
  if (kinds.find('r') != std::string_view::npos) out.push_back("card-rem:" + id);
  if (kinds.find('l') != std::string_view::npos) out.push_back("card-lead:" + id + ":");
  return out;
}

void card_withdraw_notices(const host::AppHandle& app, std::string_view card_id, std::string_view kinds) {
  const auto prefixes = card_notice_prefixes(card_id, kinds);
  if (!prefixes.empty()) notifications::notifications_remove_by_dedup_prefix(app, prefixes);
}

void card_deleted_follow_ups(const host::AppHandle& app, std::string_view card_id) {
  card_calendar_remove(app, card_id);
  notes::attachments_delete_for_owner(notes::attachments_folder(), "card", card_id);
  card_withdraw_notices(app, card_id, "drl");
}

core::Status boards_delete_board_with_cards(const host::AppHandle& app, const BoardsFile& file,
                                            std::string_view board_id) {
  std::vector<std::string> card_ids;
  // A failed view leaves the list empty, and the error comes from delete_board below.
  if (auto view = get_board_view(file, board_id)) {
    for (const auto& card : view->cards) card_ids.push_back(card.id);
  }
  // Must succeed before the follow-ups: if the deletion fails, the calendar entries and notices
  // stay.
  if (auto done = delete_board(file, board_id); !done) return done;
  // One inbox pass for all the cards: one save and one event at most.
  std::vector<std::string> prefixes;
  for (const auto& id : card_ids) {
    card_calendar_remove(app, id);
    notes::attachments_delete_for_owner(notes::attachments_folder(), "card", id);
    for (auto& p : card_notice_prefixes(id, "drl")) prefixes.push_back(std::move(p));
  }
  if (!prefixes.empty()) notifications::notifications_remove_by_dedup_prefix(app, prefixes);
  return {};
}

}  // namespace quelby::boards
