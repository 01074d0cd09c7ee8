#include "meeting/sync/meetings_cloud_sync.h"

#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/ids.h"
#include "core/json_file.h"
#include "core/log.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_json.h"
#include "meeting/record/meeting_paths.h"
#include "notes/store/notes_time.h"
#include "settings/config_dir.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kSyncLog = "quelby_lib::meeting::sync";

std::uint64_t unix_secs(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Every folder the listing saw: readable meetings and those it could not read
// (which are still there, so never taken as deleted).
std::set<std::string> present_ids(const MeetingsListing& listing) {
  std::set<std::string> ids(listing.unreadable.begin(), listing.unreadable.end());
  for (const auto& m : listing.meetings) ids.insert(m.id);
  return ids;
}

// A synced meeting whose folder is gone becomes a tombstone; one that is
// here again was not deleted after all, unless the user deleted it.
void mark_deleted_locally(MeetingSyncState& state, const std::set<std::string>& present, const std::string& now) {
  for (auto it = state.begin(); it != state.end();) {
    auto& [id, entry] = *it;
    if (!entry.deleted_at && !present.contains(id)) {
      entry = {now, now, 0, false, false};
    } else if (entry.deleted_at && !entry.by_user && present.contains(id)) {
      it = state.erase(it);
      continue;
    }
    ++it;
  }
}

std::filesystem::path state_path_of(const MeetingsSyncOptions& options) {
  return options.state_path.value_or(settings::config_dir_or_current() / kMeetingSyncStateFile);
}

std::uint64_t now_secs_of(const MeetingsSyncOptions& options) {
  return unix_secs(options.clock ? options.clock() : std::chrono::system_clock::now());
}

// A record whose text cannot be written (ill-formed UTF-8) has no cloud form.
std::optional<std::uint64_t> signature_of(const Meeting& meeting, nlohmann::json* value = nullptr) {
  auto sync_value = meeting_to_sync_value(meeting);
  if (!sync_value) return std::nullopt;
  const std::uint64_t sig = meeting_sync_fingerprint(*sync_value);
  if (value) *value = std::move(*sync_value);
  return sig;
}

std::filesystem::path edits_path_beside(const std::filesystem::path& state_path) {
  return state_path.parent_path() / kMeetingEditsFile;
}

// Unusable: kept aside and told by the read that finds it, never written over unseen.
core::JsonFile edits_file(const std::filesystem::path& state_path) {
  core::JsonFileOptions o;
  o.mode = core::JsonReadMode::Strict;
  o.kind = core::JsonKind::Object;
  o.set_aside_on_load = true;
  o.validate = [](const core::Json& value) -> core::Status {
    for (const auto& [id, entry] : value.items()) {
      if (auto edit = core::read_record<MeetingEdit>(entry); !edit) return core::fail(edit.error());
    }
    return {};
  };
  return core::JsonFile(edits_path_beside(state_path), std::move(o));
}

// When a change of the meeting made here is stamped: the time of its edit
// (now when none is noted for its present form), after the version it
// edits (`base`, the state entry's time).
std::string edit_stamp(const MeetingEdits& edits, const std::string& id, std::uint64_t sig, const std::string& base,
                       const std::string& now) {
  auto edit = edits.find(id);
  const std::string& at = edit != edits.end() && edit->second.sig == sig ? edit->second.at : now;
  return notes::unix_secs_to_iso8601(notes::change_stamp_secs(
      std::chrono::system_clock::time_point(std::chrono::seconds(notes::parse_timestamp_secs(at))), base));
}

// Drops the edits the state now holds as synchronised, and those of
// meetings that are gone; an edit made while the cycle ran stays.
void settle_edits(const std::filesystem::path& state_path, const MeetingSyncState& state,
                  const std::set<std::string>& present) {
  const core::JsonFile file = edits_file(state_path);
  if (!file.load().loaded()) return;
  (void)file.update([&](core::Json& value, core::JsonLoad::State) -> core::Status {
    for (auto it = value.begin(); it != value.end();) {
      auto edit = core::read_record<MeetingEdit>(*it);
      auto held = state.find(it.key());
      const bool settled = !edit || !present.contains(it.key()) ||
                           (held != state.end() && !held->second.deleted_at && held->second.sig == edit->sig);
      it = settled ? value.erase(it) : std::next(it);
    }
    return {};
  });
}

}  // namespace

MeetingEdits meeting_edits_load(const std::filesystem::path& state_path) {
  MeetingEdits out;
  const core::JsonLoad load = edits_file(state_path).load();
  if (!load.loaded()) return out;
  for (const auto& [id, value] : load.value.items()) {
    if (auto edit = core::read_record<MeetingEdit>(value)) out.emplace(id, std::move(*edit));
  }
  return out;
}

std::function<void(const Meeting&)> meeting_edits_recorder(MeetingsSyncOptions options) {
  return [options = std::move(options)](const Meeting& meeting) {
    const auto sig = signature_of(meeting);
    if (!sig) return;
    const std::filesystem::path state_path = state_path_of(options);
    std::error_code ec;
    core::create_private_dirs(state_path.parent_path(), ec);
    const std::string at = notes::unix_secs_to_iso8601(now_secs_of(options));
    auto noted = edits_file(state_path).update([&](core::Json& value, core::JsonLoad::State) -> core::Status {
      if (auto was = value.find(meeting.id); was != value.end()) {
        auto edit = core::read_record<MeetingEdit>(*was);
        if (edit && edit->sig == *sig) return core::fail(core::ErrorKind::NotFound, "unchanged");
      }
      value[meeting.id] = core::write_record(MeetingEdit{at, *sig});
      return {};
    });
    if (!noted && noted.error().kind != core::ErrorKind::NotFound) {
      core::log::warn(kSyncLog, "[meeting-sync] a meeting change could not be noted for sync: {}",
                      noted.error().message);
    }
  };
}

MeetingsSyncOptions meetings_sync_options_from_state(std::shared_ptr<MeetingState> state) {
  MeetingsSyncOptions options;
  options.live_meeting_id = [weak = std::weak_ptr<MeetingState>(state)]() -> std::optional<std::string> {
    auto held = weak.lock();
    return held ? meeting_in_progress_id(*held) : std::nullopt;
  };
  return options;
}

namespace {

core::Result<MeetingSyncState> meeting_sync_state_from(const core::Json& value) {
  MeetingSyncState state;
  for (const auto& [id, entry_value] : value.items()) {
    auto entry = core::read_record<MeetingEntryState>(entry_value);
    if (!entry) return core::fail(core::ErrorKind::Parse, fmt::format("entry '{}': {}", id, entry.error().message));
    state.emplace(id, std::move(*entry));
  }
  return state;
}

core::JsonFile meeting_sync_state_file(const std::filesystem::path& path) {
  core::JsonFileOptions options;
  // Malformed: kept aside and told by the read that finds it, never written over unseen.
  options.set_aside_on_load = true;
  options.validate = [](const core::Json& value) -> core::Status {
    if (auto state = meeting_sync_state_from(value); !state) return core::fail(state.error());
    return {};
  };
  return core::JsonFile(path, std::move(options));
}

}  // namespace

MeetingSyncState meeting_sync_state_load(const std::filesystem::path& path) {
  const core::JsonLoad load = meeting_sync_state_file(path).load();
  if (!load.loaded()) return {};
  return meeting_sync_state_from(load.value).value_or(MeetingSyncState{});
}

core::Status meeting_sync_state_save(const std::filesystem::path& path, const MeetingSyncState& state) {
  std::error_code ec;
  core::create_private_dirs(path.parent_path(), ec);
  if (ec) return core::fail(core::ErrorKind::Io, ec.message());
  core::Json value = core::Json::object();
  for (const auto& [id, entry] : state) value[id] = core::write_record(entry);
  return meeting_sync_state_file(path).save(value);
}

core::Status meeting_sync_state_start_afresh(const MeetingsSyncOptions& options) {
  const std::filesystem::path path = state_path_of(options);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return core::ok();
  if (meeting_sync_state_load(path).empty()) return core::ok();
  return meeting_sync_state_save(path, {});
}

core::Status meeting_sync_note_user_deletion(std::string_view id, const MeetingsSyncOptions& options) {
  const std::filesystem::path path = state_path_of(options);
  MeetingSyncState state = meeting_sync_state_load(path);
  auto entry = state.find(std::string(id));
  if (entry == state.end()) return core::ok();
  const std::string now = notes::unix_secs_to_iso8601(now_secs_of(options));
  entry->second = {now, now, 0, false, true};
  return meeting_sync_state_save(path, state);
}

core::Result<MeetingSyncOutcome> meetings_cloud_sync(const MeetingStore& store, const notes::CloudSyncEndpoint& to,
                                                     std::string_view stored_cursor, const MeetingsSyncOptions& options) {
  const std::filesystem::path state_path = state_path_of(options);
  const auto live_id = [&]() -> std::optional<std::string> {
    return options.live_meeting_id ? options.live_meeting_id() : std::nullopt;
  };

  const std::string since = notes::sync_cursor_normalize(stored_cursor);
  const std::uint64_t now_secs = now_secs_of(options);
  const std::string now = notes::unix_secs_to_iso8601(now_secs);
  MeetingSyncOutcome outcome;
  outcome.cursor = since;

  MeetingSyncState state = meeting_sync_state_load(state_path);
  // After the state: an edit it does not hold yet is noted by now.
  const MeetingEdits edits = meeting_edits_load(state_path);
  // A listing that failed would read as "every meeting deleted".
  auto listed = store.list();
  if (!listed) return std::unexpected(listed.error());
  mark_deleted_locally(state, present_ids(*listed), now);

  auto answer = notes::cloud_pull_request(to, "meetings", since);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 404) return outcome;
  auto raw_rows = notes::cloud_pull_decode(*answer, "meetings");
  if (!raw_rows) return std::unexpected(raw_rows.error());
  auto decoded = notes::cloud_rows_as<ApiMeeting>(*raw_rows);
  if (!decoded) return std::unexpected(decoded.error());
  const std::vector<ApiMeeting>& rows = *decoded;

  // The pull side of the guard stands before any folder is removed.
  const std::set<std::string> present = present_ids(*listed);
  std::set<std::string> doomed;
  for (const auto& row : rows) {
    if (row.deleted_at && present.contains(row.client_id) && live_id() != row.client_id) doomed.insert(row.client_id);
  }
  const auto pull_trip = notes::deletion_guard("meetings", notes::GuardSide::Pull, doomed.size(), present.size());
  if (pull_trip) {
    core::log::warn(kSyncLog,
                    "[meeting-sync] deletion guard tripped: the cloud marked {} of {} meetings deleted — removing none "
                    "of them this cycle",
                    pull_trip->deletions, pull_trip->live);
    outcome.guard_trips.push_back(*pull_trip);
  }

  for (const auto& row : rows) {
    outcome.cursor =
        notes::sync_cursor_later(outcome.cursor, notes::row_cursor_candidate(row.server_updated_at, row.updated_at));
    // The id names a folder that is written or removed: only meeting ids,
    // and never the meeting being recorded.
    if (!core::is_time_id(row.client_id) || live_id() == row.client_id) continue;
    if (pull_trip && row.deleted_at) continue;
    const std::uint64_t remote_secs = notes::parse_timestamp_secs(row.updated_at);
    auto local = store.load(row.client_id);
    auto entry = state.find(row.client_id);
    if (!row.deleted_at) {
      if (entry != state.end() && (entry->second.deleted_at || entry->second.keep_local)) continue;
      // A record here that cannot be read stays as it is, as the user was told.
      if (!local && local.error().kind == core::ErrorKind::Parse) continue;
      if (!row.record.is_object()) continue;
      const auto id_field = row.record.find("id");
      if (id_field == row.record.end() || !id_field->is_string() || id_field->get<std::string>() != row.client_id) {
        continue;
      }
      auto meeting = meeting_from_sync_value(row.client_id, nlohmann::json::parse(row.record.dump()));
      if (!meeting) continue;
      const auto sig = signature_of(*meeting);
      if (!sig) continue;
      if (local) {
        const std::string base = entry == state.end() ? std::string() : entry->second.updated_at;
        const std::uint64_t base_secs = notes::parse_timestamp_secs(base);
        const auto local_sig = signature_of(*local);
        // The cloud holds what is here: this computer's own push, pulled
        // back (its state perhaps not written), or the same change.
        if (local_sig == *sig) {
          if (entry == state.end() || entry->second.sig != *sig) {
            state[row.client_id] = {row.updated_at, std::nullopt, *sig, false, false};
          }
          continue;
        }
        // This computer's own version, pulled back: never over what changed since.
        if (entry != state.end() && entry->second.sig == *sig) continue;
        const bool changed_here = !local_sig || entry == state.end() || entry->second.sig != *local_sig;
        if (changed_here && local_sig && edits.contains(row.client_id) && edits.at(row.client_id).sig == *local_sig) {
          // Edited here: the row wins only when it is newer than the edit.
          if (remote_secs <= notes::parse_timestamp_secs(edit_stamp(edits, row.client_id, *local_sig, base, now))) {
            continue;
          }
        } else if (changed_here ? base_secs >= remote_secs : base_secs > remote_secs) {
          // Unchanged here, a row of the synchronised version's own second is
          // another computer's version of that second: taken, so both end alike.
          continue;
        }
      }
      if (auto saved = store.save(*meeting, MeetingStore::Tell::Nobody); !saved) {
        core::log::warn(kSyncLog, "[meeting-sync] could not write pulled meeting '{}': {}", row.client_id,
                        saved.error().message);
      }
      state[row.client_id] = {row.updated_at, std::nullopt, *sig, false, false};
      ++outcome.pulled;
      continue;
    }
    if (!local) {
      if (entry != state.end()) state.erase(entry);
      continue;
    }
    // Deleted by the user elsewhere: only its confirmation goes back.
    state[row.client_id] = {*row.deleted_at, *row.deleted_at, 0, false, true};
    if (auto removed = store.remove(row.client_id); !removed) {
      core::log::warn(kSyncLog, "[meeting-sync] could not remove meeting '{}' deleted elsewhere: {}", row.client_id,
                      removed.error().message);
    }
    ++outcome.pulled;
  }

  auto relisted = store.list();
  if (!relisted) return std::unexpected(relisted.error());
  nlohmann::json items = nlohmann::json::array();
  MeetingSyncState pushed_entries;  // applied only once the cloud took the push
  for (const auto& summary : relisted->meetings) {
    auto meeting = store.load(summary.id);
    if (!meeting) continue;
    auto entry = state.find(summary.id);
    if (entry != state.end() && entry->second.deleted_at) continue;
    nlohmann::json value;
    const auto sig = signature_of(*meeting, &value);
    if (!sig) continue;
    if (entry != state.end() && entry->second.sig == *sig) {
      entry->second.keep_local = false;
      continue;
    }
    // Stamped when it was edited, after the version it edits; pushed
    // whatever that says of this computer's clock.
    const std::string stamp =
        edit_stamp(edits, summary.id, *sig, entry == state.end() ? std::string() : entry->second.updated_at, now);
    items.push_back({{"client_id", meeting->id},
                     {"record", std::move(value)},
                     {"started_at", meeting->started_at},
                     {"title", meeting->title},
                     {"updated_at", stamp}});
    pushed_entries[summary.id] = MeetingEntryState{stamp, std::nullopt, *sig, false, false};
  }
  if (!items.empty()) {
    const auto sent =
        notes::cloud_post_plain_json(to, to.base_url + "/api/meetings", notes::compact_json({{"meetings", items}}));
    if (auto pushed = notes::cloud_push_outcome(sent, "meetings")) {
      outcome.pushed = items.size();
      for (auto& [id, entry] : pushed_entries) state[id] = std::move(entry);
      // Known at once: should the cycle end here, the cloud's copy of these
      // is this computer's own, not a newer version of them.
      if (auto saved = meeting_sync_state_save(state_path, state); !saved) return std::unexpected(saved.error());
    } else if (!sent || sent->status == 401) {
      return std::unexpected(pushed.error());
    }
    // Any other refusal leaves the entries as they were: pushed again next cycle.
  }

  const std::set<std::string> present_now = present_ids(*relisted);
  mark_deleted_locally(state, present_now, now);
  // Folders that vanished are not the user's deletions: held when they are many.
  std::size_t vanished = 0;
  for (const auto& [id, entry] : state) vanished += entry.deleted_at && !entry.keep_local && !entry.by_user ? 1 : 0;
  const auto push_trip = notes::deletion_guard("meetings", notes::GuardSide::Push, vanished, present_now.size());
  if (push_trip) {
    core::log::warn(kSyncLog,
                    "[meeting-sync] clobber-storm guard tripped: {} pending tombstones vs {} meetings — skipping their "
                    "deletes this cycle",
                    push_trip->deletions, push_trip->live);
    outcome.guard_trips.push_back(*push_trip);
  }
  for (auto it = state.begin(); it != state.end();) {
    const MeetingEntryState& entry = it->second;
    if (!entry.deleted_at || entry.keep_local || (push_trip && !entry.by_user)) {
      ++it;
      continue;
    }
    if (notes::cloud_delete_one(to, "meetings", it->first)) {
      it = state.erase(it);
      ++outcome.deleted;
    } else {
      ++it;
    }
  }

  if (auto saved = meeting_sync_state_save(state_path, state); !saved) return std::unexpected(saved.error());
  settle_edits(state_path, state, present_now);
  if (pull_trip) outcome.cursor = since;  // the refused deletions are asked for again
  return outcome;
}

}  // namespace quelby::meeting
