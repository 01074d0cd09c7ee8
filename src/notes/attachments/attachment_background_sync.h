#pragma once
// The attachment sync the attachment commands start after a local change:
// one cycle on the worker "attachments-sync", while no other attachment sync
// holds the flag.
#include <functional>
#include <string>

#include "core/result.h"
#include "notes/attachments/attachment_sync.h"

namespace quelby::host {
class AppHandle;
}

namespace quelby::notes {

struct NotesState;

// What one cycle runs with.
struct AttachmentsSyncJob {
  AttachmentsFolder folder;
  CloudSyncEndpoint endpoint;
  std::string cursor;  // attachments_last_sync_at as read at the start
};

using AttachmentsSyncDone = std::function<void(const core::Result<AttachmentSyncOutcome>&)>;

// Takes state.attachments_sync_running and runs one cycle on the state's
// attachment worker; `done` gets the outcome, then the flag is released
// on every path. False when another
// attachment sync holds the flag: nothing is started.
bool attachments_start_sync(NotesState& state, AttachmentsSyncJob job, AttachmentsSyncDone done);

// For the signed-in account, when no attachment sync runs: one cycle that
// stores its cursor in attachments_last_sync_at; an expired session is
// announced (cloud-session-expired), other failures are logged. Signed
// out or busy: nothing happens.
void attachments_spawn_background_sync(const host::AppHandle& app);

}  // namespace quelby::notes
