/*
 * Runs the live transcription of a meeting over two channels, microphone and system audio. Start
 * gathers language, topic and attendees into one context, opens the microphone session and then
 * the system session, stores the pair in the state and leaves a watcher thread behind. The watcher
 * waits for drop notices and swaps fresh sessions into that pair. Stop flushes both sessions and
 * opens a gate for whoever waits. Since a meeting can end during any slow step, the code asks
 * again whether it is still current before it keeps a session.
 */
#include "meeting/session/live_sessions.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/audio_state.h"
#include "audio/sinc_resampler.h"
#include "calendar/calendar_sync_loop.h"
#include "calendar/calendar_sync_state.h"
#include "commands/events.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "host/shell.h"
#include "meeting/capture/system_capture.h"
#include "meeting/live/live_events.h"
#include "meeting/record/meeting_history.h"
#include "settings/current_settings.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kLiveSessionsLog = "quelby_lib::meeting::realtime";
// Limit for the whole prompt, its prefix included.
constexpr std::size_t kPromptChars = 50;
constexpr std::size_t kTopicTerms = 12;

// Compared with the lower-cased word. Two-letter words need no entry, since the length check drops
// them first.
constexpr std::string_view kStopWords[] = {"the",  "and",  "les",  "des",  "une",  "auf",   "und",
                                           "mit",  "con",  "call", "zoom", "meet", "avec",  "pour",
                                           "with", "para", "teams", "meeting", "reunion", "réunion"};

bool keyterm_word_char(char32_t c) { return c == '-' || c == '\'' || core::text::is_alphanumeric(c); }

// Maximal runs of letters, digits, "-" and "'".
std::vector<std::string> keyterm_words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  // next_char moves pos past one whole character, so the bytes from at to pos are copied together
  // and a multi-byte letter is not split. "Anne-Marie (Q3)" gives "Anne-Marie" and "Q3".
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = core::text::next_char(text, pos);
    if (keyterm_word_char(c)) {
      word.append(text.substr(at, pos - at));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  // Text that ends inside a word has no separator to push it.
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Only the edges go: "'follow-up-" becomes "follow-up", and a run of dashes becomes empty.
std::string_view strip_word_edges(std::string_view w) {
  while (!w.empty() && (w.front() == '-' || w.front() == '\'')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == '-' || w.back() == '\'')) w.remove_suffix(1);
  return w;
}

// These titles say nothing about the subject, so they yield no prompt. The last one must match
// exactly; the others ignore ASCII case.
bool placeholder_topic(std::string_view topic) {
  return topic.empty() || core::text::ascii_iequals(topic, "meeting") || core::text::ascii_iequals(topic, "réunion") ||
         topic == "(No title)";
}

std::string_view prompt_prefix(const std::optional<std::string>& language) {
  if (!language) return "Topic: ";
  std::string_view code = *language;
  // A missing separator gives npos, the largest value, so min picks the one that exists: "fr-CA"
  // and "fr_CA" become "fr", and plain "fr" is kept whole. The comparison is case-sensitive.
  code = code.substr(0, std::min(code.find('_'), code.find('-')));
  if (code == "fr") return "Sujet: ";
  if (code == "es" || code == "pt" || code == "it") return "Tema: ";
  if (code == "de") return "Thema: ";
  return "Topic: ";
}

std::string_view channel_text(std::uint8_t channel) { return channel == 0 ? "mic" : "system"; }

void emit_channel_event(const commands::EventEmit& emit, std::string_view event, std::string_view channel) {
  nlohmann::ordered_json payload;
  payload["channel"] = std::string(channel);
  commands::emit_ordered_json(emit, event, payload);
}

void emit_banner(const commands::EventEmit& emit, std::string_view kind, std::optional<std::string_view> channel,
                 std::string_view message) {
  nlohmann::ordered_json payload;
  payload["kind"] = std::string(kind);
  // Without a channel the key is left out, not sent as null.
  if (channel) payload["channel"] = std::string(*channel);
  payload["message"] = std::string(message);
  commands::emit_ordered_json(emit, kRealtimeBannerEvent, payload);
}

void mic_start_failed(const commands::EventEmit& emit, std::string_view error) {
  core::log::error(kLiveSessionsLog, "[realtime] failed to start mic realtime session: {}", core::redact_for_log(error));
  // The banner is chosen by the wording of the error, case included. Changing "signed in" or
  // "token" in a start error's message therefore changes what the user is told.
  if (error.find("signed in") != std::string_view::npos || error.find("token") != std::string_view::npos) {
    emit_banner(emit, "auth_required", std::nullopt,
                "Sign in to Cloud STT in Settings → Account to use Live transcription. Your meeting is still recording.");
  } else {
    emit_banner(emit, "live_unavailable", std::nullopt,
                "Live transcription is temporarily unavailable. Your meeting is still recording — you can transcribe "
                "it from the meeting history.");
  }
}

// The topic of the record, else of the imminent calendar event, and the
// attendees the key terms use.
struct MeetingTopic {
  std::optional<std::string> topic;
  std::vector<calendar::CalendarAttendee> attendees;
};

// A non-blank summary in the record wins over the imminent event's. Attendees are chosen
// separately: the state's list if it has any, else the event's, so topic and attendees may come
// from different places.
MeetingTopic meeting_topic(const calendar::CalendarSyncState* calendar, const MeetingState& state,
                           std::string_view meeting_id) {
  MeetingTopic out;
  std::optional<calendar::CalendarEvent> imminent;
  if (calendar) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    imminent = calendar::google_calendar_find_imminent(*calendar, now.count());
  }
  if (auto meeting = state.store->load(meeting_id)) {
    if (meeting->calendar_event_summary && !core::text::is_blank(*meeting->calendar_event_summary)) {
      out.topic = std::string(core::text::trim(*meeting->calendar_event_summary));
    }
  }
  if (!out.topic && imminent && !core::text::is_blank(imminent->summary)) {
    out.topic = std::string(core::text::trim(imminent->summary));
  }
  // get() is used once and the result kept, so the emptiness test and the returned list agree.
  out.attendees = state.meeting_calendar_attendees.get();
  if (out.attendees.empty() && imminent) out.attendees = imminent->attendees;
  return out;
}

}  // namespace

std::optional<std::string> realtime_meeting_language(const std::optional<std::string>& override_language,
                                                     std::string_view meeting_language, std::string_view language) {
  // An override that is set wins even when empty, which then means no fixed language rather than a
  // fall back to the settings. Likewise a meeting language of "auto" gives no language even if the
  // general one is "de".
  std::string chosen = override_language ? *override_language
                                         : std::string(meeting_language.empty() ? language : meeting_language);
  if (chosen.empty() || chosen == "auto") return std::nullopt;
  return chosen;
}

std::string realtime_attendee_name(const calendar::CalendarAttendee& attendee) {
  if (attendee.display_name) {
    const std::string_view name = core::text::trim(*attendee.display_name);
    if (!name.empty()) return std::string(name);
  }
  // Without a display name, the part before "@" serves: "jane.doe" becomes "jane doe". If there is
  // no "@", find returns npos and the whole text is used.
  std::string local(core::text::trim(std::string_view(attendee.email).substr(0, attendee.email.find('@'))));
  std::replace_if(local.begin(), local.end(), [](char c) { return c == '.' || c == '_' || c == '-'; }, ' ');
  return core::text::normalize_whitespace(local);
}

LiveSessionContext realtime_session_context(const std::optional<std::string>& language,
                                            const std::optional<std::string>& topic,
                                            const std::vector<calendar::CalendarAttendee>& attendees,
                                            std::size_t* attendee_names) {
  LiveSessionContext context;
  const std::string collapsed = topic ? core::text::normalize_whitespace(*topic) : std::string();
  if (!placeholder_topic(collapsed)) {
    const std::string_view prefix = prompt_prefix(language);
    // "Topic: " takes 7 of the 50 characters and leaves 43 for the topic; "Tema: " leaves 44.
    const std::size_t room = kPromptChars - core::text::char_count_lossy(prefix);
    context.prompt = std::string(prefix) + std::string(core::text::truncate_chars(collapsed, room));
  }
  std::size_t names = 0;
  for (const auto& attendee : attendees) {
    const std::string name = core::text::normalize_whitespace(realtime_attendee_name(attendee));
    if (name.empty()) continue;
    // Counts attendees with a usable name, not the terms pushed for them.
    ++names;
    // The full name goes in before its parts. For "Jane B Doe" these are "Jane" and "Doe", as
    // single letters are skipped.
    push_realtime_keyterm(context.keyterms, name);
    for (const auto& word : keyterm_words(name)) {
      if (core::text::char_count_lossy(word) >= 2) push_realtime_keyterm(context.keyterms, word);
    }
  }
  if (attendee_names) *attendee_names = names;
  if (topic) {
    // Collected apart from the attendee terms, so that the limit of 12 applies to topic words
    // alone and a long guest list cannot use it up.
    std::vector<std::string> topic_terms;
    for (const auto& raw : keyterm_words(core::text::trim(*topic))) {
      if (topic_terms.size() >= kTopicTerms) break;
      // Edges are stripped before measuring, so quotes don't help a short word over the minimum:
      // "'it'" counts as 2 characters and is dropped.
      const std::string_view word = strip_word_edges(raw);
      const std::size_t chars = core::text::char_count_lossy(word);
      if (chars < 3 || chars > 20) continue;
      const std::string lower = core::text::to_lower_or_same(word);
      if (std::find(std::begin(kStopWords), std::end(kStopWords), lower) != std::end(kStopWords)) continue;
      push_realtime_keyterm(topic_terms, word);
    }
    for (const auto& term : topic_terms) push_realtime_keyterm(context.keyterms, term);
  }
  return context;
}

SampleSource mic_live_audio_source(std::shared_ptr<MeetingState> state, const audio::CaptureState& recorder) {
  // Cursor and converter are held by shared pointers, so copies of this source continue one stream
  // instead of each starting at the first sample.
  auto cursor = std::make_shared<core::Guarded<std::uint64_t>>(0);
  auto cache = std::make_shared<audio::ResamplerCache>();
  return [state, buffer = recorder.buffer, rate_cell = recorder.sample_rate, cursor, cache]() -> std::vector<float> {
    std::vector<float> taken;
    {
      // The cursor is locked before the buffer, and both are released before resampling, so the
      // conversion does not hold up whoever fills the buffer.
      std::lock_guard cursor_lock(cursor->mutex);
      std::lock_guard buffer_lock(buffer->mutex);
      audio::sample_list_copy_since(*buffer, cursor->value, taken);
    }
    // Checked after the samples are taken: the cursor has moved past muted or paused audio, which
    // would otherwise be sent once the microphone is back on.
    if (state->meeting_mic_muted.load() || state->meeting_paused.load()) return {};
    const std::uint32_t rate = rate_cell->load();
    // A rate of 0 has no usable ratio and would divide by zero below, so the samples pass
    // unchanged.
    if (rate == 16000 || rate == 0 || taken.empty()) return taken;
    std::vector<float> out;
    // 480 samples at 48000 Hz reserve 480 * 16000 / 48000 + 64 = 224.
    out.reserve(taken.size() * 16000 / rate + 64);
    if (!audio::resample_with_sinc(*cache, rate, taken, out)) {
      // Whatever the failed conversion wrote is removed first, or the linear result would follow
      // it.
      out.clear();
      audio::resample_linear_to_16k(taken, rate, out);
    }
    return out;
  };
}

SampleSource system_live_audio_source(std::shared_ptr<MeetingState> state, std::shared_ptr<ReferenceBuffer> reference) {
  auto cursor = std::make_shared<core::Guarded<std::uint64_t>>(0);
  // Its own converter: the processor's stream through the capture's one
  // must not be interleaved with this one.
  auto cache = std::make_shared<audio::ResamplerCache>();
  return [state, reference, cursor, cache]() -> std::vector<float> {
    std::vector<float> taken;
    {
      // Held until the samples are taken, so the capture cannot be replaced in the slot midway.
      // The cursor's mutex is taken inside it.
      std::lock_guard capture_lock(state->meeting_capture.mutex);
      if (!state->meeting_capture.value) return {};
      // A copy, so that setting the converter below leaves the stored capture with its own.
      DualChannelSession view = *state->meeting_capture.value;
      if (auto* native = std::get_if<NativeSystemCapture>(&view.system)) native->resampler = cache;
      std::lock_guard cursor_lock(cursor->mutex);
      taken = meeting_capture_take_samples(view, cursor->value);
    }
    // As for the microphone, paused audio is taken and then dropped.
    if (state->meeting_paused.load()) return {};
    // The echo canceller's reference gets exactly the samples this source returns, and nothing
    // while paused.
    if (reference && !taken.empty()) reference->append(taken);
    return taken;
  };
}

// Needs an active lifecycle as well as the same id, so a newer meeting does not pass for this one.
// It locks current_meeting_id, so a caller must not already hold that mutex.
bool meeting_still_current(const MeetingState& state, std::string_view meeting_id) {
  if (!state.lifecycle.active()) return false;
  std::lock_guard lock(state.current_meeting_id.mutex);
  return state.current_meeting_id.value && *state.current_meeting_id.value == meeting_id;
}

// Runs in a fixed order: context, microphone, system, store, watcher. A failed microphone ends the
// start, while a failed system channel leaves a microphone-only session. Every exit after a
// session has been opened but not stored aborts it.
void realtime_sessions_start(const host::AppHandle& app, std::shared_ptr<MeetingState> state, std::string meeting_id) {
  if (!state || !meeting_still_current(*state, meeting_id)) {
    core::log::info(kLiveSessionsLog, "[realtime] meeting {} no longer active before setup began — skipping realtime start",
                    meeting_id);
    return;
  }
  std::shared_ptr<const LiveStartServices> services = app.state<LiveStartServices>();
  auto audio_state = app.state<audio::AudioState>();
  const commands::EventEmit emit = commands::app_emit(app);
  if (!services || !audio_state) {
    mic_start_failed(emit, "live transcription services are not available");
    return;
  }
  const settings::AppSettings settings = settings::current_settings(app);

  std::optional<LiveEchoCancel> echo;
  std::shared_ptr<ReferenceBuffer> reference;
  const std::shared_ptr<AecSlot> aec = state->meeting_aec.get();
  bool helper_running = false;
  {
    std::lock_guard lock(aec->mutex);
    helper_running = aec->value != nullptr;
  }
  // Without the setting or a running helper both stay empty, and the system source then skips its
  // reference copy.
  if (settings.meeting_aec_live_enabled && helper_running) {
    reference = std::make_shared<ReferenceBuffer>();
    echo = LiveEchoCancel{aec, reference, std::make_shared<std::atomic<bool>>(true)};
  }

  const std::optional<std::string> language =
      realtime_meeting_language(state->meeting_language_override.get(), settings.meeting_language, settings.language);
  const MeetingTopic topic = meeting_topic(app.state<calendar::CalendarSyncState>().get(), *state, meeting_id);
  std::size_t attendee_names = 0;
  LiveSessionContext context = realtime_session_context(language, topic.topic, topic.attendees, &attendee_names);
  if (context.prompt || !context.keyterms.empty()) {
    core::log::info(kLiveSessionsLog,
                    "[realtime] Scribe meeting context prepared (topic={}, attendee_terms={}, total_terms={})",
                    context.prompt.has_value(), attendee_names, context.keyterms.size());
  }

  LiveSessionParams mic;
  mic.emit = live_emit_to(app);
  mic.meeting_id = meeting_id;
  mic.language = language;
  mic.context = context;
  // Set before the parameters are copied for the system channel, so both channels count time from
  // one instant.
  mic.clock_origin = state->meeting_start_instant.get().value_or(std::chrono::steady_clock::now());
  mic.sample_source = mic_live_audio_source(state, audio_state->capture);
  // The same counter that numbers committed finals, so the two draw from one sequence.
  mic.partial_sequence = state->segment_sequence.get();
  mic.echo_cancel = echo;
  mic.sample_rate = 16000;
  mic.channel = LiveChannel::Mic;
  // Copied once the shared fields are filled, then only what differs is replaced. The system
  // channel has no echo canceller because its audio is the reference.
  LiveSessionParams system = mic;
  system.sample_source = system_live_audio_source(state, reference);
  system.echo_cancel = std::nullopt;
  system.channel = LiveChannel::System;

  // One queue serves both channels; the number received tells the watcher which of them dropped.
  auto drops = std::make_shared<ReconnectChannel>();
  auto mic_session = realtime_channel_start(mic, drops, *services);
  if (!mic_session) {
    mic_start_failed(emit, mic_session.error().message);
    return;
  }
  // Opening the first session may outlast the meeting, so this is checked before a second one is
  // opened.
  if (!meeting_still_current(*state, meeting_id)) {
    core::log::info(kLiveSessionsLog,
                    "[realtime] meeting {} ended during mic realtime setup — aborting mic session, skipping system",
                    meeting_id);
    realtime_channel_abort(std::move(*mic_session));
    return;
  }
  auto system_session = realtime_channel_start(system, drops, *services);
  if (!system_session) {
    core::log::warn(kLiveSessionsLog, "[realtime] failed to start system realtime session: {} - mic-only realtime",
                    core::redact_for_log(system_session.error().message));
    emit_banner(emit, "live_unavailable", std::nullopt,
                "Live transcription is temporarily unavailable for the other participant's audio. Your mic is still "
                "being transcribed live.");
  }

  auto pair = std::make_shared<MeetingLiveSessions>(MeetingLiveSessions{std::move(*mic_session), std::nullopt});
  if (system_session) pair->system = std::move(*system_session);
  bool stored = false;
  {
    // The meeting is checked again with the slot locked, the same mutex the watcher holds when it
    // swaps sessions.
    std::lock_guard lock(state->meeting_live_sessions.mutex);
    if (meeting_still_current(*state, meeting_id)) {
      state->meeting_live_sessions.value = pair;
      stored = true;
    }
  }
  if (!stored) {
    core::log::info(kLiveSessionsLog,
                    "[realtime] meeting {} ended during system realtime setup — aborting both sessions instead of storing",
                    meeting_id);
    realtime_channel_abort(std::move(pair->mic));
    if (pair->system) realtime_channel_abort(std::move(*pair->system));
    return;
  }
  // Gives up this function's share, leaving the sessions to the slot in the state.
  pair.reset();
  core::log::info(kLiveSessionsLog, "[realtime] both realtime sessions active for meeting {}", meeting_id);

  // The parameters are moved here, so mic and system must not be used below. The watcher needs
  // them to open replacements with the same settings.
  ReconnectWatchInputs watch{state, meeting_id, drops, std::move(mic), std::move(system), services, emit};
  auto started = state->threads.try_start("realtime-reconnect-watch", [watch = std::move(watch)](std::stop_token) mutable {
    realtime_reconnect_watch(std::move(watch));
  });
  // The sessions stay up without a watcher; they just won't be reconnected after a drop.
  if (!started) {
    core::log::error(kLiveSessionsLog, "[realtime] failed to spawn reconnect-watch thread: {}", started.error().message);
  }
}

// Adds up to a quarter of the backoff, taken from the clock's nanoseconds. For 1000 ms the divisor
// is 250, so 123456789 ns adds 39 and gives 1039 ms; the longest pause is 1249 ms. The minimum of
// 1 avoids a division by zero for backoffs under 4 ms.
std::chrono::milliseconds reconnect_pause(std::uint64_t backoff_ms, std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  const auto sub_second =
      std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since - std::chrono::floor<std::chrono::seconds>(since))
                        .count());
  const std::uint64_t divisor = std::max<std::uint64_t>(1, backoff_ms / 4);
  return std::chrono::milliseconds(backoff_ms + sub_second % divisor);
}

void realtime_reconnect_watch(ReconnectWatchInputs in) {
  MeetingState& s = *in.state;
  const std::string& id = in.meeting_id;
  for (;;) {
    // The wait is limited so that the thread notices the end of the meeting even if nothing drops.
    // A timeout during the meeting just waits again; a closed queue ends the loop.
    auto drop = in.drops->recv_for(in.poll);
    if (!drop) {
      if (drop.error() == core::ChannelError::Closed) break;
      if (meeting_still_current(s, id)) continue;
      core::log::debug(kLiveSessionsLog, "[realtime] reconnect-watch for meeting {} exiting (no longer current)", id);
      break;
    }
    const std::uint8_t channel = *drop == 0 ? 0 : 1;
    const std::string_view name = channel_text(channel);
    if (!meeting_still_current(s, id)) {
      core::log::info(kLiveSessionsLog, "[realtime] {} dropped but meeting {} no longer current — not reconnecting", name,
                      id);
      continue;
    }
    core::log::warn(kLiveSessionsLog, "[realtime] {} channel dropped for meeting {} — starting reconnect", name, id);
    emit_channel_event(in.emit, kRealtimeReconnectingEvent, name);
    const LiveSessionParams& params = channel == 0 ? in.mic : in.system;
    bool swapped = false;
    bool ended = false;
    constexpr std::size_t kAttempts = std::size(kReconnectBackoffMs);
    // Ends in one of three ways: swapped, ended with the meeting, or out of attempts. Only the
    // last shows the banner below.
    for (std::size_t k = 0; k < kAttempts && !swapped && !ended; ++k) {
      if (!meeting_still_current(s, id)) {
        core::log::info(kLiveSessionsLog, "[realtime] meeting {} ended during {} reconnect backoff — aborting", id, name);
        ended = true;
        break;
      }
      (void)s.runtime->sleep(reconnect_pause(kReconnectBackoffMs[k], std::chrono::system_clock::now()), {});
      // Repeated after the pause, or a session could be opened for a meeting that ended meanwhile.
      if (!meeting_still_current(s, id)) {
        core::log::info(kLiveSessionsLog, "[realtime] meeting {} ended during {} reconnect sleep — aborting", id, name);
        ended = true;
        break;
      }
      core::log::info(kLiveSessionsLog, "[realtime] {} reconnect attempt {}/{}", name, k + 1, kAttempts);
      // The fresh session gets the same queue, so its own later drop comes back to this loop.
      auto fresh = realtime_channel_start(params, in.drops, *in.services);
      if (!fresh) {
        core::log::warn(kLiveSessionsLog, "[realtime] {} reconnect attempt {}/{} failed: {}", name, k + 1, kAttempts,
                        core::redact_for_log(fresh.error().message));
        continue;
      }
      // Declared outside the lock so that the replaced session is aborted after the mutex is
      // released.
      std::optional<LiveChannelSession> old;
      {
        std::lock_guard lock(s.meeting_live_sessions.mutex);
        auto& pair = s.meeting_live_sessions.value;
        // An empty slot means there is no pair to swap into, even if the meeting still counts as
        // current.
        if (pair && meeting_still_current(s, id)) {
          if (channel == 0) {
            old = std::exchange(pair->mic, std::move(*fresh));
          } else {
            // The system side may be empty if it failed at the start; then there is nothing old to
            // abort.
            if (pair->system) old = std::move(*pair->system);
            pair->system = std::move(*fresh);
          }
          swapped = true;
        }
      }
      // The fresh session belongs to nobody yet and is aborted here. Marking the round as ended
      // keeps the "couldn't reconnect" banner away.
      if (!swapped) {
        if (!meeting_still_current(s, id)) {
          core::log::info(kLiveSessionsLog, "[realtime] meeting {} ended just as {} reconnected — aborting fresh session",
                          id, name);
        }
        realtime_channel_abort(std::move(*fresh));
        ended = true;
        break;
      }
      if (old) realtime_channel_abort(std::move(*old));
      core::log::info(kLiveSessionsLog, "[realtime] {} reconnected for meeting {}", name, id);
      emit_channel_event(in.emit, kRealtimeResumedEvent, name);
    }
    // Giving up concerns this channel's drop only; the loop goes on and can still reconnect the
    // other channel.
    if (!swapped && !ended && meeting_still_current(s, id)) {
      core::log::warn(kLiveSessionsLog, "[realtime] {} reconnect exhausted for meeting {} — giving up (recording continues)",
                      name, id);
      emit_banner(in.emit, "reconnect_failed", name,
                  "Live transcription was interrupted and couldn't reconnect. Your meeting is still recording — "
                  "transcribe it from the meeting history once it stops.");
    }
  }
  // Later drops of this meeting's sessions find no watcher.
  in.drops->close();
  core::log::debug(kLiveSessionsLog, "[realtime] reconnect-watch for meeting {} exited", id);
}

// Works with no sessions too: the event is still sent and the gate opened, so a waiter isn't left
// hanging.
void realtime_sessions_stop(const commands::EventEmit& emit, std::shared_ptr<MeetingLiveSessions> sessions,
                            std::shared_ptr<RealtimeStopGate> gate, core::ThreadSpawner spawner) {
  core::log::info(kLiveSessionsLog, "[realtime] stopping dual realtime sessions on meeting stop");
  if (sessions) {
    auto spawn = [&](std::string name, LiveChannelSession session) -> std::optional<core::StackThread> {
      // Shared between the thread body and this function, so the session survives a failed spawn
      // and can be stopped below.
      auto holder = std::make_shared<std::optional<LiveChannelSession>>(std::move(session));
      core::ThreadBody body = [holder](std::stop_token) {
        if (*holder) realtime_channel_stop(std::move(**holder));
        holder->reset();
      };
      auto thread = spawner ? spawner(name, 0, std::move(body)) : core::try_spawn_with_stack(name, 0, std::move(body));
      if (thread) return std::move(*thread);
      core::log::warn(kLiveSessionsLog, "[realtime] failed to spawn {} stop thread: {}",
                      name == "realtime-stop-mic" ? "mic" : "system", thread.error().message);
      // Stopped here rather than dropped: a released session would skip its flush.
      if (*holder) realtime_channel_stop(std::move(**holder));
      return std::nullopt;
    };
    // Both threads are started before either is joined, so the two flushes overlap instead of
    // adding up.
    auto mic = spawn("realtime-stop-mic", std::move(sessions->mic));
    std::optional<core::StackThread> system;
    if (sessions->system) system = spawn("realtime-stop-system", std::move(*sessions->system));
    if (mic) mic->join();
    if (system) system->join();
    sessions.reset();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  core::log::info(kLiveSessionsLog, "[realtime] realtime sessions stopped");
  (void)emit(kRealtimeStoppedEvent, "null");
  // Opened last, so whoever waits on the gate goes on only after the flushes, the pause and the
  // stopped event.
  if (gate) realtime_stop_gate_open(*gate);
}

void realtime_stop_gate_open(RealtimeStopGate& gate) {
  {
    // The flag changes under the mutex, so a waiter between testing it and going to sleep cannot
    // miss the notification.
    std::lock_guard lock(gate.mutex);
    gate.stopped = true;
  }
  gate.cv.notify_all();
}

}  // namespace quelby::meeting
