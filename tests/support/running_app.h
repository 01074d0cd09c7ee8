#pragma once
// A host::App whose event loop runs on a thread of its own for as long as the
// object lives: going out of scope asks the loop to exit and joins it, so a
// failed assertion never leaves the loop running behind the test.
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "core/result.h"
#include "core/thread.h"
#include "host/shell.h"

namespace quelby::test {

class RunningApp {
public:
  // Builds the App and starts its loop; the build's error otherwise.
  static core::Result<RunningApp> start(host::ShellBuilder& builder) {
    auto app = builder.build();
    if (!app) return core::fail(std::move(app.error()));
    return RunningApp(std::move(*app));
  }

  explicit RunningApp(host::App app)
      : app_(std::make_unique<host::App>(std::move(app))), handle_(app_->handle()) {
    std::promise<core::Result<int>> result;
    result_ = result.get_future();
    // The App sits on the heap, so the loop keeps its target when this moves.
    loop_ = core::spawn_named("app-loop", [app = app_.get(), result = std::move(result)]() mutable {
      result.set_value(app->run());
    });
  }

  ~RunningApp() { (void)stop(); }

  RunningApp(RunningApp&&) noexcept = default;
  // Assigning over a running loop would have to stop it first; say so by hand.
  RunningApp& operator=(RunningApp&&) = delete;
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  host::AppHandle& handle() { return handle_; }

  // Asks the loop to end with `code` (unless it has ended) and waits for it;
  // what run() answered. The handle stays valid, with no loop behind it.
  core::Result<int> stop(int code = 0) {
    if (loop_.joinable()) handle_.exit(code);
    return wait();
  }

  // Waits for the loop to end by itself (an exit asked for elsewhere); what
  // run() answered. Again after that: the same answer.
  core::Result<int> wait() {
    if (loop_.joinable()) loop_.join();
    if (result_.valid()) answer_ = result_.get();
    return answer_;
  }

private:
  std::unique_ptr<host::App> app_;
  host::AppHandle handle_;
  std::future<core::Result<int>> result_;
  core::Result<int> answer_ = core::fail(core::ErrorKind::Internal, "the loop never ran");
  std::jthread loop_;
};

}  // namespace quelby::test
