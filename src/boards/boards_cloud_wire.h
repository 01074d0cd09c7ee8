#pragma once
// How boards and cards travel to and from the cloud service: the pulled
// rows (ApiBoard, ApiCard, read strictly), the push objects and bodies, and
// how a pulled row changes a local record. On the wire a record's id is its
// "client_id", a card's board its "board_client_id" and its note its
// "linked_note_client_id"; "server_updated_at" exists only there.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "boards/boards_records.h"
#include "core/record.h"
#include "core/result.h"

namespace quelby::boards {

struct ApiBoard {
  std::string client_id;
  std::string name;
  std::vector<Column> columns;
  std::optional<std::string> scope_note_id;
  std::optional<std::string> source_meeting_id;
  std::string updated_at;
  std::string server_updated_at;
  std::optional<std::string> deleted_at;
};

struct ApiCard {
  std::string client_id;
  std::string board_client_id;
  std::string column_id;
  double order = 0.0;
  std::string title;
  std::string description;
  std::vector<ChecklistItem> checklist;
  std::vector<Label> labels;
  std::optional<std::string> due;
  bool reminder_fired = false;
  std::optional<std::string> completed;
  std::vector<Comment> comments;
  std::vector<ActivityEntry> activity;
  std::optional<std::string> source_meeting_id;
  std::optional<std::string> linked_note_client_id;
  std::string updated_at;
  std::string server_updated_at;
  std::optional<std::string> deleted_at;
};

inline auto record_fields(core::RecordTag<ApiBoard>) {
  return core::record_table<ApiBoard>(
      "ApiBoard", core::field("client_id", &ApiBoard::client_id).required(),
      core::field("name", &ApiBoard::name).required(), core::field("columns", &ApiBoard::columns),
      core::field("scope_note_id", &ApiBoard::scope_note_id),
      core::field("source_meeting_id", &ApiBoard::source_meeting_id),
      core::field("updated_at", &ApiBoard::updated_at).required(),
      core::field("server_updated_at", &ApiBoard::server_updated_at), core::field("deleted_at", &ApiBoard::deleted_at));
}

inline auto record_fields(core::RecordTag<ApiCard>) {
  return core::record_table<ApiCard>(
      "ApiCard", core::field("client_id", &ApiCard::client_id).required(),
      core::field("board_client_id", &ApiCard::board_client_id).required(),
      core::field("column_id", &ApiCard::column_id).required(), core::field("order", &ApiCard::order),
      core::field("title", &ApiCard::title), core::field("description", &ApiCard::description),
      core::field("checklist", &ApiCard::checklist), core::field("labels", &ApiCard::labels),
      core::field("due", &ApiCard::due), core::field("reminder_fired", &ApiCard::reminder_fired),
      core::field("completed", &ApiCard::completed), core::field("comments", &ApiCard::comments),
      core::field("activity", &ApiCard::activity), core::field("source_meeting_id", &ApiCard::source_meeting_id),
      core::field("linked_note_client_id", &ApiCard::linked_note_client_id),
      core::field("updated_at", &ApiCard::updated_at).required(),
      core::field("server_updated_at", &ApiCard::server_updated_at), core::field("deleted_at", &ApiCard::deleted_at));
}

// The rows of a pull answer; one fault in any row (a missing required key,
// a wrong kind, a column order outside 32 bits) fails them all, with the
// reader's message ("missing field `column_id`").
core::Result<std::vector<ApiBoard>> api_boards_from_rows(const std::vector<nlohmann::json>& rows);
core::Result<std::vector<ApiCard>> api_cards_from_rows(const std::vector<nlohmann::json>& rows);
// The same from a whole body: one JSON array of objects (white space around
// it; a repeated key or anything after it fails).
core::Result<std::vector<ApiBoard>> api_boards_from_text(std::string_view body);
core::Result<std::vector<ApiCard>> api_cards_from_text(std::string_view body);

// An updated_at as the push sends it: the seconds parse_timestamp_secs
// reads, written "YYYY-MM-DDTHH:MM:SSZ".
std::string boards_wire_time(std::string_view updated_at);

// The push objects; keys in ascending byte order at every level. A card
// whose order is not finite has no push object (JSON has no such number,
// and a null would fail every later pull of it).
nlohmann::json board_to_api_json(const Board& board);
std::optional<nlohmann::json> card_to_api_json(const Card& card);

// The live records to push, in list order, as push objects; cards without
// a push object are skipped with a warning. Those named in `also` always go.
// With `held_there` (what the cloud holds, core/cloud_versions.h) every
// other record whose push object the cloud does not hold already goes,
// whatever its updated_at says of the clock that stamped it, unless it is
// `withheld`; without it, those whose updated_at is at least
// `threshold_secs`.
nlohmann::json boards_push_selection(const std::vector<Board>& boards, std::uint64_t threshold_secs,
                                     const std::set<std::string>& also = {},
                                     const std::vector<core::CloudVersion>* held_there = nullptr,
                                     const std::set<std::string>& withheld = {});
nlohmann::json cards_push_selection(const std::vector<Card>& cards, std::uint64_t threshold_secs,
                                    const std::set<std::string>& also = {},
                                    const std::vector<core::CloudVersion>* held_there = nullptr,
                                    const std::set<std::string>& withheld = {});

// Pulled rows onto local records.
Board board_from_api(const ApiBoard& row);
Card card_from_api(const ApiCard& row);
// A live row over an existing record: the travelling fields and updated_at
// replaced, deleted_at unset; the rest (created_at, a card's reminder time,
// lead times and fired alerts) stays.
void board_apply_api(Board& board, const ApiBoard& row);
void card_apply_api(Card& card, const ApiCard& row);

}  // namespace quelby::boards
