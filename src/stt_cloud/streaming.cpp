/*
 * Transcribes a recording while it is still being made and returns the joined text, or an error on
 * which the caller falls back to batch. cloud_streaming_orchestrator asks the backend for a route,
 * connects to the provider it names and hands the session to run_session. That pumps the
 * recorder's samples until recording ends, signals the end of input, collects the text pieces and
 * ends the session. RunSession hides the three providers behind one set of calls, which must come
 * in that order. The timings and the memory of a missing route live in the shared state, and one
 * stop token runs through every step.
 */
#include "stt_cloud/streaming.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <span>
#include <unordered_set>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "audio/sinc_resampler.h"
#include "core/environment.h"
#include "core/http.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"

namespace quelby::stt_cloud {

namespace {

constexpr std::string_view kStreamingLog = "quelby_lib::stt_cloud::streaming";
// Must stay equal to the output rate of resample_to_16k: the providers are told this rate, and the
// samples carry no rate of their own.
constexpr std::uint32_t kStreamRate = 16000;
constexpr std::size_t kAssemblyAiTermLimit = 100;
// Counted in characters, not bytes, so accented terms get the same room as plain ones.
constexpr std::size_t kMaxTermChars = 50;

// What the run says, per provider.
struct ProviderTexts {
  // The tables below fill these fields by position, so a new field must be added at the same place
  // in each table. Those with placeholders are formatted at run time; no_first_piece, no_text and
  // unanswered are used as they stand, so a placeholder in them would be shown literally.
  std::string_view open_failed;
  std::string_view end_of_input_failed;
  std::string_view push_failed;
  std::string_view final_push_failed;
  std::string_view first_poll_failed;
  std::string_view drain_failed;
  std::string_view no_first_piece;
  std::string_view several_pieces;
  std::string_view finished;
  std::string_view no_text;
  std::string_view no_answer;   // warning: pieces came, the answer to the end of input did not
  std::string_view unanswered;  // the error then
};

constexpr ProviderTexts kAssemblyAiTexts{
    "cloud streaming session open failed ({}) - caller falls back to batch",
    "cloud streaming force endpoint failed: {}",
    "cloud streaming push_audio_pcm16 failed: {}",
    "cloud streaming final-flush push_audio_pcm16 failed: {}",
    "cloud streaming poll_final_transcript failed: {}",
    "cloud streaming drain poll failed: {}",
    "no end_of_turn within 5s \u2014 falling back to batch",
    "concatenated {} turns from streaming session",
    "streaming finished ({} chars)",
    "Cloud streaming did not deliver a final transcript before timeout",
    "no answer to ForceEndpoint within {}ms ({} turns taken) \u2014 falling back to batch",
    "Cloud streaming did not answer the end of input before timeout",
};
constexpr ProviderTexts kDeepgramTexts{
    "cloud streaming session open failed ({}) - caller falls back to batch",
    "cloud streaming finalize failed: {}",
    "cloud streaming push_audio_pcm16 failed: {}",
    "cloud streaming final-flush push_audio_pcm16 failed: {}",
    "cloud streaming poll_final_transcript failed: {}",
    "cloud streaming drain poll failed: {}",
    "no cloud streaming final transcript within 5s - falling back to batch",
    "concatenated {} cloud streaming finals",
    "cloud streaming finished ({} chars)",
    "Cloud streaming did not deliver a final transcript before timeout",
    "no answer to Finalize within {}ms ({} finals taken) - falling back to batch",
    "Cloud streaming did not answer the end of input before timeout",
};
constexpr ProviderTexts kVoxtralTexts{
    "cloud realtime session open failed ({}) - caller falls back to batch",
    "cloud realtime finalize failed: {}",
    "cloud realtime push_audio_pcm16 failed: {}",
    "cloud realtime final-flush push_audio_pcm16 failed: {}",
    "cloud realtime poll_final_transcript failed: {}",
    "cloud realtime drain poll failed: {}",
    "no cloud realtime final transcript within 5s - falling back to batch",
    "concatenated {} cloud realtime finals",
    "cloud realtime finished ({} chars)",
    "Cloud realtime did not deliver a final transcript before timeout",
    "no answer to the end of input within {}ms ({} finals taken) - falling back to batch",
    "Cloud realtime did not answer the end of input before timeout",
};

// The tables have static storage, so a caller may keep the reference for the whole run. The return
// after the switch serves a value outside the enumerators.
const ProviderTexts& texts_of(StreamingProvider p) {
  switch (p) {
    case StreamingProvider::AssemblyAi: return kAssemblyAiTexts;
    case StreamingProvider::Deepgram: return kDeepgramTexts;
    case StreamingProvider::Voxtral: return kVoxtralTexts;
  }
  return kDeepgramTexts;
}

// Because the format string is a run-time value, a text with more placeholders than arguments
// compiles and throws fmt::format_error when it is used.
template <class... Args>
std::string say(std::string_view text, Args&&... args) {
  return fmt::format(fmt::runtime(text), std::forward<Args>(args)...);
}

void warn_with(std::string_view text, const core::Error& e) {
  core::log::warn(kStreamingLog, "{}", say(text, core::redact_for_log(e.message)));
}

std::uint64_t system_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- route requests ----------------------------------------------------------

using RouteAnswer = std::expected<core::Json, StreamingRouteError>;

StreamingRouteError route_error(StreamingRouteError::Kind kind, std::string message = {}) {
  return StreamingRouteError{kind, std::move(message)};
}

// Posts an empty JSON object and sorts the outcome into the kinds select_route acts on. NoRoute
// comes from status 503 alone; a failed request and the other 5xx codes become Unreachable, and a
// 2xx answer that is not a JSON object becomes Other.
RouteAnswer request_route(const StreamingContext& ctx, std::string_view path, std::string_view token,
                          std::stop_token stop) {
  core::HttpRequest request;
  request.method = "POST";
  request.url = ctx.api->url(path);
  request.headers.add("Authorization", "Bearer " + std::string(token));
  request.headers.add("Content-Type", "application/json");
  request.body = "{}";
  request.timeout = ctx.state->timings.route_timeout;
  request.cancel = std::move(stop);
  auto response = ctx.api->client.send(request);
  using Kind = StreamingRouteError::Kind;
  if (!response) return std::unexpected(route_error(Kind::Unreachable, "network error: " + response.error().message));
  const int status = response->status;
  if (status >= 200 && status < 300) {
    auto body = core::parse_strict(response->body);
    if (!body) return std::unexpected(route_error(Kind::Other, "decode response: " + body.error().message));
    if (!body->is_object()) return std::unexpected(route_error(Kind::Other, "decode response: not a JSON object"));
    return std::move(*body);
  }
  if (status == 401) {
    // Done here, where the refusal is seen, so each of the three route requests clears the cache
    // on a 401.
    if (ctx.secrets) ctx.secrets->cache_clear();
    return std::unexpected(route_error(Kind::SessionExpired));
  }
  if (status == 403) return std::unexpected(route_error(Kind::Auth, "HTTP 403: " + response->body));
  // Must come before the 5xx range below. As Unreachable, a 503 would end the search in
  // select_route instead of moving it on to the next provider.
  if (status == 503) return std::unexpected(route_error(Kind::NoRoute));
  // For example, 502 gives Unreachable, while 404 falls through to Other.
  if (status >= 500 && status < 600) {
    return std::unexpected(route_error(Kind::Unreachable, fmt::format("HTTP {}: {}", status, response->body)));
  }
  return std::unexpected(route_error(Kind::Other, fmt::format("HTTP {}: {}", status, response->body)));
}

// A key of the answer: required or optional, and of JSON type string.
std::expected<std::optional<std::string>, StreamingRouteError> string_key(const core::Json& body, const char* key,
                                                                         bool required) {
  // The result has three forms: an error, an empty optional for an optional key that is absent or
  // null, or the string. A required key that is null gets past this test and fails the type check
  // below. An empty string is accepted in both cases.
  auto it = body.find(key);
  if (it == body.end() || (!required && it->is_null())) {
    if (required) {
      return std::unexpected(route_error(StreamingRouteError::Kind::Other,
                                         fmt::format("decode response: missing field `{}`", key)));
    }
    return std::optional<std::string>();
  }
  if (!it->is_string()) {
    return std::unexpected(route_error(StreamingRouteError::Kind::Other,
                                       fmt::format("decode response: `{}` is not a string", key)));
  }
  return std::optional<std::string>(it->get<std::string>());
}

// The two token answers share their keys; the optional ones are checked for
// their type even where they are not used.
std::expected<StreamingRoute, StreamingRouteError> decode_token_answer(const core::Json& body,
                                                                       StreamingProvider provider) {
  auto token = string_key(body, "token", true);
  if (!token) return std::unexpected(token.error());
  for (const char* key : {"ws_url", "route_id"}) {
    if (auto v = string_key(body, key, false); !v) return std::unexpected(v.error());
  }
  // The lifetime is checked for its type and then dropped: 60 passes, the string "60" fails the
  // whole answer, and an absent or null key is fine.
  if (auto e = body.find("expires_in_seconds"); e != body.end() && !e->is_null() && !e->is_number_integer()) {
    return std::unexpected(
        route_error(StreamingRouteError::Kind::Other, "decode response: `expires_in_seconds` is not an integer"));
  }
  auto model = string_key(body, "speech_model", false);
  if (!model) return std::unexpected(model.error());
  StreamingRoute route;
  route.provider = provider;
  // The first star opens the expected, the second the optional, which holds a value because the
  // key was asked for as required.
  route.token = std::move(**token);
  if (provider == StreamingProvider::AssemblyAi) {
    // The default stands in for an absent or null model here; an empty string is kept. The other
    // branch replaces an empty string too.
    route.model = model->value_or("universal-streaming-english");
  } else {
    route.model = (*model && !(*model)->empty()) ? **model : std::string("nova-3");
  }
  return route;
}

// Both keys are required, and the route's token is left unset: connect_provider passes the
// request's session token for this provider.
std::expected<StreamingRoute, StreamingRouteError> decode_voxtral_answer(const core::Json& body) {
  auto id = string_key(body, "session_id", true);
  if (!id) return std::unexpected(id.error());
  auto path = string_key(body, "websocket_path", true);
  if (!path) return std::unexpected(path.error());
  StreamingRoute route;
  route.provider = StreamingProvider::Voxtral;
  route.session_id = std::move(**id);
  route.websocket_path = std::move(**path);
  return route;
}

// Asks for AssemblyAI, then Deepgram, then Voxtral, and moves on only when the answer is NoRoute.
// So 503, 503, 200 selects Voxtral, while 503, 401 ends with SessionExpired and Voxtral is not
// asked. An answer that arrives but cannot be decoded ends the search as well. NoRoute as the
// final result therefore means that all three said 503.
std::expected<StreamingRoute, StreamingRouteError> select_route(const StreamingContext& ctx,
                                                                const StreamingRequest& request, std::stop_token stop) {
  using Kind = StreamingRouteError::Kind;
  auto assemblyai = request_route(ctx, kAssemblyAiTokenPath, request.session_token, stop);
  if (assemblyai) return decode_token_answer(*assemblyai, StreamingProvider::AssemblyAi);
  if (assemblyai.error().kind != Kind::NoRoute) return std::unexpected(assemblyai.error());
  auto deepgram = request_route(ctx, kDeepgramTokenPath, request.session_token, stop);
  if (deepgram) return decode_token_answer(*deepgram, StreamingProvider::Deepgram);
  if (deepgram.error().kind != Kind::NoRoute) return std::unexpected(deepgram.error());
  auto voxtral = request_route(ctx, kVoxtralStartPath, request.session_token, stop);
  if (voxtral) return decode_voxtral_answer(*voxtral);
  return std::unexpected(voxtral.error());
}

// ---- sessions ------------------------------------------------------------------

// One connected provider session as the run sees it.
// A final piece as the run keeps it: its text, and whether it is the
// provider's answer to the end of input (after which nothing of the
// recording is left to come).
struct Piece {
  std::string text;
  bool answers_end_of_input = false;
};
using Polled = core::Result<std::optional<Piece>>;

// Brings the providers' own result types to one form. An error stays an error, an empty optional
// (nothing came within the time-out) stays empty, and an item gives up its text through the member
// pointer. Each item type needs an answers_end_of_input member.
template <class Item, class Text>
Polled piece_of(core::Result<std::optional<Item>> item, Text Item::*text) {
  if (!item) return core::fail(item.error());
  if (!*item) return std::optional<Piece>();
  return std::optional<Piece>(Piece{std::move((**item).*text), (*item)->answers_end_of_input});
}

// The run calls push while recording, end_of_input once, poll until it has enough, and end last.
// end moves the provider session out of the object, so no other call may follow it.
class RunSession {
public:
  virtual ~RunSession() = default;
  virtual core::Status push(std::span<const std::int16_t> pcm) = 0;
  virtual core::Status end_of_input() = 0;
  virtual Polled poll(std::chrono::milliseconds timeout, std::stop_token stop) = 0;
  // Ends the session the provider's way; the run does not wait for it.
  virtual void end(const StreamingContext& ctx, const StreamingRequest& request, std::size_t keyterms_sent) = 0;
};

class DeepgramRun final : public RunSession {
public:
  explicit DeepgramRun(std::unique_ptr<DeepgramSession> session) : session_(std::move(session)) {}
  core::Status push(std::span<const std::int16_t> pcm) override { return session_->push_audio_pcm16(pcm); }
  core::Status end_of_input() override { return session_->finalize(); }
  Polled poll(std::chrono::milliseconds timeout, std::stop_token stop) override {
    return piece_of(session_->poll_final_transcript(timeout, std::move(stop)), &deepgram::FinalSegment::text);
  }
  void end(const StreamingContext& ctx, const StreamingRequest& request, std::size_t keyterms_sent) override {
    DeepgramUsageContext usage{ctx.api, request.session_token, request.language, request.session_id, keyterms_sent};
    // session_ is null from here on; destroying this object afterwards does not touch the session.
    start_deepgram_termination(std::move(session_), std::move(usage));
  }

private:
  std::unique_ptr<DeepgramSession> session_;
};

// The session is ended, and its usage reported, on a thread of its own: the
// dictation has its text first, and a slow server cannot push the result
// past the caller's wait.
class AssemblyAiRun final : public RunSession {
public:
  explicit AssemblyAiRun(std::unique_ptr<AssemblyAiSession> session) : session_(std::move(session)) {}
  core::Status push(std::span<const std::int16_t> pcm) override { return session_->push_audio_pcm16(pcm); }
  core::Status end_of_input() override { return session_->force_endpoint(); }
  Polled poll(std::chrono::milliseconds timeout, std::stop_token stop) override {
    return piece_of(session_->poll_final_transcript(timeout, std::move(stop)), &assemblyai::FinalTurn::transcript);
  }
  void end(const StreamingContext& ctx, const StreamingRequest& request, std::size_t keyterms_sent) override {
    StreamingUsageContext usage{ctx.api, request.session_token, request.language, request.session_id, keyterms_sent};
    start_assemblyai_termination(std::move(session_), std::move(usage));
  }

private:
  std::unique_ptr<AssemblyAiSession> session_;
};

class VoxtralRun final : public RunSession {
public:
  explicit VoxtralRun(std::unique_ptr<VoxtralSession> session) : session_(std::move(session)) {}
  core::Status push(std::span<const std::int16_t> pcm) override { return session_->push_audio_pcm16(pcm); }
  core::Status end_of_input() override { return session_->end_of_input(); }
  Polled poll(std::chrono::milliseconds timeout, std::stop_token stop) override {
    return piece_of(session_->poll_final_transcript(timeout, std::move(stop)), &voxtral::VoxtralFinal::text);
  }
  // No usage context is built for this provider, so the arguments go unused.
  void end(const StreamingContext&, const StreamingRequest&, std::size_t) override {
    start_voxtral_termination(std::move(session_));
  }

private:
  std::unique_ptr<VoxtralSession> session_;
};

// An empty language counts as unset, so the connect options carry a non-empty one.
std::string language_or_en(const StreamingRequest& request) {
  return request.language && !request.language->empty() ? *request.language : std::string("en");
}

// keyterms_sent counts the terms left after prepare_keyterms, not those requested; it goes into
// the usage context when the session ends.
struct Connected {
  std::unique_ptr<RunSession> session;
  std::size_t keyterms_sent = 0;
};

// Turns the route into a connected session. The options differ per provider, but each is given
// kStreamRate, the rate of the PCM that Pump produces. On failure the provider's own error is
// passed on, and the orchestrator logs it.
core::Result<Connected> connect_provider(const StreamingContext& ctx, const StreamingRoute& route,
                                         const StreamingRequest& request, std::stop_token stop) {
  switch (route.provider) {
    case StreamingProvider::AssemblyAi: {
      core::log::info(kStreamingLog, "cloud streaming session starting");
      AssemblyAiConnectOptions options;
      options.speech_model = route.model;
      options.keyterms = prepare_keyterms(request.keyterms, kAssemblyAiTermLimit);
      options.language = language_or_en(request);
      options.max_turn_silence = 3000;
      options.sample_rate = kStreamRate;
      options.format_turns = false;
      if (!options.keyterms.empty()) {
        core::log::info(kStreamingLog, "cloud streaming vocabulary biasing enabled (keyterms={})", options.keyterms.size());
      }
      auto session = assemblyai_connect(route.token, options, ctx.state->assemblyai, std::move(stop));
      if (!session) return core::fail(session.error());
      return Connected{std::make_unique<AssemblyAiRun>(std::move(*session)), options.keyterms.size()};
    }
    case StreamingProvider::Deepgram: {
      core::log::info(kStreamingLog, "cloud streaming session starting");
      DeepgramConnectOptions options;
      options.model = route.model;
      // Called without a limit, unlike the AssemblyAI case; the length limit and the removal of
      // duplicates still apply.
      options.keyterms = prepare_keyterms(request.keyterms);
      options.language = language_or_en(request);
      options.sample_rate = kStreamRate;
      if (!options.keyterms.empty()) {
        std::size_t chars = 0;
        for (const auto& t : options.keyterms) chars += core::text::char_count_lossy(t);
        // The token figure is a rough estimate for the log, in whole numbers: 10 characters show
        // as 2. Nothing is decided by it.
        core::log::info(kStreamingLog, "cloud streaming vocabulary biasing enabled (keyterms={}, chars={}, approx_tokens={})",
                        options.keyterms.size(), chars, chars / 4);
      }
      auto session = deepgram_connect(route.token, options, ctx.state->deepgram, std::move(stop));
      if (!session) return core::fail(session.error());
      return Connected{std::make_unique<DeepgramRun>(std::move(*session)), options.keyterms.size()};
    }
    case StreamingProvider::Voxtral: {
      core::log::info(kStreamingLog, "cloud realtime session starting (session={})", id_log_tag(route.session_id));
      VoxtralConnectOptions options;
      options.websocket_path = route.websocket_path;
      options.sample_rate = kStreamRate;
      options.language = language_or_en(request);
      // The relay takes the user's own session secret; no provider token.
      auto session = voxtral_connect(request.session_token, options, ctx.api->base_url, ctx.state->voxtral,
                                     std::move(stop));
      if (!session) return core::fail(session.error());
      // The count is 0 because no keyterms are put into the options above.
      return Connected{std::make_unique<VoxtralRun>(std::move(*session)), 0};
    }
  }
  // Reached only with a provider value outside the three cases.
  return core::fail(core::ErrorKind::Internal, "unknown streaming provider");
}

// ---- the run -------------------------------------------------------------------

struct Pump {
  explicit Pump(const RecorderTap& t) : tap(t) {}
  // A reference, so the tap must outlive the pump.
  const RecorderTap& tap;
  // An index into the recorder's buffer, counted in samples at the recorder's rate, not at 16 kHz.
  std::size_t cursor = 0;
  // This and the vectors below live as long as the pump, so their memory can be used again at the
  // next take.
  audio::ResamplerCache resampler;
  std::vector<float> chunk;
  std::vector<float> resampled;
  std::vector<std::int16_t> pcm;

  // The samples added since the last take, at `rate`, as 16 kHz PCM in `pcm`.
  // Nothing while the rate is unknown: the cursor stays where it is.
  bool take(std::uint32_t rate) {
    if (rate == 0) return false;
    chunk.clear();
    {
      // The lock covers the copy alone; resampling runs after it is released and does not hold up
      // whoever appends samples. With the cursor at 4800 and 7200 samples in the buffer, 2400 are
      // copied and the cursor moves to 7200.
      std::lock_guard lock(tap.samples->mutex);
      const auto& all = tap.samples->value;
      if (all.size() > cursor) {
        chunk.assign(all.begin() + static_cast<std::ptrdiff_t>(cursor), all.end());
        cursor = all.size();
      }
    }
    if (chunk.empty()) return false;
    audio::resample_to_16k(rate, chunk, resampler, resampled, pcm);
    return true;
  }
};

// Sends new samples at each interval until recording stops, then picks up what arrives late. It
// reports nothing back: after a stop, a failed push or a normal end, run_session goes on to the
// end of input all the same.
void pump_recording(RunSession& session, const RecorderTap& tap, const ProviderTexts& texts,
                    const StreamingState& state, std::stop_token stop) {
  const auto& timings = state.timings;
  // False means that a stop was requested, and each caller then returns at once. The state may
  // supply its own sleep in place of the real one.
  auto pause = [&] {
    return state.pump_sleep ? state.pump_sleep(timings.pump_interval, stop)
                            : core::sleep_or_stop(timings.pump_interval, stop);
  };
  Pump pump(tap);
  for (;;) {
    if (!pause()) return;
    // Read before the take: when it is false, the take below already runs after the end of
    // recording. Read afterwards, it could miss samples added between the take and the end.
    const bool still_recording = tap.recording->load();
    // Loaded anew at each pass because the rate may still be 0 at first; the samples then wait in
    // the buffer until it is known.
    const std::uint32_t rate = tap.sample_rate->load();
    if (pump.take(rate)) {
      if (auto pushed = session.push(pump.pcm); !pushed) {
        warn_with(texts.push_failed, pushed.error());
        return;
      }
    }
    if (still_recording) continue;
    // Up to two more takes, each after a pause, for samples the recorder adds after clearing its
    // flag. The first take that finds nothing new ends the pump.
    for (int pass = 0; pass < 2; ++pass) {
      if (!pause()) return;
      if (!pump.take(tap.sample_rate->load())) return;
      if (auto pushed = session.push(pump.pcm); !pushed) {
        warn_with(texts.final_push_failed, pushed.error());
        return;
      }
    }
    return;
  }
}

// What the run collected after the end of input.
struct Collected {
  std::vector<std::string> pieces;
  bool answered = false;  // the provider answered the end of input
  bool failed = false;    // a poll failed (the reader has ended); already logged
};

// Rounded up, so that 0.4 ms left becomes 1 ms and not 0, which the caller would read as time up.
// A moment already past gives zero or less.
std::chrono::milliseconds until(std::chrono::steady_clock::time_point t) {
  return std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now());
}

// Every piece up to the provider's answer to the end of input, which is
// waited for until the first-piece limit after the end of input, however
// many pieces came before it (a piece that came while the user still spoke
// says nothing of what the rest of the recording holds). After the answer,
// further pieces within the next-piece window each, up to the drain limit.
Collected collect_pieces(RunSession& session, const ProviderTexts& texts, const StreamingTimings& timings,
                         std::stop_token stop) {
  Collected got;
  // Fixed once, so pieces that arrive before the answer do not extend the wait for it.
  const auto answer_by = std::chrono::steady_clock::now() + timings.first_piece;
  std::chrono::steady_clock::time_point drain_by{};
  while (!stop.stop_requested()) {
    // Before the answer the wait runs to answer_by. After it, the shorter of the two limits
    // counts: with a next-piece window of 300 ms and 120 ms left until drain_by, the wait is 120
    // ms and `cut` is true.
    std::chrono::milliseconds wait = got.answered ? std::min(timings.next_piece, until(drain_by)) : until(answer_by);
    // Tells the two ends of the drain apart: a full window without a piece is the normal end,
    // while a window shortened by the drain limit is logged as a warning.
    const bool cut = got.answered && wait < timings.next_piece;
    // Without an answer, `cut` is false and the loop ends silently here; run_session logs that
    // case.
    if (wait <= std::chrono::milliseconds::zero()) {
      if (cut) {
        core::log::warn(kStreamingLog, "cloud streaming drain stopped after {}ms; {} pieces taken",
                        timings.drain_limit.count(), got.pieces.size());
      }
      break;
    }
    auto next = session.poll(wait, stop);
    if (!next) {
      // The first-poll text is used when nothing at all has come yet, the drain text once there
      // was a piece or an answer. `failed` then keeps run_session from logging a second reason.
      warn_with(got.pieces.empty() && !got.answered ? texts.first_poll_failed : texts.drain_failed, next.error());
      got.failed = true;
      break;
    }
    if (!*next) {
      if (cut && !stop.stop_requested()) {
        core::log::warn(kStreamingLog, "cloud streaming drain stopped after {}ms; {} pieces taken",
                        timings.drain_limit.count(), got.pieces.size());
      }
      if (got.answered) break;
      continue;  // the answer's time is up at the next pass
    }
    // A piece without words (an answer, or a forced turn that found the
    // words already taken) adds nothing to the text or the count.
    if (!(*next)->text.empty()) got.pieces.push_back(std::move((*next)->text));
    // Comes after the text is taken, so words carried by the answer itself are kept. Only the
    // first answer sets drain_by; a later one does not push the limit back.
    if ((*next)->answers_end_of_input && !got.answered) {
      got.answered = true;
      drain_by = std::chrono::steady_clock::now() + timings.drain_limit;
    }
  }
  return got;
}

core::Result<std::string> run_session(const StreamingContext& ctx, const RecorderTap& tap,
                                      const StreamingRequest& request, StreamingProvider provider,
                                      Connected connected, std::stop_token stop) {
  const ProviderTexts& texts = texts_of(provider);
  const StreamingTimings& timings = ctx.state->timings;
  // Valid until connected.session is reset below.
  RunSession& session = *connected.session;
  pump_recording(session, tap, texts, *ctx.state, stop);
  // A failure here is logged and not returned: pieces may already be waiting, and the session
  // still has to be ended below.
  if (auto ended = session.end_of_input(); !ended) warn_with(texts.end_of_input_failed, ended.error());

  Collected got = collect_pieces(session, texts, timings, stop);
  // Read once, so the warning and the result below agree even if a stop arrives between them.
  const bool stopped = stop.stop_requested();
  if (!got.answered && !got.failed && !stopped) {
    if (got.pieces.empty()) {
      core::log::warn(kStreamingLog, "{}", texts.no_first_piece);
    } else {
      core::log::warn(kStreamingLog, "{}", say(texts.no_answer, timings.first_piece.count(), got.pieces.size()));
    }
  }
  std::optional<std::string> text;
  // Text is built only after an answer; pieces without one leave `text` empty and lead to an error
  // further down.
  if (got.answered && !got.pieces.empty()) {
    if (got.pieces.size() > 1) core::log::info(kStreamingLog, "{}", say(texts.several_pieces, got.pieces.size()));
    text = join_turns(got.pieces);
  }
  // Comes before the returns below, so the session is ended whether the run gives text, was
  // cancelled or failed.
  session.end(ctx, request, connected.keyterms_sent);
  connected.session.reset();
  // A stop that came after the answer does not throw finished text away: with `text` set, the run
  // still returns it.
  if (stopped && !text) return core::fail(core::ErrorKind::Cancelled, "cloud streaming cancelled");
  // Pieces without the answer are only the start of what was said: the
  // recording goes to batch transcription whole.
  if (!got.answered && !got.pieces.empty()) return core::fail(core::ErrorKind::Unavailable, std::string(texts.unanswered));
  // What is left here is a run without pieces, whether the answer came or not.
  if (!text) return core::fail(core::ErrorKind::Unavailable, std::string(texts.no_text));
  core::log::info(kStreamingLog, "{}", say(texts.finished, core::text::char_count_lossy(*text)));
  return std::move(*text);
}

}  // namespace

// The pump reads all three through pointers, so it follows the samples, the rate and the recording
// flag as they change.
RecorderTap recorder_tap(const audio::CaptureState& capture) {
  return RecorderTap{capture.buffer, capture.sample_rate, capture.recording};
}

// The first two kinds have a fixed text and leave `message` out; request_route sets none for them.
std::string StreamingRouteError::display() const {
  switch (kind) {
    case Kind::NoRoute: return "no streaming route configured";
    case Kind::SessionExpired: return "cloud session expired";
    case Kind::Auth: return "cloud auth failed: " + message;
    case Kind::Unreachable: return "cloud unreachable: " + message;
    case Kind::Other: return "cloud error: " + message;
  }
  return "cloud error: " + message;
}

StreamingRouteMemory::StreamingRouteMemory(WallClock clock)
    : clock_(clock ? std::move(clock) : WallClock(system_now_ms)) {}

// Zero means that nothing is remembered. The hold ends at `until` itself: at that millisecond a
// start is allowed again. Relaxed order is enough because no other data is published through this
// value.
bool StreamingRouteMemory::refuses_now() const {
  const std::uint64_t until = until_.load(std::memory_order_relaxed);
  return until != 0 && clock_() < until;
}

// Each call counts the hold from the current time, so a repeated NoRoute renews it.
void StreamingRouteMemory::remember_no_route() { until_.store(clock_() + kHoldMs, std::memory_order_relaxed); }

std::string deepgram_url_from_environment() {
  const char* v = core::env_value(kDeepgramUrlEnv);
  // A value of blanks counts as unset and gives the default address; otherwise the blanks around
  // it are removed.
  if (v && !core::text::trim(v).empty()) return std::string(core::text::trim(v));
  return std::string(kDeepgramListenUrl);
}

// Only looks at the memory and sends no request. The orchestrator does not ask it, so a caller
// that wants to honour the hold has to check before starting a run.
std::optional<std::string> streaming_start_refusal(const StreamingState& state) {
  if (state.route_memory.refuses_now()) return std::string(kRouteUnavailableText);
  return std::nullopt;
}

// Blocks until the run is over, so it belongs on a thread that may wait for the network and for
// the whole recording.
core::Result<std::string> cloud_streaming_orchestrator(const StreamingContext& context, const RecorderTap& tap,
                                                       const StreamingRequest& request, std::stop_token stop) {
  core::log::info(kStreamingLog, "cloud streaming orchestrator starting");
  auto route = select_route(context, request, stop);
  if (!route) {
    const std::string shown = route.error().display();
    core::log::warn(kStreamingLog, "cloud streaming setup failed ({}) - caller falls back to batch",
                    core::redact_for_log(shown));
    // Only this kind is remembered. An expired session or an unreachable server may be over by the
    // next start, so those do not hold it back.
    if (route.error().kind == StreamingRouteError::Kind::NoRoute) context.state->route_memory.remember_no_route();
    // Each route failure is returned as Unavailable, whatever its kind; a failed connect below
    // keeps the kind of its error.
    return core::fail(core::ErrorKind::Unavailable, "token mint failed: " + shown);
  }
  auto connected = connect_provider(context, *route, request, stop);
  if (!connected) {
    core::log::warn(kStreamingLog, "{}", say(texts_of(route->provider).open_failed, core::redact_for_log(connected.error().message)));
    return core::fail(connected.error().kind, "session open failed: " + connected.error().message);
  }
  return run_session(context, tap, request, route->provider, std::move(*connected), std::move(stop));
}

// Keeps the order of the terms and the first spelling of each: " Alpha ", "alpha", "Beta" gives
// "Alpha", "Beta".
std::vector<std::string> prepare_keyterms(const std::vector<std::string>& terms, std::optional<std::size_t> limit) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& term : terms) {
    // The limit counts accepted terms, so blank, overlong and repeated ones use up none of it. A
    // limit of 0 gives an empty list.
    if (limit && out.size() >= *limit) break;
    const auto trimmed = core::text::trim(term);
    // A term of 50 characters passes; one of 51 is left out whole, not shortened.
    if (trimmed.empty() || core::text::char_count_lossy(trimmed) > kMaxTermChars) continue;
    // The lower-case form serves the comparison alone; the list gets the term in its own case.
    if (!seen.insert(core::text::to_lower_or_same(trimmed)).second) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

// Joins the trimmed pieces into one text, adding a full stop where a piece ends without
// punctuation: "Hello ", "world.", "Next" gives "Hello. world. Next".
std::string join_turns(const std::vector<std::string>& pieces) {
  if (pieces.empty()) return {};
  std::string text(core::text::trim(pieces.front()));
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const auto piece = core::text::trim(pieces[i]);
    if (piece.empty()) continue;
    // Still empty when the pieces so far were blank; the text then starts without a separator.
    if (!text.empty()) {
      const char last = text.back();
      // Looks at the last byte, so just these six ASCII marks count; a text ending in any other
      // character gets a full stop and a space.
      const bool punct = last == '!' || last == ',' || last == '.' || last == ':' || last == ';' || last == '?';
      text += punct ? " " : ". ";
    }
    text.append(piece);
  }
  return text;
}

}  // namespace quelby::stt_cloud
