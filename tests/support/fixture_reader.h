#pragma once
// The independent readers of files other programs read: the scripts
// tests/fixtures/read_*.py, run with the system python3 and the Debian
// packages scripts/setup installs (pysrt, python3-srt, python3-icalendar,
// python3-markdown; zipfile is in the standard library), and
// tests/fixtures/read_markdown_it.mjs, run with the system node and the
// markdown-it that scripts/setup installs into third_party/markdown_it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/process.h"
#include "node_path.h"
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

inline std::filesystem::path markdown_it_modules() {
  return std::filesystem::path(QUELBY_SOURCE_DIR) / "third_party" / "markdown_it" / "node_modules";
}

// Why markdown-it cannot run here (no node, or scripts/setup did not
// install it); nothing when it can.
inline std::optional<std::string> markdown_it_missing() {
  if (!node_on_path()) return std::string("no node on PATH");
  if (!std::filesystem::exists(markdown_it_modules() / "markdown-it"))
    return "markdown-it is not installed in " + markdown_it_modules().string() + " (run scripts/setup)";
  return std::nullopt;
}

// The blocks markdown-it reads in `file`, as "commonmark" or "gfm" (with
// its table and strikethrough rules), in read_markdown.py's shape; a reader
// that fails fails the test and answers null.
inline nlohmann::json read_with_markdown_it(std::string_view flavour, const std::filesystem::path& file) {
  const auto node = node_on_path();
  if (!node) {
    ADD_FAILURE() << "no node on PATH";
    return nullptr;
  }
  auto run = core::run_capture({node->string(), std::string(QUELBY_SOURCE_DIR) + "/tests/fixtures/read_markdown_it.mjs",
                                markdown_it_modules().string(), std::string(flavour), file.string()},
                               std::chrono::seconds(60));
  if (!run || !run->status.success()) {
    ADD_FAILURE() << "markdown-it (" << flavour << ") did not read " << file << ": "
                  << (run ? run->err : run.error().message);
    return nullptr;
  }
  return nlohmann::json::parse(run->out);
}

}  // namespace quelby::test
