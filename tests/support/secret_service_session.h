#pragma once
// Runs this test binary again as a child on a private D-Bus session with an
// unlocked GNOME Keyring, so credential-store code meets a real Secret
// Service. The child runs only the cases named by the filter and reads its
// phase from an environment variable.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"
#include "support/test_support.h"

namespace quelby::test {

class SecretServiceSession {
public:
  // The first program the session needs that is not installed, if any.
  static std::optional<std::string> missing_program();

  SecretServiceSession();

  // `script` runs under `sh -c` with a private HOME and runtime folder;
  // QUELBY_TEST_EXE names this binary and `env` is added.
  core::Result<core::CaptureResult> run(const std::string& script,
                                        std::vector<std::pair<std::string, std::string>> env = {}) const;
  // The children in `filters`, one after another, on one bus with an
  // unlocked keyring.
  core::Result<core::CaptureResult> run_children(const std::vector<std::string>& filters,
                                                 std::vector<std::pair<std::string, std::string>> env = {}) const;
  // Runs them as run_children does and fails the calling test unless every
  // one ran and passed.
  void expect_children_pass(const std::vector<std::string>& filters,
                            std::vector<std::pair<std::string, std::string>> env = {}) const;

private:
  TempDir tmp_;
};

}  // namespace quelby::test
