#pragma once
// One worker thread that runs the slot handlers of a hook in the order the
// hook queued them, so the hook procedure itself never waits for a handler
// (Windows removes a low-level hook that answers too slowly).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/channel.h"
#include "core/thread.h"

namespace quelby::input {

class SerialDispatcher {
public:
  struct Lines {
    std::string thread_name;
    std::string started;  // logged at info level when the worker starts
    std::string exited;   // logged at warning level when it ends
  };
  using Task = std::function<void()>;

  explicit SerialDispatcher(Lines lines);
  ~SerialDispatcher();  // close()
  SerialDispatcher(const SerialDispatcher&) = delete;
  SerialDispatcher& operator=(const SerialDispatcher&) = delete;

  // Queues without blocking; the worker starts on first use. A task posted
  // after close() is dropped (false).
  bool post(Task task);
  // No more tasks: the worker runs what is queued and ends (waited for a
  // bounded time; a handler still running then is left to the reaper).
  void close();

private:
  Lines lines_;
  std::mutex mutex_;
  std::shared_ptr<core::Channel<Task>> channel_;
  core::StackThread worker_;
  bool closed_ = false;
};

}  // namespace quelby::input
