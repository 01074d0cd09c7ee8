#pragma once
// A recorded meeting's two tracks to a stored transcript on this computer:
// the microphone ("You") and the system channel ("Others", or its speakers)
// transcribed one after the other, echoes removed, sorted, saved as ready,
// with progress reported throughout.
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "meeting/post/channel_transcribe.h"
#include "meeting/post/job_endings.h"
#include "meeting/post/processing_status.h"
#include "meeting/post/speaker_pass.h"
#include "text/text_options.h"

namespace quelby::settings {
struct AppSettings;
}

namespace quelby::meeting {

// Everything the job reads of the settings, taken once at its start.
struct LocalPostProcessingOptions {
  ChannelOptions channel;
  SpeakerPassOptions speakers;
  std::string meeting_language;    // the setting meeting_language
  std::string language = "en";     // the setting language
  text::PromptOptions prompt;      // the initial prompt's vocabulary
};

LocalPostProcessingOptions local_post_processing_options_from_settings(const settings::AppSettings& settings);

// The job. Errors: the record's load error; "No audio files for meeting
// '<id>'"; "Mic transcription failed: <why>"; "Failed to save meeting '<id>'"
// when the final save fails (the meeting then ends failed, its audio kept).
// A cancel puts the record back to recorded and succeeds.
core::Status process_meeting_local(const ProcessingOutlet& out, std::string_view meeting_id,
                                   const ChannelRecognizers& recognizers,
                                   std::shared_ptr<ProcessingCancelSlot> cancel_slot,
                                   const LocalPostProcessingOptions& options);

// The shared Whisper model of the setting whisper_model and the GPU server
// (null when it does not run) a local job decodes with.
struct LocalJobEngines {
  stt_local::WhisperContextRef context;
  std::shared_ptr<stt_local::CudaServer> server;
};

// Both for the setting whisper_model, resolved now; the model's load error
// when it cannot be had.
core::Result<LocalJobEngines> local_job_engines_resolve(stt_local::SttLocalState& stt, const std::string& whisper_model);

// The job as a thread runs it: the settings, the cancel slot and the
// recognisers' timeouts from the application's state, with `engines`.
core::Status process_meeting_local_job(const host::AppHandle& app, std::string_view meeting_id,
                                       const LocalJobEngines& engines);
// The same with the engines resolved first; without the model it goes on
// with the GPU server alone.
core::Status process_meeting_local_job(const host::AppHandle& app, std::string_view meeting_id);

}  // namespace quelby::meeting
