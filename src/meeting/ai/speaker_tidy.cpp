/*
 * Asks the language model which participant labels of one meeting belong to the same person and
 * reports the outcome as an event. tidy_speakers_job runs tidy_run, which loads the meeting,
 * gathers the labels, builds both prompts from them, makes the call, then cuts the JSON out of the
 * answer, parses it and filters it. The label list gathered at the start feeds the prompts and the
 * final filter alike, so the three must keep using the same list. Success is announced inside
 * tidy_run, while a failure travels up as a Status and the job decides whether it becomes the
 * error event.
 */
#include "meeting/ai/speaker_tidy.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "commands/events.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_paths.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kSpeakerTidyLog = "quelby_lib::meeting::ai::tidy";

// The text goes out exactly as given, so the caller must pass a message that is already redacted.
// The ordered JSON type keeps insertion order, which puts error ahead of meeting_id in the
// payload.
void emit_tidy_error(const commands::EventEmit& emit, std::string_view meeting_id, std::string_view error) {
  nlohmann::ordered_json j;
  j["error"] = std::string(error);
  j["meeting_id"] = std::string(meeting_id);
  commands::emit_ordered_json(emit, kMeetingSpeakerMergeErrorEvent, j);
}

// Both successful paths emit the proposal event themselves, and failures emit nothing here. A
// caller must therefore report errors but not successes, or the front end would get two answers.
core::Status tidy_run(std::string_view meeting_id, const MeetingAiRuntime& runtime) {
  auto meeting = meeting_ai_load(runtime, meeting_id);
  if (!meeting) return core::fail(std::move(meeting.error()));
  if (meeting->segments.empty())
    return core::fail(core::ErrorKind::NotFound,
                      "Meeting transcript is not ready yet \xE2\x80\x94 wait for processing to finish");
  const std::vector<std::string> candidates = tidy_speaker_candidates(*meeting);
  // A merge needs two labels, so with none or one the answer is known without asking the model: an
  // empty proposal marked confident. A meeting with the microphone and one "Speaker 1" ends here.
  if (candidates.size() < 2) {
    emit_meeting_speaker_merge_proposed(runtime.emit, meeting_id, {}, true);
    return core::ok();
  }
  // The connection can be null at this point, since it is not checked until further down; the
  // hosted limit then stands in.
  const std::size_t limit = runtime.connection ? meeting_ai_transcript_limit(runtime.connection->provider)
                                               : kMeetingAiHostedTranscriptLimit;
  const std::string transcript = meeting_ai_segment_transcript(*meeting, limit);
  const std::string system =
      tidy_speakers_system_prompt(meeting_ai_language_preamble(meeting_ai_language_of(*meeting, runtime)), candidates);
  const std::string user = tidy_speakers_user_message(candidates, transcript);
  // Checked after the early return above, so a meeting with nothing to merge gets its answer
  // without passing this check.
  auto connection = meeting_ai_checked_connection(runtime);
  if (!connection) return core::fail(std::move(connection.error()));
  const llm::LlmClient& client = runtime.services->client;
  // The key arrives as a parameter instead of being captured, so the same prompts can be sent
  // under whichever key the wrapper supplies. The captures are references to locals of this
  // function.
  auto answer = meeting_ai_call_with_refresh(runtime, *connection, [&](const std::string& key) {
    return meeting_ai_llm_call(client, *connection, system, user, key, {1024, 0.2f});
  });
  if (!answer) return core::fail(core::wrap_error(std::move(answer.error()), "Tidy-speakers LLM call failed"));
  // Models may wrap the object in prose or fences despite the prompt, so the object is cut out
  // before the strict parser sees it.
  auto object = tidy_speakers_extract_json(*answer);
  if (!object) return core::fail(core::ErrorKind::Parse, "AI did not return a usable merge proposal");
  auto response = tidy_speakers_parse(*object);
  if (!response) return core::fail(std::move(response.error()));
  // The model can name labels that were never offered, so its merges are checked against the list
  // the prompts were built from. If none survive, an empty proposal still goes out with the
  // model's own confidence.
  emit_meeting_speaker_merge_proposed(runtime.emit, meeting_id, tidy_speakers_filter_merges(response->merges, candidates),
                                      response->confident);
  // Reached after the proposal is emitted, so a failed call or an unusable answer records no use.
  meeting_record_llm_use(*runtime.meetings, meeting_id);
  return core::ok();
}

}  // namespace

// Labels are compared as display names, not as raw speaker values: two raw speakers already mapped
// to the same name give one candidate.
std::vector<std::string> tidy_speaker_candidates(const Meeting& meeting) {
  std::vector<std::string> out;
  for (const auto& s : meeting.segments) {
    if (s.channel == "mic") continue;
    std::string name = meeting_speaker_display_name(s.speaker, meeting.speaker_map);
    // "You" is tested on the mapped name, which also catches a segment from another channel whose
    // speaker is displayed that way. The linear search keeps the order of first appearance.
    if (name == "You" || std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

// Scans once, tracking brace depth and whether the position is inside a string. For the text Sure:
// {"a":"}"} ok the scan starts at index 6, ignores the brace in the string and returns {"a":"}"}.
// The result is balanced but not validated; an earlier {x} in prose would be returned and then
// refused by the parser.
std::optional<std::string> tidy_speakers_extract_json(std::string_view text) {
  const std::size_t open = text.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // An escape covers exactly one character, so \" does not end the string, while in \\" the
      // second backslash is used up and the quote does end it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      // The scan begins on the opening brace, so depth is 1 after the first step and the unsigned
      // decrement below cannot wrap before the function returns.
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return std::string(text.substr(open, i - open + 1));
    }
  }
  return std::nullopt;
}

// Malformed JSON and a record of the wrong shape both come back under the same message, with the
// underlying cause wrapped inside.
core::Result<SpeakerMergeResponse> tidy_speakers_parse(std::string_view object_text) {
  const auto fail_parse = [](core::Error cause) {
    return core::fail(core::wrap_error(std::move(cause), "Failed to parse the AI's merge proposal"));
  };
  auto json = core::parse_strict(object_text);
  if (!json) return fail_parse(std::move(json.error()));
  auto response = core::read_record<SpeakerMergeResponse>(*json);
  if (!response) return fail_parse(std::move(response.error()));
  return response;
}

std::vector<SpeakerMergeProposal> tidy_speakers_filter_merges(const std::vector<SpeakerMergeProposal>& proposals,
                                                              const std::vector<std::string>& candidates) {
  const auto candidate = [&](std::string_view name) {
    return std::find(candidates.begin(), candidates.end(), name) != candidates.end();
  };
  std::vector<SpeakerMergeProposal> out;
  for (const auto& p : proposals) {
    // The trimmed views serve the tests alone. A proposal from " Speaker 2 " to "Speaker 1" passes
    // if both labels are candidates, and it is passed on with its spaces intact.
    const std::string_view from = core::text::trim(p.from);
    const std::string_view to = core::text::trim(p.to);
    if (from.empty() || to.empty() || from == to || from == "You" || to == "You") continue;
    if (!candidate(from) || !candidate(to)) continue;
    out.push_back(p);
  }
  return out;
}

// The JSON keys shown to the model must match the names in the record_fields tables, or the parser
// will not find them. The preamble is placed directly before the first sentence, so it has to
// bring its own separator.
std::string tidy_speakers_system_prompt(std::string_view preamble, const std::vector<std::string>& candidates) {
  return fmt::format(
      "{}You are a meeting diarization auditor. Automatic speaker separation sometimes OVER-SPLITS one real person "
      "into several labels. Your job: decide which of the participant labels are actually the SAME person, based on "
      "turn-taking flow, self-reference, role, and content continuity.\n\n"
      "Rules:\n"
      "- Only consider these participant labels: {}.\n"
      "- NEVER merge the label 'You' (the app user's own microphone); it is not a candidate and must never appear "
      "in your output.\n"
      "- Merge conservatively: only when two labels are clearly the same voice or role. When unsure, leave them "
      "separate.\n"
      "- An empty merges array is correct and expected when the speakers already look distinct.\n"
      "- For each merge, 'to' is the label that should remain (preferably the one that speaks first or most) and "
      "'from' is the redundant one.\n\n"
      "Respond with strict JSON only \xE2\x80\x94 no prose, no Markdown fences \xE2\x80\x94 in exactly this shape: "
      "{{\"merges\": [{{\"from\": \"Speaker 3\", \"to\": \"Speaker 1\", \"reason\": \"short reason\"}}], "
      "\"confident\": true}}. Set \"confident\" to false when the audio is too ambiguous to be sure.",
      preamble, fmt::join(candidates, ", "));
}

std::string tidy_speakers_user_message(const std::vector<std::string>& candidates, std::string_view transcript) {
  // The transcript is a format argument, not part of the format string, so braces spoken or
  // written in it are copied literally.
  return fmt::format(
      "Candidate participant labels: {}\n\nTranscript (one line per turn, prefixed with [seconds] and the current "
      "speaker label):\n\n{}",
      fmt::join(candidates, ", "), transcript);
}

void emit_meeting_speaker_merge_proposed(const commands::EventEmit& emit, std::string_view meeting_id,
                                         const std::vector<SpeakerMergeProposal>& merges, bool confident) {
  nlohmann::ordered_json j;
  j["meeting_id"] = std::string(meeting_id);
  // Created before the loop so that an empty proposal carries an empty array instead of lacking
  // the key.
  j["merges"] = nlohmann::ordered_json::array();
  for (const auto& m : merges) {
    nlohmann::ordered_json one;
    one["from"] = m.from;
    one["to"] = m.to;
    one["reason"] = m.reason;
    j["merges"].push_back(std::move(one));
  }
  j["confident"] = confident;
  commands::emit_ordered_json(emit, kMeetingSpeakerMergeProposedEvent, j);
}

// Turns the Status of tidy_run into what the front end sees: success was already announced, a
// cancelled run is logged without an event, and any other failure is logged and emitted.
void tidy_speakers_job(std::string_view meeting_id, const MeetingAiRuntime& runtime) {
  auto done = tidy_run(meeting_id, runtime);
  if (done) return;
  // The program quits: no answer is owed, and nothing failed.
  if (done.error().kind == core::ErrorKind::Cancelled) {
    core::log::info(kSpeakerTidyLog, "[meeting-ai] tidy_speakers stopped: the program is quitting");
    return;
  }
  // Redacted once and used twice, so the log and the error event carry the same text.
  const std::string message = core::redact_for_log(done.error().message);
  core::log::error(kSpeakerTidyLog, "[meeting-ai] tidy_speakers failed: {}", message);
  emit_tidy_error(runtime.emit, meeting_id, message);
}

}  // namespace quelby::meeting
