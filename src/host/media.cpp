/*
 * Simulates the system's media sessions in one MediaCore, whose mutex guards the sessions, queued
 * faults, held requests and counters. Managers, lists and sessions are handles sharing that core,
 * so they stay usable after the MediaSystem is gone. A request makes an OperationState that is
 * completed at once, left Started for good, or queued until answer_held(). Injected faults are
 * taken out of the queue by the call they match, so a test has to queue them before making that
 * call.
 */
#include "host/media.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace quelby::host::media {

namespace detail {

// Shared by the core, the Session handles and held requests. spec.status is the live playback
// state, not just the starting one.
struct SessionState {
  SessionId id = 0;
  SessionSpec spec;
  bool ended = false;
  std::uint64_t pause_requests = 0;
  std::uint64_t play_requests = 0;
};

// Settled when made, except a Held request, which answer_held() completes
// under the core's lock; status is atomic for the readers that poll it.
struct OperationState {
  std::atomic<AsyncStatus> status{AsyncStatus::Started};
  bool result = false;
  std::optional<std::string> results_error;
};

struct HeldRequest {
  std::shared_ptr<OperationState> op;
  std::shared_ptr<SessionState> session;
  PlaybackStatus after;
};

struct Fault {
  Call call;
  std::string message;
  std::optional<std::size_t> index;
};

struct MediaCore {
  mutable std::mutex mu;
  std::vector<std::shared_ptr<SessionState>> sessions;  // the system's order
  std::vector<Fault> faults;
  // Ids start at 1 and are not reused, so 0 is never a session.
  SessionId next_id = 1;
  bool hang_manager = false;
  std::vector<HeldRequest> held;
  int apartments = 0;
  std::uint64_t manager_requests = 0;

  // Takes the first fault for the call (and position); caller holds mu.
  std::optional<std::string> take_fault_locked(Call call, std::optional<std::size_t> index = std::nullopt) {
    // A fault without an index fits every position. With faults for GetAt at 1 and GetAt anywhere
    // queued, get_at(0) skips the first and takes the second. A call that passes no index matches
    // only faults without one.
    auto it = std::find_if(faults.begin(), faults.end(), [&](const Fault& f) {
      return f.call == call && (!f.index || f.index == index);
    });
    if (it == faults.end()) return std::nullopt;
    auto message = std::move(it->message);
    faults.erase(it);
    return message;
  }

  // Finds ended sessions too, so their status and request counts can still be read.
  std::shared_ptr<SessionState> find_locked(SessionId id) const {
    for (const auto& s : sessions) {
      if (s->id == id) return s;
    }
    return nullptr;
  }
};

}  // namespace detail

namespace {

core::Error platform_error(std::string message) { return core::Error{core::ErrorKind::Io, std::move(message)}; }

}  // namespace

// ---- requests ----

core::Result<AsyncStatus> AsyncOperation<bool>::status() const { return op_->status.load(); }

// The result fields are written before the status turns Completed.
core::Result<bool> AsyncOperation<bool>::get_results() const {
  // Checked before the error, because a request that is still running may already carry its
  // results_error.
  if (op_->status == AsyncStatus::Started) return core::fail(platform_error("the operation has not completed"));
  if (op_->results_error) return core::fail(platform_error(*op_->results_error));
  return op_->result;
}

core::Result<AsyncStatus> AsyncOperation<SessionManager>::status() const { return op_->status.load(); }

core::Result<SessionManager> AsyncOperation<SessionManager>::get_results() const {
  if (op_->status == AsyncStatus::Started) return core::fail(platform_error("the operation has not completed"));
  if (op_->results_error) return core::fail(platform_error(*op_->results_error));
  return SessionManager(core_);
}

// ---- sessions ----

core::Result<std::string> Session::source_app_user_model_id() const {
  std::lock_guard lock(core_->mu);
  if (auto f = core_->take_fault_locked(Call::SourceAppUserModelId, index_)) return core::fail(platform_error(*f));
  return state_->spec.app_id;
}

core::Result<PlaybackStatus> Session::playback_status() const {
  std::lock_guard lock(core_->mu);
  if (auto f = core_->take_fault_locked(Call::PlaybackInfo, index_)) return core::fail(platform_error(*f));
  // ended wins over spec.status, which set_status() can still change after the end.
  return state_->ended ? PlaybackStatus::Closed : state_->spec.status;
}

namespace {

// Answers one request as the session's application would; caller holds mu.
std::shared_ptr<detail::OperationState> answer_locked(detail::MediaCore& core,
                                                      const std::shared_ptr<detail::SessionState>& s, Answer answer,
                                                      bool allowed, PlaybackStatus after) {
  // allowed matters only for Answer::Yes. Pausing a Stopped session that answers Yes completes
  // with result false and leaves it Stopped. A Never request is not kept by the core, so nothing
  // can complete it later.
  auto op = std::make_shared<detail::OperationState>();
  if (answer == Answer::Never) return op;
  if (answer == Answer::Held) {
    core.held.push_back(detail::HeldRequest{op, s, after});
    return op;
  }
  if (answer == Answer::Yes && allowed && !s->ended) {
    s->spec.status = after;
    op->result = true;
  }
  op->status = AsyncStatus::Completed;
  return op;
}

}  // namespace

core::Result<AsyncOperation<bool>> Session::try_pause_async() {
  std::lock_guard lock(core_->mu);
  if (auto f = core_->take_fault_locked(Call::TryPause, index_)) return core::fail(platform_error(*f));
  // Counted after the TryPause fault check, so a call that fails outright is not counted, while
  // one answered with false is.
  ++state_->pause_requests;
  const auto st = state_->spec.status;
  // The result fault is taken when the request is made, not when get_results() is called. It does
  // not stop the pause: the session can turn Paused while get_results() fails.
  auto results_error = core_->take_fault_locked(Call::TryPauseResult, index_);
  auto op = answer_locked(*core_, state_, state_->spec.pause_answer,
                          st == PlaybackStatus::Playing || st == PlaybackStatus::Paused, PlaybackStatus::Paused);
  // Set after answer_locked() may have completed or queued the operation. That works because the
  // caller does not have it yet and answer_held() needs the lock held here.
  op->results_error = std::move(results_error);
  return AsyncOperation<bool>(std::move(op));
}

core::Result<AsyncOperation<bool>> Session::try_play_async() {
  std::lock_guard lock(core_->mu);
  if (auto f = core_->take_fault_locked(Call::TryPlay, index_)) return core::fail(platform_error(*f));
  ++state_->play_requests;
  auto results_error = core_->take_fault_locked(Call::TryPlayResult, index_);
  // Playing is refused only for a Closed session, whereas a pause needs one that is Playing or
  // Paused.
  auto op = answer_locked(*core_, state_, state_->spec.play_answer, state_->spec.status != PlaybackStatus::Closed,
                          PlaybackStatus::Playing);
  op->results_error = std::move(results_error);
  return AsyncOperation<bool>(std::move(op));
}

core::Result<Session> SessionList::get_at(std::size_t index) const {
  std::lock_guard lock(core_->mu);
  // The fault check precedes the range check, so even an index past the end can use up a fault.
  if (auto f = core_->take_fault_locked(Call::GetAt, index)) return core::fail(platform_error(*f));
  if (index >= sessions_.size()) return core::fail(platform_error("index out of range"));
  return sessions_[index];
}

core::Result<SessionList> SessionManager::get_sessions() const {
  std::lock_guard lock(core_->mu);
  if (auto f = core_->take_fault_locked(Call::GetSessions)) return core::fail(platform_error(*f));
  SessionList list;
  list.core_ = core_;
  for (const auto& s : core_->sessions) {
    // The index is the position among sessions that have not ended, and faults are matched against
    // it. If the first of three has ended, the other two get 0 and 1. The list stays fixed, but
    // its sessions share live state.
    if (!s->ended) list.sessions_.push_back(Session(core_, s, list.sessions_.size()));
  }
  return list;
}

// ---- the system ----

MediaSystem::MediaSystem() : core_(std::make_shared<detail::MediaCore>()) {}
MediaSystem::~MediaSystem() = default;

core::Status MediaSystem::apartment_init() {
  std::lock_guard lock(core_->mu);
  if (auto f = core_->take_fault_locked(Call::ApartmentInit)) return core::fail(platform_error(*f));
  // Counted only on success, so a failed init needs no matching uninit.
  ++core_->apartments;
  return core::ok();
}

void MediaSystem::apartment_uninit() {
  std::lock_guard lock(core_->mu);
  --core_->apartments;
}

core::Result<AsyncOperation<SessionManager>> MediaSystem::request_session_manager() {
  std::lock_guard lock(core_->mu);
  // Counted before the fault check, so failed requests are included here, unlike in the pause and
  // play counts.
  ++core_->manager_requests;
  if (auto f = core_->take_fault_locked(Call::RequestManager)) return core::fail(platform_error(*f));
  auto op = std::make_shared<detail::OperationState>();
  op->results_error = core_->take_fault_locked(Call::ManagerResult);
  // The hang flag is read only now: switching it off later does not complete a request made while
  // it was on.
  if (!core_->hang_manager) op->status = AsyncStatus::Completed;
  return AsyncOperation<SessionManager>(core_, std::move(op));
}

SessionId MediaSystem::add_session(SessionSpec spec) {
  std::lock_guard lock(core_->mu);
  auto s = std::make_shared<detail::SessionState>();
  s->id = core_->next_id++;
  s->spec = std::move(spec);
  core_->sessions.push_back(s);
  return s->id;
}

void MediaSystem::set_status(SessionId id, PlaybackStatus status) {
  std::lock_guard lock(core_->mu);
  if (auto s = core_->find_locked(id)) s->spec.status = status;
}

// Affects later requests only; one already held stays held.
void MediaSystem::set_answers(SessionId id, Answer pause_answer, Answer play_answer) {
  std::lock_guard lock(core_->mu);
  if (auto s = core_->find_locked(id)) {
    s->spec.pause_answer = pause_answer;
    s->spec.play_answer = play_answer;
  }
}

void MediaSystem::end_session(SessionId id) {
  std::lock_guard lock(core_->mu);
  if (auto s = core_->find_locked(id)) {
    // The session is marked, not erased, so its id keeps working and a held request can see that
    // it ended.
    s->ended = true;
    s->spec.status = PlaybackStatus::Closed;
  }
}

std::optional<PlaybackStatus> MediaSystem::status(SessionId id) const {
  std::lock_guard lock(core_->mu);
  auto s = core_->find_locked(id);
  if (!s) return std::nullopt;
  return s->spec.status;
}

void MediaSystem::fail_next(Call call, std::string message, std::optional<std::size_t> session_index) {
  std::lock_guard lock(core_->mu);
  core_->faults.push_back(detail::Fault{call, std::move(message), session_index});
}

void MediaSystem::answer_held() {
  std::lock_guard lock(core_->mu);
  for (auto& h : core_->held) {
    // A request whose session ended meanwhile completes with false. Otherwise the state is applied
    // without a further check, in queue order: a held pause followed by a held play leaves the
    // session Playing.
    if (!h.session->ended) {
      h.session->spec.status = h.after;
      h.op->result = true;
    }
    // Must come after the result, since pollers read the status without the lock.
    h.op->status = AsyncStatus::Completed;
  }
  core_->held.clear();
}

void MediaSystem::hang_manager_request(bool on) {
  std::lock_guard lock(core_->mu);
  core_->hang_manager = on;
}

std::uint64_t MediaSystem::pause_requests(SessionId id) const {
  std::lock_guard lock(core_->mu);
  auto s = core_->find_locked(id);
  // An unknown id gives 0, the same as a session that was never asked.
  return s ? s->pause_requests : 0;
}

std::uint64_t MediaSystem::play_requests(SessionId id) const {
  std::lock_guard lock(core_->mu);
  auto s = core_->find_locked(id);
  return s ? s->play_requests : 0;
}

int MediaSystem::open_apartments() const {
  std::lock_guard lock(core_->mu);
  return core_->apartments;
}

std::uint64_t MediaSystem::manager_requests() const {
  std::lock_guard lock(core_->mu);
  return core_->manager_requests;
}

}  // namespace quelby::host::media
