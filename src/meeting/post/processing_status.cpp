/*
 * Reports the progress of post-processing jobs to the front end and carries cancel requests to
 * them. A status goes into the record first and out as a JSON event second. For stopping, a job's
 * registration puts a shared flag in the slot, the cancel call takes it out and sets it, and the
 * job sees it at its next check. The registration also ties the flag to the thread's stop token,
 * so a quit stops a job by the same path.
 */
#include "meeting/post/processing_status.h"

#include <algorithm>

#include "commands/events.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"
#include "meeting/record/meeting_history.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kStatusLog = "meeting_processing";

struct ProcessingStatusPayload {
  std::string meeting_id;
  std::string status;
  std::uint8_t progress = 0;
  std::optional<std::string> error;
};
inline auto record_fields(core::RecordTag<ProcessingStatusPayload>) {
  using P = ProcessingStatusPayload;
  return core::record_table<P>("ProcessingStatus", core::field("meeting_id", &P::meeting_id),
                               core::field("status", &P::status), core::field("progress", &P::progress),
                               core::field("error", &P::error).omit_empty());
}

}  // namespace

std::shared_ptr<ProcessingCancelSlot> processing_cancel_slot_new() { return std::make_shared<ProcessingCancelSlot>(); }

std::string meeting_processing_status_json(std::string_view meeting_id, MeetingStatus status, std::uint8_t progress,
                                           std::optional<std::string_view> error) {
  ProcessingStatusPayload payload{std::string(meeting_id), std::string(meeting_status_name(status)), progress,
                                  error ? std::optional<std::string>(*error) : std::nullopt};
  // Ill-formed UTF-8 in a text is mended: the payload stays JSON.
  return core::write_record(payload).dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

void emit_meeting_processing_status(const commands::EventEmit& emit, std::string_view meeting_id, MeetingStatus status,
                                    std::uint8_t progress, std::optional<std::string_view> error) {
  auto emitted = emit(kMeetingProcessingStatusEvent, meeting_processing_status_json(meeting_id, status, progress, error));
  if (!emitted) core::log::warn(kStatusLog, "[meeting-processing] failed to emit status event: {}", emitted.error().message);
}

StatusSave save_meeting_processing_status(const ProcessingOutlet& out, Meeting& meeting, MeetingStatus status,
                                          std::uint8_t progress) {
  // Set in memory before the save and not undone when that fails, so a later save of the record
  // still carries it.
  meeting.status = status;
  auto saved = out.store.save_existing(meeting);
  if (!saved && meeting_record_gone(saved.error())) {
    core::log::info(kStatusLog, "[meeting-processing] meeting '{}' was deleted; its job writes nothing", meeting.id);
    return StatusSave::Gone;
  }
  if (!saved) core::log::warn(kStatusLog, "[meeting-processing] failed to save meeting status: {}", saved.error().message);
  emit_meeting_processing_status(out.emit, meeting.id, status, progress);
  return saved ? StatusSave::Saved : StatusSave::Failed;
}

CancelFlag ProcessingCancelSlot::register_job(std::string meeting_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  // The earlier job keeps running with its own flag, but a cancel for this meeting now reaches
  // only the new one.
  std::erase_if(jobs_, [&](const auto& job) { return job.first == meeting_id; });
  // Added at the back, which is what makes the last entry the latest job.
  jobs_.emplace_back(std::move(meeting_id), flag);
  return flag;
}

void ProcessingCancelSlot::release(const CancelFlag& flag) {
  std::lock_guard lock(mutex_);
  // Matched by the flag and not by the meeting id: an older job that ends must not remove the
  // entry of a newer job for the same meeting.
  std::erase_if(jobs_, [&](const auto& job) { return job.second == flag; });
}

bool ProcessingCancelSlot::cancel(std::string_view meeting_id) {
  CancelFlag flag;
  {
    std::lock_guard lock(mutex_);
    // With jobs A then B, an empty id cancels B, and a second empty id cancels A, since each entry
    // leaves the slot when it is cancelled.
    auto it = meeting_id.empty() ? (jobs_.empty() ? jobs_.end() : std::prev(jobs_.end()))
                                 : std::find_if(jobs_.begin(), jobs_.end(),
                                                [&](const auto& job) { return job.first == meeting_id; });
    if (it == jobs_.end()) return false;
    flag = std::move(it->second);
    jobs_.erase(it);
  }
  // Set after the lock is released; the local shared pointer keeps the flag alive even if the job
  // ends meanwhile.
  flag->store(true);
  return true;
}

ProcessingCancelRegistration::ProcessingCancelRegistration(std::shared_ptr<ProcessingCancelSlot> slot,
                                                           std::string meeting_id)
    : slot_(std::move(slot)) {
  // Without a slot the job still gets a flag of its own, so a quit can stop it although no cancel
  // call can.
  flag_ = slot_ ? slot_->register_job(std::move(meeting_id)) : std::make_shared<std::atomic<bool>>(false);
  // Needs flag_ to be set already, as the callback copies it. If the stop was requested earlier,
  // the callback runs right here.
  on_quit_.emplace(core::this_thread_stop_token(), std::function<void()>([flag = flag_, quitting = quitting_] {
                     // Set before the flag, so a job that sees the flag raised by a quit also
                     // finds quitting() true.
                     quitting->store(true);
                     flag->store(true);
                   }));
}

ProcessingCancelRegistration::~ProcessingCancelRegistration() {
  if (slot_) slot_->release(flag_);
}

ProcessingCancelRegistration processing_cancel_register(std::shared_ptr<ProcessingCancelSlot> slot,
                                                        std::string meeting_id) {
  // The class can be neither copied nor moved; this works because the returned object is built
  // directly in the caller's variable.
  return ProcessingCancelRegistration(std::move(slot), std::move(meeting_id));
}

}  // namespace quelby::meeting
