#pragma once
// The operations on single cards. Each is one load and, when it changes the
// card, one save of boards.json under the boards lock; every change stamps
// the card's updated_at and, but for a move within its column, appends its
// activity entry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boards/board_views.h"
#include "boards/boards_records.h"
#include "core/result.h"

namespace quelby::boards {

class BoardsFile;

// Appends {new id, kind, summary, now} to the card's activity and stamps
// updated_at with the same time.
void card_push_activity(Card& card, std::string_view kind, std::string_view summary);

core::Result<Card> get_card(const BoardsFile& file, std::string_view card_id);
// An absent value leaves its field as it is.
core::Result<Card> update_card(const BoardsFile& file, std::string_view card_id, std::optional<std::string> title,
                               std::optional<std::string> description);
// A changed due re-arms the due and lead alerts.
core::Result<Card> set_card_due(const BoardsFile& file, std::string_view card_id, std::optional<std::string> due);
// A changed reminder re-arms the reminder alert.
core::Result<Card> set_card_reminder(const BoardsFile& file, std::string_view card_id,
                                     std::optional<std::string> reminder_at);
// Changed lead times re-arm the lead alerts.
core::Result<Card> set_card_lead_times(const BoardsFile& file, std::string_view card_id,
                                       std::optional<std::vector<std::uint32_t>> lead_times);
core::Result<Card> set_card_labels(const BoardsFile& file, std::string_view card_id, std::vector<Label> labels);
core::Result<Card> set_card_completed(const BoardsFile& file, std::string_view card_id, bool completed);
core::Result<Card> link_card_to_note(const BoardsFile& file, std::string_view card_id,
                                     std::optional<std::string> note_id);
core::Result<Card> add_card_comment(const BoardsFile& file, std::string_view card_id, std::string_view body);
core::Result<Card> add_checklist_item(const BoardsFile& file, std::string_view card_id, std::string_view text);
core::Result<Card> toggle_checklist_item(const BoardsFile& file, std::string_view card_id, std::string_view item_id);
core::Result<Card> delete_checklist_item(const BoardsFile& file, std::string_view card_id, std::string_view item_id);
// The column must be one of the card's board; the order must be finite. A
// neighbour gap below 1e-6 in the destination renumbers it 1..n.
core::Result<Card> move_card(const BoardsFile& file, std::string_view card_id, std::string_view column_id,
                             double order);
// A card made from a live note (or the card already linked to it on that
// board).
core::Result<Card> boards_card_from_note(const BoardsFile& file, std::string_view note_id, std::string_view board_id,
                                         std::optional<std::string_view> column_id = std::nullopt);
// One card per proposal with a title that is not blank, in proposal order.
core::Result<std::vector<Card>> boards_add_cards(const BoardsFile& file, std::string_view board_id,
                                                 std::optional<std::string_view> column_id,
                                                 const std::vector<ProposedCard>& proposals,
                                                 std::optional<std::string> linked_note_id = std::nullopt);

}  // namespace quelby::boards
