/*
 * Turns the notes records into JSON text and reads them back. Whole records go through the core
 * JSON functions, while the revision source, the note source and the lead times have hand-written
 * forms here. The enumeration names come from the functions of the records, so writing and reading
 * share one spelling. Writers append to a string reserved by a size guess, which affects speed
 * only, not the text.
 */
#include "notes/store/notes_json.h"

#include <iterator>

#include <fmt/format.h>

#include "core/record_text.h"
#include "notes/store/notes_fields.h"

namespace quelby::notes {

// ---------------------------------------------------------------- the sources

core::Json RevisionSourceForm::write(const RevisionSource& s) {
  // A unit kind becomes a bare string such as "SyncMerge"; an action becomes an object with one
  // member, {"AiAction":"text"}.
  if (s.kind != RevisionSource::Kind::AiAction) return std::string(revision_source_name(s.kind));
  core::Json out = core::Json::object();
  out["AiAction"] = s.action;
  return out;
}

// Writes straight to the text what write() builds as a value; the two shapes have to stay alike,
// and read_text() must accept them.
void RevisionSourceForm::write_text(core::JsonText& w, const RevisionSource& s) {
  if (s.kind != RevisionSource::Kind::AiAction) return w.string(revision_source_name(s.kind));
  w.begin_object();
  w.key("AiAction");
  w.string(s.action);
  w.end_object();
}

namespace {

std::optional<RevisionSource::Kind> unit_revision_kind(std::string_view name) {
  using K = RevisionSource::Kind;
  // AiAction is left out, since it needs its text: a bare "AiAction" string is refused as unknown.
  // A new unit kind has to be listed here too, or it would be written but not read back.
  for (K k : {K::UserEdit, K::VoiceDictation, K::VoiceInstruction, K::SyncMerge, K::Restored})
    if (revision_source_name(k) == name) return k;
  return std::nullopt;
}

}  // namespace

bool RevisionSourceForm::read_text(core::JsonTextReader& r, RevisionSource& out) {
  std::string name;
  if (r.peek() == '"') {
    if (!r.string(name)) return false;
    auto k = unit_revision_kind(name);
    if (!k) return r.fail(fmt::format("unknown revision source `{}`", name));
    // Replaces the whole value, so no action text from an earlier use of `out` stays behind.
    out = RevisionSource::of(*k);
    return true;
  }
  if (!r.expect('{') || !r.string(name) || !r.expect(':')) return false;
  if (name == "AiAction") {
    // The kind is set before the text is read, so a failure here can leave `out` half changed.
    out.kind = RevisionSource::Kind::AiAction;
    if (!r.string(out.action)) return false;
  } else if (auto k = unit_revision_kind(name)) {
    // A unit kind may also come as an object with null: {"Restored":null} reads the same as
    // "Restored".
    if (!r.literal("null")) return false;
    out = RevisionSource::of(*k);
  } else {
    return r.fail(fmt::format("unknown revision source `{}`", name));
  }
  // Exactly one member is allowed; anything but the closing brace after it fails the read.
  return r.expect('}');
}

bool NoteSourceName::read_text(core::JsonTextReader& r, NoteSource& out) {
  std::string name;
  if (!r.string(name)) return false;
  auto s = note_source_from_name(name);
  if (!s) return r.fail(fmt::format("unknown note source `{}`", name));
  // Reached only for a known name, so `out` keeps its old value on failure.
  out = *s;
  return true;
}

// ---------------------------------------------------------------- writing

namespace {

std::size_t estimate_size(const NotesStore& store) {
  std::size_t n = 64;
  // The flat part stands for keys, ids, times and the other fields: 1000 bytes of content and a
  // title of 20 count as 1720.
  for (const auto& note : store.notes) n += note.content.size() + note.title.size() + 700;
  for (const auto& r : store.revisions) n += r.content.size() + r.title.size() + 300;
  n += store.notebooks.size() * 160 + store.tombstones.size() * 120;
  return n;
}

// The compact text; the records hold no floats, so it is always faithful.
template <class T>
std::string compact(const T& value, std::size_t reserve = 256) {
  std::string s;
  s.reserve(reserve);
  (void)core::write_json_text(s, value);
  return s;
}

}  // namespace

std::string notes_store_to_json(const NotesStore& store) {
  std::string s;
  notes_store_write_json(s, store);
  return s;
}

void notes_store_write_json(std::string& s, const NotesStore& store) {
  // Cleared before the reserve, so that growing the buffer doesn't copy the old text along.
  s.clear();
  s.reserve(estimate_size(store));
  (void)core::write_json_text(s, store, {.pretty = true});
}

void lead_times_pretty_to_json(std::string& out, const std::optional<std::vector<std::uint32_t>>& lead_times,
                               int indent) {
  // The key gets no indent here; the caller has already written it.
  out += "\"lead_times\": ";
  if (!lead_times) {
    out += "null";
    return;
  }
  // Without this case an empty list would be split over two lines.
  if (lead_times->empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  bool first = true;
  for (auto v : *lead_times) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('\n');
    // With indent 4, the values 5 and 10 stand at six spaces on their own lines and the closing
    // bracket at four.
    out.append(static_cast<std::size_t>(indent) + 2, ' ');
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent), ' ');
  out.push_back(']');
}

void lead_times_to_json(std::string& out, const std::optional<std::vector<std::uint32_t>>& lead_times, bool first) {
  if (!first) out.push_back(',');
  out += "\"lead_times\":";
  if (!lead_times) {
    out += "null";
    return;
  }
  // An empty list needs no case of its own here: the loop adds nothing and "[]" results.
  out.push_back('[');
  for (std::size_t i = 0; i < lead_times->size(); ++i) {
    if (i) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "{}", (*lead_times)[i]);
  }
  out.push_back(']');
}

std::string note_to_json(const Note& note) { return compact(note, note.content.size() + 512); }
std::string notes_to_json(const std::vector<Note>& notes) { return compact(notes); }
std::string note_refs_to_json(const std::vector<const Note*>& notes) {
  // With room to spare for the text to be escaped where it lies (the MCP
  // answer carries it as a string); a large buffer's unwritten part is
  // never touched, so takes no memory.
  std::size_t reserve = 64;
  // A quarter is added for escapes: 4000 bytes of content and title reserve 5768. The pointers are
  // followed here and below, so none may be null.
  for (const Note* n : notes) reserve += (n->content.size() + n->title.size()) * 5 / 4 + 768;
  std::string s;
  s.reserve(reserve);
  core::JsonText w(s, false);
  w.begin_array();
  for (const Note* n : notes) core::write_json_text(w, *n);
  w.end_array();
  return s;
}
std::string notebook_to_json(const Notebook& notebook) { return compact(notebook); }
std::string notebooks_to_json(const std::vector<Notebook>& notebooks) { return compact(notebooks); }
std::string note_revision_to_json(const NoteRevision& revision) {
  return compact(revision, revision.content.size() + 256);
}
std::string note_revisions_to_json(const std::vector<NoteRevision>& revisions) { return compact(revisions); }
std::string note_graph_to_json(const NoteGraph& graph) { return compact(graph); }

// ---------------------------------------------------------------- reading

core::Result<NotesStore> notes_store_from_json(std::string_view text) {
  return core::read_json_text<NotesStore>(text);
}

}  // namespace quelby::notes
