/*
 * Keeps a bounded set of secret values and replaces them in text. Adding a value updates the list
 * by age, which decides what is evicted, and rebuilds the list by length, which searches walk.
 * Writers take the lock exclusively and searches share it, while an atomic count lets searches on
 * an empty set skip it.
 */
#include "core/known_secrets.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <shared_mutex>
#include <vector>

#include "core/text.h"

namespace quelby::core {

struct KnownSecrets::Impl {
  mutable std::shared_mutex mu;
  std::deque<std::string> by_age;     // oldest first
  std::vector<std::string> by_length;  // longest first
  std::atomic<std::size_t> count{0};   // lets texts pass without the lock when empty

  // Must run under the exclusive lock after each change to by_age, or searches would use stale
  // values.
  void rebuild() {
    by_length.assign(by_age.begin(), by_age.end());
    std::stable_sort(by_length.begin(), by_length.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    count.store(by_age.size(), std::memory_order_release);
  }
};

KnownSecrets::KnownSecrets() : impl_(new Impl) {}
KnownSecrets::~KnownSecrets() { delete impl_; }

void KnownSecrets::add(std::string_view value) {
  const std::string_view v = text::trim(value);
  // The length is measured after trimming, so seven characters padded with blanks are not kept.
  if (v.size() < kMinLength) return;
  std::unique_lock lock(impl_->mu);
  auto& age = impl_->by_age;
  // Adding a held value again moves it to the newest place, so it is evicted later.
  if (auto it = std::find(age.begin(), age.end(), v); it != age.end()) {
    if (std::next(it) == age.end()) return;  // already the newest
    age.erase(it);
  }
  age.emplace_back(v);
  while (age.size() > kLimit) age.pop_front();
  impl_->rebuild();
}

bool KnownSecrets::occurs_in(std::string_view text) const {
  if (impl_->count.load(std::memory_order_acquire) == 0 || text.size() < kMinLength) return false;
  std::shared_lock lock(impl_->mu);
  for (const auto& s : impl_->by_length)
    if (text.find(s) != std::string_view::npos) return true;
  return false;
}

std::string KnownSecrets::scrub(std::string_view input) const {
  std::string text(input);
  if (impl_->count.load(std::memory_order_acquire) == 0 || text.size() < kMinLength) return text;
  std::shared_lock lock(impl_->mu);
  for (const auto& s : impl_->by_length) {
    // The search resumes after the inserted mark. A held value "redacted" also occurs inside the
    // mark, and searching from `at` again would never end.
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + kKnownSecretMark.size()))
      text.replace(at, s.size(), kKnownSecretMark);
  }
  return text;
}

std::size_t KnownSecrets::size() const { return impl_->count.load(std::memory_order_acquire); }

void KnownSecrets::clear() {
  std::unique_lock lock(impl_->mu);
  impl_->by_age.clear();
  impl_->rebuild();
}

KnownSecrets& known_secrets() {
  // Never destroyed: threads may still log while the process exits.
  static KnownSecrets* secrets = new KnownSecrets;
  return *secrets;
}

std::string scrub_known_secrets(std::string_view text) { return known_secrets().scrub(text); }

}  // namespace quelby::core
