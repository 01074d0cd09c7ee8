// The meeting-AI commands through the bridge against the fake language
// model: the streamed jobs and their failure reports, the cloud session
// renewal, drafts, the transcript summary, the speaker tidy-up, the meeting
// agent and the speaker assignment and merge commands, on real meeting.json
// and notes.json files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <limits>
#include <thread>

#include "account/cloud_secret.h"
#include "commands/dispatch.h"
#include "core/http.h"
#include "core/thread_group.h"
#include "fakes/llm_fake.h"
#include "host/keyring.h"
#include "llm/cloud_session.h"
#include "llm/llm_services.h"
#include "meeting/ai/meeting_ai_jobs.h"
#include "meeting/meeting_commands.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "meeting/session/meeting_ai_runtime.h"
#include "meeting/session/meeting_llm_shell.h"
#include "notes/store/note_ops.h"
#include "notes/store/notes_store.h"
#include "settings/settings_state.h"
#include "support/bridge_client.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

using namespace std::chrono_literals;

// Long enough by itself to pass the check for 30 words and 200 characters, so a meeting holding it
// reaches the model.
const std::string kTalk =
    "we agreed to move the launch to march because the vendor needs more time and marketing wants a "
    "clean run of the campaign with the new pricing page and the partner webinar series that starts in "
    "spring so everyone can prepare well";

// Each test runs commands through the bridge and then reads the emitted events, the stored meeting
// and the requests that reached the fake model. Jobs answer through events after the command has
// returned, so their results are polled for.
class MeetingAiShell : public test_support::MeetingLlmShell {
protected:
  void SetUp() override {
    settings->value.llm_provider = "openai";
    settings->value.llm_api_key = "sk-test";
    settings->value.meeting_language = "auto";
    // Tests that count stream events rely on this reply arriving as one delta, between the empty
    // announcement and the empty final event.
    llm.set_reply("The answer.", 1 << 20);
    start_meeting_shell();
    // Comes last because the bridge is built on the handle of the started shell.
    bridge.emplace(h());
  }

  // An empty list is replaced by two default segments, so a meeting without segments can't be made
  // here; a test that needs one clears them and saves again. The save is checked with EXPECT
  // because ASSERT can't be used in a function that returns a value.
  Meeting saved(std::vector<TranscriptSegment> segments = {}) {
    Meeting m;
    m.id = new_meeting_id();
    m.title = "Planning";
    m.started_at = "2027-01-15T08:00:00Z";
    m.segments = std::move(segments);
    if (m.segments.empty()) m.segments = {segment("speaker_0", kTalk), segment("speaker_1", "fine by me")};
    EXPECT_TRUE(meetings().save(m));
    return m;
  }
  // The start time is left at its default, so these lines show as [0] in a prompt.
  static TranscriptSegment segment(std::string speaker, std::string text, std::string channel = "system") {
    TranscriptSegment s;
    s.speaker = std::move(speaker);
    s.text = std::move(text);
    s.channel = std::move(channel);
    return s;
  }
  // The load result is dereferenced unchecked: the meeting must have been saved before.
  Meeting stored(const std::string& id) { return *meetings().load(id); }
  Json invoke(const std::string& command, const Json& args) { return bridge->invoke(command, args); }
  // Copies the payloads of one event name in the order they were emitted, for all meetings since
  // the last clear().
  std::vector<Json> payloads(std::string_view name) {
    std::vector<Json> out;
    for (auto& [n, p] : events())
      if (n == name) out.push_back(p);
    return out;
  }
  // The stream events of the meeting once its answer has ended.
  std::vector<Json> finished_stream(const std::string& id) {
    // The list is rebuilt from all events on each poll. It ends when the newest event of the
    // meeting is final, so a test that asks twice about the same meeting must call clear() in
    // between, or the first answer's final event ends the wait at once.
    std::vector<Json> out;
    EXPECT_TRUE(test::eventually([&] {
      // Without this each poll would add the same events again.
      out.clear();
      for (auto& p : payloads("meeting-ai-stream"))
        if (p["meeting_id"] == id) out.push_back(p);
      return !out.empty() && out.back()["is_final"] == true;
    }));
    return out;
  }
  // The first message holds the system prompt; the tests read the user's part from messages[1].
  std::string system_prompt_of(const Json& body) { return body["messages"][0]["content"].get<std::string>(); }

  // Optional because the bridge can only be built in SetUp, after the shell has started.
  std::optional<test::BridgeClient> bridge;
};

TEST_F(MeetingAiShell, AProtocolStreamsThreeEventsWithTheConversationIdAndCountsOneUse) {
  Meeting m = saved();
  // Only 8 bytes long, so no date can be cut from it and the prompt reads "held on ." further
  // down.
  m.started_at = "2027-1-5";
  m.meeting_language = "de";
  ASSERT_TRUE(meetings().save(m));
  // The command only starts the job and returns null; the answer comes as events.
  EXPECT_EQ(invoke("meeting_generate_protocol", Json{{"meetingId", m.id}}), Json({{"ok", nullptr}}));
  const auto stream = finished_stream(m.id);
  const Meeting after = stored(m.id);
  // The meeting had no conversation id before. The job makes one and stores it, and the events
  // carry the same id.
  ASSERT_TRUE(after.ai_conversation_id);
  ASSERT_EQ(stream.size(), 3u);
  // An empty announcement, the text, and an empty final event that closes the answer.
  const std::vector<std::pair<std::string, bool>> expected = {{"", false}, {"The answer.", false}, {"", true}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stream[i]["conversation_id"], *after.ai_conversation_id);
    EXPECT_EQ(stream[i]["text_delta"], expected[i].first);
    EXPECT_EQ(stream[i]["is_final"], expected[i].second);
  }
  // Polled, because the final event alone does not prove that the use has been written to the
  // meeting.
  EXPECT_TRUE(test::eventually([&] { return stored(m.id).cost.llm_credits == 1; }));
  const Json body = llm.request_bodies().back();
  const std::string system = system_prompt_of(body);
  EXPECT_TRUE(system.starts_with("Output language: German. ")) << system;
  EXPECT_NE(system.find("for the meeting titled 'Planning' held on . Use exactly"), std::string::npos);
  EXPECT_TRUE(body["messages"][1]["content"].get<std::string>().starts_with("Meeting context:\n\nMEETING CONTEXT:\n"));
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_FLOAT_EQ(body["temperature"].get<float>(), 0.5f);

  // A second use keeps the conversation id; a counter at its largest stays.
  Meeting full = stored(m.id);
  // One more use would wrap the 32-bit counter from 4294967295 to 0; it has to stay where it is.
  full.cost.llm_credits = std::numeric_limits<std::uint32_t>::max();
  ASSERT_TRUE(meetings().save(full));
  clear();
  // The question goes to the model with its spaces untouched, while the meeting text moves into
  // the system prompt.
  invoke("meeting_ask_ai", Json{{"meetingId", m.id}, {"prompt", "  who decided?  "}});
  const auto asked = finished_stream(m.id);
  EXPECT_EQ(asked.front()["conversation_id"], *after.ai_conversation_id);
  EXPECT_EQ(stored(m.id).cost.llm_credits, std::numeric_limits<std::uint32_t>::max());
  const Json ask = llm.request_bodies().back();
  EXPECT_EQ(ask["messages"][1]["content"], "  who decided?  ");
  // The heading appears twice: once from the system prompt and once as the first line of the
  // meeting text itself.
  EXPECT_NE(system_prompt_of(ask).find("\n\nMEETING CONTEXT:\nMEETING CONTEXT:\nTitle: Planning\n"), std::string::npos);
}

TEST_F(MeetingAiShell, FailuresEndTheAnswerWithTwoMessagesAndAnEmptyConversationId) {
  struct Case {
    std::string command;
    // A function rather than an id, so that each meeting is made only when its case runs.
    std::function<std::string()> meeting;  // the id to ask about
    std::string error;
  };
  // The counts in the second case include the line's label: "[0] Speaker 1: too short" has 5 words
  // and 15 + 9 = 24 characters. The newline at the end, the header and the roster are not counted.
  const std::vector<Case> cases = {
      {"meeting_summarize", [] { return std::string("01ARZ3NDEKTSV4RRFFQ69G5FAV"); },
       "Error: Meeting '01ARZ3NDEKTSV4RRFFQ69G5FAV' not found"},
      {"meeting_action_items", [&] { return saved({segment("speaker_0", "too short")}).id; },
       "Error: Not enough meeting context was captured to generate a meaningful summary (5 words, 24 characters)."},
      {"meeting_follow_up_email",
       [&] {
         // saved() would fill an empty list with its default segments, so they are removed in a
         // second save.
         Meeting m = saved();
         m.segments.clear();
         EXPECT_TRUE(meetings().save(m));
         return m.id;
       },
       "Error: Meeting transcript is empty \xE2\x80\x94 process the recording first"},
  };
  for (const auto& c : cases) {
    const std::string id = c.meeting();
    EXPECT_EQ(invoke(c.command, Json{{"meetingId", id}}), Json({{"ok", nullptr}}));
    const auto stream = finished_stream(id);
    // There is no announcement here: the error is found before a conversation starts, which is
    // also why the id is empty in both messages. The command itself still answers with ok.
    ASSERT_EQ(stream.size(), 2u) << c.command;
    EXPECT_TRUE(stream[0]["text_delta"].get<std::string>().starts_with(c.error)) << stream[0]["text_delta"];
    EXPECT_EQ(stream[1]["text_delta"], "");
    for (const auto& e : stream) EXPECT_EQ(e["conversation_id"], "") << c.command;
  }
  // All three cases must fail before the model is asked.
  EXPECT_TRUE(llm.requests().empty());

  // An unusable connection: refused before any stream event of the answer.
  settings->value.llm_api_key = "";
  // A new meeting, so the wait below can't be ended by an earlier answer.
  const Meeting m = saved();
  invoke("meeting_summarize", Json{{"meetingId", m.id}});
  const auto stream = finished_stream(m.id);
  ASSERT_EQ(stream.size(), 2u);
  EXPECT_EQ(stream[0]["text_delta"], "Error: Meeting AI requires a OpenAI API key");

  // A failed model call shows one sentence, whatever the provider said.
  settings->value.llm_api_key = "sk-test";
  // The fake now refuses the call with an error body of its own, and none of that text may show in
  // the answer.
  llm.echo_key(test::FakeLlmServer::KeyEcho::ErrorBody);
  // The same meeting already has a final event from the refused attempt, which would end the next
  // wait too early.
  clear();
  invoke("meeting_summarize", Json{{"meetingId", m.id}});
  auto failed = finished_stream(m.id);
  ASSERT_EQ(failed.size(), 3u);  // the announcement, then the two closing messages
  EXPECT_EQ(failed[1]["text_delta"], "Error: Meeting AI LLM call failed");
  EXPECT_EQ(stored(m.id).cost.llm_credits, 0u);

  // A missing argument is the glue's error and starts nothing.
  EXPECT_TRUE(invoke("meeting_ask_ai", Json{{"meetingId", m.id}}).contains("error"));
}

// The quit during an AI call: the model is still working (the fake holds
// its answer for a minute) when the job's thread is stopped by its owner,
// as the exit stops the command threads. The call ends at once, nothing
// says it failed and no use is counted.
TEST_F(MeetingAiShell, AQuitDuringTheModelsAnswerEndsTheCallAtOnce) {
  // Shared, because the fake's handler keeps its own copy of the pointer and may still be polling
  // when this function's locals are gone.
  auto released = std::make_shared<std::atomic<bool>>(false);
  llm.on_request([released] { test::eventually([&] { return released->load(); }, 60s); });
  for (MeetingAiJobKind kind :
       {MeetingAiJobKind::Summary, MeetingAiJobKind::Protocol, MeetingAiJobKind::ActionItems, MeetingAiJobKind::FollowUp}) {
    SCOPED_TRACE(int(kind));
    const Meeting m = saved();
    // The earlier rounds have left requests behind, so only a count above this one shows that this
    // job has reached the model.
    const std::size_t asked = llm.requests().size();
    clear();
    {
      // The inner scope ends the group before the checks, so no job thread is left that could
      // still emit or save.
      core::ThreadGroup group;
      // The thread's stop token is not handed to the job, so the stop must reach the waiting call
      // without it. The meeting id is captured by value.
      group.start("cmd-meeting-ai", [&, kind, id = m.id](std::stop_token) {
        meeting_ai_job_run(kind, id, {}, meeting_ai_runtime(h()));
      });
      // Stopping before the request has arrived would test a job that never got as far as the
      // model.
      ASSERT_TRUE(test::eventually([&] { return llm.requests().size() > asked; }, 30s));
      // The result counts the threads still running after 10 seconds. The fake holds its answer
      // for up to 60, so a job that waits for the answer can't finish in time and would be
      // counted.
      EXPECT_EQ(group.stop_all(10s), 0u) << "the job waited for the model";
    }
    // The announcement may have been sent before the stop, so events are allowed; only an error
    // text is not.
    for (const auto& p : payloads("meeting-ai-stream")) {
      EXPECT_EQ(p["text_delta"].get<std::string>().find("Error"), std::string::npos) << p.dump();
    }
    EXPECT_EQ(stored(m.id).cost.llm_credits, 0u);
  }
  // Lets the handlers that are still holding an answer return now instead of after their full
  // minute.
  released->store(true);
}

TEST_F(MeetingAiShell, AnExpiredCloudSessionIsRenewedOnceAndASecondExpiryDeletesTheSecret) {
  // This setting wins over the "openai" from SetUp, so the stored cloud secret is used and not the
  // API key.
  settings->value.meeting_ai_provider = "cloud";
  settings->value.cloud_user_email = "me@example.com";
  ASSERT_TRUE(secrets->set("me@example.com", "old-token"));
  // The fake refuses every other token, so the call with the old one counts as an expired session.
  llm.require_key("fresh-token");
  const Meeting m = saved();
  // Plays the front end: it waits for the expiry event and then stores a new token. It writes to
  // the keyring directly, so the waiting job has to read the stored secret again to notice the
  // change.
  std::jthread renew([&] {
    ASSERT_TRUE(test::eventually([&] { return !payloads("cloud-session-expired").empty(); }));
    (void)keyring->set(account::kCloudKeyringService, "me@example.com", "fresh-token");
  });
  invoke("meeting_summarize", Json{{"meetingId", m.id}});
  auto stream = finished_stream(m.id);
  // Joined before the checks, so the thread is done with the events before a later clear().
  renew.join();
  // Straight after the announcement comes the answer: the refused first call leaves no trace in
  // the stream.
  EXPECT_EQ(stream[1]["text_delta"], "The answer.");
  // The refused call and its one repeat with the new token.
  EXPECT_EQ(llm.requests().size(), 2u);

  // Expired twice in a row: the secret goes, the user sees the failure.
  ASSERT_TRUE(secrets->set("me@example.com", "old-token"));
  // Now the renewed token is refused as well, which makes the second expiry in a row.
  llm.require_key("third-token");
  // Removes the first expiry event, which would set off the next renewal too early, and the final
  // event of the first answer.
  clear();
  std::jthread renew_again([&] {
    ASSERT_TRUE(test::eventually([&] { return !payloads("cloud-session-expired").empty(); }));
    (void)keyring->set(account::kCloudKeyringService, "me@example.com", "fresh-token");
  });
  invoke("meeting_generate_protocol", Json{{"meetingId", m.id}});
  stream = finished_stream(m.id);
  renew_again.join();
  // Taken from the end because a failure closes with two messages, the error and an empty final
  // one.
  EXPECT_EQ(stream[stream.size() - 2]["text_delta"], "Error: Meeting AI LLM call failed");
  EXPECT_FALSE(secrets->read_fresh("me@example.com"));
  // Two calls from the first part and two from this one: a second expiry does not lead to a third
  // attempt.
  EXPECT_EQ(llm.requests().size(), 4u);

  // The same secret again is no renewal: no second call.
  ASSERT_TRUE(secrets->set("me@example.com", "old-token"));
  MeetingAiRuntime quick = meeting_ai_runtime(h());
  // Nobody renews the token here, so the job would sit out its whole wait; a short one keeps the
  // test quick.
  quick.refresh_wait = 100ms;
  quick.refresh_poll = 10ms;
  // Called directly and not through the bridge: the job runs on this thread and is over when the
  // call returns, so the count needs no polling. Four calls before and one refused call now make
  // five.
  meeting_ai_job_run(MeetingAiJobKind::Summary, m.id, {}, quick);
  EXPECT_EQ(llm.requests().size(), 5u);
}

TEST_F(MeetingAiShell, DraftsAreKeptOnePerKindAndClearingKeepsTheConversation) {
  Meeting m = saved();
  m.ai_conversation_id = "conv";
  m.ai_chat_history = {{"user", "q"}};
  ASSERT_TRUE(meetings().save(m));
  // Saves on the same meeting each time; the order of the calls below decides what is left in the
  // list.
  const auto save = [&](const std::string& content, const std::string& kind) {
    return invoke("meeting_save_draft", Json{{"meetingId", m.id}, {"content", content}, {"kind", kind}});
  };
  EXPECT_EQ(save("S1", "summary"), Json({{"ok", nullptr}}));
  // A blank kind is stored as "protocol".
  save("P1", " ");
  // Replaces S1 in its place, so the summary stays first in the list.
  save("S2", "summary");
  // A kind that isn't blank is taken literally, spaces included, so this becomes a third draft and
  // does not replace the summary.
  save("spaced", " summary ");
  // Blank content becomes the current draft but does not overwrite the kept protocol, so ai_draft
  // holds the spaces while the list still has P1.
  save("   ", "protocol");
  Meeting after = stored(m.id);
  ASSERT_EQ(after.ai_drafts.size(), 3u);
  EXPECT_EQ(after.ai_drafts[0].content, "S2");
  EXPECT_EQ(after.ai_drafts[1].kind, "protocol");
  EXPECT_EQ(after.ai_drafts[1].content, "P1");
  EXPECT_EQ(after.ai_drafts[2].kind, " summary ");
  ASSERT_TRUE(after.ai_draft);
  EXPECT_EQ(after.ai_draft->content, "   ");

  EXPECT_EQ(invoke("meeting_clear_ai", Json{{"meetingId", m.id}}), Json({{"ok", nullptr}}));
  // Clearing a meeting that has nothing left to clear succeeds as well.
  EXPECT_EQ(invoke("meeting_clear_ai", Json{{"meetingId", m.id}}), Json({{"ok", nullptr}}));
  after = stored(m.id);
  EXPECT_TRUE(after.ai_drafts.empty());
  EXPECT_FALSE(after.ai_draft);
  EXPECT_TRUE(after.ai_chat_history.empty());
  // The id outlives the drafts and the chat, so later answers go on under the same conversation.
  EXPECT_EQ(after.ai_conversation_id, "conv");
  EXPECT_EQ(invoke("meeting_clear_ai", Json{{"meetingId", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}}),
            Json({{"error", "Meeting '01ARZ3NDEKTSV4RRFFQ69G5FAV' not found"}}));
}

TEST_F(MeetingAiShell, TheTranscriptSummaryAnswersWithTheText) {
  EXPECT_EQ(invoke("summarize_meeting_transcript", Json{{"transcript", " \n "}}),
            Json({{"error", "No meeting transcript to summarize."}}));
  // This command waits for the model and returns the text as its result, without stream events.
  // The transcript is trimmed before it goes into the prompt.
  EXPECT_EQ(invoke("summarize_meeting_transcript", Json{{"transcript", "  we met  "}}), Json({{"ok", "The answer."}}));
  const Json body = llm.request_bodies().back();
  EXPECT_EQ(body["messages"][1]["content"], "Summarize this meeting transcript:\n\nwe met");
  // The fake now refuses the key from SetUp. The caller gets one fixed sentence, and a missing key
  // gets a different one that asks for a provider.
  llm.require_key("other");
  EXPECT_EQ(invoke("summarize_meeting_transcript", Json{{"transcript", "x"}}),
            Json({{"error", "Failed to apply note AI action"}}));
  settings->value.llm_api_key = "";
  EXPECT_EQ(invoke("summarize_meeting_transcript", Json{{"transcript", "x"}}),
            Json({{"error", "Configure a meeting LLM provider before summarizing."}}));

  // The cloud provider's renewal needs the front end while the command waits.
  settings->value.llm_provider = "cloud";
  settings->value.cloud_user_email = "me@example.com";
  ASSERT_TRUE(secrets->set("me@example.com", "old-token"));
  llm.require_key("fresh-token");
  // Must be running before the invoke, which does not return until the model has answered. The
  // expiry event has to get out while the command is still waiting, or the two would wait for each
  // other.
  std::jthread renew([&] {
    ASSERT_TRUE(test::eventually([&] { return !payloads("cloud-session-expired").empty(); }));
    (void)keyring->set(account::kCloudKeyringService, "me@example.com", "fresh-token");
  });
  EXPECT_EQ(invoke("summarize_meeting_transcript", Json{{"transcript", "x"}}), Json({{"ok", "The answer."}}));
}

TEST_F(MeetingAiShell, TheTidyUpEndsInOneOfItsTwoEvents) {
  // Waits for whichever of the two events comes first for this meeting and returns its name with
  // its payload, so a test can tell a proposal from an error. After a timeout the result is a null
  // Json.
  const auto wait_one = [&](const std::string& id) {
    Json out;
    EXPECT_TRUE(test::eventually([&] {
      for (auto& [n, p] : events())
        if ((n == "meeting-speaker-merge-proposed" || n == "meeting-speaker-merge-error") && p["meeting_id"] == id) {
          out = Json{{"event", n}, {"payload", p}};
          return true;
        }
      return false;
    }));
    return out;
  };
  // "You" and "Others" only: no model call, nothing to merge.
  const Meeting two = saved({segment("You", "hi", "mic"), segment("Others", "hello")});
  invoke("meeting_tidy_speakers_cmd", Json{{"meetingId", two.id}});
  Json got = wait_one(two.id);
  EXPECT_EQ(got["event"], "meeting-speaker-merge-proposed");
  // An empty proposal marked as confident is still sent, so the waiting side gets an end in this
  // case too.
  EXPECT_EQ(got["payload"]["merges"], Json::array());
  EXPECT_EQ(got["payload"]["confident"], true);
  EXPECT_TRUE(llm.requests().empty());

  // The JSON object has to be found between the words around it. The merge from "You" is dropped,
  // and the missing reason is filled with an empty string.
  llm.set_reply("Here you go: {\"merges\": [{\"from\": \"Speaker 3\", \"to\": \"Speaker 1\"}, {\"from\": \"You\", \"to\": "
                "\"Speaker 1\"}], \"confident\": true} done",
                1 << 20);
  // speaker_1 is on the microphone channel but keeps its number: the prompt must call it "Speaker
  // 2" and not "You".
  const Meeting three = saved({segment("speaker_0", kTalk), segment("speaker_1", "x", "mic"), segment("speaker_2", "y")});
  invoke("meeting_tidy_speakers_cmd", Json{{"meetingId", three.id}});
  got = wait_one(three.id);
  EXPECT_EQ(got["event"], "meeting-speaker-merge-proposed");
  EXPECT_EQ(got["payload"]["merges"], Json::parse(R"([{"from": "Speaker 3", "to": "Speaker 1", "reason": ""}])"));
  const Json body = llm.request_bodies().back();
  EXPECT_EQ(body["max_tokens"], 1024);
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("[0] Speaker 2: x\n"), std::string::npos);
  EXPECT_TRUE(test::eventually([&] { return stored(three.id).cost.llm_credits == 1; }));

  llm.set_reply("I cannot tell.", 1 << 20);
  // Two numbered speakers are enough for a model call, unlike "You" and "Others" above.
  const Meeting four = saved({segment("speaker_0", "a"), segment("speaker_1", "b")});
  invoke("meeting_tidy_speakers_cmd", Json{{"meetingId", four.id}});
  got = wait_one(four.id);
  // A reply without a JSON object ends in the error event, which carries the meeting id so that it
  // can be matched.
  EXPECT_EQ(got, (Json{{"event", "meeting-speaker-merge-error"},
                       {"payload", {{"error", "AI did not return a usable merge proposal"}, {"meeting_id", four.id}}}}));
}

TEST_F(MeetingAiShell, TheAgentEditsTheDraftStoresItAndReportsEachStep) {
  Meeting m = saved();
  // A draft of another kind, to show that the agent's new summary is added beside it and does not
  // replace it.
  m.ai_drafts = {{"Old protocol", "protocol"}};
  ASSERT_TRUE(meetings().save(m));
  // One scripted reply per model call: the first asks for a tool, which is run, and the second is
  // plain text, which ends the turn.
  llm.script_replies({"TOOL: {\"name\": \"update_draft\", \"args\": {\"content\": \"## Summary\\n- launch moves\"}}",
                      "Wrote the summary."});
  const Json reply = invoke("meeting_agent_chat", Json{{"meetingId", m.id}, {"message", "  write a summary  "},
                                                      {"kindHint", "summary"}});
  ASSERT_TRUE(reply.contains("ok")) << reply;
  EXPECT_EQ(reply["ok"]["message"], "Wrote the summary.");
  EXPECT_EQ(reply["ok"]["draft"], Json({{"content", "## Summary\n- launch moves"}, {"kind", "summary"}}));
  // The history gets the trimmed message and the closing answer. The tool request is left out and
  // shows up only in tool_trace.
  EXPECT_EQ(reply["ok"]["history"], Json::parse(R"([{"role":"user","content":"write a summary"},
                                                     {"role":"assistant","content":"Wrote the summary."}])"));
  EXPECT_EQ(reply["ok"]["tool_trace"], Json::parse(R"([{"name":"update_draft","summary":"Rewrote the note draft"}])"));
  const auto steps = payloads("meeting-agent-step");
  ASSERT_EQ(steps.size(), 1u);
  // No turnId was given, so the step carries the default turn id.
  EXPECT_EQ(steps[0], Json({{"turn_id", "meeting-agent-turn"}, {"status", "done"}, {"tool", "update_draft"},
                            {"label", "Updating the note"}, {"summary", "Rewrote the note draft"}}));
  const Meeting after = stored(m.id);
  ASSERT_EQ(after.ai_drafts.size(), 2u);
  EXPECT_EQ(after.ai_drafts[1].kind, "summary");
  EXPECT_EQ(after.ai_draft->kind, "summary");
  EXPECT_EQ(after.ai_chat_history.size(), 2u);
  // A turn counts as one use although it took two model calls.
  EXPECT_EQ(after.cost.llm_credits, 1u);

  // A blank hint: the turn works on the current draft; a step with an
  // unknown tool is reported as an error under the given turn id.
  clear();
  // An unknown tool does not end the turn: the step is reported as failed, and the next reply
  // still becomes the answer.
  llm.script_replies({"TOOL: {\"name\": \"shred\", \"args\": {}}", "No."});
  const Json second = invoke("meeting_agent_chat", Json{{"meetingId", m.id}, {"message", "go"}, {"kindHint", " "},
                                                       {"turnId", "t-7"}});
  // The last edit made the summary the current draft, so a blank hint picks it and not the
  // protocol.
  EXPECT_EQ(second["ok"]["draft"]["kind"], "summary");
  // Two messages from the first turn and two from this one: a turn with a failed step is stored
  // like any other.
  EXPECT_EQ(second["ok"]["history"].size(), 4u);
  const auto failed = payloads("meeting-agent-step");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["status"], "error");
  EXPECT_EQ(failed[0]["turn_id"], "t-7");
  EXPECT_EQ(failed[0]["label"], "Working");

  EXPECT_EQ(invoke("meeting_agent_chat", Json{{"meetingId", m.id}, {"message", " \n"}}),
            Json({{"error", "Type a message before sending."}}));
  llm.script_replies({" "});
  EXPECT_TRUE(invoke("meeting_agent_chat", Json{{"meetingId", m.id}, {"message", "hi"}})["error"]
                  .get<std::string>()
                  .starts_with("The openai model returned an empty response."));
  EXPECT_EQ(stored(m.id).ai_chat_history.size(), 4u);  // a failed turn stores nothing
}

TEST_F(MeetingAiShell, AssigningAndMergingSpeakers) {
  // "Alex" is already a speaker here, so naming speaker_0 "Alex" joins two voices under one name.
  Meeting m = saved({segment("speaker_0", "a"), segment("Alex", "b"), segment("speaker_1", "c"),
                     segment("You", "d", "mic")});
  // Makes this the meeting in progress, with its segments held live as well as stored. Commands
  // called without a meetingId act on it.
  meeting->current_meeting_id.set(m.id);
  meeting->meeting_segments.set(m.segments);

  EXPECT_EQ(invoke("assign_meeting_speaker", Json{{"rawLabel", "speaker_0"}, {"friendlyName", "Alex"}}),
            Json({{"ok", nullptr}}));
  Meeting after = stored(m.id);
  // The map keeps the raw label as its key, while the segments take the new name directly.
  EXPECT_EQ(after.speaker_map.at("speaker_0"), "Alex");
  EXPECT_EQ(after.segments[0].speaker, "Alex");
  // This segment already had the name and is locked too: the lock goes by the resulting speaker,
  // not by the label that was renamed. Segments of other speakers get no state.
  EXPECT_EQ(after.segments[1].assignment_state, SpeakerAssignmentState::Locked);
  EXPECT_FALSE(after.segments[2].assignment_state);
  // The stored lines are rebuilt from the segments with the speaker text as stored, so the third
  // reads "speaker_1" and not "Speaker 2".
  EXPECT_EQ(after.transcript_lines, (std::vector<std::string>{"Alex: a", "Alex: b", "speaker_1: c", "You: d"}));
  EXPECT_EQ(meeting->meeting_segments.get()[0].speaker, "Alex");
  EXPECT_EQ(payloads("meeting-segments-updated").back()["meeting_id"], m.id);

  // A blank name would wipe the label: refused, nothing changes.
  EXPECT_EQ(invoke("assign_meeting_speaker", Json{{"rawLabel", "Alex"}, {"friendlyName", "  "}, {"meetingId", m.id}}),
            Json({{"error", "Speaker name must not be empty"}}));
  EXPECT_EQ(stored(m.id).segments[0].speaker, "Alex");

  // Out of range: nothing is emitted; in range: the live segment moves.
  clear();
  // There are four live segments, 0 to 3, so 4 is the first index out of range.
  invoke("reassign_meeting_segment", Json{{"segmentIndex", 4}, {"newSpeaker", "x"}, {"newChannel", "system"}});
  EXPECT_TRUE(payloads("meeting-segments-updated").empty());
  // Only the live copy changes: the stored segment 3 remains "You", and the merge count further
  // down depends on this difference.
  invoke("reassign_meeting_segment", Json{{"segmentIndex", 3}, {"newSpeaker", "speaker_1"}, {"newChannel", "system"}});
  EXPECT_EQ(meeting->meeting_segments.get()[3].channel, "system");

  // Stored and live counts add up for the meeting in progress; the array form works.
  const Json merged = invoke("meeting_merge_speakers",
                             Json{{"meetingId", m.id}, {"merges", Json::array({Json::array({"Speaker 2", "Alex"})})}});
  // Display names are matched back to raw labels: "Speaker 2" finds speaker_1, once among the
  // stored segments and at 2 and 3 among the live ones, so 1 + 2 = 3.
  EXPECT_EQ(merged, Json({{"ok", 3}}));  // the stored speaker_1 and the two live ones
  EXPECT_EQ(stored(m.id).segments[2].speaker, "Alex");
  // Neither pair changes anything. "You" is not merged away although the stored segment 3 still
  // has it, and " Alex " trimmed is the target itself.
  EXPECT_EQ(invoke("meeting_merge_speakers",
                   Json{{"meetingId", m.id}, {"merges", Json::array({Json{{"from", "You"}, {"to", "Alex"}},
                                                                     Json{{"from", " Alex "}, {"to", "Alex"}}})}}),
            Json({{"ok", 0}}));
  // A pair in array form needs both names; with one the arguments are rejected.
  EXPECT_TRUE(invoke("meeting_merge_speakers", Json{{"meetingId", m.id}, {"merges", Json::array({Json::array({"a"})})}})
                  .contains("error"));
  EXPECT_EQ(invoke("meeting_merge_speakers",
                   Json{{"meetingId", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}, {"merges", Json::array({Json::array({"a", "b"})})}}),
            Json({{"error", "Meeting not found"}}));
}

}  // namespace
}  // namespace quelby::meeting
