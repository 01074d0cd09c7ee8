/*
 * Turns a recorded meeting's microphone and system tracks into a transcript through the cloud
 * service and stores it in the meeting's record. The job entry gathers settings, state and the
 * endpoint, the inner entry loads the record, and one run object then does the work as a single
 * mixed upload, one multichannel request or one stage per track. The stages add to one shared
 * segment list, which the finishing stage cleans, sorts, labels and stores. A stage that answers
 * nothing lets the run go on; a status ends it. In the per-track stages a refusal by the service
 * ends the run, while other failures of the chunked upload, a cancel aside, lead to an upload of
 * the whole track.
 */
#include "meeting/post/cloud_post_process.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "commands/events.h"
#include "core/environment.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "core/thread.h"
#include "host/shell.h"
#include "meeting/meeting_state.h"
#include "meeting/post/channel_merge.h"
#include "meeting/post/cloud_vad_uploads.h"
#include "meeting/post/job_endings.h"
#include "meeting/post/multichannel_batch.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_language.h"
#include "meeting/record/meeting_paths.h"
#include "meeting/record/meeting_track_file.h"
#include "settings/current_settings.h"
#include "stt_local/diarization_models.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kCloudJobLog = "meeting_processing";
// One second of audio at 16 kHz; it also sets how often the echo pass looks at the thread's stop
// request.
constexpr std::size_t kAecBlockSamples = 16000;
// Samples per block of the mixed upload's streamed read and write.
constexpr std::size_t kStreamBlockSamples = std::size_t{1} << 16;

// A path whose status cannot be read, for example for lack of permission, counts as absent instead
// of throwing.
bool track_present(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(path, ec);
}

// Must not throw: it runs in the destructor of IntermediateFiles, where an exception would end the
// program. A file that is not there is no error, so paths can be removed twice.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Shifts instead of a memory copy, so the order of the bytes does not depend on the machine: 16000
// (0x3E80) gives 80 3E 00 00.
void put_le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}
void put_le16(std::string& s, std::uint16_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char(v >> 8));
}

void append_segments(std::vector<TranscriptSegment>& to, std::vector<TranscriptSegment> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The run's own files in the meeting folder: echo-cleaned, trimmed, mixed
// and stereo audio never outlive the run, whatever way it ends.
class IntermediateFiles {
public:
  // The names must match the ones the stages write, or a file stays behind in the meeting folder.
  // Of mic.wav and system.wav only the trimmed copies are listed: adding the tracks themselves
  // would delete the recordings at the end of the run.
  explicit IntermediateFiles(const std::filesystem::path& folder) {
    for (const char* name : {"mixed_upload.wav", "scribe_multichannel_upload.wav", "aec.wav"}) {
      paths_.push_back(folder / name);
    }
    paths_.push_back(meeting_track_part_path(folder / "aec.wav"));
    for (const char* track : {"mic.wav", "system.wav", "aec.wav", "mixed_upload.wav"}) {
      paths_.push_back(vad_trim_path(folder / track));
      paths_.push_back(meeting_track_part_path(vad_trim_path(folder / track)));
    }
  }
  ~IntermediateFiles() {
    for (const auto& p : paths_) remove_quietly(p);
  }
  // A copy would delete the files when it went out of scope, while the run might still be using
  // them.
  IntermediateFiles(const IntermediateFiles&) = delete;
  IntermediateFiles& operator=(const IntermediateFiles&) = delete;

private:
  std::vector<std::filesystem::path> paths_;
};

// One run's state; each stage answers nothing to go on, or how the run ends.
class CloudRun {
public:
  using Step = std::optional<core::Status>;

  // Only the folder is owned. The outlet, meeting, endpoint, options and cancel registration are
  // held by reference and must outlive the run. mic_ and system_ are built from folder_, so
  // folder_ has to stay declared before them.
  CloudRun(const ProcessingOutlet& out, Meeting& meeting, std::filesystem::path folder,
           const MeetingCloudEndpoint& endpoint, const CloudPostProcessingOptions& options,
           const ProcessingCancelRegistration& cancel)
      : out_(out),
        meeting_(meeting),
        folder_(std::move(folder)),
        mic_(folder_ / "mic.wav"),
        system_(folder_ / "system.wav"),
        endpoint_(endpoint),
        options_(options),
        cancel_(cancel) {}

  // Picks the route by mode and by the tracks found. One object serves one run: segments_,
  // cost_factor_ and provider_labelled_ are never reset, and finish() moves the segments away.
  core::Status run(bool separate_tracks) {
    save_meeting_processing_status(out_, meeting_, MeetingStatus::Uploading, 5);
    if (account::is_blank(options_.account)) {
      return end_processing_failed(out_, meeting_, "Not signed in to cloud.",
                                   core::Error(core::ErrorKind::Unavailable, "Cloud processing requires a cloud account"));
    }
    language_ = resolve_meeting_language_from(meeting_, options_.meeting_language, options_.language);
    has_mic_ = track_present(mic_);
    has_system_ = track_present(system_);
    if (!has_mic_ && !has_system_) {
      save_meeting_processing_status(out_, meeting_, MeetingStatus::Failed, 0);
      return core::fail(core::ErrorKind::NotFound, "No audio files for meeting '" + meeting_.id + "'");
    }
    // With both tracks there the microphone's length stands for the meeting, even when the system
    // track is longer. A length that cannot be read becomes 0, which then also goes into the text
    // placement and the cost.
    duration_ = wav_duration_ms(has_mic_ ? mic_ : system_).value_or(0);
    // Declared after the early exits, so those delete nothing. From here on its destructor runs on
    // every return, after the returned status has been made.
    const IntermediateFiles intermediates(folder_);
    // Set by the mode and the tracks, not by the route taken later: two separate tracks count
    // double even when one multichannel request carries both. A mixed upload or a lone track
    // counts once.
    cost_factor_ = separate_tracks && has_mic_ && has_system_ ? 2.0 : 1.0;

    if (!separate_tracks) {
      if (auto end = mixed_upload()) return *end;
      return finish();
    }
    // The order of the tests matters: the request is made only when both tracks exist and the
    // switch is on. When it gives no transcript segments_ is still empty, so the stages below
    // start afresh.
    if (has_mic_ && has_system_ && options_.multichannel_batch && multichannel()) return finish();
    if (has_mic_) {
      if (auto end = microphone_stage()) return *end;
    }
    if (has_system_) {
      if (auto end = system_stage()) return *end;
    }
    return finish();
  }

private:
  const std::string& id() const { return meeting_.id; }
  // Only emits; the record keeps the status saved last, so these values are not found in it after
  // a restart.
  void progress(MeetingStatus status, std::uint8_t value) { emit_meeting_processing_status(out_.emit, id(), status, value); }
  // A plain core::Error converts to CloudStepError on the way in, without a service answer, so
  // local failures such as an unwritable mix can be passed here directly.
  core::Status failed(CloudStepError error) {
    // A step the quit cut short failed for that alone: the meeting waits
    // to be processed again.
    if (cancel_.quitting()) return cancelled();
    return core::fail(fail_meeting_with_cloud_error(out_, meeting_, std::move(error)).error());
  }
  core::Status cancelled() { return end_processing_cancelled(out_, meeting_); }

  Step mixed_upload() {
    progress(MeetingStatus::Uploading, 15);
    if (cancel_.cancelled()) return cancelled();
    const auto mixed_path = folder_ / "mixed_upload.wav";
    // run() has made sure at least one track exists, so unequal flags mean exactly one. That one
    // is copied byte for byte; only two tracks are decoded and mixed.
    const core::Status written = has_mic_ != has_system_
                                     ? copy_track_for_upload(has_mic_ ? mic_ : system_, mixed_path)
                                     : write_mixed_upload_wav(mic_, system_, mixed_path, options_.speakers.wav);
    if (!written) return failed(written.error());
    progress(MeetingStatus::Uploading, 30);
    auto text = upload_whole_track(mixed_path);
    // Goes before the result is looked at, so a failed upload does not leave it lying until the
    // end of the run.
    remove_quietly(mixed_path);
    if (!text) return failed(std::move(text.error()));
    // The upload gives one text without times, so the text is spread over the meeting's length, on
    // a channel of its own. With no segment on "system", speaker_pass() has nothing to label.
    append_segments(segments_, split_text_evenly(*text, "mixed", duration_));
    return std::nullopt;
  }

  // Answers whether the multichannel request gave the transcript.
  bool multichannel() {
    progress(MeetingStatus::Uploading, 12);
    auto got = scribe_multichannel_transcribe(endpoint_, mic_, system_, folder_, options_.account, language_,
                                              options_.speakers.wav);
    // Unlike in the per-track stages, a refusal by the service does not end the run here: every
    // failure only sends run() on to those stages.
    if (!got) {
      core::log::warn(kCloudJobLog, "[meeting-processing] Scribe batch multichannel spike failed for '{}' — falling back: {}",
                      id(), core::redact_for_log(got.error().message()));
      return false;
    }
    if (got->empty()) {
      core::log::warn(kCloudJobLog,
                      "[meeting-processing] Scribe batch multichannel spike returned no segments for '{}' — falling back",
                      id());
      return false;
    }
    core::log::info(kCloudJobLog, "[meeting-processing] Scribe batch multichannel spike produced {} segments for '{}'",
                    got->size(), id());
    // Replaces the list instead of adding to it; nothing has been put in it before this point.
    segments_ = std::move(*got);
    progress(MeetingStatus::Transcribing, 80);
    return true;
  }

  // The trimmed copy when there is one, else the track; the copy goes after.
  CloudStepResult<std::string> upload_whole_track(const std::filesystem::path& track) {
    // Two layers: the trim can fail, or succeed without making a copy. Both come to the same here,
    // the track itself is uploaded, so a failed trim never fails the meeting.
    auto trimmed = silero_trim_for_upload(track, options_.silero_vad_enabled, options_.speakers.wav);
    const std::optional<std::filesystem::path> copy = trimmed ? *trimmed : std::nullopt;
    auto text = upload_meeting_track(endpoint_, copy ? *copy : track, options_.account, language_);
    if (copy) remove_quietly(*copy);
    return text;
  }

  // Tries the chunked upload on the echo-cleaned track, or on the raw one when cleaning gave
  // nothing, then the whole track. When the whole upload fails too, the run ends, whatever the
  // kind of error; system_stage() is more lenient there.
  Step microphone_stage() {
    progress(MeetingStatus::Uploading, 10);
    if (cancel_.cancelled()) return cancelled();
    const auto aec = aec_pre_pass(mic_, system_, folder_, options_);
    // The same file serves the chunks, the whole upload and the placement of the text, so the
    // times always belong to the audio that was sent.
    const std::filesystem::path track = aec ? *aec : mic_;
    auto drop_aec = [&] {
      if (aec) remove_quietly(*aec);
    };
    auto chunks = cloud_vad_chunk_transcribe(endpoint_, track, "mic", options_.account, language_, cancel_.flag(),
                                             options_.speakers.wav);
    // Three layers: the call worked, it had chunks to give, and they hold segments. No chunks or
    // an empty list falls through to the whole upload without a warning; only a failure is logged.
    if (chunks && *chunks && !(*chunks)->empty()) {
      append_segments(segments_, coalesce_channel_segments(std::move(**chunks)));
      drop_aec();
      progress(MeetingStatus::Transcribing, 50);
      return std::nullopt;
    }
    if (!chunks) {
      // The order of this test and the cancel test does not matter: an error with a service answer
      // never counts as cancelled.
      if (chunks.error().cloud()) {
        drop_aec();
        return failed(std::move(chunks.error()));
      }
      // The chunks are abandoned at once: no whole-track upload after a cancel.
      if (chunks.error().cancelled()) return cancelled();
      core::log::warn(kCloudJobLog, "[meeting-processing] mic VAD-segment path unavailable, using legacy upload: {}",
                      core::redact_for_log(chunks.error().message()));
    }
    auto text = upload_whole_track(track);
    if (!text) return failed(std::move(text.error()));
    // Placed on the untrimmed track, although a trimmed copy may have been uploaded: places in the
    // copy would not be meeting times.
    append_segments(segments_, place_text_on_speech(*text, "mic", track, duration_, options_.speakers.wav));
    drop_aec();
    progress(MeetingStatus::Transcribing, 50);
    return std::nullopt;
  }

  // Tries a diarized upload when speakers are wanted, then chunks, then the whole track. A step
  // that gets segments ends the stage, so the track's text is not added twice.
  Step system_stage() {
    if (cancel_.cancelled()) return std::nullopt;  // the finishing stage takes the cancel exit
    progress(MeetingStatus::Uploading, 55);
    if (options_.speakers.diarization_enabled) {
      auto diarized = upload_meeting_track_diarized(endpoint_, system_, options_.account, language_);
      if (diarized && diarized->segments) {
        // Has to come before the segments are moved into the shared list, since it works on this
        // track's labels alone.
        renumber_speaker_labels(*diarized->segments);
        core::log::info(kCloudJobLog, "[meeting-processing] (cloud) provider diarization labeled {} system segments",
                        diarized->segments->size());
        append_segments(segments_, std::move(*diarized->segments));
        // Keeps speaker_pass() from running the local diarizer over labels the provider has
        // already given.
        provider_labelled_ = true;
        return std::nullopt;
      }
      if (diarized) {
        core::log::info(kCloudJobLog,
                        "[meeting-processing] (cloud) diarize requested but provider returned text-only; using local "
                        "VAD timing");
        // Blank text adds nothing, but the stage still ends here: the provider has answered for
        // this track, so it is not uploaded a second time.
        if (!core::text::is_blank(diarized->text)) {
          append_segments(segments_, place_text_on_speech(diarized->text, "system", system_, duration_,
                                                          options_.speakers.wav));
        }
        return std::nullopt;
      }
      // Only local and transport failures go on to the chunks below.
      if (diarized.error().cloud()) return failed(std::move(diarized.error()));
      core::log::warn(kCloudJobLog, "[meeting-processing] (cloud) diarized upload unavailable, using VAD-segment path: {}",
                      core::redact_for_log(diarized.error().message()));
    }
    auto chunks = cloud_vad_chunk_transcribe(endpoint_, system_, "system", options_.account, language_, cancel_.flag(),
                                             options_.speakers.wav);
    if (chunks && *chunks && !(*chunks)->empty()) {
      append_segments(segments_, coalesce_channel_segments(std::move(**chunks)));
      return std::nullopt;
    }
    if (!chunks) {
      if (chunks.error().cloud()) return failed(std::move(chunks.error()));
      if (chunks.error().cancelled()) return cancelled();
      core::log::warn(kCloudJobLog, "[meeting-processing] system VAD-segment path unavailable, using legacy upload: {}",
                      core::redact_for_log(chunks.error().message()));
    }
    auto text = upload_whole_track(system_);
    if (text) {
      append_segments(segments_, place_text_on_speech(*text, "system", system_, duration_, options_.speakers.wav));
      return std::nullopt;
    }
    // A refusal by the service still ends the run. Any other failure of this last attempt is only
    // logged, and the segments gathered so far, such as the microphone's, go on to finish().
    if (text.error().cloud()) return failed(std::move(text.error()));
    core::log::warn(kCloudJobLog, "[meeting-processing] system track cloud upload failed: {}",
                    core::redact_for_log(text.error().message()));
    return std::nullopt;
  }

  // Answers whether the pass was deferred.
  bool speaker_pass() {
    // Works on the whole segment list and leaves it as it is unless the diarizer gives a new one.
    // The early exits cover provider labels, no system track, the setting being off and no system
    // text to label.
    const auto& s = options_.speakers;
    if (provider_labelled_ || !has_system_ || !s.diarization_enabled) return false;
    if (std::none_of(segments_.begin(), segments_.end(), [](const TranscriptSegment& t) { return t.channel == "system"; })) {
      return false;
    }
    // Waits for the user only when no speaker count is set and the audio is saved. With a count of
    // 3, or with audio that is not saved, the pass runs now. This comes before the model check, so
    // a pass can be deferred without the models being there.
    if (s.expected_speakers == 0 && s.save_audio) {
      meeting_.speaker_pass_pending = true;
      core::log::info(kCloudJobLog,
                      "[meeting-processing] (cloud) speaker pass deferred — no count prior; awaiting user approval "
                      "(task 101 P3)");
      return true;
    }
    if (!stt_local::diarization_is_ready()) return false;
    auto relabelled = rediarize_meeting_audio(segments_, system_, s.expected_speakers, options_.rediarize);
    // Three outcomes: an error, success without a list, and success with a relabelled list. Only
    // the last replaces segments_, so a failed pass costs the speaker names but not the
    // transcript.
    if (!relabelled) {
      core::log::warn(kCloudJobLog, "[meeting-processing] (cloud) diarization failed (system stays as 'Others'): {}",
                      core::redact_for_log(relabelled.error().message));
    } else if (!*relabelled) {
      core::log::info(kCloudJobLog, "[meeting-processing] (cloud) diarizer found ≤1 distinct speaker; system stays as 'Others'");
    } else {
      segments_ = std::move(**relabelled);
    }
    return false;
  }

  core::Status finish() {
    // The last place where a user's cancel is obeyed, and the one system_stage() relies on when it
    // returns early. Further down only the quit is looked at.
    if (cancel_.cancelled()) return cancelled();
    enter_speaker_cleanup(out_, meeting_);
    if (const std::size_t n = drop_mic_bleed_duplicates(segments_); n > 0) {
      core::log::info(kCloudJobLog, "[meeting-processing] (cloud) dropped {} mic bleed-duplicate segment(s) vs system channel",
                      n);
    }
    // The stages append the microphone's segments first and the system's after them: starts of 0 s
    // and 10 s, then 5 s, become 0 s, 5 s, 10 s.
    sort_segments_by_start(segments_);
    // speaker_pass() may set this flag on the record. The old value is kept so that a run stopped
    // by the quit puts it back before the record is handed to the cancel ending.
    const bool pending_before = meeting_.speaker_pass_pending;
    const bool deferred = speaker_pass();
    // The quit stopped the diarization program: the speakers are not known.
    if (cancel_.quitting()) {
      meeting_.speaker_pass_pending = pending_before;
      return cancelled();
    }
    // segments_ is moved away here; nothing after this line may read it.
    store_transcript(meeting_, std::move(segments_));
    meeting_.duration_ms = duration_;
    // Added to what is there, so processing a meeting again counts the new run as well. A meeting
    // of 1,800,000 ms adds 30 minutes, or 60 with two separate tracks.
    meeting_.cost.cloud_stt_minutes += double(duration_) / 60000.0 * cost_factor_;
    if (auto done = finish_processing_ready(out_, meeting_, folder_, {options_.speakers.save_audio, deferred}); !done) {
      return done;
    }
    core::log::info(kCloudJobLog, "[meeting-processing] cloud processing complete for '{}'", id());
    return core::ok();
  }

  const ProcessingOutlet& out_;
  Meeting& meeting_;
  const std::filesystem::path folder_;
  const std::filesystem::path mic_;
  const std::filesystem::path system_;
  const MeetingCloudEndpoint& endpoint_;
  const CloudPostProcessingOptions& options_;
  const ProcessingCancelRegistration& cancel_;
  std::string language_;
  bool has_mic_ = false;
  bool has_system_ = false;
  std::uint64_t duration_ = 0;
  double cost_factor_ = 1.0;
  bool provider_labelled_ = false;
  std::vector<TranscriptSegment> segments_;
};

}  // namespace

// Case and outer spaces do not matter: " Yes " is on. Unset, blank and any other word, such as
// "enabled", are off.
bool multichannel_switch_on(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string v = core::text::ascii_lower(core::text::trim(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool multichannel_switch_from_environment() {
  const char* value = core::env_value(kScribeMultichannelSwitchEnv);
  return value && multichannel_switch_on(std::string_view(value));
}

// Fills only what the settings hold. The multichannel switch and the echo helper are left at their
// defaults, and process_meeting_cloud_job() sets them afterwards.
CloudPostProcessingOptions cloud_post_processing_options_from_settings(const settings::AppSettings& s) {
  CloudPostProcessingOptions o;
  o.account = s.cloud_user_email;
  o.speakers.diarization_enabled = s.meeting_diarization_enabled;
  o.speakers.expected_speakers = s.meeting_expected_speakers;
  o.speakers.save_audio = s.meeting_save_audio;
  o.speakers.wav.sinc_enabled = s.mic_dsp_sinc_enabled;
  o.silero_vad_enabled = s.meeting_silero_vad_enabled;
  o.meeting_language = s.meeting_language;
  o.language = s.language;
  // Has to follow the lines that fill speakers.wav, or the relabelling pass would read the audio
  // with other options than the uploads.
  o.rediarize.wav = o.speakers.wav;
  return o;
}

// Each segment is compared with the last one kept, which may have grown already, so a run of short
// pieces becomes one segment until a limit, a sentence end or another speaker stops it. Expects
// one channel's segments in time order.
std::vector<TranscriptSegment> coalesce_channel_segments(std::vector<TranscriptSegment> segments) {
  std::vector<TranscriptSegment> out;
  out.reserve(segments.size());
  for (auto& s : segments) {
    if (!out.empty()) {
      TranscriptSegment& last = out.back();
      // The length the joined segment would have, from the first start to the new end. Both
      // differences stop at 0, because the times are unsigned and would wrap: a last segment of
      // 1000 to 3000 ms and a next one of 3200 to 5000 ms give span 4000 and gap 200, while a next
      // start of 2500 gives gap 0.
      const std::uint64_t span = s.end_ms > last.start_ms ? s.end_ms - last.start_ms : 0;
      const std::uint64_t gap = s.start_ms > last.end_ms ? s.start_ms - last.end_ms : 0;
      const bool joins = last.channel == s.channel && last.speaker == s.speaker && span <= kMaxGroupMs &&
                         gap <= kPauseGapMs && !ends_with_sentence_end(last.text) && !last.assignment_state &&
                         !s.assignment_state;
      if (joins) {
        last.text = std::string(core::text::trim_end(last.text)) + " " + std::string(core::text::trim_start(s.text));
        // A segment lying inside the last one must not shorten it: ends of 5000 and 4200 keep
        // 5000.
        last.end_ms = std::max(last.end_ms, s.end_ms);
        continue;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The sizes are written at once, so the exact number of data bytes must be known before the first
// sample. The sum in the size field would wrap for data_bytes above 2^32 - 61;
// write_mixed_upload_wav() refuses those beforehand.
std::string float_wav_extensible_header(std::uint32_t data_bytes) {
  std::string out;
  out.reserve(kFloatWavHeaderBytes);
  out.append("RIFF");
  // What follows this field: 4 bytes for "WAVE", 8 + 40 for the format chunk and 8 for the head of
  // the data chunk make 60. One second of audio, 64,000 data bytes, gives 64,060.
  put_le32(out, 60 + data_bytes);
  out.append("WAVEfmt ");
  // The 16 basic bytes, 2 for the extension's size and the 22 of the extension.
  put_le32(out, 40);
  put_le16(out, 0xFFFE);  // extensible
  put_le16(out, 1);       // channels
  put_le32(out, 16000);
  put_le32(out, 64000);   // bytes per second
  put_le16(out, 4);       // bytes per frame
  put_le16(out, 32);      // bits per sample
  put_le16(out, 22);      // extension size
  put_le16(out, 32);      // valid bits
  put_le32(out, 1);       // channel mask: front left
  // The IEEE float sub-format, 00000003-0000-0010-8000-00aa00389b71.
  static constexpr unsigned char kFloatSubformat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  out.append(reinterpret_cast<const char*>(kFloatSubformat), sizeof kFloatSubformat);
  out.append("data");
  put_le32(out, data_bytes);
  return out;
}

// Reads both tracks in blocks, so memory use does not grow with the meeting. The output is as long
// as the longer track, with the shorter one taken as silence after its end.
core::Status write_mixed_upload_wav(const std::filesystem::path& mic_wav, const std::filesystem::path& system_wav,
                                    const std::filesystem::path& out, const MeetingWavOptions& wav) {
  auto mic = MeetingWavBlockReader::open(mic_wav, wav);
  if (!mic) return core::fail(mic.error());
  auto system = MeetingWavBlockReader::open(system_wav, wav);
  if (!system) return core::fail(system.error());
  const std::uint64_t data_bytes = std::max(mic->size(), system->size()) * 4;
  // WAV sizes are 32-bit. The limit lies at about 1.07 billion samples, some 18.6 hours at 16 kHz,
  // and is tested before the output is touched and before the cast below could cut the number.
  if (data_bytes > std::numeric_limits<std::uint32_t>::max() - 60) {
    return core::fail(core::ErrorKind::TooLarge, "Failed to finalize WAV");
  }
  auto failed = write_file_from_wav_pair(
      out, float_wav_extensible_header(std::uint32_t(data_bytes)), *mic, *system, kStreamBlockSamples,
      [](std::span<const float> a, std::span<const float> b, std::string& bytes) {
        // The spans of one block differ in length where one track ends, and the missing side
        // counts as 0.
        for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
          const float x = i < a.size() ? a[i] : 0.0f;
          const float y = i < b.size() ? b[i] : 0.0f;
          // The half keeps two full-scale tracks within range: 0.8 and 0.6 give 0.7. It also
          // applies where one track has ended, so a lone 0.8 becomes 0.4.
          const float mixed = std::clamp((x + y) * 0.5f, -1.0f, 1.0f);
          std::uint32_t bits = 0;
          static_assert(sizeof bits == sizeof mixed);
          std::memcpy(&bits, &mixed, sizeof bits);
          put_le32(bytes, bits);
        }
      });
  if (!failed) return core::ok();
  // A failure while reading a track is passed on as it is; only a failure on the output side gets
  // the write message.
  if (!failed->writing) return core::fail(std::move(failed->error));
  return core::fail(core::wrap_error(std::move(failed->error), "Failed to write mixed WAV"));
}

// Copies the bytes without looking into them, so the upload keeps the track's own sample format
// and rate.
core::Status copy_track_for_upload(const std::filesystem::path& track, const std::filesystem::path& out) {
  std::ifstream in(track, std::ios::binary);
  std::error_code ec;
  // Opening alone is not enough, since some platforms let a directory be opened as a stream.
  if (!in || !std::filesystem::is_regular_file(track, ec)) {
    return core::fail(core::wrap_error(core::Error(core::ErrorKind::Io, "cannot read " + track.string()),
                                       "Failed to read audio file"));
  }
  auto writer = core::AtomicFileWriter::open(out);
  if (!writer) return core::fail(core::wrap_error(std::move(writer.error()), "Failed to write mixed WAV"));
  std::string piece(std::size_t{1} << 20, '\0');
  for (;;) {
    // A file of 2.5 MiB takes two full reads and one of half a piece. That last one sets both the
    // end and the fail bit, which is why the bytes are written first and the end is tested before
    // the failure.
    in.read(piece.data(), std::streamsize(piece.size()));
    const auto got = std::size_t(in.gcount());
    if (got > 0) {
      if (auto w = writer->write(std::string_view(piece).substr(0, got)); !w) {
        return core::fail(core::wrap_error(std::move(w.error()), "Failed to write mixed WAV"));
      }
    }
    if (in.eof()) break;
    if (!in) {
      return core::fail(core::wrap_error(core::Error(core::ErrorKind::Io, "cannot read " + track.string()),
                                         "Failed to read audio file"));
    }
  }
  if (auto c = writer->commit(); !c) return core::fail(core::wrap_error(std::move(c.error()), "Failed to write mixed WAV"));
  return core::ok();
}

// Gives the path of the cleaned track, or nothing for any reason at all, and the caller then uses
// the raw microphone: cleaning is an extra whose failure never ends the run.
std::optional<std::filesystem::path> aec_pre_pass(const std::filesystem::path& mic_wav,
                                                  const std::filesystem::path& system_wav,
                                                  const std::filesystem::path& folder,
                                                  const CloudPostProcessingOptions& options) {
  if (!track_present(system_wav) || !options.aec_helper) return std::nullopt;
  auto helper = meeting_aec_spawn(*options.aec_helper, options.aec);
  if (!helper) return std::nullopt;
  auto mic = MeetingWavBlockReader::open(mic_wav, options.speakers.wav);
  std::optional<MeetingWavBlockReader> system;
  // The system track is opened only when the microphone has samples, so the one test of `system`
  // below covers every way the pair can be unusable.
  if (mic && mic->size() > 0) {
    if (auto opened = MeetingWavBlockReader::open(system_wav, options.speakers.wav)) system.emplace(std::move(*opened));
  }
  if (!system) {
    (void)meeting_aec_shutdown(std::move(helper));
    return std::nullopt;
  }
  // The cleaned samples go to disk as they come: the length is known only
  // at the end, so the sizes are written then.
  const auto out = folder / "aec.wav";
  std::optional<MeetingTrackFile> file;
  std::uint64_t cleaned = 0;
  std::optional<core::Error> write_error;
  // The file is made with the first samples that come, so a helper that returns nothing leaves no
  // empty file. After an error further samples are dropped and the first error is the one
  // reported.
  auto keep = [&](std::span<const float> got) {
    if (got.empty() || write_error) return;
    if (!file) {
      auto made = MeetingTrackFile::create(out, {.sync_every_samples = UINT64_MAX, .synced = {}});
      if (!made) {
        write_error = std::move(made.error());
        return;
      }
      file.emplace(std::move(*made));
    }
    if (auto w = file->append(got); !w) write_error = std::move(w.error());
    cleaned += got.size();
  };
  auto walked = walk_meeting_wav_pair(*mic, *system, kAecBlockSamples,
                                      [&](std::span<const float> m, std::span<const float> sys) -> core::Status {
                                        // A whole track through the helper takes minutes.
                                        if (core::this_thread_stop_token().stop_requested())
                                          return core::fail(cancelled_error());
                                        // The system sound goes in before the microphone block of
                                        // the same time, so the helper has the reference at hand
                                        // when it cleans that block.
                                        if (!sys.empty()) meeting_aec_push_reference(*helper, sys);
                                        if (!m.empty()) keep(meeting_aec_process_batch(*helper, m));
                                        return core::ok();
                                      });
  // The helper may still hold samples, and shutting it down returns them; without this the end of
  // the track would be missing. It is also shut down when the walk was cut short.
  keep(meeting_aec_shutdown(std::move(helper)));
  if (!write_error && file) {
    if (auto done = file->finish(); !done) write_error = std::move(done.error());
  }
  // finish() can set write_error itself, so this test must follow it. A walk that was cut short
  // drops the file as well: half a microphone track must not pass for the whole.
  if (file && (write_error || !walked)) file->abandon();
  if (!walked) return std::nullopt;
  if (write_error) {
    core::log::warn(kCloudJobLog, "[meeting-processing] failed to write AEC-cleaned WAV {}: {}", out.string(),
                    write_error->message);
    return std::nullopt;
  }
  if (cleaned == 0) {
    core::log::warn(kCloudJobLog, "[meeting-processing] AEC produced 0 cleaned samples for {} — keeping raw mic",
                    mic_wav.string());
    return std::nullopt;
  }
  core::log::info(kCloudJobLog, "[meeting-processing] AEC pre-pass complete — mic: {} samples → cleaned: {} samples",
                  mic->size(), cleaned);
  return out;
}

// Failures before the run starts, such as a record that does not load, are returned without a
// status being saved.
core::Status process_meeting_cloud(const ProcessingOutlet& out, std::string_view meeting_id, bool separate_tracks,
                                   const MeetingCloudEndpoint& endpoint, std::shared_ptr<ProcessingCancelSlot> cancel_slot,
                                   const CloudPostProcessingOptions& options) {
  // Registered before the record is loaded, and kept in a local so that it lasts for the whole
  // run, which holds a reference to it.
  const auto registration = processing_cancel_register(std::move(cancel_slot), std::string(meeting_id));
  auto loaded = out.store.load(meeting_id);
  if (!loaded) return core::fail(loaded.error());
  Meeting meeting = std::move(*loaded);
  // Saves and deletes stay in the folder of the checked id, whatever id the
  // record inside names.
  auto folder = out.store.folder(meeting_id);
  if (!folder) return core::fail(folder.error());
  // Changed in memory before the run begins, because the saves, events and logs of the run all go
  // by meeting.id.
  if (meeting.id != meeting_id) {
    core::log::warn(kCloudJobLog, "[meeting-processing] record in '{}' names another id; keeping the folder's", meeting_id);
    meeting.id = std::string(meeting_id);
  }
  CloudRun run(out, meeting, *folder, endpoint, options, registration);
  return run.run(separate_tracks);
}

core::Status process_meeting_cloud_job(const host::AppHandle& app, std::string_view meeting_id, bool separate_tracks) {
  auto options = cloud_post_processing_options_from_settings(settings::current_settings(app));
  options.multichannel_batch = multichannel_switch_from_environment();
  auto meeting_state = app.state<MeetingState>();
  auto api = app.state<account::CloudApi>();
  auto secrets = app.state<account::CloudSecretStore>();
  // Tested before any pointer is followed and before the meeting is touched, so its status stays
  // as it was.
  if (!meeting_state || !api || !secrets) {
    return core::fail(core::ErrorKind::Internal, "meeting post-processing is not set up");
  }
  // The path source may be unset; aec_helper then stays empty and aec_pre_pass() leaves at once.
  if (meeting_state->aec_helper_path) options.aec_helper = meeting_state->aec_helper_path();
  const MeetingCloudEndpoint endpoint{*api, *secrets};
  const ProcessingOutlet out{*meeting_state->store, commands::app_emit(app)};
  return process_meeting_cloud(out, meeting_id, separate_tracks, endpoint, meeting_state->post_processing_cancel_token,
                               options);
}

}  // namespace quelby::meeting
