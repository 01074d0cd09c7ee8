#include "host/win32_clipboard.h"

#include <fmt/core.h>

#include "core/text.h"

namespace quelby::host::win32 {

std::string utf16le_from_utf8(std::string_view utf8) {
  std::string out = core::text::to_utf16le(utf8);
  out.append(2, '\0');
  return out;
}

std::string utf8_from_utf16le(std::string_view bytes) { return core::text::from_utf16le(bytes); }

namespace {
std::string describe(std::uint32_t error) {
  switch (error) {
    case ERROR_ACCESS_DENIED: return "the clipboard is open in another application";
    case ERROR_CLIPBOARD_NOT_OPEN: return "the clipboard is not open";
    default: return fmt::format("clipboard error {}", error);
  }
}
}  // namespace

core::Status ClipboardFacility::open() {
  if (desktop_.OpenClipboard(0)) return core::ok();
  return core::fail(core::ErrorKind::Unavailable, describe(desktop_.GetLastError()));
}

core::Result<std::optional<std::string>> ClipboardFacility::get_text() {
  if (auto st = open(); !st) return core::fail(st.error());
  std::optional<std::string> text;
  if (desktop_.IsClipboardFormatAvailable(CF_UNICODETEXT)) {
    auto bytes = desktop_.GetClipboardData(CF_UNICODETEXT);
    if (!bytes) {
      const auto error = desktop_.GetLastError();
      desktop_.CloseClipboard();
      return core::fail(core::ErrorKind::Io, fmt::format("the clipboard's text cannot be read ({})", describe(error)));
    }
    text = utf8_from_utf16le(*bytes);
  }
  desktop_.CloseClipboard();
  return text;
}

core::Result<std::uint32_t> ClipboardFacility::set_text(std::string_view utf8) {
  if (auto st = open(); !st) return core::fail(st.error());
  const bool ok = desktop_.EmptyClipboard() && desktop_.SetClipboardData(CF_UNICODETEXT, utf16le_from_utf8(utf8));
  const auto error = desktop_.GetLastError();
  const std::uint32_t sequence = desktop_.GetClipboardSequenceNumber();
  desktop_.CloseClipboard();
  if (!ok) return core::fail(core::ErrorKind::Io, describe(error));
  return sequence;
}

core::Result<ClipboardSnapshot> ClipboardFacility::snapshot() {
  if (auto st = open(); !st) return core::fail(st.error());
  ClipboardSnapshot snap;
  snap.sequence = desktop_.GetClipboardSequenceNumber();
  for (std::uint32_t f = desktop_.EnumClipboardFormats(0); f != 0; f = desktop_.EnumClipboardFormats(f)) {
    if (auto bytes = desktop_.GetClipboardData(f)) {
      snap.items.push_back(ClipboardItem{f, std::move(*bytes)});
    } else {
      snap.unreadable.push_back(f);
    }
  }
  desktop_.CloseClipboard();
  return snap;
}

core::Result<bool> ClipboardFacility::restore(const ClipboardSnapshot& snap, std::optional<std::uint32_t> only_if_sequence) {
  if (auto st = open(); !st) return core::fail(st.error());
  if (only_if_sequence && desktop_.GetClipboardSequenceNumber() != *only_if_sequence) {
    desktop_.CloseClipboard();
    return false;
  }
  bool ok = desktop_.EmptyClipboard();
  for (const auto& item : snap.items) {
    if (!ok) break;
    ok = item.bytes.has_value() && desktop_.SetClipboardData(item.format, *item.bytes);
  }
  const auto error = desktop_.GetLastError();
  desktop_.CloseClipboard();
  if (!ok) return core::fail(core::ErrorKind::Io, describe(error));
  return true;
}

}  // namespace quelby::host::win32
