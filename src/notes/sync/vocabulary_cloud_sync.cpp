#include "notes/sync/vocabulary_cloud_sync.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/text.h"
#include "notes/store/notes_time.h"
#include "settings/config_dir.h"

namespace quelby::notes {

namespace {

constexpr std::string_view kVocabPath = "vocabulary";
constexpr std::string_view kVocabLog = "quelby_lib::notes::sync";

std::string vocab_norm_key(std::string_view key) { return core::text::to_lower_or_same(core::text::trim(key)); }

void vocab_take(std::map<std::string, VocabEntry>& out, std::string kind, const std::string& key, std::string value,
                std::optional<std::uint32_t> count = std::nullopt) {
  if (core::text::is_blank(key)) return;
  std::string id = vocab_client_id(kind, key);
  out.insert_or_assign(id, VocabEntry{id, std::move(kind), key, std::move(value), count});
}

VocabEntryState vocab_tombstone(const std::string& at) { return VocabEntryState{at, at, ""}; }
VocabEntryState vocab_live_state(const VocabEntry& e, const std::string& at) {
  return VocabEntryState{at, std::nullopt, vocab_entry_sig(e)};
}

VocabEntry vocab_row_entry(const ApiVocab& row) {
  return VocabEntry{row.client_id, row.kind, row.key_text, row.value_text, row.count};
}

nlohmann::json vocab_push_record(const VocabEntry& e, const std::string& updated_at) {
  return {{"client_id", e.client_id},
          {"count", e.count ? nlohmann::json(*e.count) : nlohmann::json(nullptr)},
          {"key_text", e.key_text},
          {"kind", e.kind},
          {"updated_at", updated_at},
          {"value_text", e.value_text}};
}

std::string vocab_now_text(const VocabSyncOptions& options) {
  const auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return unix_secs_to_iso8601(secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
}

std::filesystem::path vocab_dir(const VocabSyncOptions& options) {
  return options.config_dir.empty() ? settings::config_dir_or_current() : options.config_dir;
}

// An object of records by client id; any fault fails the whole value.
template <class T>
core::Result<std::map<std::string, T>> vocab_records_by_id(const core::Json& value, std::string_view what) {
  if (!value.is_object()) return core::fail(core::ErrorKind::Parse, fmt::format("expected an object of {}", what));
  std::map<std::string, T> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto record = core::read_record<T>(*it);
    if (!record) return std::unexpected(record.error());
    out.insert_or_assign(it.key(), std::move(*record));
  }
  return out;
}

core::Result<VocabEdits> vocab_edits_from_json(const core::Json& value) {
  return vocab_records_by_id<VocabEdit>(value, "edits");
}

// A strict object file of records: what is read while the file is checked
// lands in `*read` when given, so the file is read as records once.
template <class T>
core::JsonFileOptions vocab_records_file_options(core::Result<T> (*from_json)(const core::Json&), T* read) {
  core::JsonFileOptions o;
  o.mode = core::JsonReadMode::Strict;
  o.kind = core::JsonKind::Object;
  o.set_aside_on_load = true;
  o.validate = [from_json, read](const core::Json& value) -> core::Status {
    auto records = from_json(value);
    if (!records) return std::unexpected(records.error());
    if (read) *read = std::move(*records);
    return {};
  };
  return o;
}

core::JsonFileOptions vocab_state_file_options(VocabSyncState* read) {
  return vocab_records_file_options(&vocab_sync_state_from_json, read);
}

core::JsonFile vocab_edits_file(const std::filesystem::path& dir, VocabEdits* read = nullptr) {
  return core::JsonFile(dir / kVocabEditsFileName, vocab_records_file_options(&vocab_edits_from_json, read));
}

// Drops the edits `state` now holds as synchronised: an entry's signature,
// or a removal the state holds as deleted or no longer holds at all. An
// edit made while the cycle ran stays unless it is what the state holds.
void vocab_edits_settle(const std::filesystem::path& dir, const VocabSyncState& state) {
  const core::JsonFile file = vocab_edits_file(dir);
  if (!file.load().loaded()) return;
  (void)file.update([&](core::Json& value, core::JsonLoad::State) -> core::Status {
    for (auto it = value.begin(); it != value.end();) {
      auto edit = core::read_record<VocabEdit>(*it);
      auto held = state.find(it.key());
      const bool live = held != state.end() && !held->second.deleted_at;
      const bool settled = edit && (edit->sig ? live && held->second.sig == *edit->sig : !live);
      it = settled ? value.erase(it) : std::next(it);
    }
    return {};
  });
}

// The entries changed between the cycle's snapshot (`before`) and the lists
// as they are now keep their change in `lists`. True when there was one.
bool vocab_keep_meanwhile(const std::map<std::string, VocabEntry>& before,
                          const std::map<std::string, VocabEntry>& now, std::map<std::string, VocabEntry>& lists) {
  bool changed = false;
  for (const auto& [id, entry] : before) {
    auto it = now.find(id);
    if (it == now.end()) {
      lists.erase(id);
    } else if (!(it->second == entry)) {
      lists.insert_or_assign(id, it->second);
    } else {
      continue;
    }
    changed = true;
  }
  for (const auto& [id, entry] : now) {
    if (before.contains(id)) continue;
    lists.insert_or_assign(id, entry);
    changed = true;
  }
  return changed;
}

}  // namespace

bool vocab_lists_equal(const settings::AppSettings& a, const settings::AppSettings& b) {
  return a.custom_dictionary == b.custom_dictionary && a.filler_words == b.filler_words &&
         a.user_vocabulary == b.user_vocabulary && a.word_suggestions == b.word_suggestions &&
         a.dismissed_suggestions == b.dismissed_suggestions && a.snippets == b.snippets;
}

VocabEdits vocab_edits_load(const std::filesystem::path& config_dir) {
  VocabEdits edits;
  if (!vocab_edits_file(config_dir, &edits).load().loaded()) return {};
  return edits;
}

core::Status vocab_sync_state_start_afresh(const std::filesystem::path& config_dir) {
  VocabSyncState read;
  const core::JsonFile state(config_dir / kVocabSyncStateFileName, vocab_state_file_options(&read));
  if (!state.load().loaded() || read.empty()) return core::ok();
  return state.save(vocab_sync_state_to_json({}));
}

settings::SettingsSavedHook vocab_edits_recorder(VocabSyncOptions options) {
  return [options = std::move(options)](const settings::AppSettings& before, const settings::AppSettings& after,
                                        settings::SaveBy) {
    if (vocab_lists_equal(before, after)) return;
    const auto was = vocab_entries_from_settings(before);
    const auto is = vocab_entries_from_settings(after);
    const std::string at = vocab_now_text(options);
    VocabEdits edits;
    for (const auto& [id, entry] : is) {
      std::string sig = vocab_entry_sig(entry);
      auto it = was.find(id);
      if (it == was.end() || vocab_entry_sig(it->second) != sig) edits.emplace(id, VocabEdit{at, std::move(sig)});
    }
    for (const auto& [id, entry] : was) {
      if (!is.contains(id)) edits.emplace(id, VocabEdit{at, std::nullopt});
    }
    if (edits.empty()) return;
    const std::filesystem::path dir = vocab_dir(options);
    std::error_code ec;
    core::create_private_dirs(dir, ec);
    auto noted = vocab_edits_file(dir).update([&](core::Json& value, core::JsonLoad::State) -> core::Status {
      for (auto& [id, edit] : edits) {
        // After the change it replaces when that is not synchronised yet
        // (it may have been pushed already, its state not written).
        if (auto was = value.find(id); was != value.end()) {
          if (auto prev = core::read_record<VocabEdit>(*was)) {
            edit.at = unix_secs_to_iso8601(change_stamp_secs(
                std::chrono::system_clock::time_point(std::chrono::seconds(parse_timestamp_secs(edit.at))), prev->at));
          }
        }
        value[id] = core::write_record(edit);
      }
      return {};
    });
    if (!noted) {
      core::log::warn(kVocabLog, "[dictionary-sync] a dictionary change could not be noted for sync: {}",
                      noted.error().message);
    }
  };
}

std::string vocab_client_id(std::string_view kind, std::string_view key) {
  std::string id(kind);
  id += ':';
  id += vocab_norm_key(key);
  return id;
}

std::string vocab_entry_sig(const VocabEntry& entry) {
  std::string sig = entry.value_text;
  sig += '|';
  if (entry.count) sig += std::to_string(*entry.count);
  return sig;
}

std::map<std::string, VocabEntry> vocab_entries_from_settings(const settings::AppSettings& s) {
  std::map<std::string, VocabEntry> out;
  for (const auto& d : s.custom_dictionary) vocab_take(out, "dictionary", d.from, d.to);
  for (const auto& w : s.filler_words) vocab_take(out, "filler", w, "");
  for (const auto& w : s.user_vocabulary) vocab_take(out, "vocab", w, "");
  for (const auto& w : s.word_suggestions) vocab_take(out, "suggestion", w.word, "", w.count);
  for (const auto& w : s.dismissed_suggestions) vocab_take(out, "dismissed", w, "");
  for (const auto& sn : s.snippets) vocab_take(out, "snippet", sn.trigger, sn.expansion);
  return out;
}

void vocab_lists_into_settings(const std::map<std::string, VocabEntry>& merged, settings::AppSettings& s) {
  std::set<std::string> dismissed;
  for (const auto& [id, e] : merged) {
    if (e.kind == "dismissed") dismissed.insert(vocab_norm_key(e.key_text));
  }
  s.custom_dictionary.clear();
  s.filler_words.clear();
  s.user_vocabulary.clear();
  s.word_suggestions.clear();
  s.dismissed_suggestions.clear();
  s.snippets.clear();
  for (const auto& [id, e] : merged) {
    if (e.kind == "dictionary") {
      s.custom_dictionary.push_back({e.key_text, e.value_text});
    } else if (e.kind == "filler") {
      s.filler_words.push_back(e.key_text);
    } else if (e.kind == "vocab") {
      s.user_vocabulary.push_back(e.key_text);
    } else if (e.kind == "dismissed") {
      s.dismissed_suggestions.push_back(e.key_text);
    } else if (e.kind == "suggestion") {
      if (!dismissed.contains(vocab_norm_key(e.key_text))) {
        s.word_suggestions.push_back({e.key_text, e.count.value_or(0), settings::SuggestionSource::Mined});
      }
    } else if (e.kind == "snippet") {
      s.snippets.push_back({e.key_text, e.value_text});
    }
  }
}

core::Json vocab_sync_state_to_json(const VocabSyncState& state) {
  core::Json out = core::Json::object();
  // Appended in map order: the object keeps it, without a lookup per member.
  auto& members = out.get_ref<core::Json::object_t&>();
  members.reserve(state.size());
  for (const auto& [id, entry] : state) members.emplace_back(id, core::write_record(entry));
  return out;
}

core::Result<VocabSyncState> vocab_sync_state_from_json(const core::Json& value) {
  return vocab_records_by_id<VocabEntryState>(value, "entry states");
}

VocabMerge vocab_merge(const std::map<std::string, VocabEntry>& local, const VocabSyncState& state,
                       const std::vector<ApiVocab>& rows, std::string_view since, std::string_view now_view,
                       const VocabEdits& edits) {
  VocabMerge out;
  const std::string now(now_view);
  out.cursor = std::string(since);
  for (const auto& row : rows) {
    out.cursor = sync_cursor_later(out.cursor, row_cursor_candidate(row.server_updated_at, row.updated_at));
  }
  const std::uint64_t since_secs = parse_timestamp_secs(since);

  // A change made here is stamped after the version it replaces (the
  // synchronised one, which a clock ahead elsewhere may have stamped later
  // than this computer's now), so it wins over every version it has seen.
  const auto stamped_after = [](const std::string& at, const VocabEntryState* replaces) {
    if (!replaces) return at;
    return unix_secs_to_iso8601(
        change_stamp_secs(Clock::time_point(std::chrono::seconds(parse_timestamp_secs(at))), replaces->updated_at));
  };
  std::map<std::string, std::string> tomb;
  std::set<std::string> confirmed;  // of those, deletions the cloud confirmed
  std::vector<std::string> pending;  // gone from the lists, not removed here
  std::size_t live_states = 0;
  auto local_at = local.begin();  // both maps are in id order: one walk
  for (const auto& [id, st] : state) {
    if (st.deleted_at) {
      tomb.emplace_hint(tomb.end(), id, *st.deleted_at);
      if (st.confirmed) confirmed.insert(id);
      continue;
    }
    ++live_states;
    while (local_at != local.end() && local_at->first < id) ++local_at;
    if (local_at != local.end() && local_at->first == id) continue;
    // Removed here: always sent, stamped when it was made.
    if (auto edit = edits.find(id); edit != edits.end() && !edit->second.sig) {
      tomb.emplace_hint(tomb.end(), id, stamped_after(edit->second.at, &st));
    } else {
      pending.push_back(id);
    }
  }
  // The guard: many synchronised entries gone at once, not by the user's
  // hand, are forgotten rather than deleted everywhere.
  const bool guard = pending.size() >= 5 && 2 * pending.size() >= live_states;
  if (!guard) {
    for (const auto& id : pending) tomb.emplace(id, stamped_after(now, &state.at(id)));
  } else {
    out.held = pending.size();
    out.synced = live_states;
  }

  std::map<std::string, const ApiVocab*> pulled;
  for (const auto& row : rows) pulled.insert_or_assign(row.client_id, &row);

  const auto secs = [](const std::string& text) { return parse_timestamp_secs(text); };
  // The union of the local, tombstoned and pulled ids, ascending: a walk of
  // the three maps side by side. The new state and the merged entries are
  // built in the same order.
  auto e_it = local.begin();
  auto t_it = tomb.begin();
  auto r_it = pulled.begin();
  auto state_at = state.begin();
  for (;;) {
    const std::string* next = nullptr;
    if (e_it != local.end()) next = &e_it->first;
    if (t_it != tomb.end() && (!next || t_it->first < *next)) next = &t_it->first;
    if (r_it != pulled.end() && (!next || r_it->first < *next)) next = &r_it->first;
    if (!next) break;
    const std::string& id = *next;  // map nodes stay put while the walk goes on
    const ApiVocab* R = r_it != pulled.end() && r_it->first == id ? (r_it++)->second : nullptr;
    const VocabEntry* E = e_it != local.end() && e_it->first == id ? &(e_it++)->second : nullptr;
    const std::string* T = t_it != tomb.end() && t_it->first == id ? &(t_it++)->second : nullptr;
    // A local entry keeps its synchronised stamp while its value and count
    // are what was synchronised; otherwise it is stamped when that change
    // was made here (now when that is not known).
    std::string stamp;
    const std::string* S = nullptr;
    bool synced = false;
    if (E) {
      while (state_at != state.end() && state_at->first < id) ++state_at;
      const std::string sig = vocab_entry_sig(*E);
      const VocabEntryState* was = state_at != state.end() && state_at->first == id ? &state_at->second : nullptr;
      synced = was && !was->deleted_at && was->sig == sig;
      if (synced) {
        S = &was->updated_at;
      } else {
        auto edit = edits.find(id);
        stamp = stamped_after(edit != edits.end() && edit->second.sig == sig ? edit->second.at : now, was);
        S = &stamp;
      }
    }

    if (R && !R->deleted_at) {
      if (!E) {
        // An entry removed here before it was ever synchronised has no
        // tombstone: its removal's time stands in.
        if (!T) {
          auto edit = edits.find(id);
          if (edit != edits.end() && !edit->second.sig) T = &edit->second.at;
        }
        // A deletion the cloud confirmed came before the row it holds live
        // now (pushed after it): the row is the later change, whatever
        // clocks stamped the two. One not confirmed yet stands by its time.
        if (T && !confirmed.contains(id) && secs(*T) >= secs(R->updated_at)) {
          out.state.emplace_hint(out.state.end(), id, vocab_tombstone(*T));
          out.deletes.push_back(id);
        } else {
          VocabEntry entry = vocab_row_entry(*R);
          out.state.emplace_hint(out.state.end(), id, vocab_live_state(entry, R->updated_at));
          out.merged.emplace_hint(out.merged.end(), id, std::move(entry));
          ++out.pulled;
        }
      } else if (E->kind == "suggestion") {
        const std::uint32_t mine = E->count.value_or(0);
        const std::uint32_t theirs = R->count.value_or(0);
        VocabEntry entry = *E;
        entry.count = std::max(mine, theirs);
        const std::string& at = secs(*S) < secs(R->updated_at) ? R->updated_at : *S;
        out.state.emplace_hint(out.state.end(), id, vocab_live_state(entry, at));
        if (mine > theirs) out.push.push_back(vocab_push_record(entry, at));
        if (theirs > mine) ++out.pulled;
        out.merged.emplace_hint(out.merged.end(), id, std::move(entry));
      } else if (secs(R->updated_at) < secs(*S)) {
        out.state.emplace_hint(out.state.end(), id, vocab_live_state(*E, *S));
        out.push.push_back(vocab_push_record(*E, *S));
        out.merged.emplace_hint(out.merged.end(), id, *E);
      } else {
        VocabEntry entry = vocab_row_entry(*R);
        if (R->value_text != E->value_text) ++out.pulled;
        out.state.emplace_hint(out.state.end(), id, vocab_live_state(entry, R->updated_at));
        out.merged.emplace_hint(out.merged.end(), id, std::move(entry));
      }
    } else if (R) {
      // The cloud holds the deletion: a tombstone of it is kept (the later
      // time of the two), never sent again (a DELETE would only stamp it
      // anew, later than an entry added since on the computer that made
      // it), so an entry added here again is stamped after it.
      const auto held_deletion = [&](std::uint64_t at) {
        VocabEntryState tombstone = vocab_tombstone(unix_secs_to_iso8601(at));
        tombstone.confirmed = true;
        out.state.emplace_hint(out.state.end(), id, std::move(tombstone));
      };
      const std::uint64_t pulled_at = secs(*R->deleted_at);
      if (!E) {
        if (T) held_deletion(std::max(pulled_at, secs(*T)));
        continue;
      }
      // The cloud stamps a deletion when its DELETE arrives, after it was
      // made: a tombstone held here knows it better. An entry changed in
      // the deletion's second was changed after it.
      std::uint64_t gone = secs(*R->deleted_at);
      if (T) gone = std::min(gone, secs(*T));
      // An entry as it was synchronised yields whatever its stamp: the
      // deletion came after the cloud held it (a clock ahead here may have
      // stamped it later than the cloud's time of the deletion).
      if (synced || gone > secs(*S)) {
        held_deletion(T ? std::max(pulled_at, secs(*T)) : pulled_at);
        ++out.pulled;
      } else {
        out.state.emplace_hint(out.state.end(), id, vocab_live_state(*E, *S));
        out.push.push_back(vocab_push_record(*E, *S));
        out.merged.emplace_hint(out.merged.end(), id, *E);
      }
    } else if (E) {
      out.state.emplace_hint(out.state.end(), id, vocab_live_state(*E, *S));
      // A change goes whatever its stamp: one made while an earlier pull
      // waited may be older than the cursor. An entry as it was
      // synchronised is what the cloud holds: sent back, it could undo a
      // deletion made elsewhere meanwhile. A cycle from the start (after a
      // sign-in, maybe to another account) knows nothing of this cloud.
      if (!synced || since_secs == 0) out.push.push_back(vocab_push_record(*E, *S));
      out.merged.emplace_hint(out.merged.end(), id, *E);
    } else if (T) {
      VocabEntryState tombstone = vocab_tombstone(*T);
      tombstone.confirmed = confirmed.contains(id);
      out.state.emplace_hint(out.state.end(), id, tombstone);
      if (!tombstone.confirmed) out.deletes.push_back(id);
    }
  }
  return out;
}

core::Result<VocabSyncResult> vocabulary_cloud_sync(settings::SettingsStore& settings, const CloudSyncEndpoint& to,
                                                    std::string_view stored_cursor, const VocabSyncOptions& options) {
  const std::string since = sync_cursor_normalize(stored_cursor);
  const std::string now = vocab_now_text(options);
  const std::filesystem::path dir = vocab_dir(options);
  VocabSyncState read_state;
  const core::JsonFile state_file(dir / kVocabSyncStateFileName, vocab_state_file_options(&read_state));

  const auto local = vocab_entries_from_settings(settings.settings_snapshot());
  // After the snapshot: whatever it holds of a change is noted by now.
  const VocabEdits edits = vocab_edits_load(dir);
  // A state file that is missing or cannot be used is an empty state.
  const core::JsonLoad loaded = state_file.load();
  VocabSyncState state;
  if (loaded.loaded()) state = std::move(read_state);

  auto answer = cloud_pull_request(to, kVocabPath, since);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 404) return VocabSyncResult{since, 0, 0, 0};
  auto raw = cloud_pull_decode(*answer, kVocabPath, true);
  if (!raw) return std::unexpected(raw.error());
  auto rows = cloud_rows_as<ApiVocab>(*raw);
  if (!rows) return std::unexpected(rows.error());

  VocabMerge merge = vocab_merge(local, state, *rows, since, now, edits);
  VocabSyncResult result{merge.cursor, merge.pulled, 0, 0};
  result.held = merge.held;
  result.synced = merge.synced;

  // A confirmed deletion stays known (not sent again) until a pull brings
  // it back: should the entry be added here again meanwhile, the deletion
  // pulled back is then known as this computer's own, made before.
  for (const auto& id : merge.deletes) {
    if (cloud_delete_one(to, kVocabPath, id)) {
      if (auto it = merge.state.find(id); it != merge.state.end()) it->second.confirmed = true;
      ++result.deleted;
    }
  }

  if (!merge.push.empty()) {
    const std::size_t count = merge.push.size();
    std::vector<std::string> ids;
    for (const auto& record : merge.push) ids.push_back(record["client_id"].get<std::string>());
    auto pushed = cloud_post_plain_json(to, to.base_url + "/api/vocabulary",
                                        compact_json({{"entries", std::move(merge.push)}}));
    if (!pushed) return std::unexpected(cloud_sync_error(kCloudUnreachable));
    if (pushed->status == 401) return std::unexpected(cloud_sync_error(kSessionExpired));
    if (pushed->success()) {
      result.pushed = count;
    } else {
      // Not taken: those entries stay as last synchronised, so the next
      // cycle sends them again whatever their stamps.
      for (const auto& id : ids) {
        if (auto was = state.find(id); was != state.end()) {
          merge.state.insert_or_assign(id, was->second);
        } else {
          merge.state.erase(id);
        }
      }
    }
  }

  // Only the six lists, into the settings as they are now; an entry changed
  // since the snapshot keeps its change for the next cycle.
  auto saved = settings.save_under_lock([&]() -> std::optional<settings::AppSettings> {
    const settings::AppSettings fresh = settings.settings_snapshot();
    std::map<std::string, VocabEntry> lists = merge.merged;
    const auto fresh_entries = vocab_entries_from_settings(fresh);
    result.changed_meanwhile = vocab_keep_meanwhile(local, fresh_entries, lists);
    settings::AppSettings next = settings::app_settings_clone(fresh);
    vocab_lists_into_settings(lists, next);
    if (vocab_lists_equal(fresh, next)) return std::nullopt;
    return next;
  });
  if (!saved) return std::unexpected(saved.error());

  if (!loaded.loaded() || merge.state != state) {
    std::error_code ec;
    core::create_private_dirs(dir, ec);
    if (ec) return core::fail(core::ErrorKind::Io, ec.message());
    if (auto st = state_file.save(vocab_sync_state_to_json(merge.state)); !st) return std::unexpected(st.error());
  }
  vocab_edits_settle(dir, merge.state);
  return result;
}

core::Result<VocabSyncResult> vocabulary_cloud_sync_settled(settings::SettingsStore& settings,
                                                            const CloudSyncEndpoint& to, std::string_view cursor,
                                                            const VocabSyncOptions& options) {
  auto first = vocabulary_cloud_sync(settings, to, cursor, options);
  if (!first) return first;
  VocabSyncResult total = std::move(*first);
  for (int more = 0; total.changed_meanwhile && more < 2; ++more) {
    auto next = vocabulary_cloud_sync(settings, to, total.cursor, options);
    // The cycles before it stand: their cursor is answered.
    if (!next) break;
    total.cursor = std::move(next->cursor);
    total.pulled += next->pulled;
    total.pushed += next->pushed;
    total.deleted += next->deleted;
    total.changed_meanwhile = next->changed_meanwhile;
    if (!total.held) {
      total.held = next->held;
      total.synced = next->synced;
    }
  }
  return total;
}

}  // namespace quelby::notes
