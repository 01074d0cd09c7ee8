#pragma once
// Pausing the media other applications play while the user speaks, and
// resuming exactly what was paused afterwards, through the system's media
// sessions (host/media).
//
// The three operations each run on a thread of their own ("media-gsmtc")
// and block the caller until it ends; none reports an error: a failed pause
// reads as nothing paused, a failed resume as done.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <vector>

#include "core/thread_group.h"

namespace quelby::host::media {
class MediaSystem;
}

namespace quelby::text {

// What one pause stopped: the application ids of the sessions it paused, in
// the order of the session list, once per paused session. Empty: nothing.
struct PausedMedia {
  std::vector<std::string> app_ids;
  std::size_t players() const { return app_ids.size(); }
  bool empty() const { return app_ids.empty(); }
  bool operator==(const PausedMedia&) const = default;
};

struct MediaControlOptions {
  // The poll of an asynchronous request; tests make it free.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds poll{5};
  std::chrono::milliseconds wait_limit{3000};
};

PausedMedia media_pause_sessions(host::media::MediaSystem& media, const MediaControlOptions& options = {});
void media_resume_sessions(host::media::MediaSystem& media, PausedMedia paused, const MediaControlOptions& options = {});
// How many paused sessions were told to play and agreed.
std::size_t media_resume_any(host::media::MediaSystem& media, const MediaControlOptions& options = {});

// The capture side: pauses at a capture's start on a worker and resumes at
// its end. Starts and ends are ordered by a generation: a pause that returns
// after its capture ended resumes what it paused at once. Platform work runs
// strictly in the order the starts and ends asked for it, so an end's resume
// never overtakes the next start's pause.
class MediaAutoPause {
public:
  explicit MediaAutoPause(std::shared_ptr<host::media::MediaSystem> media = nullptr, MediaControlOptions options = {});
  ~MediaAutoPause();  // stops the workers within a bound
  MediaAutoPause(const MediaAutoPause&) = delete;
  MediaAutoPause& operator=(const MediaAutoPause&) = delete;

  // At a capture's start (the caller checks media_pause_on_record). Does
  // nothing while the current capture holds paused media or its pause is
  // under way; returns at once.
  void engage();
  // At a capture's end: advances the generation and resumes what the capture
  // kept; blocks until that resume has run.
  void release();
  // Hands over what a capture keeps (for the voice command that pauses media
  // itself); the capture's end then resumes nothing.
  PausedMedia take();

  std::uint64_t generation() const;
  std::size_t kept_players() const;
  // Waits (at most `limit`) until no pause is under way.
  bool wait_settled(std::chrono::milliseconds limit) const;

  host::media::MediaSystem& media() const { return *media_; }
  const std::shared_ptr<host::media::MediaSystem>& shared_media() const { return media_; }

private:
  // Runs fn once every earlier ticket has run.
  void run_in_turn(std::uint64_t ticket, const std::function<void()>& fn);

  std::shared_ptr<host::media::MediaSystem> media_;
  MediaControlOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  PausedMedia kept_;
  // The generation whose pause is under way, if any.
  std::optional<std::uint64_t> pausing_;
  std::uint64_t issued_ = 0;
  std::uint64_t served_ = 0;
  core::ThreadGroup workers_;
};

}  // namespace quelby::text
