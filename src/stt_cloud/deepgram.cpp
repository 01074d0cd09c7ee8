/*
 * Runs a live recognition session over a WebSocket: audio and control texts go to a writer thread,
 * finished utterances and the closing metadata come back from a reader thread through channels.
 * deepgram_connect checks its input, opens the socket and starts the threads; after that the
 * caller pushes audio, calls finalize and polls. The session ends through terminate, which waits
 * for the metadata, or through the destructor, which only queues the closing messages; closed_
 * tells whether that is still to be done. The termination job takes over a session and reports its
 * duration as usage.
 */
#include "stt_cloud/deepgram.h"

#include <fmt/format.h>

#include "account/cloud_api.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "core/url.h"

namespace quelby::stt_cloud {

namespace {

constexpr std::string_view kDeepgramLog = "quelby_lib::stt_cloud::deepgram";
constexpr std::string_view kFinalize = R"({"type":"Finalize"})";
constexpr std::string_view kCloseStream = R"({"type":"CloseStream"})";

}  // namespace

std::string deepgram_listen_query(const DeepgramConnectOptions& options) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("model", options.model);
  if (options.language) pairs.emplace_back("language", *options.language);
  // Raw samples carry no header, so the query alone describes them: 16-bit, one channel, as
  // push_audio_pcm16 takes them. The rate must be the one the audio really has.
  pairs.emplace_back("encoding", "linear16");
  pairs.emplace_back("sample_rate", std::to_string(options.sample_rate));
  pairs.emplace_back("channels", "1");
  pairs.emplace_back("interim_results", "true");
  pairs.emplace_back("smart_format", "true");
  pairs.emplace_back("dictation", "true");
  pairs.emplace_back("numerals", "true");
  pairs.emplace_back("filler_words", "false");
  pairs.emplace_back("vad_events", "true");
  // Two ways to learn that an utterance is over: endpointing leads to speech_final on a result,
  // utterance_end_ms to an UtteranceEnd message. The reader releases its collected pieces on
  // either.
  pairs.emplace_back("endpointing", "300");
  pairs.emplace_back("utterance_end_ms", "1000");
  // A repeated key, not a list: the terms "a" and "b" give keyterm=a&keyterm=b at the end of the
  // query.
  for (const auto& term : options.keyterms) pairs.emplace_back("keyterm", term);
  return core::form_serialize(pairs);
}

// Starts no thread; deepgram_connect does that through link_.start.
DeepgramSession::DeepgramSession(std::uint32_t sample_rate, const DeepgramEndpoint& endpoint)
    : link_(sample_rate, kDeepgramWriterTexts, session_join_bound(endpoint.socket)),
      metadata_wait_(endpoint.metadata_wait) {}

DeepgramSession::~DeepgramSession() {
  // True after terminate and for a session whose threads never started; then nothing is queued.
  // Otherwise CloseStream must go before the close message. A destructor cannot report a failure,
  // so the results are dropped.
  if (!closed_) {
    (void)link_.sender.put(WriterMsg::control(std::string(kCloseStream)));
    (void)link_.sender.put(WriterMsg::close());
  }
}

core::Status DeepgramSession::push_audio_pcm16(std::span<const std::int16_t> samples) {
  return link_.sender.push_audio_pcm16(samples);
}

core::Status DeepgramSession::finalize() {
  // The audio still held back goes first; a Finalize that overtook it would be answered without
  // the last samples.
  if (auto flushed = link_.sender.flush_pending_audio(); !flushed) return flushed;
  if (!link_.sender.put(WriterMsg::control(std::string(kFinalize)))) {
    return core::fail(core::ErrorKind::Unavailable, std::string(kDeepgramWriterTexts.push_failed));
  }
  return core::ok();
}

core::Result<std::optional<deepgram::FinalSegment>> DeepgramSession::poll_final_transcript(
    std::chrono::milliseconds timeout, std::stop_token stop) {
  return poll_channel(*link_.finals, timeout, std::move(stop),
                      "cloud streaming reader closed before delivering a final transcript");
}

core::Result<deepgram::MetadataMessage> DeepgramSession::terminate() {
  if (closed_) return core::fail(core::ErrorKind::Invalid, "cloud streaming session terminated without metadata");
  // Set before the waiting starts, so the destructor sends no second CloseStream, whether the
  // metadata comes or not. It also makes a second call fail at the check above.
  closed_ = true;
  auto closing = link_.end_stream({kCloseStream}, metadata_wait_);
  auto& meta = closing.meta;
  // Three outcomes: the metadata came, the reader ended without it, or the wait ran out (2000 ms
  // by default). The last two differ only in the log; the caller gets the same error.
  if (meta) {
    core::log::info(kDeepgramLog, "cloud streaming session terminated (audio_duration={:.3f}s request={})", meta->duration,
                    id_log_tag(meta->request_id));
  } else if (closing.reader_ended) {
    core::log::warn(kDeepgramLog, "cloud streaming reader closed before metadata");
  } else {
    core::log::warn(kDeepgramLog, "no cloud streaming metadata within {}ms - closing without billing info",
                    metadata_wait_.count());
  }
  // Done before the missing metadata is reported, so the threads are shut down on the failure path
  // too.
  link_.close_and_join(kDeepgramLog);
  if (!meta) return core::fail(core::ErrorKind::Unavailable, "cloud streaming session terminated without metadata");
  return std::move(*meta);
}

core::Result<std::unique_ptr<DeepgramSession>> deepgram_connect(std::string_view token,
                                                                const DeepgramConnectOptions& options,
                                                                const DeepgramEndpoint& endpoint,
                                                                std::stop_token stop) {
  const auto parsed = core::parse_url(endpoint.url);
  // A base URL that already has a query is refused because the next step appends "?" and the
  // listen query to it. Plain "ws" is accepted beside "wss".
  if (!parsed || !parsed->host || (parsed->scheme != "wss" && parsed->scheme != "ws") || parsed->query) {
    return core::fail(core::ErrorKind::Invalid, "parse Deepgram WS base URL: not a WebSocket URL without a query");
  }
  const std::string url = endpoint.url + "?" + deepgram_listen_query(options);
  // Logs the number of keyterms, not the terms or the URL that contains them.
  core::log::debug(kDeepgramLog, "opening cloud streaming socket (sample_rate={}, keyterms={})", options.sample_rate,
                   options.keyterms.size());
  std::string authorization = "Bearer " + std::string(token);
  if (!is_valid_header_value(authorization)) {
    return core::fail(core::ErrorKind::Invalid,
                      "encode Deepgram Authorization header: the token is not a valid header value");
  }
  auto socket = open_streaming_socket(url, {{"authorization", std::move(authorization)}}, endpoint.socket,
                                      "failed to connect cloud streaming socket", stop);
  if (!socket) return core::fail(socket.error());

  // The start-up probe: a greeting frame the service may send is dropped.
  startup_probe(**socket, endpoint.startup_probe, endpoint.socket.receive_timeout, stop, kDeepgramLog,
                "early cloud streaming frame received (chars={})");

  // The constructor is private and deepgram_connect is a friend, so plain new works here where
  // std::make_unique would not.
  std::unique_ptr<DeepgramSession> session(new DeepgramSession(options.sample_rate, endpoint));
  session->closed_ = true;  // until both threads run, a release sends nothing
  // The reader gets shared ownership of the channels and the socket, so they stay valid for it
  // even if it ends later than the session.
  if (auto started = session->link_.start(*socket, "deepgram-reader", endpoint.socket.receive_timeout,
                                          [](auto finals, auto metadata, auto sock, auto timeout, std::stop_token st) {
                                            deepgram::deepgram_reader(std::move(finals), std::move(metadata),
                                                                      std::move(sock), timeout, st);
                                          });
      !started) {
    return core::fail(started.error());
  }
  // From here on the stream has to be ended, by terminate or by the destructor.
  session->closed_ = false;
  return session;
}

void deepgram_termination_job(std::unique_ptr<DeepgramSession> session, const DeepgramUsageContext& usage) {
  auto meta = session->terminate();
  // The metadata is already a value of its own, so the session can be released before the usage
  // report is sent.
  session.reset();
  // Without metadata there is no duration, so no usage is reported for this session.
  if (!meta) {
    core::log::warn(kDeepgramLog, "cloud streaming session.terminate failed: {}", core::redact_for_log(meta.error().message));
    return;
  }
  // A Metadata message that had no duration arrives here as 0.0 seconds.
  report_streaming_usage(usage, kDeepgramUsagePath, meta->duration, meta->duration, kDeepgramLog);
}

void start_deepgram_termination(std::unique_ptr<DeepgramSession> session, DeepgramUsageContext usage) {
  auto thread = core::try_spawn_with_stack(
      "deepgram-terminate-billing", 0,
      [session = std::move(session), usage = std::move(usage)](std::stop_token) mutable {
        deepgram_termination_job(std::move(session), usage);
      });
  // A refused thread took the session with it: released without termination.
  if (thread) core::reap_when_done(std::move(*thread));
}

}  // namespace quelby::stt_cloud
