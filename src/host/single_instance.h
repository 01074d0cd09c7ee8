#pragma once
// One running instance per user. The first process holds a lock file and
// listens on a Unix-domain socket in the user's runtime folder; a later
// launch connects, hands over its argument list and working folder, and
// exits. A lock that nobody holds means the instance that made the socket is
// gone (it crashed), so its socket file is taken over instead of waited on.
// An instance that is quitting takes no launches: it answers that it is
// quitting, and the launch waits (bounded) until the lock is free, then
// starts as the running instance.
//
// Start-up calls acquire() with the process's own arguments before anything
// heavy runs (settings, context, windows):
//
//   auto acquired = host::SingleInstance::acquire({{argv, argv + argc}, cwd});
//   if (!acquired) { print acquired.error().message; return 1; }
//   if (acquired->handed_over()) return 0;   // the running instance has them
//   ... keep acquired->instance alive for the life of the process; once the
//   shell exists: instance->set_handler([app](host::SecondLaunch l) {...});
//
// Only the same user can reach the socket: its folder must be private to
// this user (0700), and both ends check the peer's credentials.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace quelby::host {

// What a launch hands to the running instance.
struct SecondLaunch {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
};

struct SingleInstanceOptions {
  // Unset: kSocketName in runtime_dir(); the lock file sits beside it with
  // ".lock" added.
  std::optional<std::filesystem::path> socket_path;
  // How long a launch keeps trying to reach an instance that holds the lock
  // (it may still be starting).
  std::chrono::milliseconds connect_timeout{3000};
  // How long a launch waits for an instance that said it is quitting to end.
  std::chrono::milliseconds quit_wait{30000};
  // Bound on one hand-over, on both ends (write, read, answer).
  std::chrono::milliseconds io_timeout{2000};
  // Bounds on one hand-over message: all its text and the number of entries.
  std::size_t max_message_bytes = std::size_t{1} << 20;
  std::size_t max_args = 4096;
  // Hand-overs kept while no handler is set; later ones are dropped.
  std::size_t max_queued = 16;
};

class SingleInstance {
public:
  static constexpr const char* kSocketName = "single-instance.sock";

  using Handler = std::function<void(SecondLaunch)>;

  struct Acquired {
    // Set: this process is the running instance. Unset: the launch was handed
    // to the running instance, which accepted it.
    std::unique_ptr<SingleInstance> instance;
    bool handed_over() const { return !instance; }
  };

  // Errors: Invalid (the folder is not private to this user, or the path is
  // too long for a socket), TooLarge (the arguments exceed the hand-over
  // bounds), Timeout (an instance holds the lock but did not take the
  // launch in time, or was quitting and did not end within quit_wait), Io /
  // Network (socket or lock failures), Unavailable (the running instance
  // refused the launch, or it belongs to another user).
  static core::Result<Acquired> acquire(SecondLaunch self, SingleInstanceOptions options = {});

  ~SingleInstance();  // release()
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Called on the listener thread "single-instance" with each later launch,
  // in arrival order; launches that arrived before the handler was set are
  // delivered first. Replaces an earlier handler.
  void set_handler(Handler handler);

  // From now on a launch is answered that this instance is quitting: it
  // waits until release() (or the end of this process) frees the lock and
  // then becomes the running instance. Call it when the quit is asked for,
  // and keep the lock until the last of this process's work is done.
  // Idempotent, any thread.
  void stop_taking_launches();

  // Stops listening and gives up the lock and the socket file, so the next
  // launch becomes the running instance (relaunch). Idempotent. Not from
  // within the handler.
  void release();

  const std::filesystem::path& socket_path() const;

private:
  struct Impl;
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelby::host
