/*
 * Starts threads with a chosen stack size, stops and joins them, and passes those that cannot be
 * joined in time to one background reaper. A thread and its owner share one block with the body,
 * the stop source and a done flag. The thread sets the flag under the block's lock once its body
 * is over; finished, join_for and the reaper's scan read it. A hand-over has two steps: the thread
 * goes to the reaper, then a wake-up hook goes into the block. The calling thread's stop token
 * lives in thread-local storage, swapped and restored by a scope object.
 */
#include "core/thread.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/log.h"

namespace quelby::core {

void set_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;  // 16 with the terminating NUL
  std::size_t n = std::min(name.size(), kMax);
  // name[n] is the first byte dropped; while it is a continuation byte the cut falls inside a
  // character and moves back. With 14 ASCII bytes and then a two-byte character, n goes from 15 to
  // 14 and the whole character is left out.
  if (n < name.size()) {
    // Do not leave half of a UTF-8 sequence at the end.
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  std::string cut(name.substr(0, n));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[16] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace quelby::core

namespace quelby::core {

namespace {
thread_local std::stop_token t_thread_stop;
}  // namespace

std::stop_token this_thread_stop_token() { return t_thread_stop; }

ThreadStopScope::ThreadStopScope(std::stop_token stop) : outer_(std::exchange(t_thread_stop, std::move(stop))) {}

ThreadStopScope::~ThreadStopScope() { t_thread_stop = std::move(outer_); }

// Nobody notifies this local condition variable: only the stop request or the timeout ends the
// wait, and the false predicate sends a spurious wake-up back to waiting. The token is asked again
// at the end, so a stop arriving just as the time runs out still answers false.
bool sleep_or_stop(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

void wait_for_stop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait(lock, stop, [] { return false; });
}

// done and on_done are guarded by mutex. name and body are filled in before the thread exists;
// from then on only the thread itself touches body.
struct StackThread::Shared {
  std::string name;
  std::stop_source stop;
  std::move_only_function<void(std::stop_token)> body;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::function<void()> on_done;  // set by the reaper once it owns the thread
};

namespace {

constexpr std::string_view kThreadLog = "quelby_lib::thread";

void* stack_thread_main(void* arg) {
  // The start reference keeps the shared block alive for the body's run.
  std::shared_ptr<StackThread::Shared> shared(*static_cast<std::shared_ptr<StackThread::Shared>*>(arg));
  delete static_cast<std::shared_ptr<StackThread::Shared>*>(arg);
  set_thread_name(shared->name);
  {
    const ThreadStopScope scope(shared->stop.get_token());
    run_guarded([&] { shared->body(shared->stop.get_token()); });
  }
  // Destroys what the body captured before done is set, so whoever sees done true knows those
  // destructors have run too.
  shared->body = nullptr;
  std::function<void()> notify;
  {
    std::lock_guard lock(shared->mutex);
    shared->done = true;
    // Copied in the same locked step that sets done, which leaves no gap: a hook set earlier is
    // called below, and one set later finds done true in adopt.
    notify = shared->on_done;
  }
  shared->cv.notify_all();
  // Outside the thread's lock: the reaper takes its own lock, then this one.
  if (notify) notify();
  return nullptr;
}

// Joins the threads whose owners stopped waiting for them, each once it has
// ended, so one that never ends holds up none of the others.
class Reaper {
public:
  void adopt(StackThread t, bool late) {
    {
      std::lock_guard lock(mutex_);
      if (!thread_) {
        thread_ = new std::jthread([this](std::stop_token stop) { loop(stop); });
      }
      orphans_.push_back({std::move(t), late});
      wakeups_ = true;  // it may have ended already
    }
    cv_.notify_all();
  }

  void wake() {
    {
      std::lock_guard lock(mutex_);
      wakeups_ = true;
    }
    cv_.notify_all();
  }

  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return orphans_.size() + joining_;
  }

  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_cv_.wait_for(lock, timeout, [&] { return orphans_.empty() && joining_ == 0; });
  }

private:
  void loop(std::stop_token stop) {
    set_thread_name("thread-reaper");
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      // Several wake-ups may fold into one pass, which is enough because a pass looks at every
      // orphan. The flag is cleared before the scan with the lock held, so a later wake-up causes
      // another pass.
      cv_.wait(lock, [&] { return wakeups_; });
      wakeups_ = false;
      std::vector<Orphan> ended;
      std::erase_if(orphans_, [&](Orphan& o) {
        if (!o.thread.finished()) return false;
        // Moving leaves o not joinable, so erasing it or assigning over it neither stops nor joins
        // anything.
        ended.push_back(std::move(o));
        return true;
      });
      joining_ += ended.size();
      // The lock must be free during the joins: an ended thread may still be on its way into
      // wake(), which needs it, and joining that thread with the lock held would deadlock.
      lock.unlock();
      for (auto& o : ended) {
        const std::string name = o.thread.name();
        o.thread.join();
        if (o.late) {
          log::info(kThreadLog, "[thread] reaper joined late thread '{}'", name);
        } else {
          log::debug(kThreadLog, "[thread] reaper joined '{}'", name);
        }
      }
      lock.lock();
      joining_ -= ended.size();
      idle_cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  struct Orphan {
    StackThread thread;
    bool late = true;  // its owner gave up waiting (logged), or never meant to wait
  };
  std::vector<Orphan> orphans_;
  std::size_t joining_ = 0;
  bool wakeups_ = false;
  std::jthread* thread_ = nullptr;
};

Reaper& reaper() {
  static auto* r = new Reaper;
  return *r;
}

}  // namespace

StackThread::~StackThread() {
  if (!joinable_) return;
  request_stop();
  if (is_current()) {
    reap_later(std::move(*this));
    return;
  }
  join();
}

// handle_ is merely copied; clearing other.joinable_ is what leaves one object responsible for the
// join. The moved-from object has no shared block, so it reads as finished and nameless.
StackThread::StackThread(StackThread&& other) noexcept
    : shared_(std::move(other.shared_)), handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

StackThread& StackThread::operator=(StackThread&& other) noexcept {
  if (this != &other) {
    if (joinable_) {
      StackThread old(std::move(*this));
    }
    shared_ = std::move(other.shared_);
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

void StackThread::request_stop() {
  if (shared_) shared_->stop.request_stop();
}

std::stop_token StackThread::get_stop_token() const { return shared_ ? shared_->stop.get_token() : std::stop_token{}; }

bool StackThread::finished() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mutex);
  return shared_->done;
}

const std::string& StackThread::name() const {
  static const std::string kNone;
  return shared_ ? shared_->name : kNone;
}

// The system may reuse a handle once its thread is joined, so the comparison counts only while
// joinable_ is true.
bool StackThread::is_current() const { return joinable_ && ::pthread_equal(handle_, ::pthread_self()) != 0; }

void StackThread::join() {
  if (!joinable_) return;
  ::pthread_join(handle_, nullptr);
  joinable_ = false;
}

bool StackThread::join_for(std::chrono::milliseconds timeout) {
  if (!joinable_) return true;
  {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->cv.wait_for(lock, timeout, [&] { return shared_->done; })) return false;
  }
  join();  // the body has returned: only the thread's own exit is left
  return true;
}

Result<StackThread> try_spawn_with_stack(std::string name, std::size_t stack_bytes,
                                         std::move_only_function<void(std::stop_token)> fn) {
  auto shared = std::make_shared<StackThread::Shared>();
  shared->name = std::move(name);
  shared->body = std::move(fn);
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) {
    return fail(ErrorKind::Unavailable, std::string("failed to spawn thread: ") + std::strerror(rc));
  }
  int rc = 0;
  if (stack_bytes > 0) {
    const std::size_t page = 4096;
    std::size_t size = std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN);
    // Rounds up to whole pages: 100000 gives (100000 + 4095) / 4096 = 25 pages, or 102400 bytes.
    size = (size + page - 1) / page * page;
    rc = ::pthread_attr_setstacksize(&attr, size);
  }
  pthread_t handle{};
  // pthread_create passes on a bare pointer, so the new thread gets its own reference through this
  // heap copy and deletes it. If no thread was started, the failure branch below frees it.
  auto* start = new std::shared_ptr<StackThread::Shared>(shared);
  if (rc == 0) rc = ::pthread_create(&handle, &attr, &stack_thread_main, start);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return fail(ErrorKind::Unavailable, std::string("failed to spawn thread: ") + std::strerror(rc));
  }
  StackThread t;
  t.shared_ = std::move(shared);
  t.handle_ = handle;
  t.joinable_ = true;
  return t;
}

namespace {

// wake() is called with the block's lock released, because the reaper's scan takes its own lock
// first and then the block's; the opposite order here could deadlock.
void adopt(StackThread thread, const std::shared_ptr<StackThread::Shared>& shared, bool late) {
  reaper().adopt(std::move(thread), late);
  bool done;
  {
    std::lock_guard lock(shared->mutex);
    shared->on_done = [] { reaper().wake(); };
    done = shared->done;
  }
  // It may have ended after the reaper looked and before the hook was set.
  if (done) reaper().wake();
}

}  // namespace

void reap_later(StackThread thread) {
  if (!thread.joinable()) return;
  // Kept because thread is moved away next, while adopt still has to set the hook, perhaps after
  // the reaper has already joined the thread.
  auto shared = thread.shared_;
  adopt(std::move(thread), shared, true);
}

void reap_when_done(StackThread thread) {
  if (!thread.joinable()) return;
  auto shared = thread.shared_;
  adopt(std::move(thread), shared, false);
}

std::size_t reaper_pending() { return reaper().pending(); }

bool reaper_wait_idle(std::chrono::milliseconds timeout) { return reaper().wait_idle(timeout); }

JoinOutcome stop_and_join_until(StackThread& thread, std::chrono::steady_clock::time_point deadline) {
  if (!thread.joinable()) return JoinOutcome::Joined;
  thread.request_stop();
  if (thread.is_current()) {
    reap_later(std::move(thread));
    return JoinOutcome::Own;
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past gives a zero wait, which still joins a thread whose body has ended.
  if (thread.join_for(std::max(left, std::chrono::milliseconds(0)))) return JoinOutcome::Joined;
  reap_later(std::move(thread));
  return JoinOutcome::Late;
}

}  // namespace quelby::core
