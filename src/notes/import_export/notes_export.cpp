/*
 * Writes notes out as Markdown folders, as a mirror kept in one place, as single Markdown or HTML
 * files and as JSON backups. notes_write_export builds the folder tree for both
 * notes_export_to_folder and notes_write_mirror; the mirror has it built beside the old one and
 * then swaps the two by renaming. Functions that take a NotesFile load the store once and work on
 * that snapshot. Files inside an export tree are written plainly, while single files and backups
 * go through write_file_atomic.
 */
#include "notes/import_export/notes_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/ids.h"
#include "core/text.h"
#include "notes/store/notes_json.h"

namespace quelby::notes {

namespace fs = std::filesystem;

namespace {

// The store as a backup holds it: without what this computer's sync knows of
// the cloud, which a store restored from it must not take for true.
std::string backup_json(const NotesStore& store) {
  // The store is copied only when there is something to clear; the caller's store stays untouched.
  if (store.cloud_versions.empty()) return notes_store_to_json(store);
  NotesStore without = store;
  without.cloud_versions.clear();
  return notes_store_to_json(without);
}

// export_readme puts this line first and mirror_folder_is_ours looks for it. With another text
// here, mirrors already on disk would count as foreign and notes_write_mirror would refuse to
// replace them.
constexpr std::string_view kExportReadmeHead = "# Quelby Notes Export\n";
// remove_mirror_leftovers deletes whatever in the mirror's parent folder starts with one of these
// two prefixes, so nothing meant to stay there may be named that way.
constexpr std::string_view kMirrorFreshPrefix = ".quelby-notes-new-";
constexpr std::string_view kMirrorOldPrefix = ".quelby-notes-old-";

core::Error export_io_error(std::string text) { return core::Error(core::ErrorKind::Io, std::move(text)); }

// A plain write: the export's own folders hold no file of the user's.
core::Status export_write_plain(const fs::path& path, std::string_view bytes) {
  auto failed = [&](int err) {
    return std::unexpected(export_io_error(fmt::format("cannot write {}: {}", core::path_text(path), core::errno_text(err))));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // close can be the first call to report a write that failed late, so its result decides too.
  if (::close(fd) != 0) return failed(errno);
  return {};
}

struct ExportNotebook {
  std::string id;
  std::string name;
  std::string key;  // the name lower-cased
};

// Notes may name a notebook the store has no record of; each such id gets an entry of its own so
// that its notes are not left out. "default" is then shown as "Notes", another id as itself.
// Notebooks without notes are listed too.
std::vector<ExportNotebook> export_notebooks(const NotesStore& store) {
  std::vector<ExportNotebook> out;
  // The keys view strings of `store`, not of `out`, whose strings can move when the vector grows.
  std::unordered_map<std::string_view, bool> seen;
  for (const auto& nb : store.notebooks) {
    out.push_back({nb.id, nb.name, {}});
    seen.emplace(nb.id, true);
  }
  for (const auto& note : store.notes) {
    if (!seen.emplace(note.notebook_id, true).second) continue;
    out.push_back({note.notebook_id, note.notebook_id == "default" ? "Notes" : note.notebook_id, {}});
  }
  for (auto& nb : out) nb.key = notes_lower(nb.name);
  // Stable, so names that differ only in case, such as "Work" and "work", keep the store's order
  // and their folder numbers do not swap between exports.
  std::ranges::stable_sort(out, [](const ExportNotebook& a, const ExportNotebook& b) { return a.key < b.key; });
  return out;
}

std::string export_readme(std::size_t notebooks, std::size_t notes, std::size_t files) {
  return fmt::format(
      "{}\n- notebooks: {}\n- notes: {}\n- markdown files: {}\n\nThis export contains one folder per notebook plus a "
      "`notes-backup.json` file with the full store.\n",
      kExportReadmeHead, notebooks, notes, files);
}

// Empty, or written by an export (its README says so).
bool mirror_folder_is_ours(const fs::path& dir) {
  // is_empty returns false when it fails, and the README then decides; if that can't be read
  // either, the folder counts as not ours.
  std::error_code ec;
  if (fs::is_empty(dir, ec) && !ec) return true;
  auto readme = core::read_file(dir / "README.md", 1 << 16);
  return readme && readme->starts_with(kExportReadmeHead);
}

void remove_mirror_leftovers(const fs::path& mirror_dir) {
  std::error_code ec;
  // A folder that can't be listed just ends the loop: leftovers do not stop a mirror from being
  // written.
  for (fs::directory_iterator it(mirror_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kMirrorFreshPrefix) || name.starts_with(kMirrorOldPrefix)) core::remove_quietly(it->path());
  }
}

std::string_view last_path_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

core::Status export_make_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Catches a path where something other than a folder already stands, even if create_directories
  // reported no error.
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(export_io_error(fmt::format("cannot create {}: {}", core::path_text(dir), ec.message())));
  return {};
}

// Each other character becomes one "-" and runs are not merged: "Q3: Plan & Budget" gives
// "q3--plan---budget". Different titles can give the same result, so callers must keep names apart
// themselves, by a number in front or through export_write_unshared.
std::string slugify_file_name(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = core::text::next_char(text, pos);  // ill-formed bytes: U+FFFD, one "-"
    // Combining marks outside ASCII are kept, so a letter written as base plus accent is not split
    // by a "-".
    if (core::text::is_alphanumeric(c) || (c >= 0x80 && core::text::is_mark(c))) {
      core::text::append_char(chars, c);
    } else {
      chars.push_back('-');
    }
  }
  const std::string lower = core::text::to_lower_or_same(chars);
  std::string_view out = lower;
  const auto trim_dashes = [](std::string_view s) {
    const auto first = s.find_first_not_of('-');
    if (first == std::string_view::npos) return std::string_view();
    return s.substr(first, s.find_last_not_of('-') - first + 1);
  };
  // Trimmed before the cut so that leading dashes use up none of the byte limit, and again after
  // it because the cut may end on a dash. Lower-casing comes earlier since it can change the
  // length in bytes.
  out = trim_dashes(core::text::truncate_bytes(trim_dashes(out), kSlugMaxBytes));
  // A title such as "!!!" has nothing left but dashes and ends up here.
  if (out.empty()) return "untitled";
  // "con.md" would open a device where the files are read.
  return core::windows_safe_file_name(out);
}

// For a folder that may hold the user's own files. If "plan.md" holds other text, "plan-2.md" is
// tried next; if it already holds these bytes, that name is used again, so exporting an unchanged
// note twice leaves one file.
core::Result<fs::path> export_write_unshared(const fs::path& folder, std::string_view stem, std::string_view ext,
                                             std::string_view bytes) {
  // Bounded so a folder of endless copies ends in an error, not a hang.
  constexpr std::size_t kMaxCopies = 100000;
  // Free, or a plain file that holds exactly `bytes`.
  const auto usable = [&](const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link counts as taken, even one that points
    // nowhere.
    const auto status = fs::symlink_status(path, ec);
    // Tested before `ec`, since a missing path may set that as well.
    if (status.type() == fs::file_type::not_found) return true;
    if (ec || status.type() != fs::file_type::regular) return false;
    // The size is compared first so that files of another length are not read.
    if (fs::file_size(path, ec) != bytes.size() || ec) return false;
    auto held = core::read_file(path, bytes.size());
    return held && *held == bytes;
  };
  for (std::size_t n = 1; n <= kMaxCopies; ++n) {
    const fs::path path =
        folder / (n == 1 ? fmt::format("{}{}", stem, ext) : fmt::format("{}-{}{}", stem, n, ext));
    if (!usable(path)) continue;
    if (auto st = core::write_file_atomic(path, bytes, core::FileAccess::KeepTarget); !st)
      return std::unexpected(st.error());
    return path;
  }
  return std::unexpected(export_io_error(
      fmt::format("cannot write {}{} in {}: every numbered name is taken", stem, ext, core::path_text(folder))));
}

core::Result<NotesExportSummary> notes_write_export(const NotesStore& store, const fs::path& folder) {
  if (auto st = export_make_folder(folder); !st) return std::unexpected(st.error());
  const std::vector<ExportNotebook> notebooks = export_notebooks(store);
  // Keys and pointers refer into `store`, which has to stay unchanged until the loop is done.
  std::unordered_map<std::string_view, std::vector<const Note*>> by_notebook;
  for (const auto& note : store.notes) by_notebook[note.notebook_id].push_back(&note);
  std::uint64_t files = 0;
  std::string name;
  for (std::size_t n = 0; n < notebooks.size(); ++n) {
    // The number keeps folders apart when slugs are equal: "A!" and "A?" become "01-a" and "02-a".
    // The notes' numbers below do the same, so in a new folder the truncating write can't hit
    // another note's file.
    const fs::path nb_dir = folder / fmt::format("{:02}-{}", n + 1, slugify_file_name(notebooks[n].name));
    if (auto st = export_make_folder(nb_dir); !st) return std::unexpected(st.error());
    auto it = by_notebook.find(notebooks[n].id);
    // A notebook without notes keeps its empty folder.
    if (it == by_notebook.end()) continue;
    std::vector<const Note*>& notes = it->second;
    // Newest first, so "001-" is the note changed last; equal times keep the store's order.
    std::ranges::stable_sort(notes, [](const Note* a, const Note* b) { return a->updated_at > b->updated_at; });
    for (std::size_t m = 0; m < notes.size(); ++m) {
      name = fmt::format("{:03}-{}.md", m + 1, slugify_file_name(notes[m]->title));
      if (auto st = export_write_plain(nb_dir / name, notes[m]->content); !st) return std::unexpected(st.error());
      ++files;
    }
  }
  const fs::path backup = folder / kExportBackupFile;
  if (auto st = export_write_plain(backup, backup_json(store)); !st) return std::unexpected(st.error());
  // Written last: in a new folder, a README means that the notes and the backup were written
  // before it.
  if (auto st = export_write_plain(folder / "README.md", export_readme(notebooks.size(), store.notes.size(), files));
      !st)
    return std::unexpected(st.error());
  return NotesExportSummary{core::path_text(folder), core::path_text(backup), store.notes.size(), notebooks.size(),
                            files};
}

core::Result<NotesExportSummary> notes_export_to_folder(const NotesFile& file, std::string_view parent) {
  // An empty parent would otherwise make a relative path and put the export in the current
  // directory.
  if (parent.empty()) return std::unexpected(core::Error(core::ErrorKind::Invalid, std::string(kChooseExportFolder)));
  const NotesStore store = notes_store_load(file);
  return notes_write_export(store, fs::path(std::string(parent)) / ("notes-export-" + file.store_now()));
}

// The new tree is complete before the old one is touched, so a failed export leaves the earlier
// mirror in place. All three folders share one parent, because rename does not work across file
// systems.
core::Result<NotesExportSummary> notes_write_mirror(const NotesStore& store, const fs::path& mirror_dir) {
  if (auto st = export_make_folder(mirror_dir); !st) return std::unexpected(st.error());
  const fs::path target = mirror_dir / kMirrorFolderName;
  std::error_code ec;
  // The link itself is looked at, not what it points to: a symlink under the mirror's name counts
  // as present and is then refused as not being a folder.
  const bool earlier = fs::exists(fs::symlink_status(target, ec));
  if (earlier && (!fs::is_directory(fs::symlink_status(target, ec)) || !mirror_folder_is_ours(target))) {
    return std::unexpected(export_io_error(fmt::format(
        "{} is not a Markdown mirror of Quelby's; move it or choose another folder.", core::path_text(target))));
  }
  remove_mirror_leftovers(mirror_dir);
  const std::string run = core::new_uuid_v4();
  const fs::path fresh = mirror_dir / (std::string(kMirrorFreshPrefix) + run);
  auto summary = notes_write_export(store, fresh);
  if (!summary) {
    // Removes the half-written tree; the target has not been moved yet.
    core::remove_quietly(fresh);
    return summary;
  }
  const fs::path old = mirror_dir / (std::string(kMirrorOldPrefix) + run);
  if (earlier) {
    fs::rename(target, old, ec);
    if (ec) {
      core::remove_quietly(fresh);
      return std::unexpected(export_io_error(fmt::format("cannot replace {}: {}", core::path_text(target), ec.message())));
    }
  }
  fs::rename(fresh, target, ec);
  if (ec) {
    // A separate code for moving the old mirror back, so that `ec` still holds the reason for the
    // message below.
    std::error_code back;
    if (earlier) fs::rename(old, target, back);
    core::remove_quietly(fresh);
    return std::unexpected(export_io_error(fmt::format("cannot replace {}: {}", core::path_text(target), ec.message())));
  }
  if (earlier) core::remove_quietly(old);
  // The summary still names the temporary folder, which the rename has moved away.
  summary->export_dir = core::path_text(target);
  summary->backup_file = core::path_text(target / kExportBackupFile);
  return summary;
}

core::Result<NotesExportSummary> export_single_note_markdown(const NotesFile& file, std::string_view note_id,
                                                             std::string_view dir) {
  if (dir.empty()) return std::unexpected(core::Error(core::ErrorKind::Invalid, std::string(kChooseExportFolder)));
  const NotesStore store = notes_store_load(file);
  // A note that is not live is answered as not found, the same as an unknown id.
  const auto note = std::ranges::find_if(store.notes, [&](const Note& n) { return n.live() && n.id == note_id; });
  if (note == store.notes.end())
    return std::unexpected(core::Error(core::ErrorKind::NotFound, note_not_found_error(note_id)));
  const fs::path folder(std::string{dir});
  if (auto st = export_make_folder(folder); !st) return std::unexpected(st.error());
  auto path = export_write_unshared(folder, slugify_file_name(note->title), ".md", note->content);
  if (!path) return std::unexpected(path.error());
  // The first field names the file rather than its folder, and the second is empty because no
  // backup is written.
  return NotesExportSummary{core::path_text(*path), "", 1, 1, 1};
}

bool html_destination_ok(std::string_view dest) {
  const std::string_view name = last_path_component(dest);
  if (name.empty() || name == "..") return false;
  const auto dot = name.rfind('.');
  // A name like ".html" is refused: its only dot is the first character, so it has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return core::text::ascii_iequals(ext, "html") || core::text::ascii_iequals(ext, "htm");
}

core::Status export_note_html_file(std::string_view dest, std::string_view html) {
  // Checked before the write, so a refused name changes nothing on disk.
  if (!html_destination_ok(dest)) return core::fail(core::ErrorKind::Invalid, std::string(kHtmlNeedsHtmlName));
  if (auto st = core::write_file_atomic(fs::path(std::string(dest)), html, core::FileAccess::KeepTarget); !st)
    return core::fail(core::ErrorKind::Io, "Couldn't save the file: " + st.error().message);
  return {};
}

// Backs up the store as loaded at this moment, through backup_json, so cloud versions are left
// out. The returned counts come from that same snapshot and match the file.
core::Result<NotesBackup> create_notes_backup(const NotesFile& file, const fs::path& config_dir) {
  const NotesStore store = notes_store_load(file);
  const fs::path backups = config_dir / "backups";
  std::error_code ec;
  core::create_private_dirs(backups, ec);
  if (ec) return std::unexpected(export_io_error(fmt::format("cannot create {}: {}", core::path_text(backups), ec.message())));
  const fs::path path = backups / ("notes-" + file.store_now() + ".json");
  // Replaced as a whole, so a write that fails halfway leaves no cut-off JSON under the backup's
  // name.
  if (auto st = core::write_file_atomic(path, backup_json(store)); !st) return std::unexpected(st.error());
  return NotesBackup{core::path_text(path), store.notes.size(), store.notebooks.size()};
}

}  // namespace quelby::notes
