/*
 * Carries one spoken request to the agent from the microphone to the pasted answer. The start
 * checks the account, opens the microphone and hands its settings to a session thread; the session
 * transcribes, calls the model in a loop that feeds tool results back as messages, then stores and
 * pastes the reply. The message history and the conversation id live in DictationState, so a later
 * request continues the same conversation. The history changes only once there is an answer, and
 * the stored record is built from it afterwards.
 */
#include "dictation/modes/agent_mode.h"

#include <nlohmann/json.hpp>

#include <thread>

#include "account/session_commands.h"
#include "commands/events.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/log_safety.h"
#include "core/text.h"
#include "core/thread.h"
#include "dictation/agent_records.h"
#include "dictation/capture/capture_start.h"
#include "dictation/capture/media_auto_pause.h"
#include "dictation/capture/target_app.h"
#include "dictation/capture/transcription.h"
#include "dictation/capture_session.h"
#include "dictation/delivery/enhancement.h"
#include "dictation/dictation_state.h"
#include "dictation/modes/agent_tools.h"
#include "dictation/modes/command_mode.h"
#include "dictation/overlay/capture_pill.h"
#include "dictation/overlay/overlay.h"
#include "dictation/overlay/overlay_meeting.h"
#include "host/shell.h"
#include "input/input_state.h"
#include "input/text_injector.h"
#include "llm/feature_config.h"
#include "notes/notes_state.h"
#include "notes/search/note_search.h"
#include "notes/store/agent_conversations.h"
#include "notes/store/markdown_text.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_store.h"
#include "settings/current_settings.h"

namespace quelby::dictation {
namespace {

constexpr std::string_view kAgentModeLog = "quelby::dictation::agent_mode";
constexpr std::string_view kAgentPill = "agent";

// The common end of a session that has its transcript but gets no answer. It sends no events, so
// the caller must first send those its stage needs.
void agent_failed(const host::AppHandle& app, std::string label) {
  pill_set(app, "error", kAgentPill, std::move(label));
  pill_schedule_reset(app, 1800);
  hide_overlay(app);
}

// Null entries are skipped, and the roles go out exactly as agent_history_append wrote them.
std::vector<llm::AgentMessage> agent_history_messages(const DictationState& d) {
  std::vector<llm::AgentMessage> out;
  for (const auto& turn : d.agent_history.get()) {
    if (turn) out.push_back({turn->role, turn->content});
  }
  return out;
}

// Both sides of the exchange go in under one lock, so a reader holding the mutex never finds a
// question without its answer. The oldest entries then make room: with 40 held, two more make 42
// and the first two are erased, which keeps whole pairs.
void agent_history_append(DictationState& d, const std::string& user, const std::string& answer) {
  std::lock_guard lock(d.agent_history.mutex);
  auto& h = d.agent_history.value;
  h.push_back(std::make_shared<AgentTurn>(AgentTurn{"user", user}));
  h.push_back(std::make_shared<AgentTurn>(AgentTurn{"assistant", answer}));
  if (h.size() > kAgentHistoryLimit) h.erase(h.begin(), h.end() - static_cast<std::ptrdiff_t>(kAgentHistoryLimit));
}

// The record takes its messages from the current history, so the new exchange must be appended
// before this call. A known id keeps the title and creation time found in the store; if the store
// no longer lists it, the record gets "Conversation" and the present time.
void agent_store_conversation(const host::AppHandle& app, DictationState& d, const std::string& transcript) {
  const auto notes_file = notes::notes_file();
  const std::string now = notes::notes_now_iso8601(notes_file);
  notes::AgentConversation record;
  if (auto id = d.agent_conversation_id.get()) {
    record.id = *id;
    record.title = "Conversation";
    record.created_at = now;
    for (const auto& c : notes::agent_conversations_read()) {
      if (c.id == *id) {
        record.title = c.title;
        record.created_at = c.created_at;
        break;
      }
    }
  } else {
    record.id = core::new_uuid_v4();
    record.title = agent_conversation_title(transcript);
    record.created_at = now;
  }
  for (const auto& m : agent_history_messages(d)) record.messages.push_back({m.role, m.content});
  record.updated_at = now;
  // A failed save is only logged. The id is remembered all the same, so the next exchange writes
  // to the same record again, with the history as it is then.
  if (auto saved = notes::agent_conversation_upsert(record); !saved) {
    core::log::warn(kAgentModeLog, "[Quelby] Failed to persist agent conversation: {}",
                    core::redact_for_log(saved.error().message));
  }
  d.agent_conversation_id.set(record.id);
  commands::emit_json(app, "agent-conversations-updated", record.id);
}

// The settings move into the thread, so the session works with those of the start even if the user
// changes them while speaking.
void spawn_agent_session(const host::AppHandle& app, settings::AppSettings settings) {
  auto thread = core::try_spawn_with_stack("agent-session", 0, [app, settings = std::move(settings)](std::stop_token) mutable {
    agent_session(app, std::move(settings));
  });
  if (thread) {
    core::reap_when_done(std::move(*thread));
    return;
  }
  core::log::error(kAgentModeLog, "[Quelby] agent session not started: {}", thread.error().message);
  // No session will wait for this recording to end, so the capture is stopped here, and the event
  // takes back the "agent-mode" true that the start has already sent.
  force_stop(app);
  commands::emit_json(app, "agent-mode", false);
  pill_flash(app, "error", kAgentPill, "Agent failed", 1800);
}

}  // namespace

std::optional<std::string> agent_notes_context(const std::vector<notes::Note>& related) {
  if (related.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < related.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += fmt::format("[{}] {}: {}", i + 1, related[i].title, core::text::truncate_chars(related[i].content, 300));
  }
  return out;
}

// The cut is a front part of the transcript, so equal byte sizes mean that nothing was removed. A
// transcript of 60 characters comes back unchanged; one of 61 becomes its first 60 and the
// ellipsis, written as its three UTF-8 bytes.
std::string agent_conversation_title(std::string_view transcript) {
  const std::string_view cut = core::text::truncate_chars(transcript, 60);
  if (cut.size() == transcript.size()) return std::string(transcript);
  return std::string(cut) + "\xE2\x80\xA6";
}

void start_agent_mode(const host::AppHandle& app) {
  settings::AppSettings settings = settings::current_settings(app);
  dismiss_meeting_suggestion(app);
  // This refusal and the next hand back the capture the caller claimed; without release_capture
  // the claim would outlast a start that never recorded.
  if (const auto route = account::cloud_reauth_preflight(app, settings); route != account::ReauthPreflight::ready) {
    show_preflight_error(app, kAgentPill, static_cast<int>(route));
    release_capture(app);
    return;
  }
  // An address of nothing but blanks counts as missing, so the cloud backend is refused before the
  // user speaks.
  if (settings.stt_backend == "cloud" && core::text::trim(settings.cloud_user_email).empty()) {
    show_preflight_error(app, kAgentPill, 0);
    release_capture(app);
    return;
  }
  core::log::info(kAgentModeLog, "[Quelby] Agent: START recording");
  const DictationOptions options = dictation_options_from_settings(settings);
  // Like a command: a shorter least speech than dictation's.
  auto audio = open_capture_microphone(app, options.microphone, kAgentPill, command_auto_stop_config(options.auto_stop),
                                       "Agent recording FAILED");
  if (!audio) return;
  // Only after the microphone is open, so a failed start does not silence the user's music.
  spawn_media_auto_pause(app, settings.media_pause_on_record);
  if (auto d = app.state<DictationState>()) d->capture->recording();
  commands::emit_json(app, "recording-state", true);
  commands::emit_json(app, "agent-mode", true);
  pill_set(app, "recording", kAgentPill, "Listening");
  start_dictation_streaming(app, options);
  // Last, because it moves the settings away; the options used above were derived from them
  // earlier.
  spawn_agent_session(app, std::move(settings));
}

// Blocks its thread through the transcription, the model calls and the tools. Without a
// transcript, a model or a successful call it returns before the history is touched, so a failed
// request leaves no half exchange for the next one.
void agent_session(const host::AppHandle& app, settings::AppSettings settings) {
  const DictationOptions options = dictation_options_from_settings(settings);
  auto transcript = transcribe_agent_recording(app, options);
  if (!transcript) return;
  const std::string text = transcript->result.text;
  // Counts only: the request and the notes' text stay out of the log.
  core::log::info(kAgentModeLog, "[Quelby] Agent user ({} chars)", core::count_chars_and_words(text).chars);
  auto d = app.state<DictationState>();
  if (!d) return;

  // Only the model configuration is swapped for the agent's; the other enhancement options stay
  // those of the dictation.
  EnhancementOptions agent_options = options.enhancement;
  agent_options.llm = llm::agent_llm_config_from_settings(settings);
  const auto conn = dictation_llm_connection(llm_reach(app), agent_options);
  // "enhancing" has not been sent yet, so this exit has nothing to take back, unlike the failure
  // inside the loop.
  if (!conn) {
    commands::emit_json(app, "transcription-error", std::string("The agent could not respond: no language model"));
    agent_failed(app, "Agent failed");
    return;
  }
  commands::emit_json(app, "enhancing", true);
  pill_set(app, "processing", kAgentPill, "Thinking");
  // The key only as whether there is one.
  core::log::info(kAgentModeLog, "[Quelby] Agent LLM: provider='{}', model='{}', base_url='{}', api_key={}",
                  conn->connection.provider, conn->connection.model, conn->connection.base_url,
                  core::text::trim(conn->connection.api_key).empty() ? "EMPTY" : "set");
  // A working list for this request alone: the earlier turns, then the new question.
  std::vector<llm::AgentMessage> messages = agent_history_messages(*d);
  messages.push_back({"user", text});
  const auto focused = focused_target_app(app.state<input::InputState>().get(), d.get());
  const auto notes_file = notes::notes_file();
  std::optional<std::string> related;
  if (auto notes_state = app.state<notes::NotesState>()) {
    related = agent_notes_context(
        notes::notes_find_relevant(*notes_state, notes_file, text, std::nullopt, kAgentRelatedNotes));
  }
  std::string answer;
  // With three tool rounds there are at most four calls. Rounds 0, 1 and 2 may each ask for a
  // tool; the reply of round 3 is taken as the answer whatever it holds, so the model cannot keep
  // the session going without end.
  for (int i = 0; i <= kAgentToolRounds; ++i) {
    core::log::info(kAgentModeLog, "[Quelby] Agent LLM call iter={} (msgs={}, rag={})", i, messages.size(),
                    i == 0 && related.has_value());
    // The related notes are an argument of the first call and not a message, so later rounds go
    // without them.
    auto reply = llm::llm_agent_reply(conn->services->client, messages, settings.agent_name, conn->connection, focused,
                                      i == 0 ? related : std::nullopt, settings.language);
    if (!reply) {
      const std::string error = reply.error().message;
      core::log::warn(kAgentModeLog, "[Quelby] Agent LLM call iter={} failed: {}", i, core::redact_for_log(error));
      commands::emit_json(app, "enhancing", false);
      commands::emit_json(app, "transcription-error", "The agent could not respond: " + error);
      agent_failed(app, "Agent failed");
      return;
    }
    const auto call = i < kAgentToolRounds ? parse_agent_tool_call(*reply) : std::nullopt;
    if (!call) {
      answer = std::move(*reply);
      break;
    }
    core::log::info(kAgentModeLog, "[Quelby] Agent tool call: {}", core::redact_for_log(call->name));
    commands::emit_json(app, "agent-tool-call", call->name);
    const std::string result = execute_agent_tool(notes_file, call->name, call->args);
    core::log::info(kAgentModeLog, "[Quelby] Agent tool result ({} chars)", core::count_chars_and_words(result).chars);
    nlohmann::ordered_json shown;
    shown["result"] = result;
    shown["tool"] = call->name;
    // A note may hold broken UTF-8, on which dump throws by default; the replace handler
    // substitutes the bad bytes instead.
    commands::emit_json(app, "agent-tool-result", shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // The next call must see both what the model asked for and what came of it. These two messages
    // stay in the working list: the history gets only the spoken request and the final answer.
    messages.push_back({"assistant", *reply});
    messages.push_back({"user", "[Tool result for " + call->name + "]: " + result});
  }
  commands::emit_json(app, "enhancing", false);
  core::log::info(kAgentModeLog, "[Quelby] Agent response ({} chars)", core::count_chars_and_words(answer).chars);
  agent_history_append(*d, text, answer);
  commands::emit_json(app, "agent-history-updated", nullptr);
  agent_store_conversation(app, *d, text);

  // The paste goes to the window with the focus, so the overlay is hidden and given 100 ms to
  // disappear first.
  hide_overlay(app);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (auto input = app.state<input::InputState>(); input && input->text_injector) {
    // The field gets the answer as plain text, while the history and the events below keep its
    // markdown.
    const auto hint = paste_shortcut_hint(*d, options.paste);
    auto injected = input->text_injector->clipboard_paste_inject(
        notes::markdown_to_plain_text(answer), hint ? std::optional<std::string_view>(*hint) : std::nullopt,
        options.paste.focus_aware_paste, options.paste.auto_paste);
    // A failed paste does not end the session: the answer is already in the history, and the
    // events below still carry it.
    if (!injected) core::log::debug(kAgentModeLog, "[Quelby] Agent inject error: {}", injected.error().message);
  }
  commands::emit_json(app, "agent-response", answer);
  commands::emit_json(app, "transcription-done", answer);
  pill_set(app, "success", kAgentPill, options.paste.auto_paste ? "Response ready" : "Copied");
  pill_schedule_reset(app, 1500);
}

}  // namespace quelby::dictation
