#pragma once
// What session control reaches beyond its own state, resolved from the
// handle once where a command, hotkey or thread begins (session_links):
// the front end's events, the hooks app connected, the audio and calendar
// state, the language model the transcript's refinement asks, and the two
// threads it starts that read the rest of the program. Code below those
// entries takes the links, never the handle.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "commands/events.h"
#include "meeting/meeting_hooks.h"

namespace quelby::host {
class AppHandle;
class Keyring;
}
namespace quelby::audio {
struct AudioState;
struct MeetingLevelSource;
}
namespace quelby::calendar {
class CalendarSyncState;
}
namespace quelby::llm {
struct LlmServices;
}

namespace quelby::meeting {

struct MeetingState;

struct SessionLinks {
  std::shared_ptr<audio::AudioState> audio;  // none: nothing can record
  commands::EventEmit emit;
  BoundHooks hooks;
  std::shared_ptr<calendar::CalendarSyncState> calendar;  // none: no calendar match
  std::shared_ptr<llm::LlmServices> llm;                  // none: the transcript goes unrefined
  std::shared_ptr<host::Keyring> keyring;                 // none: the settings' key as stored
  // The level reporter of the running meeting.
  std::function<void(audio::MeetingLevelSource)> start_level_thread;
  // The body of "meeting-finalize" for the meeting a stop names.
  std::function<void(const std::string& meeting_id, std::stop_token stop)> finalize;
};

// The links of the running program, its hooks those of `state`.
SessionLinks session_links(const host::AppHandle& app, const MeetingState& state);

}  // namespace quelby::meeting
