#include "text/surrounding_field.h"

#include "core/log.h"
#include "core/text.h"
#include "core/thread.h"
#include "text/text_monitor.h"

namespace quelby::text {
namespace {

namespace ct = core::text;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSurroundingFieldLog = "quelby::surrounding_field";

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Reads lines until the field's initial value, the end of output, a line
// that is not UTF-8 or too long, an unreadable field or the deadline.
std::optional<std::string> read_initial_value(core::PipeReader& out, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = out.read_line(left, {}, kSnapshotMaxLine);
    if (!line || !*line || !ct::is_valid_utf8(**line)) return std::nullopt;
    auto parsed = parse_monitor_line(**line);
    switch (parsed.kind) {
      case MonitorLine::Kind::InitialValue:
        return std::move(parsed.text);
      case MonitorLine::Kind::NoElement:
      case MonitorLine::Kind::NoValue:
        return std::nullopt;
      case MonitorLine::Kind::Changed:
      case MonitorLine::Kind::Other:
        break;
    }
  }
}

void log_done(Clock::time_point start, std::optional<std::uint32_t> pid, const std::optional<std::string>& text) {
  if (!core::log::enabled(core::log::Level::Info, kSurroundingFieldLog)) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  core::log::write(core::log::Level::Info, kSurroundingFieldLog, "surrounding-field snapshot done",
                   {{"elapsed_ms", std::to_string(elapsed)},
                    {"pid", pid ? std::to_string(*pid) : std::string("none")},
                    {"captured", text ? "true" : "false"},
                    {"chars", std::to_string(text ? ct::char_count_lossy(*text) : 0)}});
}

}  // namespace

std::string clean_surrounding_value(std::string_view raw, std::uint32_t max_chars) {
  std::string spaced;
  spaced.reserve(raw.size());
  for (std::size_t pos = 0; pos < raw.size();) {
    const std::size_t begin = pos;
    const char32_t c = ct::next_char(raw, pos);
    if (is_control(c)) {
      spaced.push_back(' ');
    } else {
      spaced.append(raw.substr(begin, pos - begin));
    }
  }
  const std::string_view trimmed = ct::trim(spaced);
  const std::size_t count = ct::char_count_lossy(trimmed);
  if (count <= max_chars) return std::string(trimmed);
  std::size_t pos = 0;
  for (std::size_t skip = count - max_chars; skip > 0; --skip) (void)ct::next_char(trimmed, pos);
  return std::string(trimmed.substr(pos));
}

std::optional<std::string> surrounding_field_snapshot(std::optional<std::uint32_t> target_pid, std::uint32_t max_chars,
                                                      std::chrono::milliseconds wait) {
  const auto start = Clock::now();
  auto helper = spawn_text_monitor_helper(target_pid, HelperPipe::None, HelperPipe::Pipe);
  std::optional<std::string> raw;
  if (helper.kind == HelperSpawn::Kind::Spawned) {
    core::PipeReader out = helper.process.take_stdout();
    // The wait counts from the start of reading, not from the helper's start.
    raw = read_initial_value(out, Clock::now() + wait);
    out.close();
    // Terminated at once, its exit status unread, and waited for.
    (void)helper.process.kill_group(std::chrono::milliseconds(0));
  }
  std::optional<std::string> text;
  if (raw) text = clean_surrounding_value(*raw, max_chars);
  log_done(start, target_pid, text);
  return text;
}

std::optional<std::string> SurroundingFieldSnapshot::join() {
  if (!result_.valid()) return std::nullopt;
  std::optional<std::string> text;
  try {
    text = result_.get();
  } catch (const std::future_error&) {
    // The snapshot thread panicked before it had a value.
  }
  if (thread_.joinable()) thread_.join();
  return text;
}

SurroundingFieldSnapshot spawn_surrounding_field_snapshot(std::optional<std::uint32_t> target_pid,
                                                          std::uint32_t max_chars, std::chrono::milliseconds wait) {
  SurroundingFieldSnapshot handle;
  std::promise<std::optional<std::string>> promise;
  auto future = promise.get_future();
  auto thread = core::try_spawn_named(
      "surrounding-field-snapshot", [promise = std::move(promise), target_pid, max_chars, wait]() mutable {
        // A panic inside leaves the promise broken: join() then answers nothing.
        promise.set_value(surrounding_field_snapshot(target_pid, max_chars, wait));
      });
  if (!thread) {
    core::log::warn(kSurroundingFieldLog, "surrounding-field snapshot not started: {}", thread.error().message);
    return handle;
  }
  handle.result_ = std::move(future);
  handle.thread_ = std::move(*thread);
  return handle;
}

}  // namespace quelby::text
