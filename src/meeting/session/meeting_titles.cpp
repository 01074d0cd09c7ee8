#include "meeting/session/meeting_titles.h"

#include <nlohmann/json.hpp>

#include "commands/events.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "llm/feature_config.h"
#include "llm/llm_services.h"
#include "llm/providers.h"
#include "llm/tasks.h"
#include "meeting/record/meeting_history.h"
#include "notes/jobs/note_hook.h"
#include "notes/search/live_queries.h"
#include "notes/store/note_ops.h"
#include "settings/settings_state.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kTitlesLog = "quelby_lib::meeting::titles";

core::Error title_redacted(const core::Error& e) { return core::Error(e.kind, core::redact_for_log(e.message)); }

std::string title_transcript_text(const Meeting& m) {
  std::string out;
  if (!m.segments.empty()) {
    for (const auto& s : m.segments) {
      if (!out.empty()) out += ' ';
      out += s.text;
    }
    return out;
  }
  for (const auto& line : m.transcript_lines) {
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

// Cut to at most `limit` bytes without splitting a UTF-8 character.
std::string_view title_utf8_prefix(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// The language model's title, or nothing when it is not asked or fails.
std::optional<std::string> model_title(const MeetingTitleModel& model, std::string_view meeting_id,
                                       const std::string& transcript, const MeetingTitleOptions& options) {
  const auto& services = model.services;
  if (!model.enabled || !services || core::text::count_words(transcript) < 8) return std::nullopt;
  const llm::LlmFeatureConfig& config = model.config;
  std::string key = config.api_key;
  if (model.keyring) {
    key = llm::llm_resolve_api_key(*model.keyring, services->cloud_session.get(), model.cloud_user_email,
                                   config.provider, config.api_key);
  }
  const std::string provider = llm::llm_canonical_provider(config.provider);
  if (key.empty() && provider != "local_embedded") return std::nullopt;

  TitleStreamBuffer buffer(model.emit, std::string(meeting_id));
  const std::function<core::Result<std::string>(const std::string&)> ask = [&](const std::string& k) {
    return llm::llm_stream_meeting_title(services->client, buffer, transcript,
                                         {config.provider, k, config.model, config.base_url}, model.language);
  };
  core::Result<std::string> reply = [&] {
    if (provider != "cloud" || core::text::is_blank(model.cloud_user_email) || !services->cloud_session) return ask(key);
    llm::SessionRefresh refresh;
    refresh.session = services->cloud_session.get();
    refresh.account = model.cloud_user_email;
    refresh.app = model.app ? &*model.app : nullptr;
    refresh.wait = options.refresh_wait;
    refresh.poll = options.refresh_poll;
    return llm::cloud_llm_retry_after_refresh<std::string>(refresh, key, ask);
  }();
  if (!reply) {
    core::log::warn(kTitlesLog, "[meeting-title] LLM suggestion failed: {}", core::redact_for_log(reply.error().message));
    return std::nullopt;
  }
  if (core::text::is_blank(*reply)) return std::nullopt;
  return std::move(*reply);
}

}  // namespace

TitleStreamBuffer::TitleStreamBuffer(commands::EventEmit emit, std::string meeting_id)
    : emit_(std::move(emit)), meeting_id_(std::move(meeting_id)) {}

void TitleStreamBuffer::reset() {
  std::lock_guard lock(mu_);
  text_.clear();
}

void TitleStreamBuffer::append(std::string_view piece) {
  std::lock_guard lock(mu_);
  if (text_.size() >= kMeetingTitlePreviewLimit) return;
  text_ += title_utf8_prefix(piece, kMeetingTitlePreviewLimit - text_.size());
  emit_meeting_title_stream(emit_, meeting_id_, core::text::trim(text_));
}

void emit_meeting_title_stream(const commands::EventEmit& emit, std::string_view meeting_id, std::string_view partial) {
  nlohmann::ordered_json j;
  j["meeting_id"] = std::string(meeting_id);
  j["partial"] = std::string(partial);
  commands::emit_ordered_json(emit, kMeetingTitleStreamEvent, j);
}

MeetingTitleModel meeting_title_model(const host::AppHandle& app) {
  MeetingTitleModel model;
  model.emit = commands::app_emit(app);
  model.app = app;
  auto settings_state = app.state<settings::SettingsState>();
  if (!settings_state) return model;  // not enabled: the model is never asked
  settings::AppSettings s;
  {
    std::lock_guard lock(settings_state->mutex);
    s = settings::app_settings_clone(settings_state->value);
  }
  model.services = app.state<llm::LlmServices>();
  model.keyring = app.state<host::Keyring>();
  model.enabled = s.llm_enabled;
  model.config = llm::llm_config_from_settings(s);
  model.cloud_user_email = s.cloud_user_email;
  model.language =
      core::text::is_blank(s.meeting_language) ? s.language : std::string(core::text::trim(s.meeting_language));
  return model;
}

core::Result<TitleSuggestion> meeting_store_suggested_title(const MeetingStore& store, std::string_view meeting_id,
                                                            std::string title, std::string source) {
  auto saved = store.update(meeting_id, [&](Meeting& m) {
    m.suggested_title = title;
    m.suggested_title_source = source;
    return true;
  });
  if (!saved) return core::fail(title_redacted(saved.error()));
  return TitleSuggestion{std::move(title), std::move(source)};
}

core::Result<TitleSuggestion> suggest_meeting_title_llm(const MeetingTitleModel& model, const MeetingStore& store,
                                                        std::string_view meeting_id, const MeetingTitleOptions& options) {
  auto loaded = store.load(meeting_id);
  if (!loaded) return core::fail(title_redacted(loaded.error()));
  const Meeting& m = *loaded;
  if (m.suggested_title && m.suggested_title_source && !core::text::is_blank(*m.suggested_title))
    return TitleSuggestion{std::string(core::text::trim(*m.suggested_title)), *m.suggested_title_source};
  if (m.calendar_event_summary && !core::text::is_blank(*m.calendar_event_summary))
    return meeting_store_suggested_title(store, meeting_id, std::string(core::text::trim(*m.calendar_event_summary)),
                                         "calendar");
  if (auto title = model_title(model, meeting_id, title_transcript_text(m), options))
    return meeting_store_suggested_title(store, meeting_id, std::move(*title), "llm");
  return TitleSuggestion{m.title, "fallback"};
}

MeetingNameSource meeting_name_source_from_text(std::string_view source) {
  if (source == "llm") return MeetingNameSource::Llm;
  if (source == "user") return MeetingNameSource::User;
  if (source == "calendar") return MeetingNameSource::Calendar;
  return MeetingNameSource::Auto;
}

core::Result<Meeting> meeting_apply_title(const MeetingStore& store, std::string_view meeting_id, std::string_view title,
                                          MeetingNameSource name_source, const MeetingNoteOptions& options) {
  const std::string trimmed(core::text::trim(title));
  if (trimmed.empty()) return core::fail(core::ErrorKind::Invalid, std::string(kMeetingTitleEmptyMessage));
  std::string old_title;
  auto saved = store.update(meeting_id, [&](Meeting& m) {
    old_title = m.title;
    m.title = trimmed;
    m.name_source = name_source;
    return true;
  });
  if (!saved) return saved;
  if (!saved->canonical_note_id || saved->note_title_user_edited) return saved;
  const auto note = notes::notes_get_live_note(options.notes, *saved->canonical_note_id);
  if (!note || note->title == trimmed) return saved;
  if (note->title == old_title) {
    auto updated = notes::notes_update_note(options.notes, note->id, trimmed, std::nullopt, std::nullopt,
                                            notes::RevisionSource::user_edit());
    if (!updated) {
      // The meeting is saved with its new title; only the note stays behind.
      core::log::warn(kTitlesLog, "[meeting-title] note retitle failed for '{}': {}", saved->id,
                      core::redact_for_log(updated.error().message));
    } else if (options.index) {
      notes::notes_index_note(*options.index, *updated);
    }
    return saved;
  }
  // The user gave the note a title of their own: it no longer follows.
  auto marked = store.update(meeting_id, [](Meeting& m) {
    m.note_title_user_edited = true;
    return true;
  });
  if (marked) return marked;
  return saved;
}

}  // namespace quelby::meeting
