// What the pipeline reads of the settings: the options' defaults are the
// settings' own, and each setting reaches its own option.
#include "dictation/dictation_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "settings/app_settings.h"

namespace quelby::dictation {
namespace {

using settings::AppSettings;

TEST(DictationOptions, DefaultsAreTheSettingsDefaults) {
  EXPECT_EQ(dictation_options_from_settings(settings::app_settings_default()), DictationOptions{});
}

TEST(DictationOptions, EachSettingReachesItsOwnOption) {
  struct Case {
    const char* setting;
    std::function<void(AppSettings&)> change;
    std::function<void(DictationOptions&)> want;
  };
  const std::vector<Case> cases = {
      {"auto_stop_enabled", [](AppSettings& s) { s.auto_stop_enabled = false; },
       [](DictationOptions& o) { o.auto_stop.enabled = false; }},
      {"stt_backend", [](AppSettings& s) { s.stt_backend = "parakeet"; },
       [](DictationOptions& o) { o.transcription.stt_backend = "parakeet"; }},
      {"whisper_energy_gate", [](AppSettings& s) { s.whisper_energy_gate = 0.02f; },
       [](DictationOptions& o) { o.transcription.energy_gate = 0.02f; }},
      {"whisper_model reaches the decode options", [](AppSettings& s) { s.whisper_model = "small"; },
       [](DictationOptions& o) { o.decode.whisper_model = "small"; }},
      {"auto_stop_silence_ms", [](AppSettings& s) { s.auto_stop_silence_ms = 900; },
       [](DictationOptions& o) { o.auto_stop.silence_ms = 900; }},
      {"hotkey_mode", [](AppSettings& s) { s.hotkey_mode = "toggle"; },
       [](DictationOptions& o) { o.auto_stop.hotkey_mode = "toggle"; }},
      {"save_history", [](AppSettings& s) { s.save_history = false; },
       [](DictationOptions& o) { o.record.save_history = false; }},
      {"history_limit", [](AppSettings& s) { s.history_limit = 7; },
       [](DictationOptions& o) { o.record.history_limit = 7; }},
      {"language", [](AppSettings& s) { s.language = "de"; },
       [](DictationOptions& o) {
         o.decode.language = "de";
         o.enhancement.language = "de";
         o.record.language = "de";
         o.text.prompt.language = "de";
         o.cloud.language = "de";
       }},
      {"notes_auto_save", [](AppSettings& s) { s.notes_auto_save = true; },
       [](DictationOptions& o) { o.record.save_note = true; }},
      {"notes_auto_save_dictation", [](AppSettings& s) { s.notes_auto_save_dictation = true; },
       [](DictationOptions& o) { o.record.save_note = true; }},
      {"notes_enabled off wins over auto-save",
       [](AppSettings& s) {
         s.notes_enabled = false;
         s.notes_auto_save = true;
       },
       [](DictationOptions&) {}},
      {"notes_default_notebook", [](AppSettings& s) { s.notes_default_notebook = "work"; },
       [](DictationOptions& o) { o.record.notes_notebook = "work"; }},
      {"custom_dictionary", [](AppSettings& s) { s.custom_dictionary = {{"a", "b"}, {"c", "d"}}; },
       [](DictationOptions& o) {
         o.record.dictionary_terms = 2;
         o.text.prompt.custom_dictionary = {{"a", "b"}, {"c", "d"}};
       }},
      {"user_vocabulary", [](AppSettings& s) { s.user_vocabulary = {"Quelby"}; },
       [](DictationOptions& o) {
         o.record.vocabulary_terms = 1;
         o.text.prompt.user_vocabulary = {"Quelby"};
       }},
      {"cloud_user_email, trimmed for the record", [](AppSettings& s) { s.cloud_user_email = "  ann@example.com "; },
       [](DictationOptions& o) {
         o.record.cloud_user_email = "ann@example.com";
         o.cloud.cloud_user_email = "  ann@example.com ";
         o.enhancement.cloud_user_email = "  ann@example.com ";
       }},
      {"cloud_stt_enabled", [](AppSettings& s) { s.cloud_stt_enabled = true; },
       [](DictationOptions& o) { o.cloud.cloud_stt_enabled = true; }},
      {"dictation_telemetry_mode off", [](AppSettings& s) { s.dictation_telemetry_mode = "off"; },
       [](DictationOptions& o) {
         o.record.telemetry = false;
         o.enhancement.telemetry_mode = "off";
       }},
      {"dictation_telemetry_mode minimal", [](AppSettings& s) { s.dictation_telemetry_mode = "minimal"; },
       [](DictationOptions& o) { o.enhancement.telemetry_mode = "minimal"; }},
      {"dictation_telemetry_sample_rate", [](AppSettings& s) { s.dictation_telemetry_sample_rate = 4; },
       [](DictationOptions& o) { o.enhancement.telemetry_sample_rate = 4; }},
      {"dictation_incremental_paste", [](AppSettings& s) { s.dictation_incremental_paste = true; },
       [](DictationOptions& o) { o.enhancement.incremental_paste = true; }},
      {"llm_provider, a local family taking the local address",
       [](AppSettings& s) {
         s.llm_provider = "qwen";
         s.local_llm_base_url = "http://127.0.0.1:9/v1";
       },
       [](DictationOptions& o) {
         o.enhancement.llm.provider = "qwen";
         o.enhancement.llm.base_url = "http://127.0.0.1:9/v1";
         o.enhancement.local_llm_base_url = "http://127.0.0.1:9/v1";
       }},
      {"llm_api_key and llm_model",
       [](AppSettings& s) {
         s.llm_api_key = "sk-1";
         s.llm_model = "m";
       },
       [](DictationOptions& o) {
         o.enhancement.llm.api_key = "sk-1";
         o.enhancement.llm.model = "m";
       }},
      {"voice_launch_allowlist", [](AppSettings& s) { s.voice_launch_allowlist = {{"Calculator", "calc"}}; },
       [](DictationOptions& o) { o.launch.allowlist = {{"Calculator", "calc"}}; }},
      {"voice_launch_any_installed", [](AppSettings& s) { s.voice_launch_any_installed = false; },
       [](DictationOptions& o) { o.launch.any_installed = false; }},
      {"spotify client", [](AppSettings& s) {
         s.spotify_client_id = "id";
         s.spotify_client_secret = "secret";
       },
       [](DictationOptions& o) {
         o.launch.spotify_client_id = "id";
         o.launch.spotify_client_secret = "secret";
       }},
      {"mic_device", [](AppSettings& s) { s.mic_device = "USB"; }, [](DictationOptions& o) { o.microphone.device = "USB"; }},
      {"media_pause_on_record", [](AppSettings& s) { s.media_pause_on_record = false; },
       [](DictationOptions& o) { o.microphone.media_pause = false; }},
      {"gamification_enabled", [](AppSettings& s) { s.gamification_enabled = false; },
       [](DictationOptions& o) { o.statistics.gamification = false; }},
      {"voice_profile_enabled", [](AppSettings& s) { s.voice_profile_enabled = false; },
       [](DictationOptions& o) { o.statistics.voice_profile = false; }},
      {"notify_transcription_done", [](AppSettings& s) { s.notify_transcription_done = true; },
       [](DictationOptions& o) { o.statistics.notify_done = true; }},
      {"context_aware", [](AppSettings& s) { s.context_aware = true; },
       [](DictationOptions& o) { o.mode.context_aware = true; }},
      {"llm_enabled", [](AppSettings& s) { s.llm_enabled = false; },
       [](DictationOptions& o) {
         o.mode.llm_enabled = false;
         o.enhancement.llm_enabled = false;
       }},
      {"llm_mode", [](AppSettings& s) { s.llm_mode = "casual"; }, [](DictationOptions& o) { o.mode.llm_mode = "casual"; }},
      {"llm_custom_prompt", [](AppSettings& s) { s.llm_custom_prompt = "Be brief."; },
       [](DictationOptions& o) { o.mode.llm_custom_prompt = "Be brief."; }},
      {"app_profiles", [](AppSettings& s) { s.app_profiles = {{"slack", "casual", ""}}; },
       [](DictationOptions& o) { o.mode.app_profiles = {{"slack", "casual", ""}}; }},
      {"auto_paste", [](AppSettings& s) { s.auto_paste = false; },
       [](DictationOptions& o) {
         o.paste.auto_paste = false;
         o.statistics.auto_paste = false;
       }},
      {"focus_aware_paste", [](AppSettings& s) { s.focus_aware_paste = false; },
       [](DictationOptions& o) { o.paste.focus_aware_paste = false; }},
      {"paste_shortcut_override", [](AppSettings& s) { s.paste_shortcut_override = "terminal"; },
       [](DictationOptions& o) { o.paste.paste_shortcut_override = "terminal"; }},
      {"smart_formatting_paragraphs reaches the text options",
       [](AppSettings& s) { s.smart_formatting_paragraphs = false; },
       [](DictationOptions& o) { o.text.formatting.paragraphs = false; }},
  };
  for (const auto& c : cases) {
    AppSettings s = settings::app_settings_default();
    c.change(s);
    DictationOptions want;
    c.want(want);
    EXPECT_EQ(dictation_options_from_settings(s), want) << c.setting;
  }
}

}  // namespace
}  // namespace quelby::dictation
