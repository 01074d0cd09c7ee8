#pragma once
// Whether the foreground window belongs to an elevated process. Windows
// silently drops synthetic input sent to such a window from a process of
// normal integrity, so the injector asks before it pastes. An answer that
// cannot be found out (no foreground window, a process or token that cannot
// be opened) is Unknown: a paste there may be dropped just the same, so
// callers treat it like Elevated rather than report a paste that never
// arrived. A successful look-up is remembered for one second per window.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "host/win32_types.h"

namespace quelby::host::win32 {
class Desktop;
}

namespace quelby::input {

enum class Elevation { NotElevated, Elevated, Unknown };

class ForegroundElevation {
public:
  explicit ForegroundElevation(std::shared_ptr<host::win32::Desktop> desktop);

  Elevation foreground_window_elevation();
  // True for Elevated and for Unknown.
  bool foreground_window_elevated() { return foreground_window_elevation() != Elevation::NotElevated; }

private:
  struct Memo {
    std::chrono::steady_clock::time_point at;
    host::win32::HWND hwnd = 0;
    bool elevated = false;
  };

  std::shared_ptr<host::win32::Desktop> desktop_;
  std::mutex mu_;
  std::optional<Memo> memo_;
};

}  // namespace quelby::input
