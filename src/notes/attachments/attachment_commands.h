#pragma once
// The attachment and PDF export command arms: upload_attachment,
// open_attachment, attachment_cache_path and download_attachment_to (their
// file and network work on the runtime's blocking pool), list_attachments,
// remove_attachment and export_note_pdf.
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::notes {

void register_attachment_commands(commands::ArmRegistry& registry);

}  // namespace quelby::notes
