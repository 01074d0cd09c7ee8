#pragma once
// One JSON file the program owns. A missing file, one whose content cannot
// be used and one that could not be read at all are different answers; only
// unusable content is moved aside (and logged) before anything is written in
// its place, while a failed read fails the operation and leaves the file
// alone; saves replace the file atomically; update() holds one process-wide
// lock per file across load, change and save; and the first load of a file
// in a process removes the temporaries a killed earlier run left beside it.
// A file larger than its reader reads is neither: it is told as too large
// and kept, and no save writes a text larger than the reader reads.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/fs.h"
#include "core/json_io.h"
#include "core/json_strict.h"
#include "core/result.h"

namespace quelby::core {

// What became of a store file whose content could not be used, for the user
// to be told. Core reaches no inbox: app connects the one listener.
struct StoreSetAside {
  enum class Outcome {
    StartedEmpty,    // the content was kept aside and the store starts anew
    RestoredBySync,  // the same, and the store's next sync pulls it all back
    RefusesSaves,    // the file stays where it is and nothing is saved over it
    LeftInPlace,     // the file stays where it is and what it holds is shown as unreadable
    TooLarge,        // the file stays where it is, unread: larger than its reader reads
  };
  std::filesystem::path file;
  std::filesystem::path copy;  // where the content is kept (the file itself when left in place)
  Outcome outcome = Outcome::StartedEmpty;
  std::uintmax_t bytes = 0;  // TooLarge: the file's size
  std::size_t limit = 0;     // TooLarge: what its reader reads
};
// The listener runs on the reporting thread, which may hold store locks: it
// hands the report on and touches no store itself. Replaces any earlier
// listener; reports made while none is set wait for one (the last 32).
using StoreSetAsideListener = std::function<void(const StoreSetAside&)>;
void set_store_set_aside_listener(StoreSetAsideListener listener);
// A file left in place (refused, shown as unreadable or too large) is told
// once per file and process; every copy kept aside is told. False for a
// report dropped as told already.
bool report_store_set_aside(StoreSetAside report);

// Sizes, for every store, whichever reader it has. The whole store file, read
// within `limit`; a file larger than that fails with TooLarge naming both
// sizes and is told once (Outcome::TooLarge): the store keeps it where it is
// and saves nothing over it, as for a file it could not read at all.
Result<std::string> read_store_file(const std::filesystem::path& path, std::size_t limit = store_max_bytes());
// Ok when a store text of `bytes` fits the limit its reader reads; else
// TooLarge with the text the user is answered (nothing was written).
Status store_text_fits(const std::filesystem::path& path, std::size_t bytes, std::size_t limit = store_max_bytes());

enum class JsonReadMode { Tolerant, Strict };
enum class JsonKind { Any, Object, Array };

// What update() and save() do when the file on disk is unreadable.
enum class UnreadablePolicy {
  KeepAside,  // move it aside, log and report, then write
  Refuse,     // leave it and fail, reported once (for stores with a degraded mode)
};

struct JsonFileOptions {
  JsonReadMode mode = JsonReadMode::Tolerant;
  JsonKind kind = JsonKind::Object;         // another top-level kind is unreadable
  StrictJsonLimits strict_limits{};         // Strict mode only
  // What the reader reads (the strict parse too) and the largest text a save
  // writes.
  std::size_t max_bytes = store_max_bytes();
  UnreadablePolicy on_unreadable = UnreadablePolicy::KeepAside;
  // Content this refuses is unreadable like invalid JSON (for files whose
  // readers have shape rules of their own).
  std::function<Status(const Json&)> validate = {};
  // load() tells what it finds unusable at once rather than at the next
  // write: the file is kept aside (KeepAside; the load still answers
  // Unreadable, naming the copy) or its refusal reported (Refuse). For
  // stores that read as empty what they cannot use.
  bool set_aside_on_load = false;
  // A fixed temporary name beside the file ("<name>.tmp"), replaced when an
  // earlier run left it; empty: a unique "<name>.tmp.<pid>.<n>".
  std::string temp_name = {};
};

struct JsonLoad {
  // Unreadable: the content was read and cannot be used (invalid JSON, wrong
  // kind; a folder in the file's place). Failed: the file could not be
  // opened or read (out of descriptors, permission, I/O error), or is larger
  // than the reader reads (TooLarge, told once); what it holds is unknown.
  enum class State { Missing, Loaded, Unreadable, Failed };
  State state = State::Missing;
  Json value;   // Loaded only
  Error error;  // Unreadable and Failed: why
  // Unreadable, with set_aside_on_load: where this load moved the content.
  std::optional<std::filesystem::path> set_aside;

  bool missing() const { return state == State::Missing; }
  bool loaded() const { return state == State::Loaded; }
  bool unreadable() const { return state == State::Unreadable; }
  bool failed() const { return state == State::Failed; }
  bool too_large() const { return failed() && error.kind == ErrorKind::TooLarge; }
};

class JsonFile {
public:
  explicit JsonFile(std::filesystem::path path, JsonFileOptions options = {});
  ~JsonFile();
  JsonFile(const JsonFile&);
  JsonFile& operator=(const JsonFile&);
  JsonFile(JsonFile&&) noexcept;
  JsonFile& operator=(JsonFile&&) noexcept;

  const std::filesystem::path& path() const;

  // Missing, Loaded, Unreadable or Failed (and see set_aside_on_load).
  JsonLoad load() const;

  // Moves the file to "<name>.corrupt-YYYYMMDDTHHMMSSZ" (a "-N" suffix when
  // that exists), logs a warning and reports it (report_store_set_aside,
  // with `outcome`). Returns the new path; NotFound when there is no file.
  Result<std::filesystem::path> keep_aside(StoreSetAside::Outcome outcome = StoreSetAside::Outcome::StartedEmpty) const;

  // Writes `value` (pretty, atomically). When the last load found the file
  // unreadable, it is first kept aside (or the save is refused, by policy).
  // A file that cannot be read is not written over: the save fails with the
  // read's error. A text past max_bytes is refused (TooLarge), nothing changed.
  Status save(const Json& value) const;

  // Under the file's lock: load; a missing file starts from `initial`; an
  // unreadable one is kept aside first (or refused); one that cannot be
  // read fails the update with that error; run `change`; save unless
  // `change` failed. `change` learns whether the file existed.
  using Change = std::function<Status(Json& value, JsonLoad::State before)>;
  // `change` must not call this file's other members (the lock is held).
  Status update(const Change& change, const Json& initial = Json::object()) const;

  // The lock and last-seen state, shared by every JsonFile of one path.
  struct Shared;

private:
  std::filesystem::path path_;
  JsonFileOptions options_;
  std::shared_ptr<Shared> shared_;  // one per absolute normalised path
};

}  // namespace quelby::core
