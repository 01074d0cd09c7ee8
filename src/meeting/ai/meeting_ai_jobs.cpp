/*
 * Runs the meeting prompts against the language model in two ways. meeting_ai_job_run goes through
 * ai_run_streamed, which loads the meeting, builds the context and prompt and streams the answer;
 * its outcome reaches the caller through events and the log, not a return value.
 * summarize_meeting_transcript takes the text directly, waits for the model and returns the
 * summary or an error, retrying through a session refresh for the cloud provider. Both paths
 * redact error messages before passing them on.
 */
#include "meeting/ai/meeting_ai_jobs.h"

#include <fmt/format.h>

#include "commands/events.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "llm/feature_config.h"
#include "llm/providers.h"
#include "llm/tasks.h"
#include "meeting/ai/speaker_tidy.h"
#include "meeting/record/meeting_history.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kMeetingAiJobsLog = "quelby_lib::meeting::session::ai_jobs";

// The two messages of one model call. For four of the job kinds the meeting context sits in the
// user message; for Ask it sits in the system message and the user message is the bare question.
struct AiPrompt {
  std::string system;
  std::string user;
};

std::string ai_summary_prompt() {
  return "You are a professional meeting assistant. Produce a concise, structured summary of the meeting context "
         "below. Use bullet points for key topics, decisions made, and the participants' main contributions. "
         "Attribute decisions and contributions to the participant names listed in the context's roster (those names "
         "were assigned by the user and are authoritative). Keep it to one page maximum.\n\n"
         "CRITICAL: Use ONLY content that explicitly appears in the transcript or scratchpad notes. Do NOT invent "
         "participant names, decisions, contributions, or topics. Keep generic speaker labels such as 'Speaker 1' or "
         "'You' unchanged. If a section has nothing to summarise, write 'None.' or omit it. Do not pad the summary "
         "with plausible-sounding but unstated content.";
}

// Title and date are format arguments, so braces inside a title come out as typed. Braces added to
// the template itself must be doubled, or fmt reads them as placeholders; the two placeholders are
// filled in order, title first.
std::string ai_protocol_prompt(std::string_view title, std::string_view date) {
  return fmt::format(
      "You are a senior meeting recorder. Produce a clean, structured meeting protocol in Markdown for the meeting "
      "titled '{}' held on {}. Use exactly these sections, in this order, with these headings:\n\n"
      "## Context\n(1-2 sentences on what the meeting was about, who participated, and why.)\n\n"
      "## Key decisions\n(A Markdown bullet list, one line per decision. Write 'None.' if no decisions were made.)\n\n"
      "## Action items\n(A Markdown task list in the format `- [ ] **Owner**: task \xE2\x80\x94 due date if "
      "mentioned`. Write 'No action items mentioned.' on its own line if there are none. Use 'Unassigned' for an "
      "item without a named owner.)\n\n"
      "## Key discussion points\n(A Markdown bullet list of 3-7 high-signal items, without filler or pleasantries; "
      "fewer if the transcript is too short.)\n\n"
      "## Notable quotes\n(Up to 3 verbatim quotes in the format `> \"quote\" \xE2\x80\x94 Speaker`. Write 'None.' "
      "if there are none.)\n\n"
      "CRITICAL anti-fabrication rules:\n"
      "- NEVER invent participant names, decisions, action items, owners, due dates, or quotes. Use ONLY content "
      "that appears in the transcript or scratchpad notes.\n"
      "- Keep generic speaker labels like 'Speaker 1', 'Speaker 2', 'You' or 'Others' exactly as they are.\n"
      "- If the transcript is too sparse for a section, write 'None.' or 'Not discussed.' for it.\n\n"
      "Be concise, factual, and well-formatted. Do not include a title at the top \xE2\x80\x94 the user will add "
      "their own.",
      title, date);
}

// The date gives the model its anchor for phrases such as "by Friday". It is the stored start's
// first ten bytes and is empty when meeting_ai_date_prefix finds no usable prefix.
std::string ai_action_items_prompt(std::string_view date) {
  return fmt::format(
      "You are a professional meeting assistant. Extract action items, follow-up tasks, and commitments that are "
      "EXPLICITLY mentioned in the meeting context. Format each as: - [ ] **Owner**: Task description (due: "
      "YYYY-MM-DD, if a date was mentioned). Group by owner if possible.\n\n"
      "Owner resolution: resolve owners against the participant roster and the invited attendees in the meeting "
      "context \xE2\x80\x94 if a task is committed to by a roster name, use that exact name. If no owner was stated, "
      "use 'Unassigned' \xE2\x80\x94 do NOT guess.\n"
      "Date resolution: the meeting took place on {}. Resolve relative dates ('by Friday', 'next week') against that "
      "date into ISO YYYY-MM-DD. If no due date was stated, omit the due part entirely.\n\n"
      "CRITICAL anti-fabrication rules:\n"
      "- Extract ONLY items that are stated or clearly committed to in the meeting context. NEVER invent tasks, "
      "owners, due dates, or commitments.\n"
      "- If the transcript shows generic speaker labels ('Speaker 1', 'You'), keep those exact labels.\n"
      "- If the meeting contains NO action items at all, output exactly: 'No action items were mentioned in this "
      "meeting.' Do not pad with examples.",
      date);
}

// Takes title and date in the same order as the protocol prompt; both are string views, so swapped
// arguments would still compile.
std::string ai_follow_up_prompt(std::string_view title, std::string_view date) {
  return fmt::format(
      "You are a professional writing assistant. Draft a concise follow-up email for the meeting titled '{}' held on "
      "{}. Include: a brief summary of what was discussed, key decisions, and next steps / action items with owners. "
      "Use a professional, friendly tone. Output only the email body (no subject line needed \xE2\x80\x94 the user "
      "will fill that in).\n\n"
      "CRITICAL: Reference ONLY facts, decisions, and action items that are explicitly in the transcript or "
      "scratchpad notes. Do NOT invent attendee names, decisions, due dates, or next steps. If the meeting context is "
      "sparse, keep the email correspondingly short \xE2\x80\x94 it is fine to write 'No action items were assigned' "
      "if that is accurate.",
      title, date);
}

// Picks the instructions and places the context for one job kind. `question` is used by Ask alone
// and ignored for the rest. The language preamble is not added here; ai_run_streamed puts it in
// front of the system text.
AiPrompt ai_prompt_for(MeetingAiJobKind kind, const Meeting& m, std::string_view context, std::string_view question) {
  const std::string date = meeting_ai_prompt_date(m.started_at);
  switch (kind) {
    case MeetingAiJobKind::Summary:
      return {ai_summary_prompt(), fmt::format("Please summarize this meeting context:\n\n{}", context)};
    case MeetingAiJobKind::Protocol:
      return {ai_protocol_prompt(m.title, date), fmt::format("Meeting context:\n\n{}", context)};
    case MeetingAiJobKind::ActionItems:
      return {ai_action_items_prompt(date), fmt::format("Extract action items from this meeting context:\n\n{}", context)};
    case MeetingAiJobKind::FollowUp:
      return {ai_follow_up_prompt(m.title, date),
              fmt::format("Draft a follow-up email for this meeting context:\n\n{}", context)};
    // Ask leaves the switch for the return below it, which also gives the function a value on
    // every path. With no default label, compilers that check enum switches can point out a kind
    // added later without a case.
    case MeetingAiJobKind::Ask:
      break;
  }
  return {fmt::format("You are a helpful meeting assistant. The user will ask questions about the following meeting "
                      "context: spoken transcript plus any user scratchpad notes. Answer concisely and accurately, "
                      "using ONLY information that is explicitly present in that context. If the answer is not in the "
                      "meeting context, say 'That wasn't discussed in this meeting' \xE2\x80\x94 never speculate or "
                      "invent details.\n\nMEETING CONTEXT:\n{}",
                      context),
          std::string(question)};
}

// Short job names for log lines, so a log entry tells which job ran without quoting the question
// or the meeting.
std::string_view ai_job_log_name(MeetingAiJobKind kind) {
  switch (kind) {
    case MeetingAiJobKind::Summary:
      return "summarize";
    case MeetingAiJobKind::Protocol:
      return "generate_protocol";
    case MeetingAiJobKind::ActionItems:
      return "action_items";
    case MeetingAiJobKind::FollowUp:
      return "follow_up_email";
    case MeetingAiJobKind::Ask:
      break;
  }
  return "ask_ai";
}

// Load, load again for the context, the conversation id, the prompt, the
// streamed call and, on success, one more use.
core::Status ai_run_streamed(MeetingAiJobKind kind, std::string_view meeting_id, std::string_view question,
                             const MeetingAiRuntime& runtime) {
  // This copy supplies the title, the date and the output language; the one loaded next supplies
  // the context. A change stored between the two loads therefore shows up in the context but not
  // in the prompt's title or date.
  auto first = meeting_ai_load(runtime, meeting_id);
  if (!first) return core::fail(std::move(first.error()));
  auto second = meeting_ai_load(runtime, meeting_id);
  if (!second) return core::fail(std::move(second.error()));
  auto context = meeting_ai_context_for(*second, runtime);
  if (!context) return core::fail(std::move(context.error()));
  // Comes after the context has been built, so a meeting refused for holding too little never
  // reaches this step and gets no conversation id from it.
  auto conversation = meeting_ensure_ai_conversation_id(*runtime.meetings, meeting_id);
  if (!conversation) return core::fail(std::move(conversation.error()));
  const std::string preamble = meeting_ai_language_preamble(meeting_ai_language_of(*first, runtime));
  AiPrompt prompt = ai_prompt_for(kind, *first, *context, question);
  // Goes to the very front of the system text, ahead of the role description. An empty preamble
  // leaves the prompt as it was.
  prompt.system.insert(0, preamble);
  auto answer = meeting_ai_stream_completion(meeting_id, *conversation, prompt.system, prompt.user, runtime);
  if (!answer) return core::fail(std::move(answer.error()));
  // Reached only after the stream has succeeded; each earlier failure returns first, so failed and
  // cancelled jobs are not counted as a use.
  meeting_record_llm_use(*runtime.meetings, meeting_id);
  return core::ok();
}

}  // namespace

void meeting_ai_emit_error(const commands::EventEmit& emit, std::string_view meeting_id, std::string_view message) {
  // The last argument marks the final delta: false here, since the error text is sent as ordinary
  // answer text, and true on the empty message after it. The order matters, because the closing
  // message has to come last.
  emit_meeting_ai_stream(emit, meeting_id, "", fmt::format("Error: {}", message), false);
  emit_meeting_ai_stream(emit, meeting_id, "", "", true);
}

// Turns the result of ai_run_streamed into what the user and the log see. Success needs nothing
// more, cancellation is logged as information without any event, and other errors are logged and
// streamed to the panel.
void meeting_ai_job_run(MeetingAiJobKind kind, std::string_view meeting_id, std::string_view question,
                        const MeetingAiRuntime& runtime) {
  auto done = ai_run_streamed(kind, meeting_id, question, runtime);
  if (done) return;
  // The program quits: no answer is owed, and nothing failed.
  if (done.error().kind == core::ErrorKind::Cancelled) {
    core::log::info(kMeetingAiJobsLog, "[meeting-ai] {} stopped: the program is quitting", ai_job_log_name(kind));
    return;
  }
  // Redacted once, before both uses, so that the log line and the panel show the same text and
  // neither gets the raw error.
  const std::string message = core::redact_for_log(done.error().message);
  core::log::error(kMeetingAiJobsLog, "[meeting-ai] {} failed: {}", ai_job_log_name(kind), message);
  meeting_ai_emit_error(runtime.emit, meeting_id, message);
}

core::Result<std::string> summarize_meeting_transcript_llm(const llm::LlmClient& client,
                                                           const llm::LlmConnection& connection,
                                                           std::string_view system_prompt, std::string_view text) {
  // The text goes before the system prompt here, the reverse of this function's own parameters.
  // Both are string views, so a mix-up would compile and silently swap instructions and
  // transcript.
  auto reply = llm::llm_notes_ai_complete(client, text, system_prompt, connection);
  if (!reply) return core::fail(std::move(reply.error()));
  return std::move(reply->text);
}

// Checks run from cheap to costly, and the first failure decides the error: a blank transcript is
// reported as such even when no provider is configured. Nothing is sent to a model until both
// checks have passed.
core::Result<std::string> summarize_meeting_transcript(const TranscriptSummaryModel& model, std::string_view transcript) {
  if (core::text::is_blank(transcript))
    return core::fail(core::ErrorKind::Invalid, std::string(kNoTranscriptToSummarize));
  const llm::LlmFeatureConfig& config = model.config;
  const std::string& key = config.api_key;
  const auto& services = model.services;
  // The null test has to stay first, because the code below dereferences services without testing
  // it again.
  if (!services || !llm::llm_provider_configured(model.local_llm_base_url, config.provider, key, config.base_url))
    return core::fail(core::ErrorKind::Invalid, std::string(kConfigureMeetingLlm));
  constexpr std::string_view kSystem =
      "You summarize meeting transcripts for Quelby. Return concise notes with sections for Decisions, Action items, "
      "and Open questions. Only use facts present in the transcript.";
  const std::string user = fmt::format("Summarize this meeting transcript:\n\n{}", core::text::trim(transcript));
  // The key is a parameter, not a capture, so the retry helper can repeat the same request with
  // another key. The rest is captured by reference, which holds because each call is made before
  // this function returns.
  const std::function<core::Result<std::string>(const std::string&)> call = [&](const std::string& k) {
    return summarize_meeting_transcript_llm(services->client, {config.provider, k, config.model, config.base_url},
                                            kSystem, user);
  };
  core::Result<std::string> summary = [&] {
    // The refresh path needs all three: the cloud provider, an account e-mail and a session
    // object. If one is missing, say a "local" provider or a blank e-mail, there is a single
    // attempt with the configured key and its result stands.
    if (llm::llm_canonical_provider(config.provider) != "cloud" || core::text::is_blank(model.cloud_user_email) ||
        !services->cloud_session)
      return call(key);
    llm::SessionRefresh refresh;
    // The refresh only borrows: the session belongs to model.services and the app handle to the
    // optional in model, so model must stay alive until the retry returns. Without an app handle
    // the pointer is null.
    refresh.session = services->cloud_session.get();
    refresh.account = model.cloud_user_email;
    refresh.app = model.app ? &*model.app : nullptr;
    return llm::cloud_llm_retry_after_refresh<std::string>(refresh, key, call);
  }();
  // Keeps the error kind so the caller can still tell failures apart, and replaces only the
  // message. Unlike meeting_ai_job_run, this path neither logs nor emits an event; reporting is
  // left to the caller.
  if (!summary) return core::fail(summary.error().kind, core::redact_for_log(summary.error().message));
  return summary;
}

}  // namespace quelby::meeting
