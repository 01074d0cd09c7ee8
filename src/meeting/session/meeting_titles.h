#pragma once
// A meeting's title after the fact: the suggestion (a stored proposal, the
// calendar event's summary, a title the language model writes from the
// transcript, else the current title), its streamed preview
// ("meeting-title-stream"), storing a proposal, and applying a title, which
// keeps the meeting's note title in step unless the user retitled the note.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/events.h"
#include "core/result.h"
#include "host/shell.h"
#include "llm/feature_config.h"
#include "llm/stream.h"
#include "meeting/record/meeting_note.h"
#include "meeting/record/meeting_record.h"

namespace quelby::host {
class AppHandle;
class Keyring;
}
namespace quelby::llm {
struct LlmServices;
}

namespace quelby::meeting {

inline constexpr std::string_view kMeetingTitleStreamEvent = "meeting-title-stream";
inline constexpr std::string_view kMeetingTitleSuggestedEvent = "meeting-title-suggested";
inline constexpr std::string_view kMeetingTitleEmptyMessage = "Meeting title must not be empty";
// The preview shows at most this much of a streamed title: a runaway answer
// never floods the front end with ever longer copies.
inline constexpr std::size_t kMeetingTitlePreviewLimit = 1024;

struct TitleSuggestion {
  std::string title;
  std::string source;  // "calendar", "llm", "fallback" or a stored proposal's source
};

// The streamed title so far, shared by the request and its retry after a
// session refresh; each piece is appended and the whole shown, trimmed.
class TitleStreamBuffer : public llm::MeetingTitleSink {
public:
  TitleStreamBuffer(commands::EventEmit emit, std::string meeting_id);
  void reset() override;
  void append(std::string_view piece) override;

private:
  commands::EventEmit emit_;
  std::string meeting_id_;
  std::mutex mu_;
  std::string text_;
};

// {"meeting_id", "partial"} as "meeting-title-stream", under the buffer's
// lock so previews arrive in order.
void emit_meeting_title_stream(const commands::EventEmit& emit, std::string_view meeting_id, std::string_view partial);

// The language model a title is asked of, read when the suggestion begins.
struct MeetingTitleModel {
  std::shared_ptr<llm::LlmServices> services;  // none: the model is not asked
  std::shared_ptr<host::Keyring> keyring;      // none: the settings' key as stored
  bool enabled = false;                        // llm_enabled
  llm::LlmFeatureConfig config;
  std::string cloud_user_email;
  std::string language;  // meeting_language trimmed, else language
  commands::EventEmit emit;  // the preview
  // Where the cloud session renewal announces an expired session.
  std::optional<host::AppHandle> app;
};
MeetingTitleModel meeting_title_model(const host::AppHandle& app);

struct MeetingTitleOptions {
  // The cloud session refresh's wait for a new token.
  std::chrono::milliseconds refresh_wait{2000};
  std::chrono::milliseconds refresh_poll{50};
};

// Errors are texts passed through log redaction.
core::Result<TitleSuggestion> suggest_meeting_title_llm(const MeetingTitleModel& model, const MeetingStore& store,
                                                        std::string_view meeting_id,
                                                        const MeetingTitleOptions& options = {});

// Sets the proposal on the record as it stands now (read under the
// meeting's lock), leaving every other field as it is.
core::Result<TitleSuggestion> meeting_store_suggested_title(const MeetingStore& store, std::string_view meeting_id,
                                                            std::string title, std::string source);

// "llm", "user", "calendar" by exact text; anything else auto.
MeetingNameSource meeting_name_source_from_text(std::string_view source);

// The saved record. A failed note retitle is logged, not answered: the
// meeting itself is saved.
core::Result<Meeting> meeting_apply_title(const MeetingStore& store, std::string_view meeting_id, std::string_view title,
                                          MeetingNameSource name_source, const MeetingNoteOptions& options = {});

}  // namespace quelby::meeting
