/*
 * Keeps a full-text index of notes in SQLite and answers search queries from it. A note has its
 * words in fts_notes and its dates, to-do state and, once linked, full-text rowid in fts_meta;
 * markers in the meta table record which whole-table steps have finished. The schema comes first,
 * then a one-time fill, then single upserts and deletes, with a catch-up that compares the index
 * to the live notes. Searching turns the user's text into tokens, the tokens into an FTS5
 * expression plus filters, and those into one SELECT that returns note ids.
 */
#include "notes/search/fts_index.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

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

// Applied to the wanted and the unwanted items separately, so an expression can hold up to 128 of
// them.
constexpr std::size_t kFtsMaxItems = 64;
// Notes per transaction of the first fill.
constexpr std::size_t kFtsBackfillBatch = 2048;
// Notes the fill from the store writes per hold of the notes lock: a
// reader of the notes waits for one hold at most.
constexpr std::size_t kFtsFillHold = 256;
constexpr std::string_view kFtsIndexLog = "quelby::notes";
using core::text::next_char;

// The tags column holds one flat string: {"work", "to do"} becomes "work to do". fts_catch_up
// compares this joined form, so changing the separator would make every note with two or more tags
// look stale.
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
  // A quote inside the text is doubled, which is how FTS5 escapes it: say "hi" becomes "say
  // ""hi""". Without that, a typed quote would end the string early and the rest would be read as
  // query syntax.
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// One piece of the user's query. An Or token carries no condition of its own; it switches the
// whole query to OR mode in fts_parse_query.
struct Token {
  enum class Kind { Term, NotTerm, Field, Or } kind = Kind::Term;
  std::string text;  // Term/NotTerm text, Field value
  std::string key;   // Field only, lower-cased
  // Set for a Field as well as for a NotTerm, since a field keeps its own kind: -tag:work is a
  // negated Field.
  bool negated = false;
};

// Characters decoded once; ill-formed bytes read as U+FFFD.
struct Chars {
  // Indexing by character rather than by byte lets the tokenizer test is_space on non-ASCII blanks
  // and never cut a character in half.
  std::vector<char32_t> c;
  explicit Chars(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) c.push_back(next_char(s, pos));
  }
  // The half-open range [from, to) as UTF-8 again, with `to` clamped to the end.
  std::string text(std::size_t from, std::size_t to) const {
    std::string out;
    for (std::size_t i = from; i < to && i < c.size(); ++i) core::text::append_char(out, c[i]);
    return out;
  }
};

// Splits on white space, except inside quotes. For example, -draft tag:"to do" or plan gives
// NotTerm draft, Field tag with the value to do, Or, and Term plan. An unclosed quote runs to the
// end of the input.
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
    // A minus negates only when something follows it directly. A lone "-" or one before a space
    // stays an ordinary term.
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
          // The value may be quoted so that it can hold spaces. The scan then stops after the
          // closing quote, so text touching that quote starts a new token.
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
    // Fields are kept even with an empty value, unlike terms, because fts_parse_query searches for
    // "key:" as literal text in that case.
    if (tok.kind == Token::Kind::Field) {
      tokens.push_back(std::move(tok));
      continue;
    }
    // Compared without regard to ASCII case, so OR, Or and or all count. A negated -or is not an
    // operator but a word to exclude.
    if (!negated && core::text::ascii_iequals(tok.text, "or")) {
      tok.kind = Token::Kind::Or;
      tokens.push_back(std::move(tok));
      continue;
    }
    // An empty pair of quotes gives no text and is dropped here, so no empty string reaches the
    // FTS5 expression.
    if (tok.text.empty()) continue;
    tok.kind = negated ? Token::Kind::NotTerm : Token::Kind::Term;
    tokens.push_back(std::move(tok));
  }
  return tokens;
}

// The parsed time is unsigned while SQLite integers are signed 64-bit. The clamp keeps a huge
// value from turning negative in the cast.
std::int64_t fts_secs(std::string_view text) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(parse_timestamp_secs(text), INT64_MAX));
}

// One note as fts_upsert_note writes it into the two tables.
struct FtsRow {
  std::string title;
  std::string content;
  std::string tags;
  std::string notebook_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool is_todo = false;
  std::optional<std::int64_t> todo_due;
};

// Builds the row with the same tag joining and time conversion that FtsWriter::insert uses. Both
// must stay in step, or fts_catch_up would see differences in unchanged notes and rewrite them on
// each run.
FtsRow fts_row_of(const Note& n) {
  FtsRow r{n.title, n.content, join_tags(n.tags), n.notebook_id, fts_secs(n.created_at), fts_secs(n.updated_at),
           n.is_todo, std::nullopt};
  if (n.todo_due) r.todo_due = fts_secs(*n.todo_due);
  return r;
}

// The key was lower-cased by the tokenizer, but the value is matched exactly: ANY:on switches,
// any:ON does not.
bool any_switches_to_or(const Token& t) {
  return t.kind == Token::Kind::Field && t.key == "any" &&
         (t.text == "1" || t.text == "on" || t.text == "yes" || t.text == "true");
}

}  // namespace

// The current UTC time with a numeric offset in place of the Z: 2024-03-05T10:00:00Z becomes
// 2024-03-05T10:00:00+00:00.
std::string search_marker_now() {
  std::string t = core::format_rfc3339_seconds(std::chrono::system_clock::now());
  if (!t.empty() && t.back() == 'Z') {
    t.pop_back();
    t += "+00:00";
  }
  return t;
}

// Can run on a new or an existing database, as each step checks for earlier work. The meta table
// has to exist before the markers are read, and both index tables before the rows are linked. A
// failure to create a table is returned, while a failed marker or link is not.
core::Status fts_create_schema(const SearchDb& db) {
  if (auto s = db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS fts_notes USING fts5(note_id UNINDEXED, title, content, "
                       "tags, notebook_id UNINDEXED, tokenize='unicode61 remove_diacritics 2')",
                       "create fts_notes virtual table");
      !s)
    return s;
  // The fts_rowid column is absent here, because fts_link_rows adds it to new and old tables
  // alike.
  if (auto s = db.exec("CREATE TABLE IF NOT EXISTS fts_meta(note_id TEXT PRIMARY KEY, created_at INTEGER NOT NULL "
                       "DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0, is_todo INTEGER NOT NULL DEFAULT 0, todo_due "
                       "INTEGER)",
                       "create fts_meta table");
      !s)
    return s;
  if (auto m = fts_ensure_meta_table(db); !m) return m;
  // The paired marker says that an id with full-text rows also has its fts_meta row. An empty
  // fts_notes satisfies this at once; a filled one without the marker has to wait for fts_catch_up
  // to establish it.
  if (!search_marker_present(db, kFtsRowsPairedKey)) {
    // A new table: nothing unpaired yet.
    auto st = sql::Stmt::prepare(db, "SELECT 1 FROM fts_notes LIMIT 1", "check fts_notes empty");
    if (st) {
      auto row = st->step("check fts_notes empty");
      if (row && !*row) (void)search_marker_write(db, kFtsRowsPairedKey, search_marker_now(), "mark fts rows paired");
    }
  }
  // Without the link every edit still works, by reading the whole table.
  if (auto l = fts_link_rows(db); !l) {
    core::log::warn(kFtsIndexLog, "[fts] linking full-text rows to their notes failed: {}", l.error().message);
  }
  return core::ok();
}

// The fill functions call this too, since their completion marker lives in this table and they may
// not rely on fts_create_schema having run.
core::Status fts_ensure_meta_table(const SearchDb& db) {
  return db.exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT)", "create meta table");
}

// An error counts as "not present". The callers here then repeat work or take the slower path,
// rather than skip something that was never done.
bool search_marker_present(const SearchDb& db, std::string_view key) {
  auto st = sql::Stmt::prepare(db, "SELECT 1 FROM meta WHERE key = ?", "check marker");
  if (!st) return false;
  st->bind(1, key);
  auto row = st->step("check marker");
  return row && *row;
}

// The key is the primary key, so writing a marker again replaces its old value instead of failing.
core::Status search_marker_write(const SearchDb& db, std::string_view key, std::string_view value,
                                 std::string_view context) {
  auto st = sql::Stmt::prepare(db, "INSERT OR REPLACE INTO meta(key, value) VALUES (?, ?)", context);
  if (!st) return core::fail(st.error());
  st->bind(1, key);
  st->bind(2, value);
  return st->run(context);
}

namespace {

// SQLite has no ADD COLUMN IF NOT EXISTS, so the column is looked up before it is added.
bool fts_meta_has_row_column(const SearchDb& db) {
  auto st = sql::Stmt::prepare(db, "SELECT 1 FROM pragma_table_info('fts_meta') WHERE name = 'fts_rowid'",
                               "read fts_meta columns");
  if (!st) return false;
  auto row = st->step("read fts_meta columns");
  return row && *row;
}

}  // namespace

// Gives fts_meta a pointer to each note's full-text row, so that an edit can delete by rowid
// instead of scanning. It opens its own transaction, so it must not be called inside another one;
// SQLite does not nest BEGIN.
core::Status fts_link_rows(const SearchDb& db) {
  // Both are required: FtsWriter goes by the marker alone when it names the column, so the marker
  // has to be trustworthy.
  if (search_marker_present(db, kFtsRowsLinkedKey) && fts_meta_has_row_column(db)) return core::ok();
  // IMMEDIATE takes the write lock before the read below, so no other connection can change rows
  // between reading their rowids and storing them.
  if (auto b = db.exec("BEGIN IMMEDIATE", "begin fts link tx"); !b) return b;
  // Gathers each failure into one status, so a single place below chooses between COMMIT and
  // ROLLBACK. The new column, the links and the marker therefore appear together or not at all.
  auto linked = [&]() -> core::Status {
    if (!fts_meta_has_row_column(db)) {
      if (auto a = db.exec("ALTER TABLE fts_meta ADD COLUMN fts_rowid INTEGER", "add fts_meta.fts_rowid"); !a) return a;
    }
    // A note with several rows keeps no link: its edits read the table and
    // remove them all.
    std::unordered_map<std::string, std::optional<std::int64_t>> rows;
    auto st = sql::Stmt::prepare(db, "SELECT rowid, note_id FROM fts_notes", "read fts_notes ids");
    if (!st) return core::fail(st.error());
    auto read = st->each_row("read fts_notes ids", [&](sql::Stmt& row) {
      // With rows 7 and 9 both for id a, the first stores 7 and the second clears it. The id stays
      // in the map, so a third row cannot bring a link back.
      auto [it, fresh] = rows.try_emplace(row.text(1), row.int64(0));
      if (!fresh) it->second.reset();
    });
    if (!read) return read;
    auto up = sql::Stmt::prepare(db, "UPDATE fts_meta SET fts_rowid = ? WHERE note_id = ?", "link fts_meta row");
    if (!up) return core::fail(up.error());
    for (const auto& [id, rowid] : rows) {
      // fts_rowid stays NULL for this note, which sends fts_delete_note to the delete by id.
      if (!rowid) continue;
      up->reset();
      up->bind(1, *rowid);
      up->bind(2, id);
      if (auto r = up->run("link fts_meta row"); !r) return r;
    }
    // Written last and inside the transaction, so a marker that is present means the links were
    // committed with it.
    return search_marker_write(db, kFtsRowsLinkedKey, search_marker_now(), "mark fts rows linked");
  }();
  if (!linked) {
    (void)db.exec("ROLLBACK", "rollback fts link tx");
    return linked;
  }
  if (auto c = db.exec("COMMIT", "commit fts link tx"); !c) {
    (void)db.exec("ROLLBACK", "rollback fts link tx");
    return c;
  }
  return core::ok();
}

// The marker tells that a fill ran to its end, which is different from a table that merely holds
// some rows.
bool fts_backfill_is_done(const SearchDb& db) { return search_marker_present(db, kFtsBackfillKey); }

core::Status fts_mark_backfill_done(const SearchDb& db, std::string_view value) {
  return search_marker_write(db, kFtsBackfillKey, value, "mark fts backfill sentinel");
}

namespace {

// The note's meta row: whether there is one, and the full-text rowid it
// links to (none without a link). Unknown on an error.
struct FtsMetaLink {
  // False on a failed prepare or step, for instance when fts_rowid was never added. The caller
  // must then not conclude that the note has no rows.
  bool known = false;
  bool present = false;
  std::optional<std::int64_t> rowid;
};
FtsMetaLink fts_meta_link(const SearchDb& db, std::string_view note_id) {
  constexpr std::string_view kContext = "find fts_meta link";
  auto st = sql::Stmt::prepare(db, "SELECT fts_rowid FROM fts_meta WHERE note_id = ?", kContext);
  if (!st) return {};
  st->bind(1, note_id);
  auto row = st->step(kContext);
  if (!row) return {};
  if (!*row) return {true, false, std::nullopt};
  // A NULL link has to be told apart from a number, because reading it as an integer would give
  // rowid 0.
  if (st->column_type(0) == SQLITE_NULL) return {true, true, std::nullopt};
  return {true, true, st->int64(0)};
}

}  // namespace

// Removes a note from both tables and succeeds if it was not indexed. It opens no transaction, so
// a caller that needs both deletes to land together has to provide one, as fts_upsert_note does.
core::Status fts_delete_note(const SearchDb& db, std::string_view note_id) {
  const FtsMetaLink link = fts_meta_link(db, note_id);
  // A missing fts_meta row proves that there is no full-text row only when the paired marker is
  // set. Without the marker an orphan could remain, so the full delete below runs. This shortcut
  // spares a new note the table scan.
  if (link.known && !link.present && search_marker_present(db, kFtsRowsPairedKey)) return core::ok();
  // The linked row alone, when it is there and the note's only one; else
  // every row of the id, which reads the whole table (the id is unindexed).
  if (auto rowid = link.rowid) {
    // The note_id condition guards against an outdated link: if that rowid now belongs to another
    // note, nothing is deleted and the delete by id takes over.
    auto st = sql::Stmt::prepare(db, "DELETE FROM fts_notes WHERE rowid = ? AND note_id = ?", "delete fts_notes row");
    if (!st) return core::fail(st.error());
    st->bind(1, *rowid);
    st->bind(2, note_id);
    if (auto r = st->run("delete fts_notes row"); !r) return r;
    // The count refers to the latest finished statement, so it has to be read before the fts_meta
    // delete runs. Zero means the link led nowhere.
    if (sqlite3_changes(db.handle()) == 1) {
      auto meta = sql::Stmt::prepare(db, "DELETE FROM fts_meta WHERE note_id = ?", "delete fts_meta row");
      if (!meta) return core::fail(meta.error());
      meta->bind(1, note_id);
      return meta->run("delete fts_meta row");
    }
  }
  return fts_delete_every_row(db, note_id);
}

// Works without links or markers and copes with several rows per id, at the price of a scan of
// fts_notes. The fts_meta delete is cheap, as note_id is its primary key.
core::Status fts_delete_every_row(const SearchDb& db, std::string_view note_id) {
  for (auto [text, context] : {std::pair{"DELETE FROM fts_notes WHERE note_id = ?", "delete fts_notes row"},
                               std::pair{"DELETE FROM fts_meta WHERE note_id = ?", "delete fts_meta row"}}) {
    auto st = sql::Stmt::prepare(db, text, context);
    if (!st) return core::fail(st.error());
    st->bind(1, note_id);
    if (auto r = st->run(context); !r) return r;
  }
  return core::ok();
}

namespace {

// The statements that write a note's rows, prepared once for a run of notes.
class FtsWriter {
public:
  // The link state is read once, when the statements are prepared. Without the linked marker the
  // fts_rowid column may not exist, and an INSERT naming it would fail to prepare, so the shorter
  // form is chosen.
  static core::Result<FtsWriter> prepare(const SearchDb& db) {
    const bool linked = search_marker_present(db, kFtsRowsLinkedKey);
    auto notes = sql::Stmt::prepare(
        db, "INSERT INTO fts_notes(note_id, title, content, tags, notebook_id) VALUES (?, ?, ?, ?, ?)", kInsertNotes);
    if (!notes) return core::fail(notes.error());
    auto meta = sql::Stmt::prepare(
        db,
        linked ? "INSERT INTO fts_meta(note_id, created_at, updated_at, is_todo, todo_due, fts_rowid) VALUES (?, ?, ?, "
                 "?, ?, ?)"
               : "INSERT INTO fts_meta(note_id, created_at, updated_at, is_todo, todo_due) VALUES (?, ?, ?, ?, ?)",
        kInsertMeta);
    if (!meta) return core::fail(meta.error());
    return FtsWriter(db, linked, std::move(*notes), std::move(*meta));
  }

  // The note's row in each table, none being there.
  core::Status insert(std::string_view note_id, std::string_view title, std::string_view content,
                      const std::vector<std::string>& tags, std::string_view notebook_id, std::string_view created_at,
                      std::string_view updated_at, bool is_todo, std::optional<std::string_view> todo_due) {
    const std::string joined = join_tags(tags);
    // The statements are reused from note to note, and a reset is needed before new values can be
    // bound to one that has already run.
    insert_notes_.reset();
    insert_notes_.bind(1, note_id);
    insert_notes_.bind(2, title);
    insert_notes_.bind(3, content);
    insert_notes_.bind(4, joined);
    insert_notes_.bind(5, notebook_id);
    if (auto r = insert_notes_.run(kInsertNotes); !r) return r;
    insert_meta_.reset();
    // Must come after the fts_notes insert and before the fts_meta one, which would replace the
    // connection's last rowid with its own.
    if (linked_) insert_meta_.bind(6, static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_->handle())));
    insert_meta_.bind(1, note_id);
    insert_meta_.bind(2, fts_secs(created_at));
    insert_meta_.bind(3, fts_secs(updated_at));
    insert_meta_.bind(4, std::int64_t{is_todo ? 1 : 0});
    if (todo_due)
      insert_meta_.bind(5, fts_secs(*todo_due));
    else
      insert_meta_.bind_null(5);
    return insert_meta_.run(kInsertMeta);
  }

  // Unpacks the note for the overload above; `due` only views the note's string, which outlives
  // the call.
  core::Status insert(const Note& note) {
    std::optional<std::string_view> due;
    if (note.todo_due) due = *note.todo_due;
    return insert(note.id, note.title, note.content, note.tags, note.notebook_id, note.created_at, note.updated_at,
                  note.is_todo, due);
  }

  // Deletes the full-text rows at `rowids` and the note's meta row.
  core::Status delete_rows(const std::vector<std::int64_t>& rowids, std::string_view note_id) {
    // Prepared on first use, because the single upsert deletes through fts_delete_note and never
    // needs these. Both are prepared before either is stored, so delete_notes_ being set implies
    // that delete_meta_ is too.
    if (!delete_notes_) {
      auto notes = sql::Stmt::prepare(*db_, "DELETE FROM fts_notes WHERE rowid = ?", kDeleteNotes);
      if (!notes) return core::fail(notes.error());
      auto meta = sql::Stmt::prepare(*db_, "DELETE FROM fts_meta WHERE note_id = ?", kDeleteMeta);
      if (!meta) return core::fail(meta.error());
      delete_notes_.emplace(std::move(*notes));
      delete_meta_.emplace(std::move(*meta));
    }
    for (std::int64_t rowid : rowids) {
      delete_notes_->reset();
      delete_notes_->bind(1, rowid);
      if (auto r = delete_notes_->run(kDeleteNotes); !r) return r;
    }
    // Runs even when `rowids` is empty. A leftover fts_meta row would otherwise make the next
    // insert fail on its primary key.
    delete_meta_->reset();
    delete_meta_->bind(1, note_id);
    return delete_meta_->run(kDeleteMeta);
  }

private:
  static constexpr std::string_view kInsertNotes = "insert fts_notes row";
  static constexpr std::string_view kInsertMeta = "insert fts_meta row";
  static constexpr std::string_view kDeleteNotes = "delete fts_notes row";
  static constexpr std::string_view kDeleteMeta = "delete fts_meta row";

  FtsWriter(const SearchDb& db, bool linked, sql::Stmt notes, sql::Stmt meta)
      : db_(&db), linked_(linked), insert_notes_(std::move(notes)), insert_meta_(std::move(meta)) {}

  // Not owned: the database has to outlive the writer.
  const SearchDb* db_;
  bool linked_;
  sql::Stmt insert_notes_;
  sql::Stmt insert_meta_;
  std::optional<sql::Stmt> delete_notes_;
  std::optional<sql::Stmt> delete_meta_;
};

// Prepares a writer for a single note. For many notes one shared FtsWriter saves preparing the
// statements each time.
core::Status fts_insert_note_rows(const SearchDb& db, const Note& note) {
  auto writer = FtsWriter::prepare(db);
  if (!writer) return core::fail(writer.error());
  return writer->insert(note);
}

}  // namespace

namespace {

// `write` in a savepoint: its rows land together or not at all.
core::Status fts_in_savepoint(const SearchDb& db, const std::function<core::Status()>& write) {
  // A savepoint works both on its own and inside a transaction the caller already holds, where a
  // plain BEGIN would fail.
  if (auto b = db.exec("SAVEPOINT fts_upsert", "begin fts upsert"); !b) return b;
  auto w = write();
  if (w) w = db.exec("RELEASE fts_upsert", "commit fts upsert");
  // Also reached when RELEASE itself fails. ROLLBACK TO undoes the rows but leaves the savepoint
  // open, so a second RELEASE is needed to end it.
  if (!w) {
    (void)db.exec("ROLLBACK TO fts_upsert", "roll back fts upsert");
    (void)db.exec("RELEASE fts_upsert", "end fts upsert");
  }
  return w;
}

}  // namespace

// An update is a delete followed by an insert. As both share the savepoint, a failed insert brings
// the old rows back and the note stays searchable as it was.
core::Status fts_upsert_note(const SearchDb& db, std::string_view note_id, std::string_view title,
                             std::string_view content, const std::vector<std::string>& tags,
                             std::string_view notebook_id, std::string_view created_at,
                             std::string_view updated_at, bool is_todo, std::optional<std::string_view> todo_due) {
  return fts_in_savepoint(db, [&]() -> core::Status {
    if (auto d = fts_delete_note(db, note_id); !d) return d;
    auto writer = FtsWriter::prepare(db);
    if (!writer) return core::fail(writer.error());
    return writer->insert(note_id, title, content, tags, notebook_id, created_at, updated_at, is_todo, todo_due);
  });
}

core::Status fts_upsert_note(const SearchDb& db, const Note& note) {
  return fts_in_savepoint(db, [&]() -> core::Status {
    if (auto d = fts_delete_note(db, note.id); !d) return d;
    return fts_insert_note_rows(db, note);
  });
}

namespace {

// The rowids of every full-text row by note id. Looking a note's rows up by
// its unindexed id reads the whole table: read it once, not once per note.
core::Status fts_read_rowids(const SearchDb& db, std::unordered_map<std::string, std::vector<std::int64_t>>& out) {
  auto st = sql::Stmt::prepare(db, "SELECT rowid, note_id FROM fts_notes", "read fts_notes ids");
  if (!st) return core::fail(st.error());
  return st->each_row("read fts_notes ids", [&](sql::Stmt& row) { out[row.text(1)].push_back(row.int64(0)); });
}

// Replaces the rows of many notes, with the rowids read once before the
// first: each note's rows go, then its new rows are written.
class FtsRewrite {
public:
  // Reads the rowids before any writing starts; `notes` is merely the expected number, used to
  // reserve space.
  static core::Result<FtsRewrite> start(const SearchDb& db, std::size_t notes) {
    FtsRewrite out(db);
    if (auto r = fts_read_rowids(db, out.rowids_); !r) return core::fail(r.error());
    auto writer = FtsWriter::prepare(db);
    if (!writer) return core::fail(writer.error());
    out.writer_.emplace(std::move(*writer));
    out.written_.reserve(notes);
    return out;
  }

  core::Status write(const Note& note) {
    // An empty list for ids without rows, static so that both branches below can yield a
    // reference.
    static const std::vector<std::int64_t> kNone;
    const auto it = rowids_.find(note.id);
    // A second note of the same id finds the rows written here by its id.
    auto st = written_.insert(note.id).second
                  ? writer_->delete_rows(it == rowids_.end() ? kNone : it->second, note.id)
                  : fts_delete_note(*db_, note.id);
    if (st) st = writer_->insert(note);
    return st;
  }

  core::Status begin() const { return db_->exec("BEGIN", "begin fts rewrite tx"); }
  // SQLite can leave the transaction open when COMMIT fails, for example while the database is
  // busy. The rollback frees the connection for the next BEGIN.
  core::Status commit() const {
    if (auto c = db_->exec("COMMIT", "commit fts rewrite tx"); !c) {
      (void)db_->exec("ROLLBACK", "rollback fts rewrite tx");
      return c;
    }
    return core::ok();
  }

private:
  explicit FtsRewrite(const SearchDb& db) : db_(&db) {}
  const SearchDb* db_;
  std::unordered_map<std::string, std::vector<std::int64_t>> rowids_;
  std::optional<FtsWriter> writer_;
  std::unordered_set<std::string> written_;
};

// fts_rewrite_notes in transactions of `batch` notes (0: one for all).
core::Status fts_rewrite_in_batches(const SearchDb& db, const std::vector<Note>& notes, std::size_t batch,
                                    const std::function<void(const Note&, const core::Error&)>& failed) {
  auto rewrite = FtsRewrite::start(db, notes.size());
  if (!rewrite) return core::fail(rewrite.error());
  // Keeps the loop's step above zero even for an empty list.
  if (batch == 0) batch = std::max<std::size_t>(notes.size(), 1);
  // With 5000 notes and a batch of 2048 the ranges start at 0, 2048 and 4096, the last holding 904
  // notes. A note that fails is reported and the run goes on; a failed BEGIN or COMMIT ends it
  // with the earlier batches already committed.
  for (std::size_t from = 0; from < notes.size(); from += batch) {
    if (auto b = rewrite->begin(); !b) return b;
    for (std::size_t i = from; i < std::min(notes.size(), from + batch); ++i)
      if (auto st = rewrite->write(notes[i]); !st) failed(notes[i], st.error());
    if (auto c = rewrite->commit(); !c) return c;
  }
  return core::ok();
}

// The live notes of the store as the fill takes them: newest first, as
// notes_list_live_notes orders them, each id with its place in the store.
std::vector<std::pair<std::string, std::size_t>> fts_fill_order(const NotesStore& store) {
  std::vector<std::size_t> live;
  for (std::size_t i = 0; i < store.notes.size(); ++i)
    if (store.notes[i].live()) live.push_back(i);
  // Compares the timestamps as they are stored, and being stable it leaves notes with equal ones
  // in store order.
  std::stable_sort(live.begin(), live.end(),
                   [&](std::size_t a, std::size_t b) { return store.notes[a].updated_at > store.notes[b].updated_at; });
  std::vector<std::pair<std::string, std::size_t>> out;
  out.reserve(live.size());
  for (std::size_t i : live) out.emplace_back(store.notes[i].id, i);
  return out;
}

// The live note of `id` in `store`: at `place` while the store has not moved
// it, else found by id (the first live one); null when it is gone.
const Note* fts_fill_find(const NotesStore& store, const std::string& id, std::size_t place,
                          std::optional<std::unordered_map<std::string_view, std::size_t>>& by_id) {
  // The usual case costs one comparison. Position alone is not enough: after a removal, another
  // note may sit at the same place.
  if (place < store.notes.size() && store.notes[place].id == id && store.notes[place].live()) return &store.notes[place];
  // Built at the first miss and shared by the other lookups of the same hold. Its keys view ids
  // inside the store, so it must not outlive the read that supplied the store.
  if (!by_id) {
    by_id.emplace();
    for (std::size_t i = 0; i < store.notes.size(); ++i)
      if (store.notes[i].live()) by_id->try_emplace(store.notes[i].id, i);
  }
  const auto it = by_id->find(id);
  return it == by_id->end() ? nullptr : &store.notes[it->second];
}

}  // namespace

// Passing 0 puts all the notes into one transaction, so a failed commit leaves the index as it was
// before the call.
core::Status fts_rewrite_notes(const SearchDb& db, const std::vector<Note>& notes,
                               const std::function<void(const Note&, const core::Error&)>& failed) {
  return fts_rewrite_in_batches(db, notes, 0, failed);
}

// Fills the index once from notes already in memory. A default FtsBackfill is returned when the
// marker shows that an earlier fill finished.
core::Result<FtsBackfill> fts_backfill_if_needed(const SearchDb& db, const std::vector<Note>& notes,
                                                 std::string_view now) {
  if (auto m = fts_ensure_meta_table(db); !m) return core::fail(m.error());
  if (fts_backfill_is_done(db)) return FtsBackfill{};
  FtsBackfill out{FtsBackfill::Kind::Indexed, 0, 0};
  // Batches keep the write-ahead log from holding the whole index at once;
  // an interrupted fill starts over at the next start, replacing what it wrote.
  auto filled = fts_rewrite_in_batches(db, notes, kFtsBackfillBatch, [&](const Note& note, const core::Error& e) {
    ++out.failed;
    core::log::error("quelby::notes", "[fts] backfill: failed to index note {}: {}", note.id, e.message);
  });
  if (!filled) return core::fail(filled.error());
  out.indexed = notes.size() - out.failed;
  // Set after the last batch has been committed, so an interruption before this point leaves the
  // fill to be done again. It is set for an empty list as well.
  if (auto m = fts_mark_backfill_done(db, now); !m) return core::fail(m.error());
  if (notes.empty()) out.kind = FtsBackfill::Kind::NoNotes;
  return out;
}

// The same fill, but taking notes from the live store in short holds instead of needing a copy of
// them all. Just the ids and positions are collected up front.
core::Result<FtsBackfill> fts_backfill_if_needed(const SearchDb& db, const NotesFile& file, std::string_view now) {
  if (auto m = fts_ensure_meta_table(db); !m) return core::fail(m.error());
  if (fts_backfill_is_done(db)) return FtsBackfill{};
  std::vector<std::pair<std::string, std::size_t>> order;
  file.read([&](const NotesStore& store) { order = fts_fill_order(store); });
  auto rewrite = FtsRewrite::start(db, order.size());
  if (!rewrite) return core::fail(rewrite.error());
  FtsBackfill out{FtsBackfill::Kind::Indexed, 0, 0};
  // One transaction spans up to 2048 / 256 = 8 holds. BEGIN and COMMIT run outside file.read, so
  // readers of the notes do not wait for them.
  for (std::size_t from = 0; from < order.size(); from += kFtsBackfillBatch) {
    const std::size_t to = std::min(order.size(), from + kFtsBackfillBatch);
    if (auto b = rewrite->begin(); !b) return core::fail(b.error());
    for (std::size_t hold = from; hold < to; hold += kFtsFillHold) {
      // Each note as the store holds it now; one that left is passed over.
      file.read([&](const NotesStore& store) {
        // Declared inside the callback because its keys point into this `store`; a map kept for
        // the next hold could refer to strings that have since changed.
        std::optional<std::unordered_map<std::string_view, std::size_t>> by_id;
        for (std::size_t i = hold; i < std::min(to, hold + kFtsFillHold); ++i) {
          const Note* note = fts_fill_find(store, order[i].first, order[i].second, by_id);
          // Such a note counts as neither indexed nor failed, so the two counts can add up to less
          // than the list.
          if (!note) continue;
          if (auto st = rewrite->write(*note); st) {
            ++out.indexed;
          } else {
            ++out.failed;
            core::log::error("quelby::notes", "[fts] backfill: failed to index note {}: {}", note->id, st.error().message);
          }
        }
      });
    }
    if (auto c = rewrite->commit(); !c) return core::fail(c.error());
  }
  if (auto m = fts_mark_backfill_done(db, now); !m) return core::fail(m.error());
  // Decided by the list taken at the start: if all its notes left before being written, the kind
  // is still Indexed.
  if (order.empty()) out.kind = FtsBackfill::Kind::NoNotes;
  return out;
}

namespace {

// The indexed rows of one id: how many each table holds, the first of each.
struct FtsIndexed {
  FtsRow row;
  std::vector<std::int64_t> rowids;  // of its full-text rows
  int notes_rows = 0;
  int meta_rows = 0;
};

// Loads both tables into one map. An id found in just one of them still gets an entry, with a
// count of 0 for the other, which is how unpaired rows come to light.
core::Result<std::unordered_map<std::string, FtsIndexed>> fts_read_index(const SearchDb& db) {
  std::unordered_map<std::string, FtsIndexed> out;
  constexpr std::string_view kNotes = "read fts_notes rows";
  auto notes =
      sql::Stmt::prepare(db, "SELECT note_id, title, content, tags, notebook_id, rowid FROM fts_notes", kNotes);
  if (!notes) return core::fail(notes.error());
  auto read_notes = notes->each_row(kNotes, [&](const sql::Stmt& st) {
    FtsIndexed& r = out[st.text(0)];
    r.rowids.push_back(st.int64(5));
    // The first row of an id sees a count of 0 and is stored. Later ones add their rowid and raise
    // the count, so all of them can be deleted.
    if (r.notes_rows++) return;
    r.row.title = st.text(1);
    r.row.content = st.text(2);
    r.row.tags = st.text(3);
    r.row.notebook_id = st.text(4);
  });
  if (!read_notes) return core::fail(read_notes.error());
  constexpr std::string_view kMeta = "read fts_meta rows";
  auto meta = sql::Stmt::prepare(db, "SELECT note_id, created_at, updated_at, is_todo, todo_due FROM fts_meta", kMeta);
  if (!meta) return core::fail(meta.error());
  auto read_meta = meta->each_row(kMeta, [&](const sql::Stmt& st) {
    FtsIndexed& r = out[st.text(0)];
    if (r.meta_rows++) return;
    r.row.created_at = st.int64(1);
    r.row.updated_at = st.int64(2);
    r.row.is_todo = st.int64(3) != 0;
    if (st.column_type(4) != SQLITE_NULL) r.row.todo_due = st.int64(4);
  });
  if (!read_meta) return core::fail(read_meta.error());
  return out;
}

}  // namespace

// Brings the index in line with `notes` by writing only what differs. It also collects in
// stale_vectors the ids whose title, content or tags changed, and those that are new or gone.
core::Result<FtsCatchUp> fts_catch_up(const SearchDb& db, const std::vector<Note>& notes) {
  auto indexed = fts_read_index(db);
  if (!indexed) return core::fail(indexed.error());
  // The last of notes sharing an id wins, as it does when they are upserted in turn.
  std::unordered_map<std::string_view, const Note*> live;
  // Points into `notes`, so a repeated id can be told by address below: only the last note with
  // that id passes the check.
  for (const auto& n : notes) live[n.id] = &n;
  FtsCatchUp out;
  // Each with the rowids of the rows it replaces: found from the read above,
  // not by the unindexed id, which reads the whole table per note.
  std::vector<std::pair<const Note*, std::vector<std::int64_t>>> upserts;
  for (const auto& n : notes) {
    if (live[n.id] != &n) continue;
    auto it = indexed->find(n.id);
    const FtsRow want = fts_row_of(n);
    if (it == indexed->end()) {
      upserts.emplace_back(&n, std::vector<std::int64_t>{});
      out.stale_vectors.push_back(n.id);
      continue;
    }
    const FtsIndexed& have = it->second;
    // Held apart from the other fields because it alone decides stale_vectors. Moving a note to
    // another notebook leaves this true and rest_same false: the rows are rewritten, but the id is
    // not reported.
    const bool text_same = have.notes_rows == 1 && have.row.title == want.title && have.row.content == want.content &&
                           have.row.tags == want.tags;
    const bool rest_same = have.meta_rows == 1 && have.row.notebook_id == want.notebook_id &&
                           have.row.created_at == want.created_at && have.row.updated_at == want.updated_at &&
                           have.row.is_todo == want.is_todo && have.row.todo_due == want.todo_due;
    if (!text_same) out.stale_vectors.push_back(n.id);
    // The rowids have to be moved out before the entry is erased.
    if (!text_same || !rest_same) upserts.emplace_back(&n, std::move(it->second.rowids));
    // Erased whether or not the note changed, so that the map ends up holding just the ids to
    // delete.
    indexed->erase(it);
  }
  // What is left belongs to no live note.
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> gone;
  for (auto& [id, rows] : *indexed) gone.emplace_back(id, std::move(rows.rowids));
  // The map has no fixed order; sorting makes the deletes and the reported ids come out the same
  // way each time.
  std::sort(gone.begin(), gone.end());
  // Every id with rows now has exactly one of each, or is put so below.
  auto mark_paired = [&] {
    if (!search_marker_present(db, kFtsRowsPairedKey))
      (void)search_marker_write(db, kFtsRowsPairedKey, search_marker_now(), "mark fts rows paired");
  };
  if (upserts.empty() && gone.empty()) {
    mark_paired();
    return out;
  }
  if (auto b = db.exec("BEGIN", "begin fts catch-up tx"); !b) return core::fail(b.error());
  // Prepared after BEGIN, so a failure here has to end the transaction before returning.
  auto writer = FtsWriter::prepare(db);
  if (!writer) {
    (void)db.exec("ROLLBACK", "rollback fts catch-up tx");
    return core::fail(writer.error());
  }
  // A note that fails is counted and logged without stopping the others, and the work that did
  // succeed is committed together at the end.
  for (const auto& [n, rowids] : upserts) {
    auto r = writer->delete_rows(rowids, n->id);
    if (r) r = writer->insert(*n);
    if (r) {
      ++out.upserted;
    } else {
      ++out.failed;
      core::log::error("quelby::notes", "[fts] catch-up: failed to index note {}: {}", n->id, r.error().message);
    }
  }
  for (const auto& [id, rowids] : gone) {
    if (auto r = writer->delete_rows(rowids, id); r) {
      ++out.deleted;
    } else {
      ++out.failed;
      core::log::error("quelby::notes", "[fts] catch-up: failed to delete note {}: {}", id, r.error().message);
    }
  }
  if (auto c = db.exec("COMMIT", "commit fts catch-up tx"); !c) {
    (void)db.exec("ROLLBACK", "rollback fts catch-up tx");
    return core::fail(c.error());
  }
  // After a failure some id may still lack one of its rows. Marking the tables as paired would
  // then let fts_delete_note skip a row that exists.
  if (!out.failed) mark_paired();
  for (auto& [id, rowids] : gone) out.stale_vectors.push_back(std::move(id));
  return out;
}

// Accepts 2024-03-05 and 20240305, both read as midnight UTC, and hands other forms to the
// timestamp parser unchanged. Blank input or a result of 0 means no filter.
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

// Turns cat OR dog -bird into ("cat" OR "dog") NOT "bird", and tag:work report into tags:"work"
// AND "report". Dates, notebook and to-do state become separate fields of the result, as they are
// not part of the full-text match.
core::Result<FtsQuery> fts_parse_query(std::string_view text) {
  const auto tokens = tokenize(text);
  bool or_mode = false;
  // Settled before any item is joined, because one OR or any:1 anywhere changes the connection
  // between all wanted items, not just its two neighbours.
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
          // Someone typing note: most likely means the text itself, so a key without a value is
          // searched for as a quoted string.
          list.push_back(fts_quote(k + ":"));
        } else if (k == "tag" || k == "tags") {
          list.push_back("tags:" + fts_quote(t.text));
        } else if (k == "title") {
          list.push_back("title:" + fts_quote(t.text));
        } else if (k == "body" || k == "content") {
          list.push_back("content:" + fts_quote(t.text));
        } else if (k == "type") {
          // Other values of type are ignored: they add neither a filter nor a search item.
          if (core::text::ascii_iequals(t.text, "todo")) q.todo_only = filters = true;
        } else if (k == "created") {
          // A date that cannot be read adds no filter, so a query made of nothing else ends in the
          // no-content error below.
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

// Returns at most `limit` note ids, best match first, or most recently updated first when the
// query holds filters only.
core::Result<std::vector<std::string>> fts_search(const SearchDb& db, std::string_view text,
                                                  std::optional<std::string_view> notebook_id, std::size_t limit) {
  auto q = fts_parse_query(text);
  if (!q) return core::fail(q.error());
  std::string where;
  auto add = [&](std::string_view cond) {
    where += where.empty() ? "WHERE " : " AND ";
    where += cond;
  };
  auto fts_secs_of = [](std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); };
  std::optional<std::string> notebook;
  // A notebook named in the query text takes precedence over the one passed by the caller.
  if (q->notebook_id)
    notebook = *q->notebook_id;
  else if (notebook_id)
    notebook = std::string(*notebook_id);
  // The conditions with a placeholder are added in the order in which `run` binds their values:
  // match, notebook, created, updated. A new one has to be placed at the same point in both lists.
  if (!q->match.empty()) add("fts_notes MATCH ?");
  if (notebook) add("fts_notes.notebook_id = ?");
  if (q->created_after) add("fts_meta.created_at >= ?");
  if (q->updated_after) add("fts_meta.updated_at >= ?");
  if (q->todo_only) add("fts_meta.is_todo = 1");
  // Without a filter on fts_meta the matches are ranked first and only the
  // kept ones probe fts_meta; a note without its fts_meta row is not found
  // either way, and when one is among them the joined form answers.
  const bool rank_first = !q->match.empty() && !q->created_after && !q->updated_after && !q->todo_only;
  // bm25 gives better matches smaller numbers, so the plain ascending order puts the best first.
  const std::string joined =
      "SELECT fts_notes.note_id FROM fts_notes JOIN fts_meta ON fts_notes.note_id = fts_meta.note_id " + where +
      (q->match.empty() ? " ORDER BY fts_meta.updated_at DESC" : " ORDER BY bm25(fts_notes)") + " LIMIT ?";
  // The inner query ranks and cuts to the limit; the outer one adds a flag telling whether the
  // note has its fts_meta row.
  const std::string ranked =
      "SELECT r.note_id, EXISTS (SELECT 1 FROM fts_meta WHERE fts_meta.note_id = r.note_id) FROM (SELECT "
      "fts_notes.note_id AS note_id FROM fts_notes " + where + " ORDER BY bm25(fts_notes) LIMIT ?) AS r";
  // The outer Result carries database errors. An empty optional means that a flagged row had no
  // fts_meta row, so this form cannot answer.
  auto run = [&](const std::string& statement, bool flagged) -> core::Result<std::optional<std::vector<std::string>>> {
    auto st = sql::Stmt::prepare(db, statement, "prepare fts_search");
    if (!st) return core::fail(st.error());
    int i = 1;
    if (!q->match.empty()) st->bind(i++, q->match);
    if (notebook) st->bind(i++, *notebook);
    if (q->created_after) st->bind(i++, fts_secs_of(*q->created_after));
    if (q->updated_after) st->bind(i++, fts_secs_of(*q->updated_after));
    // Clamped like the times: the largest size_t would become -1, and SQLite takes a negative
    // LIMIT as no limit at all.
    st->bind(i, fts_secs_of(limit));
    std::vector<std::string> ids;
    for (bool first = true;; first = false) {
      auto row = st->step(first ? "run fts_search" : "collect fts_search rows");
      if (!row) return core::fail(row.error());
      if (!*row) break;
      // Leaving out just this row would return too few ids: with a limit of 20, one such note
      // would give 19 even if a 21st match exists. The joined form drops it before the limit
      // applies.
      if (flagged && st->int64(1) == 0) return std::optional<std::vector<std::string>>();
      ids.push_back(st->text(0));
    }
    return std::optional(std::move(ids));
  };
  if (rank_first) {
    auto ids = run(ranked, true);
    if (!ids) return core::fail(ids.error());
    if (*ids) return std::move(**ids);
  }
  auto ids = run(joined, false);
  if (!ids) return core::fail(ids.error());
  return std::move(**ids);
}

}  // namespace quelby::notes
