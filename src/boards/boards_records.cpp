#include "boards/boards_records.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/json_strict.h"
#include "core/text.h"

namespace quelby::boards {

namespace {

constexpr std::size_t kMaxDocumentBytes = std::size_t{1} << 30;

void append_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void append_string(std::string& out, const std::string& s) {
  out += '"';
  core::text::append_json_escaped(out, s);
  out += '"';
}

// The writer of both forms. Floats are the cards' and placements' orders.
core::Status append_value(std::string& out, const core::Json& v, bool pretty, int level) {
  using T = core::Json::value_t;
  switch (v.type()) {
    case T::null: out += "null"; return {};
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); return {};
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return {};
    case T::number_float: {
      const double f = v.get<double>();
      if (!std::isfinite(f)) return core::fail(core::ErrorKind::Invalid, "a non-finite order cannot be written");
      out += order_text(f);
      return {};
    }
    case T::string: append_string(out, v.get_ref<const std::string&>()); return {};
    case T::array: {
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) {
          out += '\n';
          append_indent(out, level + 1);
        }
        if (auto st = append_value(out, e, pretty, level + 1); !st) return st;
      }
      if (pretty) {
        out += '\n';
        append_indent(out, level);
      }
      out += ']';
      return {};
    }
    case T::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) {
          out += '\n';
          append_indent(out, level + 1);
        }
        append_string(out, it.key());
        out += pretty ? ": " : ":";
        if (auto st = append_value(out, *it, pretty, level + 1); !st) return st;
      }
      if (pretty) {
        out += '\n';
        append_indent(out, level);
      }
      out += '}';
      return {};
    }
    case T::binary:
    case T::discarded: break;
  }
  return core::fail(core::ErrorKind::Internal, "unexpected JSON value");
}


// The direct writer of the store's records, pretty or compact, keys in
// table order (the record tables above are the reading side; this writes
// the same keys without building a JSON tree, which costs more than the
// text).
class RecordText {
public:
  RecordText(std::string& out, bool pretty) : s_(out), pretty_(pretty) {}

  void open(char c) {
    separate();
    s_ += c;
    counts_.push_back(0);
  }
  void close(char c) {
    const std::size_t n = counts_.back();
    counts_.pop_back();
    if (n != 0 && pretty_) {
      s_ += '\n';
      append_indent(s_, static_cast<int>(counts_.size()));
    }
    s_ += c;
  }
  void key(std::string_view k) {
    separate();
    s_ += '"';
    s_ += k;
    s_ += pretty_ ? "\": " : "\":";
    after_key_ = true;
  }
  void text(const std::string& v) {
    separate();
    append_string(s_, v);
  }
  void opt_text(const std::optional<std::string>& v) {
    if (v) {
      text(*v);
    } else {
      null();
    }
  }
  void null() {
    separate();
    s_ += "null";
  }
  void boolean(bool b) {
    separate();
    s_ += b ? "true" : "false";
  }
  void integer(std::int64_t v) {
    separate();
    s_ += std::to_string(v);
  }
  void number(double v) {
    separate();
    s_ += order_text(v);
  }
  void integers(const std::vector<std::uint32_t>& list) {
    open('[');
    for (auto v : list) integer(v);
    close(']');
  }

private:
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ != 0) s_ += ',';
    if (pretty_) {
      s_ += '\n';
      append_indent(s_, static_cast<int>(counts_.size()));
    }
  }

  std::string& s_;
  bool pretty_;
  std::vector<std::size_t> counts_;
  bool after_key_ = false;
};

void write_column(RecordText& w, const Column& c) {
  w.open('{');
  w.key("id");
  w.text(c.id);
  w.key("name");
  w.text(c.name);
  w.key("order");
  w.integer(c.order);
  w.key("wip_limit");
  if (c.wip_limit) {
    w.integer(*c.wip_limit);
  } else {
    w.null();
  }
  w.key("color");
  w.opt_text(c.color);
  w.close('}');
}

void write_board(RecordText& w, const Board& b) {
  w.open('{');
  w.key("id");
  w.text(b.id);
  w.key("name");
  w.text(b.name);
  w.key("scope_note_id");
  w.opt_text(b.scope_note_id);
  w.key("columns");
  w.open('[');
  for (const auto& c : b.columns) write_column(w, c);
  w.close(']');
  w.key("source_meeting_id");
  w.opt_text(b.source_meeting_id);
  w.key("created_at");
  w.text(b.created_at);
  w.key("updated_at");
  w.text(b.updated_at);
  if (b.deleted_at) {
    w.key("deleted_at");
    w.text(*b.deleted_at);
  }
  w.close('}');
}

void write_card(RecordText& w, const Card& c) {
  w.open('{');
  w.key("id");
  w.text(c.id);
  w.key("board_id");
  w.text(c.board_id);
  w.key("column_id");
  w.text(c.column_id);
  w.key("order");
  w.number(c.order);
  w.key("title");
  w.text(c.title);
  w.key("description");
  w.text(c.description);
  w.key("checklist");
  w.open('[');
  for (const auto& i : c.checklist) {
    w.open('{');
    w.key("id");
    w.text(i.id);
    w.key("text");
    w.text(i.text);
    w.key("done");
    w.boolean(i.done);
    w.close('}');
  }
  w.close(']');
  w.key("labels");
  w.open('[');
  for (const auto& l : c.labels) {
    w.open('{');
    w.key("name");
    w.text(l.name);
    w.key("color");
    w.opt_text(l.color);
    w.close('}');
  }
  w.close(']');
  w.key("due");
  w.opt_text(c.due);
  w.key("reminder_fired");
  w.boolean(c.reminder_fired);
  w.key("reminder_at");
  w.opt_text(c.reminder_at);
  w.key("reminder_at_fired");
  w.boolean(c.reminder_at_fired);
  w.key("lead_times");
  if (c.lead_times) {
    w.integers(*c.lead_times);
  } else {
    w.null();
  }
  w.key("lead_fired");
  w.integers(c.lead_fired);
  w.key("completed");
  w.opt_text(c.completed);
  w.key("comments");
  w.open('[');
  for (const auto& m : c.comments) {
    w.open('{');
    w.key("id");
    w.text(m.id);
    w.key("body");
    w.text(m.body);
    w.key("created_at");
    w.text(m.created_at);
    w.close('}');
  }
  w.close(']');
  w.key("activity");
  w.open('[');
  for (const auto& a : c.activity) {
    w.open('{');
    w.key("id");
    w.text(a.id);
    w.key("kind");
    w.text(a.kind);
    w.key("summary");
    w.text(a.summary);
    w.key("created_at");
    w.text(a.created_at);
    w.close('}');
  }
  w.close(']');
  w.key("source_meeting_id");
  w.opt_text(c.source_meeting_id);
  w.key("linked_note_id");
  w.opt_text(c.linked_note_id);
  w.key("created_at");
  w.text(c.created_at);
  w.key("updated_at");
  w.text(c.updated_at);
  if (c.deleted_at) {
    w.key("deleted_at");
    w.text(*c.deleted_at);
  }
  w.close('}');
}

void write_placement(RecordText& w, const Placement& p) {
  w.open('{');
  w.key("id");
  w.text(p.id);
  w.key("board_id");
  w.text(p.board_id);
  w.key("note_id");
  w.text(p.note_id);
  w.key("column_id");
  w.text(p.column_id);
  w.key("order");
  w.number(p.order);
  w.key("created_at");
  w.text(p.created_at);
  w.key("updated_at");
  w.text(p.updated_at);
  if (p.deleted_at) {
    w.key("deleted_at");
    w.text(*p.deleted_at);
  }
  w.close('}');
}

template <class T, class Write>
std::string list_text(const std::vector<T>& list, Write write) {
  std::string out;
  RecordText w(out, false);
  w.open('[');
  for (const auto& e : list) write(w, e);
  w.close(']');
  return out;
}

template <class T, class Write>
std::string one_text(const T& record, Write write) {
  std::string out;
  RecordText w(out, false);
  write(w, record);
  return out;
}

}  // namespace

std::string boards_compact_json(const core::Json& v) {
  std::string out;
  // Records hold only finite orders (refused at every input), so this
  // cannot fail; a failure would leave a partial text, never a wrong one.
  (void)append_value(out, v, false, 0);
  return out;
}


std::string order_text(double value) {
  if (!std::isfinite(value)) return value != value ? "NaN" : (value < 0 ? "-inf" : "inf");
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest round-trip digits and their decimal exponent.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

core::Result<BoardStore> boards_store_from_json(std::string_view text) {
  // nlohmann skips a byte-order mark silently; the document has none.
  if (text.starts_with("\xEF\xBB\xBF"))
    return core::fail(core::ErrorKind::Parse, "boards.json starts with a byte-order mark");
  core::StrictJsonLimits limits;
  limits.max_bytes = kMaxDocumentBytes;
  limits.wide_integers_as_floats = true;  // a card order may be any number
  auto parsed = core::parse_strict(text, limits);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return core::read_json<BoardStore>(*parsed);
}

core::Status boards_store_serialize(std::string& out, const BoardStore& store) {
  out.clear();
  // JSON has no form for these; a reader would refuse what was written.
  for (const auto& c : store.cards)
    if (!std::isfinite(c.order)) return core::fail(core::ErrorKind::Invalid, "a non-finite card order cannot be written");
  for (const auto& p : store.placements)
    if (!std::isfinite(p.order)) return core::fail(core::ErrorKind::Invalid, "a non-finite order cannot be written");
  RecordText w(out, true);
  w.open('{');
  w.key("boards");
  w.open('[');
  for (const auto& b : store.boards) write_board(w, b);
  w.close(']');
  w.key("cards");
  w.open('[');
  for (const auto& c : store.cards) write_card(w, c);
  w.close(']');
  if (!store.placements.empty()) {
    w.key("placements");
    w.open('[');
    for (const auto& p : store.placements) write_placement(w, p);
    w.close(']');
  }
  w.key("tombstones");
  w.open('[');
  for (const auto& t : store.tombstones) {
    w.open('{');
    w.key("id");
    w.text(t.id);
    w.key("kind");
    w.text(t.kind);
    w.key("deleted_at");
    w.text(t.deleted_at);
    w.close('}');
  }
  w.close(']');
  w.close('}');
  return {};
}

core::Result<Card> card_from_json(const core::Json& value) { return core::read_json<Card>(value); }

std::string card_to_json(const Card& card) { return one_text(card, write_card); }
std::string cards_to_json(const std::vector<Card>& cards) { return list_text(cards, write_card); }
std::string board_to_json(const Board& board) { return one_text(board, write_board); }
std::string boards_to_json(const std::vector<Board>& boards) { return list_text(boards, write_board); }
std::string columns_to_json(const std::vector<Column>& columns) { return list_text(columns, write_column); }

}  // namespace quelby::boards
