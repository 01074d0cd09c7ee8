/*
 * Runs the background threads of a capture and passes their one result to whoever waits for it,
 * next to a lookup of mode names for the log. Both thread wrappers share a slot, a mutex with a
 * condition variable, between the handle and the thread. The thread body fills the slot, a guard
 * object marks it finished however the body ends, and the waiting side blocks on it up to a
 * deadline. The lambda holds its own reference to the slot, so a thread may outlive its handle.
 */
#include "dictation/capture_types.h"

#include <utility>

#include "core/log.h"

namespace quelby::dictation {

std::string_view capture_mode_name(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::Idle: return "Idle";
    case CaptureMode::Dictation: return "Dictation";
    case CaptureMode::Feedback: return "Feedback";
    case CaptureMode::Command: return "Command";
    case CaptureMode::AiInstruction: return "AiInstruction";
    case CaptureMode::Agent: return "Agent";
    case CaptureMode::Meeting: return "Meeting";
  }
  // Reached only by a value outside the enumerators, such as a number cast to the enum; it reads
  // as "Idle".
  return "Idle";
}

std::shared_ptr<SnapshotWorker> SnapshotWorker::spawn(Body body) {
  std::shared_ptr<SnapshotWorker> worker(new SnapshotWorker());
  auto thread = core::try_spawn_with_stack(
      "surrounding-field-snapshot", 0, [slot = worker->slot_, body = std::move(body)](std::stop_token) {
        // Declared before the guard that refers to it, so it is still alive when the guard's
        // destructor moves it into the slot.
        std::optional<std::string> text;
        // The slot is marked done also when the body throws: the panic guard
        // ends the thread, and a consumer must not wait for it.
        struct Finish {
          Slot& s;
          std::optional<std::string>& t;
          ~Finish() {
            {
              std::lock_guard lock(s.mu);
              s.done = true;
              // After a throw this moves an empty optional, so the waiter sees done without a
              // text.
              s.text = std::move(t);
            }
            s.cv.notify_all();
          }
        } finish{*slot, text};
        text = body();
      });
  if (!thread) {
    core::log::warn("quelby::dictation", "[Quelby] surrounding-field snapshot not started: {}", thread.error().message);
    std::lock_guard lock(worker->slot_->mu);
    // The thread body never ran, so its guard cannot set this. Without it wait() would sit out its
    // whole deadline.
    worker->slot_->done = true;
  } else {
    worker->thread_ = std::move(*thread);
  }
  return worker;
}

SnapshotWorker::~SnapshotWorker() {
  if (thread_.joinable()) core::reap_when_done(std::move(thread_));
}

std::optional<std::string> SnapshotWorker::wait(std::chrono::milliseconds deadline) {
  std::unique_lock lock(slot_->mu);
  // The predicate covers a body that finished before the call as well as spurious wake-ups.
  if (!slot_->cv.wait_for(lock, deadline, [&] { return slot_->done; })) return std::nullopt;
  // A copy, so a second wait() gets the same text.
  return slot_->text;
}

core::Result<std::shared_ptr<StreamingHandle>> StreamingHandle::spawn(std::string thread_name, Body body) {
  std::shared_ptr<StreamingHandle> handle(new StreamingHandle());
  auto thread = core::try_spawn_with_stack(
      std::move(thread_name), 0, [slot = handle->slot_, body = std::move(body)](std::stop_token stop) {
        struct Close {
          Slot& s;
          ~Close() {
            {
              std::lock_guard lock(s.mu);
              s.closed = true;
            }
            s.cv.notify_all();
          }
        } close{*slot};
        body(std::move(stop), [slot](core::Result<std::string> r) {
          {
            std::lock_guard lock(slot->mu);
            // The first result wins; a body that delivers a transcript and then an error leaves
            // the transcript.
            if (slot->result) return;  // one-shot
            slot->result = std::move(r);
          }
          slot->cv.notify_all();
        });
      });
  if (!thread) return core::fail(thread.error());
  handle->thread_ = std::move(*thread);
  return handle;
}

std::shared_ptr<StreamingHandle> StreamingHandle::ready(core::Result<std::string> result) {
  std::shared_ptr<StreamingHandle> handle(new StreamingHandle());
  // No lock is needed, as nobody else holds the handle yet. With no thread, cancel_and_join()
  // answers true at once.
  handle->slot_->result = std::move(result);
  handle->slot_->closed = true;
  return handle;
}

StreamingHandle::~StreamingHandle() {
  if (thread_.joinable()) {
    thread_.request_stop();
    core::reap_when_done(std::move(thread_));
  }
}

StreamingHandle::Wait StreamingHandle::wait_result(std::chrono::steady_clock::time_point deadline,
                                                   core::Result<std::string>& out) {
  std::unique_lock lock(slot_->mu);
  slot_->cv.wait_until(lock, deadline, [&] { return slot_->result.has_value() || slot_->closed; });
  // The result is looked at before the closed flag, because a thread that delivered and ended has
  // set both. `out` is written only here, so Closed and TimedOut leave it as it was.
  if (slot_->result) {
    out = *slot_->result;
    return Wait::Delivered;
  }
  return slot_->closed ? Wait::Closed : Wait::TimedOut;
}

bool StreamingHandle::cancel_and_join(std::chrono::milliseconds bound) {
  if (!thread_.joinable()) return true;
  thread_.request_stop();
  if (thread_.join_for(bound)) return true;
  core::log::warn("quelby::dictation", "[Quelby] cloud streaming thread did not end within {}ms; left to the reaper",
                  bound.count());
  // Past the bound the thread is handed over instead of joined, so the caller is held up for about
  // `bound` at most.
  core::reap_later(std::move(thread_));
  return false;
}

}  // namespace quelby::dictation
