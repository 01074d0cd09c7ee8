#include "input/text_injector.h"

#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/log.h"
#include "core/text.h"
#include "host/win32.h"
#include "input/foreground_elevation.h"
#include "input/input_marker.h"

namespace quelby::input {

namespace win32 = host::win32;

namespace {

constexpr std::string_view kTextInjectorLog = "quelby::input";

constexpr std::uint32_t kRetryIntervalMs = 10;
constexpr unsigned kPlaceRetries = 3;
constexpr unsigned kRestoreRetries = 1;
constexpr std::uint32_t kSettleMs = 30;
constexpr std::uint32_t kProbePauseMs = 10;
constexpr std::uint32_t kAfterPasteMs = 250;
constexpr std::uint32_t kAfterCopyMs = 120;

constexpr std::array<std::uint16_t, 8> kModifierKeys{
    win32::VK_LSHIFT, win32::VK_RSHIFT, win32::VK_LCONTROL, win32::VK_RCONTROL,
    win32::VK_LMENU,  win32::VK_RMENU,  win32::VK_LWIN,     win32::VK_RWIN,
};

win32::INPUT marked_key(std::uint16_t vk, bool up) {
  win32::INPUT in;
  in.type = win32::INPUT_KEYBOARD;
  in.ki = win32::KEYBDINPUT{};
  in.ki.wVk = vk;
  in.ki.wScan = 0;
  in.ki.dwFlags = up ? win32::KEYEVENTF_KEYUP : 0;
  in.ki.time = 0;
  in.ki.dwExtraInfo = kInputMarker;
  return in;
}

std::string formats_list(const std::vector<std::uint32_t>& formats) {
  std::string out;
  for (auto f : formats) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{:#x}", f);
  }
  return out;
}

constexpr std::string_view kNoTargetMessage = "No window is in the foreground to paste into; nothing was pasted";

std::unexpected<core::Error> no_target() { return core::fail(core::ErrorKind::NotFound, std::string(kNoTargetMessage)); }

bool is_no_target(const core::Error& e) { return e.kind == core::ErrorKind::NotFound && e.message == kNoTargetMessage; }

}  // namespace

std::optional<std::string> ChunkedInjectionSession::saved_text() const {
  if (!saved) return std::nullopt;
  for (const auto& item : saved->items) {
    if (item.format == win32::CF_UNICODETEXT && item.bytes) return win32::utf8_from_utf16le(*item.bytes);
  }
  return std::nullopt;
}

ClipboardPasteInjector::ClipboardPasteInjector(std::shared_ptr<win32::Desktop> desktop,
                                               std::shared_ptr<HeldTriggerVk> held_trigger_vk,
                                               std::shared_ptr<ForegroundElevation> elevation)
    : desktop_(std::move(desktop)),
      held_trigger_vk_(std::move(held_trigger_vk)),
      elevation_(std::move(elevation)),
      clipboard_(*desktop_) {}

core::Result<std::uint32_t> ClipboardPasteInjector::clipboard_set_text_retry(std::string_view text, unsigned retries) {
  for (unsigned attempt = 0;; ++attempt) {
    auto written = clipboard_.set_text(text);
    if (written) return *written;
    if (attempt == retries) {
      return core::fail(core::ErrorKind::Unavailable,
                        fmt::format("Clipboard set failed after {} retries: {}", retries, written.error().message));
    }
    desktop_->Sleep(kRetryIntervalMs);
  }
}

core::Result<win32::ClipboardSnapshot> ClipboardPasteInjector::snapshot_retry(unsigned retries) {
  for (unsigned attempt = 0;; ++attempt) {
    auto snap = clipboard_.snapshot();
    if (snap) {
      if (!snap->unreadable.empty()) {
        core::log::warn(kTextInjectorLog, "[Quelby] clipboard format(s) {} cannot be read; they will not come back after the paste",
                        formats_list(snap->unreadable));
      }
      return snap;
    }
    if (attempt == retries) {
      return core::fail(core::ErrorKind::Unavailable,
                        fmt::format("Clipboard read failed after {} retries: {}", retries, snap.error().message));
    }
    desktop_->Sleep(kRetryIntervalMs);
  }
}

void ClipboardPasteInjector::restore_over_own_write(const win32::ClipboardSnapshot& saved, std::uint32_t own_sequence,
                                                    bool leave_when_empty) {
  if (leave_when_empty && saved.items.empty()) return;
  for (unsigned attempt = 0;; ++attempt) {
    auto restored = clipboard_.restore(saved, own_sequence);
    if (restored) {
      if (!*restored) core::log::info(kTextInjectorLog, "[Quelby] the clipboard changed during the paste; keeping the new content");
      return;
    }
    if (attempt == kRestoreRetries) {
      core::log::warn(kTextInjectorLog, "[Quelby] could not restore the clipboard: {}", restored.error().message);
      return;
    }
    desktop_->Sleep(kRetryIntervalMs);
  }
}

core::Status ClipboardPasteInjector::release_held_modifiers() {
  const std::uint32_t held = held_trigger_vk_ ? held_trigger_vk_->load() : 0;
  std::vector<win32::INPUT> ups;
  for (auto vk : kModifierKeys) {
    if (vk != held) ups.push_back(marked_key(vk, true));
  }
  const std::uint32_t sent =
      desktop_->SendInput(static_cast<std::uint32_t>(ups.size()), ups.data(), static_cast<int>(sizeof(win32::INPUT)));
  if (sent == 0) return core::fail(core::ErrorKind::Unavailable, "SendInput could not release held modifiers");
  return core::ok();
}

std::uint32_t ClipboardPasteInjector::send_ctrl_chord(std::uint16_t vk) {
  const std::array<win32::INPUT, 4> chord{marked_key(win32::VK_LCONTROL, false), marked_key(vk, false),
                                          marked_key(vk, true), marked_key(win32::VK_LCONTROL, true)};
  const std::uint32_t sent = desktop_->SendInput(4, chord.data(), static_cast<int>(sizeof(win32::INPUT)));
  if (sent > 0 && sent < 4) {
    // A chord cut short leaves its keys down for every later keystroke of
    // the user: let them up.
    std::vector<win32::INPUT> ups;
    if (sent == 2) ups.push_back(marked_key(vk, true));
    ups.push_back(marked_key(win32::VK_LCONTROL, true));
    desktop_->SendInput(static_cast<std::uint32_t>(ups.size()), ups.data(), static_cast<int>(sizeof(win32::INPUT)));
  }
  return sent;
}

core::Status ClipboardPasteInjector::paste_placed_text() {
  desktop_->Sleep(kSettleMs);
  if (desktop_->GetForegroundWindow() == 0) return no_target();
  switch (elevation_->foreground_window_elevation()) {
    case Elevation::NotElevated: break;
    case Elevation::Elevated:
      return core::fail(core::ErrorKind::Unavailable,
                        "UIPI: target window is elevated, text copied to clipboard — paste manually (Ctrl+V)");
    case Elevation::Unknown:
      return core::fail(core::ErrorKind::Unavailable,
                        "Could not check the target window, text copied to clipboard — paste manually (Ctrl+V)");
  }
  if (auto st = release_held_modifiers(); !st) core::log::debug(kTextInjectorLog, "[Quelby] {}", st.error().message);
  // The window may have closed since the check: a paste into no window
  // would be lost without a word.
  if (desktop_->GetForegroundWindow() == 0) return no_target();
  const std::uint32_t sent = send_ctrl_chord('V');
  if (sent < 4) {
    return core::fail(core::ErrorKind::Unavailable,
                      fmt::format("SendInput sent {} of 4 inputs — UIPI may have blocked injection", sent));
  }
  desktop_->Sleep(kAfterPasteMs);
  return core::ok();
}

core::Status ClipboardPasteInjector::clipboard_paste_inject(std::string_view text, std::optional<std::string_view>,
                                                            bool, bool auto_paste) {
  if (!auto_paste) {
    // The text is left for the user to paste.
    auto placed = clipboard_set_text_retry(text, kPlaceRetries);
    if (!placed) return core::fail(placed.error());
    return core::ok();
  }
  auto saved = snapshot_retry(kPlaceRetries);
  if (!saved) return core::fail(saved.error());
  auto own = clipboard_set_text_retry(text, kPlaceRetries);
  if (!own) return core::fail(own.error());
  if (auto st = paste_placed_text(); !st) {
    // With no window to paste into the text cannot land anywhere: the
    // user's clipboard comes back rather than be lost for nothing.
    if (is_no_target(st.error())) restore_over_own_write(*saved, *own, false);
    return st;
  }
  // An empty clipboard keeps the pasted text.
  restore_over_own_write(*saved, *own, true);
  return core::ok();
}

core::Result<ChunkedInjectionSession> ClipboardPasteInjector::begin_chunked_session(std::optional<std::string_view>) {
  auto saved = snapshot_retry(kPlaceRetries);
  if (!saved) return core::fail(saved.error());
  ChunkedInjectionSession session;
  session.own_sequence = saved->sequence;
  session.saved = std::move(*saved);
  return session;
}

core::Status ClipboardPasteInjector::inject_chunk(ChunkedInjectionSession& session, std::string_view text) {
  if (clipboard_.sequence() != session.own_sequence) {
    // The user copied something since the session's last write: that copy is
    // what comes back at the end.
    auto fresh = snapshot_retry(kPlaceRetries);
    if (!fresh) return core::fail(fresh.error());
    session.saved = std::move(*fresh);
  }
  auto own = clipboard_set_text_retry(text, kPlaceRetries);
  if (!own) return core::fail(own.error());
  session.own_sequence = *own;
  return paste_placed_text();
}

core::Status ClipboardPasteInjector::end_chunked_session(ChunkedInjectionSession session) {
  if (session.saved) restore_over_own_write(*session.saved, session.own_sequence, true);
  return core::ok();
}

core::Status ClipboardPasteInjector::send_undo_shortcut() {
  const std::uint32_t sent = send_ctrl_chord('Z');
  if (sent < 4) {
    return core::fail(core::ErrorKind::Unavailable, fmt::format("SendInput sent {} of 4 inputs for Ctrl+Z", sent));
  }
  return core::ok();
}

core::Status ClipboardPasteInjector::delete_chars(std::size_t) { return send_undo_shortcut(); }

core::Result<VerifiedReplaceOutcome> ClipboardPasteInjector::verified_replace(const VerifiedReplaceRequest&) {
  return VerifiedReplaceOutcome::Unsupported;
}

core::Result<std::optional<std::string>> ClipboardPasteInjector::selection_probe_copy() {
  auto saved = snapshot_retry(kPlaceRetries);
  if (!saved) return core::fail(saved.error());
  const auto since_epoch = desktop_->clock().system_now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::string sentinel =
      fmt::format("__QUELBY_SELECTION_PROBE_{}__", ns < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ns));
  auto own = clipboard_set_text_retry(sentinel, kPlaceRetries);
  if (!own) return core::fail(own.error());
  desktop_->Sleep(kSettleMs);
  (void)release_held_modifiers();
  desktop_->Sleep(kProbePauseMs);
  const std::uint32_t sent = send_ctrl_chord('C');
  desktop_->Sleep(kAfterCopyMs);
  std::optional<std::string> captured;
  if (auto text = clipboard_.get_text()) captured = std::move(*text);
  // The application's copy changed the clipboard on purpose: put the
  // user's content back whatever the sequence number says now, so the
  // sentinel never stays (an empty clipboard is emptied again).
  const std::uint32_t now_sequence = clipboard_.sequence();
  restore_over_own_write(*saved, now_sequence, false);
  if (sent < 4) {
    core::log::warn(kTextInjectorLog, "[Quelby] selection-probe Ctrl+C failed; clipboard restored: {}",
                    fmt::format("SendInput sent {} of 4 inputs for Ctrl+C", sent));
  }
  if (!captured || *captured == sentinel || core::text::trim(*captured).empty()) return std::optional<std::string>{};
  return captured;
}

}  // namespace quelby::input
