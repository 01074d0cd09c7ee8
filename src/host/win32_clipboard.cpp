#include "host/win32_clipboard.h"

#include <fmt/core.h>

#include "core/text.h"

namespace quelby::host::win32 {

std::string utf16le_from_utf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2 + 2);
  auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const char32_t c = core::text::next_char(utf8, pos);
    if (c >= 0x10000) {
      const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(static_cast<std::uint32_t>(c));
    }
  }
  unit(0);
  return out;
}

std::string utf8_from_utf16le(std::string_view bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  auto at = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t u = at(i);
    if (u == 0) break;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const std::uint32_t low = at(i + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        core::text::append_char(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) {
      core::text::append_char(out, U'\uFFFD');
    } else {
      core::text::append_char(out, static_cast<char32_t>(u));
    }
  }
  return out;
}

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
