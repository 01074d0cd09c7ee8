#pragma once
// How a post-processing job reports to the front end and how it is stopped:
// the "meeting-processing-status" event, the status save that goes with it,
// and the cancel slot shared with the cancel command.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/events.h"
#include "core/result.h"
#include "meeting/record/meeting_record.h"

namespace quelby::meeting {

class MeetingStore;

// Where a post-processing job writes: its meeting's record and the front end.
struct ProcessingOutlet {
  const MeetingStore& store;
  commands::EventEmit emit;
};

inline constexpr std::string_view kMeetingProcessingStatusEvent = "meeting-processing-status";
// The text every cancelled step ends with.
inline constexpr std::string_view kCancelledText = "cancelled";
// That error: ErrorKind::Cancelled with the text above.
inline core::Error cancelled_error() { return core::Error(core::ErrorKind::Cancelled, std::string(kCancelledText)); }
// A step that ended before its work was done: the user's cancel, or the
// engine stopping its decode as the program quits (ErrorKind::Cancelled).
// Either way the job has no complete result to store.
inline bool processing_stopped(const core::Error& e) {
  return e.kind == core::ErrorKind::Cancelled || e.message.find(kCancelledText) != std::string::npos;
}

// {"meeting_id":..,"status":..,"progress":N[,"error":..]} with no white space;
// the error key only when there is an error text; ill-formed UTF-8 as U+FFFD.
std::string meeting_processing_status_json(std::string_view meeting_id, MeetingStatus status, std::uint8_t progress,
                                           std::optional<std::string_view> error = std::nullopt);

// A failed emit is logged as a warning and otherwise ignored.
void emit_meeting_processing_status(const commands::EventEmit& emit, std::string_view meeting_id, MeetingStatus status,
                                    std::uint8_t progress, std::optional<std::string_view> error = std::nullopt);

// A job's save refused because the meeting was deleted meanwhile
// (MeetingStore::save_existing): the job ends without a word about it.
inline bool meeting_record_gone(const core::Error& save_error) { return save_error.kind == core::ErrorKind::NotFound; }

enum class StatusSave : std::uint8_t { Saved, Failed, Gone };

// Sets the status, saves the whole record (only while it is still stored)
// and emits the event; a failed save is logged as a warning and the event
// goes out all the same, unless the meeting was deleted (Gone: nothing is
// written or emitted).
StatusSave save_meeting_processing_status(const ProcessingOutlet& out, Meeting& meeting, MeetingStatus status,
                                          std::uint8_t progress);

// A job's cancel flag: false until the cancel command sets it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline bool cancel_requested(const CancelFlag& flag) { return flag && flag->load(); }

// The running jobs' cancel flags, each with its meeting id. A cancel reaches
// the job of the meeting it names; an empty id reaches the job registered
// last. Every call takes the lock only for the lookup.
class ProcessingCancelSlot {
public:
  // A fresh flag for a job of `meeting_id`. A flag still held for the same
  // meeting is dropped from the slot, not set.
  CancelFlag register_job(std::string meeting_id);
  // Drops `flag` when the slot still holds it (the job has ended).
  void release(const CancelFlag& flag);
  // Takes the named meeting's flag (the latest job's for an empty id) out of
  // the slot and sets it; answers whether there was one.
  bool cancel(std::string_view meeting_id);

private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, CancelFlag>> jobs_;  // oldest first
};

// A new, empty slot (the application state holds one).
std::shared_ptr<ProcessingCancelSlot> processing_cancel_slot_new();

// A job's registration, dropped from the slot when the job ends. Made on
// the job's thread: a stop of that thread (the program quitting) sets the
// flag too, so every checkpoint of the job stops it.
class ProcessingCancelRegistration {
public:
  ProcessingCancelRegistration(std::shared_ptr<ProcessingCancelSlot> slot, std::string meeting_id);
  ~ProcessingCancelRegistration();
  ProcessingCancelRegistration(const ProcessingCancelRegistration&) = delete;
  ProcessingCancelRegistration& operator=(const ProcessingCancelRegistration&) = delete;

  const CancelFlag& flag() const { return flag_; }
  // The user's cancel, or the quit.
  bool cancelled() const { return cancel_requested(flag_); }
  // The quit alone: the job's thread was asked to stop. Whatever step it is
  // at, the job then ends without storing a result.
  bool quitting() const { return quitting_->load(); }

private:
  std::shared_ptr<ProcessingCancelSlot> slot_;
  CancelFlag flag_;
  std::shared_ptr<std::atomic<bool>> quitting_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::stop_callback<std::function<void()>>> on_quit_;
};

// Called first by every job, on its own thread, before its record is loaded.
ProcessingCancelRegistration processing_cancel_register(std::shared_ptr<ProcessingCancelSlot> slot,
                                                        std::string meeting_id);

}  // namespace quelby::meeting
