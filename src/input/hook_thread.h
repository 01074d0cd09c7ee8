#pragma once
// A low-level hook on a thread of its own that does nothing but pump
// messages (the hook procedure runs on it while it waits), as both the
// keyboard and the mouse hook need. At most one hook at a time, also while a
// hook thread is still starting.
#include <memory>
#include <string>

#include "host/win32.h"

namespace quelby::input {

class HookThread {
public:
  struct Lines {
    std::string thread_name;
    std::string installed;       // info level, once installed
    std::string failed_prefix;   // error level, followed by the OS error
  };

  HookThread(std::shared_ptr<host::win32::Desktop> desktop, int hook_kind, Lines lines);
  ~HookThread();  // shutdown()
  HookThread(const HookThread&) = delete;
  HookThread& operator=(const HookThread&) = delete;

  // Starts a hook thread with `proc` unless a hook is installed or starting;
  // false when one was. A thread that cannot install its hook logs the error
  // and ends, and the next call tries again.
  bool ensure_installed(host::win32::HOOKPROC proc);
  // Unhooks and ends the thread; true when a hook was installed.
  bool take_down();
  bool installed() const;
  // take_down(), then waits for the threads; later calls install nothing.
  void shutdown();

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quelby::input
