#pragma once
// The provider list offered when a meeting recording is set up: the cloud
// service's list for a signed-in account, else a built-in one. The last list
// is kept for ten minutes so repeated reads from the front end do not each
// reach the service.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "account/recording_providers.h"

namespace quelby::host {
class AppHandle;
}
namespace quelby::settings {
struct SettingsState;
}

namespace quelby::account {

struct CloudApi;
class CloudSecretStore;

// The four entries used whenever the service gives no usable list.
std::vector<MeetingRecordingProviderEntry> builtin_meeting_recording_providers();

// The cached list and when it was stored. Reads never wait for a request in
// flight; fetches queue behind each other so concurrent callers share one
// request. Clearing it (sign-in, sign-out) also keeps a request that was in
// flight from storing the previous account's list.
class MeetingRecordingConfigCache {
public:
  using Clock = std::chrono::steady_clock;

  // A copy of the list when one is stored and younger than `max_age` at
  // `now` (a store later than `now` counts as age zero).
  std::optional<std::vector<MeetingRecordingProviderEntry>> fresh(Clock::time_point now,
                                                                  Clock::duration max_age) const;
  void clear();

  // For the fetch: a counter moved on by every store and clear, the list
  // whatever its age, a store that is dropped when the slot changed since
  // `version` was read, and the lock one request holds.
  std::uint64_t version() const;
  std::optional<std::vector<MeetingRecordingProviderEntry>> stored() const;
  void store_if_unchanged(std::uint64_t version, const std::vector<MeetingRecordingProviderEntry>& list,
                          Clock::time_point at);
  std::mutex& fetch_mutex() { return fetch_mu_; }

private:
  mutable std::mutex mu_;  // the slot below only, never across a request
  std::optional<std::vector<MeetingRecordingProviderEntry>> providers_;
  Clock::time_point stored_at_{};
  std::uint64_t version_ = 0;
  std::mutex fetch_mu_;  // held across one request; queues fetches
};

// Where the list comes from; a missing part means not signed in.
struct RecordingConfigSource {
  const settings::SettingsState* settings = nullptr;
  CloudSecretStore* secrets = nullptr;
  const CloudApi* api = nullptr;
};

struct RecordingConfigOptions {
  std::chrono::milliseconds answer_timeout{5000};
  std::chrono::milliseconds body_timeout{5000};  // counted from the answer's head
  std::chrono::seconds max_age{600};
  std::function<MeetingRecordingConfigCache::Clock::time_point()> now;  // unset: the steady clock
};

// The cached list while it is fresh, else the service's list, else the
// built-in one; the result is stored either way. Never fails, logs nothing.
std::vector<MeetingRecordingProviderEntry> meeting_recording_config_fetch(MeetingRecordingConfigCache& cache,
                                                                          const RecordingConfigSource& source,
                                                                          const RecordingConfigOptions& options = {});
// Asks the service (or takes the built-in list) whatever the cache holds and
// stores the result. A fetch that completes while this one waits for its
// turn answers for both.
std::vector<MeetingRecordingProviderEntry> meeting_recording_config_refresh(MeetingRecordingConfigCache& cache,
                                                                            const RecordingConfigSource& source,
                                                                            const RecordingConfigOptions& options = {});

// The same on the managed state, for command arms.
std::vector<MeetingRecordingProviderEntry> meeting_recording_config_fetch(const host::AppHandle& app);
std::vector<MeetingRecordingProviderEntry> meeting_recording_config_refresh(const host::AppHandle& app);

}  // namespace quelby::account
