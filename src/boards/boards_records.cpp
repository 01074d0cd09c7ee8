/*
 * Turns boards.json text into a BoardStore and back, and gives single records their compact texts.
 * Reading passes the strict parser first and the record conversion second; a fault in either comes
 * back as an error instead of a store. Writing checks the orders first, then prints the whole
 * store.
 */
#include "boards/boards_records.h"

#include <cmath>

#include "core/json_strict.h"

namespace quelby::boards {

std::string order_text(double value) {
  // NaN is the one value unequal to itself, so it is told apart before the sign test, where it
  // would pass for "inf".
  if (!std::isfinite(value)) return value != value ? "NaN" : (value < 0 ? "-inf" : "inf");
  std::string out;
  core::append_json_double(out, value);
  return out;
}

core::Result<BoardStore> boards_store_from_json(std::string_view text) {
  // nlohmann skips a byte-order mark silently; the document has none.
  if (text.starts_with("\xEF\xBB\xBF"))
    return core::fail(core::ErrorKind::Parse, "boards.json starts with a byte-order mark");
  core::StrictJsonLimits limits;
  limits.wide_integers_as_floats = true;  // a card order may be any number
  auto parsed = core::parse_strict(text, limits);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return core::read_json<BoardStore>(*parsed);
}

core::Status boards_store_serialize(std::string& out, const BoardStore& store) {
  // Cleared before the checks: after a refusal the caller's buffer no longer holds its earlier
  // text.
  out.clear();
  // JSON has no form for these; a reader would refuse what was written.
  for (const auto& c : store.cards)
    if (!std::isfinite(c.order)) return core::fail(core::ErrorKind::Invalid, "a non-finite card order cannot be written");
  for (const auto& p : store.placements)
    if (!std::isfinite(p.order)) return core::fail(core::ErrorKind::Invalid, "a non-finite order cannot be written");
  return core::write_json_text(out, store, {.pretty = true});
}

core::Result<Card> card_from_json(const core::Json& value) { return core::read_json<Card>(value); }

std::string card_to_json(const Card& card) { return core::json_text(card); }
std::string cards_to_json(const std::vector<Card>& cards) { return core::json_text(cards); }
std::string board_to_json(const Board& board) { return core::json_text(board); }
std::string boards_to_json(const std::vector<Board>& boards) { return core::json_text(boards); }
std::string columns_to_json(const std::vector<Column>& columns) { return core::json_text(columns); }

}  // namespace quelby::boards
