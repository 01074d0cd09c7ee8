/*
 * Runs one realtime session over the cloud relay: it builds the socket URL, sends audio and
 * control messages through a shared link, and turns the service's JSON messages into final
 * transcripts and audio durations. voxtral_connect opens and probes the socket before it starts
 * the writer and reader. The owner then pushes audio, calls end_of_input and polls for finals,
 * while the reader thread fills the two channels that polling and closing depend on. Either finish
 * or the destructor ends the session, whichever first sets the closed_ flag.
 */
#include "stt_cloud/voxtral.h"

#include <fmt/format.h>

#include <limits>

#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "core/url.h"
#include "stt_cloud/frame_json.h"

namespace quelby::stt_cloud {

namespace {

constexpr std::string_view kVoxtralLog = "quelby_lib::stt_cloud::voxtral";

// The last text is used as a format string at run time and has to keep its single {}: without it
// the error would be lost, and a second one would make fmt throw.
constexpr ReaderEndTexts kRealtimeReaderTexts{
    "cloud realtime socket closed by service",
    "cloud realtime socket closed",
    "cloud realtime socket read error: {}",
};

core::Status text_key(const core::Json& root, const char* key, std::string& out) {
  std::optional<std::string> v;
  if (auto s = frames::read_string(root, key, v, false); !s) return s;
  // A successful read that leaves no value gives an empty string, so callers need not tell a
  // missing text from a blank one.
  out = std::move(v).value_or(std::string());
  return core::ok();
}

// Maps the type string to one message alternative. A known type with a malformed field is an
// error, whereas an unfamiliar type is a valid UnknownMessage, so new kinds of message do not
// count as parse failures.
core::Result<voxtral::ServerMessage> read_message(const frames::Frame& frame) {
  using namespace voxtral;
  const core::Json& root = frame.root();
  auto type = frame.type();
  if (!type) return core::fail(type.error());
  if (*type == "transcription.text.delta" || *type == "transcription.segment") {
    std::string text;
    if (auto s = text_key(root, "text", text); !s) return core::fail(s.error());
    if (*type == "transcription.segment") return ServerMessage(SegmentMessage{std::move(text)});
    return ServerMessage(TextDeltaMessage{std::move(text)});
  }
  if (*type == "transcription.done") {
    DoneMessage m;
    if (auto s = text_key(root, "text", m.text); !s) return core::fail(s.error());
    if (auto s = frames::read_string(root, "language", m.language, true); !s) return core::fail(s.error());
    // A null usage counts as absent, but an object without a duration still sets m.usage. The
    // reader relies on that difference, because the mere presence of usage marks the answer to the
    // end of input.
    if (auto usage = root.find("usage"); usage != root.end() && !usage->is_null()) {
      if (!usage->is_object()) return core::fail(frames::undecodable("\"usage\" is not an object"));
      DoneUsage u;
      if (auto s = frames::read_number(*usage, "duration", u.duration, true); !s) return core::fail(s.error());
      m.usage = u;
    }
    return ServerMessage(std::move(m));
  }
  if (*type == "transcription.language") {
    LanguageMessage m;
    if (auto s = frames::read_string(root, "audio_language", m.audio_language, false); !s) {
      return core::fail(s.error());
    }
    return ServerMessage(std::move(m));
  }
  if (*type == "proxy.upstream_closed") {
    UpstreamClosedMessage m;
    if (auto s = frames::read_integer(root, "code", m.code, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max(), true);
        !s) {
      return core::fail(s.error());
    }
    if (auto s = frames::read_string(root, "reason", m.reason, true); !s) return core::fail(s.error());
    return ServerMessage(std::move(m));
  }
  if (*type == "error") {
    ErrorMessage m;
    // The error value may have any JSON shape and is kept as its serialized text, so an odd
    // payload can still be logged instead of failing the parse.
    if (auto e = root.find("error"); e != root.end()) {
      m.error = e->dump(-1, ' ', false, core::Json::error_handler_t::replace);
    }
    return ServerMessage(std::move(m));
  }
  return ServerMessage(UnknownMessage{});
}

}  // namespace

namespace voxtral {

core::Result<ServerMessage> voxtral_parse_server_message(std::string_view text) {
  auto frame = frames::Frame::parse(text);
  if (!frame) return core::fail(frame.error());
  return read_message(*frame);
}

// Body of the reader thread. It blocks in read_frames until the connection ends or stop is
// requested. Only "done" messages produce results; text deltas, segments and language messages are
// parsed and then dropped.
void voxtral_reader(std::shared_ptr<FinalChannel> finals, std::shared_ptr<DurationChannel> durations,
                    std::shared_ptr<StreamSocket> socket, std::chrono::milliseconds receive_timeout,
                    std::stop_token stop) {
  const auto on_text = [&](const std::string& text) {
    auto parsed = voxtral_parse_server_message(text);
    if (!parsed) {
      core::log::warn(kVoxtralLog, "failed to parse cloud realtime message ({}; chars={})",
                      core::redact_for_log(parsed.error().message), core::text::char_count_lossy(text));
      // Returning true keeps the loop running, so one undecodable message does not cost the
      // session its later transcripts.
      return true;
    }
    if (auto* done = std::get_if<DoneMessage>(&*parsed)) {
      const auto trimmed = core::text::trim(done->text);
      // The usage comes with the completion of the input.
      const bool answer = done->usage.has_value();
      // A blank text is passed on only when it answers the end of input. For example, "  " with a
      // usage of 2.5 seconds queues an empty final marked as the answer and then the duration 2.5,
      // while "  " without usage queues nothing.
      if (!trimmed.empty() || answer) {
        core::log::debug(kVoxtralLog, "cloud realtime transcription done (chars={}, end_of_input={})",
                         core::text::char_count_lossy(trimmed), answer);
        (void)finals->try_send(VoxtralFinal{std::string(trimmed), std::move(done->language), answer});
      }
      // A blank text still reports the audio it covered.
      if (done->usage && done->usage->duration) (void)durations->try_send(*done->usage->duration);
    } else if (std::holds_alternative<UpstreamClosedMessage>(*parsed)) {
      // The loop goes on after this message; it ends when the socket itself closes or fails.
      core::log::info(kVoxtralLog, "cloud realtime service closed the session");
    } else if (auto* error = std::get_if<ErrorMessage>(&*parsed)) {
      const std::string shown = error->error ? "Some(" + *error->error + ")" : std::string("None");
      core::log::warn(kVoxtralLog, "cloud realtime service error event: {}", core::redact_for_log(shown));
    } else if (std::holds_alternative<UnknownMessage>(*parsed)) {
      core::log::debug(kVoxtralLog, "unknown cloud realtime message type (chars={})", core::text::char_count_lossy(text));
    }
    return true;
  };
  read_frames(*socket, receive_timeout, stop, kVoxtralLog, kRealtimeReaderTexts, on_text);
  // Closing comes after the last send. Once the queued finals are drained, poll_final_transcript
  // then reports the reader's end at once instead of running into its time-out.
  finals->close();
  durations->close();
}

}  // namespace voxtral

// Builds the wss address from the base's host, the given path and the token. The base's own scheme
// and path are discarded, so a base given with another scheme still leads to a wss connection.
core::Result<std::string> voxtral_relay_url(std::string_view base, std::string_view websocket_path,
                                            std::string_view session_token) {
  std::string host(cloud_host_of(base));
  while (!host.empty() && host.back() == '/') host.pop_back();
  std::string url = "wss://" + host;
  if (!websocket_path.starts_with('/')) url += '/';
  url += websocket_path;
  // The URL is parsed before the token is appended, and the error text is fixed, so a failure here
  // cannot reveal the token.
  const auto parsed = core::parse_url(url);
  if (host.empty() || !parsed || !parsed->host || parsed->scheme != "wss") {
    return core::fail(core::ErrorKind::Invalid, "parse cloud realtime socket URL: not a valid URL");
  }
  // A path may bring its own query: "/rt?id=7" continues with "&auth=", a plain "/rt" with
  // "?auth=". The token is form-encoded so that characters such as '&' cannot split the parameter.
  url += parsed->query ? '&' : '?';
  url += core::form_serialize({{"auth", std::string(session_token)}});
  return url;
}

VoxtralSession::VoxtralSession(std::uint32_t sample_rate, const VoxtralEndpoint& endpoint)
    : link_(sample_rate, kVoxtralWriterTexts, session_join_bound(endpoint.socket)),
      metadata_wait_(endpoint.metadata_wait) {}

VoxtralSession::~VoxtralSession() {
  // The exchange makes this and finish exclusive: after finish has run, the destructor queues
  // nothing. The results of put are ignored because a destructor has no one to report them to.
  if (!closed_.exchange(true)) {
    // The end of input on the owner's behalf; audio still pending stays unsent.
    (void)link_.sender.put(WriterMsg::control(std::string(kVoxtralFlush)));
    (void)link_.sender.put(WriterMsg::control(std::string(kVoxtralEnd)));
    (void)link_.sender.put(WriterMsg::close());
  }
}

core::Status VoxtralSession::push_audio_pcm16(std::span<const std::int16_t> samples) {
  return link_.sender.push_audio_pcm16(samples);
}

// Pending audio has to be queued ahead of the two control messages, or the last samples would
// follow the end marker. The session stays open afterwards so that the remaining finals can still
// be polled.
core::Status VoxtralSession::end_of_input() {
  if (auto flushed = link_.sender.flush_pending_audio(); !flushed) return flushed;
  for (std::string_view text : {kVoxtralFlush, kVoxtralEnd}) {
    if (!link_.sender.put(WriterMsg::control(std::string(text)))) {
      return core::fail(core::ErrorKind::Unavailable, std::string(kVoxtralWriterTexts.flush_failed));
    }
  }
  return core::ok();
}

// An empty optional means a time-out or a stop, and the caller may poll again; an error means that
// the reader has ended and no more finals will come.
core::Result<std::optional<voxtral::VoxtralFinal>> VoxtralSession::poll_final_transcript(
    std::chrono::milliseconds timeout, std::stop_token stop) {
  return poll_channel(*link_.finals, timeout, std::move(stop),
                      "cloud realtime reader closed before delivering a final transcript");
}

// Blocks for up to metadata_wait_ for the audio duration and then for the threads to end. A second
// call returns at once.
void VoxtralSession::finish() {
  if (closed_.exchange(true)) return;
  const auto closing = link_.end_stream({kVoxtralFlush, kVoxtralEnd}, metadata_wait_);
  // The three outcomes differ only in what is logged; the link is closed and joined in each case.
  if (closing.meta) {
    core::log::info(kVoxtralLog, "cloud realtime session terminated (audio_duration={:.3f}s)", *closing.meta);
  } else if (closing.reader_ended) {
    core::log::warn(kVoxtralLog, "cloud realtime reader closed before completion metadata");
  } else {
    core::log::warn(kVoxtralLog, "no cloud realtime completion metadata within {}ms - closing without billing info",
                    metadata_wait_.count());
  }
  link_.close_and_join(kVoxtralLog);
}

core::Result<std::unique_ptr<VoxtralSession>> voxtral_connect(std::string_view session_token,
                                                              const VoxtralConnectOptions& options,
                                                              std::string_view cloud_base,
                                                              const VoxtralEndpoint& endpoint, std::stop_token stop) {
  auto url = voxtral_relay_url(endpoint.relay_host.empty() ? cloud_base : std::string_view(endpoint.relay_host),
                               options.websocket_path, session_token);
  // A bad URL fails before any connection is attempted. A non-empty relay_host takes the place of
  // the cloud base.
  if (!url) return core::fail(url.error());
  core::log::debug(kVoxtralLog, "opening cloud realtime socket (sample_rate={}, language_hint={})", options.sample_rate,
                   options.language ? "true" : "false");
  auto socket = open_streaming_socket(*url, {}, endpoint.socket, "failed to connect cloud realtime socket", stop);
  // The client's error can quote the URL, and with it the secret.
  if (!socket) return core::fail(socket.error().kind, without_secret(socket.error().message, session_token));
  // The probe has to finish before link_.start launches the reader, because both receive from this
  // socket. A text message that it reads is dropped and never becomes a final.
  startup_probe(**socket, endpoint.startup_wait, endpoint.socket.receive_timeout, stop, kVoxtralLog,
                "early cloud realtime frame received (chars={})");

  std::unique_ptr<VoxtralSession> session(new VoxtralSession(options.sample_rate, endpoint));
  // If start fails, the session is destroyed on return, and this flag keeps the destructor from
  // queuing end-of-input messages on a link that never ran.
  session->closed_ = true;  // until both threads run, a release sends nothing
  if (auto started = session->link_.start(*socket, "voxtral-reader", endpoint.socket.receive_timeout,
                                          [](auto finals, auto durations, auto sock, auto timeout, std::stop_token st) {
                                            voxtral::voxtral_reader(std::move(finals), std::move(durations),
                                                                    std::move(sock), timeout, st);
                                          });
      !started) {
    return core::fail(started.error());
  }
  session->closed_ = false;
  return session;
}

// Takes ownership and runs the blocking finish. By the time the session is released closed_ is
// set, so its destructor adds no further messages.
void voxtral_termination_job(std::unique_ptr<VoxtralSession> session) {
  session->finish();
  session.reset();
}

// Moves the wait for the duration and the joins off the caller's thread. The lambda is mutable
// because it has to move the session out of its own capture.
void start_voxtral_termination(std::unique_ptr<VoxtralSession> session) {
  auto thread = core::try_spawn_with_stack("voxtral-terminate", 0, [session = std::move(session)](std::stop_token) mutable {
    voxtral_termination_job(std::move(session));
  });
  // A refused thread took the session with it: released (end of input queued).
  if (thread) core::reap_when_done(std::move(*thread));
}

}  // namespace quelby::stt_cloud
