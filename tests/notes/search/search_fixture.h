/*
 * Shared helpers for the search tests: loading the vector extension, building an embedder from a
 * generated model, and creating, saving and listing notes. The model folder is made on first use
 * and kept for the rest of the process, so tests that load embedders do not repeat the generation.
 */
#pragma once
// Search tests: the real sqlite-vec extension, a generated tiny embedding
// model, notes written straight into a notes.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/process.h"
#include "notes/search/embeddings.h"
#include "notes/search/search_db.h"
#include "notes/store/notes_store.h"
#include "support/test_support.h"
#include "test_paths.h"

namespace quelby::notes::testing {

inline void search_register_vec() {
  auto r = sqlite_vec_register(QUELBY_SQLITE_VEC_SO);
  ASSERT_TRUE(r) << r.error().message;
}

// A folder holding model.onnx and vocab.txt made by the generator; one per
// set of generator arguments per process.
inline std::filesystem::path search_model_dir(const std::vector<std::string>& extra = {}) {
  // Statics in an inline function are shared by every source file of the program that includes
  // this header. The lock is held while the generator runs, so a second caller waits for the
  // folder instead of making its own.
  static std::mutex mu;
  static std::map<std::vector<std::string>, std::shared_ptr<test::TempDir>> made;
  std::lock_guard lock(mu);
  // Indexing inserts an empty pointer for new arguments, which is what the check below looks for.
  auto& dir = made[extra];
  if (!dir) {
    dir = std::make_shared<test::TempDir>();
    std::vector<std::string> argv{"/usr/bin/python3", std::string(QUELBY_SOURCE_DIR) + "/tests/fixtures/gen_embedding_model.py",
                                  dir->path().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto run = core::run_capture(argv, std::chrono::seconds(120));
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. The message
    // comes from the script's error output if it ran, otherwise from the failure to run it.
    EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message);
  }
  return dir->path();
}

// Loads a new embedder on each call, though the model folder is reused. A failed load is reported
// and gives null, so callers must check before dereferencing.
inline std::shared_ptr<LocalEmbedder> search_embedder(const std::vector<std::string>& extra = {}) {
  auto e = local_embedder_load(search_model_dir(extra));
  EXPECT_TRUE(e) << (e ? "" : e.error().message);
  return e ? std::make_shared<LocalEmbedder>(std::move(*e)) : nullptr;
}

// Notes made with the defaults share one notebook and one date, so they tie on date unless a test
// passes its own. Dates here have ten digits, which makes text order agree with numeric order.
inline Note search_note(std::string id, std::string title, std::string content, std::vector<std::string> tags = {},
                        std::string notebook = "nb1", std::string updated = "1700000000") {
  Note n;
  n.id = std::move(id);
  n.title = std::move(title);
  n.content = std::move(content);
  n.tags = std::move(tags);
  n.notebook_id = std::move(notebook);
  n.created_at = "1700000000";
  n.updated_at = std::move(updated);
  return n;
}

// The saved store has notes but no notebook records; "nb1" and the like exist only as ids on the
// notes.
inline void search_save_notes(const NotesFile& file, std::vector<Note> notes) {
  NotesStore store;
  store.notes = std::move(notes);
  auto saved = file.save(store);
  ASSERT_TRUE(saved) << saved.error().message;
}

// Keeps the order of the results, so comparing the ids also checks the ranking.
inline std::vector<std::string> search_ids(const std::vector<Note>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.id);
  return out;
}

}  // namespace quelby::notes::testing
