#pragma once
// Agent mode: one spoken request answered by the language model, which may
// use the note tools up to three times; the answer is typed into the focused
// field, kept in the agent conversation (last 40 messages) and stored with
// the assistant conversations.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "llm/tasks.h"
#include "notes/store/notes_records.h"
#include "settings/app_settings.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::dictation {

inline constexpr std::size_t kAgentHistoryLimit = 40;
inline constexpr int kAgentToolRounds = 3;
inline constexpr std::size_t kAgentRelatedNotes = 3;

// The start: pre-flight, microphone, then the session on its own thread.
// The caller has claimed the capture for the agent.
void start_agent_mode(const host::AppHandle& app);
// The session body, on its own thread, with the settings of the start.
void agent_session(const host::AppHandle& app, settings::AppSettings settings);

// "Conversation"-less title of a new stored conversation: the transcript,
// cut to 60 characters with "…" when longer.
std::string agent_conversation_title(std::string_view transcript);

// The related notes for the model's first call: "[n] title: the first 300
// characters", one per note from 1, joined by a blank line; none without
// notes.
std::optional<std::string> agent_notes_context(const std::vector<notes::Note>& related);

}  // namespace quelby::dictation
