#include "account/pending_sign_in.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quelby::account {

namespace {

// Compares without an early exit, so the time taken does not tell how much
// of a guessed state was right.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (bytes.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

PendingSignIn::PendingSignIn(std::function<Clock::time_point()> clock)
    : clock_(clock ? std::move(clock) : [] { return Clock::now(); }) {}

core::Result<std::string> PendingSignIn::begin() {
  char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::ErrorKind::Unavailable,
                        std::string("cannot read the system's random source: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string state = base64url(std::string_view(raw, sizeof raw));
  std::lock_guard lock(mu_);
  state_ = state;
  expires_ = clock_() + kLifetime;
  return state;
}

void PendingSignIn::cancel() {
  std::lock_guard lock(mu_);
  state_.reset();
}

bool PendingSignIn::pending() const {
  std::lock_guard lock(mu_);
  return state_ && clock_() < expires_;
}

bool PendingSignIn::consume(std::string_view state) {
  std::lock_guard lock(mu_);
  if (!state_) return false;
  if (clock_() >= expires_) {
    state_.reset();
    return false;
  }
  if (state.empty() || !same_text(*state_, state)) return false;
  state_.reset();
  return true;
}

}  // namespace quelby::account
