#include "input/foreground_elevation.h"

#include "host/win32.h"

namespace quelby::input {

namespace win32 = host::win32;

ForegroundElevation::ForegroundElevation(std::shared_ptr<win32::Desktop> desktop) : desktop_(std::move(desktop)) {}

Elevation ForegroundElevation::foreground_window_elevation() {
  auto& d = *desktop_;
  const win32::HWND hwnd = d.GetForegroundWindow();
  if (hwnd == 0) return Elevation::Unknown;
  {
    const auto now = d.clock().now();
    std::lock_guard lock(mu_);
    // Fresh while less than one whole second has passed; a reading earlier
    // than the entry's counts as fresh too.
    if (memo_ && memo_->hwnd == hwnd &&
        (now < memo_->at || std::chrono::duration_cast<std::chrono::seconds>(now - memo_->at).count() == 0)) {
      return memo_->elevated ? Elevation::Elevated : Elevation::NotElevated;
    }
  }
  std::uint32_t pid = 0;
  d.GetWindowThreadProcessId(hwnd, &pid);
  if (pid == 0) return Elevation::Unknown;
  const win32::HANDLE process = d.OpenProcess(win32::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  if (process == 0) return Elevation::Unknown;
  win32::HANDLE token = 0;
  const bool token_opened = d.OpenProcessToken(process, win32::TOKEN_QUERY, &token);
  d.CloseHandle(process);
  if (!token_opened) return Elevation::Unknown;
  win32::TOKEN_ELEVATION elevation;
  std::uint32_t size = 0;
  const bool read = d.GetTokenInformation(token, win32::TokenElevation, &elevation, sizeof elevation, &size);
  d.CloseHandle(token);
  if (!read) return Elevation::Unknown;
  const bool elevated = elevation.TokenIsElevated != 0;
  const auto now = d.clock().now();
  std::lock_guard lock(mu_);
  memo_ = Memo{now, hwnd, elevated};
  return elevated ? Elevation::Elevated : Elevation::NotElevated;
}

}  // namespace quelby::input
