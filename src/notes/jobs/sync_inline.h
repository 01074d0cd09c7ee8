#pragma once
// The sync commands that run their whole cycle while the caller waits (the
// dictation history, the assistant conversations, the meetings and the
// dictionary), the status getters and the auto-sync switches. Each kind
// runs one cycle at a time: its flag is taken before the cycle and released
// by a guard on every path.
#include <string>
#include <string_view>

#include "core/result.h"
#include "notes/jobs/sync_services.h"

namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::notes {

enum class InlineKind { Transcriptions, Conversations, Meetings, Dictionary };

// sync_transcriptions_now / sync_agent_conversations_now: {"last_sync_at",
// "pulled", "pushed"}; errors "not_logged_in", "sync_disabled",
// "sync_in_progress" or the engine's text (no session refresh here).
// sync_meetings_now / sync_dictionary_now: a SyncStatus ("disabled" and
// "Sync already in progress" are answers, not errors), the kind's status
// events, the session refresh; errors "not_logged_in" or the engine's text.
core::Result<std::string> sync_kind_now(const SyncContext& ctx, InlineKind kind);

// get_meeting_sync_status / get_dictionary_sync_status.
std::string kind_sync_status(const SyncContext& ctx, InlineKind kind);
// get_notes_sync_status, with the number of live notes.
std::string notes_sync_status_now(const SyncContext& ctx);
// get_notes_auto_sync_state: {"enabled", "interval_secs"}.
std::string notes_auto_sync_state(const SyncContext& ctx);

// The sync and status arms above and the three auto-sync switches.
void register_sync_inline_commands(commands::ArmRegistry& registry);

}  // namespace quelby::notes
