#pragma once
// The meeting store: one folder per meeting under the meetings folder, each
// holding meeting.json. Nothing is cached; every call goes to the disk. All
// writes of one meeting (saves and the load's timestamp repair) take one
// per-meeting lock, so they never share meeting.tmp at the same time.
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.h"
#include "meeting/record/meeting_record.h"

namespace quelby::meeting {

// 26 Crockford characters: 10 of milliseconds since 1970, then 16 from the
// low 80 bits of 16 random bytes read as one big-endian number (the least
// significant 5-bit group first).
std::string new_meeting_id();
std::string new_meeting_id_at(std::chrono::system_clock::time_point now, const std::array<unsigned char, 16>& random);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds; a time before 1970 gives 1970.
std::string now_utc_iso8601();
std::string utc_iso8601_at(std::chrono::system_clock::time_point time);

// A record for a meeting that starts now (not saved): status recording,
// title "<app or Meeting> <UTC date>".
Meeting meeting_history_new_record(MeetingMode mode, std::optional<std::string> detected_app);

// A listing of the meetings folder: the meetings, and the folders whose
// record could not be read.
struct MeetingsListing {
  std::vector<MeetingSummary> meetings;
  std::vector<std::string> unreadable;
};

// The meetings store: the meetings folder, fixed when the store is made
// (once, at start-up: meeting_store_from_environment). Copies refer to the
// same folder and share its per-meeting locks.
class MeetingStore {
public:
  explicit MeetingStore(std::filesystem::path meetings_root);

  const std::filesystem::path& root() const { return root_; }

  // The meetings folder with the id as one more component. The id comes from
  // outside: anything that is not a single safe component is refused
  // (ErrorKind::Invalid). Does not check that the folder exists.
  core::Result<std::filesystem::path> folder(std::string_view meeting_id) const;

  // The record, its segment times repaired from their wall-clock stamps when
  // some segment ends more than 10 s past the duration (the repair is saved
  // when the file still holds what was read). "Meeting '{}' not found"
  // (NotFound) without a readable file or for a refused id; "Failed to parse
  // meeting '{}'" (Parse) for a record that cannot be read; each with its cause.
  core::Result<Meeting> load(std::string_view meeting_id) const;

  // Whether a save is told to the store's follower (on_saved): the sync's
  // own writes of records pulled from the cloud are not edits made here.
  enum class Tell { Follower, Nobody };

  // Writes meeting.tmp (flushed) and renames it over meeting.json, creating
  // the folders. A refused id fails before anything is written.
  core::Status save(const Meeting& meeting, Tell tell = Tell::Follower) const;

  // The same for a record that must already be stored (a job's save): when
  // the meeting's meeting.json is gone (deleted meanwhile) nothing is written
  // and the answer is "Meeting '<id>' not found" (NotFound).
  core::Status save_existing(const Meeting& meeting) const;

  // Removes the meeting's folder with everything in it, in a way a crash
  // cannot split: under the meeting's lock (no save interleaves) the folder
  // is renamed aside, to a name no listing shows, and only then emptied. A
  // crash after the rename leaves that folder for clear_removal_leftovers().
  // True when there was a folder; false for a missing one. A refused id
  // fails (Invalid); so does a folder that cannot be renamed (Io), which
  // stays whole. A set-aside folder that cannot be emptied is logged and
  // left for the next start: the meeting is gone all the same.
  core::Result<bool> remove(std::string_view meeting_id) const;

  // Removes the set-aside folders of removals a crash cut short (at start).
  void clear_removal_leftovers() const;

  // Reads the record afresh under the meeting's lock, lets `change` edit it
  // and saves it when `change` answers true, so an edit made since a caller's
  // own load is kept. Errors as load and save.
  core::Result<Meeting> update(std::string_view meeting_id, const std::function<bool(Meeting&)>& change) const;

  // Every meeting, newest started_at first (equal times keep folder order).
  // A folder that cannot be listed gives what was seen (often nothing).
  std::vector<MeetingSummary> scan() const;

  // The listing the user sees: the meetings, and as unreadable entries
  // (meeting_summary_unreadable) the folders whose meeting.json is there but
  // cannot be read, newest first.
  std::vector<MeetingSummary> scan_for_list() const;

  // The same listing for callers that must tell a failed listing from an
  // empty one: an error (Io) when the folder exists but cannot be listed;
  // `unreadable` names the folders whose record could not be read.
  core::Result<MeetingsListing> list() const;

  // `follower` hears of every record this store or a copy of it writes
  // (save, save_existing, update; not the load's repair), under the
  // meeting's lock right after the write, so it hears them in order. It
  // must not block long or call the store. A later call replaces it.
  using SavedFollower = std::function<void(const Meeting&)>;
  void on_saved(SavedFollower follower) const;

  struct Followers;

private:
  std::filesystem::path root_;
  std::shared_ptr<Followers> followers_;
};

// The list entry of a meeting whose meeting.json cannot be read: id and title
// the folder's name, status failed, started_at the time its id holds (empty
// for another name), `unreadable` set.
MeetingSummary meeting_summary_unreadable(std::string_view folder_name);

// The store of the meetings folder the environment names (meetings_root_from_environment).
MeetingStore meeting_store_from_environment();

// One pass over the meetings folder.
class MeetingsDirScan {
public:
  explicit MeetingsDirScan(std::filesystem::path meetings_root);

  // The folder exists but could not be listed (opened or read to the end):
  // the meetings seen are not all there are. A missing folder is no failure.
  bool failed() const { return failed_; }
  const std::error_code& error() const { return error_; }
  // Folders skipped because their record could not be read, in scan order.
  const std::vector<std::string>& unreadable_folders() const { return unreadable_; }
  // Of those, the folders whose meeting.json is there but cannot be read
  // (told, once per process: the user's meeting must not vanish unsaid).
  const std::vector<std::string>& damaged_folders() const { return damaged_; }

private:
  friend std::optional<MeetingSummary> meetings_dir_scan_next(MeetingsDirScan& scan);
  std::filesystem::path root_;
  std::filesystem::directory_iterator it_;
  bool open_ = false;
  bool failed_ = false;
  std::error_code error_;
  std::vector<std::string> unreadable_;
  std::vector<std::string> damaged_;
};

// The next meeting of the scan in the folder's order, or nothing at the end.
// Skipped: entries that cannot be read, files and links, the folders of
// removals under way, folders without a readable record, and folders whose
// record names another id (logged: load and delete by that id would reach
// another folder).
std::optional<MeetingSummary> meetings_dir_scan_next(MeetingsDirScan& scan);

}  // namespace quelby::meeting
