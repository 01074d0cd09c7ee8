/*
 * Turns lists of speaker profiles into JSON and back, and sends reads and writes of the stored
 * list through one strictly validated JSON file. On the way in, profiles_from checks and decodes
 * the array; on the way out, profiles_json encodes it and refuses values JSON cannot hold. Both
 * are all or nothing, so a partly converted list never reaches a caller or the file. Saving
 * replaces the list whatever was stored, while updating decodes, changes and encodes within a
 * single file update.
 */
#include "meeting/speakers/speaker_profiles.h"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/json_file.h"
#include "core/record_f32.h"
#include "settings/config_dir.h"

namespace quelby::meeting {
namespace {

namespace fs = std::filesystem;

// The first bad record fails the whole list, named by its zero-based position. Skipping it instead
// would let the next save drop that person from the file.
core::Result<std::vector<SpeakerProfile>> profiles_from(const core::Json& value) {
  if (!value.is_array()) return core::fail(core::ErrorKind::Parse, "expected an array of speaker profiles");
  std::vector<SpeakerProfile> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto p = core::read_record<SpeakerProfile>(value[i]);
    if (!p) return core::fail(core::ErrorKind::Parse, fmt::format("profile {}: {}", i, p.error().message));
    out.push_back(std::move(*p));
  }
  return out;
}

core::Result<core::Json> profiles_json(const std::vector<SpeakerProfile>& profiles) {
  core::Json out = core::Json::array();
  for (const auto& p : profiles) {
    for (float v : p.embedding) {
      // The writer could only put null there, which no reader accepts.
      if (!std::isfinite(v)) {
        return core::fail(core::ErrorKind::Invalid,
                          fmt::format("The voice of speaker profile {} holds a value that is not a number", p.id));
      }
    }
    out.push_back(core::write_record(p));
  }
  return out;
}

core::JsonFile profiles_file() {
  core::JsonFileOptions options;
  options.mode = core::JsonReadMode::Strict;
  options.kind = core::JsonKind::Array;
  // Runs the full decode, so an array with one bad record is refused as a whole, not just a value
  // of the wrong kind.
  options.validate = [](const core::Json& value) -> core::Status {
    if (auto p = profiles_from(value); !p) return core::fail(p.error());
    return {};
  };
  // Kept aside and told by the read that finds it unusable.
  options.set_aside_on_load = true;
  return core::JsonFile(speaker_profiles_path(), std::move(options));
}

}  // namespace

core::Json EmbeddingValues::write(const std::vector<float>& v) {
  core::Json a = core::Json::array();
  for (float x : v) a.push_back(core::f32_json(x));
  return a;
}

fs::path speaker_profiles_path() {
  const fs::path dir = settings::config_dir_or_current();
  std::error_code ec;
  core::create_private_dirs(dir, ec);
  return dir / "speaker_profiles.json";
}

core::Result<std::vector<SpeakerProfile>> read_speaker_profiles() {
  const core::JsonLoad loaded = profiles_file().load();
  if (loaded.missing()) return core::fail(core::ErrorKind::NotFound, "no speaker profiles file");
  if (!loaded.loaded()) return core::fail(loaded.error);
  return profiles_from(loaded.value);
}

std::vector<SpeakerProfile> load_speaker_profiles() { return read_speaker_profiles().value_or(std::vector<SpeakerProfile>{}); }

core::Status save_speaker_profiles(const std::vector<SpeakerProfile>& profiles) {
  // Encoded before the file is touched, so a non-finite value leaves the stored list as it was.
  auto json = profiles_json(profiles);
  if (!json) return core::fail(json.error());
  // The content handed to the callback is overwritten unread, so the caller's list must already be
  // complete. Edits of the stored list belong in update_speaker_profiles.
  return profiles_file().update([&](core::Json& value, core::JsonLoad::State) -> core::Status {
    value = std::move(*json);
    return {};
  }, core::Json::array());
}

core::Status update_speaker_profiles(const std::function<core::Status(std::vector<SpeakerProfile>&)>& change) {
  return profiles_file().update(
      [&](core::Json& value, core::JsonLoad::State) -> core::Status {
        auto profiles = profiles_from(value);
        if (!profiles) return core::fail(profiles.error());
        // A failed change returns before value is assigned, so an edit given up halfway leaves the
        // JSON as loaded.
        if (auto changed = change(*profiles); !changed) return changed;
        auto json = profiles_json(*profiles);
        if (!json) return core::fail(json.error());
        value = std::move(*json);
        return {};
      },
      core::Json::array());
}

core::Result<std::string> speaker_profiles_text(const std::vector<SpeakerProfile>& profiles) {
  auto json = profiles_json(profiles);
  if (!json) return core::fail(json.error());
  return core::dump_pretty(*json);
}

}  // namespace quelby::meeting
