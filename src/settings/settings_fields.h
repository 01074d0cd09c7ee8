/*
 * Ties each settings field to a kind, and each kind to the C++ type that stores it and to the
 * words a reader uses when a value does not fit. A consumer passes two macros of its own to
 * QUELBY_SETTINGS_FIELDS and gets one expansion per row, so the table itself holds no data and has
 * no state to lock. The kind named in a row is the link: FieldType turns it into a member type,
 * and the two naming functions turn it into message text. Row order matters too, because the
 * settings code addresses fields by index.
 */
#pragma once
// The one declarative list of the settings record's fields, in field order.
// The record, its defaults, the key matcher, the writers and the readers are
// all generated from it, so a field is added or changed in this list only.
//
//   F(key, Kind, new_value, Flag)                 missing key = new value
//   FM(key, Kind, new_value, missing_value, Flag) missing key differs
//
// Kind is a FieldKind (below); Flag is Plain, Secret (a credential, written
// empty into settings.json) or Nullable (may hold no value, read from null).
// A consumer that ignores missing values defines FM(k, K, v, m, f) as
// F(k, K, v, f).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_lists.h"

namespace quelby::settings {

// Rows name a kind without its scope, so a consumer macro has to write FieldKind::K itself. A new
// kind needs a FieldKindType specialisation, or the first use of its FieldType fails to compile.
// The two naming functions below need a look as well: both switches have a default, so a forgotten
// kind compiles and gets the default's answer.
enum class FieldKind : std::uint8_t {
  Bool,
  // The width bounds what a field can hold: meeting_expected_speakers stops at 255 as U8, and
  // mcp_port stops at 65535 as U16, which is why the save check on the port only has to rule out
  // 0.
  U8,
  U16,
  U32,
  // Used where 32 bits could run out: a millisecond total such as lifetime_speaking_ms would wrap
  // after about 49.7 days.
  U64,
  // Signed because parakeet_gpu_device starts at -1, which an unsigned kind could not hold.
  I32,
  // Keeps "no value" apart from 0: overlay_pos_x and overlay_pos_y start without a value, and 0
  // remains usable as a position. Rows of this kind carry the Nullable flag.
  OptI32,
  F32,
  // Also carries hotkeys and fixed choices such as stt_backend. The kind accepts any text; whether
  // a back end or provider name is a known one is decided later, in settings_validate_values.
  Str,
  // From here on the kinds are lists. field_kind_expected answers for them from its default, and
  // each has a case of its own in field_kind_element_expected.
  StrList,
  U32List,
  U64List,
  DictList,
  SuggestionList,
  PresetList,
  ProfileList,
  LaunchList,
  SnippetList,
};

// A field has exactly one flag, so it cannot be both Secret and Nullable. Secret belongs on Str
// rows only: the code that blanks secrets for the front end and restores unsent ones acts on
// std::string values and passes over other types, so a secret of another kind would be sent out as
// it is.
enum class FieldFlag : std::uint8_t { Plain, Secret, Nullable };

// Declared without a body on purpose of the lookup: a kind with no specialisation has no `type`
// and stops the build instead of falling back to some default. No two scalar kinds share a type,
// which lets field visitors tell them apart with std::is_same_v alone.
template <FieldKind K> struct FieldKindType;
template <> struct FieldKindType<FieldKind::Bool> { using type = bool; };
// std::uint8_t is a character type on common platforms: written to a std::ostream, the value 7
// comes out as a control character, so convert it to a wider integer first.
template <> struct FieldKindType<FieldKind::U8> { using type = std::uint8_t; };
template <> struct FieldKindType<FieldKind::U16> { using type = std::uint16_t; };
template <> struct FieldKindType<FieldKind::U32> { using type = std::uint32_t; };
template <> struct FieldKindType<FieldKind::U64> { using type = std::uint64_t; };
template <> struct FieldKindType<FieldKind::I32> { using type = std::int32_t; };
// An empty optional is not equal to one holding 0, so going from no position to position 0 counts
// as a change when records are compared.
template <> struct FieldKindType<FieldKind::OptI32> { using type = std::optional<std::int32_t>; };
// 0.008 has no exact binary form, and the nearest float differs from the nearest double. Compare
// such a field with 0.008f, as the list writes it; a test against plain 0.008 would fail.
template <> struct FieldKindType<FieldKind::F32> { using type = float; };
// The only kind stored as std::string. A visitor that tests for that type therefore reaches every
// Str field and no other.
template <> struct FieldKindType<FieldKind::Str> { using type = std::string; };
// Vectors compare element by element in order, so merely reordering a list makes the field count
// as changed. Copying a field replaces the whole list; entries are not merged.
template <> struct FieldKindType<FieldKind::StrList> { using type = std::vector<std::string>; };
template <> struct FieldKindType<FieldKind::U32List> { using type = std::vector<std::uint32_t>; };
template <> struct FieldKindType<FieldKind::U64List> { using type = std::vector<std::uint64_t>; };
// Element structs need operator==: the field comparison in the save code is compiled for every
// field type and uses == on the vectors, so a struct without it breaks the build there.
template <> struct FieldKindType<FieldKind::DictList> { using type = std::vector<DictionaryEntry>; };
template <> struct FieldKindType<FieldKind::SuggestionList> { using type = std::vector<WordSuggestion>; };
template <> struct FieldKindType<FieldKind::PresetList> { using type = std::vector<NotesPromptPreset>; };
template <> struct FieldKindType<FieldKind::ProfileList> { using type = std::vector<AppProfile>; };
template <> struct FieldKindType<FieldKind::LaunchList> { using type = std::vector<VoiceLaunchEntry>; };
template <> struct FieldKindType<FieldKind::SnippetList> { using type = std::vector<Snippet>; };

// Example: the mcp_port row has kind U16, so its member is a std::uint16_t that starts at 7890.
// Many list rows give {} as their value, which works as an initialiser for a member of this type
// but not as an operand or with `auto`.
template <FieldKind K>
using FieldType = typename FieldKindType<K>::type;

// The name a reader message gives as "expected ..." for a value of the field
// itself (an optional integer expects the integer; null is taken before).
constexpr std::string_view field_kind_expected(FieldKind k) {
  // The texts are literals, so the returned views stay valid for the whole run. Articles are part
  // of the text where needed, as callers put it straight after "expected ".
  switch (k) {
    case FieldKind::Bool: return "a boolean";
    case FieldKind::U8: return "u8";
    case FieldKind::U16: return "u16";
    case FieldKind::U32: return "u32";
    case FieldKind::U64: return "u64";
    case FieldKind::I32:
    // Shares the I32 answer, so a wrong value for overlay_pos_x is reported as "expected i32" with
    // no hint that null is allowed.
    case FieldKind::OptI32: return "i32";
    case FieldKind::F32: return "f32";
    case FieldKind::Str: return "a string";
    // Right for the list kinds, which are all that reach it now. A scalar kind added without a
    // case would also be described as a sequence.
    default: return "a sequence";
  }
}

// For list kinds: the expected name of one element ("a string", "u32",
// "struct DictionaryEntry", ...); empty for scalar kinds.
constexpr std::string_view field_kind_element_expected(FieldKind k) {
  // Used together with field_kind_expected: for custom_dictionary, a value that is no list at all
  // is described by "a sequence", and a wrong entry inside the list by "struct DictionaryEntry".
  switch (k) {
    case FieldKind::StrList: return "a string";
    case FieldKind::U32List: return "u32";
    case FieldKind::U64List: return "u64";
    // The struct names in these texts are typed by hand. Renaming a struct changes the
    // specialisation above but not the message, and the compiler cannot notice the difference.
    case FieldKind::DictList: return "struct DictionaryEntry";
    case FieldKind::SuggestionList: return "struct WordSuggestion";
    case FieldKind::PresetList: return "struct NotesPromptPreset";
    case FieldKind::ProfileList: return "struct AppProfile";
    case FieldKind::LaunchList: return "struct VoiceLaunchEntry";
    case FieldKind::SnippetList: return "struct Snippet";
    // A list kind left out of the switch would land here and look like a scalar to a caller that
    // tests for an empty name.
    default: return {};
  }
}

// clang-format off
#define QUELBY_SETTINGS_FIELDS(F, FM) \
  F(hotkey, Str, "Right Ctrl", Plain) \
  F(whisper_model, Str, "base", Plain) \
  F(whisper_energy_gate, F32, 0.008f, Plain) \
  F(whisper_initial_prompt, Str, "", Plain) \
  F(stt_backend, Str, "cloud", Plain) \
  F(parakeet_model, Str, "parakeet-tdt-0.6b-v3", Plain) \
  F(parakeet_gpu_device, I32, -1, Plain) \
  F(language, Str, "en", Plain) \
  F(ui_language, Str, "en", Plain) \
  F(meeting_language, Str, "", Plain) \
  F(mic_device, Str, "default", Plain) \
  F(filler_words, StrList, default_filler_words(), Plain) \
  F(custom_dictionary, DictList, {}, Plain) \
  F(user_vocabulary, StrList, {}, Plain) \
  F(word_suggestions, SuggestionList, {}, Plain) \
  F(dismissed_suggestions, StrList, {}, Plain) \
  F(inject_method, Str, "clipboard", Plain) \
  F(auto_paste, Bool, true, Plain) \
  F(focus_aware_paste, Bool, true, Plain) \
  F(paste_shortcut_override, Str, "auto", Plain) \
  F(show_overlay, Bool, true, Plain) \
  F(overlay_pos_x, OptI32, std::nullopt, Nullable) \
  F(overlay_pos_y, OptI32, std::nullopt, Nullable) \
  F(overlay_auto_hide, Bool, false, Plain) \
  F(overlay_start_position, Str, "center", Plain) \
  F(save_history, Bool, true, Plain) \
  F(history_limit, U64, 50, Plain) \
  FM(keyboard_layout, Str, "auto", "", Plain) \
  FM(inject_delay_ms, U64, 150, 0, Plain) \
  F(llm_enabled, Bool, true, Plain) \
  F(llm_inference_mode, Str, "cloud", Plain) \
  F(llm_provider, Str, "cloud", Plain) \
  F(llm_api_key, Str, "", Secret) \
  F(llm_mode, Str, "smart", Plain) \
  F(llm_custom_prompt, Str, "", Plain) \
  F(notes_prompt_presets, PresetList, default_notes_prompt_presets(), Plain) \
  F(llm_model, Str, "llama-3.3-70b-versatile", Plain) \
  F(command_hotkey, Str, "Alt+X", Plain) \
  F(command_hotkey_enabled, Bool, false, Plain) \
  F(advanced_command_actions, Bool, false, Plain) \
  F(context_aware, Bool, false, Plain) \
  F(app_profiles, ProfileList, default_app_profiles(), Plain) \
  F(auto_stop_enabled, Bool, true, Plain) \
  F(auto_stop_silence_ms, U64, 1200, Plain) \
  F(dictation_auto_stop_silence_ms, U64, 1200, Plain) \
  F(command_auto_stop_silence_ms, U64, 1500, Plain) \
  F(instruction_auto_stop_silence_ms, U64, 1200, Plain) \
  F(agent_auto_stop_silence_ms, U64, 2000, Plain) \
  F(ai_instruction_hotkey, Str, "Alt+W", Plain) \
  F(ai_instruction_hotkey_enabled, Bool, true, Plain) \
  F(scratchpad_enabled, Bool, true, Plain) \
  F(scratchpad_hotkey, Str, "", Plain) \
  F(scratchpad_auto_open_in_meeting, Bool, false, Plain) \
  F(meeting_scratchpad_auto_mute, Bool, true, Plain) \
  F(media_pause_on_record, Bool, true, Plain) \
  F(llm_base_url, Str, "", Plain) \
  F(local_llm_base_url, Str, "http://127.0.0.1:8080/v1", Plain) \
  F(agent_enabled, Bool, false, Plain) \
  F(agent_name, Str, "Alex", Plain) \
  F(agent_hotkey, Str, "Alt+J", Plain) \
  F(agent_hotkey_enabled, Bool, false, Plain) \
  F(agent_llm_inference_mode, Str, "", Plain) \
  F(agent_llm_provider, Str, "", Plain) \
  F(agent_llm_model, Str, "", Plain) \
  F(agent_llm_base_url, Str, "", Plain) \
  F(meeting_hotkey, Str, "Ctrl+Shift+4", Plain) \
  F(meeting_hotkey_enabled, Bool, true, Plain) \
  F(meeting_auto_detect, Bool, true, Plain) \
  F(meeting_transcription_provider, Str, "cloud", Plain) \
  F(meeting_diarization_enabled, Bool, true, Plain) \
  F(meeting_save_audio, Bool, true, Plain) \
  F(meeting_expected_speakers, U8, 0, Plain) \
  F(meeting_auto_label_1on1, Bool, true, Plain) \
  F(meeting_aec_enabled, Bool, true, Plain) \
  F(meeting_aec_live_enabled, Bool, true, Plain) \
  F(meeting_vad_gate_enabled, Bool, true, Plain) \
  F(meeting_silero_vad_enabled, Bool, true, Plain) \
  F(meeting_system_audio_method, Str, "endpoint", Plain) \
  F(meeting_speaker_labeling_enabled, Bool, true, Plain) \
  F(meeting_llm_provider, Str, "", Plain) \
  F(meeting_llm_model, Str, "", Plain) \
  F(meeting_llm_inference_mode, Str, "", Plain) \
  F(meeting_llm_base_url, Str, "", Plain) \
  F(meeting_stt_mode, Str, "streaming", Plain) \
  F(meeting_live_preview, Bool, true, Plain) \
  F(agent_transcription_provider, Str, "cloud", Plain) \
  F(surrounding_field_enabled, Bool, true, Plain) \
  F(surrounding_field_max_chars, U32, 512, Plain) \
  F(learn_from_corrections, Bool, true, Plain) \
  F(correction_window_secs, U32, 30, Plain) \
  F(surrounding_field_hint_enabled, Bool, true, Plain) \
  F(surrounding_field_hint_dismissed_apps, StrList, {}, Plain) \
  F(auto_learn_dictionary, Bool, false, Plain) \
  F(mic_dsp_sinc_enabled, Bool, false, Plain) \
  F(mic_dsp_enabled, Bool, false, Plain) \
  F(mic_hpf_enabled, Bool, false, Plain) \
  F(mic_rnnoise_enabled, Bool, false, Plain) \
  F(mic_loudness_normalize_enabled, Bool, false, Plain) \
  F(instruction_preview_enabled, Bool, true, Plain) \
  F(notes_enabled, Bool, true, Plain) \
  F(plans_enabled, Bool, true, Plain) \
  F(notes_auto_save, Bool, false, Plain) \
  F(notes_default_notebook, Str, "default", Plain) \
  F(notes_llm_inference_mode, Str, "", Plain) \
  F(notes_llm_provider, Str, "", Plain) \
  F(notes_llm_api_key, Str, "", Secret) \
  F(notes_llm_model, Str, "", Plain) \
  F(notes_llm_base_url, Str, "", Plain) \
  F(notes_llm_native_tools, Bool, true, Plain) \
  F(mcp_enabled, Bool, false, Plain) \
  F(mcp_port, U16, 7890, Plain) \
  F(mcp_auth_token_enabled, Bool, false, Plain) \
  F(mcp_auth_token, Str, "", Secret) \
  F(mcp_notes_read_enabled, Bool, true, Plain) \
  F(mcp_notes_write_enabled, Bool, false, Plain) \
  F(mcp_calendar_enabled, Bool, true, Plain) \
  F(cloud_user_email, Str, "", Plain) \
  F(cloud_stt_enabled, Bool, false, Plain) \
  F(hotkey_mode, Str, "hold", Plain) \
  F(log_level, Str, "info", Plain) \
  F(log_to_file, Bool, true, Plain) \
  F(onboarding_completed_at, Str, "", Plain) \
  F(onboarding_in_progress, Bool, false, Plain) \
  F(onboarding_step_id, Str, "", Plain) \
  F(notes_auto_save_dictation, Bool, false, Plain) \
  F(data_retention_enabled, Bool, false, Plain) \
  F(data_retention_days, U32, 30, Plain) \
  F(dictation_telemetry_mode, Str, "standard", Plain) \
  F(dictation_telemetry_sample_rate, U32, 1, Plain) \
  F(dictation_incremental_paste, Bool, false, Plain) \
  F(google_calendar_enabled, Bool, false, Plain) \
  F(google_calendar_client_id, Str, "", Plain) \
  F(google_calendar_client_secret, Str, "", Secret) \
  F(google_calendar_sync_interval, U64, 120, Plain) \
  F(notes_sync_enabled, Bool, false, Plain) \
  F(notes_last_sync_at, Str, "", Plain) \
  F(notes_auto_sync_enabled, Bool, true, Plain) \
  F(notes_auto_sync_interval_secs, U32, 1800, Plain) \
  F(notes_reminders_enabled, Bool, true, Plain) \
  F(deadline_lead_times, U32List, {}, Plain) \
  F(calendar_export_enabled, Bool, true, Plain) \
  F(notify_transcription_done, Bool, false, Plain) \
  F(notify_meeting_detected, Bool, true, Plain) \
  F(notify_sync_errors, Bool, true, Plain) \
  F(notify_update_available, Bool, true, Plain) \
  F(notifications_inbox_enabled, Bool, true, Plain) \
  F(overlay_tips_enabled, Bool, true, Plain) \
  F(overlay_tips_sound, Bool, true, Plain) \
  F(notify_reminders_overlay, Bool, true, Plain) \
  F(profile_display_name, Str, "", Plain) \
  F(profile_avatar, Str, "initials", Plain) \
  F(profile_role, Str, "", Plain) \
  F(profile_use_cases, StrList, {}, Plain) \
  F(onboarding_wpm, F32, 0.0f, Plain) \
  F(transcription_sync_enabled, Bool, false, Plain) \
  F(transcriptions_last_sync_at, Str, "", Plain) \
  F(agent_conversations_sync_enabled, Bool, false, Plain) \
  F(agent_conversations_last_sync_at, Str, "", Plain) \
  F(dictionary_sync_enabled, Bool, true, Plain) \
  F(dictionary_last_sync_at, Str, "", Plain) \
  F(dictionary_auto_sync_enabled, Bool, true, Plain) \
  F(dictionary_auto_sync_interval_secs, U32, 1800, Plain) \
  F(meeting_sync_enabled, Bool, true, Plain) \
  F(meeting_last_sync_at, Str, "", Plain) \
  F(meeting_auto_sync_enabled, Bool, true, Plain) \
  F(meeting_auto_sync_interval_secs, U32, 1800, Plain) \
  F(notes_markdown_mirror_enabled, Bool, false, Plain) \
  F(notes_markdown_mirror_dir, Str, "", Plain) \
  F(notes_markdown_last_mirror_at, Str, "", Plain) \
  F(audio_retention_days, U32, 30, Plain) \
  F(vscode_paste_fix_acknowledged, Bool, false, Plain) \
  F(default_meeting_mode, Str, "live_realtime", Plain) \
  F(default_meeting_processing_pref, Str, "ask", Plain) \
  F(remember_last_meeting_mode, Bool, true, Plain) \
  F(meeting_record_keep_audio_days, U32, 30, Plain) \
  F(meeting_separate_track_processing, Bool, true, Plain) \
  F(meeting_ai_provider, Str, "", Plain) \
  F(speaker_model_prompt_done, Bool, false, Plain) \
  F(auth_migration_v2_completed, Bool, false, Plain) \
  F(launch_on_startup, Bool, false, Plain) \
  F(cuda_auto_unload_minutes, U32, 0, Plain) \
  F(voice_launch_allowlist, LaunchList, {}, Plain) \
  F(voice_launch_any_installed, Bool, true, Plain) \
  F(spotify_client_id, Str, "", Plain) \
  F(spotify_client_secret, Str, "", Secret) \
  F(smart_formatting_enabled, Bool, true, Plain) \
  F(smart_formatting_messenger_strip_period, Bool, true, Plain) \
  F(smart_formatting_named_punctuation, Bool, true, Plain) \
  F(smart_formatting_list_detection, Bool, true, Plain) \
  F(smart_formatting_backtrack, Bool, true, Plain) \
  F(smart_formatting_paragraphs, Bool, true, Plain) \
  F(snippets, SnippetList, {}, Plain) \
  F(notes_post_save_sync_enabled, Bool, true, Plain) \
  F(boards_sync_enabled, Bool, false, Plain) \
  F(boards_last_sync_at, Str, "", Plain) \
  F(boards_auto_sync_enabled, Bool, true, Plain) \
  F(boards_auto_sync_interval_secs, U32, 1800, Plain) \
  F(attachment_encryption_enabled, Bool, false, Plain) \
  F(attachment_encryption_key_set, Bool, false, Plain) \
  F(attachments_last_sync_at, Str, "", Plain) \
  F(settings_sync_enabled, Bool, true, Plain) \
  F(settings_last_sync_at_ms, U64, 0, Plain) \
  F(insights_last_sync_at, U64, 0, Plain) \
  F(theme, Str, "dark", Plain) \
  F(lifetime_words, U64, 0, Plain) \
  F(lifetime_dictations, U64, 0, Plain) \
  F(lifetime_speaking_ms, U64, 0, Plain) \
  F(best_session_words, U32, 0, Plain) \
  F(best_wpm, F32, 0.0f, Plain) \
  F(stats_backfilled, Bool, false, Plain) \
  F(gamification_enabled, Bool, true, Plain) \
  F(flame_tier_reached, U8, 0, Plain) \
  F(gamification_unlocked_at, U64List, {}, Plain) \
  F(pending_celebration_tier, U8, 0, Plain) \
  F(voice_profile_enabled, Bool, true, Plain) \
  FM(settings_schema_version, U32, 7, 0, Plain)
// clang-format on

}  // namespace quelby::settings
