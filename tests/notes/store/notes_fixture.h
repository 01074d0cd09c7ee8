/*
 * Gives each test its own folder, a NotesFile on notes.json in it, and direct access to the file's
 * bytes behind that object's back.
 */
#pragma once
// A notes.json in a fresh folder with a clock the test moves.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/fs.h"
#include "notes/store/notes_store.h"
#include "support/test_support.h"

namespace quelby::notes::testing {

class NotesFixture {
public:
  NotesFixture()
      : secs_(std::make_shared<std::atomic<std::int64_t>>(1'700'000'000)),
        file_(dir_ / "notes.json", NotesFileOptions{[s = secs_] {
                return Clock::time_point(std::chrono::seconds(s->load()));
              }}) {}

  const NotesFile& file() const { return file_; }
  std::filesystem::path path() const { return file_.path(); }
  const test::TempDir& dir() const { return dir_; }
  void set_time(std::int64_t secs) { secs_->store(secs); }
  void advance(std::int64_t secs) { secs_->fetch_add(secs); }
  std::string now_text() const { return std::to_string(secs_->load()); }

  // A file that cannot be read gives the same empty text as an empty file.
  std::string disk() const {
    auto text = core::read_file(file_.path());
    return text ? *text : std::string();
  }
  void write_disk(const std::string& text) const { (void)core::write_file_atomic(file_.path(), text); }

private:
  // The order of these members matters: file_ is built from dir_ and from the clock that reads
  // secs_, so both must come first.
  test::TempDir dir_;
  std::shared_ptr<std::atomic<std::int64_t>> secs_;
  NotesFile file_;
};

}  // namespace quelby::notes::testing
