/*
 * Keeps the chat turns of all notes in one JSON file that is read whole and written whole. The
 * functions for one note take the lock, load the store, change or pick one entry and save; load
 * and save themselves do not lock, which is what lets them run under it. Reading from text and
 * from disk share the same limits, so both judge repeated members alike.
 */
#include "notes_agent/history_store.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include "core/environment.h"
#include "core/fs.h"
#include "core/json_file.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "settings/config_dir.h"

namespace quelby::notes_agent {

// The note-id map, written as an object with one member per note.
struct HistoryMapCodec {
  using Map = std::map<std::string, std::vector<AgentHistoryTurn>>;
  static core::Json write(const Map& m) {
    // Starting from an explicit object makes an empty map come out as {} and not as null.
    core::Json out = core::Json::object();
    for (const auto& [id, turns] : m) out[id] = core::Codec<std::vector<AgentHistoryTurn>>::write(turns);
    return out;
  }
  static core::Expected expected() { return {core::JsonShape::Object, "a map"}; }
  template <core::JsonValue J>
  static core::Status read(const J& v, Map& out, const core::FieldContext& c) {
    if (!v.is_object()) return std::unexpected(c.wrong_kind(expected(), v));
    Map m;
    const core::FieldContext element{{}, c.messages, false};
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::vector<AgentHistoryTurn> turns;
      if (auto st = core::Codec<std::vector<AgentHistoryTurn>>::read(it.value(), turns, element); !st) return st;
      m[std::string(it.key())] = std::move(turns);
    }
    // Assigned after all entries have been read, so a bad turn list leaves the caller's map as it
    // was.
    out = std::move(m);
    return {};
  }
};

// Stands outside the unnamed namespace, beside HistoryStore, where argument-dependent lookup
// through the tag can find it.
inline auto record_fields(core::RecordTag<HistoryStore>) {
  return core::record_table<HistoryStore>(
             "HistoryStore", core::field<HistoryMapCodec>("conversations", &HistoryStore::conversations))
      .array_form();
}

namespace {

// These two lists repeat the member names in the record tables of AgentHistoryTurn and
// HistoryTraceEntry. A field added there has to be added here too, or its repetition would be let
// through.
constexpr std::array<std::string_view, 4> kHistoryTurnKeys{"role", "content", "trace", "edited"};
constexpr std::array<std::string_view, 2> kHistoryTraceKeys{"name", "summary"};

template <std::size_t N>
bool history_key_in(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Counts slashes, so "/conversations/n1/0" is 3, a turn, and "/conversations/n1/0/trace/2" is 5, a
// trace entry. This relies on a slash within a note id being escaped in the pointer, as JSON
// Pointer does with "~1".
std::size_t history_pointer_depth(std::string_view pointer) {
  return static_cast<std::size_t>(std::count(pointer.begin(), pointer.end(), '/'));
}

// A repeated note id takes the later list; any other repeated member that a
// record knows invalidates the file. Objects sit at: the top (depth 0), the
// map (1), a turn (3: map/id/n), a trace entry (5: .../n/trace/m).
bool history_duplicate_allowed(std::string_view object_pointer, std::string_view key) {
  switch (history_pointer_depth(object_pointer)) {
    case 0: return key != "conversations";
    case 1: return true;
    case 3: return !history_key_in(kHistoryTurnKeys, key);
    case 5: return !history_key_in(kHistoryTraceKeys, key);
    default: return true;
  }
}

core::StrictJsonLimits history_limits() {
  core::StrictJsonLimits limits;
  limits.allow_duplicate = history_duplicate_allowed;
  return limits;
}

core::JsonFile history_file() {
  core::JsonFileOptions o;
  o.mode = core::JsonReadMode::Strict;
  o.kind = core::JsonKind::Any;  // the store may also be given as an array
  o.strict_limits = history_limits();
  // Reads the value as a store and throws the result away, so that a file with sound JSON but
  // wrong types is rejected by the file layer instead of being accepted and found empty later.
  o.validate = [](const core::Json& value) -> core::Status {
    auto store = core::read_record<HistoryStore>(value);
    if (!store) return std::unexpected(store.error());
    return {};
  };
  o.temp_name = std::string(kAgentHistoryFileName) + ".tmp";
  return core::JsonFile(agent_history_path(), std::move(o));
}

}  // namespace

std::filesystem::path agent_history_path() {
  // An unset, blank or non-UTF-8 value falls back to the configuration folder.
  if (const char* dir = core::env_value("QUELBY_AGENT_HISTORY_DIR");
      dir != nullptr && core::text::is_valid_utf8(dir) && !core::text::is_blank(dir))
    return std::filesystem::path(dir) / kAgentHistoryFileName;
  return settings::config_dir_or_current() / kAgentHistoryFileName;
}

core::Result<HistoryStore> agent_history_from_text(std::string_view text) {
  auto value = core::parse_strict(text, history_limits());
  if (!value) return std::unexpected(value.error());
  return core::read_record<HistoryStore>(*value);
}

core::Result<std::string> agent_history_to_text(const HistoryStore& store) {
  return core::dump_pretty(core::write_record(store));
}

HistoryStore agent_history_load() {
  const core::JsonLoad loaded = history_file().load();
  // The caller cannot tell a missing file from an unusable one; both give an empty store to start
  // from.
  if (!loaded.loaded()) return {};
  auto store = core::read_record<HistoryStore>(loaded.value);
  return store ? std::move(*store) : HistoryStore{};
}

core::Status agent_history_save(const HistoryStore& store) {
  const core::JsonFile file = history_file();
  // A bare file name has no parent folder, hence nothing to create. Otherwise the folder must
  // exist before the save writes its temporary file there.
  if (file.path().has_parent_path()) {
    std::error_code ec;
    core::create_private_dirs(file.path().parent_path(), ec);
    if (ec) return core::fail(core::ErrorKind::Io, ec.message());
  }
  return file.save(core::write_record(store));
}

std::mutex& agent_history_lock() {
  // Created on the first call, which C++ makes thread-safe, so there is no order of static
  // initialisation to mind.
  static std::mutex lock;
  return lock;
}

std::vector<AgentHistoryTurn> agent_history_turns_of(std::string_view note_id) {
  // A std::mutex must not be locked twice by one thread, so a caller that already holds this lock
  // has to use load and save directly and not this function, put or clear.
  std::lock_guard lock(agent_history_lock());
  HistoryStore store = agent_history_load();
  auto it = store.conversations.find(std::string(note_id));
  if (it == store.conversations.end()) return {};
  return std::move(it->second);
}

core::Status agent_history_put(std::string_view note_id, std::vector<AgentHistoryTurn> turns) {
  std::lock_guard lock(agent_history_lock());
  HistoryStore store = agent_history_load();
  if (turns.empty()) {
    store.conversations.erase(std::string(note_id));
  } else {
    // Turns are oldest first, so the surplus is cut from the front: of 125 turns the first 5 go.
    // The size test keeps the iterator from being moved to before the beginning of a shorter list.
    if (turns.size() > kAgentHistoryMaxTurns)
      turns.erase(turns.begin(), turns.end() - static_cast<std::ptrdiff_t>(kAgentHistoryMaxTurns));
    // Replaces the note's whole list; the caller passes the full conversation, not just the new
    // turns.
    store.conversations[std::string(note_id)] = std::move(turns);
  }
  return agent_history_save(store);
}

core::Status agent_history_clear(std::string_view note_id) {
  std::lock_guard lock(agent_history_lock());
  HistoryStore store = agent_history_load();
  // Returns success without touching the disk, so clearing an unknown note neither creates the
  // file nor rewrites one that loaded as empty.
  if (store.conversations.erase(std::string(note_id)) == 0) return {};
  return agent_history_save(store);
}

}  // namespace quelby::notes_agent
