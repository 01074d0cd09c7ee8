#pragma once
// Speaker profiles: a person's name, optional e-mail and voice embedding,
// kept in speaker_profiles.json in the configuration folder. The store
// keeps nothing in memory: every load reads the file, every save rewrites it
// whole (atomically). A file that cannot be used is set aside before a save
// writes in its place, and update_speaker_profiles holds one lock across
// load, change and save.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/result.h"

namespace quelby::meeting {

struct SpeakerProfile {
  std::string id;  // "sp_" + milliseconds since 1970, by the users that create one
  std::string name;
  std::optional<std::string> email;
  std::vector<float> embedding;
  std::string created_at;  // opaque text
  std::string last_seen;
  bool operator==(const SpeakerProfile&) const = default;
};

// Embedding values: the shortest text of each 32-bit float; a null or a
// value beyond float range refuses the file.
struct EmbeddingValues {
  static core::Json write(const std::vector<float>& v);
  static core::Expected expected() { return core::Codec<std::vector<float>>::expected(); }
  template <core::JsonValue J>
  static core::Status read(const J& v, std::vector<float>& out, const core::FieldContext& c) {
    return core::Codec<std::vector<float>>::read(v, out, c);
  }
};

inline auto record_fields(core::RecordTag<SpeakerProfile>) {
  return core::record_table<SpeakerProfile>(
             "SpeakerProfile", core::field("id", &SpeakerProfile::id).required(),
             core::field("name", &SpeakerProfile::name).required(), core::field("email", &SpeakerProfile::email),
             core::field<EmbeddingValues>("embedding", &SpeakerProfile::embedding).required(),
             core::field("created_at", &SpeakerProfile::created_at).required(),
             core::field("last_seen", &SpeakerProfile::last_seen).required())
      .array_form();
}

// The configuration folder (created) / "speaker_profiles.json"; the current
// folder when there is no configuration folder.
std::filesystem::path speaker_profiles_path();

// The file as a list, or why it cannot be used (NotFound when missing).
core::Result<std::vector<SpeakerProfile>> read_speaker_profiles();
// The stored list; empty when the file is missing or cannot be used.
std::vector<SpeakerProfile> load_speaker_profiles();
// Writes the whole list. Refused (Invalid) when an embedding holds a value
// that is not finite; a file on disk that cannot be used is set aside first.
core::Status save_speaker_profiles(const std::vector<SpeakerProfile>& profiles);
// Load, change, save under the file's lock. A file that cannot be used is
// set aside and the change starts from an empty list; one that cannot be
// read at all fails the update and stays.
core::Status update_speaker_profiles(const std::function<core::Status(std::vector<SpeakerProfile>&)>& change);

// The file's exact text for a list.
core::Result<std::string> speaker_profiles_text(const std::vector<SpeakerProfile>& profiles);

}  // namespace quelby::meeting
