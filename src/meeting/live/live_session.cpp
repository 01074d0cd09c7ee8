/*
 * Starts a live channel session over HTTP and WebSocket and runs it on two threads, one for audio
 * and one for events. The start goes from token and keyterms through the start request and its
 * reply to the socket, and only then to the pumps, which share the socket and one LiveShared block
 * of stop flags and counters with the session handle. Stopping ends the audio side first, flushes
 * what is uncommitted, lets the event side drain and then ends it; aborting sets every flag at
 * once. A null shared_ marks a handle with nothing left to end, so its destructor can follow a
 * stop, an abort or a move.
 */
#include "meeting/live/live_session.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "account/cloud_secret.h"
#include "core/http_status.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/record.h"
#include "core/text.h"
#include "meeting/live/audio_pump.h"
#include "meeting/live/event_pump.h"
#include "meeting/live/live_connect.h"
#include "meeting/live/live_events.h"
#include "settings/app_settings.h"
#include "settings/settings_store.h"
#include "stt_cloud/voxtral.h"

namespace quelby::meeting {

namespace {

// Least uncommitted audio, in milliseconds, for which a stop sends a commit on the path that is
// not voxtral: 200 is sent, 199 is skipped.
constexpr std::uint64_t kFinalFlushThresholdMs = 200;

struct RealtimeStartBody {
  std::string meeting_id;
  std::string channel;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::vector<std::string> keyterms;
};

[[maybe_unused]] auto record_fields(core::RecordTag<RealtimeStartBody>) {
  return core::record_table<RealtimeStartBody>(
      "RealtimeStartBody", core::field("meeting_id", &RealtimeStartBody::meeting_id),
      core::field("channel", &RealtimeStartBody::channel),
      core::field("language", &RealtimeStartBody::language).omit_empty(),
      core::field("prompt", &RealtimeStartBody::prompt).omit_empty(),
      core::field("keyterms", &RealtimeStartBody::keyterms).omit_empty());
}

// Both the config object and its protocol may be absent from a reply; the parser treats either
// case as not voxtral.
struct StartSessionConfig {
  std::optional<std::string> protocol;
};

[[maybe_unused]] auto record_fields(core::RecordTag<StartSessionConfig>) {
  return core::record_table<StartSessionConfig>("StartSessionConfig",
                                                core::field("protocol", &StartSessionConfig::protocol))
      .array_form();
}

// The reply as decoded from JSON. The two required fields make decoding fail when missing; the
// optional config is reduced to one bool before it leaves the parser.
struct StartSessionReply {
  std::string session_id;
  std::string websocket_path;
  std::optional<StartSessionConfig> session_config;
};

[[maybe_unused]] auto record_fields(core::RecordTag<StartSessionReply>) {
  return core::record_table<StartSessionReply>(
             "StartSessionResponse", core::field("session_id", &StartSessionReply::session_id).required(),
             core::field("websocket_path", &StartSessionReply::websocket_path).required(),
             core::field("session_config", &StartSessionReply::session_config))
      .array_form();
}

// Quotation marks, parentheses, comma, colon, semicolon, angle, square and
// curly brackets.
bool is_term_edge(char c) {
  // The space belongs to the set so that stripping carries on through mixed edges such as ( "name"
  // ) instead of stopping at the first gap.
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case ':': case ';':
    case '<': case '>': case '[': case ']': case '{': case '}': case ' ':
      return true;
    default:
      return false;
  }
}

core::Error start_failure(core::ErrorKind kind, std::string text) { return core::Error(kind, std::move(text)); }

// Requests the stop and waits up to live_join_bound. The caller sets the pump's flags in
// LiveShared beforehand, as this function does not touch them. A thread that never started or was
// moved away is skipped, which lets a partly started session be torn down by the same code.
void join_pump(core::StackThread& thread, const LiveTimings& timings, std::string_view channel, std::string_view tag,
               std::string_view what) {
  if (!thread.joinable()) return;
  const auto deadline = std::chrono::steady_clock::now() + live_join_bound(timings);
  // A pump that misses its bound goes to the reaper; its flags are set.
  if (core::stop_and_join_until(thread, deadline) != core::JoinOutcome::Joined) {
    core::log::warn(kLiveLog, "[realtime] {} session {} {} did not end in time - left to the reaper", channel, tag,
                    what);
  }
}

}  // namespace

// Gives none when nothing usable remains. White space is joined first, then edge characters are
// stripped, so "Acme   Corp", with its quotation marks and comma becomes Acme Corp. The result is
// copied because t only views the local joined string.
std::optional<std::string> normalize_realtime_keyterm(std::string_view text) {
  const std::string joined = core::text::normalize_whitespace(text);
  std::string_view t = joined;
  // After the join the only white space left is the ASCII space.
  while (!t.empty() && is_term_edge(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_term_edge(t.back())) t.remove_suffix(1);
  t = core::text::trim(t);
  if (t.empty()) return std::nullopt;
  // The length limit counts characters, not bytes, and the letter-or-number test looks at the kept
  // part: 20 symbols followed by a word are rejected.
  const auto kept = core::text::truncate_chars(t, kRealtimeKeytermChars);
  if (!live_has_alphanumeric(kept)) return std::nullopt;
  return std::string(kept);
}

// Adds a term unless the list is full, the term normalises to nothing or it is already there. The
// first spelling wins: with Acme in the list, ACME is dropped.
void push_realtime_keyterm(std::vector<std::string>& list, std::string_view text) {
  if (list.size() >= kMaxRealtimeKeyterms) return;
  auto term = normalize_realtime_keyterm(text);
  if (!term) return;
  // Folding ASCII case never changes a length, so terms of different size can be skipped before
  // the comparison.
  for (const auto& have : list) {
    if (have.size() == term->size() && core::text::ascii_iequals(have, *term)) return;
  }
  list.push_back(std::move(*term));
}

// Context terms go in first and bypass the limit and the duplicate check; dictionary terms get
// both and are also compared with the context's. With 48 usable context terms at most two
// dictionary terms fit, and with 60 the list keeps all 60 and takes none.
std::vector<std::string> realtime_keyterms(const std::optional<LiveSessionContext>& context,
                                           const std::vector<std::string>& dictionary_terms) {
  std::vector<std::string> list;
  if (context) {
    for (const auto& t : context->keyterms) {
      if (auto term = normalize_realtime_keyterm(t)) list.push_back(std::move(*term));
    }
  }
  for (const auto& to : dictionary_terms) {
    if (list.size() >= kMaxRealtimeKeyterms) break;
    push_realtime_keyterm(list, core::text::trim(to));
  }
  return list;
}

std::string realtime_start_body(const LiveSessionParams& params, const std::vector<std::string>& keyterms) {
  RealtimeStartBody body;
  body.meeting_id = params.meeting_id;
  body.channel = std::string(live_channel_name(params.channel));
  // An empty language is treated like an absent one, so the key is left out instead of being sent
  // as an empty string.
  if (params.language && !params.language->empty()) body.language = params.language;
  if (params.context && params.context->prompt) body.prompt = params.context->prompt;
  body.keyterms = keyterms;
  // The replace handler substitutes invalid UTF-8 in a prompt or term; the default handler would
  // throw from dump.
  return core::write_record(body).dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

// Fails on malformed JSON as well as on a record that does not decode, with the same outer text
// for both; the cause tells them apart.
core::Result<StartSessionResponse> parse_start_session_response(std::string_view body) {
  auto failed = [](core::Error cause) {
    core::Error e(core::ErrorKind::Parse, "Failed to parse realtime start response");
    e.cause = std::make_shared<const core::Error>(std::move(cause));
    return std::unexpected(std::move(e));
  };
  auto json = core::parse_strict(body);
  if (!json) return failed(json.error());
  auto reply = core::read_record<StartSessionReply>(*json);
  if (!reply) return failed(reply.error());
  StartSessionResponse out;
  out.session_id = std::move(reply->session_id);
  out.websocket_path = std::move(reply->websocket_path);
  // An absent config, an absent protocol and any other string all give false; the comparison is
  // case-sensitive, so "B" does not match.
  out.voxtral = reply->session_config && reply->session_config->protocol == "b";
  return out;
}

LiveStartServices live_start_services(std::shared_ptr<settings::SettingsStore> settings,
                                      std::shared_ptr<account::CloudSecretStore> secrets,
                                      std::function<const core::HttpClient&()> http, std::string cloud_api_base) {
  LiveStartServices s;
  // The account is read from the settings at each call, so a session started after a change of
  // account looks up the new account's secret. The captured shared pointers keep both stores alive
  // as long as the services are.
  s.session_token = [settings, secrets]() -> std::optional<std::string> {
    if (!settings || !secrets) return std::nullopt;
    const auto account = settings->read([](const settings::AppSettings& a) { return a.cloud_user_email; });
    return secrets->get(account);
  };
  s.dictionary_terms = [settings] {
    std::vector<std::string> terms;
    if (!settings) return terms;
    // The texts are copied inside the read callback, so the returned list holds no reference into
    // the settings.
    settings->read([&](const settings::AppSettings& a) {
      for (const auto& e : a.custom_dictionary) terms.push_back(e.to);
    });
    return terms;
  };
  s.http = std::move(http);
  s.cloud_api_base = std::move(cloud_api_base);
  return s;
}

// The session already held is aborted before its threads and socket are overwritten. Moving
// shared_ out leaves the source null, so the source's destructor does not stop the pumps that now
// belong here. The self-check keeps an assignment to itself from aborting the live session.
LiveChannelSession& LiveChannelSession::operator=(LiveChannelSession&& other) noexcept {
  if (this != &other) {
    abort_now();
    session_id_ = std::move(other.session_id_);
    shared_ = std::move(other.shared_);
    socket_ = std::move(other.socket_);
    audio_thread_ = std::move(other.audio_thread_);
    event_thread_ = std::move(other.event_thread_);
    voxtral_ = other.voxtral_;
    channel_ = other.channel_;
    timings_ = other.timings_;
  }
  return *this;
}

LiveChannelSession::~LiveChannelSession() { abort_now(); }

// A thread that is not joinable counts as ended, so a handle whose pumps were joined or moved away
// reports true. This only looks at the threads and never waits.
bool LiveChannelSession::ended() const {
  return (!audio_thread_.joinable() || audio_thread_.finished()) &&
         (!event_thread_.joinable() || event_thread_.finished());
}

// All flags are set before the first join, so the event pump can wind down while the audio pump is
// being waited for. Each join has its own bound, so the call can block for about two of them.
// Clearing shared_ at the end makes a repeated call return at once.
void LiveChannelSession::abort_now() {
  if (!shared_) return;
  shared_->session_stopping.store(true);
  shared_->audio_stop.store(true);
  shared_->event_stop.store(true);
  const auto channel = live_channel_name(channel_);
  const auto tag = session_log_tag(session_id_);
  join_pump(audio_thread_, timings_, channel, tag, "audio pump");
  join_pump(event_thread_, timings_, channel, tag, "event pump");
  shared_.reset();
  socket_.reset();
}

// Any failure returns before a handle reaches the caller, and the steps are ordered so that no
// request is made without a token and no thread starts without a connected socket. The call blocks
// for the start request and for the connection.
core::Result<LiveChannelSession> realtime_channel_start(LiveSessionParams params, ReconnectSender reconnect,
                                                        const LiveStartServices& services) {
  const auto& endpoint = services.endpoint;
  const auto& timings = endpoint.timings;
  auto token = services.session_token ? services.session_token() : std::nullopt;
  if (!token || token->empty()) {
    return std::unexpected(start_failure(core::ErrorKind::Unavailable,
                                         "No cloud session token — sign in to Cloud STT in Settings → Account."));
  }
  const auto keyterms =
      realtime_keyterms(params.context, services.dictionary_terms ? services.dictionary_terms() : std::vector<std::string>());

  std::string base(core::text::trim(services.cloud_api_base));
  while (!base.empty() && base.back() == '/') base.pop_back();
  core::HttpRequest request;
  request.method = "POST";
  request.url = base + std::string(kRealtimeStartPath);
  request.headers.add("Authorization", "Bearer " + *token);
  request.headers.add("Content-Type", "application/json");
  request.body = realtime_start_body(params, keyterms);
  request.timeout = timings.start_request;
  if (!services.http) {
    return std::unexpected(start_failure(core::ErrorKind::Unavailable,
                                         "Failed to start realtime session: no HTTP client"));
  }
  auto response = services.http().send(request);
  if (!response) {
    return std::unexpected(start_failure(response.error().kind, "Failed to start realtime session: " +
                                                                   core::redact_for_log(response.error().message)));
  }
  if (!response->success()) {
    // The error carries the status and the length of the body but not its text, so server content
    // does not reach whoever shows or logs the message.
    return std::unexpected(start_failure(
        core::ErrorKind::Http, fmt::format("realtime start returned {} (body_chars={})",
                                           core::http_status_text(response->status),
                                           core::text::char_count_lossy(response->body))));
  }
  auto reply = parse_start_session_response(response->body);
  if (!reply) return std::unexpected(std::move(reply.error()));

  const auto channel = live_channel_name(params.channel);
  // Log lines name the session by this hash tag, not by the id itself.
  const auto tag = session_log_tag(reply->session_id);
  core::log::info(kLiveLog, "[realtime] {} session {} obtained", channel, tag);

  // A relay host set in the endpoint takes precedence over the host of the cloud base address.
  const std::string host = endpoint.relay_host.empty() ? realtime_ws_host(base) : endpoint.relay_host;
  auto socket = realtime_ws_connect_waiting(realtime_ws_url(host, reply->websocket_path, *token), endpoint);
  if (!socket) return std::unexpected(std::move(socket.error()));
  core::log::info(kLiveLog, "[realtime] {} session {} connected", channel, tag);

  // The handle owns the shared state and the socket before any thread exists, so each later return
  // path releases them through its destructor.
  LiveChannelSession session;
  session.session_id_ = reply->session_id;
  session.shared_ = std::make_shared<LiveShared>();
  session.socket_ = *socket;
  session.voxtral_ = reply->voxtral;
  session.channel_ = params.channel;
  session.timings_ = timings;

  LiveEventPump events;
  events.emit = params.emit;
  events.reconnect = std::move(reconnect);
  events.session_id = reply->session_id;
  events.meeting_id = params.meeting_id;
  events.clock_origin = params.clock_origin;
  events.shared = session.shared_;
  events.socket = *socket;
  events.partial_sequence = params.partial_sequence;
  events.channel = params.channel;
  events.receive_timeout = timings.receive_timeout;

  const std::string audio_name = "realtime-audio-" + std::string(channel);
  const std::string event_name = "realtime-event-" + std::string(channel);
  // Both results start as errors. When the audio thread fails, the event result keeps its
  // placeholder, which is why the audio error is looked at first when the cause is chosen below.
  core::Result<core::StackThread> audio_thread = core::fail(core::ErrorKind::Internal, "not started");
  core::Result<core::StackThread> event_thread = core::fail(core::ErrorKind::Internal, "not started");
  // Sets the fields common to both audio pump types through their base; what only one type needs
  // is set before spawn is called.
  auto fill = [&](LiveAudioPumpBase& audio) {
    audio.session_id = reply->session_id;
    audio.shared = session.shared_;
    audio.sample_source = params.sample_source;
    audio.socket = *socket;
    audio.echo_cancel = params.echo_cancel;
    audio.sample_rate = params.sample_rate;
    audio.channel = params.channel;
    audio.timings = timings;
  };
  // Can run only once per start, because the event state is moved into its thread. Each thread
  // owns its pump state and passes it on to the body; the lambdas are mutable so that they can
  // move it out.
  auto spawn = [&](auto audio, auto audio_body, auto event_body) {
    fill(audio);
    audio_thread = core::try_spawn_with_stack(audio_name, 0,
                                              [state = std::move(audio), audio_body](std::stop_token st) mutable {
                                                audio_body(std::move(state), st);
                                              });
    // Without an audio thread the event pump is not started at all.
    if (!audio_thread) return;
    event_thread = core::try_spawn_with_stack(event_name, 0,
                                              [state = std::move(events), event_body](std::stop_token st) mutable {
                                                event_body(std::move(state), st);
                                              });
  };
  if (reply->voxtral) {
    spawn(VoxtralAudioPump{}, &voxtral_realtime_audio_pump, &voxtral_realtime_event_pump);
  } else {
    LiveAudioPump audio;
    // The context's prompt is used twice on this path: in the start request's body and here as the
    // audio pump's previous text.
    audio.previous_text = params.context ? params.context->prompt : std::nullopt;
    spawn(std::move(audio), &realtime_audio_pump, &realtime_event_pump);
  }
  // Whatever started is moved into the handle before the error check, since only threads held
  // there are joined when the handle is released.
  if (audio_thread) session.audio_thread_ = std::move(*audio_thread);
  if (event_thread) session.event_thread_ = std::move(*event_thread);
  if (!audio_thread || !event_thread) {
    // The handle's release aborts what did start.
    const auto& cause = !audio_thread ? audio_thread.error() : event_thread.error();
    core::Error e(core::ErrorKind::Unavailable, "Failed to spawn realtime pump thread");
    e.cause = std::make_shared<const core::Error>(cause);
    return std::unexpected(std::move(e));
  }
  return session;
}

// Takes the session by value, so the caller's handle is given up. A handle that was already ended
// or moved from returns at once.
void realtime_channel_stop(LiveChannelSession session) {
  if (!session.shared_) return;
  auto& shared = *session.shared_;
  const auto channel = live_channel_name(session.channel_);
  const auto tag = session_log_tag(session.session_id_);
  const auto& timings = session.timings_;
  shared.session_stopping.store(true);
  shared.audio_stop.store(true);
  // The audio pump is joined before the counter is read and the flush is sent, so that a pump that
  // ends in time can neither add to the count nor send audio behind the flush.
  join_pump(session.audio_thread_, timings, channel, tag, "audio pump");
  const std::uint64_t n = shared.uncommitted_ms.load();
  bool drain = false;
  auto& socket = *session.socket_;
  // This path sends flush and end whatever the buffered amount, and only a success of both leads
  // to the drain wait.
  if (session.voxtral_) {
    auto sent = socket.send_text(stt_cloud::kVoxtralFlush);
    if (sent) sent = socket.send_text(stt_cloud::kVoxtralEnd);
    if (sent) {
      shared.uncommitted_ms.store(0);
      core::log::debug(kLiveLog, "[realtime] {} session {} sent cloud realtime flush on stop ({} ms buffered)", channel,
                       tag, n);
      drain = true;
    } else {
      core::log::debug(kLiveLog, "[realtime] {} session {}: cloud realtime flush send failed (already closed?): {}",
                       channel, tag, core::redact_error_display(sent.error()));
    }
  } else if (n >= kFinalFlushThresholdMs) {
    if (auto sent = socket.send_text(scribe_commit_message()); sent) {
      shared.uncommitted_ms.store(0);
      core::log::debug(kLiveLog, "[realtime] {} session {} sent final flush commit ({} ms)", channel, tag, n);
      drain = true;
    } else {
      core::log::debug(kLiveLog, "[realtime] {} session {}: final flush send failed (already closed?): {}", channel,
                       tag, core::redact_error_display(sent.error()));
    }
  } else {
    core::log::debug(kLiveLog, "[realtime] {} session {} skipping final flush ({} ms buffered, < 200 threshold)",
                     channel, tag, n);
  }
  // Waiting makes sense only after a successful send; with 150 ms uncommitted on the commit path
  // nothing was sent and the stop moves straight on to the event pump.
  if (drain) {
    // The event pump turns the last transcript into a final meanwhile; a
    // pump that already ended has nothing more to give.
    const auto until = std::chrono::steady_clock::now() + timings.drain_wait;
    while (std::chrono::steady_clock::now() < until && !session.event_thread_.finished()) {
      // The last sleep is shortened to the time left, so a drain wait of 50 ms sleeps about 20, 20
      // and 10 ms. A difference that has turned negative makes sleep_for return at once.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
    }
  }
  // Set only now, because setting it together with audio_stop would tell the event pump to end
  // before the last transcript could arrive.
  shared.event_stop.store(true);
  join_pump(session.event_thread_, timings, channel, tag, "event pump");
  core::log::info(kLiveLog, "[realtime] {} session {} stopped", channel, tag);
  // With shared_ cleared, the destructor of the session parameter finds nothing to abort.
  session.shared_.reset();
  session.socket_.reset();
}

// Unlike a stop, this raises the event flag together with the others and has no drain wait, so a
// transcript still on its way is not waited for.
void realtime_channel_abort(LiveChannelSession session) {
  if (!session.shared_) return;
  const auto channel = live_channel_name(session.channel_);
  const auto tag = session_log_tag(session.session_id_);
  session.abort_now();
  core::log::info(kLiveLog, "[realtime] {} session {} aborted (stale meeting - no flush, no emit)", channel, tag);
}

}  // namespace quelby::meeting
