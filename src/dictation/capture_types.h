#pragma once
// The records of one capture that the hotkey actions, the capture start and
// the transcription stage share through the dictation state.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/thread.h"
#include "input/hotkey_bindings.h"

namespace quelby::dictation {

// What the recorder is capturing for. The numbers are fixed; the names are
// what the log prints.
enum class CaptureMode : std::uint8_t {
  Idle = 0,
  Dictation = 1,
  Feedback = 2,
  Command = 3,
  AiInstruction = 4,
  Agent = 5,
  Meeting = 6,
};
std::string_view capture_mode_name(CaptureMode mode);

// The focused application as the application context answers it. Only the
// name is filled on this platform.
struct FocusTarget {
  std::optional<std::uint64_t> platform_id;
  std::optional<std::string> second_text;
  std::optional<std::string> app_name;
  bool operator==(const FocusTarget&) const = default;
};

// The surrounding-text snapshot worker of one capture: its result slot and
// its thread. Dropping it never waits: an unfinished thread is handed to the
// reaper and finishes on its own.
class SnapshotWorker {
public:
  using Body = std::function<std::optional<std::string>()>;
  // Starts the thread "surrounding-field-snapshot"; when the system refuses
  // a thread the worker is done at once with no text.
  static std::shared_ptr<SnapshotWorker> spawn(Body body);
  ~SnapshotWorker();
  SnapshotWorker(const SnapshotWorker&) = delete;
  SnapshotWorker& operator=(const SnapshotWorker&) = delete;

  // The text once the body returned; no text when it did not within
  // `deadline`, or ended abnormally.
  std::optional<std::string> wait(std::chrono::milliseconds deadline);

private:
  SnapshotWorker() = default;
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> text;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  core::StackThread thread_;
};

struct SnapshotStash {
  enum class Kind : std::uint8_t { Empty, Pending, Resolved };
  Kind kind = Kind::Empty;
  std::shared_ptr<SnapshotWorker> pending;  // Kind::Pending
  std::optional<std::string> resolved;      // Kind::Resolved
};

// A cloud streaming session of one capture: a thread that delivers one
// result (the final transcript, possibly empty, or an error). Dropping the
// handle cancels the thread and leaves it to the reaper, never waiting.
class StreamingHandle {
public:
  using Deliver = std::function<void(core::Result<std::string>)>;
  using Body = std::function<void(std::stop_token, Deliver)>;
  static core::Result<std::shared_ptr<StreamingHandle>> spawn(std::string thread_name, Body body);
  // A handle whose result is there from the start, without a thread (a
  // start refused before any work).
  static std::shared_ptr<StreamingHandle> ready(core::Result<std::string> result);
  ~StreamingHandle();
  StreamingHandle(const StreamingHandle&) = delete;
  StreamingHandle& operator=(const StreamingHandle&) = delete;

  enum class Wait : std::uint8_t { Delivered, Closed, TimedOut };
  // Waits for the result until `deadline`. Closed: the thread ended
  // without delivering.
  Wait wait_result(std::chrono::steady_clock::time_point deadline, core::Result<std::string>& out);
  // Cancels the thread and joins it within `bound`; a thread that is still
  // running then goes to the reaper. True when it was joined.
  bool cancel_and_join(std::chrono::milliseconds bound);

private:
  StreamingHandle() = default;
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<core::Result<std::string>> result;
    bool closed = false;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  core::StackThread thread_;
};

// What the transcription stage hands to the session of the capture.
struct TranscriptionResult {
  std::string text;         // never empty
  std::string model_label;  // "Cloud STT", the Parakeet or the Whisper model setting
  std::string source;       // "streaming" or "batch"
  std::uint64_t duration_ms = 0;
  bool operator==(const TranscriptionResult&) const = default;
};

}  // namespace quelby::dictation
