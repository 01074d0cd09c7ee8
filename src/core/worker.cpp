/*
 * Runs a body on its own thread and ends it with a stop request and a bounded wait. The thread and
 * the Worker share the done_ flag, so the flag stays valid whichever of them goes first.
 */
#include "core/worker.h"

#include <utility>

#include "core/log.h"
#include "core/panic.h"

namespace quelby::core {

namespace {
constexpr std::string_view kWorkerLog = "quelby_lib::worker";
}  // namespace

Worker::Worker(std::string name, Body body, std::chrono::milliseconds join_deadline)
    : name_(std::move(name)), join_deadline_(join_deadline), done_(std::make_shared<std::atomic<bool>>(false)) {
  auto thread = try_spawn_with_stack(name_, 0, [done = done_, body = std::move(body)](std::stop_token stop) {
    // A destructor sets the flag, so it is also set when the body is left by an exception. The
    // lambda's own copy of done keeps the atomic alive for the reference.
    struct MarkDone {
      std::atomic<bool>& done;
      ~MarkDone() { done.store(true, std::memory_order_release); }
    } mark{*done};
    body(std::move(stop));
  });
  if (!thread) panic("failed to spawn thread");
  thread_ = std::move(*thread);
}

Worker::~Worker() { stop_and_join(join_deadline_); }

Worker::Worker(Worker&& other) noexcept
    : name_(std::move(other.name_)),
      join_deadline_(other.join_deadline_),
      done_(std::move(other.done_)),
      thread_(std::move(other.thread_)) {}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    // The old thread has to be dealt with while name_ and join_deadline_ are still its own.
    stop_and_join(join_deadline_);
    name_ = std::move(other.name_);
    join_deadline_ = other.join_deadline_;
    done_ = std::move(other.done_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

// A Worker without a flag, default-made or moved from, counts as finished. The acquire load pairs
// with the release store, so a caller that sees true also sees the body's writes.
bool Worker::finished() const { return !done_ || done_->load(std::memory_order_acquire); }

void Worker::request_stop() { thread_.request_stop(); }

std::stop_token Worker::stop_token() const { return thread_.get_stop_token(); }

bool Worker::stop_and_join(std::chrono::milliseconds deadline) {
  switch (stop_and_join_until(thread_, std::chrono::steady_clock::now() + deadline)) {
    case JoinOutcome::Joined:
      return true;
    case JoinOutcome::Own:
      // A worker dropping its own handle cannot join itself; it ends right after.
      return false;
    case JoinOutcome::Late:
      break;
  }
  log::warn(kWorkerLog, "[worker] thread '{}' did not stop within {} ms; handed to the reaper", name_, deadline.count());
  return false;
}

}  // namespace quelby::core
