#pragma once
// The secret values this process holds (provider keys, session and device
// tokens, the MCP token, client secrets): fed where they are read from or
// written to the credential store and where the settings load them, and
// cleaned out of every text that leaves the program (log lines, event
// payloads, command errors), whatever shape they have. A peer that echoes a
// key back in an error body is the case this is for.
#include <cstddef>
#include <string>
#include <string_view>

namespace quelby::core {

inline constexpr std::string_view kKnownSecretMark = "[redacted]";

class KnownSecrets {
public:
  // Values shorter than this are not kept: too likely to be ordinary text.
  static constexpr std::size_t kMinLength = 8;
  // The newest this many are kept.
  static constexpr std::size_t kLimit = 64;

  // Remembers `value` (trimmed of surrounding white space). Never fails.
  void add(std::string_view value);
  // Every occurrence of a remembered value replaced by "[redacted]"; the
  // longest values first, so a value holding another goes whole.
  std::string scrub(std::string_view text) const;
  // False when scrub() would change nothing for sure (no value held, or
  // none occurs in `text`).
  bool occurs_in(std::string_view text) const;
  std::size_t size() const;
  // Forgets every value (tests).
  void clear();

  KnownSecrets();
  ~KnownSecrets();
  KnownSecrets(const KnownSecrets&) = delete;
  KnownSecrets& operator=(const KnownSecrets&) = delete;

private:
  struct Impl;
  Impl* impl_;
};

// The process-wide set: the one accessor (it holds its own lock).
KnownSecrets& known_secrets();

// `text` with every known secret replaced; `text` itself when none occurs.
std::string scrub_known_secrets(std::string_view text);

}  // namespace quelby::core
