/*
 * Turns a meeting's stored tracks into a transcript on this machine and picks how the job ends.
 * The two job entry points gather engines, settings and stores from the application state, then
 * hand plain values to process_meeting_local, which does the work on the calling thread. That
 * function registers for cancelling, loads the record, transcribes the microphone and then the
 * system track, labels speakers, removes echoes, sorts and saves. The tracks are not equal: a
 * microphone failure ends the job, while a system failure is logged and the job goes on. One
 * cancel flag is shared by the registration, the readers and the recognisers, and is tested again
 * between steps.
 */
#include "meeting/post/local_post_process.h"

#include <system_error>

#include "commands/events.h"
#include "core/log.h"
#include "host/shell.h"
#include "meeting/meeting_state.h"
#include "meeting/post/channel_merge.h"
#include "meeting/post/job_endings.h"
#include "meeting/post/segment_filters.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_language.h"
#include "meeting/record/meeting_paths.h"
#include "settings/current_settings.h"
#include "settings/settings_state.h"
#include "stt_local/cuda_server.h"
#include "stt_local/decode_options.h"
#include "stt_local/stt_local_state.h"
#include "text/initial_prompt.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kJobLog = "meeting_processing";

// The error_code overload does not throw on a failed lookup: a path that cannot be examined counts
// as absent.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A channel that did not end: the user's cancel, or the quit (the engine
// stopped the decode). The job ends as cancelled: the record stays recorded,
// to be processed again.
void log_stopped(std::string_view channel, const ProcessingCancelRegistration& registration) {
  // A quit sets both flags, so cancelled() alone cannot tell it from the user's cancel.
  if (registration.cancelled() && !registration.quitting()) {
    core::log::info(kJobLog, "[meeting-processing] local {}transcription cancelled", channel);
  } else {
    core::log::info(kJobLog, "[meeting-processing] local {}transcription interrupted: the program is quitting", channel);
  }
}

// Borrows the reader inside the result, so the pointer is good only while `audio` lives; null when
// the track could not be opened.
const MeetingWavBlockReader* view(const core::Result<MeetingWavBlockReader>& audio) { return audio ? &*audio : nullptr; }

core::Result<std::vector<RecognizedSegment>> transcribe_read_channel(const std::filesystem::path& path,
                                                                     const core::Result<MeetingWavBlockReader>& audio,
                                                                     const ChannelRecognizers& recognizers,
                                                                     std::string_view language,
                                                                     const std::optional<std::string>& prompt,
                                                                     const CancelFlag& cancel,
                                                                     const ChannelOptions& options) {
  // The open error is returned as the channel's own, so the caller handles an unreadable track and
  // a failed decode in one branch.
  if (!audio) return core::fail(audio.error());
  return transcribe_meeting_channel_audio(path, *audio, recognizers, language, prompt, cancel, options);
}

}  // namespace

LocalPostProcessingOptions local_post_processing_options_from_settings(const settings::AppSettings& s) {
  LocalPostProcessingOptions o;
  o.channel.silero_vad_enabled = s.meeting_silero_vad_enabled;
  o.channel.wav.sinc_enabled = s.mic_dsp_sinc_enabled;
  o.speakers.diarization_enabled = s.meeting_diarization_enabled;
  o.speakers.expected_speakers = s.meeting_expected_speakers;
  o.speakers.save_audio = s.meeting_save_audio;
  // Copied only after the sinc setting above is in place, so that the speaker pass gets the same
  // WAV options as the transcription.
  o.speakers.wav = o.channel.wav;
  o.meeting_language = s.meeting_language;
  o.language = s.language;
  o.prompt = text::text_options_from_settings(s).prompt;
  return o;
}

core::Status process_meeting_local(const ProcessingOutlet& out, std::string_view meeting_id,
                                   const ChannelRecognizers& recognizers,
                                   std::shared_ptr<ProcessingCancelSlot> cancel_slot,
                                   const LocalPostProcessingOptions& options) {
  // Must stay a named local: its destructor takes the flag out of the slot, and `cancel` below
  // refers into it. A temporary would end the registration at once.
  const auto registration = processing_cancel_register(std::move(cancel_slot), std::string(meeting_id));
  const CancelFlag& cancel = registration.flag();
  auto loaded = out.store.load(meeting_id);
  if (!loaded) return core::fail(loaded.error());
  Meeting meeting = std::move(*loaded);
  // The folder the job was asked for, from the checked id: saves and deletes
  // never follow an id written inside the record to another meeting.
  auto folder = out.store.folder(meeting_id);
  if (!folder) return core::fail(folder.error());
  // Corrected before the first status save, because the save and its event both take the id from
  // the record.
  if (meeting.id != meeting_id) {
    core::log::warn(kJobLog, "[meeting-processing] record in '{}' names another id; keeping the folder's", meeting_id);
    meeting.id = std::string(meeting_id);
  }
  const std::string id = meeting.id;
  // The answer is not tested: neither a failed save nor a deleted meeting stops the job here. A
  // deletion shows again at the save that ends the job.
  save_meeting_processing_status(out, meeting, MeetingStatus::Transcribing, 5);

  const std::string language = resolve_meeting_language_from(meeting, options.meeting_language, options.language);
  text::PromptOptions prompt_options = options.prompt;
  prompt_options.meeting_language = options.meeting_language;
  const std::optional<std::string> prompt = text::build_whisper_initial_prompt(
      prompt_options, text::DictionaryPart::DictionaryCustom, std::nullopt, std::nullopt, std::nullopt,
      text::PromptCaller::Meeting);

  const auto mic_path = *folder / "mic.wav";
  const auto system_path = *folder / "system.wav";
  const bool has_mic = file_exists(mic_path);
  const bool has_system = file_exists(system_path);
  // One track is enough to go on. The event carries a plain sentence for the user, the returned
  // error names the meeting.
  if (!has_mic && !has_system) {
    return end_processing_failed(out, meeting, "No audio files found for this meeting.",
                      core::Error(core::ErrorKind::NotFound, "No audio files for meeting '" + id + "'"));
  }
  // The microphone's length wins when both tracks exist: with 60000 ms of microphone and 61000 ms
  // of system audio it is 60000. It serves both channels and the record's duration; an unreadable
  // length gives 0.
  const std::uint64_t duration = wav_duration_ms(has_mic ? mic_path : system_path).value_or(0);

  std::vector<TranscriptSegment> working;
  if (has_mic) {
    emit_meeting_processing_status(out.emit, id, MeetingStatus::Transcribing, 10);
    // Opened once for the recogniser and the level test, each read piece by piece.
    auto samples = read_meeting_channel(mic_path, cancel, options.channel);
    auto pieces = transcribe_read_channel(mic_path, samples, recognizers, language, prompt, cancel, options.channel);
    if (!pieces) {
      // Tested before the failure handling, since a stopped decode also arrives as an error and
      // would otherwise leave the meeting failed instead of recorded.
      if (processing_stopped(pieces.error())) {
        log_stopped("", registration);
        return end_processing_cancelled(out, meeting);
      }
      const std::string& why = pieces.error().message;
      core::log::error(kJobLog, "[meeting-processing] mic transcription failed: {}", why);
      // The same text goes to the event and to the returned error, which keeps the original kind.
      const std::string text = "Mic transcription failed: " + why;
      return end_processing_failed(out, meeting, text, core::Error(pieces.error().kind, text));
    }
    auto segments = channel_segments_to_transcript(std::move(*pieces), "mic", duration, view(samples));
    working.insert(working.end(), std::make_move_iterator(segments.begin()), std::make_move_iterator(segments.end()));
    emit_meeting_processing_status(out.emit, id, MeetingStatus::Transcribing, 50);
    // Catches a cancel that came too late to interrupt the decode. With a system track the block
    // below is skipped instead, and the check after it ends the job.
    if (!has_system && registration.cancelled()) return end_processing_cancelled(out, meeting);
  }

  // True only when the system track gave at least one segment; without one the speaker pass is not
  // run.
  bool system_added = false;
  bool system_stopped = false;
  if (has_system && !registration.cancelled()) {
    emit_meeting_processing_status(out.emit, id, MeetingStatus::Transcribing, 55);
    auto samples = read_meeting_channel(system_path, cancel, options.channel);
    auto pieces = transcribe_read_channel(system_path, samples, recognizers, language, prompt, cancel, options.channel);
    if (!pieces) {
      if (processing_stopped(pieces.error())) {
        log_stopped("system ", registration);
        // Remembered separately from the flag, because a step is judged stopped by its error
        // alone, whether or not the flag is set.
        system_stopped = true;
      } else {
        // The microphone's segments stay in `working` and the job carries on; progress 80 is then
        // not reported.
        core::log::warn(kJobLog, "[meeting-processing] system transcription failed (continuing): {}",
                        pieces.error().message);
      }
    } else {
      auto segments = channel_segments_to_transcript(std::move(*pieces), "system", duration, view(samples));
      system_added = !segments.empty();
      working.insert(working.end(), std::make_move_iterator(segments.begin()), std::make_move_iterator(segments.end()));
      emit_meeting_processing_status(out.emit, id, MeetingStatus::Transcribing, 80);
    }
  }
  // Segments already gathered are discarded with `working`; nothing partial is stored in the
  // record.
  if (system_stopped || registration.cancelled()) return end_processing_cancelled(out, meeting);

  // Kept because the pass is given the record itself; a quit puts this value back, so the record
  // saved as recorded holds its earlier pending state.
  const bool pending_before = meeting.speaker_pass_pending;
  const bool deferred = system_added && local_speaker_pass(out.emit, meeting, working, system_path, options.speakers);
  // The quit stopped the diarization program: the speakers are not known.
  if (registration.quitting()) {
    core::log::info(kJobLog, "[meeting-processing] local speaker pass interrupted: the program is quitting");
    meeting.speaker_pass_pending = pending_before;
    return end_processing_cancelled(out, meeting);
  }
  // Compares microphone segments with the system channel, so it has to wait until both tracks are
  // in `working`.
  if (const std::size_t dropped = drop_mic_bleed_duplicates(working); dropped > 0) {
    core::log::info(kJobLog, "[meeting-processing] dropped {} mic bleed-duplicate segment(s) vs system channel", dropped);
  }
  // Until here the microphone's segments all stand before the system's; sorting interleaves them
  // by start time.
  sort_segments_by_start(working);

  // Comes before store_transcript, so this status save still writes the earlier transcript. The
  // new one reaches storage with the ready save below.
  enter_speaker_cleanup(out, meeting);
  store_transcript(meeting, std::move(working));
  // A record without an end time keeps the duration it had.
  if (meeting.ended_at) meeting.duration_ms = duration;
  // On a failed save the ending has already settled the status and events, so its error is just
  // passed on, and the completion line is not logged.
  if (auto done = finish_processing_ready(out, meeting, *folder, {options.speakers.save_audio, deferred}); !done) {
    return done;
  }
  core::log::info(kJobLog, "[meeting-processing] local processing complete for '{}': {} segments", id,
                  meeting.segments.size());
  return core::ok();
}

core::Result<LocalJobEngines> local_job_engines_resolve(stt_local::SttLocalState& stt, const std::string& whisper_model) {
  auto context = stt_local::whisper_context_for(*stt.whisper_context_cache, whisper_model);
  if (!context) return core::fail(std::move(context.error()));
  // A null server is a valid result here; only the missing model makes this function fail, unlike
  // the job overload that resolves its own engines.
  return LocalJobEngines{*context, stt_local::cuda_server_ensure_running(stt, whisper_model)};
}

core::Status process_meeting_local_job(const host::AppHandle& app, std::string_view meeting_id,
                                       const LocalJobEngines& engines) {
  const auto settings = settings::current_settings(app);
  const auto options = local_post_processing_options_from_settings(settings);
  auto meeting_state = app.state<MeetingState>();
  auto stt = app.state<stt_local::SttLocalState>();
  // Fails before any record is loaded, so no status is saved and no event sent.
  if (!meeting_state || !stt) return core::fail(core::ErrorKind::Internal, "meeting post-processing is not set up");
  const auto decode = stt_local::decode_options_from_settings(settings);
  stt_local::WhisperDecodeEnv env = stt_local::whisper_decode_env(*stt, decode);
  ChannelRecognizers recognizers;
  // A raw pointer to a local: it holds because process_meeting_local returns before `env` goes out
  // of scope.
  recognizers.env = &env;
  recognizers.context = engines.context;
  recognizers.server = engines.server;
  recognizers.health_timeout = stt->cuda_options.health_timeout;
  recognizers.upload_timeout = stt->cuda_options.upload_timeout;
  const ProcessingOutlet out{*meeting_state->store, commands::app_emit(app)};
  return process_meeting_local(out, meeting_id, recognizers, meeting_state->post_processing_cancel_token, options);
}

// Reads the settings just for the model name; the overload it calls reads them again for
// everything else.
core::Status process_meeting_local_job(const host::AppHandle& app, std::string_view meeting_id) {
  LocalJobEngines engines;
  auto stt = app.state<stt_local::SttLocalState>();
  if (!stt) return core::fail(core::ErrorKind::Internal, "meeting post-processing is not set up");
  const auto decode = stt_local::decode_options_from_settings(settings::current_settings(app));
  // A model that fails to load leaves the context at its default and costs only a warning.
  if (auto context = stt_local::whisper_context_for(*stt->whisper_context_cache, decode.whisper_model)) {
    engines.context = *context;
  } else {
    core::log::warn(kJobLog, "[meeting-processing] Whisper model not loaded: {}", context.error().message);
  }
  // Asked for whether or not the model loaded, as it may be the one engine left.
  engines.server = stt_local::cuda_server_ensure_running(*stt, decode.whisper_model);
  return process_meeting_local_job(app, meeting_id, engines);
}

}  // namespace quelby::meeting
