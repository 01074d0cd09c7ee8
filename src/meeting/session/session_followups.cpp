#include "meeting/session/session_followups.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/events.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/numeric.h"
#include "core/text.h"
#include "host/keyring.h"
#include "host/shell.h"
#include "llm/enhance.h"
#include "llm/feature_config.h"
#include "llm/llm_services.h"
#include "llm/providers.h"
#include "meeting/post/job_endings.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_paths.h"
#include "meeting/session/meeting_finalize.h"
#include "meeting/session/meeting_titles.h"
#include "meeting/session/meeting_tracks.h"
#include "meeting/session/session_links.h"
#include "meeting/speakers/speaker_embeddings.h"
#include "meeting/speakers/speaker_profiles.h"
#include "meeting/speakers/turn_labels.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kFollowupsLog = "quelby_lib::meeting::session";
constexpr std::size_t kOneOnOneMinSamples = 8000;
constexpr std::chrono::milliseconds kDeliveryPasteDelay{250};
// A match must be strictly more alike than this.
constexpr double kOneOnOneMatchThreshold = 0.7500000298023224;

bool has_system_segment(const std::vector<TranscriptSegment>& segments) {
  return std::any_of(segments.begin(), segments.end(), [](const TranscriptSegment& s) { return s.channel == "system"; });
}

std::size_t distinct_turn_speakers(const std::vector<DiarizationTurn>& turns) {
  std::set<std::string_view> labels;
  for (const auto& t : turns) labels.insert(t.speaker);
  return labels.size();
}

void relabel_from_turns(std::vector<TranscriptSegment>& segments, const std::vector<DiarizationTurn>& turns) {
  apply_diarization_turns(segments, turns);
  renumber_speaker_labels(segments);
}

// The job's own folder, removed with everything in it on every exit.
struct ReclusterFolder {
  std::filesystem::path path;
  ~ReclusterFolder() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

core::Result<std::vector<DiarizationTurn>> recluster_turns(const MeetingReclusterJob& job) {
  std::error_code ec;
  const std::filesystem::path root = job.temp_root.empty() ? std::filesystem::temp_directory_path(ec) : job.temp_root;
  ReclusterFolder folder;
  if (!ec) {
    folder.path = root / "quelby-meeting" / ("recluster-" + core::new_uuid_v4());
    core::create_private_dirs(folder.path, ec);
  }
  if (ec) return core::fail(core::ErrorKind::Io, "Failed to create meeting temp dir");
  const auto wav = folder.path / "full_session_recluster.wav";
  if (auto written = write_meeting_wav(wav, job.system_audio); !written) {
    const core::Error& e = written.error().cause ? *written.error().cause : written.error();
    return core::fail(e.kind, fmt::format("Failed to create WAV file: {}", e.message));
  }
  return job.diarize ? job.diarize(wav, job.count_prior) : run_speaker_diarization(wav, job.count_prior, job.run);
}

// The refined text, or `text` itself when the model is off, not set up or
// failing (reported as "llm-error").
std::string refine_meeting_transcript(const SessionLinks& links, const TranscriptDeliveryOptions& options,
                                      std::string text) {
  if (!options.refine || !links.llm) return text;
  const llm::LlmFeatureConfig& config = options.model;
  const std::string key = links.keyring
                              ? llm::llm_resolve_api_key(*links.keyring, links.llm->cloud_session.get(),
                                                         options.cloud_user_email, config.provider, config.api_key)
                              : config.api_key;
  const std::string base = llm::llm_config_base_url(options.local_llm_base_url, config.provider, config.base_url);
  if (!llm::llm_provider_configured(options.local_llm_base_url, config.provider, key, base)) return text;

  commands::emit_bool_event(links.emit, "enhancing", true);
  links.hooks.set_overlay(MeetingPillKind::Processing, "Refining notes");
  core::log::info(kFollowupsLog, "[Quelby] Meeting: enhancing transcript with LLM (meeting mode)");
  llm::EnhanceRequest request;
  request.text = text;
  request.mode = "meeting";
  request.language_code = options.language;
  auto refined = llm::llm_enhance_text(links.llm->client, {config.provider, key, config.model, base}, request);
  if (!refined) {
    core::log::warn(kFollowupsLog, "[Quelby] Meeting: LLM enhancement failed, using raw transcript: {}",
                    core::redact_error_display(refined.error()));
    commands::emit_bool_event(links.emit, "enhancing", false);
    commands::emit_string(links.emit, "llm-error", core::redact_for_log(refined.error().message));
    return text;
  }
  core::log::info(kFollowupsLog, "[Quelby] Meeting: LLM enhancement complete");
  commands::emit_bool_event(links.emit, "enhancing", false);
  return std::move(refined->text);
}

}  // namespace

void emit_meeting_reclustering(const commands::EventEmit& emit, std::string_view status, std::string_view meeting_id) {
  nlohmann::ordered_json payload;
  payload["status"] = std::string(status);
  payload["meeting_id"] = std::string(meeting_id);
  commands::emit_ordered_json(emit, kMeetingReclusteringEvent, payload);
}

std::optional<std::vector<TranscriptSegment>> relabel_session_segments_if_current(
    MeetingState& state, std::string_view meeting_id,
    const std::function<bool(std::vector<TranscriptSegment>&)>& relabel) {
  // Held across the swap: a meeting started meanwhile keeps its own segments.
  std::lock_guard id_lock(state.current_meeting_id.mutex);
  if (state.lifecycle.active() || state.current_meeting_id.value.value_or("") != meeting_id) return std::nullopt;
  std::lock_guard segments_lock(state.meeting_segments.mutex);
  std::vector<TranscriptSegment> copy = state.meeting_segments.value;
  if (!relabel(copy)) return std::nullopt;
  state.meeting_segments.value = copy;
  return copy;
}

void meeting_recluster_job(const commands::EventEmit& emit, MeetingReclusterJob job) {
  core::log::info(kFollowupsLog, "[Quelby] Meeting: running full-session system reclustering ({} samples) [detached]",
                  job.system_audio.size());
  const std::string id = job.meeting_id;
  auto complete = [&] { emit_meeting_reclustering(emit, "complete", id); };
  // Skips change nothing: the session's segments may already hold later
  // finals than this job's copy, so nothing is put back or saved.
  if (job.segments.empty() || job.system_audio.empty()) return complete();
  if (!has_system_segment(job.segments)) {
    core::log::info(kFollowupsLog, "[Quelby] Meeting: skipping recluster — no system-channel segments to relabel");
    return complete();
  }
  auto turns = recluster_turns(job);
  if (!turns) {
    core::log::warn(kFollowupsLog, "[Quelby] Meeting: reclustering failed: {}", core::redact_for_log(turns.error().message));
    emit_meeting_reclustering(emit, "failed", id);
    return;
  }
  if (turns->empty()) return complete();
  if (job.count_prior == 0) diarization_auto_merge_guard(*turns, job.system_audio, job.guard);
  if (distinct_turn_speakers(*turns) < 2) {
    core::log::info(kFollowupsLog,
                    "[Quelby] Meeting: skipping recluster — diarizer found only 1 distinct speaker; preserving Live labels");
    return complete();
  }

  std::optional<std::vector<TranscriptSegment>> published;
  if (job.state) {
    published = relabel_session_segments_if_current(*job.state, id, [&](std::vector<TranscriptSegment>& segments) {
      relabel_from_turns(segments, *turns);
      return true;
    });
  }
  auto loaded = job.state ? job.state->store->load(id)
                          : core::Result<Meeting>(core::fail(core::ErrorKind::Unavailable, "no meetings store"));
  if (!loaded) {
    if (published) emit_meeting_segments_updated(emit, id, *published);
    core::log::info(kFollowupsLog, "[Quelby] Meeting: reclustering complete");
    core::log::warn(kFollowupsLog, "[Quelby] Meeting: reclustered segments not persisted — load_meeting({}) failed: {}", id,
                    core::redact_for_log(loaded.error().message));
    return complete();
  }
  // The record's own segments (finalisation's, with the final check
  // applied) are relabelled, never replaced by an older copy.
  Meeting meeting = std::move(*loaded);
  std::vector<TranscriptSegment> saved = meeting.segments;
  relabel_from_turns(saved, *turns);
  if (!published) published = saved;
  emit_meeting_segments_updated(emit, id, *published);
  core::log::info(kFollowupsLog, "[Quelby] Meeting: reclustering complete");
  if (!meeting.segments.empty()) {
    store_transcript(meeting, std::move(saved));
    if (auto status = job.state->store->save_existing(meeting); !status) {
      core::log::warn(kFollowupsLog, "[Quelby] Meeting: failed to re-save reclustered segments for {}: {}", id,
                      core::redact_for_log(status.error().message));
    }
  }
  complete();
}

void auto_label_one_on_one_speaker(MeetingState& state, const commands::EventEmit& emit,
                                   const OneOnOneLabelOptions& options) {
  const std::vector<TranscriptSegment> segments = state.meeting_segments.get();
  const std::vector<calendar::CalendarAttendee> attendees = state.meeting_calendar_attendees.get();

  const calendar::CalendarAttendee* attendee = nullptr;
  std::size_t kept = 0;
  for (const auto& a : attendees) {
    if (a.is_organizer && a.response_status != "accepted") continue;
    ++kept;
    attendee = &a;
  }
  if (kept != 1) attendee = nullptr;

  auto remote = [](const TranscriptSegment& s) { return s.speaker != "You" && s.channel != "mic"; };
  std::set<std::string> labels;
  for (const auto& s : segments) {
    if (remote(s)) labels.insert(s.speaker);
  }
  if (labels.size() != 1) return;
  const std::string label = *labels.begin();

  std::vector<float> voice;
  for (const auto& s : segments) {
    if (s.speaker != label) continue;
    const std::vector<float> part = read_meeting_track(state, TrackChannel::System, core::saturating_mul(s.start_ms, 16),
                                                       core::saturating_mul(s.end_ms, 16));
    voice.insert(voice.end(), part.begin(), part.end());
  }
  if (voice.size() < kOneOnOneMinSamples) return;
  const std::vector<float> embedding = options.embed ? options.embed(voice) : compute_speaker_embedding(voice);
  // Silence or a failed embedding would be stored as a profile matching nothing.
  if (std::all_of(embedding.begin(), embedding.end(), [](float v) { return v == 0.0f || !std::isfinite(v); })) return;

  const std::string now = now_utc_iso8601();
  std::string name;
  (void)update_speaker_profiles([&](std::vector<SpeakerProfile>& profiles) -> core::Status {
    auto match = std::find_if(profiles.begin(), profiles.end(), [&](const SpeakerProfile& p) {
      return !p.embedding.empty() && p.embedding.size() == embedding.size() &&
             embedding_cosine_similarity(p.embedding, embedding) > kOneOnOneMatchThreshold;
    });
    if (match != profiles.end()) {
      match->last_seen = now;
      if (attendee && !match->email) match->email = attendee->email;
      if (attendee && attendee->display_name && match->name.size() > 6 &&
          (match->name.starts_with("Speaker") || match->name.starts_with("SPEAKER"))) {
        match->name = *attendee->display_name;
      }
      for (std::size_t i = 0; i < embedding.size(); ++i) match->embedding[i] = match->embedding[i] * 0.7f + embedding[i] * 0.3f;
      name = match->name;
    } else {
      SpeakerProfile p;
      p.id = "sp_" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
      p.name = attendee && attendee->display_name ? *attendee->display_name : label;
      if (attendee) p.email = attendee->email;
      p.embedding = embedding;
      p.created_at = now;
      p.last_seen = now;
      name = p.name;
      profiles.push_back(std::move(p));
    }
    return core::ok();
  });
  if (name.empty()) return;  // the profiles could not be read at all
  core::log::info(kFollowupsLog, "[Quelby] Meeting: auto-labeled 1-on-1 speaker as '{}'", name);
  {
    std::lock_guard lock(state.meeting_speaker_names.mutex);
    speaker_pairs_upsert(state.meeting_speaker_names.value, label, name);
  }
  const std::string id = state.current_meeting_id.get().value_or("");
  std::lock_guard lock(state.meeting_segments.mutex);
  emit_meeting_segments_updated(emit, id, state.meeting_segments.value);
}

void deliver_meeting_transcript(MeetingState& state, const SessionLinks& links, const TranscriptDeliveryOptions& options) {
  std::string text;
  {
    std::lock_guard lock(state.meeting_transcript_lines.mutex);
    for (const auto& line : state.meeting_transcript_lines.value) {
      const std::string_view trimmed = core::text::trim(line);
      if (trimmed.empty()) continue;
      if (!text.empty()) text += "\n\n";
      text += trimmed;
    }
  }
  if (text.empty()) return;
  const BoundHooks& hooks = links.hooks;
  text = refine_meeting_transcript(links, options, std::move(text));

  bool pasted = false;
  const std::optional<std::string> name = hooks.focused_app();
  if (name) {
    const bool meeting_app = hooks.is_meeting_app(*name);
    const bool self = hooks.is_self_app(*name);
    const std::string lower = core::text::to_lower_or_same(*name);
    const bool scratchpad = lower.find("scratchpad") != std::string::npos || lower.find("scratch pad") != std::string::npos;
    if (!meeting_app && !self && !scratchpad) {
      hooks.hide_overlay();
      (void)state.runtime->sleep(kDeliveryPasteDelay, {});
      const std::optional<std::string> category = hooks.app_category(*name);
      std::optional<std::string> shortcut;
      if (hooks.terminal_mode() || options.paste_shortcut_override == "terminal") {
        shortcut = "terminal";
      } else if (options.paste_shortcut_override != "standard" && options.focus_aware_paste) {
        shortcut = category;
      }
      core::Status put = hooks.paste_text(text, shortcut, options.focus_aware_paste, options.auto_paste);
      if (put) {
        hooks.watch_for_corrections(text);
        pasted = true;
      } else {
        const std::string paste_error = core::redact_for_log(put.error().message);
        core::Status copied = hooks.copy_to_clipboard(text);
        if (copied) {
          commands::emit_string(links.emit, "transcription-error",
                                fmt::format("Meeting transcript captured. Auto-paste failed, so it was copied to the "
                                            "clipboard. Paste manually with Ctrl+V (or Ctrl+Shift+V in terminals). "
                                            "Details: {}",
                                            paste_error));
        } else {
          commands::emit_string(links.emit, "transcription-error",
                                fmt::format("Meeting transcript captured but auto-paste failed ({}). Clipboard copy "
                                            "also failed: {}",
                                            paste_error, core::redact_for_log(copied.error().message)));
        }
      }
    } else if (meeting_app) {
      core::Status copied = hooks.copy_to_clipboard(text);
      if (copied) {
        commands::emit_string(links.emit, "transcription-error",
                              "Meeting transcript captured. Because a meeting app is still focused, the transcript was "
                              "copied to the clipboard instead of being pasted. Switch to your notes app and paste "
                              "manually.");
      } else {
        commands::emit_string(links.emit, "transcription-error",
                              fmt::format("Meeting transcript captured, but it could not be auto-pasted while the "
                                          "meeting app was focused and clipboard copy failed: {}",
                                          core::redact_for_log(copied.error().message)));
      }
    }
  }

  hooks.record_last_delivery(text, !pasted || !options.auto_paste);
  commands::emit_string(links.emit, "transcription-done", text);
  if (pasted) {
    hooks.overlay_result(MeetingPillKind::Success, options.auto_paste ? "Inserted" : "Copied", 1500);
  } else {
    hooks.overlay_result(MeetingPillKind::Error, "Paste manually", 1800);
  }
}

// Proposes a title only: applying it is the user's step.
void meeting_auto_title_job(const host::AppHandle& app, std::shared_ptr<MeetingState> state, std::string meeting_id) {
  auto suggestion = suggest_meeting_title_llm(meeting_title_model(app), *state->store, meeting_id);
  if (!suggestion) {
    core::log::warn(kFollowupsLog, "[meeting-stop] auto-title failed for '{}': {}", meeting_id,
                    suggestion.error().message);
    return;
  }
  nlohmann::ordered_json payload;
  payload["meeting_id"] = meeting_id;
  payload["title"] = suggestion->title;
  payload["source"] = suggestion->source;
  commands::emit_ordered_json(app, kMeetingTitleSuggestedEvent, payload);
  commands::emit_json(app, "meeting-list-updated", nullptr);
  core::log::info(kFollowupsLog, "[meeting-stop] auto-title computed for '{}': source={} title={}", meeting_id,
                  suggestion->source, suggestion->title);
}

}  // namespace quelby::meeting
