#include "text/media_control.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/thread.h"
#include "host/media.h"

namespace quelby::text {

namespace m = host::media;

namespace {

constexpr std::string_view kMediaControlLog = "quelby::media_control";
constexpr std::string_view kThreadName = "media-gsmtc";

void poll_sleep(const MediaControlOptions& o, std::chrono::milliseconds d) {
  if (o.sleep) {
    o.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Polls a request until it is no longer Started, for at most the wait limit;
// the results of a request still running are an error like any other.
template <class Op>
auto await_results(const Op& op, const MediaControlOptions& o) {
  std::chrono::milliseconds slept{0};
  for (;;) {
    auto status = op.status();
    if (!status || *status != m::AsyncStatus::Started || slept >= o.wait_limit) break;
    poll_sleep(o, o.poll);
    slept += o.poll;
  }
  return op.get_results();
}

core::Result<m::SessionList> obtain_sessions(m::MediaSystem& media, const MediaControlOptions& o) {
  auto request = media.request_session_manager();
  if (!request) return core::fail(request.error());
  auto manager = await_results(*request, o);
  if (!manager) return core::fail(manager.error());
  return manager->get_sessions();
}

// The common frame: `work` runs on a thread of its own inside an apartment
// and the caller waits for it. A thread that cannot start, or work that ends
// abnormally, leaves `fallback`.
template <class T, class Work>
T on_media_thread(m::MediaSystem& media, T fallback, Work work) {
  T result = fallback;
  bool done = false;
  auto thread = core::try_spawn_named(std::string(kThreadName), [&] {
    T value = fallback;
    if (auto init = media.apartment_init(); !init) {
      value = work(core::Status(core::fail(init.error())));
    } else {
      try {
        value = work(core::ok());
      } catch (...) {
        media.apartment_uninit();
        throw;
      }
      media.apartment_uninit();
    }
    result = std::move(value);
    done = true;
  });
  if (!thread) return fallback;
  thread->join();
  return done ? result : fallback;
}

}  // namespace

namespace {

// Calls `visit` for each session in index order, inside the apartment; the
// first failure (of the apartment, the manager, the list, GetAt or `visit`)
// ends the walk.
template <class Visit>
core::Status walk_sessions(m::MediaSystem& media, const core::Status& apartment, const MediaControlOptions& o,
                           Visit visit) {
  if (!apartment) return core::fail(apartment.error());
  auto sessions = obtain_sessions(media, o);
  if (!sessions) return core::fail(sessions.error());
  for (std::size_t i = 0; i < sessions->size(); ++i) {
    auto session = sessions->get_at(i);
    if (!session) return core::fail(session.error());
    if (auto st = visit(*session); !st) return st;
  }
  return core::ok();
}

}  // namespace

PausedMedia media_pause_sessions(m::MediaSystem& media, const MediaControlOptions& options) {
  return on_media_thread(media, PausedMedia{}, [&](core::Status apartment) -> PausedMedia {
    PausedMedia paused;
    auto st = walk_sessions(media, apartment, options, [&](m::Session& session) -> core::Status {
      auto status = session.playback_status();
      if (!status) return core::fail(status.error());
      if (*status != m::PlaybackStatus::Playing) return core::ok();
      // An id that cannot be read counts as none.
      std::string app_id = session.source_app_user_model_id().value_or(std::string());
      auto op = session.try_pause_async();
      if (!op) return core::fail(op.error());
      auto ok = await_results(*op, options);
      if (!ok) return core::fail(ok.error());
      // A session without an id cannot be found again to resume it.
      if (*ok && !app_id.empty()) paused.app_ids.push_back(std::move(app_id));
      return core::ok();
    });
    if (!st) {
      core::log::debug(kMediaControlLog, "[Quelby] GSMTC pause failed: {}", st.error().message);
      return {};
    }
    return paused;
  });
}

void media_resume_sessions(m::MediaSystem& media, PausedMedia paused, const MediaControlOptions& options) {
  if (paused.empty()) return;
  (void)on_media_thread(media, false, [&](core::Status apartment) -> bool {
    auto st = walk_sessions(media, apartment, options, [&](m::Session& session) -> core::Status {
      auto id = session.source_app_user_model_id();
      if (!id || id->empty()) return core::ok();
      if (std::find(paused.app_ids.begin(), paused.app_ids.end(), *id) == paused.app_ids.end()) return core::ok();
      // What the application answers does not change what comes next.
      if (auto op = session.try_play_async()) (void)await_results(*op, options);
      return core::ok();
    });
    if (!st) core::log::debug(kMediaControlLog, "[Quelby] GSMTC resume failed: {}", st.error().message);
    return true;
  });
}

std::size_t media_resume_any(m::MediaSystem& media, const MediaControlOptions& options) {
  return on_media_thread(media, std::size_t{0}, [&](core::Status apartment) -> std::size_t {
    std::size_t resumed = 0;
    auto st = walk_sessions(media, apartment, options, [&](m::Session& session) -> core::Status {
      auto status = session.playback_status();
      if (!status) return core::fail(status.error());
      if (*status != m::PlaybackStatus::Paused) return core::ok();
      auto op = session.try_play_async();
      if (!op) return core::fail(op.error());
      auto ok = await_results(*op, options);
      if (!ok) return core::fail(ok.error());
      if (*ok) ++resumed;
      return core::ok();
    });
    if (!st) {
      core::log::debug(kMediaControlLog, "[Quelby] GSMTC resume-any failed: {}", st.error().message);
      return 0;
    }
    return resumed;
  });
}

// ---- the capture side ----

MediaAutoPause::MediaAutoPause(std::shared_ptr<m::MediaSystem> media, MediaControlOptions options)
    : media_(media ? std::move(media) : std::make_shared<m::MediaSystem>()),
      options_(std::move(options)),
      workers_(core::ThreadGroupOptions{.stack_bytes = 0,
                                        .spawner = {},
                                        .stop_deadline = std::chrono::milliseconds(5000),
                                        .log_target = std::string(kMediaControlLog),
                                        .names_kept = 16}) {}

MediaAutoPause::~MediaAutoPause() { workers_.stop_all(); }

void MediaAutoPause::run_in_turn(std::uint64_t ticket, const std::function<void()>& fn) {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return served_ == ticket; });
  }
  fn();
  {
    std::lock_guard lock(mu_);
    ++served_;
  }
  cv_.notify_all();
}

void MediaAutoPause::engage() {
  std::uint64_t generation = 0;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    // A pause under way for an earlier capture does not count: that capture
    // ended, so its worker resumes what it finds; this one pauses again.
    if (!kept_.empty() || pausing_ == generation_) return;
    generation = generation_;
    pausing_ = generation;
    ticket = issued_++;
  }
  auto body = [this, generation, ticket](std::stop_token) {
    run_in_turn(ticket, [&] {
      auto paused = media_pause_sessions(*media_, options_);
      const auto players = paused.players();
      bool raced = false;
      {
        std::lock_guard lock(mu_);
        if (pausing_ == generation) pausing_.reset();
        raced = generation_ != generation;
        if (!raced) {
          kept_.app_ids.insert(kept_.app_ids.end(), paused.app_ids.begin(), paused.app_ids.end());
        }
      }
      if (raced) {
        // The capture ended while the pause ran: give back what it took.
        media_resume_sessions(*media_, std::move(paused), options_);
        if (players > 0) core::log::info(kMediaControlLog, "[Quelby] Media auto-pause raced a stop; resumed {} player(s)", players);
      } else if (players > 0) {
        core::log::info(kMediaControlLog, "[Quelby] Media auto-pause engaged for {} player(s)", players);
      }
    });
    cv_.notify_all();
  };
  if (auto st = workers_.try_start("media-auto-pause", body); !st) {
    // No worker: nothing is paused, and the turn is given up so later work runs.
    run_in_turn(ticket, [&] {
      std::lock_guard lock(mu_);
      if (pausing_ == generation) pausing_.reset();
    });
    cv_.notify_all();
  }
}

void MediaAutoPause::release() {
  PausedMedia paused;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    paused = std::exchange(kept_, PausedMedia{});
    if (paused.empty()) return;
    ticket = issued_++;
  }
  const auto players = paused.players();
  run_in_turn(ticket, [&] { media_resume_sessions(*media_, std::move(paused), options_); });
  core::log::info(kMediaControlLog, "[Quelby] Media auto-pause released for {} player(s)", players);
}

PausedMedia MediaAutoPause::take() {
  std::lock_guard lock(mu_);
  return std::exchange(kept_, PausedMedia{});
}

std::uint64_t MediaAutoPause::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::size_t MediaAutoPause::kept_players() const {
  std::lock_guard lock(mu_);
  return kept_.players();
}

bool MediaAutoPause::wait_settled(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return !pausing_ && served_ == issued_; });
}

}  // namespace quelby::text
