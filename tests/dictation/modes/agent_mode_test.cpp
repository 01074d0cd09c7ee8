// Agent mode on the simulated desktop: spoken request, the fake model asking
// for note tools, the answer typed into the focused field, the conversation
// kept and stored.
#include "dictation/modes/agent_mode.h"

#include <nlohmann/json.hpp>

#include "dictation/hotkeys/hotkey_actions.h"
#include "dictation/modes/command_desktop.h"
#include "account/cloud_secret.h"
#include "notes/notes_state.h"
#include "notes/search/live_queries.h"
#include "notes/store/agent_conversations.h"
#include "notes/store/note_ops.h"
#include "notes/store/notes_store.h"
#include "support/log_capture.h"
#include "support/whisper_test_models.h"

namespace quelby::dictation {
namespace {

// Drives whole agent sessions from the microphone to the typed answer, with the model and the
// cloud replaced by local fakes. Settings, transcript and stubs are set first, then `ask_agent`
// runs one session to its end, and the test reads the events, the pill labels and the requests the
// fake model received.
class AgentModeTest : public test_command::CommandDesktop {
protected:
  // Starts the agent as the command does, speaks a moment, stops it, and
  // waits for the session's end.
  void ask_agent() {
    // Events pile up over a test that asks more than once, so the wait is relative: a session adds
    // two "agent-mode" events. Without this the loop below could accept the final label of the
    // previous session. A failed ASSERT in here leaves only this helper, and the calling test goes
    // on.
    const auto before = payloads_of("agent-mode").size();
    ASSERT_TRUE(start_agent_capture(h()));
    // Waits for the amount of audio and not for a time, so the stop finds a full enough capture on
    // slow machines too.
    ASSERT_TRUE(test::eventually([&] { return buffered() >= 24000; }));
    stop_agent_recording(h());
    ASSERT_TRUE(test::eventually([&] { return payloads_of("agent-mode").size() >= before + 2; }));
    ASSERT_TRUE(test::eventually([&] {
      // Idle mode alone is not the end, so the newest label must also be one of the closing ones.
      // A new closing label has to be added to this list, or the wait runs out.
      const auto labels = pill_labels();
      return current_capture_mode(h()) == CaptureMode::Idle && !labels.empty() &&
             (labels.back() == "Response ready" || labels.back() == "Copied" || labels.back() == "Agent failed" ||
              labels.back() == "AI not configured" || labels.back() == "Transcription failed" ||
              labels.back() == "No speech detected" || labels.back() == "Keep holding the shortcut while you speak");
    }));
  }
  // The user's request as the model got it in its latest call.
  std::string request_text() {
    // Takes the last message of the newest call. After a tool has run that is no longer the user's
    // sentence, so use it for sessions the model answers at once; with no call yet it gives an
    // empty string.
    const auto bodies = fake.request_bodies();
    if (bodies.empty()) return "";
    return bodies.back()["messages"].back().value("content", "");
  }
  // Replaces the capture devices with a single default one that delivers only silence. It has to
  // run before `ask_agent`, which opens the microphone.
  void silent_microphone() {
    host::AudioDevice mic;
    mic.id = mic.name = "Quiet Mic";
    mic.is_default = true;
    mic.config = {1, 16000, host::SampleFormat::F32};
    mic.block_frames = 160;
    mic.signal = host::AudioSignal::silence();
    host::AudioSystemOptions o;
    o.capture_devices = {mic};
    o.pace = 4.0;
    audio->devices = std::make_shared<host::AudioSystem>(std::move(o));
  }
  // Creates the four files whose presence counts as a downloaded model. Their content is a dummy,
  // which is enough because the tests stub the transcription itself.
  void parakeet_model_present() {
    const auto model_dir = home.app_dir() / "models" / "parakeet" / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8";
    std::filesystem::create_directories(model_dir);
    for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}) {
      std::ofstream(model_dir / f) << "x";
    }
  }

  test::WhisperModelsHome home;  // the Parakeet models folder
};

// The limit traced: replies one to three each hold a tool call and each creates a note, giving
// three notes. The fourth reply asks for the tool again, but it is taken as the answer and its
// call is not run, so the model is asked four times in all.
TEST_F(AgentModeTest, ToolsRunAtMostThreeTimesAndTheFourthReplyIsTheAnswer) {
  // The editor must be open and in front before the agent is asked, since the answer is typed into
  // the focused field.
  const auto editor = open("notepad.exe", "Notepad");
  ASSERT_NE(editor, 0u);
  // The call stands after a sentence of prose, so it has to be found inside the reply and not only
  // when the reply is pure JSON.
  const std::string tool = R"(Let me do that. {"tool":"create_note","args":{"title":"Groceries","content":"milk"}})";
  fake.script_replies({tool, tool, tool, tool + " **Done**"});
  ask_agent();

  EXPECT_EQ(payloads_of("agent-tool-call").size(), 3u);
  EXPECT_EQ(notes::notes_list_live_notes(notes::notes_file()).size(), 3u);
  ASSERT_EQ(fake.request_bodies().size(), 4u);
  const auto answers = payloads_of("agent-response");
  ASSERT_EQ(answers.size(), 1u);
  // The event keeps the Markdown for display, while the editor gets the same answer without the
  // asterisks.
  EXPECT_NE(answers[0].find("**Done**"), std::string::npos);
  // Typed as plain text into the field in front.
  EXPECT_NE(desktop->window_text(editor).find("Done"), std::string::npos);
  EXPECT_EQ(desktop->window_text(editor).find("**"), std::string::npos);

  const auto history = dictation->agent_history.get();
  // Only the request and the final answer are kept; the three tool rounds between them leave no
  // trace in the conversation.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]->role, "user");
  EXPECT_EQ(history[1]->role, "assistant");
  const auto stored = notes::agent_conversations_read();
  ASSERT_EQ(stored.size(), 1u);
  // The stored conversation carries the id held in the state, which ties the file's entry to the
  // one in memory.
  EXPECT_EQ(stored[0].id, dictation->agent_conversation_id.get());
  EXPECT_EQ(stored[0].messages.size(), 2u);
  EXPECT_EQ(payloads_of("agent-conversations-updated").size(), 1u);
}

// The model call is logged with the key as "set" or "EMPTY", never its value.
// A provider that needs no key (custom) is the one road to an empty key.
TEST_F(AgentModeTest, TheModelCallIsLoggedWithoutTheKey) {
  fake.set_reply("Sure.");
  // The second key is a blank and a tab: a key of nothing but whitespace must be shown as "EMPTY",
  // as if none were set.
  const struct {
    const char* provider;
    std::string key;
    const char* shown;
  } cases[] = {{"openai", "sk-agent-key-9f3a2c", "set"}, {"custom", " \t", "EMPTY"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    settings->value.llm_provider = c.provider;
    settings->value.llm_api_key = c.key;
    // A fresh capture for each row, so that the count of one below refers to this session alone.
    test::LogCapture log;
    ask_agent();
    // The base URL is whatever the log's own URL redaction makes of it.
    const std::string head = "[Quelby] Agent LLM: provider='" + std::string(c.provider) +
                             "', model='gpt-4o-mini', base_url='";
    ASSERT_TRUE(log.wait_count(head, 1)) << log.text();
    const std::string text = log.text();
    // Cuts out the one log line from its head to the line feed, so the check on its ending cannot
    // be met by a later line.
    const auto at = text.find(head);
    const std::string line = text.substr(at, text.find('\n', at) - at);
    // The word has to end the line, so nothing of the key can follow it.
    EXPECT_TRUE(line.ends_with("', api_key=" + std::string(c.shown))) << line;
    EXPECT_EQ(log.count("sk-agent-key-9f3a2c"), 0u);
  }
}

// The turn is added to the history and the store only once an answer has arrived. A request that
// fails must not stay behind as a user message without a reply, which would go to the model with
// the next call.
TEST_F(AgentModeTest, AModelFailureLeavesTheConversationAsItWas) {
  fake.http().respond("POST", "/v1/chat/completions", 500, R"({"error":{"message":"overloaded"}})");
  ask_agent();
  EXPECT_TRUE(dictation->agent_history.get().empty());
  EXPECT_TRUE(notes::agent_conversations_read().empty());
  const auto errors = payloads_of("transcription-error");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("The agent could not respond: "), std::string::npos);
  EXPECT_EQ(pill_labels().back(), "Agent failed");
}

// The agent's engine: Parakeet falls back to Whisper when its model is
// missing or it fails; its CPU fall-back is reported.
TEST_F(AgentModeTest, ParakeetFallsBackToWhisperWhenItsModelIsMissingOrItFails) {
  std::atomic<int> whisper_runs{0};
  // Stands for Whisper here. The two engines return different sentences, so the request the model
  // receives shows which one was used.
  services->cuda_server_transcribe = [&](const stt_local::DecodeOptions&, std::span<const float>,
                                         const std::optional<std::string>&) {
    ++whisper_runs;
    return std::optional<std::string>("whisper heard this");
  };
  std::atomic<bool> parakeet_fails{false};
  std::atomic<int> parakeet_runs{0};
  services->parakeet_transcribe = [&](const std::string&, const std::string&, const std::string&, int,
                                      const std::optional<std::string>&) -> core::Result<ParakeetAnswer> {
    ++parakeet_runs;
    if (parakeet_fails) return core::fail(core::ErrorKind::Io, "sidecar crashed");
    // The `true` reports that the engine fell back to the CPU, and it is what leads to the one
    // "stt-gpu-fallback" event expected below.
    return ParakeetAnswer{"parakeet heard this", true};
  };
  settings->value.agent_transcription_provider = "parakeet";
  fake.set_reply("Sure.");
  test::LogCapture log;

  // With no model files present Parakeet must not even be tried, hence its count of zero.
  ask_agent();  // no model yet
  EXPECT_EQ(request_text(), "whisper heard this");
  EXPECT_EQ(log.count("[Quelby] Agent: Parakeet model not downloaded, falling back to Whisper"), 1u);
  EXPECT_EQ(parakeet_runs.load(), 0);

  parakeet_model_present();
  ask_agent();
  EXPECT_EQ(request_text(), "parakeet heard this");
  EXPECT_EQ(payloads_of("stt-gpu-fallback").size(), 1u);
  // Still one, from the first session: when Parakeet succeeds, Whisper is not run beside it.
  EXPECT_EQ(whisper_runs.load(), 1);

  // Now the model is there but the engine fails in mid-run. The same audio goes to Whisper, and
  // the reason appears in the log only.
  parakeet_fails = true;
  ask_agent();
  EXPECT_EQ(request_text(), "whisper heard this");
  EXPECT_EQ(log.count("[Quelby] Agent: Parakeet failed, falling back to Whisper: sidecar crashed"), 1u);
  EXPECT_EQ(whisper_runs.load(), 2);
  // All three sessions end with an answer and without an error event, so falling back is not shown
  // to the user as a failure.
  EXPECT_EQ(payloads_of("agent-response").size(), 3u);
  EXPECT_TRUE(payloads_of("transcription-error").empty());
}

// Cloud recognition only when switched on; an expired session is reported
// at once, without a refresh or a second request.
TEST_F(AgentModeTest, CloudOnlyWhenSwitchedOnAndAnExpiredSessionIsNotRetried) {
  settings->value.agent_transcription_provider = "cloud";
  settings->value.cloud_user_email = "ada@example.com";
  // The token has to be in the keyring under the same address as in the settings, so that the
  // second session gets as far as the upload and is turned down by the server.
  ASSERT_TRUE(keyring->set(account::kCloudKeyringService, "ada@example.com", "device-token").has_value());
  cloud.respond("POST", "/api/stt/transcribe", 401, R"({"error":"session_expired"})");
  fake.set_reply("Sure.");
  // Counts the upload requests seen so far; each comparison adds 0 or 1.
  const auto uploads = [&] {
    std::size_t n = 0;
    for (const auto& r : cloud.requests()) n += r.path == "/api/stt/transcribe";
    return n;
  };

  // The provider is still "cloud", but the switch decides: nothing is uploaded and the local
  // engine supplies the transcript.
  settings->value.cloud_stt_enabled = false;
  ask_agent();
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(request_text(), transcript);

  settings->value.cloud_stt_enabled = true;
  // Taken before the failing session, to show afterwards that the model was not called without a
  // transcript.
  const auto calls_before = fake.request_bodies().size();
  ask_agent();
  // Exactly one: a refresh followed by a second try would make it two.
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(payloads_of("cloud-session-expired").size(), 1u);
  const auto errors = payloads_of("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  // The payload is a JSON string with quotes and escapes, so it is parsed before the sentence is
  // compared.
  EXPECT_EQ(nlohmann::json::parse(errors[0]).get<std::string>(),
            "Transcription error: cloud_session_expired: Could not refresh your Cloud STT session. Open Settings → "
            "Account and sign in again.");
  EXPECT_EQ(pill_labels().back(), "Transcription failed");
  EXPECT_EQ(fake.request_bodies().size(), calls_before);
  EXPECT_EQ(dictation->agent_history.get().size(), 2u);  // only the first turn
}

// A quiet capture the voice-activity monitor heard nothing in ends with the
// pill alone, in the words of the hotkey mode.
TEST_F(AgentModeTest, AQuietCaptureEndsWithThePillAlone) {
  silent_microphone();
  std::atomic<int> engine_runs{0};
  // The stub would return a sentence if it were called, so a run of the engine shows up both in
  // the count and as a request to the model.
  services->cuda_server_transcribe = [&](const stt_local::DecodeOptions&, std::span<const float>,
                                         const std::optional<std::string>&) {
    ++engine_runs;
    return std::optional<std::string>("never");
  };
  // Same silence, different advice: in toggle mode the user is told that nothing was heard, in
  // hold mode to keep the key down while speaking.
  for (const auto& [mode, label] : {std::pair<std::string, std::string>{"toggle", "No speech detected"},
                                    {"hold", "Keep holding the shortcut while you speak"}}) {
    SCOPED_TRACE(mode);
    settings->value.hotkey_mode = mode;
    ask_agent();
    EXPECT_EQ(pill_labels().back(), label);
  }
  // The session ends before recognition, so neither the engine nor the model is called and no
  // error event is sent.
  EXPECT_EQ(engine_runs.load(), 0);
  EXPECT_TRUE(payloads_of("transcription-error").empty());
  EXPECT_TRUE(fake.request_bodies().empty());
}

// The notes most relevant to the request go with the first call only.
TEST_F(AgentModeTest, RelatedNotesGoWithTheFirstCallOnly) {
  h().manage(std::make_shared<notes::NotesState>());
  const auto file = notes::notes_file();
  // The opening words with their blanks take 16 characters, so a cut at 300 leaves room for
  // exactly 284 of the 400 x's. That is where the 284 and 285 below come from.
  ASSERT_TRUE(notes::notes_create_note(file, "default", "Groceries", "milk bread eggs " + std::string(400, 'x'),
                                       notes::NoteSource::Manual, {}));
  // Shares no word with the request and so must not be offered as context.
  ASSERT_TRUE(notes::notes_create_note(file, "default", "Budget", "q3 numbers", notes::NoteSource::Manual, {}));
  transcript = "what is on my groceries list";
  // The first reply asks for a tool, which forces a second call; without it there would be nothing
  // to compare the first call with.
  fake.script_replies({R"({"tool":"list_folders","args":{}})", "Milk, bread and eggs."});
  ask_agent();

  const auto bodies = fake.request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The notes travel in the first message of the call, not in the user's own message.
  const std::string first = bodies[0]["messages"][0].value("content", "");
  const auto at = first.find("Relevant notes for context:\n[1] Groceries: milk bread eggs ");
  ASSERT_NE(at, std::string::npos) << first;
  EXPECT_EQ(first.find("Budget"), std::string::npos);
  // Cut to its first 300 characters.
  EXPECT_NE(first.find(std::string(284, 'x')), std::string::npos);
  EXPECT_EQ(first.find(std::string(285, 'x')), std::string::npos);
  EXPECT_EQ(bodies[1]["messages"][0].value("content", "").find("Relevant notes"), std::string::npos);
}

TEST(AgentNotesContext, NumberedTitlesAndCutContentJoinedByABlankLine) {
  notes::Note a;
  a.title = "A";
  // The "é" is the 300th character but takes bytes 300 and 301. A cut counted in bytes would split
  // it and leave broken UTF-8; counted in characters it stays whole and only "tail" goes.
  a.content = std::string(299, 'a') + "\xC3\xA9" + "tail";
  notes::Note b;
  b.title = "B";
  b.content = "short";
  EXPECT_EQ(agent_notes_context({a, b}), "[1] A: " + std::string(299, 'a') + "\xC3\xA9" + "\n\n[2] B: short");
  // No notes gives no context at all, not an empty heading.
  EXPECT_EQ(agent_notes_context({}), std::nullopt);
}

// Sixty characters fit as they are; from 61 on, the first sixty are kept and an ellipsis is added,
// so a cut title is 61 characters long.
TEST(AgentConversationTitle, SixtyCharactersStandLongerOnesAreCut) {
  const std::string sixty(60, 'a');
  EXPECT_EQ(agent_conversation_title(sixty), sixty);
  EXPECT_EQ(agent_conversation_title(sixty + "b"), sixty + "\xE2\x80\xA6");
  // Fifty-nine letters and an "é" make sixty characters in 61 bytes. The "é" is kept whole, and
  // the two z's give way to the ellipsis.
  EXPECT_EQ(agent_conversation_title(std::string(59, 'a') + "\xC3\xA9" + "zz"), std::string(59, 'a') + "\xC3\xA9\xE2\x80\xA6");
}

}  // namespace
}  // namespace quelby::dictation
