#pragma once
// Ownership of a one-byte "in progress" flag: taken by an atomic exchange,
// released by storing false when the claim goes, on every path (a thread
// that never started, a task dropped unrun, an early return).
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace quelby::core {

class FlagClaim {
public:
  // The claim, or nothing when the flag was already set (someone else owns it).
  static std::optional<FlagClaim> take(std::shared_ptr<std::atomic<bool>> flag) {
    if (!flag || flag->exchange(true)) return std::nullopt;
    return FlagClaim(std::move(flag));
  }

  FlagClaim(FlagClaim&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  FlagClaim& operator=(FlagClaim&& other) noexcept {
    if (this != &other) {
      release();
      flag_ = std::exchange(other.flag_, nullptr);
    }
    return *this;
  }
  FlagClaim(const FlagClaim&) = delete;
  FlagClaim& operator=(const FlagClaim&) = delete;
  ~FlagClaim() { release(); }

  void release() {
    if (flag_) std::exchange(flag_, nullptr)->store(false);
  }

private:
  explicit FlagClaim(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

// A shared pointer to a flag that lives inside `owner` (the owner stays alive
// as long as the pointer does).
template <class Owner>
std::shared_ptr<std::atomic<bool>> flag_of(const std::shared_ptr<Owner>& owner, std::atomic<bool> Owner::*member) {
  if (!owner) return nullptr;
  return std::shared_ptr<std::atomic<bool>>(owner, &((*owner).*member));
}

}  // namespace quelby::core
