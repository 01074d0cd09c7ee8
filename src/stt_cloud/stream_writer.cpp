/*
 * Packs PCM samples into byte frames on the session's side and sends them over the socket on a
 * writer thread. AudioSender puts messages into the shared WriterQueue, and the writer loop takes
 * them out one at a time, so frames leave in the order they were put. The queue also carries the
 * end back: the loop closes it on its way out, and the next put from AudioSender then fails.
 */
#include "stt_cloud/stream_writer.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_safety.h"

namespace quelby::stt_cloud {

namespace {

constexpr std::string_view kStreamWriterLog = "quelby_lib::stt_cloud";

class WsStreamSocket final : public StreamSocket {
public:
  explicit WsStreamSocket(std::unique_ptr<core::WsClient> client) : client_(std::move(client)) {}
  core::Status send_text(std::string_view text) override { return client_->send_text(text); }
  core::Status send_binary(std::string_view bytes) override { return client_->send_binary(bytes); }
  core::Status send_close() override { return client_->close_without_code(); }
  core::Status send_ping() override { return client_->send_ping(); }
  core::Result<core::WsMessage> receive(std::chrono::milliseconds timeout) override {
    return client_->receive(timeout);
  }

private:
  std::unique_ptr<core::WsClient> client_;
};

// `text` is a format string known only at run time, so its placeholder is not checked at compile
// time. The finished line goes through "{}" so that braces in the error are not parsed again.
void log_send_failure(std::string_view text, const core::Error& error) {
  core::log::error(kStreamWriterLog, "{}", fmt::format(fmt::runtime(text), core::redact_for_log(error.message)));
}

}  // namespace

std::shared_ptr<StreamSocket> ws_stream_socket(std::unique_ptr<core::WsClient> client) {
  return std::make_shared<WsStreamSocket>(std::move(client));
}

void streaming_socket_writer(std::shared_ptr<WriterQueue> queue, std::shared_ptr<StreamSocket> socket,
                             const WriterTexts& texts, std::stop_token stop) {
  for (bool running = true; running;) {
    auto msg = queue->recv(stop);
    if (!msg) break;  // the session let go of the queue and nothing is left
    switch (msg->kind) {
      case WriterMsg::Kind::Audio:
        if (auto sent = socket->send_binary(msg->data); !sent) {
          log_send_failure(texts.audio_send_failed, sent.error());
          running = false;
        }
        break;
      case WriterMsg::Kind::Control:
        if (auto sent = socket->send_text(msg->data); !sent) {
          log_send_failure(texts.control_send_failed, sent.error());
          running = false;
        }
        break;
      case WriterMsg::Kind::Close:
        (void)socket->send_close();
        running = false;
        break;
    }
  }
  // Later puts fail, and nothing queued behind the end is kept in memory.
  queue->close();
  // Drained after the close: the other way round, a put between the two steps would stay in the
  // queue.
  while (queue->try_recv()) {
  }
}

core::Result<core::StackThread> spawn_streaming_writer(std::shared_ptr<WriterQueue> queue,
                                                       std::shared_ptr<StreamSocket> socket,
                                                       const WriterTexts& texts) {
  // The thread keeps a reference to `texts`, so the table must outlive it; the constexpr tables in
  // the header do.
  auto thread = core::try_spawn_with_stack(
      std::string(texts.thread_name), 0,
      [queue = std::move(queue), socket = std::move(socket), &texts](std::stop_token stop) mutable {
        streaming_socket_writer(std::move(queue), std::move(socket), texts, stop);
      });
  if (!thread) return core::fail(thread.error().kind, fmt::format("{}: {}", texts.spawn_context, thread.error().message));
  return std::move(*thread);
}

// A frame is a tenth of a second of 2-byte samples: 16000 Hz gives 1600 samples, 3200 bytes. A
// rate below 10 gives 0, which turns the splitting in push_audio_pcm16 off.
AudioSender::AudioSender(std::shared_ptr<WriterQueue> queue, std::uint32_t sample_rate, const WriterTexts& texts,
                         Clock clock)
    : queue_(std::move(queue)),
      texts_(texts),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      chunk_bytes_(2 * static_cast<std::size_t>(sample_rate / 10)) {
  bytes_.reserve(4 * static_cast<std::size_t>(sample_rate / 10));
  last_push_at_ = clock_();
}

core::Status AudioSender::push_audio_pcm16(std::span<const std::int16_t> samples) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  if (!samples.empty()) {
    for (std::int16_t s : samples) {
      // Unsigned, so the shift brings in no sign bits: -2 becomes 0xFFFE and is stored as FE, FF.
      const auto u = static_cast<std::uint16_t>(s);
      bytes_.push_back(static_cast<char>(u & 0xFF));
      bytes_.push_back(static_cast<char>(u >> 8));
    }
    last_push_at_ = now;
  }
  if (chunk_bytes_ > 0) {
    // Whole frames are counted here and erased together. With 3200-byte frames, 8000 pending bytes
    // give two frames and leave 1600.
    std::size_t taken = 0;
    while (bytes_.size() - taken >= chunk_bytes_) {
      const bool put_ok = queue_->try_send(WriterMsg::audio(bytes_.substr(taken, chunk_bytes_))).has_value();
      taken += chunk_bytes_;
      if (!put_ok) {
        bytes_.erase(0, taken);
        return core::fail(core::ErrorKind::Unavailable, std::string(texts_.push_failed));
      }
    }
    bytes_.erase(0, taken);
  }
  // A call that brought samples has just set last_push_at_ to `now`, so the difference is zero and
  // the remainder stays.
  if (!bytes_.empty() && now >= last_push_at_ && now - last_push_at_ >= kIdleFlush) {
    if (!queue_->try_send(WriterMsg::audio(std::exchange(bytes_, std::string())))) {
      return core::fail(core::ErrorKind::Unavailable, std::string(texts_.push_failed));
    }
  }
  return core::ok();
}

core::Status AudioSender::flush_pending_audio() {
  std::lock_guard lock(mu_);
  if (bytes_.empty()) return core::ok();
  // The exchange empties bytes_ even when the put fails, so the same audio is not queued twice.
  if (!queue_->try_send(WriterMsg::audio(std::exchange(bytes_, std::string())))) {
    return core::fail(core::ErrorKind::Unavailable, std::string(texts_.flush_failed));
  }
  return core::ok();
}

// Pending audio is not flushed first; a caller that needs it ahead of a control text calls
// flush_pending_audio before this.
bool AudioSender::put(WriterMsg msg) { return queue_->try_send(std::move(msg)).has_value(); }

std::size_t AudioSender::pending_bytes() const {
  std::lock_guard lock(mu_);
  return bytes_.size();
}

}  // namespace quelby::stt_cloud
