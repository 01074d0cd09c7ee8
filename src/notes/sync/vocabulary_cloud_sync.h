#pragma once
// One cloud sync cycle of the dictionary: the six dictionary lists of the
// settings (custom_dictionary, filler_words, user_vocabulary,
// word_suggestions, dismissed_suggestions, snippets) become "kind:key"
// entries, merged with the service's vocabulary under the per-entry sync
// state of vocab_sync_state.json, removed entries deleted on the service
// (one DELETE each, held back by the guard when many vanish at once), local
// changes pushed, and the six lists written back sorted by id.
//
// Only the six lists are written, into the settings as they are when the
// cycle ends (through the settings store's save), so settings changed while
// the requests ran are kept; an entry changed meanwhile keeps its change,
// which the next cycle sends (the result says so). The caller then takes
// the lists from the store's cache into its working copy (settings::
// dictionary_fields_adopt_from_cache) along with the returned cursor.
//
// An entry's stamp is when it was changed on this computer, kept through
// the sync as the pushed updated_at, so the later edit wins wherever it was
// made: the settings store tells vocab_edits_recorder of every save, which
// notes each entry changed or removed, with its time, in vocab_edits.json.
// Removals noted there were made here and are always sent; the guard counts
// only the synchronised entries that vanished otherwise. An entry as it was
// last synchronised (pulled, or pushed and accepted) is what the cloud
// holds and is not sent again, so a word taken from a pull cannot undo a
// deletion made elsewhere meanwhile; only a cycle from the start (an empty
// cursor, after a sign-in) sends every entry.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record.h"
#include "core/result.h"
#include "notes/sync/cloud_sync_protocol.h"
#include "settings/app_settings.h"
#include "settings/settings_store.h"

namespace quelby::notes {

inline constexpr std::string_view kVocabSyncStateFileName = "vocab_sync_state.json";
inline constexpr std::string_view kVocabEditsFileName = "vocab_edits.json";

// One dictionary element as the cycle handles it.
struct VocabEntry {
  std::string client_id;  // kind ":" the key trimmed and lower-cased
  std::string kind;       // "dictionary", "filler", "vocab", "suggestion", "dismissed", "snippet"; pulled: any
  std::string key_text;   // as stored
  std::string value_text;
  std::optional<std::uint32_t> count;  // suggestions only
  bool operator==(const VocabEntry&) const = default;
};

// What the state file keeps of an entry that was synchronised.
struct VocabEntryState {
  std::string updated_at;
  std::optional<std::string> deleted_at;  // set: a tombstone
  std::string sig;
  // A tombstone whose DELETE the cloud confirmed, kept (never sent again)
  // until a pull brings that deletion back: this computer's own deletion
  // then never wins over the entry added again here since, whatever time
  // the cloud stamped it with.
  bool confirmed = false;
  bool operator==(const VocabEntryState&) const = default;
};

using VocabSyncState = std::map<std::string, VocabEntryState>;  // by client id, in byte order

// A pulled vocabulary row (an object, or an array of its eight values).
struct ApiVocab {
  std::string client_id;
  std::string kind;
  std::string key_text;
  std::string value_text;
  std::optional<std::uint32_t> count;
  std::string updated_at;
  std::string server_updated_at;
  std::optional<std::string> deleted_at;
};

// The last change made to an entry on this computer, until a cycle has
// synchronised it.
struct VocabEdit {
  std::string at;                  // when, in the cloud form (whole seconds)
  std::optional<std::string> sig;  // its signature then; unset: removed here
  bool operator==(const VocabEdit&) const = default;
};

using VocabEdits = std::map<std::string, VocabEdit>;  // by client id

inline auto record_fields(core::RecordTag<VocabEdit>) {
  return core::record_table<VocabEdit>("VocabEdit", core::field("at", &VocabEdit::at).required(),
                                       core::field("sig", &VocabEdit::sig));
}

inline auto record_fields(core::RecordTag<VocabEntryState>) {
  return core::record_table<VocabEntryState>("VocabEntryState",
                                             core::field("updated_at", &VocabEntryState::updated_at).required(),
                                             core::field("deleted_at", &VocabEntryState::deleted_at),
                                             core::field("sig", &VocabEntryState::sig),
                                             core::field("confirmed", &VocabEntryState::confirmed).omit_empty())
      .array_form();
}

inline auto record_fields(core::RecordTag<ApiVocab>) {
  return core::record_table<ApiVocab>(
             "ApiVocab", core::field("client_id", &ApiVocab::client_id).required(),
             core::field("kind", &ApiVocab::kind).required(), core::field("key_text", &ApiVocab::key_text),
             core::field("value_text", &ApiVocab::value_text), core::field("count", &ApiVocab::count),
             core::field("updated_at", &ApiVocab::updated_at).required(),
             core::field("server_updated_at", &ApiVocab::server_updated_at),
             core::field("deleted_at", &ApiVocab::deleted_at))
      .array_form();
}

struct VocabSyncResult {
  std::string cursor;
  std::uint64_t pulled = 0;   // local entries the pull added, changed or removed
  std::uint64_t pushed = 0;   // records of a push answered 2xx
  std::uint64_t deleted = 0;  // DELETEs answered 200, 204 or 404
  // Entries were changed while the cycle ran: kept as changed, for the next
  // cycle to send.
  bool changed_meanwhile = false;
  // The guard held back removals: `held` synchronised entries gone from the
  // lists (not removed here) of `synced`; they are not deleted anywhere.
  std::size_t held = 0;
  std::size_t synced = 0;
};

// "kind:" the key with Unicode white space trimmed, fully lower-cased.
std::string vocab_client_id(std::string_view kind, std::string_view key);
// value_text "|" count (nothing when there is none).
std::string vocab_entry_sig(const VocabEntry& entry);

// The six lists as entries, in list order; blank keys skipped; of entries
// sharing an id only the last is kept. Answered by id.
std::map<std::string, VocabEntry> vocab_entries_from_settings(const settings::AppSettings& settings);
// The six lists rebuilt from `merged` (walked by id): suggestions get source
// "mined" and leave out words also dismissed; unknown kinds are dropped.
void vocab_lists_into_settings(const std::map<std::string, VocabEntry>& merged, settings::AppSettings& settings);

// vocab_sync_state.json's content: an object of entry states in byte order
// of the ids, keys updated_at, deleted_at (null when unset), sig.
core::Json vocab_sync_state_to_json(const VocabSyncState& state);
// Strict; any fault (a repeated key, a wrong type, a missing updated_at)
// fails the whole value.
core::Result<VocabSyncState> vocab_sync_state_from_json(const core::Json& value);

bool vocab_lists_equal(const settings::AppSettings& a, const settings::AppSettings& b);

// The merge of one cycle, sending nothing. A local entry changed since it
// was synchronised is stamped with its edit's time in `edits` (now when
// there is none) and pushed; a synchronised entry gone from the lists is a
// deletion, stamped the same way; the guard holds back only those `edits`
// does not name as removed here.
struct VocabMerge {
  std::string cursor;                       // advanced by every pulled row
  std::map<std::string, VocabEntry> merged;  // the entries the lists become
  VocabSyncState state;                      // the state to write
  nlohmann::json push = nlohmann::json::array();
  std::vector<std::string> deletes;  // ids to DELETE, ascending
  std::uint64_t pulled = 0;
  std::size_t held = 0;    // removals the guard held back
  std::size_t synced = 0;  // the live entries it counted them against
};
VocabMerge vocab_merge(const std::map<std::string, VocabEntry>& local, const VocabSyncState& state,
                       const std::vector<ApiVocab>& rows, std::string_view since, std::string_view now,
                       const VocabEdits& edits = {});

struct VocabSyncOptions {
  // Where vocab_sync_state.json and vocab_edits.json live; empty: the
  // configuration folder (or the working folder when there is none).
  std::filesystem::path config_dir;
  // The clock of the stamps; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// The settings store's hook (SettingsStoreOptions::saved): each entry whose
// signature changed, that appeared or that left the lists is noted in
// vocab_edits.json with the time (a failure to write is logged).
settings::SettingsSavedHook vocab_edits_recorder(VocabSyncOptions options = {});
// vocab_edits.json; missing or unusable: none.
VocabEdits vocab_edits_load(const std::filesystem::path& config_dir);
// Empties vocab_sync_state.json in `config_dir` (another account's state);
// a file that cannot be used is kept aside and told by the read, as the
// cycle's own read does.
core::Status vocab_sync_state_start_afresh(const std::filesystem::path& config_dir);

// One cycle against `to`; `cursor` is the stored dictionary_last_sync_at.
// Fails with "cloud_unreachable", "session_expired", "pull vocabulary
// failed: <status>", the decoding error, the settings save's error or the
// state file's. A pull answered 404 succeeds with the cursor unchanged and
// nothing written.
core::Result<VocabSyncResult> vocabulary_cloud_sync(settings::SettingsStore& settings, const CloudSyncEndpoint& to,
                                                    std::string_view cursor, const VocabSyncOptions& options = {});

// Cycles until none ends with entries changed while it ran (at most three),
// the counts summed and the last cursor answered.
core::Result<VocabSyncResult> vocabulary_cloud_sync_settled(settings::SettingsStore& settings,
                                                            const CloudSyncEndpoint& to, std::string_view cursor,
                                                            const VocabSyncOptions& options = {});

}  // namespace quelby::notes
