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

}  // namespace

std::string boards_compact_json(const core::Json& v) {
  std::string out;
  // Records hold only finite orders (refused at every input), so this
  // cannot fail; a failure would leave a partial text, never a wrong one.
  (void)append_value(out, v, false, 0);
  return out;
}

namespace {
std::string compact(const core::Json& v) { return boards_compact_json(v); }
}  // namespace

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
  return append_value(out, core::write_record(store), true, 0);
}

core::Result<Card> card_from_json(const core::Json& value) { return core::read_json<Card>(value); }

std::string card_to_json(const Card& card) { return compact(core::write_record(card)); }
std::string cards_to_json(const std::vector<Card>& cards) { return compact(core::write_json(cards)); }
std::string board_to_json(const Board& board) { return compact(core::write_record(board)); }
std::string boards_to_json(const std::vector<Board>& boards) { return compact(core::write_json(boards)); }

}  // namespace quelby::boards
