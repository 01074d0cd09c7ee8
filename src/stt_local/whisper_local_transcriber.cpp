/*
 * Fills a table of callbacks that share the speech state and the settings. Loading goes through
 * the context cache, and transcribing uses whatever context the cache holds at that moment,
 * failing when there is none. The lambdas hold shared pointers, so the table may outlive the
 * caller's own references.
 */
#include "stt_local/whisper_local_transcriber.h"

#include "settings/settings_state.h"
#include "stt_local/decode_options.h"
#include "stt_local/stt_local_state.h"
#include "stt_local/whisper_context_cache.h"
#include "stt_local/whisper_models.h"
#include "stt_local/whisper_transcribe.h"

namespace quelby::stt_local {

audio::LocalTranscriber whisper_local_transcriber(std::shared_ptr<SttLocalState> stt,
                                                  std::shared_ptr<settings::SettingsState> settings) {
  audio::LocalTranscriber t;
  t.model_downloaded = [](const std::string& model) { return whisper_model_downloaded(model); };
  t.load = [stt](const std::string& model) -> core::Status {
    auto context = whisper_context_for(*stt->whisper_context_cache, model);
    if (!context) return core::fail(context.error());
    return core::ok();
  };
  t.transcribe = [stt, settings](std::span<const float> samples, const std::string& language,
                                 const std::optional<std::string>& prompt) -> core::Result<std::string> {
    WhisperContextRef context;
    {
      std::lock_guard lock(stt->whisper_context_cache->mutex);
      // This copied reference keeps the context alive through the decode, even if the cache moves
      // to another model once the lock is released.
      context = stt->whisper_context_cache->value.context;
    }
    if (!context) return core::fail(core::ErrorKind::Unavailable, "No Whisper model is loaded");
    DecodeOptions options;
    {
      // Options are taken as a snapshot, so the settings stay unlocked during a long decode.
      std::lock_guard lock(settings->mutex);
      options = decode_options_from_settings(settings->value);
    }
    std::optional<std::string_view> initial;
    if (prompt) initial = *prompt;
    return whisper_transcribe(whisper_decode_env(*stt, options), std::move(context), samples, language, initial);
  };
  return t;
}

}  // namespace quelby::stt_local
