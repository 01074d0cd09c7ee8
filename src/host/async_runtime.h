#pragma once
// The shell's async runtime: a small fixed pool for detached tasks and a
// bounded blocking pool for jobs that wait on files, networks, stores or
// processes. Reached through AppHandle::runtime(); stopped and joined (with a
// bound) when the App is dropped. Tasks still queued then are dropped
// unrun, which releases whatever they own.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/panic.h"
#include "core/result.h"

namespace quelby::host {

// The text a failed job (or command) answers when its exception carries none.
inline constexpr std::string_view kUnknownTaskFailure = "task failed with an unknown exception";

namespace detail {
struct RuntimeCore;

void log_continuation_failure(std::string_view what) noexcept;

template <class T>
struct JoinState {
  std::mutex m;
  std::condition_variable cv;
  std::optional<core::Result<T>> result;
  bool done = false;
  // Set by JoinHandle::then: takes the outcome instead of `result`.
  std::move_only_function<void(core::Result<T>)> continuation;

  void set(core::Result<T> r) {
    std::move_only_function<void(core::Result<T>)> next;
    {
      std::lock_guard lock(m);
      if (done) return;
      done = true;
      if (continuation) {
        next = std::move(continuation);
        continuation = nullptr;
      } else {
        result.emplace(std::move(r));
      }
    }
    if (!next) return cv.notify_all();
    run(next, std::move(r));
  }

  // Called from destructors too (a job dropped unrun): nothing escapes.
  static void run(std::move_only_function<void(core::Result<T>)>& fn, core::Result<T> r) noexcept {
    try {
      fn(std::move(r));
    } catch (...) {
      log_continuation_failure(core::describe_current_exception(kUnknownTaskFailureText));
    }
  }
  static constexpr std::string_view kUnknownTaskFailureText = "the continuation failed with an unknown exception";
};

// Held by the job; answers "task was cancelled" when the job is dropped
// before it ran.
template <class T>
struct JoinPromise {
  std::shared_ptr<JoinState<T>> state;
  explicit JoinPromise(std::shared_ptr<JoinState<T>> s) : state(std::move(s)) {}
  JoinPromise(const JoinPromise&) = delete;
  JoinPromise& operator=(const JoinPromise&) = delete;
  ~JoinPromise() {
    if (state) state->set(core::fail(core::ErrorKind::Cancelled, "task was cancelled"));
  }
};
}  // namespace detail

// The outcome of a blocking job: its value, or a failure whose message is
// the exception's text or "task was cancelled". Dropping the handle leaves
// the job running.
template <class T>
class JoinHandle {
public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : state_(std::move(s)) {}

  bool valid() const { return state_ != nullptr; }
  bool ready() const {
    std::lock_guard lock(state_->m);
    return state_->result.has_value();
  }
  // Waits for the job; the value is moved out, so call it once.
  core::Result<T> wait() {
    std::unique_lock lock(state_->m);
    state_->cv.wait(lock, [&] { return state_->result.has_value(); });
    return std::move(*state_->result);
  }
  // nullopt when the job has not ended within `timeout`.
  std::optional<core::Result<T>> wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->m);
    if (!state_->cv.wait_for(lock, timeout, [&] { return state_->result.has_value(); })) return std::nullopt;
    return std::move(*state_->result);
  }

  // Hands the outcome to `fn` instead of a waiting thread: fn runs once, on
  // the job's thread when it ends (or on the thread that drops it unrun,
  // with "task was cancelled"), or here at once when it has ended already.
  // So a task that needs a blocking job's result returns instead of holding
  // its worker while the job runs. Uses the handle up.
  void then(std::move_only_function<void(core::Result<T>)> fn) && {
    auto state = std::move(state_);
    std::unique_lock lock(state->m);
    if (!state->done) {
      state->continuation = std::move(fn);
      return;
    }
    core::Result<T> r = std::move(*state->result);
    state->result.reset();
    lock.unlock();
    detail::JoinState<T>::run(fn, std::move(r));
  }

private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

struct AsyncRuntimeOptions {
  std::size_t workers = 4;         // threads "async-N" for detached tasks
  std::size_t max_blocking = 64;   // blocking threads "blocking-N", started on demand
  std::chrono::milliseconds stop_deadline{2000};  // bound on joining at shutdown
};

class AsyncRuntime {
public:
  using Task = std::move_only_function<void()>;

  explicit AsyncRuntime(AsyncRuntimeOptions options = {});
  ~AsyncRuntime();  // shutdown()
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // A detached task on the worker pool. An exception escaping it is logged.
  // False once the runtime is stopping (the task is dropped unrun).
  bool spawn(Task task);

  // fn on the blocking pool; its handle yields fn's value or the failure.
  // fn may answer T or core::Result<T>.
  template <class Fn>
  auto spawn_blocking(Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    using T = typename unwrap<R>::type;
    auto state = std::make_shared<detail::JoinState<T>>();
    auto promise = std::make_shared<detail::JoinPromise<T>>(state);
    JoinHandle<T> handle(state);
    submit_blocking([fn = std::move(fn), promise = std::move(promise)]() mutable {
      core::Result<T> out = run_job<T, R>(fn);
      promise->state->set(std::move(out));
      promise->state.reset();
    });
    return handle;
  }

  // Requests stop, wakes every thread, drops the queued tasks and joins
  // within the deadline (late threads go to the reaper). Idempotent.
  void shutdown();

  bool stopping() const;
  std::size_t blocking_threads() const;  // started so far

private:
  template <class R>
  struct unwrap {
    using type = R;
  };
  template <class U>
  struct unwrap<core::Result<U>> {
    using type = U;
  };

  template <class T, class R, class Fn>
  static core::Result<T> run_job(Fn& fn) {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        return {};
      } else {
        return fn();
      }
    } catch (...) {
      return core::fail(core::ErrorKind::Internal, core::describe_current_exception(kUnknownTaskFailure));
    }
  }

  void submit_blocking(Task task);
  std::shared_ptr<detail::RuntimeCore> core_;
};

}  // namespace quelby::host
