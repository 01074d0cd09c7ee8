#pragma once
// A value behind its own lock, and an optional shared object behind its own
// lock: the cells the shared application state is made of.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quelby::core {

template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value{};

  Guarded() = default;
  explicit Guarded(T initial) : value(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(mutex);
    return value;
  }
  void set(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
  }
};

// Written at most once (later writes are refused), read from any thread.
template <class T>
struct SetOnce {
  mutable std::mutex mutex;
  std::optional<T> value;

  bool set(T v) {
    std::lock_guard lock(mutex);
    if (value) return false;
    value = std::move(v);
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lock(mutex);
    return value;
  }
};

// Empty means null.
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

}  // namespace quelby::core
