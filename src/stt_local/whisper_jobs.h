#pragma once
// The decodes that run on the in-process engine, and their stop when the
// program quits. whisper.cpp's worker threads must not outlive the process's
// static objects: a decode still running while they are destroyed crashes
// the exit. Every decode enters before it touches the engine and leaves when
// it is done; closing refuses new ones, asks the running ones to abort
// (each decode's WhisperStopScope asks after every step of a pass) and
// waits for them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace quelby::stt_local {

class WhisperJobs : public std::enable_shared_from_this<WhisperJobs> {
public:
  // Held for the length of one decode.
  class Entry {
  public:
    explicit Entry(std::shared_ptr<WhisperJobs> jobs) : jobs_(std::move(jobs)) {}
    ~Entry();
    Entry(Entry&& other) noexcept = default;
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

  private:
    std::shared_ptr<WhisperJobs> jobs_;
  };

  // None once closed: the engine takes no more work.
  std::optional<Entry> enter();
  // Refuses new decodes, asks the running ones to abort and waits until
  // none runs, at most `bound`; true when none is left.
  bool close(std::chrono::milliseconds bound);
  bool closed() const { return closed_.load(); }
  // Waits `wait` or until the jobs are closed, whichever comes first: work
  // that leads to a decode (a capture for it) gives way to the exit. True
  // when closed.
  bool wait_closed(std::chrono::milliseconds wait) const;
  std::size_t running() const;

  // For `whisper_full_params::abort_callback`, with the jobs as user data.
  static bool abort_requested(void* jobs);

private:
  void leave();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  mutable std::condition_variable closing_;
  std::size_t running_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace quelby::stt_local
