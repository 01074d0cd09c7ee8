#include "boards/board_views.h"

namespace quelby::boards {

std::string board_view_json(const BoardView& view) {
  return "{\"board\":" + board_to_json(view.board) + ",\"columns\":" + columns_to_json(view.columns) +
         ",\"cards\":" + cards_to_json(view.cards) + "}";
}
std::string card_link_summary_json(const std::vector<CardLinkSummary>& items) {
  return core::json_text(items);
}
std::string card_search_hit_json(const std::vector<CardSearchHit>& items) {
  return core::json_text(items);
}
std::string card_due_summary_json(const std::vector<CardDueSummary>& items) {
  return core::json_text(items);
}

core::Result<std::vector<ProposedCard>> proposed_cards_deserialize(const nlohmann::json& value) {
  return core::read_json<std::vector<ProposedCard>>(value);
}
core::Result<std::vector<ProposedCard>> proposed_cards_deserialize(const core::Json& value) {
  return core::read_json<std::vector<ProposedCard>>(value);
}

}  // namespace quelby::boards
