/*
 * Answers the naming banner's commands by reading named arguments, fetching MeetingState and
 * working on its store. Each handler answers its call once: the first step that fails rejects with
 * its own error and returns, and the resolve comes last. The registration at the end ties the
 * handlers to their command names.
 */
#include "meeting/commands/title_commands.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "meeting/session/meeting_titles.h"
#include "notes/notes_state.h"

namespace quelby::meeting {

namespace {

// Waits for the language model (and maybe a renewed cloud session, which
// the front end delivers meanwhile), so it runs on a command thread of its
// own and answers the title when it has one.
void suggest_meeting_title(commands::CommandCall call) {
  auto id = call.arg<std::string>("meetingId");
  if (!id) return call.reject(id.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  // The suggestion is only handed back to the caller; this handler makes no store update of its
  // own.
  auto suggestion = suggest_meeting_title_llm(meeting_title_model(call.app()), *(*state)->store, *id);
  if (!suggestion) return call.reject(suggestion.error());
  nlohmann::ordered_json j;
  j["title"] = suggestion->title;
  j["source"] = suggestion->source;
  call.resolve_json(j.dump());
}

void apply_meeting_title(commands::CommandCall call) {
  auto id = call.arg<std::string>("meetingId");
  if (!id) return call.reject(id.error());
  auto title = call.arg<std::string>("title");
  if (!title) return call.reject(title.error());
  auto source = call.arg<std::string>("source");
  if (!source) return call.reject(source.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  MeetingNoteOptions options;
  auto notes_state = call.app().state<notes::NotesState>();
  // Nothing here rejects the call when there is no notes state, unlike the check on MeetingState
  // above.
  options.index = notes_state.get();
  auto applied = meeting_apply_title(*(*state)->store, *id, *title, meeting_name_source_from_text(*source), options);
  // A failed apply returns before the list event, so listeners hear only of a title that was
  // applied.
  if (!applied) return call.reject(applied.error());
  (void)call.app().emit("meeting-list-updated", "null");
  call.resolve_null();
}

void dismiss_meeting_naming_banner(commands::CommandCall call) {
  auto id = call.arg<std::string>("meetingId");
  if (!id) return call.reject(id.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  // The exchange sets the flag and yields its old value, and the callback's result says whether to
  // save. The first dismissal finds false and returns true; a second finds true, returns false and
  // still resolves, with nothing new to store.
  auto done = (*state)->store->update(*id, [](Meeting& m) { return !std::exchange(m.naming_banner_dismissed, true); });
  if (!done) return call.reject(done.error());
  call.resolve_null();
}

// Saved also when the value is already the same.
void mark_meeting_note_user_edited(commands::CommandCall call) {
  auto id = call.arg<std::string>("meetingId");
  if (!id) return call.reject(id.error());
  auto value = call.arg<bool>("value");
  if (!value) return call.reject(value.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  // The flag goes both ways: a call with false takes back an earlier true.
  auto done = (*state)->store->update(*id, [v = *value](Meeting& m) {
    m.note_title_user_edited = v;
    return true;
  });
  if (!done) return call.reject(done.error());
  call.resolve_null();
}

}  // namespace

// Only the suggestion is registered as Waits, because it waits for the model; the other three keep
// the default cost.
void register_meeting_title_commands(commands::ArmRegistry& registry) {
  (void)registry.add("suggest_meeting_title", suggest_meeting_title, commands::ArmCost::Waits);
  (void)registry.add("apply_meeting_title", apply_meeting_title);
  (void)registry.add("dismiss_meeting_naming_banner", dismiss_meeting_naming_banner);
  (void)registry.add("mark_meeting_note_user_edited", mark_meeting_note_user_edited);
}

}  // namespace quelby::meeting
