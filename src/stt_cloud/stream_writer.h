#pragma once
// The sending side every streaming recognition session shares: one writer
// thread per connection fed by an unbounded queue (audio frames, control
// texts, the close frame, in order), and the session's pending audio that
// becomes 100 ms frames. The session thread never touches the socket, so it
// never waits for the network.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/result.h"
#include "core/thread.h"
#include "core/ws.h"

namespace quelby::stt_cloud {

// The connection a session's writer and reader share. Sends and receives
// may run on two threads at once; each send is bounded by the socket's send
// time-out, so a peer that stops reading fails the send instead of holding
// the writer, and the reader is never starved.
class StreamSocket {
public:
  virtual ~StreamSocket() = default;
  virtual core::Status send_text(std::string_view text) = 0;
  virtual core::Status send_binary(std::string_view bytes) = 0;
  // A close frame without status code; the peer's answer reaches receive().
  virtual core::Status send_close() = 0;
  // A ping frame with an empty payload (keepalive of an idle connection).
  virtual core::Status send_ping() { return core::fail(core::ErrorKind::Unavailable, "ping not supported"); }
  // The next message, or Timeout when none arrived in time (a message that
  // was only partly received stays in the socket and arrives whole later).
  virtual core::Result<core::WsMessage> receive(std::chrono::milliseconds timeout) = 0;
};

std::shared_ptr<StreamSocket> ws_stream_socket(std::unique_ptr<core::WsClient> client);

struct WriterMsg {
  enum class Kind { Audio, Control, Close };
  Kind kind = Kind::Close;
  std::string data;  // Audio: 16-bit little-endian PCM; Control: one compact JSON text

  static WriterMsg audio(std::string bytes) { return {Kind::Audio, std::move(bytes)}; }
  static WriterMsg control(std::string text) { return {Kind::Control, std::move(text)}; }
  static WriterMsg close() { return {Kind::Close, {}}; }
};

// Unbounded: a put never blocks. The writer closes it when it ends (puts
// then fail); the session closes it when it is released (the writer sends
// what is queued, then ends).
using WriterQueue = core::Channel<WriterMsg>;

// What one provider's writer is called and says.
struct WriterTexts {
  std::string_view thread_name;
  std::string_view spawn_context;
  std::string_view audio_send_failed;    // "... {}" with the redacted error
  std::string_view control_send_failed;  // likewise
  std::string_view push_failed;          // push_audio_pcm16 found the writer gone
  std::string_view flush_failed;         // flush_pending_audio found the writer gone
};

inline constexpr WriterTexts kDeepgramWriterTexts{
    "deepgram-writer",
    "spawn deepgram-writer thread",
    "cloud streaming socket send (audio) failed: {}",
    "cloud streaming socket send (control) failed: {}",
    "deepgram writer channel closed",
    "cloud streaming writer channel closed",
};
inline constexpr WriterTexts kAssemblyAiWriterTexts{
    "assemblyai-writer",
    "spawn assemblyai-writer thread",
    "cloud streaming socket send (audio) failed: {}",
    "cloud streaming socket send (control) failed: {}",
    "assemblyai writer channel closed",
    "cloud streaming writer channel closed",
};
inline constexpr WriterTexts kVoxtralWriterTexts{
    "voxtral-writer",
    "spawn voxtral-writer thread",
    "cloud realtime socket send (audio) failed: {}",
    "cloud realtime socket send (control) failed: {}",
    "voxtral writer channel closed",
    "voxtral writer channel closed",
};

// The writer thread's body: sends each message as one frame, in order, until
// a Close (after its close frame), a failed send, or the queue closed and
// empty. On the way out it closes the queue and drops what is still queued.
void streaming_socket_writer(std::shared_ptr<WriterQueue> queue, std::shared_ptr<StreamSocket> socket,
                             const WriterTexts& texts, std::stop_token stop = {});

// Starts the writer thread under its provider's name. The error reads
// "<spawn context>: <system error>".
core::Result<core::StackThread> spawn_streaming_writer(std::shared_ptr<WriterQueue> queue,
                                                       std::shared_ptr<StreamSocket> socket,
                                                       const WriterTexts& texts);

// A session's pending audio and its end of the writer queue. Used from the
// session owner's thread; the mutex covers only appends, splits and puts.
class AudioSender {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kIdleFlush{50};

  // `clock` unset: the steady clock. The last push counts from now.
  AudioSender(std::shared_ptr<WriterQueue> queue, std::uint32_t sample_rate, const WriterTexts& texts,
              Clock clock = {});

  // Appends the samples little-endian and queues every whole 100 ms frame;
  // a shorter remainder goes out only from a call without samples made 50 ms
  // or more after the last call with samples.
  core::Status push_audio_pcm16(std::span<const std::int16_t> samples);
  // Queues whatever is pending as one frame (nothing pending: nothing queued).
  core::Status flush_pending_audio();
  // Queues one message; false when the writer has gone (the message is dropped).
  bool put(WriterMsg msg);

  std::size_t pending_bytes() const;
  std::size_t chunk_bytes() const { return chunk_bytes_; }
  // Messages waiting for the writer.
  std::size_t backlog() const { return queue_->size(); }
  const WriterTexts& texts() const { return texts_; }

private:
  std::shared_ptr<WriterQueue> queue_;
  const WriterTexts& texts_;
  Clock clock_;
  std::size_t chunk_bytes_;
  mutable std::mutex mu_;
  std::string bytes_;
  std::chrono::steady_clock::time_point last_push_at_;
};

}  // namespace quelby::stt_cloud
