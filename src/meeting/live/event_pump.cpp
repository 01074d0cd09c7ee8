/*
 * Reads one live transcription socket until it ends and publishes what the service says on the
 * session's clock. Both protocols run the same read loop, which hands each text frame to a handler
 * that parses it strictly and then picks a branch by event type. The first partial of a segment
 * fixes `segment_start_ms` from the shared `uncommitted_ms`; the commit event takes that counter
 * back to zero and clears the start, so the next partial opens a new segment. A close, a read
 * error or an exception asks for a reconnect and then raises both stop flags, in that order.
 */
#include "meeting/live/event_pump.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

#include "core/log.h"
#include "core/log_safety.h"
#include "core/numeric.h"
#include "core/regex.h"
#include "core/text.h"
#include "meeting/live/live_events.h"
#include "stt_cloud/frame_json.h"

namespace quelby::meeting {

namespace {

// Partials of both protocols carry this one value, so a listener can't tell Scribe from Voxtral by
// it.
constexpr std::string_view kProvider = "live";

namespace frames = stt_cloud::frames;

// Leaves `out` unset when `error` is absent, is not an object or has no string `message`, and
// still returns ok: an oddly shaped error never rejects the frame, and the handlers fall back to a
// fixed text.
core::Status read_error_message(const core::Json& obj, std::optional<std::string>& out) {
  auto it = obj.find("error");
  if (it == obj.end() || !it->is_object()) return core::ok();
  auto m = it->find("message");
  if (m != it->end() && m->is_string()) out = m->get<std::string>();
  return core::ok();
}

// One bad word fails the whole event, since the caller passes the error on. `index` serves only to
// build the pointer for the repeated-key check: index 2 gives "/words/2".
core::Result<ScribeWord> read_word(const frames::Frame& frame, const core::Json& w, std::size_t index) {
  if (!w.is_object()) return core::fail(frames::undecodable("a word is not a JSON object"));
  const std::string pointer = "/words/" + std::to_string(index);
  if (auto u = frame.unique(pointer, {"text", "start", "end", "type", "speaker_id", "logprob"}); !u) {
    return core::fail(u.error());
  }
  ScribeWord word;
  std::optional<std::string> ignored_text;
  std::optional<double> ignored_number;
  if (auto st = frames::read_string(w, "text", word.text, true); !st) return core::fail(st.error());
  if (auto st = frames::read_number(w, "start", word.start, true); !st) return core::fail(st.error());
  if (auto st = frames::read_number(w, "end", word.end, true); !st) return core::fail(st.error());
  // Type, speaker and logprob are read only so that a value of the wrong JSON type is refused; the
  // values themselves are thrown away.
  if (auto st = frames::read_string(w, "type", ignored_text, true); !st) return core::fail(st.error());
  if (auto st = frames::read_string(w, "speaker_id", ignored_text, true); !st) return core::fail(st.error());
  if (auto st = frames::read_number(w, "logprob", ignored_number, true); !st) return core::fail(st.error());
  return word;
}

// Segment starts and final spans are all on this scale, so they can be subtracted from each other;
// mixing in another clock would break that.
std::uint64_t now_ms(const LiveEventPump& s) {
  return live_ms_since(s.clock_origin, s.now ? s.now() : std::chrono::steady_clock::now());
}

// fetch_add returns the value before the increment, so two readers that share the counter never
// get the same number. Without a counter, each result carries 0.
std::uint64_t next_sequence(const LiveEventPump& s) { return s.partial_sequence ? s.partial_sequence->fetch_add(1) : 0; }

void emit_partial(const LiveEventPump& s, std::string text, bool is_final, std::uint64_t audio_start_ms) {
  SttPartialResult p;
  p.text = std::move(text);
  p.is_final = is_final;
  p.source = std::string(live_channel_name(s.channel));
  p.provider = std::string(kProvider);
  p.audio_start_ms = audio_start_ms;
  p.sequence_id = next_sequence(s);
  p.meeting_id = s.meeting_id;
  emit_stt_partial_result(s.emit, p);
}

// Absent and blank text count as the same thing. The handlers test this before they dereference
// `text`.
bool usable_text(const std::optional<std::string>& text) { return text && !core::text::is_blank(*text); }

// 1.5 becomes 1500, and a product too large for 64 bits saturates instead of overflowing. The
// caller has already filtered out negative and non-finite values.
std::uint64_t seconds_to_ms(double seconds) { return core::saturating_cast<std::uint64_t>(seconds * 1000.0); }

// Message types that are passed on as a realtime error, compared exactly and with case. Keep the
// array size equal to the number of entries: a larger size would leave empty strings at the end,
// and an empty message type would then match as a server error.
constexpr std::array<std::string_view, 11> kServerErrors = {
    "error",          "auth_error",          "input_error",         "rate_limited",
    "queue_overflow", "unaccepted_terms",    "transcriber_error",   "resource_exhausted",
    "chunk_size_exceeded", "session_time_limit_exceeded", "insufficient_audio_activity"};

// The read loop both protocols share; `handle` takes each text frame.
template <class Handle>
void read_loop(LiveEventPump& s, std::string_view tag, std::string_view read_error_area, Handle&& handle) {
  const auto channel = live_channel_name(s.channel);
  auto& shared = *s.shared;
  core::log::debug(kLiveLog, "[realtime] event-pump started for {} session {}", channel, tag);
  // The reconnect request must come before the flags are stored. It is skipped when `event_stop`
  // is already set, so raising the flag first would suppress every reconnect. Raising `audio_stop`
  // as well tells the sending half that this connection is over.
  auto end_session = [&] {
    realtime_request_reconnect(s.reconnect, shared.session_stopping, shared.event_stop, s.channel, s.session_id);
    shared.audio_stop.store(true);
    shared.event_stop.store(true);
  };
  try {
    // When another thread sets `event_stop`, the loop ends here without `end_session`, so a
    // deliberate stop asks for no reconnect.
    while (!shared.event_stop.load()) {
      // No lock across the read: the connection takes a sender meanwhile.
      auto got = s.socket->receive(s.receive_timeout);
      if (got) {
        if (got->type == core::WsMessageType::Text) {
          handle(got->data);
        } else if (got->type == core::WsMessageType::Close) {
          core::log::info(kLiveLog, "[realtime] {} session {} closed by server", channel, tag);
          end_session();
          break;
        }
        // Message types other than text and close are skipped without a trace.
        continue;
      }
      // A timeout only means that nothing arrived within `receive_timeout`. Going round again is
      // what gets `event_stop` checked on a quiet connection, so that timeout bounds how long a
      // stop can go unnoticed there.
      if (got.error().kind == core::ErrorKind::Timeout) continue;
      core::log::warn(kLiveLog, "[{}] {} session {}: read error: {} - stopping", read_error_area, channel, tag,
                      core::redact_error_display(got.error()));
      end_session();
      break;
    }
  } catch (const std::exception& e) {
    // An exception from a handler ends the session the same way a lost connection does; letting it
    // escape a thread body would terminate the process.
    core::log::error(kLiveLog, "[realtime] {} session {}: event-pump failed: {} - stopping", channel, tag,
                     core::redact_for_log(e.what()));
    end_session();
  } catch (...) {
    core::log::error(kLiveLog, "[realtime] {} session {}: event-pump failed - stopping", channel, tag);
    end_session();
  }
  core::log::debug(kLiveLog, "[realtime] event-pump {} session {} exited", channel, tag);
}

}  // namespace

// Everything is checked before anything is returned, so a caller gets either a whole event or an
// error, never a half-filled one.
core::Result<ScribeEvent> parse_scribe_event(std::string_view text) {
  auto frame = frames::Frame::parse(text);
  if (!frame) return core::fail(frame.error());
  const auto& root = frame->root();
  if (auto u = frame->unique("", {"message_type", "type", "text", "language_code", "words", "error", "code", "reason"});
      !u) {
    return core::fail(u.error());
  }
  ScribeEvent ev;
  std::optional<std::string> kind;
  std::optional<std::string> alias;
  std::optional<std::string> ignored;
  std::optional<std::int64_t> code;
  if (auto st = frames::read_string(root, "message_type", kind, false); !st) return core::fail(st.error());
  if (auto st = frames::read_string(root, "type", alias, false); !st) return core::fail(st.error());
  // `message_type` wins when both keys are present, but `type` has been checked by then, so a
  // `type` that is not a string fails the event even when it isn't needed.
  if (!kind) kind = std::move(alias);
  if (!kind) return core::fail(frames::undecodable("missing field `message_type`"));
  ev.message_type = std::move(*kind);
  if (auto st = frames::read_string(root, "text", ev.text, true); !st) return core::fail(st.error());
  if (auto st = frames::read_string(root, "language_code", ignored, true); !st) return core::fail(st.error());
  if (auto st = frames::read_string(root, "reason", ev.reason, true); !st) return core::fail(st.error());
  // The code is checked for type and range and then dropped; no field of the event keeps it.
  if (auto st = frames::read_integer(root, "code", code, 0, 65535, true); !st) return core::fail(st.error());
  (void)read_error_message(root, ev.error_message);
  // A null `words` is treated like a missing one and leaves the field unset. An empty array sets
  // it to an empty list, which the drop check and the time span below treat as no words.
  if (auto it = root.find("words"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) return core::fail(frames::undecodable("\"words\" is not an array"));
    std::vector<ScribeWord> words;
    words.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto w = read_word(*frame, (*it)[i], i);
      if (!w) return core::fail(w.error());
      words.push_back(std::move(*w));
    }
    ev.words = std::move(words);
  }
  return ev;
}

// The tests run from cheap to specific and the first match names the reason. Markers are compared
// with the whole trimmed, lowercased text: "[Music]" is dropped, "music starts" is kept. The word
// test can drop text that does contain letters, when a non-empty word list has no word with a
// letter or digit; a null or empty list skips it, which is how partials are checked.
std::optional<std::string_view> final_drop_reason(std::string_view text, const std::vector<ScribeWord>* words) {
  const auto trimmed = core::text::trim(text);
  if (trimmed.empty()) return "empty";
  if (!live_has_alphanumeric(trimmed)) return "punctuation_only";
  static constexpr std::array<std::string_view, 9> kMarkers = {
      "music", "[music]", "(music)", "silence", "[silence]", "(silence)", "applause", "[applause]", "(applause)"};
  const auto lower = core::text::to_lower_or_same(trimmed);
  if (std::find(kMarkers.begin(), kMarkers.end(), lower) != kMarkers.end()) return "non_speech_marker";
  if (words && !words->empty() &&
      std::none_of(words->begin(), words->end(), [](const ScribeWord& w) { return w.text && live_has_alphanumeric(*w.text); })) {
    return "punctuation_only_words";
  }
  return std::nullopt;
}

// Only the length of the span comes from the words; its end is pinned to `now`. Words from 2.0 s
// to 5.5 s give 3500 ms, so with `now` at 10000 the result is (6500, 10000).
std::pair<std::uint64_t, std::uint64_t> final_time_span(const std::vector<ScribeWord>* words, std::uint64_t now,
                                                        std::uint64_t uncommitted) {
  // Fallback length when the words give none: the uncommitted audio held between 1 s and 30 s, so
  // 400 becomes 1000 and 45000 becomes 30000.
  std::uint64_t d = std::min<std::uint64_t>(30'000, std::max<std::uint64_t>(1'000, uncommitted));
  if (words) {
    auto usable = [](const std::optional<double>& v) { return v && std::isfinite(*v) && *v >= 0.0; };
    std::optional<std::uint64_t> s;
    std::optional<std::uint64_t> e;
    for (const auto& w : *words) {
      if (usable(w.start)) {
        s = seconds_to_ms(*w.start);
        break;
      }
    }
    // Searched from the back, so a last word without a usable end falls back to the one before it
    // instead of losing the span.
    for (auto it = words->rbegin(); it != words->rend(); ++it) {
      if (usable(it->end)) {
        e = seconds_to_ms(*it->end);
        break;
      }
    }
    // An end at or before the start keeps the fallback. The 60 s cap applies only to lengths taken
    // from words.
    if (s && e && *e > *s) d = std::min<std::uint64_t>(*e - *s, 60'000);
  }
  // Subtracting at most `now` keeps the unsigned result from wrapping: a length of 3500 at `now`
  // 2000 starts at 0.
  return {now - std::min(now, d), now};
}

// True once at least 20 s are uncommitted and the text ends a sentence, also behind closing quotes
// or brackets. For `He left.")` the first pass strips the bracket, the second the quote, the third
// finds nothing more, and the full stop decides.
bool is_logical_boundary(std::uint64_t uncommitted, std::string_view text) {
  if (uncommitted < 20'000) return false;
  static constexpr std::array<std::string_view, 8> kClosers = {"\"", "'", ")", "]", "}", "\u00BB", "\u2019", "\u201D"};
  for (bool again = true; again;) {
    again = false;
    text = core::text::trim_end(text);
    for (auto closer : kClosers) {
      if (text.ends_with(closer)) {
        // The non-ASCII closers take several bytes in UTF-8, so the whole closer is cut off;
        // removing one byte would leave a broken character.
        text.remove_suffix(closer.size());
        again = true;
      }
    }
  }
  if (text.empty()) return false;
  return text.ends_with('.') || text.ends_with('!') || text.ends_with('?') || text.ends_with("\u2026");
}

// Compiled once, on the first call. The pattern needs two letter-hyphen pairs and a last letter
// that ends a word, so "A-B" and "A-B-Cat" don't match. A pattern or search that fails counts as
// no match.
bool is_spelled_letter_run(std::string_view text) {
  static const auto pattern = core::Regex::compile(R"(\b(?:[A-Za-z]-){2,}[A-Za-z]\b)");
  if (!pattern) return false;
  auto found = pattern->contains(text);
  return found && *found;
}

void realtime_request_reconnect(const ReconnectSender& reconnect, const std::atomic<bool>& session_stopping,
                                const std::atomic<bool>& pump_stop, LiveChannel channel, std::string_view session_id) {
  const auto tag = session_log_tag(session_id);
  if (session_stopping.load() || pump_stop.load()) return;
  const auto name = live_channel_name(channel);
  // A null sender and a refused send end alike, with a debug line and no retry.
  if (reconnect && reconnect->try_send(static_cast<std::uint8_t>(channel))) {
    core::log::info(kLiveLog, "[realtime] {} session {} dropped unexpectedly - requested reconnect", name, tag);
    return;
  }
  core::log::debug(kLiveLog, "[realtime] {} session {} dropped, but reconnect watcher is gone - not reconnecting", name,
                   tag);
}

// A frame that can't be parsed is logged by its length, not its content, and skipped; the session
// goes on and no state changes.
void handle_scribe_event(LiveEventPump& s, std::string_view text) {
  const auto channel = live_channel_name(s.channel);
  const auto tag = session_log_tag(s.session_id);
  auto ev = parse_scribe_event(text);
  if (!ev) {
    core::log::warn(kLiveLog, "[realtime] {} session {} failed to parse server event: {} (body_len={} chars)", channel,
                    tag, core::redact_for_log(ev.error().message), core::text::char_count_lossy(text));
    return;
  }
  const auto& kind = ev->message_type;
  auto& shared = *s.shared;
  if (kind == "partial_transcript") {
    if (!usable_text(ev->text)) return;
    if (final_drop_reason(*ev->text, nullptr)) return;
    const auto c = shared.uncommitted_ms.load();
    // Set by the first partial only, so later ones of the segment report the same start. With the
    // clock at 12000 and 3000 ms uncommitted it is 9000, and it stays 9000 as the text grows.
    if (!s.segment_start_ms) {
      const auto now = now_ms(s);
      s.segment_start_ms = now - std::min(now, c);
    }
    const auto start = *s.segment_start_ms;
    // Has to run before the text is moved into the partial below.
    if (is_logical_boundary(c, *ev->text)) shared.boundary_hint.store(true);
    emit_partial(s, std::move(*ev->text), false, start);
  } else if (kind == "committed_transcript_with_timestamps") {
    // Taken in one atomic step, because the sending half shares the counter: milliseconds added
    // between a separate load and store would be lost. It also comes before the text checks, so a
    // blank commit still closes the segment and the next one doesn't reach back over its audio.
    const auto u = shared.uncommitted_ms.exchange(0);
    s.segment_start_ms.reset();
    if (!usable_text(ev->text)) return;
    const auto now = now_ms(s);
    const auto* words = ev->words ? &*ev->words : nullptr;
    if (auto reason = final_drop_reason(*ev->text, words)) {
      core::log::debug(kLiveLog, "[realtime] {} session {} dropped realtime commit ({}, text_len={} chars)", channel,
                       tag, *reason, core::text::char_count_lossy(*ev->text));
      // A dropped commit still sends an empty final partial, which tells listeners that the
      // segment is over, but no realtime final.
      emit_partial(s, "", true, now);
      return;
    }
    const auto [start_ms, end_ms] = final_time_span(words, now, u);
    core::log::debug(kLiveLog, "[realtime] {} session {} committed text_len={} chars ({} .. {} ms)", channel, tag,
                     core::text::char_count_lossy(*ev->text), start_ms, end_ms);
    // The text is copied here because the final below moves it away; swapping the two lines would
    // send an empty partial.
    emit_partial(s, *ev->text, true, start_ms);
    emit_realtime_final(s.emit, RealtimeFinal{std::string(channel), end_ms, start_ms, std::move(*ev->text)});
  } else if (kind == "committed_transcript") {
    // The variant with timestamps does the counting and publishing. Acting on this one too would
    // publish the same segment twice.
    core::log::trace(kLiveLog, "[realtime] {} session {} dropped duplicate commit event", channel, tag);
  } else if (kind == "session_started") {
    core::log::debug(kLiveLog, "[realtime] {} session {} server event received", channel, tag);
  } else if (kind == "commit_throttled") {
    // Nothing is reset here: the audio stays counted as uncommitted until a commit arrives.
    const auto message = ev->error_message.value_or("commit throttled");
    core::log::warn(kLiveLog, "[realtime] {} session {} commit throttled (no user-facing error): {}", channel, tag,
                    core::redact_for_log(message));
  } else if (kind == "proxy.upstream_closed") {
    // Logs only and leaves the flags alone. The reconnect is requested when the read loop sees the
    // close or the read error.
    const auto message = ev->reason ? *ev->reason : ev->text ? *ev->text : std::string("service closed");
    core::log::warn(kLiveLog, "[realtime] {} session {} service closed: {} (reconnect watcher owns recovery)", channel,
                    tag, core::redact_for_log(message));
  } else if (std::find(kServerErrors.begin(), kServerErrors.end(), kind) != kServerErrors.end()) {
    // Redacted once, and the same text goes to the log and to the listeners.
    const auto message = core::redact_for_log(ev->error_message.value_or("unknown error"));
    core::log::warn(kLiveLog, "[realtime] {} session {} server error: code={} message={}", channel, tag, kind, message);
    emit_realtime_error(s.emit, RealtimeError{std::string(channel), kind, message});
  } else {
    core::log::debug(kLiveLog, "[realtime] {} session {} server event received: {}", channel, tag,
                     core::redact_for_log(kind));
  }
}

// The stop token is not read; `event_stop` is what ends the loop from outside. The pump is held by
// value, so the handler's reference to it stays valid for the whole loop.
void realtime_event_pump(LiveEventPump s, std::stop_token) {
  const auto tag = session_log_tag(s.session_id);
  read_loop(s, tag, "realtime", [&](const std::string& text) { handle_scribe_event(s, text); });
}

namespace {

struct VoxtralServerEvent {
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> reason;
  std::optional<std::string> error_message;
};

// The four fields as the session reads them; other keys are ignored.
core::Result<VoxtralServerEvent> parse_voxtral_event(std::string_view text) {
  auto frame = frames::Frame::parse(text);
  if (!frame) return core::fail(frame.error());
  if (auto u = frame->unique("", {"type", "text", "reason", "error"}); !u) return core::fail(u.error());
  VoxtralServerEvent ev;
  auto type = frame->type();
  if (!type) return core::fail(type.error());
  ev.type = std::move(*type);
  const auto& root = frame->root();
  if (auto st = frames::read_string(root, "text", ev.text, true); !st) return core::fail(st.error());
  if (auto st = frames::read_string(root, "reason", ev.reason, true); !st) return core::fail(st.error());
  (void)read_error_message(root, ev.error_message);
  return ev;
}

}  // namespace

// Differs from the Scribe handler in that no marker or punctuation filter is applied and the start
// of a final comes from the segment, not from word times.
void voxtral_realtime_handle_event(LiveEventPump& s, std::string_view text) {
  const auto channel = live_channel_name(s.channel);
  const auto tag = voxtral_log_tag(s.session_id);
  auto ev = parse_voxtral_event(text);
  if (!ev) {
    core::log::warn(kLiveLog, "[realtime] {} session {} failed to parse server event: {} (body_chars={})", channel, tag,
                    core::redact_for_log(ev.error().message), core::text::char_count_lossy(text));
    return;
  }
  auto& shared = *s.shared;
  const auto& type = ev->type;
  // Each event's text is sent as it came; nothing is joined with earlier deltas here.
  if (type == "transcription.text.delta" || type == "transcription.segment") {
    if (!usable_text(ev->text)) return;
    const auto now = now_ms(s);
    if (!s.segment_start_ms) s.segment_start_ms = now - std::min(now, shared.uncommitted_ms.load());
    emit_partial(s, std::move(*ev->text), false, *s.segment_start_ms);
  } else if (type == "transcription.done") {
    const auto u = shared.uncommitted_ms.exchange(0);
    // Takes the start and clears it in one step, before the text check, so a blank result can't
    // hand its old start to the next segment.
    const auto taken = std::exchange(s.segment_start_ms, std::nullopt);
    if (!usable_text(ev->text)) return;
    const auto now = now_ms(s);
    // Without an earlier partial the start is reckoned back from the uncommitted audio: 4000 ms at
    // clock 15000 gives 11000.
    const auto start = taken ? *taken : now - std::min(now, u);
    // Keeps the end from falling before the start should the supplied clock step back.
    const auto end = std::max(start, now);
    const auto counts = core::count_chars_and_words(*ev->text);
    core::log::debug(kLiveLog, "[realtime] {} session {} committed (chars={}, words={}, {} .. {} ms)", channel, tag,
                     counts.chars, counts.words, start, end);
    emit_partial(s, *ev->text, true, start);
    emit_realtime_final(s.emit, RealtimeFinal{std::string(channel), end, start, std::move(*ev->text)});
  } else if (type == "transcription.language") {
    // Listed so that this expected event doesn't reach the info log of the last branch.
    return;
  } else if (type == "error") {
    const auto message = core::redact_for_log(ev->error_message.value_or("unknown error"));
    core::log::warn(kLiveLog, "[realtime] {} session {} server error: {}", channel, tag, message);
    emit_realtime_error(s.emit, RealtimeError{std::string(channel), "error", message});
  } else if (type == "proxy.upstream_closed") {
    const auto reason = core::redact_for_log(ev->reason ? *ev->reason : ev->text ? *ev->text : "service closed");
    core::log::warn(kLiveLog, "[realtime] {} session {} service closed: {}", channel, tag, reason);
    // Unlike in the Scribe handler, this closure is also reported to listeners, under its own
    // code.
    emit_realtime_error(s.emit, RealtimeError{std::string(channel), "upstream_closed", reason});
  } else {
    core::log::info(kLiveLog, "[realtime] {} session {} server event: {}", channel, tag, core::redact_for_log(type));
  }
}

void voxtral_realtime_event_pump(LiveEventPump s, std::stop_token) {
  const auto tag = voxtral_log_tag(s.session_id);
  read_loop(s, tag, "realtime-voxtral", [&](const std::string& text) { voxtral_realtime_handle_event(s, text); });
}

}  // namespace quelby::meeting
