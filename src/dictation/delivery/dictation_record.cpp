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

constexpr std::string_view kTarget = "quelby_lib::dictation::session";
constexpr std::uint64_t kCountCap = std::numeric_limits<std::uint32_t>::max();

std::uint64_t capped(std::uint64_t n) { return n > kCountCap ? kCountCap : n; }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void save_to_history(const host::AppHandle& app, const settings::AppSettings& settings,
                     const DictationOutcome& outcome) {
  if (!settings.save_history) return;
  auto entry = dictation_history_entry(outcome, settings, now_ms());
  entry.timestamp = fmt::format("{}", now_ms() / 1000);
  if (auto st = append_history_entry(dictation_config_dir(app), entry, settings.history_limit); !st) {
    core::log::warn(kTarget, "[Quelby] Failed to save transcription history: {}", st.error().message);
    return;
  }
  (void)app.emit("transcription-history-updated", settings::history_entry_to_json(entry));
}

void save_note(const host::AppHandle& app, const settings::AppSettings& settings, const DictationOutcome& outcome) {
  if (!settings.notes_enabled || !(settings.notes_auto_save || settings.notes_auto_save_dictation)) return;
  const notes::NotesFile file(dictation_config_dir(app) / "notes.json");
  auto note = notes::notes_save_text_as_note(file, settings.notes_default_notebook, std::nullopt, std::nullopt,
                                             outcome.final_text, notes::NoteSource::Dictation, {"dictation"},
                                             outcome.raw_text);
  if (!note) core::log::error(kTarget, "[Quelby] Failed to auto-save dictation note: {}", note.error().message);
}

core::Status post_observation(const account::CloudApi& cloud, const std::string& body, const std::string& secret) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = cloud.url(kObservationPath);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer " + secret);
  req.body = body;
  req.timeout = std::chrono::seconds(10);
  auto r = cloud.client.send(req);
  if (!r) return core::fail(r.error());
  if (!r->success()) return core::fail(core::ErrorKind::Http, fmt::format("observation POST returned {}", r->status));
  return core::ok();
}

void upload_observation(const host::AppHandle& app, const settings::AppSettings& settings,
                        const DictationOutcome& outcome) {
  const auto dictation = app.state<DictationState>();
  if (!dictation) return;
  if (auto session_id = dictation->dictation_session_id.get()) {
    const auto surrounding = surrounding_field_snapshot_resolve(app);
    const auto body = dictation_observation_json(outcome, settings, *session_id, surrounding);
    const std::string email(core::text::trim(settings.cloud_user_email));
    const auto cloud = app.state<account::CloudApi>();
    const auto secrets = app.state<account::CloudSecretStore>();
    std::optional<std::string> secret;
    if (settings.dictation_telemetry_mode != "off" && !email.empty() && secrets) secret = secrets->get(email);
    if (secret && !secret->empty() && cloud) {
      if (auto st = post_observation(*cloud, body, *secret); !st) {
        core::log::debug(kTarget, "[dictation-telemetry] observation POST skipped/failed: {}",
                         core::redact_for_log(st.error().message));
      }
    }
  }
  // Every dictation ends its session id here, uploaded or not.
  dictation->dictation_session_id.set(std::nullopt);
}

}  // namespace

settings::HistoryEntry dictation_history_entry(const DictationOutcome& outcome, const settings::AppSettings& settings,
                                               std::int64_t id_ms) {
  settings::HistoryEntry e;
  e.id = fmt::format("{}", id_ms);
  e.timestamp = fmt::format("{}", id_ms / 1000);
  e.raw_text = outcome.raw_text;
  e.processed_text = outcome.final_text;
  const bool changed = outcome.final_text != outcome.formatted_text;
  if (changed) e.base_text = outcome.formatted_text;
  e.mode = "dictation";
  e.model_name = outcome.model_label;
  e.language = settings.language;
  e.source_app = outcome.app_name;
  e.llm_used = changed;
  return e;
}

std::string dictation_observation_json(const DictationOutcome& outcome, const settings::AppSettings& settings,
                                       std::string_view session_id,
                                       const std::optional<std::string>& surrounding_text) {
  nlohmann::ordered_json j;
  j["session_id"] = std::string(session_id);
  j["mode"] = outcome.source;
  j["language"] = settings.language;
  j["avail_dictionary_terms"] = capped(settings.custom_dictionary.size());
  j["avail_vocab_terms"] = capped(settings.user_vocabulary.size());
  j["avail_surrounding_chars"] = capped(surrounding_text ? core::count_chars_and_words(*surrounding_text).chars : 0);
  j["avail_app_context"] = outcome.app_name.has_value();
  j["app_category"] = outcome.app_category;
  j["original_words"] = capped(core::count_chars_and_words(outcome.formatted_text).words);
  j["final_words"] = capped(core::count_chars_and_words(outcome.final_text).words);
  j["validator_rejected"] = core::text::trim(outcome.final_text) == core::text::trim(outcome.formatted_text);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::Status append_history_entry(const std::filesystem::path& config_dir, const settings::HistoryEntry& entry,
                                  std::uint64_t limit) {
  return settings::history_store_update(config_dir, [&](std::vector<settings::HistoryEntry>& entries) {
    entries.push_back(entry);
    if (entries.size() > limit) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(limit));
    return core::ok();
  });
}

void record_dictation(const host::AppHandle& app, const settings::AppSettings& settings,
                      const DictationOutcome& outcome) {
  save_to_history(app, settings, outcome);
  save_note(app, settings, outcome);
  upload_observation(app, settings, outcome);
  if (auto payload = commands::encode_string(outcome.final_text)) (void)app.emit("transcription-done", *payload);
}

}  // namespace quelby::dictation
