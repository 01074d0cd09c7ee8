#pragma once
// The clipboard facility over the simulated desktop's clipboard calls: each
// operation opens the clipboard once, works and closes it again (it does not
// retry; callers decide how often to try). Text is CF_UNICODETEXT, given and
// answered as UTF-8. A snapshot keeps every format's bytes, so putting it
// back restores images, rich text and file lists alike.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "host/win32.h"

namespace quelby::host::win32 {

// UTF-16LE with the terminating zero, as CF_UNICODETEXT holds it.
std::string utf16le_from_utf8(std::string_view utf8);
// Up to the first zero unit; unpaired surrogates become U+FFFD.
std::string utf8_from_utf16le(std::string_view bytes);

struct ClipboardSnapshot {
  std::vector<ClipboardItem> items;       // every format that could be read, in order
  std::vector<std::uint32_t> unreadable;  // formats held that could not be read
  std::uint32_t sequence = 0;             // the sequence number while it was read
  bool holds_nothing() const { return items.empty() && unreadable.empty(); }
};

class ClipboardFacility {
public:
  explicit ClipboardFacility(Desktop& desktop) : desktop_(desktop) {}

  // The text; none when the clipboard holds no text.
  core::Result<std::optional<std::string>> get_text();
  // Replaces the whole content with the text; answers the sequence number
  // the clipboard had when it was closed again.
  core::Result<std::uint32_t> set_text(std::string_view utf8);
  core::Result<ClipboardSnapshot> snapshot();
  // Puts the snapshot back (an empty one empties the clipboard). With
  // `only_if_sequence`, only when the clipboard still has that sequence
  // number, checked while it is open: answers false, changing nothing, when
  // someone else wrote to it since.
  core::Result<bool> restore(const ClipboardSnapshot& snapshot, std::optional<std::uint32_t> only_if_sequence);
  std::uint32_t sequence() const { return desktop_.GetClipboardSequenceNumber(); }

private:
  core::Status open();

  Desktop& desktop_;
};

}  // namespace quelby::host::win32
