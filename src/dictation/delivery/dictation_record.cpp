/*
 * Writes down a finished dictation in several places, one after the other: the history file, a
 * note, an observation posted to the cloud service, and events for the interface. record_dictation
 * drives the steps, and a failure in one does not stop the next. The outcome of the history save
 * flows into the paste-failure notice, so the save has to come first. The dictation session id in
 * the shared state is read for the observation and cleared afterwards.
 */
#include "dictation/delivery/dictation_record.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "commands/reply.h"
#include "core/http.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "dictation/capture/capture_start.h"
#include "dictation/dictation_services.h"
#include "dictation/dictation_state.h"
#include "host/shell.h"
#include "notes/store/text_notes.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kDictationRecordLog = "quelby_lib::dictation::session";
constexpr std::uint64_t kCountCap = std::numeric_limits<std::uint32_t>::max();

// Keeps counts within 32 bits: 4294967296 becomes 4294967295, while 12 stays 12.
std::uint64_t capped(std::uint64_t n) { return n > kCountCap ? kCountCap : n; }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Why History does not hold the dictation now; nothing when it does.
std::optional<std::string> save_to_history(const RecordSinks& sinks, const RecordOptions& options,
                                           const DictationOutcome& outcome) {
  // The returned phrase is a piece of a sentence, passed to paste_failed_message() for the notice,
  // so its wording is seen by the user.
  if (!options.save_history) return std::string("History is off, so it is not kept there");
  auto entry = dictation_history_entry(outcome, options.language, now_ms());
  entry.timestamp = fmt::format("{}", now_ms() / 1000);
  if (auto st = append_history_entry(sinks.config_dir, entry, options.history_limit); !st) {
    core::log::warn(kDictationRecordLog, "[Quelby] Failed to save transcription history: {}", st.error().message);
    return fmt::format("it could not be saved to History either ({})", st.error().message);
  }
  // Emitted only after the file was updated, so a listener that reloads the history finds the
  // entry there.
  if (sinks.emit) sinks.emit("transcription-history-updated", settings::history_entry_to_json(entry));
  return std::nullopt;
}

void tell_paste_failure(const RecordSinks& sinks, const DictationOutcome& outcome,
                        const std::optional<std::string>& not_in_history) {
  // Without a failed paste the history reason is dropped here; the save itself has already logged
  // its error.
  if (!outcome.paste_failure || !sinks.emit) return;
  const std::string message = paste_failed_message(*outcome.paste_failure, outcome.final_text, not_in_history);
  if (auto payload = commands::encode_string(message)) sinks.emit("transcription-error", *payload);
}

void save_note(const RecordSinks& sinks, const RecordOptions& options, const DictationOutcome& outcome) {
  // Independent of the history option: a dictation can become a note while History is off.
  if (!options.save_note) return;
  const notes::NotesFile file(sinks.config_dir / "notes.json");
  // The note takes the delivered text and carries the raw transcription beside it.
  auto note = notes::notes_save_text_as_note(file, options.notes_notebook, std::nullopt, std::nullopt,
                                             outcome.final_text, notes::NoteSource::Dictation, {"dictation"},
                                             outcome.raw_text);
  if (!note) core::log::error(kDictationRecordLog, "[Quelby] Failed to auto-save dictation note: {}", note.error().message);
}

core::Status post_observation(const account::CloudApi& cloud, const std::string& body, const std::string& secret) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = cloud.url(kObservationPath);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer " + secret);
  req.body = body;
  // Bounds the request, since record_dictation waits for it before it emits "transcription-done".
  req.timeout = std::chrono::seconds(10);
  auto r = cloud.client.send(req);
  if (!r) return core::fail(r.error());
  // A reply that arrived but reports no success counts as a failure too, so the caller has one
  // error path for both.
  if (!r->success()) return core::fail(core::ErrorKind::Http, fmt::format("observation POST returned {}", r->status));
  return core::ok();
}

void upload_observation(DictationState& dictation, const RecordSinks& sinks, const RecordOptions& options,
                        const DictationOutcome& outcome) {
  // Without a session id there is nothing to attach the counts to, so neither the snapshot nor the
  // network is touched.
  if (auto session_id = dictation.dictation_session_id.get()) {
    // The surrounding text is used only for its length: the body carries a character count, not
    // the text.
    const auto surrounding = surrounding_field_snapshot_resolve(dictation, sinks.snapshot_wait);
    const auto body = dictation_observation_json(outcome, options, *session_id, surrounding);
    const std::string& email = options.cloud_user_email;
    std::optional<std::string> secret;
    // All three conditions must hold before the secret is looked up. With telemetry off or no
    // email, `secret` stays empty and the test below skips the POST.
    if (options.telemetry && !email.empty() && sinks.secrets) secret = sinks.secrets->get(email);
    if (secret && !secret->empty() && sinks.cloud) {
      if (auto st = post_observation(*sinks.cloud, body, *secret); !st) {
        // Logged at debug level because the upload is optional to the dictation, and redacted
        // because the message may come from the HTTP layer.
        core::log::debug(kDictationRecordLog, "[dictation-telemetry] observation POST skipped/failed: {}",
                         core::redact_for_log(st.error().message));
      }
    }
  }
  // Every dictation ends its session id here, uploaded or not.
  dictation.dictation_session_id.set(std::nullopt);
}

}  // namespace

settings::HistoryEntry dictation_history_entry(const DictationOutcome& outcome, std::string_view language,
                                               std::int64_t id_ms) {
  settings::HistoryEntry e;
  // The id is in milliseconds and the timestamp in whole seconds: 1700000000123 gives the id
  // "1700000000123" and the timestamp "1700000000".
  e.id = fmt::format("{}", id_ms);
  e.timestamp = fmt::format("{}", id_ms / 1000);
  e.raw_text = outcome.raw_text;
  e.processed_text = outcome.final_text;
  // Judged by the text and not by whether a model ran: an enhancement that returns its input
  // unchanged is recorded with llm_used false and without a base text.
  const bool changed = outcome.final_text != outcome.formatted_text;
  if (changed) e.base_text = outcome.formatted_text;
  e.mode = "dictation";
  e.model_name = outcome.model_label;
  e.language = std::string(language);
  e.source_app = outcome.app_name;
  e.llm_used = changed;
  return e;
}

std::string dictation_observation_json(const DictationOutcome& outcome, const RecordOptions& options,
                                       std::string_view session_id,
                                       const std::optional<std::string>& surrounding_text) {
  // The ordered type keeps the keys in the order of insertion; the plain json type would sort them
  // by name. Moving a line below changes the body.
  nlohmann::ordered_json j;
  j["session_id"] = std::string(session_id);
  j["mode"] = outcome.source;
  j["language"] = options.language;
  j["avail_dictionary_terms"] = capped(options.dictionary_terms);
  j["avail_vocab_terms"] = capped(options.vocabulary_terms);
  // No snapshot and an empty one both count as 0.
  j["avail_surrounding_chars"] = capped(surrounding_text ? core::count_chars_and_words(*surrounding_text).chars : 0);
  j["avail_app_context"] = outcome.app_name.has_value();
  j["app_category"] = outcome.app_category;
  // Counted on the formatted text, the input of the enhancement, and not on the raw transcription.
  j["original_words"] = capped(core::count_chars_and_words(outcome.formatted_text).words);
  j["final_words"] = capped(core::count_chars_and_words(outcome.final_text).words);
  // True when both texts are equal apart from outer whitespace, which also covers a dictation that
  // was not enhanced.
  j["validator_rejected"] = core::text::trim(outcome.final_text) == core::text::trim(outcome.formatted_text);
  // One compact line. Invalid UTF-8 is replaced in the output; the default handler would throw
  // here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::Status append_history_entry(const std::filesystem::path& config_dir, const settings::HistoryEntry& entry,
                                  std::uint64_t limit) {
  return settings::history_store_update(config_dir, [&](std::vector<settings::HistoryEntry>& entries) {
    entries.push_back(entry);
    // New entries go to the back, so the oldest are at the front. With a limit of 100 and 102
    // entries the first 2 are erased; a limit of 0 empties the list, the new entry included.
    if (entries.size() > limit) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(limit));
    return core::ok();
  });
}

RecordSinks record_sinks(const host::AppHandle& app) {
  return RecordSinks{.config_dir = dictation_config_dir(app),
                     .cloud = app.state<account::CloudApi>(),
                     .secrets = app.state<account::CloudSecretStore>(),
                     .snapshot_wait = dictation_services(app)->snapshot_wait,
                     .emit = app_events(app)};
}

void record_dictation(DictationState& state, const RecordSinks& sinks, const RecordOptions& options,
                      const DictationOutcome& outcome) {
  // The save is an argument of the call, so it has finished before the notice is built. Its
  // returned reason tells the notice whether it may point to History.
  tell_paste_failure(sinks, outcome, save_to_history(sinks, options, outcome));
  save_note(sinks, options, outcome);
  upload_observation(state, sinks, options, outcome);
  // Comes last, after the upload has ended or timed out, and is sent also when the paste or a save
  // failed.
  if (auto payload = commands::encode_string(outcome.final_text); payload && sinks.emit) {
    sinks.emit("transcription-done", *payload);
  }
}

}  // namespace quelby::dictation
