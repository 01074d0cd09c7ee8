#include "notes/import_export/portable_export.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/archive.h"
#include "core/fs.h"
#include "core/text.h"
#include "notes/import_export/import_files.h"
#include "notes/import_export/notes_export.h"

namespace quelby::notes {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFallbackIdChars = 8;

// Letters and digits of any script (with their combining marks), as the
// note file names keep them, and "." "_" "-"; nothing Windows refuses.
bool portable_name_char(char32_t c) {
  return core::text::is_alphanumeric(c) || (c >= 0x80 && core::text::is_mark(c)) || c == '.' || c == '_' || c == '-';
}

// Every character outside the allowed set becomes one "-".
std::string portable_name_chars(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = core::text::next_char(text, pos);  // ill-formed bytes: U+FFFD, one "-"
    if (portable_name_char(c)) {
      core::text::append_char(out, c);
    } else {
      out.push_back('-');
    }
  }
  return out;
}

// "name.ext" -> "name-2.ext", "name" -> "name-2": the first whose
// caseless key is free, so that no two entries unpack as one file where
// letter case does not tell names apart.
std::string portable_unique_name(const std::string& name, const std::set<std::string>& used_keys) {
  if (!used_keys.contains(core::text::caseless_name_key(name))) return name;
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (std::size_t n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}{}", stem, n, ext);
    if (!used_keys.contains(core::text::caseless_name_key(candidate))) return candidate;
  }
}

std::string_view portable_trimmed(std::string_view name) {
  const auto first = name.find_first_not_of(" -.");
  if (first == std::string_view::npos) return {};
  return name.substr(first, name.find_last_not_of(" -.") - first + 1);
}

// A name that fits a file name once unpacked, "-N" included: the stem is cut
// at a character's end, a short extension kept.
std::string portable_fit(std::string_view name) {
  constexpr std::size_t kMaxExtension = 16;
  if (name.size() <= kSlugMaxBytes) return std::string(name);
  const auto dot = name.rfind('.');
  const std::string_view ext =
      dot != std::string_view::npos && name.size() - dot <= kMaxExtension ? name.substr(dot) : std::string_view();
  const std::string_view stem =
      portable_trimmed(core::text::truncate_bytes(name.substr(0, name.size() - ext.size()), kSlugMaxBytes - ext.size()));
  return std::string(stem.empty() ? "attachment" : stem) + std::string(ext);
}

core::Error portable_error(core::ErrorKind kind, std::string text) { return core::Error(kind, std::move(text)); }

}  // namespace

std::string portable_attachment_name(std::string_view label, std::string_view client_id) {
  // The id is note text: it gets the same character rule.
  const std::string fallback =
      "attachment-" + portable_name_chars(core::text::truncate_chars(client_id, kFallbackIdChars));
  if (auto last = import_path_file_name(label)) {
    // A stem that leaves nothing ("📎.txt") gives the fallback its extension:
    // the extension alone is never the name.
    const auto dot = last->rfind('.');
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < last->size() &&
        portable_trimmed(portable_name_chars(last->substr(0, dot))).empty()) {
      const std::string ext(portable_trimmed(portable_name_chars(last->substr(dot + 1))));
      return core::windows_safe_file_name(portable_fit(ext.empty() ? fallback : fallback + "." + ext));
    }
    const std::string name = portable_name_chars(*last);
    if (auto cut = portable_trimmed(name); !cut.empty()) return core::windows_safe_file_name(portable_fit(cut));
  }
  return core::windows_safe_file_name(fallback);
}

core::Result<PortableExportResult> export_note_portable(const NotesFile& file, std::string_view note_id,
                                                        std::string_view dest_dir,
                                                        const LocalAttachmentFile& local_file) {
  if (dest_dir.empty()) return std::unexpected(portable_error(core::ErrorKind::Invalid, std::string(kChooseExportFolder)));
  const NotesStore store = notes_store_load(file);
  const auto note = std::ranges::find_if(store.notes, [&](const Note& n) { return n.live() && n.id == note_id; });
  if (note == store.notes.end())
    return std::unexpected(portable_error(core::ErrorKind::NotFound, note_not_found_error(note_id)));
  const fs::path folder(std::string{dest_dir});
  if (auto st = export_make_folder(folder); !st) return std::unexpected(st.error());
  const std::string slug = slugify_file_name(note->title);
  const std::string& content = note->content;
  const std::vector<AttachmentLink> links = attachment_links(content);

  if (links.empty()) {
    auto path = export_write_unshared(folder, slug, ".md", content);
    if (!path) return std::unexpected(path.error());
    return PortableExportResult{core::path_text(*path), false, 0, 0};
  }

  // Each id once, with the label of its first link.
  std::vector<std::pair<std::string_view, std::string_view>> references;
  std::set<std::string_view> seen;
  for (const auto& link : links)
    if (seen.insert(link.attachment_id).second) references.emplace_back(link.attachment_id, link.label);

  std::vector<std::pair<std::string, fs::path>> entries;
  std::map<std::string_view, std::string> names_by_id;
  std::set<std::string> used_names;  // caseless keys
  std::uint64_t missing = 0;
  for (const auto& [id, label] : references) {
    core::Result<fs::path> local = std::unexpected(core::Error());
    if (local_file) local = local_file(id);
    if (!local || !core::entry_exists(*local)) {
      ++missing;
      continue;
    }
    std::string name = portable_unique_name(portable_attachment_name(label, id), used_names);
    used_names.insert(core::text::caseless_name_key(name));
    names_by_id.emplace(id, name);
    entries.emplace_back(std::move(name), std::move(*local));
  }

  std::string rewritten;
  rewritten.reserve(content.size());
  std::size_t copied = 0;
  for (const auto& link : links) {
    const std::size_t open = static_cast<std::size_t>(link.label.data() - content.data()) - 1;
    const std::size_t close = static_cast<std::size_t>(link.attachment_id.data() - content.data()) +
                              link.attachment_id.size() + 1;
    rewritten.append(content, copied, open - copied);
    if (auto it = names_by_id.find(link.attachment_id); it != names_by_id.end()) {
      rewritten.append(fmt::format("[{}](attachments/{})", link.label, it->second));
    } else {
      rewritten.append(fmt::format("{} (attachment unavailable)", link.label));
    }
    copied = close;
  }
  rewritten.append(content, copied);

  // Made whole first: the name it gets depends on what the folder holds.
  auto zip = core::ZipWriter::create_in_memory();
  if (!zip) return std::unexpected(zip.error());
  if (auto st = zip->add_file(slug + ".md", rewritten); !st) return std::unexpected(st.error());
  for (const auto& [name, local] : entries) {
    auto bytes = core::read_file(local);
    if (!bytes) {
      return std::unexpected(portable_error(core::ErrorKind::Io, "Couldn't read attachment bytes for " + name));
    }
    if (auto st = zip->add_file("attachments/" + name, *bytes); !st) return std::unexpected(st.error());
  }
  if (auto st = zip->finish(); !st) return std::unexpected(st.error());
  auto path = export_write_unshared(folder, slug, ".zip", zip->take_bytes());
  if (!path) return std::unexpected(path.error());
  return PortableExportResult{core::path_text(*path), true, entries.size(), missing};
}

}  // namespace quelby::notes
