#pragma once
// The system's media sessions, as the Windows media transport controls show
// them: every application that plays media publishes a session with its
// application id, its playback state and play and pause controls. Reached
// through a session manager that is requested asynchronously; pause and play
// requests are asynchronous too, and a caller polls their status.
//
// Simulated: tests (and the other applications' side) add sessions, start,
// pause and end them, make a request answer false, never finish or fail, and
// read what was asked of each session. Every function may be called from any
// thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace quelby::host::media {

// The values of GlobalSystemMediaTransportControlsSessionPlaybackStatus.
enum class PlaybackStatus : std::int32_t { Closed = 0, Opened = 1, Changing = 2, Stopped = 3, Playing = 4, Paused = 5 };

enum class AsyncStatus : std::int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

// The platform calls whose failure tests can inject.
enum class Call {
  ApartmentInit,       // CoInitializeEx
  RequestManager,      // RoGetActivationFactory and RequestAsync
  ManagerResult,       // GetResults of the manager request
  GetSessions,
  GetAt,
  PlaybackInfo,        // GetPlaybackInfo and PlaybackStatus
  SourceAppUserModelId,
  TryPause,            // TryPauseAsync
  TryPauseResult,
  TryPlay,
  TryPlayResult,
};

namespace detail {
struct MediaCore;
struct SessionState;
struct OperationState;
}  // namespace detail

// One asynchronous request. status() is Started until it completes (a
// request whose application never answers stays Started); get_results()
// fails while it runs.
template <class T>
class AsyncOperation;

class Session;
class SessionManager;

template <>
class AsyncOperation<bool> {
public:
  core::Result<AsyncStatus> status() const;
  core::Result<bool> get_results() const;

private:
  friend class Session;
  explicit AsyncOperation(std::shared_ptr<detail::OperationState> op) : op_(std::move(op)) {}
  std::shared_ptr<detail::OperationState> op_;
};

class Session {
public:
  core::Result<std::string> source_app_user_model_id() const;
  core::Result<PlaybackStatus> playback_status() const;
  core::Result<AsyncOperation<bool>> try_pause_async();
  core::Result<AsyncOperation<bool>> try_play_async();

private:
  friend class SessionManager;
  Session(std::shared_ptr<detail::MediaCore> core, std::shared_ptr<detail::SessionState> s, std::size_t index)
      : core_(std::move(core)), state_(std::move(s)), index_(index) {}
  std::shared_ptr<detail::MediaCore> core_;
  std::shared_ptr<detail::SessionState> state_;
  std::size_t index_ = 0;
};

// The sessions at the moment GetSessions was called.
class SessionList {
public:
  std::size_t size() const { return sessions_.size(); }
  core::Result<Session> get_at(std::size_t index) const;

private:
  friend class SessionManager;
  std::shared_ptr<detail::MediaCore> core_;
  std::vector<Session> sessions_;
};

class SessionManager {
public:
  core::Result<SessionList> get_sessions() const;

private:
  friend class MediaSystem;
  friend class AsyncOperation<SessionManager>;
  explicit SessionManager(std::shared_ptr<detail::MediaCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::MediaCore> core_;
};

template <>
class AsyncOperation<SessionManager> {
public:
  core::Result<AsyncStatus> status() const;
  core::Result<SessionManager> get_results() const;

private:
  friend class MediaSystem;
  AsyncOperation(std::shared_ptr<detail::MediaCore> core, std::shared_ptr<detail::OperationState> op)
      : core_(std::move(core)), op_(std::move(op)) {}
  std::shared_ptr<detail::MediaCore> core_;
  std::shared_ptr<detail::OperationState> op_;
};

// How a session's application answers requests: Held ones stay Started
// until MediaSystem::answer_held(), then answer yes.
enum class Answer { Yes, No, Never, Held };

struct SessionSpec {
  std::string app_id;  // empty: the session publishes no id
  PlaybackStatus status = PlaybackStatus::Playing;
  Answer pause_answer = Answer::Yes;
  Answer play_answer = Answer::Yes;
};

using SessionId = std::uint64_t;

class MediaSystem {
public:
  MediaSystem();
  ~MediaSystem();
  MediaSystem(const MediaSystem&) = delete;
  MediaSystem& operator=(const MediaSystem&) = delete;

  // ---- the system's side ----
  // CoInitializeEx(COINIT_MULTITHREADED) on the calling thread; each success
  // is paired with one apartment_uninit().
  core::Status apartment_init();
  void apartment_uninit();
  core::Result<AsyncOperation<SessionManager>> request_session_manager();

  // ---- the other applications' side ----
  SessionId add_session(SessionSpec spec);
  void set_status(SessionId id, PlaybackStatus status);
  void set_answers(SessionId id, Answer pause_answer, Answer play_answer);
  // The application closes its session: it leaves the list.
  void end_session(SessionId id);
  std::optional<PlaybackStatus> status(SessionId id) const;

  // The next matching call fails with `message` (session_index: only the call
  // on the session at that position of the list). A fault is used up once.
  void fail_next(Call call, std::string message, std::optional<std::size_t> session_index = std::nullopt);
  // The manager request never completes.
  void hang_manager_request(bool on);
  // Completes every Held request (as yes) in the order they were made.
  void answer_held();

  // ---- observation ----
  std::uint64_t pause_requests(SessionId id) const;
  std::uint64_t play_requests(SessionId id) const;
  // apartment_init successes not yet paired with an apartment_uninit.
  int open_apartments() const;
  std::uint64_t manager_requests() const;

private:
  std::shared_ptr<detail::MediaCore> core_;
};

}  // namespace quelby::host::media
