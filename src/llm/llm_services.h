#pragma once
// The language-model subsystem's share of the managed state: the client and
// addresses, the cloud session, and what the commands need of higher
// subsystems (start-up connects them).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "llm/cloud_session.h"
#include "llm/llm_client.h"

namespace quelby::llm {

// The notes store, as the note AI action sees it.
struct NoteAccess {
  // The content of a live note; nothing for an unknown or deleted one.
  std::function<std::optional<std::string>(std::string_view note_id)> live_note_content;
  // Replaces the content (a revision with `source`) and refreshes the
  // note's index entry, only while the stored content is still
  // `read_content` (the note may have been edited during the model call);
  // the updated note as JSON text.
  std::function<core::Result<std::string>(std::string_view note_id, const std::string& read_content,
                                          const std::string& content, const std::string& source)>
      update_content;
};

struct LlmServices {
  LlmClient client;
  std::shared_ptr<CloudSession> cloud_session;  // null: no one can sign in yet
  NoteAccess notes;
};

}  // namespace quelby::llm
