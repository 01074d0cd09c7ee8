#pragma once
// The local search database quelby_notes.db: one SQLite connection, used by
// one thread at a time (the caller holds the search-index slot's mutex), and
// the sqlite-vec extension that gives every connection the vec0 table type.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

struct sqlite3;

namespace quelby::notes {

inline constexpr std::string_view kSearchDbFile = "quelby_notes.db";
inline constexpr int kSearchBusyTimeoutMs = 5000;
// 10,000 notes hold 15.7 MB of vectors; pages are only taken as they are read.
inline constexpr std::int64_t kSearchMinCacheBytes = std::int64_t{64} << 20;

class SearchDb {
public:
  // Read-write, created when missing, without SQLite's own locking, extended
  // result codes, busy time-out 5000 ms, and the settings of a local index
  // only this program writes and can rebuild from notes.json: write-ahead
  // log, synchronous NORMAL (a crash may lose the last changes, which the
  // start-up catch-up restores, never the file), temporary tables in memory,
  // and fit_cache(). A setting the file refuses is left at SQLite's default.
  // Error: SQLite's text.
  static core::Result<SearchDb> open(const std::filesystem::path& path);

  // Sizes the page cache for the whole index as it is now, a quarter more,
  // at least kSearchMinCacheBytes: a KNN query reads every vector, and a
  // cache smaller than them misses on every page.
  void fit_cache() const;

  SearchDb(SearchDb&&) noexcept;
  SearchDb& operator=(SearchDb&&) noexcept;
  ~SearchDb();

  // A read-only connection of its own to the same file, for a query run on
  // another thread beside one on this connection; it sees what this one
  // committed. Opened at the first call and closed with this one; nullptr
  // when it cannot be opened. Used under this connection's lock.
  const SearchDb* reader() const;

  sqlite3* handle() const { return db_; }
  const std::filesystem::path& path() const { return path_; }

  // Runs statements without parameters; the error is "{context}: {sqlite}".
  core::Status exec(std::string_view sql, std::string_view context) const;

private:
  SearchDb(sqlite3* db, std::filesystem::path path);
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  mutable std::unique_ptr<SearchDb> reader_;
  mutable bool reader_tried_ = false;
};

// The error value for a failed SQLite call: "{context}: {sqlite message}".
core::Error sqlite_error(sqlite3* db, std::string_view context);

// True when SQLite reported that the file is not a database or is damaged.
bool search_db_is_corrupt(const SearchDb& db);

// Loads vec0.so and registers its sqlite3_vec_init for every connection
// opened afterwards. Error: the loader's text (a missing file, another
// architecture) or a missing entry point.
core::Status sqlite_vec_register(const std::filesystem::path& library);
// Undoes the registration (for tests of a program without the extension).
void sqlite_vec_unregister();
// QUELBY_SQLITE_VEC_PATH when set and not blank, else
// <executable folder>/resources/sqlite-vec/vec0.so.
std::filesystem::path sqlite_vec_default_path();

}  // namespace quelby::notes
