/*
 * Turns settings.json and the credential store into one repaired record in memory, and takes
 * changed records back out to both. The first read or save triggers the load: file text, parsed
 * record, secrets filled in, repair, then the cache. A load that finds a file it cannot use leaves
 * the store degraded for its whole life, and saves then skip the file. A save runs under save_mu_
 * and goes through guards, credential store, file, cache, working copy and hook in that order, so
 * a failure on the way leaves the cache as it was. secrets_mu_ and cache_mu_ are taken inside it,
 * one after the other and not nested.
 */
#include "settings/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/environment.h"
#include "core/fs.h"
#include "core/json_file.h"
#include "core/known_secrets.h"
#include "core/log.h"
#include "core/text.h"
#include "settings/config_dir.h"
#include "settings/settings_reader.h"
#include "settings/settings_state.h"
#include "settings/settings_update.h"
#include "settings/settings_writer.h"

namespace quelby::settings {

namespace fs = std::filesystem;
namespace text = core::text;

namespace {

constexpr std::string_view kSettingsStoreLog = "quelby_lib::settings";
// With a pause that starts at 50 ms and grows by 50, five attempts wait 50 + 100 + 150 + 200 = 500
// ms at most; the last failure is not followed by a pause.
constexpr int kReadAttempts = 5;

// Takes the errno value as an argument, since a later library call may overwrite errno itself. On
// Linux, 13 becomes "Permission denied (os error 13)".
core::Error os_error(int err) {
  return core::Error(core::ErrorKind::Io,
                     fmt::format("{} (os error {})", std::system_category().message(err), err));
}

// The secret fields with a pointer to each, in a fixed order: every field the
// file writer leaves empty. The two legacy language-model keys are normally
// empty (moved to their provider's entry at start-up); one whose move failed
// is kept here, or the next save would drop it, unless the store ends with
// the process (then it stays in the file, kLegacyKeyFields).
struct SecretField {
  // The name of the entry in the credential store, and the name by which the file writer is told
  // to keep a legacy key.
  std::string_view key;
  // A pointer to member, so one loop can read and write the field in whichever record it is given:
  // s.*field.member.
  std::string AppSettings::*member;
};
constexpr std::array<SecretField, 5> kSecretFields = {{
    {"mcp_auth_token", &AppSettings::mcp_auth_token},
    {"google_calendar_client_secret", &AppSettings::google_calendar_client_secret},
    {"spotify_client_secret", &AppSettings::spotify_client_secret},
    {"llm_api_key", &AppSettings::llm_api_key},
    {"notes_llm_api_key", &AppSettings::notes_llm_api_key},
}};
// The legacy language-model keys. A store that ends with the process does
// not take them from the file: the next start would find them nowhere.
constexpr std::array<std::string_view, 2> kLegacyKeyFields = {"llm_api_key", "notes_llm_api_key"};
bool legacy_key_field(std::string_view key) {
  return std::find(kLegacyKeyFields.begin(), kLegacyKeyFields.end(), key) != kLegacyKeyFields.end();
}

// Evaluated at compile time: flagging another field as Secret stops the build until kSecretFields
// gets an entry. It compares counts alone, so the name and the member of each entry have to be
// matched by hand.
static_assert([] {
  std::size_t n = 0;
  for (const auto& f : kSettingsFields) n += f.flag == FieldFlag::Secret ? 1 : 0;
  return n;
}() == kSecretFields.size(), "every field the file writer blanks must be kept in the credential store");

// True when the list equals one of two fixed lists after trimming and lowercasing, in the same
// order and with the same length. " Um " still matches "um", but a list with one word added,
// removed or moved counts as the user's own and is kept.
bool is_retired_filler_list(const std::vector<std::string>& words) {
  static const std::vector<std::string> nine = {"um",       "uh",        "hmm",   "like",  "you know",
                                                "basically", "literally", "so um", "i mean"};
  static const std::vector<std::string> ten = {"um",        "uh",        "hmm",      "like",  "you know",
                                               "basically", "literally", "actually", "so um", "i mean"};
  std::vector<std::string> norm;
  norm.reserve(words.size());
  for (const auto& w : words) {
    // When the full lowercasing gives no result, the ASCII one stands in, so norm keeps one entry
    // for each word and the comparison stays position by position.
    auto lower = text::to_lower(text::trim(w));
    norm.push_back(lower ? *lower : text::ascii_lower(text::trim(w)));
  }
  return norm == nine || norm == ten;
}

// Applies whatever the schema version, unlike upgrade(). The corrections change the record in
// memory; the file receives them with the next save.
void sanitize(AppSettings& s) {
  // An excessive value goes back to the default instead of being cut to the limit: 0.06 becomes
  // 0.008, while 0.05 itself passes.
  if (s.whisper_energy_gate > 0.05f) {
    core::log::warn(kSettingsStoreLog, "[Quelby] whisper_energy_gate {:.3f} exceeds safe maximum 0.050 — resetting to default 0.008",
                    s.whisper_energy_gate);
    s.whisper_energy_gate = 0.008f;
  }
  // Together with the next line this holds the window within 5 to 30 seconds: 45 becomes 30, and 0
  // becomes 5.
  if (s.correction_window_secs > 30) s.correction_window_secs = 30;
  if (s.correction_window_secs < 5) s.correction_window_secs = 5;
  // Learning depends on the surrounding field being enabled, so the dependent switch yields and
  // the other one is left as the user set it.
  if (s.learn_from_corrections && !s.surrounding_field_enabled) {
    s.learn_from_corrections = false;
    core::log::warn(kSettingsStoreLog, "[Quelby] learn_from_corrections forced off because surrounding_field_enabled is false");
  }
  if (is_retired_filler_list(s.filler_words)) s.filler_words = default_filler_words();
  if (s.meeting_transcription_provider == "deepgram" || s.meeting_transcription_provider == "assemblyai") {
    core::log::warn(kSettingsStoreLog,
                    "[Quelby] meeting_transcription_provider '{}' is no longer supported — resetting to 'whisper'. "
                    "AssemblyAI and Deepgram were removed in Phase 10.5 §16.",
                    s.meeting_transcription_provider);
    s.meeting_transcription_provider = "whisper";
  }
  if (s.dictation_telemetry_mode == "local-only") {
    core::log::info(kSettingsStoreLog,
                    "[Quelby] dictation_telemetry_mode 'local-only' is no longer supported — migrating to 'off' to "
                    "respect the original opt-out-of-cloud-sharing intent. User can re-enable in Settings if they "
                    "want to share.");
    s.dictation_telemetry_mode = "off";
  }
}

// The steps are cumulative: a version 2 record passes through all the blocks, a version 5 record
// through the last two. Where a step compares with an old default, a user's different choice
// survives. The version is copied first, so every test sees the number that was read.
void upgrade(AppSettings& s, const std::string& hotkey_mode_as_read) {
  const std::uint32_t v = s.settings_schema_version;
  if (v <= 3) {
    if (s.meeting_diarization_enabled) {
      s.meeting_diarization_enabled = false;
      core::log::info(kSettingsStoreLog,
                      "[Quelby] migrating meeting_diarization_enabled true -> false (now default off; requires a "
                      "one-time on-device model download).");
    }
    if (s.meeting_expected_speakers == 1) {
      s.meeting_expected_speakers = 0;
      core::log::info(kSettingsStoreLog,
                      "[Quelby] migrating meeting_expected_speakers 1 -> 0 (auto-detect); the old '1' forced a "
                      "single cluster and never split other speakers.");
    }
    if (s.hotkey == "Alt+Space") {
      s.hotkey = "Right Ctrl";
      core::log::info(kSettingsStoreLog,
                      "[Quelby] adopting the new dictation hotkey default (was on the old 'Alt+Space' default, which "
                      "collides with the GNOME window menu). Re-bind in Settings to choose another key.");
    }
    // Tests the mode as it stood before repair_settings rewrote it. A stored "tap" becomes "hold",
    // whereas a stored "double-tap" has just been turned into "tap" and stays so.
    if (hotkey_mode_as_read == "tap") {
      s.hotkey_mode = "hold";
      core::log::info(kSettingsStoreLog, "[Quelby] adopting new activation-mode default 'hold' (was on the old 'tap' default).");
    }
    if (s.default_meeting_mode == "record_process_after") {
      s.default_meeting_mode = "live_realtime";
      core::log::info(kSettingsStoreLog,
                      "[Quelby] adopting new meeting-mode default 'live_realtime' (was on the old "
                      "'record_process_after' default).");
    }
    if (!text::trim(s.cloud_user_email).empty() && !s.boards_sync_enabled) {
      s.boards_sync_enabled = true;
      core::log::info(kSettingsStoreLog, "[Quelby] enabling Plans sync for signed-in users on schema v4 upgrade");
    }
    // Moves an interval only if it is exactly the old default: 180 becomes 1800, but a user's 240
    // stays. The log line comes before the assignment because it prints the old value.
    auto lean = [](std::string_view key, std::uint32_t& value, std::uint32_t old_default) {
      if (value != old_default) return;
      core::log::info(kSettingsStoreLog, "[Quelby] adopting lean cloud-sync reconcile default for {}: {}s -> {}s", key, value,
                      1800);
      value = 1800;
    };
    lean("notes_auto_sync_interval_secs", s.notes_auto_sync_interval_secs, 180);
    lean("dictionary_auto_sync_interval_secs", s.dictionary_auto_sync_interval_secs, 180);
    lean("meeting_auto_sync_interval_secs", s.meeting_auto_sync_interval_secs, 300);
    lean("boards_auto_sync_interval_secs", s.boards_auto_sync_interval_secs, 300);
  }
  // Looks at the switch as the first block left it. A version 3 record with it on is turned off
  // there and on again here, so records up to version 5 all end with it on.
  if (v <= 5 && !s.meeting_diarization_enabled) {
    s.meeting_diarization_enabled = true;
    core::log::info(kSettingsStoreLog,
                    "[Quelby] enabling speaker identification by default (schema v6 — count is user-confirmed now)");
  }
  // The new number keeps the steps from running again once the record is saved. Without it, a user
  // who went back to "Alt+Space" after the upgrade would lose that choice at the next load. A
  // record at version 7 or above keeps its number.
  if (v <= 6) s.settings_schema_version = kSettingsSchemaVersion;
}

}  // namespace

// ---- Files -------------------------------------------------------------------

core::Result<bool> SettingsFiles::exists(const fs::path& path) {
  // stat follows symbolic links, so a link to a missing file counts as absent. Other failures,
  // such as a directory that may not be searched, come back as errors, which load_settings treats
  // as a file that is present.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return core::fail(os_error(errno));
}

// The size limit is the one save_locked checks before writing, so a file that passed there is not
// refused here for its size.
core::Result<std::string> SettingsFiles::read(const fs::path& path) {
  return core::read_store_file(path, kMaxSettingsTextBytes);
}

core::Status SettingsFiles::write_atomic(const fs::path& target, std::string_view bytes) {
  return settings_write_atomic(target, bytes);
}

fs::path settings_temp_path(const fs::path& target) {
  // The shared counter hands out 1, 2, ...; names start at 0.
  const std::uint64_t n = core::next_temp_counter() - 1;
  fs::path name = target.filename();
  // replace_extension adds the leading dot itself. The result must keep starting with
  // "settings.tmp.", the prefix load_settings clears away, and must stay in the target's
  // directory, because a rename cannot cross file systems.
  name.replace_extension(fmt::format("tmp.{}.{}", static_cast<long>(::getpid()), n));
  return target.parent_path() / name;
}

core::Status settings_write_atomic(const fs::path& target, std::string_view bytes) {
  // Flushed before the rename, so a crash cannot leave an empty
  // settings.json; only the user may read it. The pid and counter
  // in the name mean a file already there is left from a dead run.
  return core::write_file_atomic(target, bytes,
                                 core::AtomicWriteOptions{core::FileAccess::OwnerOnly, settings_temp_path(target),
                                                          core::FileErrorText::OsCode, true});
}

// An email of nothing but spaces counts as nobody signed in. Fields outside this comparison are
// not looked at: a record that differs from the defaults in its filler words alone is still bare.
bool settings_are_bare_defaults(const AppSettings& s) {
  static const AppSettings defaults = app_settings_default();
  return text::trim(s.cloud_user_email).empty() && s.command_hotkey_enabled == defaults.command_hotkey_enabled &&
         s.agent_hotkey_enabled == defaults.agent_hotkey_enabled &&
         s.ai_instruction_hotkey_enabled == defaults.ai_instruction_hotkey_enabled &&
         s.meeting_hotkey_enabled == defaults.meeting_hotkey_enabled && s.stt_backend == defaults.stt_backend &&
         s.llm_provider == defaults.llm_provider;
}

// The order matters: the mode is copied before "double-tap" is rewritten, and upgrade() runs last
// because it needs both that copy and the sanitised record.
void repair_settings(AppSettings& settings) {
  const std::string hotkey_mode_as_read = settings.hotkey_mode;
  sanitize(settings);
  if (settings.hotkey_mode == "double-tap") {
    core::log::info(kSettingsStoreLog,
                    "[Quelby] hotkey_mode 'double-tap' is no longer supported — migrating to 'tap'. Hold covers "
                    "push-to-talk; Tap covers toggle.");
    settings.hotkey_mode = "tap";
  }
  upgrade(settings, hotkey_mode_as_read);
}

// ---- Store -------------------------------------------------------------------

SettingsStore::SettingsStore(SettingsStoreOptions options) : options_(std::move(options)) {
  // Fills in what the caller left out; the keyring has no fallback here and must be supplied.
  if (!options_.files) options_.files = std::make_shared<SettingsFiles>();
  if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// A value already in the record wins and the credential store is not asked for it. Otherwise a
// stored entry is copied in, a missing one leaves the field empty, and a failed read is remembered
// for save_locked. One failure does not stop the remaining fields.
void SettingsStore::fill_secrets(AppSettings& s) {
  std::lock_guard lock(secrets_mu_);
  for (const auto& field : kSecretFields) {
    std::string& value = s.*field.member;
    // Remembered so that save_locked can tell a legacy key unchanged since the load from a newly
    // entered one.
    if (legacy_key_field(field.key) && !value.empty()) legacy_in_file_[std::string(field.key)] = value;
    // A value the file still holds (a legacy key) is one of ours too.
    core::known_secrets().add(value);
    if (!value.empty()) continue;
    auto got = options_.keyring->get(kSecretService, field.key);
    if (!got) {
      unread_secrets_.insert(std::string(field.key));
      core::log::warn(kSettingsStoreLog, "[Quelby] could not read {} from the credential store ({}); the stored entry is kept",
                      field.key, got.error().message);
      continue;
    }
    // The outer result says whether the read worked, the inner optional whether there is an entry.
    // An empty stored string is treated like no entry.
    if (*got && !(*got)->empty()) value = **got;
  }
}

AppSettings SettingsStore::load_settings() {
  // Counts loads, not attempts: a load that needs three tries adds one.
  disk_reads_.fetch_add(1);
  const fs::path path = settings_file_path();
  // The fallback for an absent, unreadable or unparsable file; a successful parse replaces it
  // whole.
  AppSettings record = app_settings_default();
  // Temporaries of a run killed while saving (settings.tmp.<pid>.<n>).
  core::remove_stale_temporaries(path.parent_path(), "settings.tmp.");

  auto present = options_.files->exists(path);
  // Only "no such file" means absent; a file we cannot even examine is treated
  // like one we cannot read, so it is never replaced by defaults.
  if (!present || *present) {
    std::optional<std::string> text;
    std::string why;
    bool too_large = false;  // told by the read, as too large
    std::chrono::milliseconds pause{50};
    int attempts = 0;
    for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
      attempts = attempt;
      auto got = options_.files->read(path);
      // Text that is not valid UTF-8 counts as a failed attempt and is tried again like a read
      // error.
      if (got && text::is_valid_utf8(*got)) {
        text = std::move(*got);
        break;
      }
      why = got ? std::string("stream did not contain valid UTF-8") : got.error().message;
      // Waiting does not help against a file over the size limit, so this failure ends the loop at
      // once, and attempts then reports the tries really made.
      too_large = !got && got.error().kind == core::ErrorKind::TooLarge;
      if (attempt == kReadAttempts || too_large) break;
      core::log::warn(kSettingsStoreLog, "[Quelby] settings.json read attempt {} failed ({}); retrying", attempt, why);
      options_.sleep(pause);
      pause += std::chrono::milliseconds{50};
    }
    if (!text) {
      core::log::error(kSettingsStoreLog,
                       "[Quelby] settings.json is present but still unreadable after {} attempts ({}); entering "
                       "degraded mode — your saved settings are left untouched until restart",
                       attempts, why);
      // Nothing in the class clears this flag again, so saves stay blocked for the life of the
      // store even if the file becomes readable.
      degraded_.exchange(true);
    } else if (auto parsed = app_settings_from_text(*text); parsed) {
      record = std::move(*parsed);
    } else {
      core::log::error(kSettingsStoreLog,
                       "[Quelby] settings.json is present but could not be parsed ({}); keeping the file untouched "
                       "and running on defaults until restart",
                       parsed.error().message);
      degraded_.exchange(true);
    }
    if (degraded_.load() && !too_large)
      core::report_store_set_aside({path, path, core::StoreSetAside::Outcome::RefusesSaves});
  }
  // Runs in degraded mode too: the defaults then still carry the secrets from the credential
  // store.
  fill_secrets(record);
  repair_settings(record);
  return record;
}

// Callers that arrive during the load wait for it. The file and credential store are read without
// cache_mu_, which is held just for the move. load_settings must not call read(), as that would
// enter the same call_once again.
void SettingsStore::ensure_loaded() {
  std::call_once(loaded_, [this] {
    AppSettings loaded = load_settings();
    std::unique_lock lock(cache_mu_);
    cache_ = std::move(loaded);
  });
}

AppSettings SettingsStore::settings_snapshot() {
  return read([](const AppSettings& s) { return app_settings_clone(s); });
}

bool SettingsStore::settings_needs_onboarding() {
  // Skips onboarding for "1" or "true" in any letter case; another value, such as "0", has no
  // effect and the normal test follows.
  if (const char* raw = core::env_value("QUELBY_SKIP_ONBOARDING")) {
    std::string_view value(raw);
    if (value == "1" || text::ascii_iequals(value, "true")) return false;
  }
  // Asks the disk on each call, so a settings.json deleted while the program runs brings
  // onboarding back although the cache still holds a completion time.
  auto present = options_.files->exists(settings_file_path());
  if (!present || !*present) return true;
  return read([](const AppSettings& s) { return s.onboarding_completed_at.empty(); });
}

bool SettingsStore::skip_degraded_save() {
  if (!degraded_.load()) return false;
  core::log::warn(kSettingsStoreLog,
                  "[Quelby] Skipping settings save: session started in degraded mode (settings.json was unreadable "
                  "at launch). The on-disk file is preserved; restart to restore your saved settings.");
  return true;
}

void SettingsStore::mirror_saves_into(std::weak_ptr<SettingsState> working) {
  // save_locked reads working_ under this same lock. The weak pointer leaves the working copy's
  // lifetime to its owner.
  std::lock_guard save_lock(save_mu_);
  working_ = std::move(working);
}

core::Result<SaveOutcome> SettingsStore::save_settings(const AppSettings& settings) {
  // The load has to come first, because it is what decides whether the store is degraded.
  ensure_loaded();
  if (skip_degraded_save()) return SaveOutcome::SkippedDegraded;
  std::lock_guard save_lock(save_mu_);
  return save_locked(settings);
}

core::Result<SaveOutcome> SettingsStore::save_under_lock(const std::function<std::optional<AppSettings>()>& make,
                                                        SaveBy by) {
  ensure_loaded();
  std::lock_guard save_lock(save_mu_);
  // make runs with the lock held, so no other save can come between the record it builds and the
  // write. It also runs before the degraded check: a change that changes nothing answers Unchanged
  // in either mode.
  const std::optional<AppSettings> next = make();
  if (!next) return SaveOutcome::Unchanged;
  if (skip_degraded_save()) return SaveOutcome::SkippedDegraded;
  return save_locked(*next, by);
}

// The caller holds save_mu_. An error returns before the cache is touched, but secrets already
// handed to the credential store stay there: if the third field fails, the first two keep their
// new values.
core::Result<SaveOutcome> SettingsStore::save_locked(const AppSettings& settings, SaveBy by) {
  // Bare defaults are refused only over a populated record. On a fresh installation both sides are
  // bare, and the first save goes through.
  if (settings_are_bare_defaults(settings) && !read([](const AppSettings& s) { return settings_are_bare_defaults(s); })) {
    core::log::warn(kSettingsStoreLog,
                    "[Quelby] Skipping settings save: incoming settings are bare defaults (empty login + all core "
                    "shortcuts/toggles at default) but the stored settings are populated. Refusing to overwrite real "
                    "settings with a UI placeholder snapshot. If this fires repeatedly, capture logs — it pinpoints a "
                    "stale save.");
    return SaveOutcome::SkippedBareDefaults;
  }
  auto dir = ensure_config_dir();
  if (!dir) return core::fail(dir.error());

  AppSettings copy = app_settings_clone(settings);
  // Two fields move in one direction only: once the cache has a completion time or a finished
  // migration, a record made earlier without them cannot take them back.
  read([&copy](const AppSettings& cached) {
    if (copy.onboarding_completed_at.empty() && !cached.onboarding_completed_at.empty()) {
      copy.onboarding_completed_at = cached.onboarding_completed_at;
    }
    if (!copy.auth_migration_v2_completed && cached.auth_migration_v2_completed) {
      copy.auth_migration_v2_completed = true;
    }
    return 0;
  });

  // Secrets first: a file without them must never be the only copy.
  const bool lasting = options_.keyring->outlives_process();
  // The legacy keys the file keeps: with a store that ends with the process,
  // the value the file already holds stays there (the next start would find
  // it nowhere else); a new one is kept like any secret, never written out.
  std::vector<std::string_view> kept;
  {
    std::lock_guard lock(secrets_mu_);
    for (const auto& field : kSecretFields) {
      const std::string& value = copy.*field.member;
      if (legacy_key_field(field.key)) {
        const auto held = legacy_in_file_.find(field.key);
        // Suppose the store ends with the process and the file holds "abc". Saving "abc" again
        // leaves it in the file and skips the credential store. Saving "xyz", or nothing, drops
        // the remembered value, goes to the credential store as a set or a remove, and blanks the
        // field in the file. With a lasting store, even "abc" moves over.
        if (!lasting && held != legacy_in_file_.end() && held->second == value) {
          kept.push_back(field.key);
          continue;
        }
        if (held != legacy_in_file_.end()) legacy_in_file_.erase(held);
      }
      const bool unread = unread_secrets_.contains(field.key);
      if (value.empty() && unread) continue;  // empty only because the read failed
      // An empty value here is a deliberate one, so the stored entry is deleted to match.
      auto status = value.empty() ? options_.keyring->remove(kSecretService, field.key)
                                  : options_.keyring->set(kSecretService, field.key, value);
      if (!status) return core::fail(status.error());
      // The stored entry is now known, so a later empty value means removal again.
      if (unread) unread_secrets_.erase(unread_secrets_.find(field.key));
    }
  }

  // The file writer leaves every secret field empty, but for the legacy keys
  // the file keeps.
  auto bytes = app_settings_to_file_json(copy, kept);
  if (!bytes) return core::fail(bytes.error());
  // Checked before the write, because load_settings would refuse an oversized file and start
  // degraded.
  if (auto fits = core::store_text_fits(settings_file_path(), bytes->size(), kMaxSettingsTextBytes); !fits)
    return core::fail(fits.error());
  if (auto written = options_.files->write_atomic(config_dir_or_current() / "settings.json", *bytes); !written) {
    return core::fail(written.error());
  }
  AppSettings before;
  {
    std::unique_lock lock(cache_mu_);
    // Readers see either the whole old record or the whole new one. The old one is kept for the
    // comparison and the hook below.
    before = std::exchange(cache_, std::move(copy));
  }
  // The save lock is held: nothing else writes the cache meanwhile.
  if (auto working = working_.lock()) {
    // Copies just the fields this save changed, so another field edited in the working copy but
    // not yet saved keeps its edit. The working copy's mutex is taken while save_mu_ is held; code
    // that holds that mutex must not start a save, or the two can wait for each other forever.
    const FieldSet changed = settings_fields_changed(before, cache_);
    std::lock_guard lock(working->mutex);
    settings_fields_copy(working->value, cache_, changed);
  }
  // Comes last, when file, cache and working copy already agree, and is not reached by a skipped
  // or failed save.
  if (options_.saved) options_.saved(before, settings, by);
  return SaveOutcome::Saved;
}

}  // namespace quelby::settings
