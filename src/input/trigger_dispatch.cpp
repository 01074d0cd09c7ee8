#include "input/trigger_dispatch.h"

#include <utility>

#include "core/log.h"
#include "core/panic.h"

namespace quelby::input {
namespace {
constexpr std::string_view kTriggerDispatchLog = "quelby::input";
constexpr std::chrono::milliseconds kCloseDeadline{3000};
}  // namespace

SerialDispatcher::SerialDispatcher(Lines lines) : lines_(std::move(lines)) {}

SerialDispatcher::~SerialDispatcher() { close(); }

bool SerialDispatcher::post(Task task) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (!channel_) {
    channel_ = std::make_shared<core::Channel<Task>>();
    // The body holds only the channel: it may outlive this object at the reaper.
    auto worker = core::try_spawn_with_stack(lines_.thread_name, 0, [channel = channel_, lines = lines_](
                                                                      std::stop_token stop) {
      core::log::info(kTriggerDispatchLog, "{}", lines.started);
      while (auto task = channel->recv(stop)) {
        try {
          (*task)();
        } catch (...) {
          core::log::error(kTriggerDispatchLog, "[Quelby] {}: a handler failed: {}", lines.thread_name,
                           core::describe_current_exception("unknown error"));
        }
      }
      core::log::warn(kTriggerDispatchLog, "{}", lines.exited);
    });
    if (!worker) {
      core::log::error(kTriggerDispatchLog, "[Quelby] {}: {}", lines_.thread_name, worker.error().message);
      channel_.reset();
      return false;
    }
    worker_ = std::move(*worker);
  }
  return channel_->try_send(std::move(task)).has_value();
}

void SerialDispatcher::close() {
  core::StackThread worker;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (channel_) channel_->close();
    worker = std::move(worker_);
  }
  if (!worker.joinable()) return;
  // Queued tasks still run: closing only means no more come.
  if (!worker.is_current() && worker.join_for(kCloseDeadline)) return;
  core::log::warn(kTriggerDispatchLog, "[Quelby] {}: a handler is still running; left to finish on its own",
                  lines_.thread_name);
  worker.request_stop();
  core::reap_later(std::move(worker));
}

}  // namespace quelby::input
