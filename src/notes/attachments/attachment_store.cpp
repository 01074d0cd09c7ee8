/*
 * Keeps attachment records in one JSON file and their bytes in one cache folder per id. A deletion
 * runs in a fixed order: take the folder's lock, load through it, change the copy, save through
 * the same lock, and only then remove the cached bytes. Locks on one store file share a
 * process-wide slot whose cache holds the parsed records, so a load costs a stamp comparison while
 * the file stays as it was. Cache paths are built from checked ids.
 */
#include "notes/attachments/attachment_store.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/environment.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/json_file.h"
#include "core/text.h"
#include "core/time.h"
#include "settings/config_dir.h"

namespace quelby::notes {

namespace fs = std::filesystem;

namespace {

// The store as last read or saved, with the file version it stands for.
// Touched only under its folder's attachments lock.
struct StoreCache {
  fs::path path;
  std::optional<core::FileStamp> stamp;  // unset: nothing cached
  AttachmentStore store;
  // Why the last load found no store in a file that is there.
  std::optional<core::Error> unreadable;
  // Cache folders whose temporaries a killed run left were cleared.
  std::vector<fs::path> swept;
};

}  // namespace

// One attachments.json: its lock and its cache, kept for the process's life
// (the cache outlives each lock).
struct AttachmentsSlot {
  std::mutex mu;
  StoreCache cache;
};

namespace {

// Finds or makes the slot of a store file. registry_mu covers just the lookup and is free again
// before the caller waits on the slot's own mutex, so a long hold on one folder does not block
// another. Entries are not erased, which keeps the address stored in an AttachmentsLock valid.
AttachmentsSlot& attachments_slot(const AttachmentsFolder& folder) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<AttachmentsSlot>> slots;
  std::lock_guard lock(registry_mu);
  auto& slot = slots[core::path_key(folder.store_path())];
  if (!slot) slot = std::make_unique<AttachmentsSlot>();
  return *slot;
}

core::JsonFileOptions store_file_options(std::optional<AttachmentStore>* parsed = nullptr) {
  core::JsonFileOptions o;
  o.mode = core::JsonReadMode::Strict;
  o.kind = core::JsonKind::Object;
  o.temp_name = "attachments.json.tmp";
  // The load that finds the file unusable keeps it aside and tells it.
  o.set_aside_on_load = true;
  // Decoding is part of validation, so well-formed JSON that lacks a required field counts as
  // unusable, like broken JSON. The decoded store goes out through parsed, which must outlive the
  // load; a save passes no pointer.
  o.validate = [parsed](const core::Json& value) -> core::Status {
    auto store = core::read_record<AttachmentStore>(value);
    if (!store) return std::unexpected(store.error());
    if (parsed) *parsed = std::move(*store);
    return {};
  };
  return o;
}

}  // namespace

core::Error attachment_error(std::string_view code) {
  return core::Error(core::ErrorKind::Invalid, std::string(code));
}

fs::path attachments_dir() {
  const char* env = core::env_value("QUELBY_ATTACHMENTS_DIR");
  if (env != nullptr && !core::text::is_blank(env)) return fs::path(env);
  return settings::config_dir_or_current();
}

// Resolves against the working directory once, so a later change of directory does not move the
// folder. Normalizing is textual: under /home/u, data/../notes becomes /home/u/notes. If no
// absolute path can be made, dir is used as given.
AttachmentsFolder attachments_folder(fs::path dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  return AttachmentsFolder{ec ? std::move(dir) : absolute.lexically_normal()};
}

AttachmentsFolder attachments_folder() { return attachments_folder(attachments_dir()); }

std::string attachment_time_now() { return core::format_rfc3339_seconds(std::chrono::system_clock::now()); }

// Blocks until the slot is free. A thread that holds the lock must not call
// attachments_list_for_owner, attachment_tombstone or attachments_delete_for_owner for the same
// folder, since they lock for themselves; the cache file functions take no lock.
AttachmentsLock attachments_lock(const AttachmentsFolder& folder) {
  AttachmentsSlot& slot = attachments_slot(folder);
  return AttachmentsLock(std::unique_lock(slot.mu), folder, slot);
}

namespace {

// The cached files' temporaries ("." + name + ".tmp") a killed run left,
// once per cache folder and process, as the stores clear theirs.
void sweep_cache_temporaries(StoreCache& cache, const fs::path& root) {
  if (std::find(cache.swept.begin(), cache.swept.end(), root) != cache.swept.end()) return;
  cache.swept.push_back(root);
  std::error_code ec;
  for (fs::directory_iterator dirs(root, ec); !ec && dirs != fs::directory_iterator(); dirs.increment(ec)) {
    if (!dirs->is_directory(ec) || !attachment_client_id_valid(dirs->path().filename().string())) continue;
    std::error_code inner;
    for (fs::directory_iterator it(dirs->path(), inner); !inner && it != fs::directory_iterator(); it.increment(inner)) {
      const std::string name = it->path().filename().string();
      // The shortest match has six characters, such as .a.tmp; ..tmp has five and no name between
      // dot and suffix. The pattern mirrors the temporary name attachment_cache_write builds, so
      // the two must change together.
      if (name.size() > 5 && name.front() == '.' && name.ends_with(".tmp")) core::remove_stale_temporary(it->path());
    }
  }
}

}  // namespace

const AttachmentStore& AttachmentsLock::attachments_store_view() {
  StoreCache& cache = slot_->cache;
  sweep_cache_temporaries(cache, folder_.cache_root());
  const fs::path path = folder_.store_path();
  // Taken before the read: if the file is replaced in between, the old stamp stands beside newer
  // contents and the next call reads again. Taken afterwards, it could tie old contents to the new
  // version.
  const auto stamp = core::file_stamp(path);
  if (cache.stamp && stamp && cache.path == path && *cache.stamp == *stamp) return cache.store;
  std::optional<AttachmentStore> parsed;
  core::JsonFile file(path, store_file_options(&parsed));
  const core::JsonLoad loaded = file.load();
  cache.path = path;
  cache.store = loaded.loaded() && parsed ? std::move(*parsed) : AttachmentStore{};
  // Kept apart from the empty store, so that attachments_store_load_checked can tell an unusable
  // file from a store without records.
  cache.unreadable = loaded.unreadable() || loaded.failed() ? std::optional<core::Error>(loaded.error) : std::nullopt;
  // Only a store read from the file stands for that file's version.
  cache.stamp = loaded.loaded() ? stamp : std::nullopt;
  return cache.store;
}

AttachmentStore AttachmentsLock::attachments_store_load() { return attachments_store_view(); }

core::Result<AttachmentStore> AttachmentsLock::attachments_store_load_checked() {
  AttachmentStore store = attachments_store_view();
  if (const auto& why = slot_->cache.unreadable) return std::unexpected(*why);
  return store;
}

core::Status AttachmentsLock::attachments_store_save(const AttachmentStore& store) {
  const fs::path path = folder_.store_path();
  std::error_code ec;
  core::create_private_dirs(path.parent_path(), ec);
  if (ec) {
    return core::fail(core::ErrorKind::Io,
                      fmt::format("cannot create {}: {}", core::path_text(path.parent_path()), ec.message()));
  }
  StoreCache& cache = slot_->cache;
  // Cleared before the write, so a failed save leaves no stamp and the next view reads the file
  // again instead of relying on the cache.
  cache.stamp.reset();
  core::JsonFile file(path, store_file_options());
  if (auto st = file.save(core::write_record(store)); !st) return st;
  cache.path = path;
  cache.store = store;
  cache.unreadable.reset();
  cache.stamp = core::file_stamp(path);
  return {};
}

std::vector<LocalAttachment> attachments_list_for_owner(const AttachmentsFolder& folder, std::string_view owner_type,
                                                        std::string_view owner_client_id) {
  std::vector<LocalAttachment> out;
  {
    // The view refers to the shared cache, so matches are copied while the lock is held; the block
    // ends before the sort to release it early.
    auto lock = attachments_lock(folder);
    for (const auto& a : lock.attachments_store_view().attachments) {
      if (a.live() && a.owner_type == owner_type && a.owner_client_id == owner_client_id) out.push_back(a);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const LocalAttachment& a, const LocalAttachment& b) { return a.created_at > b.created_at; });
  return out;
}

core::Status attachment_tombstone(const AttachmentsFolder& folder, std::string_view client_id) {
  auto lock = attachments_lock(folder);
  // A store that could not be read may hold the record: nothing is removed
  // and nothing said to be.
  auto loaded = lock.attachments_store_load_checked();
  if (!loaded) return std::unexpected(loaded.error());
  AttachmentStore store = std::move(*loaded);
  const std::string now = attachment_time_now();
  auto live = std::find_if(store.attachments.begin(), store.attachments.end(),
                           [&](const LocalAttachment& a) { return a.live() && a.client_id == client_id; });
  if (live == store.attachments.end()) {
    // Only an id a record has names a cache folder to clean.
    const bool known = std::any_of(store.attachments.begin(), store.attachments.end(),
                                   [&](const LocalAttachment& a) { return a.client_id == client_id; });
    // Removal ignores failures, so a folder may outlast its record's deletion; deleting again
    // gives it another chance.
    if (known) attachment_cache_file_remove(folder, client_id);
    return {};
  }
  live->deleted_at = now;
  live->updated_at = now;
  store.tombstones.push_back(AttachmentTombstone{std::string(client_id), now, true});
  // Saved before the bytes go: if the save fails, the record is still live on disk and needs its
  // cached file.
  if (auto st = lock.attachments_store_save(store); !st) return st;
  attachment_cache_file_remove(folder, client_id);
  return {};
}

// Marks the matches in one pass and saves once. A note with three attachments, one of them already
// deleted, gives two new tombstones, one save and two cache folders to remove.
void attachments_delete_for_owner(const AttachmentsFolder& folder, std::string_view owner_type,
                                  std::string_view owner_client_id) {
  auto lock = attachments_lock(folder);
  AttachmentStore store = lock.attachments_store_load();
  const std::string now = attachment_time_now();
  std::vector<std::string> ids;
  for (auto& a : store.attachments) {
    if (!a.live() || a.owner_type != owner_type || a.owner_client_id != owner_client_id) continue;
    a.deleted_at = now;
    a.updated_at = now;
    store.tombstones.push_back(AttachmentTombstone{a.client_id, now, true});
    ids.push_back(a.client_id);
  }
  if (ids.empty()) return;
  (void)lock.attachments_store_save(store);
  for (const auto& id : ids) attachment_cache_file_remove(folder, id);
}

// The length test refuses a UUID without dashes (32 characters), and the case test leaves each id
// a single spelling, so two spellings cannot meet in one folder on a file system that ignores
// case.
bool attachment_client_id_valid(std::string_view client_id) {
  return client_id.size() == 36 && core::is_uuid(client_id) &&
         std::none_of(client_id.begin(), client_id.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

core::Result<fs::path> attachment_cache_dir(const AttachmentsFolder& folder, std::string_view client_id) {
  if (!attachment_client_id_valid(client_id)) {
    return core::fail(core::ErrorKind::Invalid, "not an attachment id");
  }
  return core::safe_join(folder.cache_root(), client_id);
}

core::Result<fs::path> attachment_cache_write(const AttachmentsFolder& folder, std::string_view client_id,
                                              std::string_view file_name, std::string_view bytes) {
  auto dir = attachment_cache_dir(folder, client_id);
  if (!dir) return std::unexpected(dir.error());
  auto target = core::join_id(*dir, file_name);
  if (!target) return std::unexpected(target.error());
  std::error_code ec;
  core::create_private_dirs(*dir, ec);
  if (ec) return core::fail(core::ErrorKind::Io, fmt::format("cannot create {}: {}", core::path_text(*dir), ec.message()));
  core::AtomicWriteOptions options;
  options.temp_path = *dir / ("." + std::string(file_name) + ".tmp");
  options.replace_existing_temp = true;
  if (auto st = core::write_file_atomic(*target, bytes, options); !st) return std::unexpected(st.error());
  return *target;
}

void attachment_cache_file_remove(const AttachmentsFolder& folder, std::string_view client_id) {
  auto dir = attachment_cache_dir(folder, client_id);
  if (!dir || !core::entry_exists(*dir)) return;
  core::remove_quietly(*dir);
}

std::optional<std::string> attachment_safe_file_name(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  // Trimmed after the cut and before the tests, so "a/ .. " is seen as ".." and refused. "docs/
  // plan.pdf " gives "plan.pdf", and "docs/" gives nothing.
  last = core::text::trim(last);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  if (last.find(':') != std::string_view::npos || last.find('\0') != std::string_view::npos) return std::nullopt;
  if (core::windows_device_name(last)) return std::nullopt;
  return std::string(last);
}

std::optional<fs::path> attachment_cached_file(const AttachmentsFolder& folder, const LocalAttachment& record) {
  if (!record.local_cache_path) return std::nullopt;
  auto dir = attachment_cache_dir(folder, record.client_id);
  if (!dir) return std::nullopt;
  const fs::path path = fs::path(*record.local_cache_path).lexically_normal();
  // Both sides are normalized, so a recorded path that ends in id/../x.pdf has the cache root as
  // its parent and is refused. A path recorded while the folder stood elsewhere fails too. A
  // trailing slash leaves the right parent but no file name, hence the second test.
  if (path.parent_path() != dir->lexically_normal() || !path.has_filename()) return std::nullopt;
  if (!core::regular_file_exists(path)) return std::nullopt;
  return path;
}

// Bytes that are not valid UTF-8 are replaced with U+FFFD; with the default handler dump would
// throw on them. Other non-ASCII text stays as it is.
std::string attachments_to_json(const LocalAttachment& record) {
  return core::write_record(record).dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

std::string attachments_to_json(const std::vector<LocalAttachment>& records) {
  core::Json list = core::Json::array();
  for (const auto& r : records) list.push_back(core::write_record(r));
  return list.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

}  // namespace quelby::notes
