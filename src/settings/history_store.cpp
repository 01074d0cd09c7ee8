/*
 * Reads, changes and writes the dictation history as one JSON document per configuration folder.
 * Text goes through a pull reader into entries, pending deletions and cloud versions, and back out
 * through a JSON writer. Changes to the file, a plain save included, run through
 * history_file_update, which holds one process-wide lock across read, change and write. The error
 * of the read decides what happens next: a missing file counts as empty, unusable content is moved
 * aside, and an unreadable or oversized file blocks the write. Blank ids are filled after loading
 * and again just before writing.
 */
#include "settings/history_store.h"
#include "settings/settings_store.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <set>
#include <system_error>

#include "core/fs.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "settings/json_text.h"
#include "settings/settings_read_core.h"

namespace quelby::settings {

namespace fs = std::filesystem;
using detail::Kind;
using detail::TextReader;

namespace {

constexpr std::string_view kHistoryLog = "quelby_lib::settings::history";

// The position of a key is both the index read_field switches on and the element order of an entry
// written as an array. Moving or inserting a key without changing that switch would put values
// into the wrong fields.
constexpr std::array<std::string_view, 11> kKeys{
    "id",         "timestamp", "raw_text", "processed_text", "base_text", "mode",
    "model_name", "language",  "source_app", "llm_used",     "deleted_at"};

core::Status fail_at(TextReader& r, std::string msg) { return std::unexpected(r.err(std::move(msg))); }

// The reader's own error is passed on as it is, while a failed conversion gives only a message,
// which fail_at turns into a reader error.
core::Status read_text(TextReader& r, std::string& out) {
  auto v = r.next();
  if (!v) return std::unexpected(v.error());
  if (auto m = detail::to_string(*v, out); !m) return fail_at(r, m.error());
  return {};
}

// Of the JSON values only null starts with 'n', so one peeked character decides between clearing
// the field and reading a string. The kind is still checked after the value is taken.
core::Status read_optional_text(TextReader& r, std::optional<std::string>& out) {
  if (r.peek_char() == 'n') {
    auto v = r.next();
    if (!v) return std::unexpected(v.error());
    if (v->kind != Kind::Null) return fail_at(r, detail::invalid_type(*v, "a string"));
    out.reset();
    return {};
  }
  std::string s;
  if (auto st = read_text(r, s); !st) return st;
  out = std::move(s);
  return {};
}

// The index must be below kKeys.size(): the default case stands for 10, `deleted_at`, and would
// take any larger number as well.
core::Status read_field(TextReader& r, HistoryEntry& e, std::size_t i) {
  switch (i) {
    case 0: return read_text(r, e.id);
    case 1: return read_text(r, e.timestamp);
    case 2: return read_text(r, e.raw_text);
    case 3: return read_text(r, e.processed_text);
    case 4: return read_optional_text(r, e.base_text);
    case 5: return read_text(r, e.mode);
    case 6: return read_text(r, e.model_name);
    case 7: return read_text(r, e.language);
    case 8: return read_optional_text(r, e.source_app);
    case 9: {
      auto v = r.next();
      if (!v) return std::unexpected(v.error());
      if (auto m = detail::to_bool(*v, e.llm_used); !m) return fail_at(r, m.error());
      return {};
    }
    default: return read_optional_text(r, e.deleted_at);
  }
}

// One entry: an object (unknown keys skipped, a repeated known key refused)
// or the same fields as an array in key order.
core::Status read_entry(TextReader& r, HistoryEntry& e) {
  auto v = r.next();
  if (!v) return std::unexpected(v.error());
  if (v->kind == Kind::Array) {
    if (auto s = r.begin_seq(); !s) return s;
    // A short array is accepted, and the fields it does not reach keep their defaults. With 4
    // elements the loop reads up to `processed_text` and breaks at n = 4, where seq_next has
    // already met the end. After all 11 fields the end has not been looked for yet, hence the
    // separate call.
    std::size_t n = 0;
    for (; n < kKeys.size(); ++n) {
      auto has = r.seq_next();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      if (auto s = read_field(r, e, n); !s) return s;
    }
    if (n == kKeys.size()) return r.record_seq_end(n);
    return r.seq_close();
  }
  if (v->kind != Kind::Object) return fail_at(r, detail::invalid_type(*v, "struct HistoryEntry"));
  if (auto s = r.begin_map(); !s) return s;
  // Used only to refuse repeats. No key is required, so `{}` gives an entry with its fields at
  // their defaults.
  std::bitset<kKeys.size()> seen;
  while (true) {
    auto key = r.map_next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    // kKeys.size() marks an unknown key. Its value still has to be consumed, or the next
    // map_next_key would start in front of a value.
    std::size_t idx = kKeys.size();
    for (std::size_t k = 0; k < kKeys.size(); ++k)
      if (kKeys[k] == **key) idx = k;
    if (auto s = r.map_colon(); !s) return s;
    if (idx == kKeys.size()) {
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    if (seen[idx]) return fail_at(r, fmt::format("duplicate field `{}`", kKeys[idx]));
    if (auto s = read_field(r, e, idx); !s) return s;
    seen.set(idx);
  }
  return r.map_close();
}

// A sequence of records, each read by `read_item` into a fresh T.
template <class T, class ReadItem>
core::Status read_sequence(TextReader& r, std::vector<T>& out, ReadItem read_item) {
  auto v = r.next();
  if (!v) return std::unexpected(v.error());
  if (v->kind != Kind::Array) return fail_at(r, detail::invalid_type(*v, "a sequence"));
  if (auto s = r.begin_seq(); !s) return s;
  while (true) {
    auto has = r.seq_next();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    // A failing record ends the whole read, but the records before it stay in `out`. Callers must
    // drop `out` on error, as parse_bare and parse_versioned do by returning only the error.
    T item;
    if (auto s = read_item(r, item); !s) return s;
    out.push_back(std::move(item));
  }
  return r.seq_close();
}

core::Status read_entries(TextReader& r, std::vector<HistoryEntry>& out) { return read_sequence(r, out, read_entry); }

// The parsers stop after one complete value, so text such as `[] x` would pass without this check.
core::Status expect_end(TextReader& r) {
  if (!r.at_end()) return fail_at(r, "trailing characters");
  return {};
}

// An object fails here at its first value, which is how the versioned form gets its turn in
// history_file_from_text.
core::Result<std::vector<HistoryEntry>> parse_bare(std::string_view text) {
  TextReader r(text);
  std::vector<HistoryEntry> out;
  if (auto s = read_entries(r, out); !s) return std::unexpected(s.error());
  if (auto s = expect_end(r); !s) return std::unexpected(s.error());
  return out;
}

// One deletion waiting for the cloud: {"id": ..., "deleted_at": ...}.
core::Status read_tombstone(TextReader& r, HistoryTombstone& t) {
  auto item = r.next();
  if (!item) return std::unexpected(item.error());
  if (item->kind != Kind::Object) return fail_at(r, detail::invalid_type(*item, "struct HistoryTombstone"));
  if (auto s = r.begin_map(); !s) return s;
  // Bit 0 is `id`, bit 1 is `deleted_at`. Only the id is required: a record without `deleted_at`
  // is accepted and leaves that text empty.
  std::bitset<2> seen;
  while (true) {
    auto key = r.map_next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (auto s = r.map_colon(); !s) return s;
    const int idx = **key == "id" ? 0 : **key == "deleted_at" ? 1 : -1;
    if (idx < 0) {
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    if (seen[static_cast<std::size_t>(idx)]) return fail_at(r, fmt::format("duplicate field `{}`", **key));
    seen.set(static_cast<std::size_t>(idx));
    if (auto s = read_text(r, idx == 0 ? t.id : t.deleted_at); !s) return s;
  }
  if (auto s = r.map_close(); !s) return s;
  if (!seen[0]) return fail_at(r, "missing field `id`");
  return {};
}

// What the cloud holds of an entry: [kind, id, version], or the object
// with those keys (all three required).
core::Status read_cloud_version(TextReader& r, core::CloudVersion& c) {
  static constexpr std::array<std::string_view, 3> kVersionKeys{"kind", "id", "version"};
  // Same order as kVersionKeys, so one index serves the array position, the key lookup and the
  // `seen` bit.
  std::string* const fields[] = {&c.kind, &c.id, &c.version};
  auto v = r.next();
  if (!v) return std::unexpected(v.error());
  std::bitset<3> seen;
  if (v->kind == Kind::Array) {
    if (auto s = r.begin_seq(); !s) return s;
    // Unlike an entry, a short array is refused: with two elements the pass n = 2 finds nothing
    // and reports length 2.
    for (std::size_t n = 0; n < 3; ++n) {
      auto has = r.seq_next();
      if (!has) return std::unexpected(has.error());
      if (!*has) return fail_at(r, fmt::format("invalid length {}, expected struct cloud version with 3 elements", n));
      if (auto s = read_text(r, *fields[n]); !s) return s;
    }
    return r.record_seq_end(3);
  }
  if (v->kind != Kind::Object) return fail_at(r, detail::invalid_type(*v, "struct cloud version"));
  if (auto s = r.begin_map(); !s) return s;
  while (true) {
    auto key = r.map_next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (auto s = r.map_colon(); !s) return s;
    const auto at = std::find(kVersionKeys.begin(), kVersionKeys.end(), **key);
    if (at == kVersionKeys.end()) {
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    const auto idx = static_cast<std::size_t>(at - kVersionKeys.begin());
    if (seen[idx]) return fail_at(r, fmt::format("duplicate field `{}`", **key));
    seen.set(idx);
    if (auto s = read_text(r, *fields[idx]); !s) return s;
  }
  if (auto s = r.map_close(); !s) return s;
  for (std::size_t k = 0; k < 3; ++k)
    if (!seen[k]) return fail_at(r, fmt::format("missing field `{}`", kVersionKeys[k]));
  return {};
}

// The versioned form: the object, or [version, entries]. The version is
// read as any value and not used.
core::Result<HistoryFile> parse_versioned(std::string_view text) {
  TextReader r(text);
  HistoryFile file;
  std::vector<HistoryEntry>& out = file.entries;
  auto v = r.next();
  if (!v) return std::unexpected(v.error());
  if (v->kind == Kind::Array) {
    if (auto s = r.begin_seq(); !s) return std::unexpected(s.error());
    // Element 0 is the version and is skipped, element 1 holds the entries. This form has no place
    // for tombstones or cloud versions, so both stay empty.
    for (std::size_t n = 0; n < 2; ++n) {
      auto has = r.seq_next();
      if (!has) return std::unexpected(has.error());
      if (!*has) return std::unexpected(r.err(fmt::format("invalid length {}, expected 2 elements", n)));
      auto s = n == 0 ? r.skip_value() : read_entries(r, out);
      if (!s) return std::unexpected(s.error());
    }
    if (auto s = r.record_seq_end(2); !s) return std::unexpected(s.error());
  } else if (v->kind == Kind::Object) {
    if (auto s = r.begin_map(); !s) return std::unexpected(s.error());
    static constexpr std::array<std::string_view, 4> kFileKeys{"entries", "version", "tombstones", "cloud_versions"};
    std::bitset<4> seen;
    while (true) {
      auto key = r.map_next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      const auto at = std::find(kFileKeys.begin(), kFileKeys.end(), **key);
      // For an unknown key `at` is the end and idx becomes 4, which the switch sends to
      // skip_value. The bitset has only bits 0 to 3, so both uses of `seen` are guarded by the
      // `at` test. `version` is index 1 and is skipped by the same default branch, yet a second
      // `version` is refused.
      const auto idx = static_cast<std::size_t>(at - kFileKeys.begin());
      if (auto s = r.map_colon(); !s) return std::unexpected(s.error());
      if (at != kFileKeys.end() && seen[idx]) return std::unexpected(r.err(fmt::format("duplicate field `{}`", **key)));
      core::Status s;
      switch (idx) {
        case 0: s = read_entries(r, out); break;
        case 2: s = read_sequence(r, file.tombstones, read_tombstone); break;
        case 3: s = read_sequence(r, file.cloud_versions, read_cloud_version); break;
        default: s = r.skip_value(); break;
      }
      if (!s) return std::unexpected(s.error());
      if (at != kFileKeys.end()) seen.set(idx);
    }
    const bool have_entries = seen[0];
    if (auto s = r.map_close(); !s) return std::unexpected(s.error());
    if (!have_entries) return std::unexpected(r.err("missing field `entries`"));
  } else {
    return std::unexpected(r.err(detail::invalid_type(*v, "struct HistoryFile")));
  }
  if (auto s = expect_end(r); !s) return std::unexpected(s.error());
  return file;
}

// The writer repairs ill-formed UTF-8 (U+FFFD), so a save never makes a
// file that the next load throws away.
void put_text(detail::JsonText& w, const std::string& s) { w.string(s); }

void put_optional(detail::JsonText& w, const std::optional<std::string>& s) {
  if (s) put_text(w, *s);
  else w.null();
}

fs::path base_dir(const fs::path& config_dir) { return config_dir.empty() ? fs::path(".") : config_dir; }

// "history.tmp.<pid>.<n>", from the same namer (and counter) as the settings file.
fs::path history_temp_path(const fs::path& target) { return settings_temp_path(target); }

// Under the history lock: the first read of a folder's history in this
// process removes the temporaries a killed write left beside it.
void sweep_once(const fs::path& path) {
  // The set has no lock of its own and relies on the caller holding the history lock. `second` is
  // true only when the path key is new, so later reads do not scan the folder again.
  static std::set<std::string> swept;
  if (swept.insert(core::path_key(path)).second) core::remove_stale_temporaries(path.parent_path(), "history.tmp.");
}

// A file that could not be read at all (permission, descriptors, I/O) or is
// larger than the reader reads (told once): what it holds is unknown, so it
// is neither set aside nor written over. A folder in its place is set aside
// like unusable content.
bool read_failed(const fs::path& path, const core::Error& e) {
  // The error code overload keeps is_directory from throwing. A missing file and a parse error
  // both answer false, so callers test for NotFound themselves.
  std::error_code ec;
  return e.kind == core::ErrorKind::TooLarge || (e.kind == core::ErrorKind::Io && !fs::is_directory(path, ec));
}

// Call it with the history lock held, because sweep_once changes shared state. The sweep comes
// before the read, so it also happens when there is no history file yet.
core::Result<HistoryFile> read_history_file(const fs::path& path) {
  sweep_once(path);
  auto text = core::read_store_file(path);
  if (!text) return std::unexpected(text.error());
  return history_file_from_text(*text);
}

// A function-local static is built on first use, so the lock also works for code that runs during
// static initialisation.
std::recursive_mutex& history_mutex() {
  static std::recursive_mutex mu;
  return mu;
}

}  // namespace

fs::path history_file_path(const fs::path& config_dir) { return base_dir(config_dir) / kHistoryFileName; }

// A blank id with timestamp " 1700000000 " at index 3 becomes "1700000000-3"; the index keeps
// blank entries with equal timestamps apart. Since the id depends on the position, filling must
// come before entries are removed or inserted. history_file_update therefore fills before it calls
// `change`, which then sees the ids history_store_load gave for the same file.
void fill_missing_history_ids(std::vector<HistoryEntry>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    if (core::text::trim(e.id).empty()) e.id = fmt::format("{}-{}", core::text::trim(e.timestamp), i);
  }
}

// The error of the bare parse is dropped, so a JSON fault reported to the caller comes from the
// versioned parse. `[2, []]` shows the fall-through: the bare parse fails on 2, which is neither
// an object nor an array, and the second parse takes it as the version.
core::Result<HistoryFile> history_file_from_text(std::string_view text) {
  if (!core::text::is_valid_utf8(text)) return core::fail(core::ErrorKind::Parse, "stream did not contain valid UTF-8");
  if (auto bare = parse_bare(text)) return HistoryFile{std::move(*bare), {}};
  return parse_versioned(text);
}

// Tombstones and cloud versions found in the text are dropped, so writing this result back as the
// whole file would lose them.
core::Result<std::vector<HistoryEntry>> history_entries_from_text(std::string_view text) {
  auto file = history_file_from_text(text);
  if (!file) return std::unexpected(file.error());
  return std::move(file->entries);
}

namespace {

// The key names must match kKeys. The reader skips unknown names without an error, so a key
// renamed only here would lose its field at the next load.
void write_entry(detail::JsonText& w, const HistoryEntry& e) {
  w.begin_object();
  w.key("id");
  put_text(w, e.id);
  w.key("timestamp");
  put_text(w, e.timestamp);
  w.key("raw_text");
  put_text(w, e.raw_text);
  w.key("processed_text");
  put_text(w, e.processed_text);
  w.key("base_text");
  put_optional(w, e.base_text);
  w.key("mode");
  put_text(w, e.mode);
  w.key("model_name");
  put_text(w, e.model_name);
  w.key("language");
  put_text(w, e.language);
  w.key("source_app");
  put_optional(w, e.source_app);
  w.key("llm_used");
  w.boolean(e.llm_used);
  if (e.deleted_at) {
    w.key("deleted_at");
    put_text(w, *e.deleted_at);
  }
  w.end_object();
}

void write_entries(detail::JsonText& w, const std::vector<HistoryEntry>& entries) {
  w.begin_array();
  for (const auto& e : entries) write_entry(w, e);
  w.end_array();
}

}  // namespace

std::string history_file_to_text(const HistoryFile& file) {
  std::string out;
  detail::JsonText w(out, true);
  w.begin_object();
  w.key("version");
  w.u64(2);
  w.key("entries");
  write_entries(w, file.entries);
  if (!file.tombstones.empty()) {
    w.key("tombstones");
    w.begin_array();
    for (const auto& t : file.tombstones) {
      w.begin_object();
      w.key("id");
      put_text(w, t.id);
      w.key("deleted_at");
      put_text(w, t.deleted_at);
      w.end_object();
    }
    w.end_array();
  }
  if (!file.cloud_versions.empty()) {
    w.key("cloud_versions");
    w.begin_array();
    // Written without keys, so the order kind, id, version must stay the one read_cloud_version
    // assigns by position.
    for (const auto& c : file.cloud_versions) {
      w.begin_array();
      put_text(w, c.kind);
      put_text(w, c.id);
      put_text(w, c.version);
      w.end_array();
    }
    w.end_array();
  }
  w.end_object();
  return out;
}

// The result carries no pending deletions or cloud versions. To change the file on disk, use
// history_file_update, which keeps them.
std::string history_entries_to_text(const std::vector<HistoryEntry>& entries) {
  return history_file_to_text(HistoryFile{entries, {}});
}

std::string history_entry_to_json(const HistoryEntry& entry) {
  std::string out;
  detail::JsonText w(out, false);
  write_entry(w, entry);
  return out;
}

std::string history_entries_to_json(const std::vector<HistoryEntry>& entries, bool pretty) {
  std::string out;
  detail::JsonText w(out, pretty);
  write_entries(w, entries);
  return out;
}

// The lock lasts as long as the returned object; a caller that discards the result unlocks at
// once.
std::unique_lock<std::recursive_mutex> history_store_lock() {
  return std::unique_lock<std::recursive_mutex>(history_mutex());
}

std::vector<HistoryEntry> history_store_load(const fs::path& config_dir) {
  auto lock = history_store_lock();
  const fs::path path = history_file_path(config_dir);
  auto file = read_history_file(path);
  if (!file) {
    // Content that cannot be used reads as no entries: it is kept aside and
    // told now, by the read that found it, not at the next dictation's save.
    if (file.error().kind != core::ErrorKind::NotFound && !read_failed(path, file.error())) {
      // NotFound here means the file went away after the read, so there is nothing left to keep
      // and nothing to warn about. Whatever the outcome, the caller gets an empty list.
      auto aside = core::JsonFile(path).keep_aside();
      if (!aside && aside.error().kind != core::ErrorKind::NotFound)
        core::log::warn(kHistoryLog, "[history] {} could not be kept aside: {}", path.string(),
                        aside.error().message);
    }
    return {};
  }
  fill_missing_history_ids(file->entries);
  return std::move(file->entries);
}

namespace {

// `on_disk_loads`: the caller read the file under the lock just now and it
// loaded (or was missing), so there is nothing to keep aside.
core::Status save_file(const fs::path& config_dir, const HistoryFile& file, bool on_disk_loads) {
  const fs::path dir = base_dir(config_dir);
  std::error_code ec;
  core::create_private_dirs(dir, ec);
  if (ec) return core::fail(core::ErrorKind::Io, ec.message());

  // The caller's file is const, and entries added by the change may still have blank ids, so they
  // are filled in a copy.
  HistoryFile copy = file;
  fill_missing_history_ids(copy.entries);
  const std::string text = history_file_to_text(copy);
  // Checked before the old file is moved or replaced, so a text that does not fit leaves the disk
  // as it was.
  if (auto fits = core::store_text_fits(history_file_path(config_dir), text.size()); !fits) return fits;

  // A file that exists but does not load still holds the user's entries:
  // move it aside before it can be replaced.
  const fs::path path = history_file_path(config_dir);
  // Reached when the earlier read failed on the content. The file is read again, so the choice
  // rests on what is there now. An unreadable file or a failed move returns before the write,
  // which keeps the old entries from being overwritten.
  if (!on_disk_loads) {
    auto current = read_history_file(path);
    if (!current && read_failed(path, current.error())) return core::fail(current.error());
    if (!current && current.error().kind != core::ErrorKind::NotFound) {
      auto aside = core::JsonFile(path).keep_aside();
      if (!aside && aside.error().kind != core::ErrorKind::NotFound) return core::fail(aside.error());
    }
  }
  // The user's own words: readable by this user only.
  return core::write_file_atomic(path, text,
                                 core::AtomicWriteOptions{.access = core::FileAccess::OwnerOnly,
                                                          .temp_path = history_temp_path(path),
                                                          .errors = core::FileErrorText::Described,
                                                          .replace_existing_temp = false});
}

}  // namespace

// Because the file is read first, its cloud versions are kept as well, and an unreadable history
// fails the save. If the old content was unusable, the new file starts with neither deletions nor
// cloud versions.
core::Status history_store_save(const fs::path& config_dir, const std::vector<HistoryEntry>& entries) {
  // The deletions the cloud has not confirmed stay with the entries.
  return history_file_update(config_dir, [&](HistoryFile& file) -> core::Status {
    file.entries = entries;
    return core::ok();
  });
}

core::Status clear_history(const fs::path& config_dir) {
  return history_file_update(config_dir, [](HistoryFile& file) -> core::Status {
    history_remove_from(file, [](const HistoryEntry&) { return true; });
    return core::ok();
  });
}

core::Status history_file_update(const fs::path& config_dir, const HistoryFileChange& change) {
  auto lock = history_store_lock();
  auto loaded = read_history_file(history_file_path(config_dir));
  if (!loaded && read_failed(history_file_path(config_dir), loaded.error())) return core::fail(loaded.error());
  // True for a file that loaded and for a missing one. For unusable content it is false: `change`
  // then runs on an empty HistoryFile, and save_file moves the old content aside before writing.
  // It must be worked out from the read result, since an empty `file` looks the same in both
  // cases.
  const bool on_disk_loads = loaded || loaded.error().kind == core::ErrorKind::NotFound;
  HistoryFile file = loaded ? std::move(*loaded) : HistoryFile{};
  fill_missing_history_ids(file.entries);
  if (auto s = change(file); !s) return s;
  return save_file(config_dir, file, on_disk_loads);
}

// `change` sees only the entries, so erasing one here leaves no tombstone. A removal the cloud has
// to learn about goes through history_remove_from.
core::Status history_store_update(const fs::path& config_dir, const HistoryChange& change) {
  return history_file_update(config_dir, [&](HistoryFile& file) { return change(file.entries); });
}

// `remove` runs twice over the entries, first to record ids and then inside erase_if, so it must
// give the same answer both times and keep no running state. `marked` starts with the ids already
// pending: two matching entries with id "a" count as 2 removed but add one tombstone, or none if
// "a" was pending, whose older time then stays.
std::size_t history_remove_from(HistoryFile& file, const std::function<bool(const HistoryEntry&)>& remove) {
  const std::string now = core::format_rfc3339_seconds(std::chrono::system_clock::now());
  std::set<std::string> marked;
  for (const auto& t : file.tombstones) marked.insert(t.id);
  std::size_t removed = 0;
  for (const auto& e : file.entries) {
    if (!remove(e)) continue;
    ++removed;
    if (marked.insert(e.id).second) file.tombstones.push_back(HistoryTombstone{e.id, now});
  }
  std::erase_if(file.entries, remove);
  return removed;
}

core::Result<std::size_t> history_remove_entries(const fs::path& config_dir,
                                                 const std::function<bool(const HistoryEntry&)>& remove) {
  // The change can stop the save only by failing, so NotFound together with a count of 0 is the
  // signal for "nothing matched" and becomes a plain 0 below. If the save fails after a match, the
  // count is above 0 and the error reaches the caller.
  std::size_t removed = 0;
  auto st = history_file_update(config_dir, [&](HistoryFile& file) -> core::Status {
    removed = history_remove_from(file, remove);
    // Nothing went: nothing is written.
    if (removed == 0) return core::fail(core::ErrorKind::NotFound, "no history entry matched");
    return core::ok();
  });
  if (!st && removed == 0 && st.error().kind == core::ErrorKind::NotFound) return 0;
  if (!st) return std::unexpected(st.error());
  return removed;
}

}  // namespace quelby::settings
