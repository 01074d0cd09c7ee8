/*
 * Holds the SQLite connections of the search database and the process-wide registration of the
 * sqlite-vec extension. A SearchDb owns its read-write connection and, once asked for, a second
 * read-only one that closes before it. The extension must be registered before a connection is
 * opened, because SQLite runs its automatic extensions while opening. Connections are opened
 * without SQLite's mutex, so callers must keep each of them to one thread at a time.
 */
#include "notes/search/search_db.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/environment.h"
#include "core/fs.h"
#include "core/text.h"
#include "host/folders.h"

namespace quelby::notes {
namespace {

using EntryPoint = int (*)(sqlite3*, char**, const sqlite3_api_routines*);

// The one registered entry point: SQLite's list of automatic extensions is
// process-wide, so the loaded library is too.
std::mutex g_vec_mutex;
// Null until a library has been registered. It keeps its value after sqlite_vec_unregister, so
// registering the same path again needs no second dlopen. Read and written under g_vec_mutex.
EntryPoint g_vec_entry = nullptr;
std::filesystem::path g_vec_path;

}  // namespace

// A null db stands for an open that could not even allocate its handle. Otherwise the text is that
// of the connection's latest call, so it must be fetched before another statement runs there.
core::Error sqlite_error(sqlite3* db, std::string_view context) {
  const char* msg = db ? sqlite3_errmsg(db) : "out of memory";
  return core::Error(core::ErrorKind::Io, fmt::format("{}: {}", context, msg ? msg : "unknown error"));
}

SearchDb::SearchDb(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
// The source keeps a null handle, which sqlite3_close_v2 ignores in its destructor and for which
// reader() returns null.
SearchDb::SearchDb(SearchDb&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      path_(std::move(o.path_)),
      reader_(std::move(o.reader_)),
      reader_tried_(std::exchange(o.reader_tried_, false)) {}
SearchDb& SearchDb::operator=(SearchDb&& o) noexcept {
  if (this != &o) {
    // The connections held so far close in the destructor's order before the new ones are taken
    // over; the self-check keeps an object from closing the handle it is about to take.
    reader_.reset();
    sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    path_ = std::move(o.path_);
    reader_ = std::move(o.reader_);
    reader_tried_ = std::exchange(o.reader_tried_, false);
  }
  return *this;
}
// The reader first: the last connection to close checkpoints the log.
SearchDb::~SearchDb() {
  reader_.reset();
  sqlite3_close_v2(db_);
}

const SearchDb* SearchDb::reader() const {
  // The first attempt decides for good: a failed open leaves reader_ null and is not tried again,
  // and callers then use this connection.
  if (reader_tried_ || !db_) return reader_.get();
  reader_tried_ = true;
  const std::string name = path_.string();
  // An in-memory database is this connection's alone.
  if (name.empty() || name == ":memory:" || name.starts_with("file:")) return nullptr;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite may hand out a handle even when opening fails, and it has to be closed as well.
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kSearchBusyTimeoutMs);
  (void)sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
  // The constructor is private, so std::make_unique could not call it.
  reader_.reset(new SearchDb(db, path_));
  return reader_.get();
}

core::Result<SearchDb> SearchDb::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const std::string name = path.string();
  if (!core::text::is_valid_utf8(name)) return core::fail(core::ErrorKind::Invalid, "the path is not valid Unicode");
  // SQLite gives its journal and WAL files the database file's mode: the
  // file is made the user's alone before SQLite creates any of them.
  if (name != ":memory:" && !name.starts_with("file:") && !name.empty()) {
    // A failure here is passed over; sqlite3_open_v2 below decides whether the file can be used.
    if (const int fd = core::open_private_file(path, O_RDWR); fd >= 0) ::close(fd);
  }
  int rc = sqlite3_open_v2(name.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before the close.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return core::fail(core::ErrorKind::Io, msg);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kSearchBusyTimeoutMs);
  // Speed only: a damaged file shows itself at the first real statement.
  for (const char* setting : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA temp_store = MEMORY"})
    (void)sqlite3_exec(db, setting, nullptr, nullptr, nullptr);
  SearchDb out(db, path);
  out.fit_cache();
  return out;
}

void SearchDb::fit_cache() const {
  std::int64_t pages = 0;
  std::int64_t page_size = 4096;
  for (auto [pragma, value] : {std::pair{"PRAGMA page_count", &pages}, std::pair{"PRAGMA page_size", &page_size}}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, pragma, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      *value = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  // With 30,000 pages of 4096 bytes the index has 122,880,000 bytes; a quarter more is
  // 153,600,000, set as -150000. If the page count cannot be read it stays 0 and the minimum of 64
  // MiB applies, set as -65536.
  const std::int64_t bytes = std::max(kSearchMinCacheBytes, pages * page_size / 4 * 5);
  // A negative size counts KiB.
  const std::string setting = fmt::format("PRAGMA cache_size = -{}", bytes >> 10);
  (void)sqlite3_exec(db_, setting.c_str(), nullptr, nullptr, nullptr);
}

core::Status SearchDb::exec(std::string_view sql, std::string_view context) const {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  const std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return core::fail(core::ErrorKind::Io, fmt::format("{}: {}", context, msg));
  }
  return core::ok();
}

bool search_db_is_corrupt(const SearchDb& db) {
  // The low byte of an extended code is its primary code: SQLITE_CORRUPT_INDEX, 779, becomes 11,
  // SQLITE_CORRUPT. The code is that of the latest failed call, so ask right after the failure.
  const int code = sqlite3_extended_errcode(db.handle()) & 0xff;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

core::Status sqlite_vec_register(const std::filesystem::path& library) {
  std::lock_guard lock(g_vec_mutex);
  if (g_vec_entry && library == g_vec_path) {
    // Needed after sqlite_vec_unregister, which took the entry off SQLite's list; if it is still
    // there, SQLite adds no second one.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(g_vec_entry));
    return core::ok();
  }
  // Kept loaded for the life of the process: connections call into it.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = ::dlerror();
    return core::fail(core::ErrorKind::Unavailable, err ? err : "cannot load " + library.string());
  }
  void* sym = ::dlsym(handle, "sqlite3_vec_init");
  if (!sym) {
    ::dlclose(handle);
    return core::fail(core::ErrorKind::Unavailable, library.string() + " has no sqlite3_vec_init");
  }
  // The former library's entry leaves the list, so new connections load one extension only. Its
  // handle stays open for connections that already use it.
  if (g_vec_entry) sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(g_vec_entry));
  g_vec_entry = reinterpret_cast<EntryPoint>(sym);
  g_vec_path = library;
  int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(g_vec_entry));
  if (rc != SQLITE_OK) return core::fail(core::ErrorKind::Internal, sqlite3_errstr(rc));
  return core::ok();
}

void sqlite_vec_unregister() {
  std::lock_guard lock(g_vec_mutex);
  if (g_vec_entry) sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(g_vec_entry));
}

std::filesystem::path sqlite_vec_default_path() {
  if (const char* env = core::env_value("QUELBY_SQLITE_VEC_PATH"); env && !core::text::trim(env).empty()) return env;
  // Without a known executable folder the path is relative to the working directory.
  auto dir = host::executable_dir();
  return (dir ? *dir : std::filesystem::path(".")) / "resources" / "sqlite-vec" / "vec0.so";
}

}  // namespace quelby::notes
