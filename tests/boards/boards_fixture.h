/*
 * Gives board tests a store and a configuration folder under one temporary root, plus small
 * builders for columns, boards and cards. load and save go through the lock on the boards file,
 * while disk and write_disk work on the raw text at the same path, so a test can plant a document
 * or check what was written. SetUp points QUELBY_CONFIG_DIR into the root before a test body runs,
 * which save_notes relies on.
 */
#pragma once
// A boards store (boards/boards.json) and a configuration folder with
// notes.json (QUELBY_CONFIG_DIR), both fresh per test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "boards/boards_store.h"
#include "core/fs.h"
#include "notes/store/notes_store.h"
#include "support/test_support.h"

namespace quelby::boards::testing {

class BoardsTest : public ::testing::Test {
protected:
  void SetUp() override { ::setenv("QUELBY_CONFIG_DIR", (root / "config").c_str(), 1); }
  void TearDown() override { ::unsetenv("QUELBY_CONFIG_DIR"); }

  std::filesystem::path boards_path() const { return root / "boards" / "boards.json"; }
  // A file that is missing or cannot be read gives an empty string, the same as an empty file.
  std::string disk() const {
    auto text = core::read_file(boards_path());
    return text ? *text : std::string();
  }
  void write_disk(const std::string& text) const {
    std::filesystem::create_directories(boards_path().parent_path());
    // A failed ASSERT leaves only this helper; the calling test goes on unless it checks for the
    // failure itself.
    ASSERT_TRUE(core::write_file_atomic(boards_path(), text));
  }
  // The lock object lives for this call only, so a load followed by a save is not one atomic step.
  BoardStore load() const {
    auto lock = boards_lock(file);
    return lock.boards_store_load();
  }
  void save(const BoardStore& store) const {
    auto lock = boards_lock(file);
    ASSERT_TRUE(lock.boards_store_save(store));
  }
  void save_notes(const notes::NotesStore& store) const {
    ASSERT_TRUE(notes::notes_store_save(notes::notes_file(), store));
  }
  // Files beside boards.json whose names start with `prefix`.
  std::vector<std::string> siblings(const std::string& prefix) const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code form, a missing folder gives an empty list instead of an exception. The
    // entries come in no particular order, so sort them before comparing several.
    for (const auto& e : std::filesystem::directory_iterator(boards_path().parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }

  test::TempDir root;
  // Declared after root, which its path is built from, and must name the same file as boards_path.
  BoardsFile file{root / "boards" / "boards.json"};
};

inline Column column(std::string id, std::string name, std::int32_t order) {
  return Column{std::move(id), std::move(name), order, std::nullopt, std::nullopt};
}

inline Board board(std::string id, std::string name, std::vector<Column> columns,
                   std::string created_at = "2025-01-01T00:00:00Z") {
  Board b;
  b.id = std::move(id);
  b.name = std::move(name);
  b.columns = std::move(columns);
  // Copied and not moved, because updated_at takes the same value on the next line.
  b.created_at = created_at;
  b.updated_at = created_at;
  return b;
}

inline Card card(std::string id, std::string board_id, std::string column_id, double order, std::string title = "") {
  Card c;
  c.id = std::move(id);
  c.board_id = std::move(board_id);
  c.column_id = std::move(column_id);
  c.order = order;
  // Without a title the card takes its id, read from c because the parameter was moved from above:
  // card("k1", "b1", "c1", 1.0) is titled "k1".
  c.title = title.empty() ? c.id : std::move(title);
  c.created_at = "2025-01-01T00:00:00Z";
  c.updated_at = "2025-01-01T00:00:00Z";
  return c;
}

}  // namespace quelby::boards::testing
