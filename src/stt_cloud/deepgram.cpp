#include "stt_cloud/deepgram.h"

#include <fmt/format.h>

#include "account/cloud_api.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "core/url.h"

namespace quelby::stt_cloud {

namespace {

constexpr std::string_view kTarget = "quelby_lib::stt_cloud::deepgram";
constexpr std::string_view kFinalize = R"({"type":"Finalize"})";
constexpr std::string_view kCloseStream = R"({"type":"CloseStream"})";

}  // namespace

std::string deepgram_listen_query(const DeepgramConnectOptions& options) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("model", options.model);
  if (options.language) pairs.emplace_back("language", *options.language);
  pairs.emplace_back("encoding", "linear16");
  pairs.emplace_back("sample_rate", std::to_string(options.sample_rate));
  pairs.emplace_back("channels", "1");
  pairs.emplace_back("interim_results", "true");
  pairs.emplace_back("smart_format", "true");
  pairs.emplace_back("dictation", "true");
  pairs.emplace_back("numerals", "true");
  pairs.emplace_back("filler_words", "false");
  pairs.emplace_back("vad_events", "true");
  pairs.emplace_back("endpointing", "300");
  pairs.emplace_back("utterance_end_ms", "1000");
  for (const auto& term : options.keyterms) pairs.emplace_back("keyterm", term);
  return core::form_serialize(pairs);
}

DeepgramSession::DeepgramSession(std::shared_ptr<WriterQueue> queue, std::shared_ptr<deepgram::FinalChannel> finals,
                                 std::shared_ptr<deepgram::MetadataChannel> metadata, std::uint32_t sample_rate,
                                 const DeepgramEndpoint& endpoint)
    : queue_(queue),
      finals_(std::move(finals)),
      metadata_(std::move(metadata)),
      sender_(std::move(queue), sample_rate, kDeepgramWriterTexts),
      metadata_wait_(endpoint.metadata_wait),
      join_bound_(session_join_bound(endpoint.socket)) {}

DeepgramSession::~DeepgramSession() {
  if (!closed_) {
    (void)sender_.put(WriterMsg::control(std::string(kCloseStream)));
    (void)sender_.put(WriterMsg::close());
  }
  // The writer sends what is queued and ends; the reader ends with the
  // server's answer or the connection. Nobody waits for them here.
  queue_->close();
  if (writer_.joinable()) core::reap_when_done(std::move(writer_));
  if (reader_.joinable()) core::reap_when_done(std::move(reader_));
}

core::Status DeepgramSession::push_audio_pcm16(std::span<const std::int16_t> samples) {
  return sender_.push_audio_pcm16(samples);
}

core::Status DeepgramSession::finalize() {
  if (auto flushed = sender_.flush_pending_audio(); !flushed) return flushed;
  if (!sender_.put(WriterMsg::control(std::string(kFinalize)))) {
    return core::fail(core::ErrorKind::Unavailable, std::string(kDeepgramWriterTexts.push_failed));
  }
  return core::ok();
}

core::Result<std::optional<deepgram::FinalSegment>> DeepgramSession::poll_final_transcript(
    std::chrono::milliseconds timeout, std::stop_token stop) {
  return poll_channel(*finals_, timeout, std::move(stop),
                      "cloud streaming reader closed before delivering a final transcript");
}

core::Result<deepgram::MetadataMessage> DeepgramSession::terminate() {
  if (closed_) return core::fail(core::ErrorKind::Invalid, "cloud streaming session terminated without metadata");
  closed_ = true;
  (void)sender_.flush_pending_audio();
  (void)sender_.put(WriterMsg::control(std::string(kCloseStream)));
  std::optional<deepgram::MetadataMessage> meta;
  auto got = metadata_->recv_for(metadata_wait_);
  if (got) {
    meta = std::move(*got);
    core::log::info(kTarget, "cloud streaming session terminated (audio_duration={:.3f}s request={})", meta->duration,
                    id_log_tag(meta->request_id));
  } else if (got.error() == core::ChannelError::Closed) {
    core::log::warn(kTarget, "cloud streaming reader closed before metadata");
  } else {
    core::log::warn(kTarget, "no cloud streaming metadata within {}ms - closing without billing info",
                    metadata_wait_.count());
  }
  (void)sender_.put(WriterMsg::close());
  join_or_reap(writer_, join_bound_, kTarget);
  join_or_reap(reader_, join_bound_, kTarget);
  queue_->close();
  finals_->close();
  while (finals_->try_recv()) {
  }
  if (!meta) return core::fail(core::ErrorKind::Unavailable, "cloud streaming session terminated without metadata");
  return std::move(*meta);
}

core::Result<std::unique_ptr<DeepgramSession>> deepgram_connect(std::string_view token,
                                                                const DeepgramConnectOptions& options,
                                                                const DeepgramEndpoint& endpoint,
                                                                std::stop_token stop) {
  const auto parsed = core::parse_url(endpoint.url);
  if (!parsed || !parsed->host || (parsed->scheme != "wss" && parsed->scheme != "ws") || parsed->query) {
    return core::fail(core::ErrorKind::Invalid, "parse Deepgram WS base URL: not a WebSocket URL without a query");
  }
  const std::string url = endpoint.url + "?" + deepgram_listen_query(options);
  core::log::debug(kTarget, "opening cloud streaming socket (sample_rate={}, keyterms={})", options.sample_rate,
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
  startup_probe(**socket, endpoint.startup_probe, endpoint.socket.receive_timeout, stop, kTarget,
                "early cloud streaming frame received (chars={})");

  auto queue = std::make_shared<WriterQueue>();
  auto finals = std::make_shared<deepgram::FinalChannel>();
  auto metadata = std::make_shared<deepgram::MetadataChannel>();
  std::unique_ptr<DeepgramSession> session(new DeepgramSession(queue, finals, metadata, options.sample_rate, endpoint));
  session->closed_ = true;  // until both threads run, a release sends nothing
  auto writer = spawn_streaming_writer(queue, *socket, kDeepgramWriterTexts);
  if (!writer) return core::fail(writer.error());
  session->writer_ = std::move(*writer);
  auto reader = core::try_spawn_with_stack(
      "deepgram-reader", 0,
      [finals, metadata, sock = *socket, timeout = endpoint.socket.receive_timeout](std::stop_token st) mutable {
        deepgram::deepgram_reader(std::move(finals), std::move(metadata), std::move(sock), timeout, st);
      });
  if (!reader) {
    return core::fail(reader.error().kind, fmt::format("spawn deepgram-reader thread: {}", reader.error().message));
  }
  session->reader_ = std::move(*reader);
  session->closed_ = false;
  return session;
}

void deepgram_termination_job(std::unique_ptr<DeepgramSession> session, const DeepgramUsageContext& usage) {
  auto meta = session->terminate();
  session.reset();
  if (!meta) {
    core::log::warn(kTarget, "cloud streaming session.terminate failed: {}", core::redact_for_log(meta.error().message));
    return;
  }
  report_streaming_usage(usage, kDeepgramUsagePath, meta->duration, meta->duration, kTarget);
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
