#pragma once
// Starts children that must end with this process. The kernel's
// parent-death signal follows the thread that started a child, not the
// process, so such children are started from one thread that lives as long
// as this launcher (started on first use).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/process.h"

namespace quelby::core {

// The process's own launcher: for children that must end with this process
// but outlive the thread that starts them (a helper kept beside a meeting or
// a dictation). Started on first use and never stopped, so its children end
// only with the process or their owner.
class ProcessLauncher;
ProcessLauncher& process_launcher();

class ProcessLauncher {
public:
  ProcessLauncher() = default;
  ~ProcessLauncher();  // stops the thread; children it started are then killed by the kernel
  ProcessLauncher(const ProcessLauncher&) = delete;
  ProcessLauncher& operator=(const ProcessLauncher&) = delete;

  // Process::spawn with end_with_parent set, run on the launcher's thread.
  Result<Process> spawn(ProcessOptions options);

private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  std::jthread thread_;
};

}  // namespace quelby::core
