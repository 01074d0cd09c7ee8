#pragma once
// agent_conversations.json: the voice agent's stored conversations, read
// whole and rewritten whole. Every JSON file object of one path shares one
// process-wide lock; an upsert, the delete command and the cloud sync's
// merge each hold it across their load, change and save, so none writes
// over another's change. A file that cannot be used is moved aside
// ("agent_conversations.json.corrupt-<UTC time>", logged) before a write
// replaces it; writes go through a temporary sibling and a rename. A file
// larger than the reader reads is told as too large and kept (reads give
// nothing, writes fail), and a write past that size is refused.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud_versions.h"
#include "core/fs.h"
#include "core/json_file.h"
#include "core/record.h"
#include "core/result.h"

namespace quelby::notes {

inline constexpr std::string_view kAgentConversationsFileName = "agent_conversations.json";

struct AgentMessage {
  std::string role;
  std::string content;
  bool operator==(const AgentMessage&) const = default;
};

struct AgentConversation {
  std::string id;  // not kept unique: an upsert replaces the first record with it
  std::string title;
  std::vector<AgentMessage> messages;  // oldest first
  // Texts in whatever form their writers use; the store never reads them.
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;  // set: deleted (kept for the sync)

  bool live() const { return !deleted_at; }
  bool operator==(const AgentConversation&) const = default;
};

struct ConversationStore {
  std::vector<AgentConversation> conversations;
  // What the cloud holds of them (kind "conversation"; the sync keeps it).
  std::vector<core::CloudVersion> cloud_versions = {};
};

inline auto record_fields(core::RecordTag<AgentMessage>) {
  return core::record_table<AgentMessage>("AgentMessage", core::field("role", &AgentMessage::role).required(),
                                          core::field("content", &AgentMessage::content).required())
      .array_form();
}

inline auto record_fields(core::RecordTag<AgentConversation>) {
  return core::record_table<AgentConversation>(
             "AgentConversation", core::field("id", &AgentConversation::id).required(),
             core::field("title", &AgentConversation::title).required(),
             core::field("messages", &AgentConversation::messages).required(),
             core::field("created_at", &AgentConversation::created_at).required(),
             core::field("updated_at", &AgentConversation::updated_at).required(),
             core::field("deleted_at", &AgentConversation::deleted_at).omit_empty())
      .array_form();
}

inline auto record_fields(core::RecordTag<ConversationStore>) {
  return core::record_table<ConversationStore>(
             "ConversationStore", core::field("conversations", &ConversationStore::conversations),
             core::field("cloud_versions", &ConversationStore::cloud_versions).omit_empty())
      .array_form();
}

// The records as stored, and the file's content: `{"conversations": [...]}`
// (with "cloud_versions" after it when the sync noted any), two-space
// indent, no line feed at the end. Strict: a known member given
// twice, a missing or mistyped one, or trailing text fails the whole text.
core::Result<std::vector<AgentConversation>> agent_conversations_from_text(std::string_view text);
core::Result<std::string> agent_conversations_to_text(const std::vector<AgentConversation>& conversations);

class AgentConversationsFile {
public:
  // `max_bytes`: the largest file it reads and the largest text it writes.
  explicit AgentConversationsFile(std::filesystem::path path, std::size_t max_bytes = core::store_max_bytes());

  const std::filesystem::path& path() const { return file_.path(); }

  // Every record in file order, deleted ones included. Missing: the empty
  // list; a file that cannot be used or read: the error (unlike read()).
  core::Result<std::vector<AgentConversation>> load() const;
  // The list, or the empty list when the file is missing or cannot be used.
  std::vector<AgentConversation> read() const;
  // Replaces the whole list (what the sync noted of the cloud goes with it);
  // creates the folder first. The error is the file system's text.
  core::Status write(const std::vector<AgentConversation>& conversations) const;
  // Replaces the first record with the conversation's id in place, else
  // appends it.
  core::Status upsert(const AgentConversation& conversation) const;
  // Under the lock: load, change, save unless `change` failed. A file that
  // could not be used is kept aside and the change starts from the empty
  // list; one that could not be read at all fails before `change` runs.
  using Change = std::function<core::Status(std::vector<AgentConversation>&)>;
  core::Status update(const Change& change) const;
  // The same, but a file that cannot be used fails it too (for the cloud
  // sync, which must never write pulled rows in place of records it could
  // not read).
  core::Status update_existing(const Change& change) const;
  // The store whole, what the sync noted of the cloud included: as load(),
  // and as update_existing().
  core::Result<ConversationStore> load_store() const;
  using StoreChange = std::function<core::Status(ConversationStore&)>;
  core::Status update_store_existing(const StoreChange& change) const;

private:
  core::JsonFile file_;
  std::size_t max_bytes_;
};

// agent_conversations.json in the configuration folder (the working folder
// when there is none), decided anew on every call.
AgentConversationsFile agent_conversations_file();

// The three operations on agent_conversations_file().
std::vector<AgentConversation> agent_conversations_read();
core::Status agent_conversations_write(const std::vector<AgentConversation>& conversations);
core::Status agent_conversation_upsert(const AgentConversation& conversation);

}  // namespace quelby::notes
