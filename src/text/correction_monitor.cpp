#include "text/correction_monitor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <vector>

#include "core/channel.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "core/thread.h"
#include "text/text_monitor.h"

namespace quelby::text {

struct CorrectionWatch::Cell {
  std::atomic<bool> cancel{false};
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool ended = false;

  void request_cancel() {
    cancel.store(true, std::memory_order_release);
    { std::lock_guard lock(mutex); }
    cv.notify_all();
  }
  void mark_ended() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    cv.notify_all();
  }
  // Waits at most `limit`, less when cancelled.
  void idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [&] { return cancel.load(std::memory_order_acquire); });
  }
};

void CorrectionWatch::cancel() { cell_->request_cancel(); }
bool CorrectionWatch::cancelled() const { return cell_->cancel.load(std::memory_order_acquire); }
bool CorrectionWatch::ended() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->ended;
}
bool CorrectionWatch::wait_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(cell_->mutex);
  return cell_->cv.wait_for(lock, timeout, [&] { return cell_->ended; });
}

namespace {

namespace ct = core::text;
using Clock = std::chrono::steady_clock;
using Item = MonitorSource::Item;
using core::log::Level;

constexpr std::string_view kCorrectionMonitorLog = "quelby::correction_monitor";

constexpr std::string_view kEmptyInitialValueWarning =
    "helper sent INITIAL_VALUE with chars=0 — focused field is opaque to UIA/AT-SPI/AX (e.g. terminal/console, "
    "password field, or non-text-pattern element). Later edits in this field cannot be learned reliably; re-test "
    "the watch in a field known to work (Notepad, a browser address bar, Word, web-view and Electron text inputs).";
constexpr std::string_view kUnreadableFieldMessage =
    "helper reports NO_ELEMENT / NO_VALUE — focused field is opaque to UIA/AT-SPI (terminal, password, or "
    "non-accessible app). Paste-then-correct learning will skip these targets. (Linux: try "
    "--force-renderer-accessibility for Electron apps.)";

void log_fields(Level level, std::string_view message, std::initializer_list<core::log::Field> fields = {}) {
  if (core::log::enabled(level, kCorrectionMonitorLog)) core::log::write(level, kCorrectionMonitorLog, message, fields);
}

std::string count_text(std::string_view s) { return std::to_string(ct::char_count_lossy(s)); }

// Information level the first time in the process, debug after that.
Level unreadable_field_level() {
  static std::mutex mutex;
  static bool logged = false;
  std::lock_guard lock(mutex);
  return std::exchange(logged, true) ? Level::Debug : Level::Info;
}

class ChannelSource final : public MonitorSource {
public:
  ChannelSource(core::Channel<Item>& channel, CorrectionWatch::Cell& cell) : channel_(channel), cell_(cell) {}
  Clock::time_point now() override { return Clock::now(); }
  Item next(std::chrono::milliseconds limit) override {
    auto item = channel_.recv_for(limit);
    if (item) return std::move(*item);
    if (item.error() == core::ChannelError::Closed) return {Item::Kind::Closed, {}};
    return {};
  }
  void idle(std::chrono::milliseconds limit) override { cell_.idle(limit); }
  bool cancelled() override { return cell_.cancel.load(std::memory_order_acquire); }

private:
  core::Channel<Item>& channel_;
  CorrectionWatch::Cell& cell_;
};

// Hands the helper's lines to the monitor until the output ends, a line is
// not UTF-8, a read fails, the monitor has gone or a stop is requested.
void pump_lines(core::PipeReader& out, core::Channel<Item>& channel, const std::stop_token& stop) {
  while (true) {
    auto line = out.read_line(std::chrono::hours(1), stop);
    if (!line) {
      if (line.error().kind == core::ErrorKind::Timeout) continue;
      if (line.error().kind != core::ErrorKind::Cancelled) (void)channel.try_send(Item{Item::Kind::End, {}});
      break;
    }
    if (!*line || !ct::is_valid_utf8(**line)) {
      (void)channel.try_send(Item{Item::Kind::End, {}});
      break;
    }
    if (!channel.try_send(Item{Item::Kind::Line, std::move(**line)})) break;
  }
  out.close();
}

core::Result<core::StackThread> spawn_thread(const core::ThreadSpawner& spawner, std::string name,
                                             core::ThreadBody body) {
  if (spawner) return spawner(std::move(name), 0, std::move(body));
  return core::try_spawn_with_stack(std::move(name), 0, std::move(body));
}

struct EndMark {
  std::shared_ptr<CorrectionWatch::Cell> cell;
  ~EndMark() { cell->mark_ended(); }
};

struct MonitorJob {
  core::Process helper;
  core::PipeReader out;
  core::StackThread feed;
  std::string original;
  CorrectionWatchOptions options;
  std::shared_ptr<CorrectionWatch::Cell> cell;
  CorrectionCallback callback;
};

// The "correction-monitor" thread. Locals are declared so that, should the
// callback throw, their destructors still end the threads and the helper.
void monitor_main(MonitorJob job) {
  EndMark mark{job.cell};
  core::Process helper = std::move(job.helper);
  core::StackThread feed = std::move(job.feed);
  auto channel = std::make_shared<core::Channel<Item>>();
  core::StackThread pump;
  auto started = spawn_thread(job.options.spawner, "correction-monitor-pump",
                              [out = std::move(job.out), channel](std::stop_token stop) mutable {
                                pump_lines(out, *channel, stop);
                                channel->close();
                              });
  if (started) {
    pump = std::move(*started);
  } else {
    // No sender: the first poll finds the channel closed and the watch ends.
    channel->close();
  }
  CorrectionCallback callback = std::move(job.callback);

  ChannelSource source(*channel, *job.cell);
  (void)run_correction_monitor(source, job.original, job.options, callback);

  (void)helper.kill_group(std::chrono::milliseconds(0));
  feed.request_stop();
  if (feed.joinable()) feed.join();  // its end of standard input is closed now
  pump.request_stop();
  if (pump.joinable()) pump.join();
  channel->close();
  callback = nullptr;
}

}  // namespace

std::chrono::seconds correction_window(std::uint32_t window_secs) {
  return std::chrono::seconds(std::clamp<std::uint32_t>(window_secs, 1, 60));
}

std::string correction_feed_text(std::string_view original_text) {
  std::string feed(ct::truncate_bytes(original_text, kCorrectionFeedMaxBytes));
  std::replace(feed.begin(), feed.end(), '\n', ' ');
  feed.push_back('\n');
  return feed;
}

MonitorEnd run_correction_monitor(MonitorSource& source, std::string_view original_text,
                                  const CorrectionWatchOptions& options, const CorrectionCallback& callback) {
  const auto start = source.now();
  std::optional<std::string> baseline;
  std::optional<std::string> pending;
  Clock::time_point pending_since{};
  bool closed = false;

  auto old_text = [&]() -> std::string_view { return baseline ? std::string_view(*baseline) : original_text; };
  auto deliver = [&] {
    const std::string current = std::move(*pending);
    pending.reset();
    callback(old_text(), current);
  };

  MonitorEnd end;
  while (true) {
    if (source.cancelled()) {
      log_fields(Level::Debug, "watch cancelled — terminating helper");
      end = MonitorEnd::Cancelled;
      break;
    }
    if (source.now() - start >= options.window) {
      log_fields(Level::Debug, "watch window expired", {{"window_ms", std::to_string(options.window.count())}});
      end = MonitorEnd::WindowExpired;
      break;
    }
    if (closed) {
      source.idle(options.poll);
    } else {
      Item item = source.next(options.poll);
      if (item.kind == Item::Kind::Line) {
        auto line = parse_monitor_line(strip_line_end(item.line));
        if (line.kind == MonitorLine::Kind::InitialValue) {
          if (!line.text.empty()) {
            log_fields(Level::Info, "helper sent INITIAL_VALUE — focused field is readable",
                       {{"chars", count_text(line.text)}});
            if (!baseline) baseline = std::move(line.text);
          } else {
            log_fields(Level::Warn, kEmptyInitialValueWarning);
          }
        } else if (line.kind == MonitorLine::Kind::Changed) {
          log_fields(Level::Info, "CHANGED received — debounce armed (1500 ms)", {{"chars", count_text(line.text)}});
          pending = std::move(line.text);
          pending_since = source.now();
        } else if (line.kind == MonitorLine::Kind::NoElement || line.kind == MonitorLine::Kind::NoValue) {
          log_fields(unreadable_field_level(), kUnreadableFieldMessage);
          end = MonitorEnd::FieldUnreadable;
          break;
        }
      } else if (item.kind == Item::Kind::End) {
        log_fields(Level::Info, "helper closed stdout (self-timeout or exit)");
        closed = true;
      } else if (item.kind == Item::Kind::Closed) {
        closed = true;
      }
    }
    if (pending && source.now() - pending_since >= options.debounce) {
      log_fields(Level::Info, "debounced CHANGED — invoking callback",
                 {{"baseline_chars", count_text(old_text())},
                  {"current_chars", count_text(*pending)},
                  {"used_initial_value", baseline ? "true" : "false"}});
      deliver();
    }
    if (closed && !pending) return MonitorEnd::OutputEnded;
  }
  // Ended another way: what the user changed last still counts.
  if (pending) deliver();
  return end;
}

std::optional<CorrectionWatch> start_correction_watch(std::optional<std::uint32_t> target_pid,
                                                      std::string_view original_text, std::uint32_t window_secs,
                                                      CorrectionCallback callback) {
  CorrectionWatchOptions options;
  options.window = correction_window(window_secs);
  return start_correction_watch(target_pid, original_text, std::move(options), std::move(callback));
}

std::optional<CorrectionWatch> start_correction_watch(std::optional<std::uint32_t> target_pid,
                                                      std::string_view original_text, CorrectionWatchOptions options,
                                                      CorrectionCallback callback) {
  auto helper = spawn_text_monitor_helper(target_pid, HelperPipe::Pipe, HelperPipe::Pipe);
  if (helper.kind == HelperSpawn::Kind::NotFound) {
    log_fields(Level::Warn,
               "text-monitor helper isn't installed at expected paths or QUELBY_TEXT_MONITOR_OVERRIDE points to a "
               "missing path");
    return std::nullopt;
  }
  if (helper.kind == HelperSpawn::Kind::Failed) {
    log_fields(Level::Error, "helper spawn failed", {{"error", helper.error.message}});
    return std::nullopt;
  }
  log_fields(Level::Info, "helper spawned",
             {{"target_pid", target_pid ? std::to_string(*target_pid) : std::string("none")},
              {"helper_pid", std::to_string(helper.process.pid())}});

  // Written on a thread of its own: a helper that does not read its input
  // would otherwise hold up the dictation thread once the pipe is full.
  core::StackThread feed;
  auto feeding = spawn_thread(options.spawner, "correction-monitor-feed",
                              [in = helper.process.take_stdin(), text = correction_feed_text(original_text)](
                                  std::stop_token stop) mutable {
                                (void)in.write_all(text, stop);  // a failed write is ignored
                                in.close();
                              });
  if (feeding) feed = std::move(*feeding);

  auto cell = std::make_shared<CorrectionWatch::Cell>();
  core::PipeReader out = helper.process.take_stdout();
  MonitorJob job{.helper = std::move(helper.process),
                 .out = std::move(out),
                 .feed = std::move(feed),
                 .original = std::string(original_text),
                 .options = options,
                 .cell = cell,
                 .callback = std::move(callback)};
  auto monitor = spawn_thread(options.spawner, "correction-monitor",
                              [job = std::move(job)](std::stop_token) mutable { monitor_main(std::move(job)); });
  if (!monitor) {
    // The job went with the refused thread: its helper is ended and reaped.
    log_fields(Level::Error, "correction monitor not started", {{"error", monitor.error().message}});
    return std::nullopt;
  }
  // Nobody waits for the watch: the process-wide reaper joins it when it ends.
  core::reap_when_done(std::move(*monitor));
  return CorrectionWatch(std::move(cell));
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<char32_t> bs;
  for (std::size_t pos = 0; pos < b.size();) bs.push_back(ct::next_char(b, pos));
  const std::size_t m = bs.size();
  std::vector<std::size_t> row(m);
  std::iota(row.begin(), row.end(), std::size_t{1});
  std::size_t i = 0;
  for (std::size_t pos = 0; pos < a.size();) {
    const char32_t x = ct::next_char(a, pos);
    ++i;
    std::size_t left = i;
    std::size_t diag = i - 1;
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t next = std::min({row[j] + 1, diag + (x != bs[j] ? 1 : 0), left + 1});
      diag = row[j];
      row[j] = next;
      left = next;
    }
  }
  return m == 0 ? i : row[m - 1];
}

}  // namespace quelby::text
