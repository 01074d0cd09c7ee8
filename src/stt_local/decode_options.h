#pragma once
// What the local decode path reads of the settings, as one small record with
// the settings' own defaults, built once by `decode_options_from_settings`;
// the decode functions never see the whole settings record.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quelby::settings {
struct AppSettings;
}

namespace quelby::stt_local {

struct DecodeOptions {
  std::string whisper_model = "base";  // the model the GPU server loads
  std::string language = "en";         // the dictation language
  std::string parakeet_model = "parakeet-tdt-0.6b-v3";
  std::int32_t parakeet_gpu_device = -1;  // below 0: no device
  // Where an empty result's audio is kept for inspection; unset: nowhere
  // (see whisper_empty_audio_folder).
  std::optional<std::filesystem::path> empty_audio_folder;
  bool operator==(const DecodeOptions&) const = default;
};

DecodeOptions decode_options_from_settings(const settings::AppSettings& settings);

}  // namespace quelby::stt_local
