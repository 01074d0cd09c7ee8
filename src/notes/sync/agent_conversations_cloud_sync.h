#pragma once
// One cloud sync cycle of the voice agent's conversations
// (agent_conversations.json) with the service's conversations: pull, merge
// (a strictly newer row replaces the title, the whole message list and
// updated_at; a deleted row marks the conversation), one DELETE per
// conversation marked since the cursor, push of the live ones changed since
// the cursor that the cloud does not hold as they are (the store's
// cloud_versions: a conversation taken from a pull is never sent back),
// save. The requests run on a copy without the store's lock;
// the merge is replayed under it, so conversations written meanwhile are
// kept. A file that cannot be used fails the cycle before any request.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record.h"
#include "core/result.h"
#include "notes/store/agent_conversations.h"
#include "notes/sync/cloud_sync_protocol.h"

namespace quelby::notes {

// A message of a pulled row: an object only.
struct ApiMessage {
  std::string role;
  std::string content;
};

// A pulled conversation row.
struct ApiConversation {
  std::string client_id;
  std::string title;
  std::vector<ApiMessage> messages;
  std::string updated_at;
  std::string server_updated_at;
  std::optional<std::string> deleted_at;
};

inline auto record_fields(core::RecordTag<ApiMessage>) {
  return core::record_table<ApiMessage>("ApiMessage", core::field("role", &ApiMessage::role).required(),
                                        core::field("content", &ApiMessage::content).required());
}

inline auto record_fields(core::RecordTag<ApiConversation>) {
  using C = ApiConversation;
  return core::record_table<C>("ApiConversation", core::field("client_id", &C::client_id).required(),
                               core::field("title", &C::title).required(),
                               core::field("messages", &C::messages).required(),
                               core::field("updated_at", &C::updated_at).required(),
                               core::field("server_updated_at", &C::server_updated_at),
                               core::field("deleted_at", &C::deleted_at));
}

// The pushed record of one conversation (keys in ascending byte order,
// messages as {"content","role"}; updated_at in the cloud form).
nlohmann::json conversation_push_row(const AgentConversation& conversation);

// One cycle against `to`; `cursor` is the stored
// agent_conversations_last_sync_at. On success the caller stores the
// result's cursor.
core::Result<SyncCycleResult> agent_conversations_cloud_sync(const AgentConversationsFile& file,
                                                             const CloudSyncEndpoint& to, std::string_view cursor);

}  // namespace quelby::notes
