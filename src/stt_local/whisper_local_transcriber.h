#pragma once
// The in-process engine in the shape the audio commands ask for (the
// recording pipeline test), connected by start-up.
#include <memory>

#include "audio/audio_services.h"

namespace quelby::settings {
struct SettingsState;
}

namespace quelby::stt_local {

struct SttLocalState;

// Loads through the shared cache and decodes with `whisper_transcribe` on
// the model loaded at the time.
audio::LocalTranscriber whisper_local_transcriber(std::shared_ptr<SttLocalState> stt,
                                                  std::shared_ptr<settings::SettingsState> settings);

}  // namespace quelby::stt_local
