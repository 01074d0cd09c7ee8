/*
 * Runs one sync cycle of the attachment records: pull the rows since the cursor, merge them by
 * update time, send pending deletions, then push local changes. The folder's lock is held over the
 * whole cycle, requests included, and the store is changed in memory and saved once at the end. An
 * error returned earlier leaves the store file as it was and hands out no new cursor, so the next
 * cycle repeats the work. Only records travel here, not file bytes.
 */
#include "notes/attachments/attachment_sync.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/http.h"
#include "core/log.h"
#include "notes/store/notes_time.h"

namespace quelby::notes {

namespace {

constexpr std::string_view kAttachmentSyncLog = "quelby_lib::notes::attachments";
constexpr std::string_view kAttachmentsKind = "attachments";
constexpr std::string_view kAttachmentKind = "attachment";  // its cloud versions

std::string pulled_file_name(const ApiAttachment& row) {
  return attachment_safe_file_name(row.filename).value_or(row.id);
}

std::string pulled_enc_algo(const ApiAttachment& row) { return row.enc_algo.empty() ? "none" : row.enc_algo; }

void drop_cached_copy(const AttachmentsFolder& folder, LocalAttachment& record) {
  attachment_cache_file_remove(folder, record.client_id);
  record.local_cache_path.reset();
}

// The record a live row makes where there is none.
LocalAttachment attachment_from_row(const ApiAttachment& row) {
  LocalAttachment fresh;
  fresh.client_id = row.client_id;
  fresh.owner_type = row.owner_type;
  fresh.owner_client_id = row.owner_client_id;
  fresh.filename = pulled_file_name(row);
  fresh.mime = row.mime;
  fresh.size_bytes = row.size_bytes;
  fresh.sha256 = row.sha256;
  fresh.status = row.status;
  fresh.enc_algo = pulled_enc_algo(row);
  fresh.attachment_id = row.id;
  fresh.r2_key = row.r2_key;
  fresh.created_at = row.updated_at;
  fresh.updated_at = row.updated_at;
  return fresh;
}

// `taken`: the records the merge left as their row (made, overwritten, or
// the same as it).
void merge_one(const AttachmentsFolder& folder, AttachmentStore& store,
               std::unordered_map<std::string, std::size_t>& index, const ApiAttachment& row, std::uint64_t& pulled,
               bool apply_deletions, std::set<std::string>& taken) {
  auto found = index.find(row.client_id);
  if (row.deleted_at) {
    // A deletion of an unknown id makes no record, and one held back by the guard changes nothing.
    // An applied one adds no tombstone, so it is not sent back to the cloud.
    if (found == index.end() || !apply_deletions) return;
    LocalAttachment& local = store.attachments[found->second];
    if (!local.live()) return;
    local.deleted_at = *row.deleted_at;
    attachment_cache_file_remove(folder, local.client_id);
    ++pulled;
    return;
  }
  if (found == index.end()) {
    store.attachments.push_back(attachment_from_row(row));
    // Indexed at once, so a second row for this id in the same pull meets the new record. The
    // index holds positions rather than pointers, since push_back may move the records.
    index.emplace(row.client_id, store.attachments.size() - 1);
    ++pulled;
    taken.insert(row.client_id);
    return;
  }
  LocalAttachment& local = store.attachments[found->second];
  // Strictly newer, in whole seconds: a row at second 100 replaces a local record at 99, while a
  // local one at 100 or 101 stays.
  if (parse_timestamp_secs(row.updated_at) > parse_timestamp_secs(local.updated_at)) {
    // Other bytes: the cached copy would serve the old ones.
    if (local.sha256 != row.sha256) drop_cached_copy(folder, local);
    if (!local.live()) {
      // Back from the cloud: its local deletion must not be sent after all.
      std::erase_if(store.tombstones, [&](const AttachmentTombstone& t) { return t.client_id == local.client_id; });
      local.deleted_at.reset();
    }
    // The row's record, keeping the local creation time and cached copy.
    LocalAttachment from_row = attachment_from_row(row);
    from_row.created_at = std::move(local.created_at);
    from_row.local_cache_path = std::move(local.local_cache_path);
    local = std::move(from_row);
    ++pulled;
    taken.insert(local.client_id);
    return;
  }
  // The local record wins but may lack what the cloud assigned; without an r2_key the push would
  // skip it.
  if (!local.attachment_id) local.attachment_id = row.id;
  if (!local.r2_key) local.r2_key = row.r2_key;
  if (attachment_push_item(local) == attachment_push_item(attachment_from_row(row))) taken.insert(local.client_id);
}

// One bad row fails the whole pull. Skipping it would let the cursor move past a row that was
// never merged.
core::Result<std::vector<ApiAttachment>> decode_attachment_rows(const std::vector<nlohmann::json>& raw) {
  std::vector<ApiAttachment> rows;
  rows.reserve(raw.size());
  for (const auto& value : raw) {
    auto row = core::read_record<ApiAttachment>(value);
    if (!row) return std::unexpected(cloud_sync_error(kDecodeError));
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

// Records are compared in this form as well as sent in it, so both sides of a comparison must be
// built here. Times go out in whole seconds and enc_algo is fixed, so a difference in a fraction
// of a second or in enc_algo alone does not show.
nlohmann::json attachment_push_item(const LocalAttachment& record) {
  return {{"client_id", record.client_id},
          {"owner_type", record.owner_type},
          {"owner_client_id", record.owner_client_id},
          {"r2_key", record.r2_key ? nlohmann::json(*record.r2_key) : nlohmann::json(nullptr)},
          {"filename", record.filename},
          {"mime", record.mime},
          {"size_bytes", record.size_bytes},
          {"sha256", record.sha256},
          {"enc_algo", "none"},
          {"enc_nonce", nullptr},
          {"status", record.status},
          {"updated_at", format_unix_secs_iso8601(parse_timestamp_secs(record.updated_at))}};
}

std::uint64_t attachments_merge_pulled(const AttachmentsFolder& folder, AttachmentStore& store,
                                       const std::vector<ApiAttachment>& rows, bool apply_deletions) {
  // The first record of an id, as a linear search would find it.
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(store.attachments.size());
  for (std::size_t i = 0; i < store.attachments.size(); ++i) index.emplace(store.attachments[i].client_id, i);
  std::uint64_t pulled = 0;
  std::set<std::string> taken;
  for (const auto& row : rows) merge_one(folder, store, index, row, pulled, apply_deletions, taken);
  if (!rows.empty()) {
    core::CloudVersions versions(store.cloud_versions);
    versions.note_pull(kAttachmentKind, store.attachments, rows, taken, {}, attachment_push_item);
    store.cloud_versions = versions.list();
  }
  return pulled;
}

core::Result<AttachmentSyncOutcome> attachments_cloud_sync(const AttachmentsFolder& folder,
                                                           const CloudSyncEndpoint& to, std::string_view cursor) {
  const std::string since = sync_cursor_normalize(cursor);
  const std::uint64_t since_secs = parse_timestamp_secs(since);
  AttachmentSyncOutcome outcome;
  outcome.new_cursor = since;

  auto lock = attachments_lock(folder);
  AttachmentStore store = lock.attachments_store_load();
  // A cycle from the start (after a sign-in, maybe to another account) knows
  // nothing of what this cloud holds.
  if (since_secs == 0) store.cloud_versions.clear();
  // Encoded: a "+02:00" offset would arrive as a space.
  auto raw = cloud_pull_rows(to, kAttachmentsKind, since);
  if (!raw) return std::unexpected(raw.error());
  auto rows = decode_attachment_rows(*raw);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    outcome.new_cursor =
        sync_cursor_later(outcome.new_cursor, row_cursor_candidate(row.server_updated_at, row.updated_at));
  }
  // Counted at each call: the pull guard gets the count before the merge, the push guard the one
  // after it. With 10 live records, 2 pulled deletions applied and no new rows, they get 10 and 8.
  const auto live_now = [&] {
    return static_cast<std::size_t>(std::count_if(store.attachments.begin(), store.attachments.end(),
                                                  [](const LocalAttachment& a) { return a.live(); }));
  };
  // The pull side of the guard: the cloud's deletions go in whole or not at all.
  std::set<std::string> doomed;
  // Counts what the merge would really delete: rows for unknown or already deleted records are
  // left out, and an id that comes twice counts once.
  for (const auto& row : *rows) {
    if (!row.deleted_at) continue;
    auto it = std::find_if(store.attachments.begin(), store.attachments.end(),
                           [&](const LocalAttachment& a) { return a.client_id == row.client_id; });
    if (it != store.attachments.end() && it->live()) doomed.insert(row.client_id);
  }
  auto pull_trip = deletion_guard(kAttachmentsKind, GuardSide::Pull, doomed.size(), live_now());
  if (pull_trip) {
    core::log::warn(kAttachmentSyncLog,
                    "[attachments-sync] deletion guard tripped: the cloud marked {} of {} attachments deleted — "
                    "applying none of them this cycle",
                    pull_trip->deletions, pull_trip->live);
    outcome.new_cursor = since;  // asked for again
    outcome.guard_trips.push_back(std::move(*pull_trip));
  }
  // The other rows are merged even after a trip. Moving the contents out of pull_trip left the
  // optional engaged, so the test still tells whether the guard tripped.
  outcome.pulled = attachments_merge_pulled(folder, store, *rows, !pull_trip);

  // Runs after the merge, which drops the tombstones of records the cloud brought back.
  if (!store.tombstones.empty()) {
    std::vector<const AttachmentTombstone*> sent;
    if (auto trip = push_deletion_guard(kAttachmentsKind, store.tombstones, live_now(), sent)) {
      core::log::warn(kAttachmentSyncLog,
                      "[attachments-sync] clobber-storm guard tripped: {} pending tombstones vs {} live rows — "
                      "skipping deletes this cycle",
                      trip->deletions, trip->live);
      outcome.clobber_guard_tripped = true;
      outcome.guard_trips.push_back(std::move(*trip));
    }
    // Runs after a trip too, for whatever tombstones the guard still let into sent. The ids are
    // copied out because sent holds pointers and the erase below shifts the tombstones.
    std::vector<std::string> ids;
    for (const AttachmentTombstone* t : sent) ids.push_back(t->client_id);
    // A failed delete does not end the cycle; its tombstones stay for the next one.
    if (!ids.empty() && cloud_bulk_delete(to, kAttachmentsKind, ids)) {
      const std::set<std::string> gone(ids.begin(), ids.end());
      std::erase_if(store.tombstones, [&](const AttachmentTombstone& t) { return gone.contains(t.client_id); });
      core::CloudVersions versions(store.cloud_versions);
      for (const auto& id : gone) versions.drop(kAttachmentKind, id);
      store.cloud_versions = versions.list();
    }
  }

  // What changed since the cursor, without the records the cloud holds as
  // they are: sent back, a pulled one would undo a deletion made elsewhere
  // meanwhile.
  nlohmann::json items = nlohmann::json::array();
  for (const auto& a : store.attachments) {
    // Compared with < so that a change in the cursor's own second is still looked at: with the
    // cursor at 100, a record at 99 is skipped and one at 100 is not. cloud_holds then drops those
    // the cloud already has.
    if (!a.live() || a.status != "active" || !a.r2_key || parse_timestamp_secs(a.updated_at) < since_secs) continue;
    nlohmann::json item = attachment_push_item(a);
    if (core::cloud_holds(store.cloud_versions, kAttachmentKind, a.client_id, item)) continue;
    items.push_back(std::move(item));
  }
  core::CloudVersions versions(store.cloud_versions);
  if (!items.empty()) {
    auto answer = cloud_post_json(to, to.base_url + "/api/attachments", compact_json({{"attachments", items}}));
    if (auto st = cloud_push_outcome(answer, kAttachmentsKind); !st) return std::unexpected(st.error());
    outcome.pushed = items.size();
    // Recorded only once the cloud has accepted the push; otherwise a later cycle would take the
    // records as held and not send them.
    versions.set_pushed(kAttachmentKind, items);
  }
  versions.keep_only(kAttachmentKind, store.attachments);
  store.cloud_versions = versions.list();

  // The outcome with its new cursor is returned only after the save; a cursor ahead of the stored
  // records would pass over rows that were never kept.
  if (auto st = lock.attachments_store_save(store); !st) return std::unexpected(st.error());
  return outcome;
}

}  // namespace quelby::notes
