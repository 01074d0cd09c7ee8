/*
 * Carries the commands that bring notes in from files and send them out as backups, Markdown,
 * HTML, portable copies and PDF. An arm reads its arguments, rejects on the first bad one, hands
 * the work to an import or export function and turns the result into the answer. Imports end in
 * answer_imported, which also indexes the new note, and most exports end in answer_record. The
 * mirror command also reads and writes the settings, and the PDF command answers later, from a
 * continuation of its worker.
 */
#include "notes/import_export/import_export_commands.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "commands/dispatch.h"
#include "core/fs.h"
#include "core/text.h"
#include "host/async_runtime.h"
#include "host/pdf_printer.h"
#include "host/picked_files.h"
#include "notes/attachments/attachment_download.h"
#include "notes/import_export/import_files.h"
#include "notes/import_export/note_pdf_render.h"
#include "notes/import_export/notes_export.h"
#include "notes/import_export/pdf_import.h"
#include "notes/import_export/portable_export.h"
#include "notes/jobs/note_hook.h"
#include "notes/notes_state.h"
#include "notes/store/notes_json.h"
#include "settings/config_dir.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"

namespace quelby::notes {

namespace {

using commands::CommandCall;

// Answers the new note, after the hook; the hook never changes the answer.
void answer_imported(CommandCall& call, const std::shared_ptr<NotesState>& state, const core::Result<Note>& note) {
  // A failed import has no note to index, so the rejection must come first.
  if (!note) return call.reject(note.error());
  notes_index_note(*state, *note);
  call.resolve_json(note_to_json(*note));
}

// Serves any result type that core::write_record can turn into an answer; the exports, the backup
// and the byte reader share it.
template <class Record>
void answer_record(CommandCall& call, const core::Result<Record>& result) {
  if (!result) return call.reject(result.error());
  call.resolve(core::write_record(*result));
}

void import_pdf_as_note_arm(CommandCall call) {
  auto path = call.arg<std::string>("path");
  if (!path) return call.reject(path.error());
  auto notebook = call.arg<std::string>("notebookId");
  if (!notebook) return call.reject(notebook.error());
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  // The import is an argument, so it has finished before answer_imported starts. The state is
  // checked earlier still, so that without it no note is created.
  answer_imported(call, *state, notes_import_pdf(notes_file(), *path, *notebook));
}

void import_note_from_file_arm(CommandCall call) {
  auto path = call.arg<std::string>("path");
  if (!path) return call.reject(path.error());
  auto notebook = call.arg<std::string>("notebookId");
  if (!notebook) return call.reject(notebook.error());
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  // Differs from import_pdf_as_note_arm only in the importer it calls; arguments, order and
  // follow-up are the same.
  answer_imported(call, *state, import_note_from_file(notes_file(), *path, *notebook));
}

// The caller supplies the finished Markdown, so no file path is taken here.
void import_converted_note_arm(CommandCall call) {
  auto notebook = call.arg<std::string>("notebookId");
  if (!notebook) return call.reject(notebook.error());
  auto title = call.arg<std::string>("title");
  if (!title) return call.reject(title.error());
  auto markdown = call.arg<std::string>("markdown");
  if (!markdown) return call.reject(markdown.error());
  auto state = call.state<NotesState>();
  if (!state) return call.reject(state.error());
  answer_imported(call, *state, import_converted_note(notes_file(), *notebook, *title, *markdown));
}

void read_import_bytes_arm(CommandCall call) {
  auto path = call.arg<std::string>("path");
  if (!path) return call.reject(path.error());
  // Only what the user picked in the open dialog, never a path the page made up.
  auto picked = call.app().state<host::PickedFiles>();
  // A missing PickedFiles state and a path that was not picked get the same message, with the path
  // appended. The null test must stay first, as the second half dereferences it.
  if (!picked || !picked->picked(*path)) return call.reject(std::string(kCouldNotOpenFile) + *path);
  answer_record(call, read_import_bytes(*path));
}

void create_notes_backup_arm(CommandCall call) {
  // No configuration folder: no backup, rather than one in whatever folder
  // the program happened to start in.
  auto config = settings::app_config_dir();
  if (!config) return call.reject("There is no configuration folder to keep backups in.");
  answer_record(call, create_notes_backup(notes_file(), *config));
}

void export_notes_markdown_arm(CommandCall call) {
  // Unlike the backup, this arm does not reject for want of a configuration folder; it takes
  // whatever folder config_dir_or_current gives.
  const std::filesystem::path exports = settings::config_dir_or_current() / "exports";
  answer_record(call, notes_export_to_folder(notes_file(), core::path_text(exports)));
}

void export_notes_markdown_to_arm(CommandCall call) {
  auto dir = call.arg<std::string>("dir");
  if (!dir) return call.reject(dir.error());
  answer_record(call, notes_export_to_folder(notes_file(), *dir));
}

void mirror_notes_markdown_now_arm(CommandCall call) {
  auto settings = call.state<settings::SettingsState>();
  if (!settings) return call.reject(settings.error());
  bool enabled = false;
  std::string dir;
  {
    // Both values are copied under one lock so that they belong together. The lock ends with the
    // block, so neither the mirror's file writes nor settings::update below run while it is held.
    std::lock_guard lock((*settings)->mutex);
    enabled = (*settings)->value.notes_markdown_mirror_enabled;
    dir = (*settings)->value.notes_markdown_mirror_dir;
  }
  if (!enabled) return call.reject(std::string(kMirrorDisabled));
  // A view into dir, which must therefore stay alive and unchanged. A folder setting of spaces
  // alone trims to nothing and is rejected as not chosen.
  const std::string_view folder = core::text::trim(dir);
  if (folder.empty()) return call.reject(std::string(kChooseMirrorFolder));
  auto summary = notes_write_mirror(notes_store_load(notes_file()), std::filesystem::path(std::string(folder)));
  if (!summary) return call.reject(summary.error());
  // Taken after the mirror was written, so a failed run returns earlier and leaves the previous
  // time in the settings.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // Whole seconds since the epoch as decimal text. A clock set before the epoch, say at -5, gives
  // "0". The same string goes to the settings and into the answer.
  const std::string last = std::to_string(secs < 0 ? 0 : secs);
  // A failed save leaves the mirror written: the answer stands.
  auto store = call.app().state<settings::SettingsStore>();
  (void)settings::update(**settings, store.get(), [&](settings::AppSettings& s) {
    s.notes_markdown_last_mirror_at = last;
  });
  nlohmann::json answer;  // keys in sorted order
  answer["export_dir"] = summary->export_dir;
  answer["last_mirror_at"] = last;
  answer["markdown_files"] = summary->markdown_files;
  answer["note_count"] = summary->note_count;
  answer["notebook_count"] = summary->notebook_count;
  call.resolve(answer);
}

void export_single_note_markdown_to_arm(CommandCall call) {
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  auto dir = call.arg<std::string>("dir");
  if (!dir) return call.reject(dir.error());
  answer_record(call, export_single_note_markdown(notes_file(), *note_id, *dir));
}

void export_note_html_file_arm(CommandCall call) {
  auto dest = call.arg<std::string>("destPath");
  if (!dest) return call.reject(dest.error());
  auto html = call.arg<std::string>("html");
  if (!html) return call.reject(html.error());
  // The export yields only a status, so the call is answered with that and no record is built.
  call.answer(export_note_html_file(*dest, *html));
}

// The signed-in session's token, or the empty one: cached attachments still
// export without a session, the rest count as missing.
LocalAttachmentFile portable_attachment_source(const CommandCall& call) {
  auto api = call.app().state<account::CloudApi>();
  // Without a CloudApi the result is an empty function, which is not the same as a working source
  // with an empty token.
  if (!api) return {};
  std::string token;
  auto settings = call.app().state<settings::SettingsState>();
  auto secrets = call.app().state<account::CloudSecretStore>();
  // Missing settings, a missing secret store and a session that is not signed in all leave the
  // token empty; none of them stops the export.
  if (settings && secrets) {
    if (auto credentials = account::cloud_signed_in_credentials(*settings, *secrets)) token = credentials->secret;
  }
  AttachmentTransfer transfer{CloudSyncEndpoint{api->client, api->base(), std::move(token)}, attachments_folder(),
                              std::nullopt};
  // The closure owns the transfer, as the local one ends with this function. The token is fixed at
  // this point, so a sign-in during the export does not reach it.
  return [transfer = std::move(transfer)](std::string_view id) { return attachment_download_to_cache(transfer, id); };
}

void export_note_portable_arm(CommandCall call) {
  auto note_id = call.arg<std::string>("noteId");
  if (!note_id) return call.reject(note_id.error());
  auto dest = call.arg<std::string>("destDir");
  if (!dest) return call.reject(dest.error());
  // The attachment source is built for this one call, and the export runs to its end inside the
  // arm.
  answer_record(call, export_note_portable(notes_file(), *note_id, *dest, portable_attachment_source(call)));
}

// The body's own outcome, told apart from the worker's failure.
struct PdfExportOutcome {
  core::Status status;
};

void export_note_pdf_arm(CommandCall call) {
  auto dest = call.arg<std::string>("destPath");
  if (!dest) return call.reject(dest.error());
  auto html = call.arg<std::string>("html");
  if (!html) return call.reject(html.error());
  // Checked before the renderer is set up or a worker started, so a bad name costs nothing.
  if (!note_pdf_destination_ok(*dest)) return call.reject(std::string(kPdfNeedsPdfName));
  NotePdfRenderer renderer;
  // Captures its own copy of the app handle, because the renderer is used on the worker after this
  // arm has returned.
  renderer.open_window = [app = call.app()](host::WindowConfig config) { return app.create_window(std::move(config)); };
  renderer.printer = call.app().state<host::PdfPrinter>();
  std::error_code ec;
  // The error_code overload does not throw; on failure it returns an empty path.
  renderer.temp_dir = std::filesystem::temp_directory_path(ec);
  // Rendering blocks, so it goes to a worker. The renderer and both strings are moved in because
  // the arm's locals are gone by the time it runs; dest and html must not be read here afterwards.
  auto handle = call.app().runtime().spawn_blocking(
      [renderer = std::move(renderer), dest = std::move(*dest), html = std::move(*html)] {
        return PdfExportOutcome{note_pdf_render(renderer, dest, html)};
      });
  // The call moves into the continuation, which becomes the one place that answers it. The arm
  // itself must not touch call after this.
  std::move(handle).then([call = std::move(call)](core::Result<PdfExportOutcome> outcome) mutable {
    // Two layers of failure: a worker that did not deliver is rejected with the interrupted
    // prefix, while a render that ran and failed arrives as a good outcome holding a failed
    // status, passed on unchanged below.
    if (!outcome) return call.reject(std::string(kPdfInterrupted) + outcome.error().message);
    call.answer(outcome->status);
  });
}

}  // namespace

// Only the portable export is marked as waiting. The PDF export keeps the default cost, since its
// arm returns once the worker is started.
void register_import_export_commands(commands::ArmRegistry& registry) {
  (void)registry.add("import_pdf_as_note", import_pdf_as_note_arm);
  (void)registry.add("import_note_from_file", import_note_from_file_arm);
  (void)registry.add("import_converted_note", import_converted_note_arm);
  (void)registry.add("read_import_bytes", read_import_bytes_arm);
  (void)registry.add("create_notes_backup", create_notes_backup_arm);
  (void)registry.add("export_notes_markdown", export_notes_markdown_arm);
  (void)registry.add("export_notes_markdown_to", export_notes_markdown_to_arm);
  (void)registry.add("mirror_notes_markdown_now", mirror_notes_markdown_now_arm);
  (void)registry.add("export_single_note_markdown_to", export_single_note_markdown_to_arm);
  (void)registry.add("export_note_html_file", export_note_html_file_arm);
  // Attachments may come over the network.
  (void)registry.add("export_note_portable", export_note_portable_arm, commands::ArmCost::Waits);
  (void)registry.add("export_note_pdf", export_note_pdf_arm);
}

}  // namespace quelby::notes
