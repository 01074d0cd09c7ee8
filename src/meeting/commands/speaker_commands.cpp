/*
 * Applies speaker names, single-segment corrections and merges to the running session and, for
 * names and merges, to stored meeting records. The arms parse arguments and call the public
 * functions, which take the state and an emit function and so need no CommandCall. Live segments
 * are changed and announced under one lock; stored records are changed inside the store's update
 * callback. A flag set in that callback tells a record that was never loaded from one that could
 * not be saved.
 */
#include "meeting/commands/speaker_commands.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "commands/events.h"
#include "core/log.h"
#include "core/text.h"
#include "meeting/commands/speaker_edits.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_paths.h"
#include "meeting/session/meeting_finalize.h"

namespace quelby::meeting {

// A merge as the front end sends it: {"from", "to"} or [from, to].
void from_json(const nlohmann::json& j, ConfirmedSpeakerMerge& merge) {
  // The JSON library finds this function through the namespace of its argument type, which is how
  // a list of merges can be read as one argument. Moved into the unnamed namespace below, it would
  // no longer be found that way. As an array, ["S1", "Ann"] merges S1 into Ann.
  if (j.is_array()) {
    // Checked exactly, so a third element is refused and not silently dropped.
    if (j.size() != 2) throw std::invalid_argument("expected a two-element array [from, to]");
    merge.from = j.at(0).get<std::string>();
    merge.to = j.at(1).get<std::string>();
    return;
  }
  // These checks name the missing field in the message; a value that is not a string is still
  // refused by the library's own exception.
  if (!j.is_object()) throw std::invalid_argument("expected an object with `from` and `to`");
  if (!j.contains("from")) throw std::invalid_argument("missing field `from`");
  if (!j.contains("to")) throw std::invalid_argument("missing field `to`");
  merge.from = j.at("from").get<std::string>();
  merge.to = j.at("to").get<std::string>();
}

namespace {

constexpr std::string_view kSpeakerCommandsLog = "quelby_lib::meeting::commands::speakers";

// Segments labelled with the raw label or already with the name take the name.
void speaker_relabel(std::vector<TranscriptSegment>& segments, std::string_view raw, std::string_view name) {
  for (auto& s : segments) {
    if (s.speaker != raw && s.speaker != name) continue;
    s.speaker = std::string(name);
    // Locked even when the text of the label does not change, so segments that already had the
    // name end in the same state as those just renamed.
    s.assignment_state = SpeakerAssignmentState::Locked;
  }
}

SpeakerMap speaker_map_of_pairs(const SpeakerPairs& pairs) {
  SpeakerMap map;
  // If a label occurs twice, the later pair wins.
  for (const auto& [label, name] : pairs) map[label] = name;
  return map;
}

void assign_speaker_arm(commands::CommandCall call) {
  auto raw = call.arg<std::string>("rawLabel");
  if (!raw) return call.reject(raw.error());
  auto name = call.arg<std::string>("friendlyName");
  if (!name) return call.reject(name.error());
  auto id = call.opt_arg<std::string>("meetingId");
  if (!id) return call.reject(id.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  call.answer(assign_meeting_speaker(**state, commands::app_emit(call.app()), *raw, *name, *id));
}

void reassign_segment_arm(commands::CommandCall call) {
  auto index = call.arg<std::uint64_t>("segmentIndex");
  if (!index) return call.reject(index.error());
  auto speaker = call.arg<std::string>("newSpeaker");
  if (!speaker) return call.reject(speaker.error());
  auto channel = call.arg<std::string>("newChannel");
  if (!channel) return call.reject(channel.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  // This returns nothing, so an index past the end changes nothing and the caller still gets null.
  reassign_meeting_segment(**state, commands::app_emit(call.app()), *index, *speaker, *channel);
  call.resolve_null();
}

void merge_speakers_arm(commands::CommandCall call) {
  auto id = call.arg<std::string>("meetingId");
  if (!id) return call.reject(id.error());
  auto merges = call.arg<std::vector<ConfirmedSpeakerMerge>>("merges");
  if (!merges) return call.reject(merges.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  auto count = meeting_merge_speakers(**state, commands::app_emit(call.app()), *id, *merges);
  if (!count) return call.reject(count.error());
  // The count is sent as a bare JSON number.
  call.resolve_json(std::to_string(*count));
}

}  // namespace

core::Status assign_meeting_speaker(MeetingState& state, const commands::EventEmit& emit, std::string_view raw_label,
                                    std::string_view friendly_name, const std::optional<std::string>& meeting_id) {
  // Checked before anything is touched, so a refused name leaves both the session and the record
  // as they were.
  if (core::text::is_blank(friendly_name)) return core::fail(core::ErrorKind::Invalid, std::string(kSpeakerNameEmptyError));
  {
    // The names lock is released before the segments lock is taken; the two are not held together
    // here, so no lock order arises between them.
    std::lock_guard lock(state.meeting_speaker_names.mutex);
    speaker_pairs_upsert(state.meeting_speaker_names.value, raw_label, friendly_name);
  }
  const std::string current = state.current_meeting_id.get().value_or("");
  {
    std::lock_guard lock(state.meeting_segments.mutex);
    speaker_relabel(state.meeting_segments.value, raw_label, friendly_name);
    // Sent while the lock is held, so the event shows the list exactly as this edit left it and
    // events follow the order of the edits.
    emit_meeting_segments_updated(emit, current, state.meeting_segments.value);
  }
  // An empty id counts as none. With no current meeting either, the rename stays in the session's
  // lists and nothing is written.
  const std::string target = meeting_id && !meeting_id->empty() ? *meeting_id : current;
  if (target.empty()) return core::ok();
  // Changed under the meeting's lock, so an edit saved meanwhile is kept.
  bool loaded = false;
  auto updated = state.store->update(target, [&](Meeting& meeting) {
    loaded = true;
    meeting.speaker_map[std::string(raw_label)] = std::string(friendly_name);
    speaker_relabel(meeting.segments, raw_label, friendly_name);
    // The lines are rebuilt from the relabelled segments, so the stored text and the segments show
    // the same name.
    meeting.transcript_lines = transcript_lines_of(meeting.segments);
    return true;
  });
  if (updated) return core::ok();
  // The callback never ran, so there was no record to change. The session already holds the name,
  // which is why this counts as success.
  if (!loaded) {
    core::log::debug(kSpeakerCommandsLog, "[meeting] rename persists at stop (no record yet): {}",
                     updated.error().message);
    return core::ok();
  }
  // The name shows but would be gone on the next load: say so.
  core::log::warn(kSpeakerCommandsLog, "[meeting] speaker rename not persisted for {}: {}", target,
                  updated.error().message);
  return core::fail(std::move(updated.error()));
}

void reassign_meeting_segment(MeetingState& state, const commands::EventEmit& emit, std::uint64_t segment_index,
                              std::string_view new_speaker, std::string_view new_channel) {
  const std::string current = state.current_meeting_id.get().value_or("");
  std::lock_guard lock(state.meeting_segments.mutex);
  auto& segments = state.meeting_segments.value;
  // The index comes from the list the front end last saw, which may differ from this one; past the
  // end, nothing changes and no event goes out.
  if (segment_index >= segments.size()) return;
  auto& s = segments[segment_index];
  s.speaker = std::string(new_speaker);
  s.channel = std::string(new_channel);
  // The same state a rename sets, so a segment corrected by hand is marked like a renamed one.
  s.assignment_state = SpeakerAssignmentState::Locked;
  emit_meeting_segments_updated(emit, current, segments);
}

core::Result<std::size_t> meeting_merge_speakers(MeetingState& state, const commands::EventEmit& emit,
                                                 std::string_view meeting_id,
                                                 const std::vector<ConfirmedSpeakerMerge>& merges) {
  std::vector<ConfirmedSpeakerMerge> kept;
  for (const auto& m : merges) {
    // Trimmed before comparing, so " S1 " into "S1" is dropped as a merge into itself. A merge
    // with "You" on either side is dropped too. The others go on in trimmed form.
    const std::string_view from = core::text::trim(m.from);
    const std::string_view to = core::text::trim(m.to);
    if (from.empty() || to.empty() || from == to || from == "You" || to == "You") continue;
    kept.push_back({std::string(from), std::string(to)});
  }
  // Nothing usable is left: the answer is 0, with no record opened and no event sent.
  if (kept.empty()) return 0;

  std::size_t count = 0;
  bool loaded = false;
  if (!meeting_id.empty()) {
    auto updated = state.store->update(meeting_id, [&](Meeting& meeting) {
      loaded = true;
      count += meeting_merge_speakers_collect(kept, meeting.segments, meeting.speaker_map);
      return true;
    });
    // A record that was loaded but not saved ends the call before the live list is touched. One
    // that could not be loaded is let through, since the meeting may exist only in the session so
    // far.
    if (!updated && loaded) return core::fail(std::move(updated.error()));
  }
  const std::string current = state.current_meeting_id.get().value_or("");
  // The id names a meeting other than the running one, so the live list must stay as it is and the
  // stored record alone decides the answer.
  if (!meeting_id.empty() && current != meeting_id) {
    if (loaded) return count;
    return core::fail(core::ErrorKind::NotFound, "Meeting not found");
  }
  const std::string live_id = meeting_id.empty() ? current : std::string(meeting_id);
  // The names are copied before the segments lock is taken, so again the two locks are not nested.
  const SpeakerMap live_map = speaker_map_of_pairs(state.meeting_speaker_names.get());
  std::lock_guard lock(state.meeting_segments.mutex);
  const std::size_t live = meeting_merge_speakers_collect(kept, state.meeting_segments.value, live_map);
  // With a stored record, the event goes out only if the live list changed; without one, it goes
  // out even for 0 changes.
  if (!loaded || live > 0) emit_meeting_segments_updated(emit, live_id, state.meeting_segments.value);
  // Stored and live changes are added up: 3 in the record and 2 in the session give 5, even where
  // both hold the same segments.
  return count + live;
}

void register_meeting_speaker_commands(commands::ArmRegistry& registry) {
  (void)registry.add("assign_meeting_speaker", assign_speaker_arm);
  (void)registry.add("reassign_meeting_segment", reassign_segment_arm);
  (void)registry.add("meeting_merge_speakers", merge_speakers_arm);
}

}  // namespace quelby::meeting
