#pragma once
// The records behind the board and card views, their compact JSON texts
// (keys in fixed order), and the one incoming shape: proposed cards.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boards/boards_records.h"
#include "core/result.h"

namespace quelby::boards {

struct BoardView {
  Board board;
  std::vector<Column> columns;  // the board's columns again, stored order
  std::vector<Card> cards;      // live cards in display order
};

struct CardLinkSummary {
  std::string card_id;
  std::string board_id;
  std::string board_name;
  std::string column_id;
  std::string column_name;
  std::string title;
  std::optional<std::string> completed;
  bool operator==(const CardLinkSummary&) const = default;
};

struct CardSearchHit {
  std::string card_id;
  std::string board_id;
  std::string board_name;
  std::string column_name;
  std::string title;
  std::string snippet;
  bool operator==(const CardSearchHit&) const = default;
};

struct CardDueSummary {
  std::string card_id;
  std::string board_id;
  std::string board_name;
  std::string column_id;
  std::string column_name;
  std::string title;
  std::optional<std::string> due;
  std::optional<std::string> completed;
  bool overdue = false;
  bool operator==(const CardDueSummary&) const = default;
};

struct ProposedCard {
  std::string title;
  std::optional<std::string> owner;
  std::optional<std::string> due;
  std::optional<std::string> body;
  bool operator==(const ProposedCard&) const = default;
};

std::string board_view_json(const BoardView& view);
std::string card_link_summary_json(const std::vector<CardLinkSummary>& items);
std::string card_search_hit_json(const std::vector<CardSearchHit>& items);
std::string card_due_summary_json(const std::vector<CardDueSummary>& items);

// An array of proposed cards (each an object or an array of 1 to 4 values,
// "title" required); one bad element fails the whole list.
core::Result<std::vector<ProposedCard>> proposed_cards_deserialize(const nlohmann::json& value);
core::Result<std::vector<ProposedCard>> proposed_cards_deserialize(const core::Json& value);

inline auto record_fields(core::RecordTag<CardLinkSummary>) {
  return core::record_table<CardLinkSummary>(
      "CardLinkSummary", core::field("card_id", &CardLinkSummary::card_id),
      core::field("board_id", &CardLinkSummary::board_id), core::field("board_name", &CardLinkSummary::board_name),
      core::field("column_id", &CardLinkSummary::column_id),
      core::field("column_name", &CardLinkSummary::column_name), core::field("title", &CardLinkSummary::title),
      core::field("completed", &CardLinkSummary::completed));
}

inline auto record_fields(core::RecordTag<CardSearchHit>) {
  return core::record_table<CardSearchHit>(
      "CardSearchHit", core::field("card_id", &CardSearchHit::card_id),
      core::field("board_id", &CardSearchHit::board_id), core::field("board_name", &CardSearchHit::board_name),
      core::field("column_name", &CardSearchHit::column_name), core::field("title", &CardSearchHit::title),
      core::field("snippet", &CardSearchHit::snippet));
}

inline auto record_fields(core::RecordTag<CardDueSummary>) {
  return core::record_table<CardDueSummary>(
      "CardDueSummary", core::field("card_id", &CardDueSummary::card_id),
      core::field("board_id", &CardDueSummary::board_id), core::field("board_name", &CardDueSummary::board_name),
      core::field("column_id", &CardDueSummary::column_id), core::field("column_name", &CardDueSummary::column_name),
      core::field("title", &CardDueSummary::title), core::field("due", &CardDueSummary::due),
      core::field("completed", &CardDueSummary::completed), core::field("overdue", &CardDueSummary::overdue));
}

inline auto record_fields(core::RecordTag<ProposedCard>) {
  return core::record_table<ProposedCard>("ProposedCard", core::field("title", &ProposedCard::title).required(),
                                          core::field("owner", &ProposedCard::owner),
                                          core::field("due", &ProposedCard::due),
                                          core::field("body", &ProposedCard::body))
      .array_form();
}

}  // namespace quelby::boards
