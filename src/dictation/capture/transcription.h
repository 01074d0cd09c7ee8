#pragma once
// The transcription stage: one finished capture to text. It takes the audio
// out of the recorder, refuses captures with nothing worth transcribing
// (empty, no voice activity, below the energy gate), trims trailing silence,
// takes the cloud streaming transcript when there is one and otherwise runs
// the batch engine the settings choose. Every way out either hands back a
// result or has already told the user what went wrong.
#include <cstddef>
#include <optional>
#include <span>

#include "dictation/capture_session.h"
#include "dictation/capture_types.h"
#include "dictation/dictation_options.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

// The square root of the mean squared deviation from the span's own mean;
// 0 for an empty span.
double centered_rms(std::span<const float> samples);

// The length after trimming trailing silence at 16 kHz: for 3201 samples or
// more, the end of the last 0.1 s window (counted from the end) whose
// centered RMS reaches max(gate, 0.005), plus 0.2 s, at least 0.2 s;
// the whole length when no window reaches it.
std::size_t trimmed_length(std::span<const float> samples, float energy_gate);

// A transcript and the capture it came from: dropping the run (after the
// delivery) ends the capture.
struct Transcribed {
  TranscriptionResult result;
  CaptureRun run;
};

// Runs on the capture's session thread; waits for the recorder to stop.
// Every way out without a transcript has ended the capture. It keeps the
// handle: it drives the pill, the stage's events and the media pause, and
// reaches the recorder and the recognisers the shell manages.
std::optional<Transcribed> transcribe_recording(const host::AppHandle& app, const DictationOptions& options,
                                               bool is_dictation);

// Agent mode's own stage: the same wait and gate with the agent's labels
// (an empty or quiet capture shows only the pill), no trimming and no
// streamed transcript, and its own engine choice (`agent_provider`):
// Parakeet falling back to Whisper when its model is missing or it fails,
// cloud (when switched on) without a session refresh, else Whisper.
std::optional<Transcribed> transcribe_agent_recording(const host::AppHandle& app, const DictationOptions& options);

}  // namespace quelby::dictation
