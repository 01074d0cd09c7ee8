/*
 * Turns pulled JSON into typed rows, lays those rows over local boards and cards, and builds the
 * JSON objects a push sends. Pull answers arrive either as parsed values or as body text, and both
 * ways end in the same row reader, so they accept the same rows. The push side runs one shared
 * selection over boards and cards, with a converter for each that may decline a record. Times go
 * out cut to whole seconds, while a pulled time is stored as it came. Nothing here takes a lock or
 * saves: callers pass in the records and own the results.
 */
#include "boards/boards_cloud_wire.h"

#include <cmath>

#include "core/json_strict.h"
#include "core/log.h"
#include "notes/store/notes_time.h"
#include "notes/sync/cloud_sync_protocol.h"

namespace quelby::boards {

namespace {

constexpr std::string_view kBoardsWireLog = "quelby_lib::boards::sync";

// An absent text is sent as an explicit null, so the key is present in every push object.
nlohmann::json wire_optional(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Reading stops at the first row that fails and returns its error; rows already read are dropped,
// so a caller never sees half an answer.
template <class Row>
core::Result<std::vector<Row>> wire_rows(const std::vector<nlohmann::json>& raw) {
  std::vector<Row> rows;
  rows.reserve(raw.size());
  for (const auto& value : raw) {
    auto row = core::read_record<Row>(value);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

template <class Row>
core::Result<std::vector<Row>> wire_rows_from_text(std::string_view body) {
  // A repeated key is refused by the parse; its message names it the way
  // the record reader words its faults.
  std::string repeated;
  core::StrictJsonLimits limits;
  // The callback notes the key before refusing it, which is how the failure below is told apart
  // from other parse errors. A body with "name" twice in one object gives "duplicate field
  // `name`".
  limits.allow_duplicate = [&repeated](std::string_view, std::string_view key) {
    repeated = std::string(key);
    return false;
  };
  auto parsed = core::parse_strict_plain(body, limits);
  if (!parsed) {
    if (!repeated.empty()) return core::fail(core::ErrorKind::Parse, "duplicate field `" + repeated + "`");
    return std::unexpected(parsed.error());
  }
  if (!parsed->is_array()) return core::fail(core::ErrorKind::Parse, "invalid type: expected a sequence");
  std::vector<nlohmann::json> raw;
  raw.reserve(parsed->size());
  // The rows are moved out rather than copied; the parsed array is not read again after this.
  for (auto& row : *parsed) raw.push_back(std::move(row));
  return wire_rows<Row>(raw);
}

// Keys may be listed in any order here, since nlohmann::json keeps an object's keys sorted.
nlohmann::json column_to_api_json(const Column& column) {
  return {{"color", wire_optional(column.color)},
          {"id", column.id},
          {"name", column.name},
          {"order", column.order},
          {"wip_limit", column.wip_limit ? nlohmann::json(*column.wip_limit) : nlohmann::json(nullptr)}};
}

// Picks records in list order. With `held_there` set, the threshold is not read at all: `withheld`
// and the comparison with the cloud decide. Without it, a threshold of 100 skips a record stamped
// at second 99 and sends one stamped at 100.
template <class Record, class ToJson>
nlohmann::json wire_selection(std::string_view kind, const std::vector<Record>& records, std::uint64_t threshold_secs,
                              const std::set<std::string>& also, const std::vector<core::CloudVersion>* held_there,
                              const std::set<std::string>& withheld, ToJson to_json) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& record : records) {
    if (!record.live()) continue;
    // A record named in `also` passes both later tests, even when it is withheld or the cloud
    // already holds the same object. Only being deleted or having no push object still keeps it
    // out.
    const bool again = also.contains(record.id);
    if (!again && (held_there ? withheld.contains(record.id)
                              : notes::parse_timestamp_secs(record.updated_at) < threshold_secs)) {
      continue;
    }
    // The object is built before the comparison because cloud_holds compares the push object
    // itself, not the local record.
    std::optional<nlohmann::json> object = to_json(record);
    if (!object) continue;
    if (!again && held_there && core::cloud_holds(*held_there, kind, record.id, *object)) continue;
    out.push_back(std::move(*object));
  }
  return out;
}

}  // namespace

core::Result<std::vector<ApiBoard>> api_boards_from_rows(const std::vector<nlohmann::json>& rows) {
  return wire_rows<ApiBoard>(rows);
}
core::Result<std::vector<ApiCard>> api_cards_from_rows(const std::vector<nlohmann::json>& rows) {
  return wire_rows<ApiCard>(rows);
}
core::Result<std::vector<ApiBoard>> api_boards_from_text(std::string_view body) {
  return wire_rows_from_text<ApiBoard>(body);
}
core::Result<std::vector<ApiCard>> api_cards_from_text(std::string_view body) {
  return wire_rows_from_text<ApiCard>(body);
}

// Fractions of a second are lost, so two edits within one second carry the same wire time. Second
// 0 is written 1970-01-01T00:00:00Z.
std::string boards_wire_time(std::string_view updated_at) {
  return notes::unix_secs_to_iso8601(notes::parse_timestamp_secs(updated_at));
}

// Columns keep their list order. The local created_at is not sent, which is why a board first seen
// through a pull has to take another time for it.
nlohmann::json board_to_api_json(const Board& board) {
  nlohmann::json columns = nlohmann::json::array();
  for (const auto& c : board.columns) columns.push_back(column_to_api_json(c));
  return {{"client_id", board.id},
          {"columns", std::move(columns)},
          {"name", board.name},
          {"scope_note_id", wire_optional(board.scope_note_id)},
          {"source_meeting_id", wire_optional(board.source_meeting_id)},
          {"updated_at", boards_wire_time(board.updated_at)}};
}

std::optional<nlohmann::json> card_to_api_json(const Card& card) {
  // Checked first, so no partial object is built for a card that cannot be sent.
  if (!std::isfinite(card.order)) return std::nullopt;
  nlohmann::json activity = nlohmann::json::array();
  for (const auto& a : card.activity) {
    activity.push_back({{"created_at", a.created_at}, {"id", a.id}, {"kind", a.kind}, {"summary", a.summary}});
  }
  nlohmann::json checklist = nlohmann::json::array();
  for (const auto& i : card.checklist) checklist.push_back({{"done", i.done}, {"id", i.id}, {"text", i.text}});
  nlohmann::json comments = nlohmann::json::array();
  for (const auto& c : card.comments) {
    comments.push_back({{"body", c.body}, {"created_at", c.created_at}, {"id", c.id}});
  }
  nlohmann::json labels = nlohmann::json::array();
  for (const auto& l : card.labels) labels.push_back({{"color", wire_optional(l.color)}, {"name", l.name}});
  return nlohmann::json{{"activity", std::move(activity)},
                        {"board_client_id", card.board_id},
                        {"checklist", std::move(checklist)},
                        {"client_id", card.id},
                        {"column_id", card.column_id},
                        {"comments", std::move(comments)},
                        {"completed", wire_optional(card.completed)},
                        {"description", card.description},
                        {"due", wire_optional(card.due)},
                        {"labels", std::move(labels)},
                        {"linked_note_client_id", wire_optional(card.linked_note_id)},
                        {"order", card.order},
                        {"reminder_fired", card.reminder_fired},
                        {"source_meeting_id", wire_optional(card.source_meeting_id)},
                        {"title", card.title},
                        {"updated_at", boards_wire_time(card.updated_at)}};
}

nlohmann::json boards_push_selection(const std::vector<Board>& boards, std::uint64_t threshold_secs,
                                     const std::set<std::string>& also, const std::vector<core::CloudVersion>* held_there,
                                     const std::set<std::string>& withheld) {
  // A board always has a push object; the optional only fits the converter shape that cards need.
  return wire_selection("board", boards, threshold_secs, also, held_there, withheld,
                        [](const Board& b) { return std::optional(board_to_api_json(b)); });
}

nlohmann::json cards_push_selection(const std::vector<Card>& cards, std::uint64_t threshold_secs,
                                    const std::set<std::string>& also, const std::vector<core::CloudVersion>* held_there,
                                    const std::set<std::string>& withheld) {
  return wire_selection("card", cards, threshold_secs, also, held_there, withheld, [](const Card& c) {
    // The warning comes from inside the converter, so it appears only for a card that passed the
    // earlier tests, not for each unsendable card in the store.
    auto object = card_to_api_json(c);
    if (!object) core::log::warn(kBoardsWireLog, "[boards-sync] card {} has no finite order; not pushed", c.id);
    return object;
  });
}

Board board_from_api(const ApiBoard& row) {
  // The row carries no creation time, so its updated_at stands in. Fields that are not on the wire
  // keep the record's defaults.
  Board board;
  board.id = row.client_id;
  board.created_at = row.updated_at;
  board_apply_api(board, row);
  return board;
}

Card card_from_api(const ApiCard& row) {
  Card card;
  card.id = row.client_id;
  card.created_at = row.updated_at;
  card_apply_api(card, row);
  return card;
}

// The id is left alone, and the row's own deleted_at is not read: the record always ends up live.
// A caller must therefore deal with deleted rows before coming here.
void board_apply_api(Board& board, const ApiBoard& row) {
  board.name = row.name;
  board.columns = row.columns;
  board.scope_note_id = row.scope_note_id;
  board.source_meeting_id = row.source_meeting_id;
  board.updated_at = row.updated_at;
  board.deleted_at.reset();
}

void card_apply_api(Card& card, const ApiCard& row) {
  card.board_id = row.board_client_id;
  card.column_id = row.column_id;
  card.order = row.order;
  card.title = row.title;
  card.description = row.description;
  card.checklist = row.checklist;
  card.labels = row.labels;
  card.due = row.due;
  // The fired flag follows the cloud although the reminder time it belongs to stays local.
  card.reminder_fired = row.reminder_fired;
  card.completed = row.completed;
  card.comments = row.comments;
  card.activity = row.activity;
  card.source_meeting_id = row.source_meeting_id;
  card.linked_note_id = row.linked_note_client_id;
  // Kept exactly as the cloud wrote it, not passed through boards_wire_time.
  card.updated_at = row.updated_at;
  card.deleted_at.reset();
}

}  // namespace quelby::boards
