#pragma once
// The attachment command arms: upload_attachment, open_attachment,
// attachment_cache_path and download_attachment_to (their file and network
// work on the runtime's blocking pool), list_attachments and
// remove_attachment.
#include <functional>

namespace quelby::commands {
class ArmRegistry;
}
namespace quelby::host {
class AppHandle;
}

namespace quelby::notes {

// Starts the one-shot attachment sync after a stored change (the notes
// jobs' attachments_spawn_background_sync); unset: no sync follows.
using AttachmentSyncStarter = std::function<void(const host::AppHandle&)>;

void register_attachment_commands(commands::ArmRegistry& registry, AttachmentSyncStarter start_sync);

}  // namespace quelby::notes
