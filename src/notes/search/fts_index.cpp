#include "notes/search/fts_index.h"

#include <chrono>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "notes/search/live_queries.h"
#include "notes/search/search_sql.h"
#include "notes/store/notes_store.h"
#include "notes/store/notes_time.h"

namespace quelby::notes {
namespace {

using core::text::is_space;

constexpr std::size_t kFtsMaxItems = 64;
using core::text::next_char;

std::string join_tags(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& t : tags) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// An FTS5 string: a word or phrase, never an operator or a prefix query.
std::string fts_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

struct Token {
  enum class Kind { Term, NotTerm, Field, Or } kind = Kind::Term;
  std::string text;  // Term/NotTerm text, Field value
  std::string key;   // Field only, lower-cased
  bool negated = false;
};

// Characters decoded once; ill-formed bytes read as U+FFFD.
struct Chars {
  std::vector<char32_t> c;
  explicit Chars(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) c.push_back(next_char(s, pos));
  }
  std::string text(std::size_t from, std::size_t to) const {
    std::string out;
    for (std::size_t i = from; i < to && i < c.size(); ++i) core::text::append_char(out, c[i]);
    return out;
  }
};

std::vector<Token> tokenize(std::string_view input) {
  const Chars s(input);
  const auto& c = s.c;
  const std::size_t n = c.size();
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < n) {
    while (i < n && is_space(c[i])) ++i;
    if (i >= n) break;
    bool negated = false;
    if (c[i] == U'-' && i + 1 < n && !is_space(c[i + 1])) {
      negated = true;
      ++i;
    }
    Token tok;
    tok.negated = negated;
    if (c[i] == U'"') {
      std::size_t end = i + 1;
      while (end < n && c[end] != U'"') ++end;
      tok.text = s.text(i + 1, end);
      i = end < n ? end + 1 : n;
    } else {
      std::size_t start = i;
      bool field = false;
      while (i < n && !is_space(c[i])) {
        if (c[i] == U':' && i > start) {
          field = true;
          tok.kind = Token::Kind::Field;
          tok.key = core::text::to_lower_or_same(s.text(start, i));
          ++i;
          if (i < n && c[i] == U'"') {
            std::size_t end = i + 1;
            while (end < n && c[end] != U'"') ++end;
            tok.text = s.text(i + 1, end);
            i = end < n ? end + 1 : n;
          } else {
            std::size_t vstart = i;
            while (i < n && !is_space(c[i])) ++i;
            tok.text = s.text(vstart, i);
          }
          break;
        }
        ++i;
      }
      if (!field) tok.text = s.text(start, i);
    }
    if (tok.kind == Token::Kind::Field) {
      tokens.push_back(std::move(tok));
      continue;
    }
    if (!negated && core::text::ascii_iequals(tok.text, "or")) {
      tok.kind = Token::Kind::Or;
      tokens.push_back(std::move(tok));
      continue;
    }
    if (tok.text.empty()) continue;
    tok.kind = negated ? Token::Kind::NotTerm : Token::Kind::Term;
    tokens.push_back(std::move(tok));
  }
  return tokens;
}

bool any_switches_to_or(const Token& t) {
  return t.kind == Token::Kind::Field && t.key == "any" &&
         (t.text == "1" || t.text == "on" || t.text == "yes" || t.text == "true");
}

}  // namespace

std::string search_marker_now() {
  std::string t = core::format_rfc3339_seconds(std::chrono::system_clock::now());
  if (!t.empty() && t.back() == 'Z') {
    t.pop_back();
    t += "+00:00";
  }
  return t;
}

core::Status fts_create_schema(const SearchDb& db) {
  if (auto s = db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS fts_notes USING fts5(note_id UNINDEXED, title, content, "
                       "tags, notebook_id UNINDEXED, tokenize='unicode61 remove_diacritics 2')",
                       "create fts_notes virtual table");
      !s)
    return s;
  return db.exec("CREATE TABLE IF NOT EXISTS fts_meta(note_id TEXT PRIMARY KEY, created_at INTEGER NOT NULL DEFAULT "
                 "0, updated_at INTEGER NOT NULL DEFAULT 0, is_todo INTEGER NOT NULL DEFAULT 0, todo_due INTEGER)",
                 "create fts_meta table");
}

core::Status fts_ensure_meta_table(const SearchDb& db) {
  return db.exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT)", "create meta table");
}

bool search_marker_present(const SearchDb& db, std::string_view key) {
  auto st = sql::Stmt::prepare(db, "SELECT 1 FROM meta WHERE key = ?", "check marker");
  if (!st) return false;
  st->bind(1, key);
  auto row = st->step("check marker");
  return row && *row;
}

core::Status search_marker_write(const SearchDb& db, std::string_view key, std::string_view value,
                                 std::string_view context) {
  auto st = sql::Stmt::prepare(db, "INSERT OR REPLACE INTO meta(key, value) VALUES (?, ?)", context);
  if (!st) return core::fail(st.error());
  st->bind(1, key);
  st->bind(2, value);
  return st->run(context);
}

bool fts_backfill_is_done(const SearchDb& db) { return search_marker_present(db, kFtsBackfillKey); }

core::Status fts_mark_backfill_done(const SearchDb& db, std::string_view value) {
  return search_marker_write(db, kFtsBackfillKey, value, "mark fts backfill sentinel");
}

core::Status fts_delete_note(const SearchDb& db, std::string_view note_id) {
  for (auto [text, context] : {std::pair{"DELETE FROM fts_notes WHERE note_id = ?", "delete fts_notes row"},
                               std::pair{"DELETE FROM fts_meta WHERE note_id = ?", "delete fts_meta row"}}) {
    auto st = sql::Stmt::prepare(db, text, context);
    if (!st) return core::fail(st.error());
    st->bind(1, note_id);
    if (auto r = st->run(context); !r) return r;
  }
  return core::ok();
}

core::Status fts_upsert_note(const SearchDb& db, std::string_view note_id, std::string_view title,
                             std::string_view content, const std::vector<std::string>& tags,
                             std::string_view notebook_id, std::string_view created_at,
                             std::string_view updated_at, bool is_todo, std::optional<std::string_view> todo_due) {
  const std::string joined = join_tags(tags);
  if (auto d = fts_delete_note(db, note_id); !d) return d;
  {
    constexpr std::string_view kContext = "insert fts_notes row";
    auto st = sql::Stmt::prepare(
        db, "INSERT INTO fts_notes(note_id, title, content, tags, notebook_id) VALUES (?, ?, ?, ?, ?)", kContext);
    if (!st) return core::fail(st.error());
    st->bind(1, note_id);
    st->bind(2, title);
    st->bind(3, content);
    st->bind(4, joined);
    st->bind(5, notebook_id);
    if (auto r = st->run(kContext); !r) return r;
  }
  constexpr std::string_view kContext = "insert fts_meta row";
  auto st = sql::Stmt::prepare(
      db, "INSERT INTO fts_meta(note_id, created_at, updated_at, is_todo, todo_due) VALUES (?, ?, ?, ?, ?)", kContext);
  if (!st) return core::fail(st.error());
  auto as_int = [](std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); };
  st->bind(1, note_id);
  st->bind(2, as_int(parse_timestamp_secs(created_at)));
  st->bind(3, as_int(parse_timestamp_secs(updated_at)));
  st->bind(4, std::int64_t{is_todo ? 1 : 0});
  if (todo_due)
    st->bind(5, as_int(parse_timestamp_secs(*todo_due)));
  else
    st->bind_null(5);
  return st->run(kContext);
}

core::Status fts_upsert_note(const SearchDb& db, const Note& note) {
  std::optional<std::string_view> due;
  if (note.todo_due) due = *note.todo_due;
  return fts_upsert_note(db, note.id, note.title, note.content, note.tags, note.notebook_id, note.created_at,
                         note.updated_at, note.is_todo, due);
}

core::Result<FtsBackfill> fts_backfill_if_needed(const SearchDb& db, const std::vector<Note>& notes,
                                                 std::string_view now) {
  if (auto m = fts_ensure_meta_table(db); !m) return core::fail(m.error());
  if (fts_backfill_is_done(db)) return FtsBackfill{};
  FtsBackfill out{FtsBackfill::Kind::Indexed, 0, 0};
  for (const auto& note : notes) {
    if (auto r = fts_upsert_note(db, note); r) {
      ++out.indexed;
    } else {
      ++out.failed;
      core::log::error("quelby::notes", "[fts] backfill: failed to index note {}: {}", note.id, r.error().message);
    }
  }
  if (auto m = fts_mark_backfill_done(db, now); !m) return core::fail(m.error());
  if (notes.empty()) out.kind = FtsBackfill::Kind::NoNotes;
  return out;
}

core::Result<FtsBackfill> fts_backfill_if_needed(const SearchDb& db, const NotesFile& file) {
  auto notes = notes_list_live_notes(file);
  return fts_backfill_if_needed(db, notes, search_marker_now());
}

std::optional<std::uint64_t> fts_date_filter_secs(std::string_view value) {
  std::string v(core::text::trim(value));
  if (v.empty()) return std::nullopt;
  if (v.size() == 10 && v[4] == '-') {
    v += "T00:00:00Z";
  } else if (v.size() == 8 && v.find_first_not_of("0123456789") == std::string::npos) {
    v = v.substr(0, 4) + "-" + v.substr(4, 2) + "-" + v.substr(6, 2) + "T00:00:00Z";
  }
  const std::uint64_t secs = parse_timestamp_secs(v);
  if (secs == 0) return std::nullopt;
  return secs;
}

core::Result<FtsQuery> fts_parse_query(std::string_view text) {
  const auto tokens = tokenize(text);
  bool or_mode = false;
  for (const auto& t : tokens) or_mode = or_mode || t.kind == Token::Kind::Or || any_switches_to_or(t);

  std::vector<std::string> positive;
  std::vector<std::string> negative;
  FtsQuery q;
  bool filters = false;
  for (const auto& t : tokens) {
    switch (t.kind) {
      case Token::Kind::Or:
        break;
      case Token::Kind::Term:
        positive.push_back(fts_quote(t.text));
        break;
      case Token::Kind::NotTerm:
        negative.push_back(fts_quote(t.text));
        break;
      case Token::Kind::Field: {
        auto& list = t.negated ? negative : positive;
        const std::string& k = t.key;
        if (t.text.empty()) {
          list.push_back(fts_quote(k + ":"));
        } else if (k == "tag" || k == "tags") {
          list.push_back("tags:" + fts_quote(t.text));
        } else if (k == "title") {
          list.push_back("title:" + fts_quote(t.text));
        } else if (k == "body" || k == "content") {
          list.push_back("content:" + fts_quote(t.text));
        } else if (k == "type") {
          if (core::text::ascii_iequals(t.text, "todo")) q.todo_only = filters = true;
        } else if (k == "created") {
          if (auto s = fts_date_filter_secs(t.text)) q.created_after = s, filters = true;
        } else if (k == "updated") {
          if (auto s = fts_date_filter_secs(t.text)) q.updated_after = s, filters = true;
        } else if (k == "notebook" || k == "notebookid") {
          q.notebook_id = t.text;
          filters = true;
        } else if (k == "any") {
        } else {
          list.push_back(fts_quote(k + ":" + t.text));
        }
        break;
      }
    }
  }
  // FTS5 slows down sharply with thousands of items (a pasted page); the
  // first ones carry the query.
  if (positive.size() > kFtsMaxItems) positive.resize(kFtsMaxItems);
  if (negative.size() > kFtsMaxItems) negative.resize(kFtsMaxItems);
  std::string expr;
  const char* join = or_mode ? " OR " : " AND ";
  for (std::size_t i = 0; i < positive.size(); ++i) {
    if (i) expr += join;
    expr += positive[i];
  }
  // NOT binds tighter than OR in FTS5: "(a OR b) NOT c", never "a OR (b NOT c)".
  if (or_mode && positive.size() > 1 && !negative.empty()) expr = "(" + expr + ")";
  for (const auto& neg : negative) {
    if (!expr.empty()) expr += ' ';
    expr += "NOT " + neg;
  }
  if (expr.empty() && !filters) return core::fail(core::ErrorKind::Invalid, std::string(kFtsNoContent));
  q.match = std::move(expr);
  return q;
}

core::Result<std::vector<std::string>> fts_search(const SearchDb& db, std::string_view text,
                                                  std::optional<std::string_view> notebook_id, std::size_t limit) {
  auto q = fts_parse_query(text);
  if (!q) return core::fail(q.error());
  std::string where;
  auto add = [&](std::string_view cond) {
    where += where.empty() ? "WHERE " : " AND ";
    where += cond;
  };
  std::optional<std::string> notebook;
  if (q->notebook_id)
    notebook = *q->notebook_id;
  else if (notebook_id)
    notebook = std::string(*notebook_id);
  if (!q->match.empty()) add("fts_notes MATCH ?");
  if (notebook) add("fts_notes.notebook_id = ?");
  if (q->created_after) add("fts_meta.created_at >= ?");
  if (q->updated_after) add("fts_meta.updated_at >= ?");
  if (q->todo_only) add("fts_meta.is_todo = 1");
  const std::string statement =
      "SELECT fts_notes.note_id FROM fts_notes JOIN fts_meta ON fts_notes.note_id = fts_meta.note_id " + where +
      (q->match.empty() ? " ORDER BY fts_meta.updated_at DESC" : " ORDER BY bm25(fts_notes)") + " LIMIT ?";
  auto st = sql::Stmt::prepare(db, statement, "prepare fts_search");
  if (!st) return core::fail(st.error());
  int i = 1;
  auto as_int = [](std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); };
  if (!q->match.empty()) st->bind(i++, q->match);
  if (notebook) st->bind(i++, *notebook);
  if (q->created_after) st->bind(i++, as_int(*q->created_after));
  if (q->updated_after) st->bind(i++, as_int(*q->updated_after));
  st->bind(i, as_int(limit));
  std::vector<std::string> ids;
  for (bool first = true;; first = false) {
    auto row = st->step(first ? "run fts_search" : "collect fts_search rows");
    if (!row) return core::fail(row.error());
    if (!*row) break;
    ids.push_back(st->text(0));
  }
  return ids;
}

}  // namespace quelby::notes
