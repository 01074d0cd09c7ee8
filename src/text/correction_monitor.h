#pragma once
// The correction watch: after a paste, the helper watches the target field;
// when the user has edited it and then paused, the callback gets the field's
// value before and after, and learns dictionary entries from the difference.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/thread_group.h"

namespace quelby::text {

inline constexpr std::chrono::milliseconds kCorrectionPoll{100};
inline constexpr std::chrono::milliseconds kCorrectionDebounce{1500};
// The pasted text sent to the helper is cut to this many bytes.
inline constexpr std::size_t kCorrectionFeedMaxBytes = 10'240;

// The handle of a running watch: a shared cancel flag. Dropping it does not
// end the watch.
class CorrectionWatch {
public:
  struct Cell;
  explicit CorrectionWatch(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}

  // Ends the watch at its next poll. Safe from any thread, any number of
  // times, also after the end.
  void cancel();
  bool cancelled() const;
  // The watch has ended: the helper is gone and the callback will not be
  // called again.
  bool ended() const;
  bool wait_ended(std::chrono::milliseconds timeout) const;

private:
  std::shared_ptr<Cell> cell_;
};

// Called as callback(old text, current text) on the "correction-monitor"
// thread, possibly several times, never after the watch has ended.
using CorrectionCallback = std::function<void(std::string_view old_text, std::string_view current_text)>;

struct CorrectionWatchOptions {
  std::chrono::milliseconds window{30'000};
  std::chrono::milliseconds debounce = kCorrectionDebounce;
  std::chrono::milliseconds poll = kCorrectionPoll;
  // Creates the watch's threads; unset: core::try_spawn_with_stack.
  core::ThreadSpawner spawner;
};

// `window_secs` clamped to 1..60 seconds.
std::chrono::seconds correction_window(std::uint32_t window_secs);

// What the helper reads on its standard input: the text cut to at most
// kCorrectionFeedMaxBytes at a character boundary, LF turned into spaces,
// one LF at the end.
std::string correction_feed_text(std::string_view original_text);

// Starts the helper with the pasted text on its standard input (written from
// a thread of its own, so a helper that never reads holds up nothing) and the
// monitor thread. Absent when no watch could be started.
std::optional<CorrectionWatch> start_correction_watch(std::optional<std::uint32_t> target_pid,
                                                      std::string_view original_text, std::uint32_t window_secs,
                                                      CorrectionCallback callback);
// The same with the waits given (tests shorten them).
std::optional<CorrectionWatch> start_correction_watch(std::optional<std::uint32_t> target_pid,
                                                      std::string_view original_text, CorrectionWatchOptions options,
                                                      CorrectionCallback callback);

// Levenshtein distance in Unicode scalar values; case and accents count.
std::size_t edit_distance(std::string_view a, std::string_view b);

// ---- the monitor loop, apart from its threads ----

// What the loop reads from: the helper's lines as the pump hands them over,
// the clock and the cancel flag.
class MonitorSource {
public:
  using Clock = std::chrono::steady_clock;
  struct Item {
    enum class Kind { Line, End, Closed, Nothing };
    Kind kind = Kind::Nothing;
    std::string line;
  };
  virtual ~MonitorSource() = default;
  virtual Clock::time_point now() = 0;
  // The next item, waiting at most `limit`; Nothing when none came.
  virtual Item next(std::chrono::milliseconds limit) = 0;
  // Once the output has ended: waits at most `limit`, less when cancelled.
  virtual void idle(std::chrono::milliseconds limit) = 0;
  virtual bool cancelled() = 0;
};

enum class MonitorEnd { Cancelled, WindowExpired, FieldUnreadable, OutputEnded };

// Runs until the cancel flag, the window, an unreadable field or the end of
// output (once nothing is pending). A change is delivered after `debounce`
// of quiet, or at once when the watch ends another way.
MonitorEnd run_correction_monitor(MonitorSource& source, std::string_view original_text,
                                  const CorrectionWatchOptions& options, const CorrectionCallback& callback);

}  // namespace quelby::text
