/*
 * Counts decodes in and out under one mutex, so that close() can turn newcomers away and wait, up
 * to its bound, for the count to reach zero.
 */
#include "stt_local/whisper_jobs.h"

namespace quelby::stt_local {

WhisperJobs::Entry::~Entry() {
  // A moved-from Entry holds a null pointer, so each decode is counted out once.
  if (jobs_) jobs_->leave();
}

std::optional<WhisperJobs::Entry> WhisperJobs::enter() {
  std::lock_guard lock(mutex_);
  if (closed_.load()) return std::nullopt;
  ++running_;
  return Entry(shared_from_this());
}

void WhisperJobs::leave() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  idle_.notify_all();
}

bool WhisperJobs::close(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // Set under the mutex that enter() takes: a decode is either counted before the wait begins or
  // refused.
  closed_.store(true);
  closing_.notify_all();
  return idle_.wait_for(lock, bound, [&] { return running_ == 0; });
}

bool WhisperJobs::wait_closed(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mutex_);
  return closing_.wait_for(lock, wait, [&] { return closed_.load(); });
}

std::size_t WhisperJobs::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool WhisperJobs::abort_requested(void* jobs) { return jobs && static_cast<const WhisperJobs*>(jobs)->closed(); }

}  // namespace quelby::stt_local
