#include "meeting/commands/ai_commands.h"

#include <utility>

#include "commands/command_call.h"
#include "commands/dispatch.h"
#include "core/text.h"
#include "host/async_runtime.h"
#include "meeting/ai/meeting_agent.h"
#include "meeting/ai/meeting_agent_task.h"
#include "meeting/ai/meeting_ai_jobs.h"
#include "meeting/ai/speaker_tidy.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "meeting/session/meeting_ai_runtime.h"

namespace quelby::meeting {

namespace {

// Answered null at once; the job runs on a thread of its own, with what it
// reads of the program resolved as the thread begins.
template <class Job>
core::Result<commands::ThreadJob> ai_job_command(const commands::CommandCall& call, Job job) {
  auto id = call.arg<std::string>("meetingId");
  if (!id) return core::fail(id.error());
  commands::ThreadJob out;
  out.body = [app = call.app(), id = std::move(*id), job = std::move(job)](std::stop_token) {
    job(id, meeting_ai_runtime(app));
  };
  return out;
}

auto ai_job(MeetingAiJobKind kind) {
  return [kind](const commands::CommandCall& call) {
    return ai_job_command(call, [kind](const std::string& id, const MeetingAiRuntime& runtime) {
      meeting_ai_job_run(kind, id, {}, runtime);
    });
  };
}

core::Result<commands::ThreadJob> meeting_ask_ai(const commands::CommandCall& call) {
  auto prompt = call.arg<std::string>("prompt");
  if (!prompt) return core::fail(prompt.error());
  return ai_job_command(call, [prompt = std::move(*prompt)](const std::string& id, const MeetingAiRuntime& runtime) {
    meeting_ai_job_run(MeetingAiJobKind::Ask, id, prompt, runtime);
  });
}

void meeting_save_draft(commands::CommandCall call) {
  auto id = call.arg<std::string>("meetingId");
  if (!id) return call.reject(id.error());
  auto content = call.arg<std::string>("content");
  if (!content) return call.reject(content.error());
  auto kind = call.arg<std::string>("kind");
  if (!kind) return call.reject(kind.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  MeetingDraft draft{std::move(*content), core::text::is_blank(*kind) ? std::string("protocol") : std::move(*kind)};
  auto saved = (*state)->store->update(*id, [&](Meeting& m) {
    m.ai_draft = draft;
    meeting_upsert_draft(m.ai_drafts, draft);
    return true;
  });
  if (!saved) return call.reject(saved.error());
  call.resolve_null();
}

// The conversation id stays.
void meeting_clear_ai(commands::CommandCall call) {
  auto id = call.arg<std::string>("meetingId");
  if (!id) return call.reject(id.error());
  auto state = call.state<MeetingState>();
  if (!state) return call.reject(state.error());
  auto saved = (*state)->store->update(*id, [](Meeting& m) {
    m.ai_chat_history.clear();
    m.ai_draft.reset();
    m.ai_drafts.clear();
    return true;
  });
  if (!saved) return call.reject(saved.error());
  call.resolve_null();
}

// Runs on a command thread of its own: the wait for a renewed session needs
// the front end's answer, which arrives meanwhile.
void summarize_meeting_transcript_cmd(commands::CommandCall call) {
  auto transcript = call.arg<std::string>("transcript");
  if (!transcript) return call.reject(transcript.error());
  call.answer(summarize_meeting_transcript(transcript_summary_model(call.app()), *transcript));
}

void meeting_agent_chat(commands::CommandCall call) {
  MeetingAgentRequest request;
  auto id = call.arg<std::string>("meetingId");
  if (!id) return call.reject(id.error());
  auto message = call.arg<std::string>("message");
  if (!message) return call.reject(message.error());
  auto hint = call.opt_arg<std::string>("kindHint");
  if (!hint) return call.reject(hint.error());
  auto turn = call.opt_arg<std::string>("turnId");
  if (!turn) return call.reject(turn.error());
  request = {std::move(*id), std::move(*message), std::move(*hint), std::move(*turn)};
  // Wrapped, so that the task's own failure and the turn's error differ.
  struct TurnOutcome {
    core::Result<MeetingAgentReply> reply;
  };
  auto handle = call.app().runtime().spawn_blocking([app = call.app(), request = std::move(request)] {
    return TurnOutcome{meeting_agent_turn_task(request, meeting_ai_runtime(app))};
  });
  std::move(handle).then([call = std::move(call)](core::Result<TurnOutcome> outcome) mutable {
    if (!outcome) return call.reject("Meeting agent task failed: " + outcome.error().message);
    if (!outcome->reply) return call.reject(outcome->reply.error());
    call.resolve_json(meeting_agent_reply_json(*outcome->reply));
  });
}

}  // namespace

void register_meeting_ai_commands(commands::ArmRegistry& registry) {
  (void)registry.add_thread("meeting_ask_ai", meeting_ask_ai);
  (void)registry.add_thread("meeting_summarize", ai_job(MeetingAiJobKind::Summary));
  (void)registry.add_thread("meeting_generate_protocol", ai_job(MeetingAiJobKind::Protocol));
  (void)registry.add_thread("meeting_action_items", ai_job(MeetingAiJobKind::ActionItems));
  (void)registry.add_thread("meeting_follow_up_email", ai_job(MeetingAiJobKind::FollowUp));
  (void)registry.add_thread("meeting_tidy_speakers_cmd", [](const commands::CommandCall& call) {
    return ai_job_command(call, [](const std::string& id, const MeetingAiRuntime& runtime) {
      tidy_speakers_job(id, runtime);
    });
  });
  (void)registry.add("meeting_save_draft", meeting_save_draft);
  (void)registry.add("meeting_clear_ai", meeting_clear_ai);
  (void)registry.add("summarize_meeting_transcript", summarize_meeting_transcript_cmd, commands::ArmCost::Waits);
  (void)registry.add("meeting_agent_chat", meeting_agent_chat);
}

}  // namespace quelby::meeting
