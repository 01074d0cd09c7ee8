/*
 * Fits the voice agent's conversations to the generic record cycle. agent_conversations_cloud_sync
 * hands record_cycle::run a ConversationKind, which supplies the URL path, the record and row
 * types, access to the file and the conversions between the two forms. Records and cloud_versions
 * travel together in one snapshot, both when loaded and when a change is written back.
 */
#include "notes/sync/agent_conversations_cloud_sync.h"

#include "notes/sync/record_cycle.h"

namespace quelby::notes {

namespace {

std::vector<AgentMessage> messages_from_wire(const std::vector<ApiMessage>& wire) {
  std::vector<AgentMessage> out;
  out.reserve(wire.size());
  for (const auto& m : wire) out.push_back(AgentMessage{m.role, m.content});
  return out;
}

struct ConversationKind {
  using Local = AgentConversation;
  using Row = ApiConversation;
  static constexpr std::string_view kPath = "conversations";
  static constexpr std::string_view kBodyKey = "conversations";
  static constexpr std::string_view kKind = "conversation";

  // Held by reference, so the file must outlive this object, which here lives for the one call to
  // run.
  const AgentConversationsFile& file;

  core::Result<record_cycle::Snapshot<Local>> load() const {
    auto store = file.load_store();
    if (!store) return std::unexpected(store.error());
    return record_cycle::Snapshot<Local>{std::move(store->conversations), {}, std::move(store->cloud_versions)};
  }
  core::Status update(const record_cycle::Change<Local>& change) const {
    return file.update_store_existing([&](ConversationStore& store) -> core::Status {
      // The lists are moved out for the change and moved back before its status is returned,
      // whether it succeeded or not; returning early on an error would leave the store with
      // emptied lists.
      record_cycle::Snapshot<Local> snapshot{std::move(store.conversations), {}, std::move(store.cloud_versions)};
      auto st = change(snapshot);
      store.conversations = std::move(snapshot.records);
      store.cloud_versions = std::move(snapshot.cloud_versions);
      return st;
    });
  }

  static std::uint64_t local_secs(const Local& c) { return parse_timestamp_secs(c.updated_at); }

  static void apply(Local& c, const Row& row) {
    c.title = row.title;
    c.messages = messages_from_wire(row.messages);
    c.updated_at = row.updated_at;
  }

  static Local from_row(const Row& row) {
    // A row carries no creation time, so its updated_at fills both time fields of a conversation
    // first seen here.
    return Local{row.client_id, row.title, messages_from_wire(row.messages), row.updated_at, row.updated_at,
                 std::nullopt};
  }

  static nlohmann::json push_row(const Local& c) { return conversation_push_row(c); }
};

}  // namespace

nlohmann::json conversation_push_row(const AgentConversation& conversation) {
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& m : conversation.messages) messages.push_back({{"content", m.content}, {"role", m.role}});
  // The time goes through whole seconds, so differently written stored times of the same second
  // give the same pushed text.
  return {{"client_id", conversation.id},
          {"messages", std::move(messages)},
          {"title", conversation.title},
          {"updated_at", unix_secs_to_iso8601(parse_timestamp_secs(conversation.updated_at))}};
}

core::Result<SyncCycleResult> agent_conversations_cloud_sync(const AgentConversationsFile& file,
                                                             const CloudSyncEndpoint& to, std::string_view cursor) {
  return record_cycle::run(ConversationKind{file}, to, cursor);
}

}  // namespace quelby::notes
