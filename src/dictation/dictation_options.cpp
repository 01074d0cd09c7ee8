#include "dictation/dictation_options.h"

#include "core/text.h"
#include "host/shell.h"
#include "settings/app_settings.h"

namespace quelby::dictation {

EventSink app_events(const host::AppHandle& app) {
  return [app](std::string_view name, std::string_view payload) { (void)app.emit(name, payload); };
}

DictationOptions dictation_options_from_settings(const settings::AppSettings& s) {
  DictationOptions o;
  o.auto_stop.enabled = s.auto_stop_enabled;
  o.auto_stop.silence_ms = s.auto_stop_silence_ms;
  o.auto_stop.hotkey_mode = s.hotkey_mode;
  o.transcription.stt_backend = s.stt_backend;
  o.transcription.energy_gate = s.whisper_energy_gate;
  o.transcription.agent_provider = s.agent_transcription_provider;
  o.decode = stt_local::decode_options_from_settings(s);
  o.cloud.cloud_stt_enabled = s.cloud_stt_enabled;
  o.cloud.cloud_user_email = s.cloud_user_email;
  o.cloud.language = s.language;
  o.record.save_history = s.save_history;
  o.record.history_limit = s.history_limit;
  o.record.language = s.language;
  o.record.save_note = s.notes_enabled && (s.notes_auto_save || s.notes_auto_save_dictation);
  o.record.notes_notebook = s.notes_default_notebook;
  o.record.dictionary_terms = s.custom_dictionary.size();
  o.record.vocabulary_terms = s.user_vocabulary.size();
  o.record.cloud_user_email = std::string(core::text::trim(s.cloud_user_email));
  o.record.telemetry = s.dictation_telemetry_mode != "off";
  o.mode.context_aware = s.context_aware;
  o.mode.llm_enabled = s.llm_enabled;
  o.mode.llm_mode = s.llm_mode;
  o.mode.llm_custom_prompt = s.llm_custom_prompt;
  o.mode.app_profiles = s.app_profiles;
  o.enhancement.llm_enabled = s.llm_enabled;
  o.enhancement.llm = llm::llm_config_from_settings(s);
  o.enhancement.local_llm_base_url = s.local_llm_base_url;
  o.enhancement.cloud_user_email = s.cloud_user_email;
  o.enhancement.language = s.language;
  o.enhancement.incremental_paste = s.dictation_incremental_paste;
  o.enhancement.telemetry_mode = s.dictation_telemetry_mode;
  o.enhancement.telemetry_sample_rate = s.dictation_telemetry_sample_rate;
  o.statistics.gamification = s.gamification_enabled;
  o.statistics.voice_profile = s.voice_profile_enabled;
  o.statistics.notify_done = s.notify_transcription_done;
  o.statistics.auto_paste = s.auto_paste;
  o.launch.allowlist = s.voice_launch_allowlist;
  o.launch.any_installed = s.voice_launch_any_installed;
  o.launch.spotify_client_id = s.spotify_client_id;
  o.launch.spotify_client_secret = s.spotify_client_secret;
  o.microphone.device = s.mic_device;
  o.microphone.media_pause = s.media_pause_on_record;
  o.paste.auto_paste = s.auto_paste;
  o.paste.focus_aware_paste = s.focus_aware_paste;
  o.paste.paste_shortcut_override = s.paste_shortcut_override;
  o.text = text::text_options_from_settings(s);
  return o;
}

}  // namespace quelby::dictation
