/*
 * Lets the front end list the speaker profiles, add one, or remove by id. Both changes run as
 * callbacks of update_speaker_profiles, which hands them the list to edit in place. Arguments are
 * checked before that call, so a malformed request never gets as far as the list.
 */
#include "meeting/commands/profile_commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/json_io.h"
#include "core/record.h"
#include "meeting/speakers/speaker_profiles.h"

namespace quelby::meeting {

namespace {

std::uint64_t profile_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives a negative count, which would become a huge number once
  // unsigned; it is held at 0.
  return ms < 0 ? 0 : std::uint64_t(ms);
}

void list_speaker_profiles(commands::CommandCall call) {
  core::Json list = core::Json::array();
  for (const auto& p : load_speaker_profiles()) list.push_back(core::write_record(p));
  call.resolve(list);
}

// The id is "sp_" and the creation millisecond; a second save within the
// same millisecond takes the next free one, so a delete never hits both.
void save_speaker_profile(commands::CommandCall call) {
  auto name = call.arg<std::string>("name");
  if (!name) return call.reject(name.error());
  auto email = call.opt_arg<std::string>("email");
  if (!email) return call.reject(email.error());
  auto embedding = call.arg<std::vector<float>>("embedding");
  if (!embedding) return call.reject(embedding.error());
  // One NaN or infinity would spread into any sum or comparison made with the embedding, so the
  // whole request is refused.
  if (!std::all_of(embedding->begin(), embedding->end(), [](float v) { return std::isfinite(v); })) {
    return call.reject("Speaker embedding values must be finite numbers.");
  }
  std::string id;
  auto saved = update_speaker_profiles([&](std::vector<SpeakerProfile>& profiles) -> core::Status {
    // The id is chosen inside the callback, against the same list that receives the entry. If the
    // clock reads 5000 and sp_5000 and sp_5001 are taken, the new id is sp_5002.
    std::uint64_t t = profile_clock_ms();
    auto taken = [&](const std::string& candidate) {
      return std::any_of(profiles.begin(), profiles.end(), [&](const SpeakerProfile& p) { return p.id == candidate; });
    };
    while (taken("sp_" + std::to_string(t))) ++t;
    id = "sp_" + std::to_string(t);
    // Whole seconds, taken from the id's millisecond: 5002 gives "5". Both time fields start out
    // equal.
    const std::string secs = std::to_string(t / 1000);
    profiles.push_back(SpeakerProfile{id, *name, *email, *embedding, secs, secs});
    return {};
  });
  if (!saved) return call.reject(saved.error());
  call.resolve(id);
}

// Every profile with that exact id goes; the list is written either way.
void delete_speaker_profile_cmd(commands::CommandCall call) {
  auto id = call.arg<std::string>("profileId");
  if (!id) return call.reject(id.error());
  auto saved = update_speaker_profiles([&](std::vector<SpeakerProfile>& profiles) -> core::Status {
    // An id that matches nothing is not an error; the caller gets null just as after a real
    // removal.
    std::erase_if(profiles, [&](const SpeakerProfile& p) { return p.id == *id; });
    return {};
  });
  if (!saved) return call.reject(saved.error());
  call.resolve_null();
}

}  // namespace

void register_meeting_profile_commands(commands::ArmRegistry& registry) {
  (void)registry.add("list_speaker_profiles", list_speaker_profiles);
  (void)registry.add("save_speaker_profile", save_speaker_profile);
  (void)registry.add("delete_speaker_profile_cmd", delete_speaker_profile_cmd);
}

}  // namespace quelby::meeting
