#pragma once
// The one shared application state. Fields are grouped by owning subsystem,
// each group behind its own mutex.
#include <memory>
#include <mutex>
#include <utility>

#include "dictation/correction_watch.h"
#include "settings/app_settings.h"
#include "stt_local/cuda_server.h"

namespace quelby::app {

template <class T>
struct SharedSlot {
  mutable std::mutex mutex;
  std::shared_ptr<T> value;

  std::shared_ptr<T> take() {
    std::lock_guard lock(mutex);
    return std::exchange(value, nullptr);
  }
  void put(std::shared_ptr<T> v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex);
    return value;
  }
};

// The settings record every subsystem reads; hold the lock only to read or
// change values, never across slow work.
struct SettingsGroup {
  mutable std::mutex mutex;
  settings::AppSettings value = settings::app_settings_default();
};

struct AppState {
  SettingsGroup settings;
  SharedSlot<stt_local::CudaServerProcess> cuda_server;
  SharedSlot<dictation::CorrectionWatchHandle> correction_watch;
};

}  // namespace quelby::app
