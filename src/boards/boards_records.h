#pragma once
// The records of boards.json (boards, columns, cards and their parts, legacy
// placements, tombstones), their strict reading and their exact texts: the
// pretty document and the compact forms the views answer with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/result.h"
#include "core/cloud_versions.h"

namespace quelby::boards {

struct ChecklistItem {
  std::string id;
  std::string text;
  bool done = false;
  bool operator==(const ChecklistItem&) const = default;
};

struct Label {
  std::string name;
  std::optional<std::string> color;
  bool operator==(const Label&) const = default;
};

inline constexpr std::string_view kLabelReprError = "data did not match any variant of untagged enum LabelRepr";

// ---------------------------------------------------------------- labels

// One label in object form ({"name", "color"}) from a parsed value; a plain
// string is the other accepted form (card_label_from_json takes both).
template <core::JsonValue J>
core::Result<Label> card_label_from_content(const J& value) {
  const auto refuse = [] { return core::fail(core::ErrorKind::Parse, std::string(kLabelReprError)); };
  if (!value.is_object()) return refuse();
  Label label;
  bool seen_name = false;
  bool seen_color = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "name") {
      if (seen_name || !it->is_string()) return refuse();
      seen_name = true;
      label.name = it->template get<std::string>();
    } else if (it.key() == "color") {
      if (seen_color || !(it->is_string() || it->is_null())) return refuse();
      seen_color = true;
      if (it->is_string()) label.color = it->template get<std::string>();
    }
  }
  return label;
}

// Either form of a label; anything else fails with kLabelReprError.
template <core::JsonValue J>
core::Result<Label> card_label_from_json(const J& value) {
  if (value.is_string()) return Label{value.template get<std::string>(), std::nullopt};
  return card_label_from_content(value);
}

}  // namespace quelby::boards

namespace quelby::core {

// A label is written as its object and read by the label rule.
template <>
struct Codec<boards::Label> {
  static Json write(const boards::Label& label) {
    Json out = Json::object();
    out["name"] = label.name;
    out["color"] = label.color ? Json(*label.color) : Json(nullptr);
    return out;
  }
  static void write_text(JsonText& w, const boards::Label& label) {
    w.begin_object();
    w.key("name");
    w.string(label.name);
    w.key("color");
    if (label.color) w.string(*label.color);
    else w.null();
    w.end_object();
  }
  static Expected expected() { return {JsonShape::Any, "LabelRepr"}; }
  template <JsonValue J>
  static Status read(const J& v, boards::Label& out, const FieldContext&) {
    auto label = boards::card_label_from_json(v);
    if (!label) return std::unexpected(std::move(label.error()));
    out = std::move(*label);
    return {};
  }
};

}  // namespace quelby::core

namespace quelby::boards {

struct Comment {
  std::string id;
  std::string body;
  std::string created_at;
  bool operator==(const Comment&) const = default;
};

struct ActivityEntry {
  std::string id;
  std::string kind;
  std::string summary;
  std::string created_at;
  bool operator==(const ActivityEntry&) const = default;
};

struct Card {
  std::string id;
  std::string board_id;
  std::string column_id;
  double order = 0.0;
  std::string title;
  std::string description;
  std::vector<ChecklistItem> checklist;
  std::vector<Label> labels;
  std::optional<std::string> due;
  bool reminder_fired = false;
  std::optional<std::string> reminder_at;
  bool reminder_at_fired = false;
  // Unset: the global default lead times; an empty list is kept as one.
  std::optional<std::vector<std::uint32_t>> lead_times;
  std::vector<std::uint32_t> lead_fired;
  std::optional<std::string> completed;
  std::vector<Comment> comments;
  std::vector<ActivityEntry> activity;
  std::optional<std::string> source_meeting_id;
  std::optional<std::string> linked_note_id;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;

  bool live() const { return !deleted_at; }
  bool operator==(const Card&) const = default;
};

struct Column {
  std::string id;
  std::string name;
  std::int32_t order = 0;
  std::optional<std::uint32_t> wip_limit;
  std::optional<std::string> color;
  bool operator==(const Column&) const = default;
};

struct Board {
  std::string id;
  std::string name;
  std::optional<std::string> scope_note_id;
  std::vector<Column> columns;
  std::optional<std::string> source_meeting_id;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;

  bool live() const { return !deleted_at; }
  bool operator==(const Board&) const = default;
};

// The legacy way of putting a note on a column: only read, and turned into
// cards (or dropped) by the store's load.
struct Placement {
  std::string id;
  std::string board_id;
  std::string note_id;
  std::string column_id;
  double order = 0.0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  bool operator==(const Placement&) const = default;
};

struct BoardTombstone {
  std::string id;
  std::string kind;  // "board" or "card"; any text is kept
  std::string deleted_at;
  // Made by a deletion of the user's here; the sync's guard never holds it.
  bool by_user = false;
  bool operator==(const BoardTombstone&) const = default;
};

struct BoardStore {
  std::vector<Board> boards;
  std::vector<Card> cards;
  std::vector<Placement> placements;
  std::vector<BoardTombstone> tombstones;
  // The rows the cloud holds of boards ("board") and cards ("card").
  std::vector<core::CloudVersion> cloud_versions = {};
  bool operator==(const BoardStore&) const = default;
};

// The whole text of boards.json as a store; one fault anywhere (trailing
// text, a repeated key, a wrong kind, a byte-order mark, ill-formed UTF-8)
// makes it unreadable.
core::Result<BoardStore> boards_store_from_json(std::string_view text);

// The text of boards.json from the tables below: two-space indent, no line
// feed at the end, "placements" only when there are any, ill-formed UTF-8
// mended. Cleared into `out`, whose memory is reused. Fails on a non-finite
// order (JSON has none; no input lets one in).
core::Status boards_store_serialize(std::string& out, const BoardStore& store);

// A card's "order": the shortest text that reads back to the same double,
// whole values with ".0", exponent form below 1e-5 and from 1e16 ("1e16",
// "1.5e-7").
std::string order_text(double value);

// Compact texts, keys in stored order.
std::string card_to_json(const Card& card);
std::string cards_to_json(const std::vector<Card>& cards);
std::string board_to_json(const Board& board);
std::string boards_to_json(const std::vector<Board>& boards);
std::string columns_to_json(const std::vector<Column>& columns);

// A card from a parsed value (object or array form).
core::Result<Card> card_from_json(const core::Json& value);

// ---------------------------------------------------------------- tables

inline auto record_fields(core::RecordTag<ChecklistItem>) {
  return core::record_table<ChecklistItem>("ChecklistItem", core::field("id", &ChecklistItem::id).required(),
                                           core::field("text", &ChecklistItem::text).required(),
                                           core::field("done", &ChecklistItem::done).required())
      .array_form();
}

inline auto record_fields(core::RecordTag<Comment>) {
  return core::record_table<Comment>("Comment", core::field("id", &Comment::id).required(),
                                     core::field("body", &Comment::body).required(),
                                     core::field("created_at", &Comment::created_at).required())
      .array_form();
}

inline auto record_fields(core::RecordTag<ActivityEntry>) {
  return core::record_table<ActivityEntry>("ActivityEntry", core::field("id", &ActivityEntry::id).required(),
                                           core::field("kind", &ActivityEntry::kind).required(),
                                           core::field("summary", &ActivityEntry::summary).required(),
                                           core::field("created_at", &ActivityEntry::created_at).required())
      .array_form();
}

inline auto record_fields(core::RecordTag<Card>) {
  return core::record_table<Card>(
             "Card", core::field("id", &Card::id).required(), core::field("board_id", &Card::board_id).required(),
             core::field("column_id", &Card::column_id).required(), core::field("order", &Card::order).required(),
             core::field("title", &Card::title).required(), core::field("description", &Card::description),
             core::field("checklist", &Card::checklist), core::field("labels", &Card::labels),
             core::field("due", &Card::due), core::field("reminder_fired", &Card::reminder_fired),
             core::field("reminder_at", &Card::reminder_at),
             core::field("reminder_at_fired", &Card::reminder_at_fired),
             core::field("lead_times", &Card::lead_times), core::field("lead_fired", &Card::lead_fired),
             core::field("completed", &Card::completed), core::field("comments", &Card::comments),
             core::field("activity", &Card::activity), core::field("source_meeting_id", &Card::source_meeting_id),
             core::field("linked_note_id", &Card::linked_note_id),
             core::field("created_at", &Card::created_at).required(),
             core::field("updated_at", &Card::updated_at).required(),
             core::field("deleted_at", &Card::deleted_at).omit_empty())
      .array_form();
}

inline auto record_fields(core::RecordTag<Column>) {
  return core::record_table<Column>("Column", core::field("id", &Column::id).required(),
                                    core::field("name", &Column::name).required(),
                                    core::field("order", &Column::order).required(),
                                    core::field("wip_limit", &Column::wip_limit), core::field("color", &Column::color))
      .array_form();
}

inline auto record_fields(core::RecordTag<Board>) {
  return core::record_table<Board>(
             "Board", core::field("id", &Board::id).required(), core::field("name", &Board::name).required(),
             core::field("scope_note_id", &Board::scope_note_id), core::field("columns", &Board::columns).required(),
             core::field("source_meeting_id", &Board::source_meeting_id),
             core::field("created_at", &Board::created_at).required(),
             core::field("updated_at", &Board::updated_at).required(),
             core::field("deleted_at", &Board::deleted_at).omit_empty())
      .array_form();
}

inline auto record_fields(core::RecordTag<Placement>) {
  return core::record_table<Placement>(
             "Placement", core::field("id", &Placement::id).required(),
             core::field("board_id", &Placement::board_id).required(),
             core::field("note_id", &Placement::note_id).required(),
             core::field("column_id", &Placement::column_id).required(),
             core::field("order", &Placement::order).required(),
             core::field("created_at", &Placement::created_at).required(),
             core::field("updated_at", &Placement::updated_at).required(),
             core::field("deleted_at", &Placement::deleted_at).omit_empty())
      .array_form();
}

inline auto record_fields(core::RecordTag<BoardTombstone>) {
  return core::record_table<BoardTombstone>("BoardTombstone", core::field("id", &BoardTombstone::id).required(),
                                            core::field("kind", &BoardTombstone::kind).required(),
                                            core::field("deleted_at", &BoardTombstone::deleted_at).required(),
                                            core::field("by_user", &BoardTombstone::by_user).omit_empty())
      .array_form();
}

inline auto record_fields(core::RecordTag<BoardStore>) {
  return core::record_table<BoardStore>("BoardStore", core::field("boards", &BoardStore::boards),
                                        core::field("cards", &BoardStore::cards),
                                        core::field("placements", &BoardStore::placements).omit_empty(),
                                        core::field("tombstones", &BoardStore::tombstones),
                                        core::field("cloud_versions", &BoardStore::cloud_versions).omit_empty())
      .array_form();
}


}  // namespace quelby::boards
