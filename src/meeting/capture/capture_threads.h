#pragma once
// The threads behind one native capture: the forwarder (which owns the
// loopback worker) or the input-device stream keeper.
#include <atomic>
#include <memory>
#include <mutex>

#include "core/worker.h"
#include "meeting/meeting_capture_types.h"

namespace quelby::meeting {

struct CaptureThreads {
  std::shared_ptr<std::atomic<bool>> running;
  core::Worker main;

  CaptureThreads(std::shared_ptr<std::atomic<bool>> flag, core::Worker worker)
      : running(std::move(flag)), main(std::move(worker)) {}
  ~CaptureThreads() { join(); }
  CaptureThreads(const CaptureThreads&) = delete;
  CaptureThreads& operator=(const CaptureThreads&) = delete;

  // Clears the flag and waits (bounded; a thread that misses the deadline
  // goes to the reaper). The stop and the processor's finish both call it,
  // from their own threads: a second concurrent join of one thread never
  // returns, so the second caller waits for the first.
  void join() {
    running->store(false);
    std::lock_guard lock(join_mutex_);
    main.stop_and_join();
  }

 private:
  std::mutex join_mutex_;
};

}  // namespace quelby::meeting
