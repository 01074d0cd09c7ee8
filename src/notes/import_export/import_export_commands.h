#pragma once
// The import and export command arms: import_pdf_as_note,
// import_note_from_file, import_converted_note and read_import_bytes (only
// paths the open dialog answered), create_notes_backup,
// export_notes_markdown, export_notes_markdown_to,
// mirror_notes_markdown_now, export_single_note_markdown_to,
// export_note_html_file, export_note_portable and export_note_pdf (its print
// on the runtime's blocking pool).
namespace quelby::commands {
class ArmRegistry;
}

namespace quelby::notes {

void register_import_export_commands(commands::ArmRegistry& registry);

}  // namespace quelby::notes
