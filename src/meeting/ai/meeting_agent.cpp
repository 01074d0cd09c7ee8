#include "meeting/ai/meeting_agent.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "llm/chat.h"
#include "llm/tasks.h"
#include "llm/text_tools.h"

namespace quelby::meeting {

namespace {

constexpr std::string_view kMeetingAgentLog = "quelby_lib::meeting::ai::agent";
constexpr std::size_t kAgentLoopCalls = 5;
constexpr std::size_t kAgentDeferBytes = 280;
constexpr std::size_t kAgentGuardMinChars = 280;
constexpr double kAgentGuardMaxShrink = 0.55;

constexpr std::array<std::string_view, 26> kShrinkPhrases = {
    "summariz",     "summarise",       "shorten",         "shorter",          "condense",
    "concise",      "more brief",      "be brief",        "make it brief",    "tl;dr",
    "tldr",         "trim",            "cut down",        "cut it down",      "compress",
    "clear the note", "clear this note", "empty the note", "delete everything", "delete all",
    "start over",   "start fresh",     "from scratch",    "rewrite from scratch", "one sentence",
    "one paragraph"};

constexpr std::array<std::string_view, 32> kEditWords = {
    "draft",  "write",    "rewrite",   "edit",     "update",    "change",    "modify",      "add",
    "append", "insert",   "remove",    "delete",   "shorten",   "expand",    "format",      "clean up",
    "organize", "organise", "make it", "turn",     "summariz",  "summarise", "summary",     "protocol",
    "action item", "follow-up", "follow up", "note", "bullet",  "table",     "checklist",   "fix"};

constexpr std::array<std::string_view, 12> kDeferPhrases = {
    "i will",       "i'll",          "let me",          "i need to",
    "first i",      "going to",      "i am going to",   "i'm going to",
    "review the transcript", "read the transcript", "check the transcript", "look at the transcript"};

constexpr std::string_view kNudgeMessage =
    "Do not write the note in this chat reply. APPLY it to the draft now: call update_draft with the FULL note content "
    "(or append_to_draft to add a section). After it reports \"applied\": true, reply with ONE short sentence stating "
    "what you changed. Output only the tool call.";
constexpr std::string_view kFinalStepMessage =
    "You have reached the final step for this request. Do not call tools. Use the meeting context and the tool "
    "results already in the conversation and answer the user now in one short message.";

template <std::size_t N>
bool agent_contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (const auto p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

std::size_t agent_chars(std::string_view s) { return core::text::char_count_lossy(s); }

std::string agent_target_format(std::string_view kind) {
  if (kind == "summary")
    return "TARGET FORMAT \xE2\x80\x94 a concise structured summary (one page max): bullet points for key topics, "
           "decisions, and each participant's main contributions. Attribute decisions and contributions to the roster "
           "names \xE2\x80\x94 they were assigned by the user and are authoritative. Omit empty sections.";
  if (kind == "protocol")
    return "TARGET FORMAT \xE2\x80\x94 a structured meeting protocol in Markdown with EXACTLY these sections, in "
           "order:\n## Context\n(1-2 sentences: what the meeting was about, who took part, why)\n## Key decisions\n"
           "(bullet list, one per decision; 'None.' if none)\n## Action items\n(task list `- [ ] **Owner**: task "
           "\xE2\x80\x94 due date if mentioned`; 'No action items mentioned.' if none; 'Unassigned' when no owner "
           "named)\n## Key discussion points\n(3-7 high-signal bullets; skip filler)\n## Notable quotes\n(up to 3 "
           "verbatim `> \"quote\" \xE2\x80\x94 Speaker`; 'None.' if none)\nDo not add a top-level title.";
  if (kind == "follow-up")
    return "TARGET FORMAT \xE2\x80\x94 a concise, professional follow-up email body (no subject line): a brief recap, "
           "key decisions, and next steps with owners. Reference only what is in the meeting context.";
  return "TARGET FORMAT \xE2\x80\x94 a Markdown task list of action items EXPLICITLY committed in the meeting context: "
         "`- [ ] **Owner**: task (due: YYYY-MM-DD if a date was mentioned)`, grouped by owner. Resolve owners against "
         "the roster and invited attendees in the meeting context; use 'Unassigned' when no owner was named. Resolve "
         "relative dates ('by Friday') against the meeting date into ISO YYYY-MM-DD; omit the due part when no date "
         "was stated. If there are none, write exactly: 'No action items were mentioned in this meeting.'";
}

// The model announced work instead of doing it, or wrote the note into the chat.
bool agent_reply_defers(std::string_view reply) {
  const std::string_view trimmed = core::text::trim(reply);
  const std::string lower = core::text::to_lower_or_same(trimmed);
  if (!lower.empty() && lower.size() <= kAgentDeferBytes && agent_contains_any(lower, kDeferPhrases)) return true;
  if (agent_chars(trimmed) < kAgentDeferBytes) return false;
  std::size_t listed = 0;
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find('\n', start);
    if (end == std::string_view::npos) end = trimmed.size();
    const std::string_view line = core::text::trim_start(trimmed.substr(start, end - start));
    if (line.starts_with("#")) return true;
    if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("> ")) ++listed;
    start = end + 1;
  }
  return listed >= 3;
}

// The argument as text: only a string under that key of an object counts.
std::string agent_arg(const core::Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string agent_applied_result(std::string_view message) {
  nlohmann::ordered_json j;
  j["applied"] = true;
  j["message"] = std::string(message);
  return j.dump();
}

struct AgentTurnState {
  MeetingDraft draft;
  bool allow_major_shrink = false;
};

MeetingAgentToolOutcome agent_update_draft(AgentTurnState& t, const std::string& name, const core::Json& args) {
  const std::string content = agent_arg(args, "content");
  if (core::text::is_blank(content))
    return meeting_agent_tool_error(name, "update_draft requires non-empty 'content' (the FULL note text)");
  if (agent_chars(content) > kMeetingAgentMaxDraftChars)
    return meeting_agent_tool_error(name, "content is too long; keep the note focused");
  if (!t.allow_major_shrink) {
    const std::size_t old_chars = agent_chars(core::text::trim(t.draft.content));
    if (old_chars >= kAgentGuardMinChars) {
      const std::size_t new_chars = agent_chars(core::text::trim(content));
      const double ratio =
          new_chars >= old_chars ? 0.0 : static_cast<double>(old_chars - new_chars) / static_cast<double>(old_chars);
      if (ratio > kAgentGuardMaxShrink) {
        const auto percent = static_cast<unsigned>(std::lround(ratio * 100.0));
        return meeting_agent_tool_error(
            name, fmt::format("Refused: that replacement would delete {}% of the current note, which looks like data "
                              "loss rather than the requested edit. Call update_draft with the ENTIRE current note and "
                              "only the requested part changed \xE2\x80\x94 never a placeholder, a summary, or an empty "
                              "body.",
                              percent));
      }
    }
  }
  t.draft.content = content;
  const std::string kind = agent_arg(args, "kind");
  if (is_meeting_draft_kind(kind)) t.draft.kind = kind;
  return {agent_applied_result("Note draft updated."), "Rewrote the note draft", true};
}

MeetingAgentToolOutcome agent_append_to_draft(AgentTurnState& t, const std::string& name, const core::Json& args) {
  const std::string markdown = agent_arg(args, "markdown");
  if (core::text::is_blank(markdown)) return meeting_agent_tool_error(name, "append_to_draft requires non-empty 'markdown'");
  if (agent_chars(t.draft.content) + agent_chars(markdown) > kMeetingAgentMaxDraftChars)
    return meeting_agent_tool_error(name, "the draft is too long to append more");
  if (core::text::is_blank(t.draft.content)) {
    t.draft.content = markdown;
  } else {
    t.draft.content += "\n\n";
    t.draft.content += markdown;
  }
  return {agent_applied_result("Section added to the note draft."), "Added a section to the draft", true};
}

MeetingAgentToolOutcome agent_run_tool(AgentTurnState& t, const MeetingAgentTurnInput& input, const llm::ToolCall& call) {
  const std::string& name = call.name;
  if (name == "update_draft") return agent_update_draft(t, name, call.args);
  if (name == "append_to_draft") return agent_append_to_draft(t, name, call.args);
  if (name == "read_transcript") {
    nlohmann::ordered_json j;
    j["transcript"] = input.context;
    return {j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "Read the meeting context", false};
  }
  if (name == "search_transcript") {
    const std::string q = core::text::to_lower_or_same(core::text::trim(agent_arg(call.args, "query")));
    if (q.empty()) return meeting_agent_tool_error(name, "search_transcript requires a non-empty 'query'");
    nlohmann::ordered_json j;
    j["matches"] = meeting_context_matching_lines(input.context, q, kMeetingAgentSearchLimit);
    std::string shown(core::text::truncate_chars(q, 40));
    if (shown.size() < q.size()) shown += "\xE2\x80\xA6";
    return {j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            fmt::format("Searched the meeting context for \"{}\"", shown), false};
  }
  return meeting_agent_tool_error(name, "unknown tool");
}

std::string agent_tool_result_message(const std::string& name, const std::string& result) {
  if (name == "update_draft" || name == "append_to_draft")
    return fmt::format(
        "TOOL_RESULT[{}]: {}\n\nIf the result shows \"applied\": true, the draft is already updated \xE2\x80\x94 reply "
        "with ONE short sentence stating what you changed; do NOT repeat the note content or call another edit tool. "
        "If it shows \"applied\": false, READ the error and retry with the FULL note content (to remove a part, pass "
        "everything else unchanged \xE2\x80\x94 never a placeholder or summary).",
        name, result);
  return fmt::format(
      "TOOL_RESULT[{}]: {}\n\nContinue the SAME user request using this result. If the user asked you to create or "
      "change the note, APPLY it now by calling update_draft (full content) or append_to_draft (one section). "
      "Otherwise answer now in one short message. Use ONLY facts present in the meeting context \xE2\x80\x94 never "
      "invent names, decisions, owners, dates, or quotes. Do not wait for another user message.",
      name, result);
}

}  // namespace

bool is_meeting_draft_kind(std::string_view kind) {
  return kind == "summary" || kind == "protocol" || kind == "follow-up" || kind == "action-items";
}

MeetingAgentToolOutcome meeting_agent_tool_error(std::string_view name, std::string_view message) {
  nlohmann::ordered_json j;
  j["applied"] = false;
  j["error"] = std::string(message);
  return {j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
          fmt::format("\xE2\x9A\xA0 {}: {}", name, message), false};
}

std::vector<std::string> meeting_context_matching_lines(std::string_view context, std::string_view query_lower,
                                                        std::size_t limit) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= context.size() && out.size() < limit) {
    std::size_t end = context.find('\n', start);
    const bool broken = end != std::string_view::npos;
    if (!broken) end = context.size();
    std::string_view line = context.substr(start, end - start);
    if (broken && line.ends_with('\r')) line.remove_suffix(1);
    if (core::text::to_lower_or_same(line).find(query_lower) != std::string::npos) out.emplace_back(line);
    if (!broken) break;
    start = end + 1;
  }
  return out;
}

std::string meeting_agent_system_prompt(const MeetingAgentTurnInput& input) {
  std::string p = llm::output_language_line(input.language);
  p += fmt::format(
      "You are the Quelby Meeting Assistant \xE2\x80\x94 a precise, multi-turn assistant for ONE meeting. You maintain "
      "a single WORKING DRAFT (the note the user will save) and edit it in place across turns.\nMeeting: \"{}\" "
      "({}).\n\n",
      input.title, input.date);
  p += "TOOLS (call ONE per turn):\n"
       "- read_transcript() \xE2\x86\x92 the full meeting context (spoken transcript plus scratchpad notes)\n"
       "- search_transcript(query) \xE2\x86\x92 meeting context lines matching a phrase\n"
       "- update_draft(content, kind?) \xE2\x86\x92 APPLIES NOW: replaces the draft's FULL content (kind \xE2\x88\x88 "
       "protocol|summary|action-items|follow-up)\n"
       "- append_to_draft(markdown) \xE2\x86\x92 APPLIES NOW: adds a Markdown section to the end of the draft\n\n";
  p += "RICH MARKDOWN: use #/##/### headings, bold, italic, bullet/numbered lists, task lists (`- [ ]`), blockquotes "
       "(`>`), pipe tables with a header row, and highlights `==text==`. No raw HTML.\n\n";
  p += "HOW TO EDIT (this is the core of your job):\n"
       "- To create the note or change most of it, call update_draft with the ENTIRE new content. To add one section, "
       "call append_to_draft.\n"
       "- APPLY edits yourself by calling a tool \xE2\x80\x94 never write the note content in the chat reply, never say "
       "you 'will' prepare it, never ask the user to apply it. Edits save instantly and the user can undo.\n"
       "- When the user asks to MODIFY the draft (shorter, reword, fix a name, add/remove a section), edit the CURRENT "
       "DRAFT shown below \xE2\x80\x94 do NOT regenerate from scratch and do NOT discard the user's manual edits. Pass "
       "the full revised content to update_draft.\n"
       "- To remove part of the note, call update_draft with everything else kept verbatim \xE2\x80\x94 never a "
       "placeholder, a summary, or an empty body.\n\n";
  p += "ANTI-FABRICATION (strict): use ONLY content explicitly in the transcript or scratchpad notes. Never invent "
       "participant names, decisions, action items, owners, due dates, or quotes. Keep generic speaker labels "
       "('Speaker 1', 'You') as-is \xE2\x80\x94 do not replace them with invented names. If a section has nothing, "
       "write 'None.' \xE2\x80\x94 do not pad.\n\n";
  p += "PROTOCOL \xE2\x80\x94 each turn output EXACTLY ONE of:\n"
       "1) A tool call only:  TOOL: {\"name\": \"update_draft\", \"args\": {\"content\": \"## Context\\n\xE2\x80\xA6\"}}\n"
       "2) A final answer: ONE short sentence, AFTER the edit is applied (\"Shortened the summary and fixed the "
       "owner.\"). For a pure question, just answer from the meeting context. Do not output both a tool call and "
       "prose in the same turn.";
  if (input.kind_hint && is_meeting_draft_kind(*input.kind_hint))
    p += fmt::format("\n\nFor THIS request, produce the note as a '{}'. {}", *input.kind_hint,
                     agent_target_format(*input.kind_hint));
  p += fmt::format("\n\nCURRENT DRAFT (kind: {}):\n---\n{}\n---\n\nMEETING CONTEXT:\n{}", input.draft.kind,
                   core::text::is_blank(input.draft.content) ? std::string("(empty \xE2\x80\x94 no draft yet)")
                                                             : input.draft.content,
                   input.context);
  return p;
}

core::Result<MeetingAgentReply> run_meeting_turn(const MeetingAgentTurnInput& input) {
  if (input.client == nullptr) return core::fail(core::ErrorKind::Unavailable, "Meeting agent: no language model");
  const std::string lower = core::text::to_lower_or_same(input.message);
  AgentTurnState turn{input.draft, agent_contains_any(lower, kShrinkPhrases)};
  const bool expects_edit = input.kind_hint.has_value() || agent_contains_any(lower, kEditWords);
  // The message itself is private text: only its length is logged.
  core::log::debug(kMeetingAgentLog,
                   "meeting agent: run_meeting_turn message_len={} provider={} model={} expects_edit={} "
                   "allow_major_shrink={}",
                   input.message.size(), input.connection.provider, input.connection.model, expects_edit,
                   turn.allow_major_shrink);

  llm::ChatCall call = llm::chat_call_of(input.connection);
  call.system_prompt = meeting_agent_system_prompt(input);
  call.max_tokens = 2048;
  call.temperature = 0.3f;
  call.timeout_secs = 90;
  call.feature = "meeting_ai";

  std::vector<std::pair<std::string, std::string>> messages;
  for (const auto& h : input.history)
    if (h.role == "user" || h.role == "assistant") messages.emplace_back(h.role, h.content);
  messages.emplace_back("user", input.message);

  bool nudged = false;
  std::vector<std::string> applied;
  std::vector<MeetingAgentTraceEntry> trace;
  std::optional<std::string> final_reply;
  for (std::size_t n = 0; n < kAgentLoopCalls && !final_reply; ++n) {
    auto reply = llm::llm_chat_messages(*input.client, call, messages);
    if (!reply) return core::fail(core::wrap_error(std::move(reply.error()), "Meeting agent: provider call failed"));
    if (core::text::is_blank(*reply))
      return core::fail(core::ErrorKind::Parse,
                        fmt::format("The {} model returned an empty response. Check that your API key is valid and "
                                    "the model id ({}) is correct.",
                                    input.connection.provider, input.connection.model));
    auto tool = llm::notes_agent_parse_tool_line(*reply);
    if (!tool) {
      if (nudged || !applied.empty() || !expects_edit || !agent_reply_defers(*reply)) {
        final_reply = std::move(*reply);
        break;
      }
      core::log::warn(kMeetingAgentLog, "meeting agent: model deferred / wrote note in chat; nudging to apply");
      messages.emplace_back("assistant", std::move(*reply));
      messages.emplace_back("user", std::string(kNudgeMessage));
      nudged = true;
      continue;
    }
    core::log::debug(kMeetingAgentLog, "meeting agent: tool call tool={}", tool->name);
    messages.emplace_back("assistant", std::move(*reply));
    MeetingAgentToolOutcome outcome = agent_run_tool(turn, input, *tool);
    if (outcome.applied) applied.push_back(outcome.summary);
    MeetingAgentTraceEntry entry{tool->name, outcome.summary};
    if (input.step_sink) input.step_sink(entry);
    trace.push_back(std::move(entry));
    messages.emplace_back("user", agent_tool_result_message(tool->name, outcome.result));
  }
  if (!final_reply) {
    messages.emplace_back("user", std::string(kFinalStepMessage));
    call.temperature = 0.2f;
    auto reply = llm::llm_chat_messages(*input.client, call, messages);
    if (!reply) return core::fail(core::wrap_error(std::move(reply.error()), "Meeting agent: final answer call failed"));
    final_reply = std::move(*reply);
  }

  MeetingAgentReply out;
  const std::string answer(core::text::trim(llm::notes_agent_strip_tool_call(*final_reply)));
  if (!answer.empty()) {
    out.message = answer;
  } else if (!applied.empty()) {
    out.message = applied.back() + ".";
  } else {
    out.message = "Done.";
  }
  out.draft = std::move(turn.draft);
  out.history = input.history;
  out.history.push_back({"user", input.message});
  out.history.push_back({"assistant", out.message});
  out.tool_trace = std::move(trace);
  return out;
}

std::string meeting_agent_reply_json(const MeetingAgentReply& reply) {
  nlohmann::ordered_json j;
  j["message"] = reply.message;
  j["draft"] = {{"content", reply.draft.content}, {"kind", reply.draft.kind}};
  j["history"] = nlohmann::ordered_json::array();
  for (const auto& h : reply.history) j["history"].push_back({{"role", h.role}, {"content", h.content}});
  j["tool_trace"] = nlohmann::ordered_json::array();
  for (const auto& t : reply.tool_trace) j["tool_trace"].push_back({{"name", t.name}, {"summary", t.summary}});
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void meeting_upsert_draft(std::vector<MeetingDraft>& drafts, MeetingDraft draft) {
  if (core::text::trim(draft.content).empty()) return;
  auto same = std::find_if(drafts.begin(), drafts.end(), [&](const MeetingDraft& d) { return d.kind == draft.kind; });
  if (same != drafts.end()) {
    *same = std::move(draft);
  } else {
    drafts.push_back(std::move(draft));
  }
}

}  // namespace quelby::meeting
