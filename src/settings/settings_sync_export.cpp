/*
 * Reduces the settings record to the values that settings synchronisation may carry. A record is
 * first converted to its JSON value form, which holds the secrets too, and that object is then
 * filtered through one fixed list of names. The filter also works alone on an object already in
 * that form, so both ways give the same selection. Because the list names what goes through, a new
 * record field is left out until its name is added.
 */
#include "settings/settings_sync_export.h"

#include "settings/settings_writer.h"

namespace quelby::settings {

// The names have to equal the record's field names, which the value form uses as member names; a
// misspelt one raises no error, its key is just missing from the result. kSettingsSyncKeyCount has
// to follow each change here: too many names for it do not compile, too few leave empty names at
// the end.
const std::array<std::string_view, kSettingsSyncKeyCount> settings_sync_keys = {
    "whisper_model", "whisper_energy_gate", "whisper_initial_prompt", "stt_backend", "parakeet_model", "language",
    "ui_language", "meeting_language", "cloud_stt_enabled", "llm_enabled", "llm_inference_mode", "llm_provider",
    "llm_mode", "llm_custom_prompt", "llm_model", "llm_base_url", "local_llm_base_url", "notes_prompt_presets",
    "notes_llm_inference_mode", "notes_llm_provider", "notes_llm_model", "notes_llm_base_url",
    "notes_llm_native_tools", "agent_enabled", "agent_name", "agent_llm_inference_mode", "agent_llm_provider",
    "agent_llm_model", "agent_llm_base_url", "agent_transcription_provider", "meeting_transcription_provider",
    "meeting_diarization_enabled", "meeting_save_audio", "meeting_expected_speakers", "meeting_aec_enabled",
    "meeting_aec_live_enabled", "meeting_vad_gate_enabled", "meeting_silero_vad_enabled",
    "meeting_speaker_labeling_enabled", "meeting_llm_provider", "meeting_llm_model", "meeting_llm_inference_mode",
    "meeting_llm_base_url", "meeting_stt_mode", "meeting_live_preview", "meeting_auto_detect",
    "default_meeting_mode", "default_meeting_processing_pref", "remember_last_meeting_mode",
    "meeting_separate_track_processing", "meeting_record_keep_audio_days", "meeting_ai_provider",
    "smart_formatting_enabled", "smart_formatting_messenger_strip_period", "smart_formatting_named_punctuation",
    "smart_formatting_list_detection", "smart_formatting_backtrack", "smart_formatting_paragraphs",
    "auto_learn_dictionary", "learn_from_corrections", "correction_window_secs", "surrounding_field_enabled",
    "surrounding_field_max_chars", "surrounding_field_hint_enabled", "dictation_incremental_paste",
    "instruction_preview_enabled", "context_aware", "app_profiles", "auto_stop_enabled", "auto_stop_silence_ms",
    "dictation_auto_stop_silence_ms", "command_auto_stop_silence_ms", "instruction_auto_stop_silence_ms",
    "agent_auto_stop_silence_ms", "show_overlay", "overlay_auto_hide", "overlay_start_position",
    "overlay_tips_enabled", "overlay_tips_sound", "notify_reminders_overlay", "theme", "auto_paste",
    "focus_aware_paste", "paste_shortcut_override", "inject_delay_ms", "media_pause_on_record",
    "notify_transcription_done", "notify_meeting_detected", "notify_sync_errors", "notify_update_available",
    "notifications_inbox_enabled", "notes_enabled", "plans_enabled", "notes_auto_save", "notes_default_notebook",
    "notes_auto_save_dictation", "notes_markdown_mirror_enabled", "gamification_enabled", "voice_profile_enabled",
    "save_history", "history_limit", "data_retention_enabled", "data_retention_days", "audio_retention_days",
    "cuda_auto_unload_minutes", "dictation_telemetry_mode", "dictation_telemetry_sample_rate",
};

nlohmann::json settings_sync_export(const AppSettings& settings) {
  auto value = app_settings_to_value(settings);
  // The error is dropped, so a caller sees a failed conversion only as an object without keys.
  if (!value) return nlohmann::json::object();
  return settings_sync_subset(*value);
}

nlohmann::json settings_sync_subset(const nlohmann::json& object) {
  nlohmann::json out = nlohmann::json::object();
  if (!object.is_object()) return out;
  for (std::string_view key : settings_sync_keys) {
    // A key the object lacks stays absent and is not added as null, while a null that is there is
    // copied: {"theme": null, "x": 1} gives {"theme": null}.
    if (auto it = object.find(key); it != object.end()) out[std::string(key)] = *it;
  }
  return out;
}

}  // namespace quelby::settings
