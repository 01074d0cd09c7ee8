#include "notes/store/notes_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/path_shared.h"
#include "core/text.h"
#include "notes/store/notes_json.h"
#include "settings/config_dir.h"

namespace quelby::notes {

namespace fs = std::filesystem;

// What identifies one version of the file on disk. Outside the anonymous
// namespace: NotesFile::Shared holds one.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

namespace {

constexpr std::string_view kNotesStoreLog = "quelby_lib::notes::store";

// nullopt when the file's state cannot be told (it is then read anew).
std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
    return std::nullopt;
  }
  FileStamp s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

bool needs_link_pass(const NotesStore& store) {
  return std::any_of(store.notes.begin(), store.notes.end(), [](const Note& n) {
    return n.outgoing_links.empty() && n.unresolved_links.empty() && n.content.find("[[") != std::string::npos;
  });
}

}  // namespace

struct NotesFile::Shared {
  std::mutex mu;
  std::optional<NotesStore> cache;  // the store as last read or saved
  std::optional<FileStamp> stamp;   // the file that `cache` came from
  // Set when an unreadable file could not be moved aside: writing would
  // destroy it.
  std::optional<std::string> refuse_saves;
  // Set while the file could not be read at all (out of descriptors, I/O):
  // its content is unknown, so nothing is written over it.
  std::optional<core::Error> read_failed;
  bool swept = false;  // stale temporaries removed
  // A store saved since the last repair: repaired and relinked at the next
  // read, as a store read from the file would be.
  bool unchecked = false;
  // note id -> positions of the live notes linking to it; built on demand.
  std::optional<std::unordered_map<std::string, std::vector<std::size_t>>> backlinks;
  // note id -> position of the first live note with it; built on demand.
  std::optional<std::unordered_map<std::string_view, std::size_t>> live_by_id;
  // NotesFile::read_version of `cache`.
  std::uint64_t read_version = 0;
  // NotesFile::change_count.
  std::uint64_t changes = 0;
  // The text of the last save; its memory is reused (fresh pages of a large
  // buffer cost more to fault in than the text costs to write).
  std::string buffer;
  // NotesFile::follow: whom a saved change is told, and which follow() set it.
  std::function<void()> follower;
  std::uint64_t follower_id = 0;
};

namespace {

// Numbers every read of every notes file of the process.
std::uint64_t next_read_version() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

// The helpers below expect the file's lock to be held.

// After any change of the cached store.
void forget_indexes(NotesFile::Shared& shared) {
  shared.backlinks.reset();
  shared.live_by_id.reset();
  ++shared.changes;
}

core::Status write_locked(const fs::path& path, NotesFile::Shared& shared, const NotesStore& store,
                          std::size_t max_bytes) {
  if (shared.read_failed) return core::fail(*shared.read_failed);
  if (shared.refuse_saves) return core::fail(core::ErrorKind::Unavailable, *shared.refuse_saves);
  std::error_code ec;
  if (path.has_parent_path()) {
    core::create_private_dirs(path.parent_path(), ec);
    if (ec)
      return core::fail(core::ErrorKind::Io,
                        fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  }
  notes_store_write_json(shared.buffer, store);
  if (auto fits = core::store_text_fits(path, shared.buffer.size(), max_bytes); !fits) {
    shared.stamp.reset();  // an update's change is in the cache only: read the file again next time
    return fits;
  }
  // The user's own words: readable by this user only.
  if (auto w = core::write_file_atomic(path, shared.buffer, core::FileAccess::OwnerOnly); !w) {
    shared.stamp.reset();  // the file is whatever it was: read it again next time
    return w;
  }
  shared.stamp = stamp_of(path);
  return core::ok();
}

// Sets an unreadable file aside; when that fails, refuses every save.
void set_aside_locked(const fs::path& path, NotesFile::Shared& shared, const std::string& why) {
  core::log::warn(kNotesStoreLog, "[notes] notes.json could not be read ({}); setting it aside", why);
  // The fresh store is marked so its next sync pulls everything back.
  auto aside = core::JsonFile(path).keep_aside(core::StoreSetAside::Outcome::RestoredBySync);
  if (!core::entry_exists(path)) return;  // moved, or gone meanwhile
  shared.refuse_saves = fmt::format("notes.json is unreadable and could not be set aside ({}); not saving over it",
                                    aside ? "it is still there" : aside.error().message);
  core::log::error(kNotesStoreLog, "[notes] {}", *shared.refuse_saves);
  core::report_store_set_aside({path, path, core::StoreSetAside::Outcome::RefusesSaves});
}

// The empty store that takes the place of a file set aside: marked, so the
// next sync pulls everything back instead of taking it as empty, and written
// at once, so the mark outlives a crash.
void start_after_set_aside_locked(const fs::path& path, NotesFile::Shared& shared, const NotesFile& file) {
  if (shared.refuse_saves) return;
  shared.cache->sync_reset_at = file.store_now();
  if (auto w = write_locked(path, shared, *shared.cache, file.max_bytes()); !w) {
    core::log::warn(kNotesStoreLog, "[notes] writing the fresh notes.json failed: {}", w.error().message);
  }
}

// The repair and link passes of a freshly read store; saved when they changed it.
void check_locked(const fs::path& path, NotesFile::Shared& shared, const NotesFile& file) {
  shared.unchecked = false;
  NotesStore& store = *shared.cache;
  bool repaired = notes_store_repair_notebooks(store, file.store_now());
  bool relinked = (repaired || needs_link_pass(store)) && notes_store_reindex_titles(store.notes);
  if (!repaired && !relinked) return;
  forget_indexes(shared);
  if (auto w = write_locked(path, shared, store, file.max_bytes()); !w) {
    // This caller keeps the repaired store; the next load repairs again.
    core::log::debug(kNotesStoreLog, "[notes] saving the repaired store failed: {}", w.error().message);
  }
}

// Brings the cache up to date with the file.
NotesStore& refresh_locked(const fs::path& path, NotesFile::Shared& shared, const NotesFile& file) {
  auto stamp = stamp_of(path);
  if (shared.cache && stamp && shared.stamp && *stamp == *shared.stamp) {
    if (shared.unchecked) check_locked(path, shared, file);
    return *shared.cache;
  }
  if (!shared.swept) {
    shared.swept = true;
    core::remove_stale_temporaries(path.parent_path(), path.filename().string() + ".tmp.");
  }
  shared.read_failed.reset();
  std::optional<core::Result<std::string>> bytes;
  if (!stamp || stamp->exists) {
    bytes.emplace(core::read_store_file(path, file.max_bytes()));
    std::error_code ec;
    const bool unread = !*bytes && (*bytes).error().kind != core::ErrorKind::NotFound &&
                        ((*bytes).error().kind == core::ErrorKind::TooLarge || !fs::is_directory(path, ec));
    if (unread) {
      // Nothing was read (or too much to read, told once), so the file may
      // be fine: it stays where it is, saves fail with the cause, and the
      // next look reads it again. Readers keep the last store read, if any.
      if ((*bytes).error().kind != core::ErrorKind::TooLarge)  // that one is logged once, as it is told
        core::log::warn(kNotesStoreLog, "[notes] notes.json could not be read: {}", (*bytes).error().message);
      shared.read_failed = (*bytes).error();
      shared.stamp.reset();
      if (!shared.cache) shared.cache.emplace();
      return *shared.cache;
    }
  }
  shared.unchecked = false;
  shared.cache.emplace();
  forget_indexes(shared);
  shared.stamp = stamp;
  if (!bytes) {
    shared.read_version = next_read_version();
    return *shared.cache;
  }
  if (!*bytes) {
    if ((*bytes).error().kind == core::ErrorKind::NotFound) {
      shared.stamp = FileStamp{};
      shared.read_version = next_read_version();
      return *shared.cache;
    }
    set_aside_locked(path, shared, (*bytes).error().message);
    shared.stamp = stamp_of(path);
    start_after_set_aside_locked(path, shared, file);
    return *shared.cache;
  }
  auto parsed = notes_store_from_json(**bytes);
  (*bytes)->clear();
  (*bytes)->shrink_to_fit();
  if (!parsed) {
    set_aside_locked(path, shared, parsed.error().message);
    shared.stamp = stamp_of(path);
    start_after_set_aside_locked(path, shared, file);
    return *shared.cache;
  }
  shared.refuse_saves.reset();
  *shared.cache = std::move(*parsed);
  shared.read_version = next_read_version();
  check_locked(path, shared, file);
  return *shared.cache;
}

}  // namespace

NotesFile::NotesFile(fs::path path, NotesFileOptions options)
    : path_(std::move(path)), options_(std::move(options)), shared_(core::shared_for_path<Shared>(path_)) {}

Clock::time_point NotesFile::now() const { return options_.clock ? options_.clock() : Clock::now(); }

std::string NotesFile::store_now() const { return store_time_text(now()); }

std::string NotesFile::change_stamp(std::string_view replaces) const {
  return std::to_string(change_stamp_secs(now(), replaces));
}

NotesStore NotesFile::load() const {
  std::lock_guard lock(shared_->mu);
  return refresh_locked(path_, *shared_, *this);
}

core::Status NotesFile::save(const NotesStore& store) const {
  std::function<void()> follower;
  {
    std::lock_guard lock(shared_->mu);
    refresh_locked(path_, *shared_, *this);  // learns whether the file on disk is readable
    forget_indexes(*shared_);
    if (auto w = write_locked(path_, *shared_, store, options_.max_bytes); !w) return w;
    shared_->cache = store;
    shared_->unchecked = true;
    follower = shared_->follower;
  }
  if (follower) follower();
  return core::ok();
}

core::Status NotesFile::update(const Change& change, Tell tell) const {
  std::function<void()> follower;
  {
    std::lock_guard lock(shared_->mu);
    NotesStore& store = refresh_locked(path_, *shared_, *this);
    if (shared_->read_failed) return core::fail(*shared_->read_failed);
    auto changed = change(store);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return core::ok();
    forget_indexes(*shared_);
    if (auto w = write_locked(path_, *shared_, store, options_.max_bytes); !w) return w;
    shared_->unchecked = true;  // the next load repairs it, as it would the file
    if (tell == Tell::Follower) follower = shared_->follower;
  }
  if (follower) follower();
  return core::ok();
}

std::shared_ptr<void> NotesFile::follow(std::function<void()> follower) const {
  struct Following {
    std::shared_ptr<Shared> shared;
    std::uint64_t id = 0;
    ~Following() {
      std::lock_guard lock(shared->mu);
      if (shared->follower_id != id) return;  // replaced meanwhile
      shared->follower = {};
    }
  };
  auto following = std::make_shared<Following>();
  following->shared = shared_;
  std::lock_guard lock(shared_->mu);
  following->id = ++shared_->follower_id;
  shared_->follower = std::move(follower);
  return following;
}

void NotesFile::read(const std::function<void(const NotesStore&)>& reader) const {
  std::lock_guard lock(shared_->mu);
  reader(refresh_locked(path_, *shared_, *this));
}

std::uint64_t NotesFile::read_version() const {
  std::lock_guard lock(shared_->mu);
  refresh_locked(path_, *shared_, *this);
  return shared_->read_version;
}

std::uint64_t NotesFile::change_count() const {
  std::lock_guard lock(shared_->mu);
  refresh_locked(path_, *shared_, *this);
  return shared_->changes;
}

std::vector<Note> NotesFile::live_notes_linking_to(std::string_view note_id) const {
  std::lock_guard lock(shared_->mu);
  const NotesStore& store = refresh_locked(path_, *shared_, *this);
  if (!shared_->backlinks) {
    auto& index = shared_->backlinks.emplace();
    for (std::size_t i = 0; i < store.notes.size(); ++i) {
      const Note& n = store.notes[i];
      if (!n.live()) continue;
      for (const auto& target : n.outgoing_links) {
        auto& sources = index[target];
        if (sources.empty() || sources.back() != i) sources.push_back(i);
      }
    }
  }
  std::vector<Note> out;
  if (auto hit = shared_->backlinks->find(std::string(note_id)); hit != shared_->backlinks->end())
    for (std::size_t i : hit->second) out.push_back(store.notes[i]);
  return out;
}

std::optional<Note> NotesFile::live_note(std::string_view note_id) const {
  std::lock_guard lock(shared_->mu);
  const NotesStore& store = refresh_locked(path_, *shared_, *this);
  if (!shared_->live_by_id) {
    auto& index = shared_->live_by_id.emplace();
    index.reserve(store.notes.size());
    for (std::size_t i = 0; i < store.notes.size(); ++i)
      if (store.notes[i].live()) index.emplace(store.notes[i].id, i);  // the first of a repeated id stays
  }
  if (auto hit = shared_->live_by_id->find(note_id); hit != shared_->live_by_id->end()) return store.notes[hit->second];
  return std::nullopt;
}

NotesFile notes_file() { return NotesFile(settings::config_dir_or_current() / "notes.json"); }

NotesStore notes_store_load(const NotesFile& file) { return file.load(); }
core::Status notes_store_save(const NotesFile& file, const NotesStore& store) { return file.save(store); }

// ---------------------------------------------------------------- repair

namespace {
constexpr std::pair<std::string_view, std::string_view> kRoleNotebooks[] = {
    {"default", "Notes"}, {"unfiled", "Unfiled"}, {"dictations", "Dictations"}};
}  // namespace

std::optional<std::string_view> role_notebook_name(std::string_view notebook_id) {
  for (const auto& [id, name] : kRoleNotebooks)
    if (id == notebook_id) return name;
  return std::nullopt;
}

std::optional<std::string_view> role_notebook_id(std::string_view notebook_name) {
  for (const auto& [id, name] : kRoleNotebooks)
    if (name == notebook_name) return id;
  return std::nullopt;
}

Notebook notebook_made_on_demand(std::string id, std::string name, std::string_view store_now) {
  return Notebook{std::move(id), std::move(name), std::string(store_now), std::string(kNotebookMadeOnDemand),
                  std::nullopt};
}

std::string repair_notebook_name(std::string_view notebook_id) {
  if (auto role = role_notebook_name(notebook_id)) return std::string(*role);
  std::size_t pos = 0;
  for (int i = 0; i < 8 && pos < notebook_id.size(); ++i) core::text::next_char(notebook_id, pos);
  return fmt::format("Recovered {}", notebook_id.substr(0, pos));
}

bool notes_store_repair_notebooks(NotesStore& store, std::string_view store_now) {
  bool changed = false;
  std::vector<std::string_view> ids;  // into the notes, which the loop below leaves alone
  for (auto& note : store.notes) {
    if (!note.live()) continue;
    if (core::text::trim(note.notebook_id).empty()) {
      note.notebook_id = "default";
      changed = true;
    }
    if (note.notebook_id != "_plans" && (ids.empty() || ids.back() != note.notebook_id))
      ids.push_back(note.notebook_id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (std::string_view id : ids) {
    auto same = [&](const Notebook& b) { return b.id == id; };
    if (std::any_of(store.notebooks.begin(), store.notebooks.end(),
                    [&](const Notebook& b) { return same(b) && b.live(); }))
      continue;
    auto trashed = std::find_if(store.notebooks.begin(), store.notebooks.end(), same);
    if (trashed != store.notebooks.end()) {
      trashed->deleted_at.reset();
      if (core::text::trim(trashed->name).empty()) trashed->name = repair_notebook_name(id);
      trashed->updated_at = std::to_string(change_stamp_secs(
          Clock::time_point(std::chrono::seconds(parse_timestamp_secs(store_now))), trashed->updated_at));
      std::erase_if(store.tombstones, [&](const Tombstone& t) { return t.kind == "notebook" && t.id == id; });
    } else {
      store.notebooks.push_back(notebook_made_on_demand(std::string(id), repair_notebook_name(id), store_now));
    }
    changed = true;
  }
  return changed;
}

// ---------------------------------------------------------------- links

std::string notes_lower(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? core::text::ascii_lower(text) : core::text::to_lower_or_same(text);
}

namespace {

// End of the run of characters starting at `from` that `step` accepts
// (it answers a character's length in bytes, 0 to stop). Runs never shrink
// when their start moves right inside them, so one remembered run answers
// every later start inside it: each byte is scanned once per kind of run,
// which keeps the scans linear.
template <class Step>
class RunScanner {
public:
  RunScanner(std::string_view text, Step step) : text_(text), step_(step) {}
  std::size_t end_from(std::size_t from) {
    if (from >= start_ && from < end_) return end_;
    std::size_t e = from;
    while (e < text_.size()) {
      std::size_t n = step_(text_, e);
      if (n == 0) break;
      e += n;
    }
    start_ = from;
    end_ = e;
    return e;
  }

private:
  std::string_view text_;
  Step step_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

template <std::size_t N>
auto bytes_except(const char (&stops)[N]) {
  return [stops = std::string_view(stops, N - 1)](std::string_view t, std::size_t i) -> std::size_t {
    return stops.find(t[i]) == std::string_view::npos ? 1 : 0;
  };
}

}  // namespace

std::vector<std::string_view> wiki_link_targets(std::string_view text) {
  std::vector<std::string_view> out;
  RunScanner target(text, bytes_except("]|#\n"));
  RunScanner heading(text, bytes_except("]|\n"));
  RunScanner alias(text, bytes_except("]\n"));
  std::size_t i = text.find("[[");
  while (i != std::string_view::npos) {
    const std::size_t t0 = i + 2;
    std::size_t pos = target.end_from(t0);
    bool ok = pos > t0;
    if (ok && pos < text.size() && text[pos] == '#') {
      std::size_t h = heading.end_from(pos + 1);
      ok = h > pos + 1;
      pos = h;
    }
    if (ok && pos < text.size() && text[pos] == '|') {
      std::size_t a = alias.end_from(pos + 1);
      ok = a > pos + 1;
      pos = a;
    }
    ok = ok && pos + 1 < text.size() && text[pos] == ']' && text[pos + 1] == ']';
    if (ok) {
      out.push_back(text.substr(t0, target.end_from(t0) - t0));
      i = text.find("[[", pos + 2);
    } else {
      i = text.find("[[", i + 1);
    }
  }
  return out;
}

std::vector<AttachmentLink> attachment_links(std::string_view text) {
  // "\[([^\]\n]*)\]\(attachment:([^)\s]+)\)": the label may be empty, the id
  // runs to ")" and holds no white space.
  constexpr std::string_view kOpen = "](attachment:";
  std::vector<AttachmentLink> out;
  RunScanner label(text, bytes_except("]\n"));
  RunScanner id(text, [](std::string_view t, std::size_t i) -> std::size_t {
    if (t[i] == ')') return 0;
    std::size_t next = i;
    return core::text::is_space(core::text::next_char(t, next)) ? 0 : next - i;
  });
  std::size_t i = text.find('[');
  while (i != std::string_view::npos) {
    std::size_t le = label.end_from(i + 1);
    std::size_t id0 = le + kOpen.size();
    bool ok = text.substr(le).starts_with(kOpen);
    std::size_t ie = ok ? id.end_from(id0) : id0;
    ok = ok && ie > id0 && ie < text.size() && text[ie] == ')';
    if (ok) {
      out.push_back({text.substr(i + 1, le - i - 1), text.substr(id0, ie - id0)});
      i = text.find('[', ie + 1);
    } else {
      i = text.find('[', i + 1);
    }
  }
  return out;
}

bool notes_store_reindex_titles(std::vector<Note>& notes) {
  // Each live note's wiki-link targets, trimmed, first of each lower case
  // (written form, lower case); only notes with "[[" have any.
  std::vector<std::vector<std::pair<std::string_view, std::string>>> kept(notes.size());
  std::unordered_set<std::string_view> wanted;
  std::unordered_set<std::size_t> wanted_sizes;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (!notes[i].live() || notes[i].content.find("[[") == std::string::npos) continue;
    for (auto raw : wiki_link_targets(notes[i].content)) {
      std::string_view t = core::text::trim(raw);
      if (t.empty()) continue;
      std::string lower = notes_lower(t);
      if (std::none_of(kept[i].begin(), kept[i].end(), [&](const auto& k) { return k.second == lower; }))
        kept[i].emplace_back(t, std::move(lower));
    }
    for (const auto& k : kept[i]) {
      wanted.insert(k.second);
      wanted_sizes.insert(k.second.size());
    }
  }
  // The first live note per lower-case title, for the titles some link names.
  // An ASCII title keeps its length in lower case: one of another length
  // names no target and is not lowered.
  std::unordered_map<std::string, std::size_t> by_title;
  if (!wanted.empty()) {
    for (std::size_t i = 0; i < notes.size(); ++i) {
      if (!notes[i].live()) continue;
      const std::string& title = notes[i].title;
      const bool ascii =
          std::all_of(title.begin(), title.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (ascii && !wanted_sizes.contains(title.size())) continue;
      std::string lower = notes_lower(title);
      if (wanted.contains(lower)) by_title.try_emplace(std::move(lower), i);
    }
  }

  bool changed = false;
  std::vector<std::string> outgoing;
  std::vector<std::string> unresolved;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    Note& note = notes[i];
    if (!note.live()) continue;
    outgoing.clear();
    unresolved.clear();
    if (!kept[i].empty()) {
      const std::string own = notes_lower(note.title);
      for (const auto& [written, lower] : kept[i]) {
        if (lower == own) continue;
        if (auto hit = by_title.find(lower); hit != by_title.end()) outgoing.push_back(notes[hit->second].id);
        else unresolved.emplace_back(written);
      }
    }
    if (outgoing != note.outgoing_links || unresolved != note.unresolved_links) {
      note.outgoing_links = outgoing;
      note.unresolved_links = unresolved;
      changed = true;
    }
  }
  return changed;
}

// ---------------------------------------------------------------- sections

namespace {
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSections{{
    {"summary", "## Summary"},
    {"action-items", "## Action Items"},
    {"follow-up", "## Follow-up Letter"},
    {"protocol", "## Meeting Protocol"},
    {"scratchpad", "## Scratchpad Notes"},
}};
constexpr std::array<std::string_view, 7> kBoundaries{
    "## Summary",          "## Action Items", "## Follow-up Letter", "## Meeting Protocol",
    "## Scratchpad Notes", "## Notes",        "# Notes"};
}  // namespace

std::optional<std::string_view> notes_section_heading(std::string_view section_id) {
  for (const auto& [id, heading] : kSections)
    if (id == section_id) return heading;
  return std::nullopt;
}

bool notes_is_section_boundary(std::string_view line) {
  return std::find(kBoundaries.begin(), kBoundaries.end(), line) != kBoundaries.end();
}

bool notes_whole_line_at(std::string_view text, std::size_t pos, std::string_view heading) {
  if (pos > 0 && text[pos - 1] != '\n') return false;
  if (text.substr(pos, heading.size()) != heading) return false;
  std::size_t after = pos + heading.size();
  return after == text.size() || text[after] == '\n' || text[after] == '\r';
}

std::size_t notes_find_whole_line(std::string_view text, std::string_view heading, std::size_t from) {
  for (std::size_t p = text.find(heading, from); p != std::string_view::npos; p = text.find(heading, p + 1)) {
    // A match right at `from` counts when `from` itself starts a line.
    if (notes_whole_line_at(text, p, heading)) return p;
  }
  return std::string_view::npos;
}

std::size_t notes_section_end(std::string_view text, std::size_t from) {
  std::size_t best = text.size();
  for (auto heading : kBoundaries) {
    for (std::size_t p = text.find(heading, from); p != std::string_view::npos && p < best;
         p = text.find(heading, p + 1)) {
      bool line_start = p == from || text[p - 1] == '\n';
      std::size_t after = p + heading.size();
      bool line_end = after == text.size() || text[after] == '\n' || text[after] == '\r';
      if (line_start && line_end) {
        best = p;
        break;
      }
    }
  }
  return best;
}

}  // namespace quelby::notes
