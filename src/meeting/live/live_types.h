#pragma once
// What a live channel session is made of: its start parameters, the
// objects its two pump threads share, the echo-cancellation inputs of the
// microphone channel, the event sink and the reconnect request channel.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/guarded.h"
#include "core/thread.h"
#include "core/ws.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::meeting {

struct AecProcessor;

enum class LiveChannel : std::uint8_t { Mic = 0, System = 1 };

// "mic" or "system".
std::string_view live_channel_name(LiveChannel channel);

// Sends one UI event (name, JSON payload). Failures are the sink's business:
// the pumps never look at them.
using LiveEmit = std::function<void(std::string_view event, const std::string& payload_json)>;

// A sink that emits through the application handle and ignores failures.
LiveEmit live_emit_to(const host::AppHandle& app);

// The channel's new samples since the previous call (empty: nothing new).
using SampleSource = std::function<std::vector<float>()>;

// Recent system-channel audio, the echo canceller's reference. The system
// channel's source appends; the microphone's audio pump empties it.
class ReferenceBuffer {
public:
  static constexpr std::size_t kKeep = 8000;
  // Appends, keeping only the newest kKeep samples.
  void append(std::span<const float> samples);
  std::vector<float> take_all();

private:
  std::mutex mu_;
  std::deque<float> samples_;
};

// The microphone channel's echo cancellation: the meeting's helper slot,
// the reference buffer and whether cancellation is wanted now.
struct LiveEchoCancel {
  std::shared_ptr<core::SharedSlot<AecProcessor>> canceller;
  std::shared_ptr<ReferenceBuffer> reference;
  std::shared_ptr<std::atomic<bool>> enabled;
};

// Meeting session control's reconnect watcher receives channel numbers
// here (0 mic, 1 system); a closed channel means the watcher is gone.
using ReconnectChannel = core::Channel<std::uint8_t>;
using ReconnectSender = std::shared_ptr<ReconnectChannel>;

struct LiveSessionContext {
  std::vector<std::string> keyterms;
  std::optional<std::string> prompt;
};

struct LiveSessionParams {
  LiveEmit emit;  // the application handle's emission
  std::string meeting_id;
  std::optional<std::string> language;
  std::optional<LiveSessionContext> context;
  std::chrono::steady_clock::time_point clock_origin = std::chrono::steady_clock::now();
  SampleSource sample_source;
  std::shared_ptr<std::atomic<std::uint64_t>> partial_sequence = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<LiveEchoCancel> echo_cancel;  // mic channel only
  std::uint32_t sample_rate = 16000;
  LiveChannel channel = LiveChannel::Mic;
};

// The flags and counters a session's threads share.
struct LiveShared {
  std::atomic<bool> audio_stop{false};
  std::atomic<bool> event_stop{false};
  std::atomic<bool> boundary_hint{false};
  std::atomic<bool> session_stopping{false};
  std::atomic<std::uint64_t> uncommitted_ms{0};
};

struct LiveTimings {
  std::chrono::milliseconds start_request{15'000};
  // The whole connection: resolution, TCP, TLS and the upgrade.
  std::chrono::milliseconds connect_wait{30'000};
  std::chrono::milliseconds per_address{6'000};
  // A send the peer does not take within this fails (and drops the connection).
  std::chrono::milliseconds send_timeout{10'000};
  std::chrono::milliseconds receive_timeout{100};
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds drain_wait{1'200};
  std::uint32_t keepalive_polls = 200;
  // The pumps' pause between polls; unset: core::sleep_or_stop.
  core::SleepOrStop sleep;
};

// Where the live WebSocket goes and how it is checked.
struct LiveEndpoint {
  // host[:port] of the WebSocket; empty: the host of the cloud base address.
  std::string relay_host;
  std::string extra_ca_pem;
  bool system_store = true;
  core::WsResolver resolver;  // unset: the system resolver
  LiveTimings timings;
};

// The bound on joining one pump: one poll or receive time-out, the last
// send, and room for the echo canceller and the scheduler.
std::chrono::milliseconds live_join_bound(const LiveTimings& timings);

}  // namespace quelby::meeting
