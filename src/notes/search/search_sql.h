#pragma once
// Prepared statements over the search database, for the index code only
// (keeps sqlite3.h out of the headers other folders include).
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "notes/search/search_db.h"

namespace quelby::notes::sql {

class Stmt {
public:
  static core::Result<Stmt> prepare(const SearchDb& db, std::string_view text, std::string_view context);
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() { sqlite3_finalize(st_); }

  // Parameters count from 1. A failed bind shows up at step().
  void bind(int i, std::string_view text) {
    sqlite3_bind_text64(st_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void bind_null(int i) { sqlite3_bind_null(st_, i); }
  void bind_blob(int i, const void* data, std::size_t size) {
    sqlite3_bind_blob64(st_, i, data, size, SQLITE_TRANSIENT);
  }

  // True for a row, false when done; the error is "{context}: {sqlite}".
  core::Result<bool> step(std::string_view context) {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return core::fail(sqlite_error(db_, context));
  }
  // Calls `fn(*this)` on every row; the error is "{context}: {sqlite}".
  template <class F>
  core::Status each_row(std::string_view context, F&& fn) {
    for (;;) {
      auto r = step(context);
      if (!r) return core::fail(r.error());
      if (!*r) return core::ok();
      fn(*this);
    }
  }
  core::Status run(std::string_view context) {
    auto r = step(context);
    if (!r) return core::fail(r.error());
    return core::ok();
  }

  // Ready to run again with new parameters; the bound ones are cleared.
  void reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

  int column_type(int i) const { return sqlite3_column_type(st_, i); }
  std::string text(int i) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i))) : std::string();
  }
  double real(int i) const { return sqlite3_column_double(st_, i); }
  std::int64_t int64(int i) const { return sqlite3_column_int64(st_, i); }

private:
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_;
  sqlite3_stmt* st_;
};

inline core::Result<Stmt> Stmt::prepare(const SearchDb& db, std::string_view text, std::string_view context) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db.handle(), text.data(), static_cast<int>(text.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return core::fail(sqlite_error(db.handle(), context));
  }
  return Stmt(db.handle(), st);
}

}  // namespace quelby::notes::sql
