#include "stt_local/decode_options.h"

#include "settings/app_settings.h"
#include "stt_local/whisper_transcribe.h"

namespace quelby::stt_local {

DecodeOptions decode_options_from_settings(const settings::AppSettings& s) {
  DecodeOptions o;
  o.whisper_model = s.whisper_model;
  o.language = s.language;
  o.parakeet_model = s.parakeet_model;
  o.parakeet_gpu_device = s.parakeet_gpu_device;
  o.empty_audio_folder = whisper_empty_audio_folder(s.log_level);
  return o;
}

}  // namespace quelby::stt_local
