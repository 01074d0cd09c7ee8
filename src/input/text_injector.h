#pragma once
// Text reaches the focused application by one road: it is put on the
// clipboard, a synthetic Ctrl+V goes to the foreground window, and the
// clipboard's earlier content is put back. The same technique reads the
// selection (Ctrl+C), undoes the last paste (Ctrl+Z) and pastes streamed
// text chunk by chunk.
//
// The user's clipboard is saved whole (every format it holds, images, rich
// text and file lists included) and put back only over the program's own
// write: when the user copies something while a paste is under way, their
// new copy stays. Where the clipboard cannot be read first, nothing is
// pasted, so nothing of it is lost.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "host/win32_clipboard.h"
#include "input/held_trigger.h"

namespace quelby::host::win32 {
class Desktop;
}

namespace quelby::input {

class ForegroundElevation;

// What the dictation pipeline asks of an in-place replacement: put
// `replacement` where `expected` stands in the target's field. The
// clipboard-paste injector reads none of it.
struct VerifiedReplaceRequest {
  std::optional<std::uint64_t> target_id;  // the target window's platform id, when known
  std::string expected;
  std::string replacement;
  bool source_injected = true;  // the program typed `expected` itself
};

// Only Unsupported comes from clipboard paste; back ends that can replace
// text in place answer the others. Unsupported, HelperUnavailable,
// NoElement, NoValue and NotSettable leave the field untouched and let the
// caller fall back to removing and pasting; the rest mean the target could
// not be matched safely.
enum class VerifiedReplaceOutcome {
  Replaced,
  Unsupported,
  HelperUnavailable,
  BadRequest,
  EmptyExpected,
  NoElement,
  NoValue,
  SelectionMismatch,
  NoMatch,
  MultipleMatches,
  NotSettable,
  Failed,
};

// One streamed paste, owned by the caller from begin to end.
struct ChunkedInjectionSession {
  // The clipboard when the session began (or as the user last copied it
  // between chunks).
  std::optional<host::win32::ClipboardSnapshot> saved;
  // The sequence number the clipboard had after the session's last write;
  // anything else means someone else wrote to it.
  std::uint32_t own_sequence = 0;
  // The text part of `saved`, for callers that show it.
  std::optional<std::string> saved_text() const;
};

class TextInjector {
public:
  virtual ~TextInjector() = default;
  virtual core::Status clipboard_paste_inject(std::string_view text, std::optional<std::string_view> target_hint,
                                              bool focus_aware_paste, bool auto_paste) = 0;
  virtual core::Result<std::optional<std::string>> selection_probe_copy() = 0;
  virtual core::Status send_undo_shortcut() = 0;
  virtual core::Status delete_chars(std::size_t count) = 0;
  virtual core::Result<VerifiedReplaceOutcome> verified_replace(const VerifiedReplaceRequest& request) = 0;
  virtual core::Result<ChunkedInjectionSession> begin_chunked_session(std::optional<std::string_view> target_hint) = 0;
  virtual core::Status inject_chunk(ChunkedInjectionSession& session, std::string_view text) = 0;
  virtual core::Status end_chunked_session(ChunkedInjectionSession session) = 0;
};

// The clipboard-paste injector on the (simulated) Windows desktop. Holds no
// state between calls; every operation blocks its caller for the waits the
// paste needs (at least 280 ms for a paste or a chunk, 160 ms for a probe).
class ClipboardPasteInjector final : public TextInjector {
public:
  ClipboardPasteInjector(std::shared_ptr<host::win32::Desktop> desktop, std::shared_ptr<HeldTriggerVk> held_trigger_vk,
                         std::shared_ptr<ForegroundElevation> elevation);

  core::Status clipboard_paste_inject(std::string_view text, std::optional<std::string_view> target_hint,
                                      bool focus_aware_paste, bool auto_paste) override;
  core::Result<std::optional<std::string>> selection_probe_copy() override;
  core::Status send_undo_shortcut() override;
  core::Status delete_chars(std::size_t count) override;
  core::Result<VerifiedReplaceOutcome> verified_replace(const VerifiedReplaceRequest& request) override;
  core::Result<ChunkedInjectionSession> begin_chunked_session(std::optional<std::string_view> target_hint) override;
  core::Status inject_chunk(ChunkedInjectionSession& session, std::string_view text) override;
  core::Status end_chunked_session(ChunkedInjectionSession session) override;

  // Puts the text on the clipboard, trying 1 + retries times 10 ms apart;
  // answers the clipboard's sequence number after the write.
  core::Result<std::uint32_t> clipboard_set_text_retry(std::string_view text, unsigned retries);
  // Key-ups of both Shift, Ctrl, Alt and Windows keys, but not of the
  // trigger key the user is holding.
  core::Status release_held_modifiers();

private:
  core::Result<host::win32::ClipboardSnapshot> snapshot_retry(unsigned retries);
  // Puts the snapshot back over the program's own write (sequence
  // `own_sequence`); a snapshot with nothing readable leaves the clipboard.
  void restore_over_own_write(const host::win32::ClipboardSnapshot& saved, std::uint32_t own_sequence,
                              bool leave_when_empty);
  // Ctrl + key down and up; answers how many of the 4 events went in.
  std::uint32_t send_ctrl_chord(std::uint16_t vk);
  // The 30 ms settle, the elevation refusal, the modifier release, Ctrl+V
  // and the 250 ms for the application to read the clipboard.
  core::Status paste_placed_text();

  std::shared_ptr<host::win32::Desktop> desktop_;
  std::shared_ptr<HeldTriggerVk> held_trigger_vk_;
  std::shared_ptr<ForegroundElevation> elevation_;
  host::win32::ClipboardFacility clipboard_;
};

}  // namespace quelby::input
