#pragma once
// The surrounding-field snapshot: one reading of the focused field's value
// when a dictation starts, cleaned and cut to its last characters. The
// recogniser's prompt and smart formatting take it as context.
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quelby::text {

inline constexpr std::chrono::milliseconds kSnapshotWait{1500};
// A longer line (counting its line end) ends the reading.
inline constexpr std::size_t kSnapshotMaxLine = 65'536;

// Control characters (U+0000..U+001F, U+007F..U+009F) become one space each,
// white space is trimmed at both ends, and only the last `max_chars`
// characters are kept.
std::string clean_surrounding_value(std::string_view raw, std::uint32_t max_chars);

// Starts the helper, waits at most `wait` (from the start of reading) for the
// field's initial value, then ends the helper and waits for it to exit.
// Absent when nothing could be read.
std::optional<std::string> surrounding_field_snapshot(std::optional<std::uint32_t> target_pid, std::uint32_t max_chars,
                                                      std::chrono::milliseconds wait = kSnapshotWait);

// The snapshot on its own thread, "surrounding-field-snapshot".
class SurroundingFieldSnapshot {
public:
  SurroundingFieldSnapshot() = default;  // yields nothing
  SurroundingFieldSnapshot(SurroundingFieldSnapshot&&) = default;
  SurroundingFieldSnapshot& operator=(SurroundingFieldSnapshot&&) = default;
  ~SurroundingFieldSnapshot() = default;  // joins (bounded by the snapshot's own wait)

  // Waits for the snapshot; its text, once. Later calls answer nothing.
  std::optional<std::string> join();

private:
  friend SurroundingFieldSnapshot spawn_surrounding_field_snapshot(std::optional<std::uint32_t>, std::uint32_t,
                                                                  std::chrono::milliseconds);
  std::future<std::optional<std::string>> result_;
  std::jthread thread_;
};

// When the thread cannot be created the handle yields nothing.
SurroundingFieldSnapshot spawn_surrounding_field_snapshot(std::optional<std::uint32_t> target_pid,
                                                          std::uint32_t max_chars,
                                                          std::chrono::milliseconds wait = kSnapshotWait);

}  // namespace quelby::text
