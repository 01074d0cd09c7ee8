#include "meeting/record/meeting_history.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "core/fs.h"
#include "core/ids.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "core/time.h"
#include "meeting/record/meeting_json.h"
#include "meeting/record/meeting_paths.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kStoreLog = "quelby_lib::meeting";
// The record's temporary while it is saved; one a killed run left goes when
// the record is next read.
constexpr std::string_view kMeetingTemp = "meeting.tmp";

using SysClock = std::chrono::system_clock;

// A meeting folder being removed is first renamed to this prefix and a
// fresh id, so two removals of one id never meet.
constexpr std::string_view kRemovingPrefix = ".removing-";

bool removal_leftover(std::string_view folder_name) { return folder_name.starts_with(kRemovingPrefix); }

// One lock per meeting folder for the life of the process.
std::shared_ptr<std::mutex> meeting_lock(const std::filesystem::path& folder) {
  static std::mutex table_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> table;
  std::lock_guard lock(table_mutex);
  auto& slot = table[core::path_key(folder)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

core::Error with_cause(core::ErrorKind kind, std::string message, const core::Error& cause) {
  core::Error e(kind, std::move(message));
  e.cause = std::make_shared<const core::Error>(cause);
  return e;
}

// A meeting.json that is there but cannot be read is told once, by the
// first read that finds it; the file and its folder stay as they are, and
// the listing shows the meeting as unreadable.
void tell_unreadable(const std::filesystem::path& file, const core::Error& why) {
  if (why.kind == core::ErrorKind::TooLarge) return;  // told as too large by the read (a parse error is Parse)
  if (!core::report_store_set_aside({file, file, core::StoreSetAside::Outcome::LeftInPlace})) return;
  core::log::warn(kStoreLog, "[meeting] {} cannot be read ({}); the meeting is listed as unreadable and its folder kept",
                  file.string(), why.message);
}

// No record here, rather than one that cannot be read.
bool no_record(const core::Error& read_error) { return read_error.kind == core::ErrorKind::NotFound; }

std::optional<std::int64_t> millis_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = core::parse_rfc3339(*text);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

// True when the segments were re-timed.
bool repair_timestamps(Meeting& m) {
  if (m.duration_ms == 0 || m.segments.empty()) return false;
  const std::uint64_t limit = m.duration_ms > std::numeric_limits<std::uint64_t>::max() - 10000
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : m.duration_ms + 10000;
  if (std::none_of(m.segments.begin(), m.segments.end(), [&](const auto& s) { return s.end_ms > limit; })) return false;
  const auto started = millis_of(m.started_at);
  if (!started) return false;
  std::vector<std::int64_t> ends;
  ends.reserve(m.segments.size());
  for (const auto& s : m.segments) {
    const auto wall = millis_of(s.wall_clock_iso);
    if (!wall) return false;
    ends.push_back(*wall);
  }
  for (std::size_t i = 0; i < m.segments.size(); ++i) {
    auto& s = m.segments[i];
    const std::int64_t offset = ends[i] - *started;
    const std::uint64_t end = offset < 0 ? 0 : std::min<std::uint64_t>(std::uint64_t(offset), m.duration_ms);
    const std::uint64_t length = s.end_ms >= s.start_ms ? s.end_ms - s.start_ms : 0;
    s.end_ms = end;
    s.start_ms = end >= length ? end - length : 0;
  }
  std::stable_sort(m.segments.begin(), m.segments.end(), transcript_segment_precedes);
  return true;
}

// Under the meeting's lock.
core::Status save_locked(const std::filesystem::path& folder, const Meeting& meeting) {
  std::error_code ec;
  // A new meeting's folder reaches the disk with its first record.
  core::create_private_dirs_durably(folder, ec);
  if (ec) {
    return core::fail(with_cause(core::ErrorKind::Io, "Failed to create meeting dir '" + meeting.id + "'",
                                 core::Error(core::ErrorKind::Io, ec.message())));
  }
  const std::string text = meeting_to_json(meeting, MeetingJsonLayout::Pretty);
  if (auto fits = core::store_text_fits(folder / "meeting.json", text.size()); !fits) return fits;
  core::AtomicWriteOptions options;
  options.temp_path = folder / kMeetingTemp;
  // A meeting.tmp left by a killed run is only ever ours to replace.
  options.replace_existing_temp = true;
  auto writer = core::AtomicFileWriter::open(folder / "meeting.json", options);
  if (!writer) return core::fail(with_cause(core::ErrorKind::Io, "Failed to write meeting.tmp", writer.error()));
  if (auto w = writer->write(text); !w) {
    return core::fail(with_cause(core::ErrorKind::Io, "Failed to write meeting.tmp", w.error()));
  }
  if (auto c = writer->commit(); !c) {
    return core::fail(with_cause(core::ErrorKind::Io, "Failed to rename meeting.tmp to meeting.json", c.error()));
  }
  return core::ok();
}

char crockford(unsigned v) { return core::kCrockfordAlphabet[v & 31]; }

}  // namespace

std::string new_meeting_id_at(SysClock::time_point now, const std::array<unsigned char, 16>& random) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::uint64_t t = since < 0 ? 0 : std::uint64_t(since);
  std::string id;
  id.reserve(26);
  for (int k = 0; k < 10; ++k) id.push_back(crockford(unsigned(t >> (45 - 5 * k))));
  // Bit b of the big-endian 128-bit number lies in byte 15 - b / 8.
  auto bit = [&](int b) { return unsigned(random[std::size_t(15 - b / 8)] >> (b % 8)) & 1u; };
  for (int j = 0; j < 16; ++j) {
    unsigned v = 0;
    for (int b = 4; b >= 0; --b) v = (v << 1) | bit(5 * j + b);
    id.push_back(crockford(v));
  }
  return id;
}

std::string new_meeting_id() {
  std::array<unsigned char, 16> random{};
  if (!core::random_bytes(random)) {
    // The system generator failing leaves the time part and a weaker mix.
    const auto salt = std::uint64_t(SysClock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(salt >> (8 * (i % 8)));
  }
  return new_meeting_id_at(SysClock::now(), random);
}

std::string utc_iso8601_at(SysClock::time_point time) {
  if (time < SysClock::time_point{}) time = SysClock::time_point{};
  return core::format_rfc3339_seconds(time);
}

std::string now_utc_iso8601() { return utc_iso8601_at(SysClock::now()); }

Meeting meeting_history_new_record(MeetingMode mode, std::optional<std::string> detected_app) {
  Meeting m;
  m.id = new_meeting_id();
  m.started_at = now_utc_iso8601();
  m.title = (detected_app ? *detected_app : std::string("Meeting")) + " " + m.started_at.substr(0, 10);
  m.detected_app = std::move(detected_app);
  m.mode = mode;
  m.status = MeetingStatus::Recording;
  m.name_source = MeetingNameSource::Auto;
  return m;
}

struct MeetingStore::Followers {
  std::mutex mu;
  SavedFollower follower;

  void tell(const Meeting& meeting) {
    SavedFollower f;
    {
      std::lock_guard hold(mu);
      f = follower;
    }
    if (f) f(meeting);
  }
};

MeetingStore::MeetingStore(std::filesystem::path meetings_root)
    : root_(std::move(meetings_root)), followers_(std::make_shared<Followers>()) {}

void MeetingStore::on_saved(SavedFollower follower) const {
  std::lock_guard hold(followers_->mu);
  followers_->follower = std::move(follower);
}

MeetingStore meeting_store_from_environment() { return MeetingStore(meetings_root_from_environment()); }

core::Result<std::filesystem::path> MeetingStore::folder(std::string_view meeting_id) const {
  return meeting_folder_path_in(root_, meeting_id);
}

core::Result<Meeting> MeetingStore::load(std::string_view meeting_id) const {
  const std::string id(meeting_id);
  auto folder = this->folder(meeting_id);
  if (!folder) return core::fail(with_cause(core::ErrorKind::NotFound, "Meeting '" + id + "' not found", folder.error()));
  const auto path = *folder / "meeting.json";
  core::remove_stale_temporary(*folder / kMeetingTemp);
  auto text = core::read_store_file(path);
  if (!text) {
    if (!no_record(text.error())) tell_unreadable(path, text.error());
    return core::fail(with_cause(core::ErrorKind::NotFound, "Meeting '" + id + "' not found", text.error()));
  }
  auto meeting = meeting_from_json(*text);
  if (!meeting) {
    tell_unreadable(path, meeting.error());
    return core::fail(with_cause(core::ErrorKind::Parse, "Failed to parse meeting '" + id + "'", meeting.error()));
  }
  if (!repair_timestamps(*meeting)) return meeting;
  // Saved only while the file still holds what was read: a save that came in
  // between is newer than this repair.
  auto lock = meeting_lock(*folder);
  std::lock_guard hold(*lock);
  auto now = core::read_store_file(path);
  if (now && *now == *text) {
    if (auto saved = save_locked(*folder, *meeting); !saved) {
      core::log::warn(kStoreLog, "[meeting] could not persist repaired timestamps for '{}': {}", id,
                      saved.error().message);
    }
  }
  return meeting;
}

namespace {

// `existing`: only a record still stored takes the save. `told` hears of it.
core::Status save_under_lock(const std::filesystem::path& meetings_root, const Meeting& meeting, bool existing,
                             const std::function<void(const Meeting&)>& told) {
  auto folder = meeting_folder_path_in(meetings_root, meeting.id);
  if (!folder) {
    return core::fail(with_cause(core::ErrorKind::Invalid, "Invalid meeting id '" + meeting.id + "'", folder.error()));
  }
  auto lock = meeting_lock(*folder);
  std::lock_guard hold(*lock);
  if (existing && !core::regular_file_exists(*folder / "meeting.json")) {
    return core::fail(core::ErrorKind::NotFound, "Meeting '" + meeting.id + "' not found");
  }
  auto saved = save_locked(*folder, meeting);
  if (saved && told) told(meeting);
  return saved;
}

}  // namespace

core::Status MeetingStore::save(const Meeting& meeting, Tell tell) const {
  return save_under_lock(root_, meeting, false, [&](const Meeting& m) {
    if (tell == Tell::Follower) followers_->tell(m);
  });
}

core::Status MeetingStore::save_existing(const Meeting& meeting) const {
  return save_under_lock(root_, meeting, true, [&](const Meeting& m) { followers_->tell(m); });
}

core::Result<bool> MeetingStore::remove(std::string_view meeting_id) const {
  auto folder = this->folder(meeting_id);
  if (!folder) {
    return core::fail(
        with_cause(core::ErrorKind::Invalid, "Invalid meeting id '" + std::string(meeting_id) + "'", folder.error()));
  }
  const std::filesystem::path aside = root_ / (std::string(kRemovingPrefix) + new_meeting_id());
  {
    auto lock = meeting_lock(*folder);
    std::lock_guard hold(*lock);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(*folder, ec))) return false;
    // One rename: the meeting is whole or gone, never listed with some of its files.
    std::filesystem::rename(*folder, aside, ec);
    if (ec) return core::fail(core::ErrorKind::Io, ec.message());
    core::fsync_folder(root_);
  }
  std::error_code ec;
  std::filesystem::remove_all(aside, ec);
  if (ec) {
    core::log::warn(kStoreLog, "[meeting] the files of deleted meeting '{}' are removed at the next start: {}",
                    std::string(meeting_id), ec.message());
  }
  return true;
}

void MeetingStore::clear_removal_leftovers() const {
  std::error_code ec;
  std::vector<std::filesystem::path> leftovers;
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    if (removal_leftover(it->path().filename().string())) leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) {
    std::error_code rec;
    std::filesystem::remove_all(path, rec);
    if (rec) core::log::warn(kStoreLog, "[meeting] cannot remove {}: {}", path.string(), rec.message());
  }
}

core::Result<Meeting> MeetingStore::update(std::string_view meeting_id,
                                           const std::function<bool(Meeting&)>& change) const {
  const std::string id(meeting_id);
  auto folder = this->folder(meeting_id);
  if (!folder) return core::fail(with_cause(core::ErrorKind::NotFound, "Meeting '" + id + "' not found", folder.error()));
  auto lock = meeting_lock(*folder);
  std::lock_guard hold(*lock);
  core::remove_stale_temporary(*folder / kMeetingTemp);
  auto text = core::read_store_file(*folder / "meeting.json");
  if (!text) {
    if (!no_record(text.error())) tell_unreadable(*folder / "meeting.json", text.error());
    return core::fail(with_cause(core::ErrorKind::NotFound, "Meeting '" + id + "' not found", text.error()));
  }
  auto meeting = meeting_from_json(*text);
  if (!meeting) {
    tell_unreadable(*folder / "meeting.json", meeting.error());
    return core::fail(with_cause(core::ErrorKind::Parse, "Failed to parse meeting '" + id + "'", meeting.error()));
  }
  const bool repaired = repair_timestamps(*meeting);
  if (const bool changed = change(*meeting); changed || repaired) {
    if (auto saved = save_locked(*folder, *meeting); !saved) return core::fail(std::move(saved.error()));
    if (changed) followers_->tell(*meeting);
  }
  return meeting;
}

MeetingsDirScan::MeetingsDirScan(std::filesystem::path meetings_root) : root_(std::move(meetings_root)) {
  std::error_code ec;
  it_ = std::filesystem::directory_iterator(root_, ec);
  open_ = !ec;
  if (ec && ec != std::errc::no_such_file_or_directory) {
    failed_ = true;
    error_ = ec;
  }
}

std::optional<MeetingSummary> meetings_dir_scan_next(MeetingsDirScan& scan) {
  std::error_code ec;
  while (scan.open_ && scan.it_ != std::filesystem::directory_iterator()) {
    const std::filesystem::directory_entry entry = *scan.it_;
    scan.it_.increment(ec);
    if (ec) {
      scan.open_ = false;
      scan.failed_ = true;
      scan.error_ = ec;
    }
    std::error_code sec;
    const auto status = entry.symlink_status(sec);
    if (sec || !std::filesystem::is_directory(status)) continue;
    const std::string name = core::text::to_valid_utf8(entry.path().filename().string());
    if (removal_leftover(name)) continue;
    core::remove_stale_temporary(entry.path() / kMeetingTemp);
    const std::filesystem::path file = entry.path() / "meeting.json";
    auto text = core::read_store_file(file);
    auto meeting = text ? meeting_from_json(*text) : core::Result<Meeting>(std::unexpected(text.error()));
    if (!meeting) {
      scan.unreadable_.push_back(name);
      if (text || !no_record(text.error())) {
        tell_unreadable(file, meeting.error());
        scan.damaged_.push_back(name);
      }
      continue;
    }
    if (meeting->id != name) {
      core::log::warn(kStoreLog, "[meeting] folder '{}' holds the record of '{}'; left out of the list", name, meeting->id);
      scan.unreadable_.push_back(name);
      continue;
    }
    return meeting_summary_of(*meeting);
  }
  return std::nullopt;
}

namespace {
void sort_newest_first(std::vector<MeetingSummary>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
}
}  // namespace

std::vector<MeetingSummary> MeetingStore::scan() const {
  std::vector<MeetingSummary> out;
  MeetingsDirScan scan(root_);
  while (auto summary = meetings_dir_scan_next(scan)) out.push_back(std::move(*summary));
  sort_newest_first(out);
  return out;
}

core::Result<MeetingsListing> MeetingStore::list() const {
  MeetingsListing out;
  MeetingsDirScan scan(root_);
  while (auto summary = meetings_dir_scan_next(scan)) out.meetings.push_back(std::move(*summary));
  if (scan.failed()) {
    return core::fail(core::ErrorKind::Io,
                      "meetings folder '" + root_.string() + "' could not be listed: " + scan.error().message());
  }
  sort_newest_first(out.meetings);
  out.unreadable = scan.unreadable_folders();
  return out;
}

std::vector<MeetingSummary> MeetingStore::scan_for_list() const {
  std::vector<MeetingSummary> out;
  MeetingsDirScan scan(root_);
  while (auto summary = meetings_dir_scan_next(scan)) out.push_back(std::move(*summary));
  for (const auto& name : scan.damaged_folders()) out.push_back(meeting_summary_unreadable(name));
  sort_newest_first(out);
  return out;
}

MeetingSummary meeting_summary_unreadable(std::string_view folder_name) {
  MeetingSummary s;
  s.id = std::string(folder_name);
  s.title = std::string(folder_name);
  s.status = MeetingStatus::Failed;
  // A meeting id holds the time it was made: the list keeps its place.
  if (auto millis = core::time_id_millis(folder_name))
    s.started_at = utc_iso8601_at(SysClock::time_point(std::chrono::milliseconds(*millis)));
  s.unreadable = true;
  return s;
}

}  // namespace quelby::meeting
