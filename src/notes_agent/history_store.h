#pragma once
// The notes assistant's saved chat, one list of turns per note, in
// notes_agent_history.json (beside the settings, or in
// QUELBY_AGENT_HISTORY_DIR). Read whole, rewritten whole through a temporary
// sibling. A file that cannot be used loads as empty and is moved aside
// ("<name>.corrupt-<UTC time>", logged) before the next save replaces it, so
// a damaged history is never silently written over.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/result.h"

namespace quelby::notes_agent {

inline constexpr std::string_view kAgentHistoryFileName = "notes_agent_history.json";
inline constexpr std::size_t kAgentHistoryMaxTurns = 120;

struct HistoryTraceEntry {
  std::string name;
  std::string summary;
  bool operator==(const HistoryTraceEntry&) const = default;
};

struct AgentHistoryTurn {
  std::string role;  // any text; required
  std::string content;
  std::vector<HistoryTraceEntry> trace;
  std::optional<bool> edited;
  bool operator==(const AgentHistoryTurn&) const = default;
};

struct HistoryStore {
  // Note id to its turns, oldest first.
  std::map<std::string, std::vector<AgentHistoryTurn>> conversations;
  bool operator==(const HistoryStore&) const = default;
};

inline auto record_fields(core::RecordTag<HistoryTraceEntry>) {
  return core::record_table<HistoryTraceEntry>("HistoryTraceEntry",
                                               core::field("name", &HistoryTraceEntry::name).required(),
                                               core::field("summary", &HistoryTraceEntry::summary).required())
      .array_form();
}

inline auto record_fields(core::RecordTag<AgentHistoryTurn>) {
  return core::record_table<AgentHistoryTurn>(
             "AgentHistoryTurn", core::field("role", &AgentHistoryTurn::role).required(),
             core::field("content", &AgentHistoryTurn::content),
             core::field("trace", &AgentHistoryTurn::trace).omit_empty(),
             core::field("edited", &AgentHistoryTurn::edited).omit_empty())
      .array_form();
}

// The folder: QUELBY_AGENT_HISTORY_DIR when not blank (as given), else the
// configuration folder, else ".".
std::filesystem::path agent_history_path();

// Strict reading: a repeated known member, a missing role, a wrong type or
// trailing text fail the whole text; a repeated note id takes the later list.
core::Result<HistoryStore> agent_history_from_text(std::string_view text);
// Two-space indent, no line feed at the end.
core::Result<std::string> agent_history_to_text(const HistoryStore& store);

// Missing, unreadable or invalid: the empty store.
HistoryStore agent_history_load();
// The error is the file system's text.
core::Status agent_history_save(const HistoryStore& store);

// Held across every load-change-save (or load-take) of the file.
std::mutex& agent_history_lock();

// The three sequences the commands run, each under the lock.
std::vector<AgentHistoryTurn> agent_history_turns_of(std::string_view note_id);
// An empty list removes the note's entry; more than 120 keep the newest.
core::Status agent_history_put(std::string_view note_id, std::vector<AgentHistoryTurn> turns);
// Saves only when there was an entry.
core::Status agent_history_clear(std::string_view note_id);

}  // namespace quelby::notes_agent
