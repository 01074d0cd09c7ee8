#pragma once
// The independent readers of files other programs read: the scripts
// tests/fixtures/read_*.py, run with the system python3 and the Debian
// packages scripts/setup installs (pysrt, python3-icalendar,
// python3-markdown; zipfile is in the standard library).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/process.h"
#include "test_paths.h"

namespace quelby::test {

// The JSON `script` prints for `file`; a reader that refuses the file fails
// the test (with what it said) and answers null.
inline nlohmann::json read_with_fixture(const std::string& script, const std::filesystem::path& file) {
  auto run = core::run_capture(
      {"/usr/bin/python3", std::string(QUELBY_SOURCE_DIR) + "/tests/fixtures/" + script, file.string()},
      std::chrono::seconds(60));
  if (!run || !run->status.success()) {
    ADD_FAILURE() << script << " did not read " << file << ": " << (run ? run->err : run.error().message);
    return nullptr;
  }
  return nlohmann::json::parse(run->out);
}

}  // namespace quelby::test
