// Editing text that already stands in another application, on the
// simulated desktop: the one replacement road with its target check, the
// two undo operations, and AI-instruction mode from a spoken instruction
// (a microphone playing real speech, a stand-in recogniser) through the
// fixed edits or the fake language model to the edited field.
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>

#include "account/account_services.h"
#include "audio/audio_state.h"
#include "commands/dispatch.h"
#include "dictation/capture/capture_start.h"
#include "dictation/capture/target_app.h"
#include "dictation/dictation_commands.h"
#include "dictation/dictation_desktop.h"
#include "dictation/forwarding_injector.h"
#include "dictation/hotkeys/hotkey_actions.h"
#include "dictation/modes/in_place_edit.h"
#include "dictation/modes/instruction_edit.h"
#include "dictation/modes/instruction_mode.h"
#include "fakes/llm_fake.h"
#include "input/hotkey_bindings.h"
#include "llm/llm_services.h"
#include "support/log_capture.h"

namespace quelby::dictation {
namespace {

namespace w = host::win32;

// The real injector, with a paste or a verified replacement the test may
// script.
class InstrScriptedInjector final : public test::ForwardingInjector {
public:
  using ForwardingInjector::ForwardingInjector;
  core::Status clipboard_paste_inject(std::string_view text, std::optional<std::string_view> hint, bool focus_aware,
                                      bool auto_paste) override {
    // Failing before the call is forwarded leaves the field and the clipboard as they were, like a
    // window that vanished at the moment of pasting.
    if (fail_paste) return core::fail(core::ErrorKind::Unavailable, "the window went away");
    return ForwardingInjector::clipboard_paste_inject(text, hint, focus_aware, auto_paste);
  }
  core::Status delete_chars(std::size_t n) override {
    // Counted and still carried out, so a test can see the text go or, with a count of 0, prove
    // that no deletion was even tried.
    ++deletes;
    return ForwardingInjector::delete_chars(n);
  }
  core::Result<input::VerifiedReplaceOutcome> verified_replace(const input::VerifiedReplaceRequest& r) override {
    // Never forwarded: the request is kept for inspection and the scripted outcome returned, so
    // even Replaced changes nothing in the field. The default, Unsupported, sends edits on to
    // deleting and pasting through the calls above.
    last_request = r;
    return outcome;
  }

  std::atomic<bool> fail_paste{false};
  std::atomic<int> deletes{0};
  input::VerifiedReplaceOutcome outcome = input::VerifiedReplaceOutcome::Unsupported;
  input::VerifiedReplaceRequest last_request;
};

class InstructionDesktopTest : public test_desktop::DictationDesktop {
protected:
  // The settings, the recogniser and extra_setup are prepared before the base SetUp, because
  // extra_setup adds the audio, the accounts and the dispatcher to the builder the host is made
  // from. The model services and the wrapped injector follow once the host exists.
  void SetUp() override {
    audio->devices = test_desktop::spoken_microphone("make it more formal");

    auto& s = settings->value;
    s.stt_backend = "local";
    s.auto_stop_enabled = false;
    s.hotkey_mode = "toggle";
    s.media_pause_on_record = false;
    s.surrounding_field_enabled = false;
    s.auto_paste = true;
    s.llm_enabled = true;
    s.llm_provider = "openai";
    s.llm_api_key = "sk-test";
    s.llm_model = "gpt-4o-mini";
    s.llm_base_url = fake.base_url();
    s.language = "en";

    services->cuda_server_transcribe = [this](const stt_local::DecodeOptions&, std::span<const float>,
                                              const std::optional<std::string>& prompt) {
      {
        // Recognition can run on another thread than the test, so the prompt is written under the
        // mutex that a test takes to read it.
        std::lock_guard lock(mu);
        recogniser_prompt = prompt.value_or("");
      }
      return std::optional<std::string>(spoken);
    };
    account_services->ai_route_usable = [](const settings::AppSettings&) { return true; };
    commands::ArmRegistry arms;
    register_dictation_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    extra_setup = [this](host::ShellBuilder& b) {
      b.manage(audio);
      b.manage(account_services);
      b.invoke_handler(dispatcher->handler());
    };
    dictation->overlay_timers->sleep = [](auto, auto) { return true; };
    DictationDesktop::SetUp();
    auto http = core::HttpClient::create();
    ASSERT_TRUE(http);
    llm_services = std::make_shared<llm::LlmServices>(
        llm::LlmServices{llm::LlmClient{*http, llm::ProviderEndpoints::all_at(fake.base_url())}, nullptr, {}});
    h().manage(llm_services);
    // The wrapper takes in the injector already installed and then takes its place, and the
    // fixture keeps a typed pointer to the same object. Application and test therefore share one
    // set of switches and counters.
    injector = std::make_shared<InstrScriptedInjector>(input->text_injector);
    input->text_injector = injector;
  }

  // What a dictation leaves behind: its text pasted into the focused
  // window and recorded as the last injection.
  void dictated(const std::string& text) {
    // The order matters: the focus is captured first so that focus_target names the window the
    // text goes to, and that value is stored with the text. Later edits and undos check the focus
    // against it before they touch the field.
    capture_focused_app_before_recording(h());
    ASSERT_TRUE(injector->clipboard_paste_inject(text, std::nullopt, true, true));
    dictation->last_injection.set(EditTarget{dictation->focus_target.get(), text, EditTargetSource::Injected});
  }
  void select_all(w::HWND window) { desktop->set_selection(window, 0, desktop->field(window).text.size()); }
  EditTarget captured_selection() {
    // Two layers can be empty: the call may fail, or succeed with nothing highlighted. Either is
    // recorded as a failure here, and a blank target is returned so that nothing is dereferenced.
    auto got = capture_selection_for_edit(input.get());
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : EditTarget{};
  }

  // The hotkey pressed, the instruction spoken, the hotkey pressed again;
  // waits for the session's last pill.
  void speak(const std::string& instruction) {
    spoken = instruction;
    // Events from earlier sessions stay in the list, so the search below starts at this index and
    // cannot mistake an old pill for the end of this session.
    const std::size_t before = events().size();
    const auto slot = static_cast<std::uint8_t>(input::HotkeySlot::AiInstruction);
    dispatch_hotkey_action(h(), slot);
    if (current_capture_mode(h()) == CaptureMode::Idle) return;  // refused
    ASSERT_TRUE(test::eventually([&] { return audio->capture.buffer->get().size() >= 24000; }));
    dispatch_hotkey_action(h(), slot);
    ASSERT_TRUE(test::eventually([&] {
      const auto all = events();
      bool heard_end = false;
      for (std::size_t i = before; i < all.size(); ++i) {
        const auto& [name, payload] = all[i];
        // A session counts as over at the first success or error pill after instruction-mode has
        // gone false. "Edit cancelled" is passed over, because the replacement shows it itself and
        // the session's own error pill follows.
        if (name == "instruction-mode" && payload == false) heard_end = true;
        if (!heard_end || name != "overlay-state") continue;
        const std::string kind = payload.value("kind", "");
        if (kind == "success" || (kind == "error" && payload.value("label", "") != "Edit cancelled")) return true;
      }
      return false;
    }));
  }
  std::string last_of(std::string_view event) {
    // Payloads are kept as JSON text, so the last one is parsed to strip its quotes and escapes.
    // This suits events that carry a string; with no event the answer is an empty string.
    const auto all = payloads_of(event);
    return all.empty() ? std::string() : nlohmann::json::parse(all.back()).get<std::string>();
  }
  // The instruction of the last model request (the user message's second part).
  std::string asked_model() {
    const auto body = nlohmann::json::parse(fake.last_request().body);
    return body["messages"].back()["content"].get<std::string>();
  }
  core::Result<std::string> invoke(std::string_view command) { return h().invoke(command, "{}", "main"); }
  // The error text, or "(succeeded)".
  template <class R>
  static std::string failure(const R& r) {
    return r ? std::string("(succeeded)") : r.error().message;
  }
  bool saw_label(std::string_view label) {
    const auto labels = pill_labels();
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  }

  std::shared_ptr<audio::AudioState> audio = std::make_shared<audio::AudioState>();
  std::shared_ptr<account::AccountServices> account_services = std::make_shared<account::AccountServices>();
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::shared_ptr<InstrScriptedInjector> injector;
  std::shared_ptr<llm::LlmServices> llm_services;
  test::FakeLlmServer fake;
  std::string spoken;
  std::string recogniser_prompt;
};

// ---- the replacement road ----

TEST_F(InstructionDesktopTest, AHighlightedTextIsReplacedAfterItIsFoundUnchanged) {
  const auto editor = open("notepad.exe", "Notepad");
  desktop->set_window_text(editor, "Intro. we ship friday. Outro.");
  // The 7 characters of "Intro. " come before the 15 of "we ship friday.", hence 7 to 22. The same
  // offsets serve in the next test.
  desktop->set_selection(editor, 7, 22);
  const EditTarget target = captured_selection();
  EXPECT_EQ(target.text, "we ship friday.");
  ASSERT_TRUE(apply_command_replacement(h(), dictation_options_from_settings(settings->value).paste, target, "We ship on Friday."));
  EXPECT_EQ(desktop->window_text(editor), "Intro. We ship on Friday. Outro.");
  EXPECT_EQ(last_of("transcription-done"), "We ship on Friday.");
  // One undo keystroke would bring the old text back, not remove the new.
  EXPECT_EQ(last_injection_copy(*dictation)->source, EditTargetSource::Selection);
  EXPECT_EQ(failure(undo_last_injected_edit(h())),
            "Current text cannot be undone automatically; select it and re-run the edit");
}

TEST_F(InstructionDesktopTest, ATargetThatNoLongerStandsWhereItWasIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(w::HWND)> change;
    std::string reason;
  };
  // Each change breaks a different part of the match: the highlighted range, the window's
  // existence, the window's identity. The last one opens a second Notepad with the very same text
  // highlighted, which shows that an equal app name and equal text are not enough.
  const std::vector<Case> cases = {
      {"other text highlighted", [&](w::HWND e) { desktop->set_selection(e, 0, 5); }, "the highlighted text changed"},
      {"the field closed", [&](w::HWND e) { desktop->close_window(e); }, "the highlighted text changed"},
      {"another window of the same app",
       [&](w::HWND) {
         const auto other = open("notepad.exe", "Notepad");
         desktop->set_window_text(other, "Intro. we ship friday.");
         desktop->set_selection(other, 7, 22);
       },
       "the highlighted text changed"},
  };
  for (const auto& c : cases) {
    clear();
    const auto editor = open("notepad.exe", "Notepad");
    desktop->set_window_text(editor, "Intro. we ship friday.");
    desktop->set_selection(editor, 7, 22);
    const EditTarget target = captured_selection();
    c.change(editor);
    auto done = apply_command_replacement(h(), dictation_options_from_settings(settings->value).paste, target, "REPLACED");
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().message, "Edit cancelled — " + c.reason) << c.name;
    EXPECT_EQ(desktop->window_text(editor), desktop->IsWindow(editor) ? "Intro. we ship friday." : "") << c.name;
    EXPECT_TRUE(saw_label("Edit cancelled")) << c.name;
    EXPECT_TRUE(payloads_of("transcription-done").empty()) << c.name;
  }
}

TEST_F(InstructionDesktopTest, TheProgramsOwnTextIsTakenBackAndTheNewTextPastedInItsPlace) {
  test::LogCapture logs;
  const auto editor = open("notepad.exe", "Notepad");
  desktop->set_window_text(editor, "Notes: ");
  dictated("we ship friday");
  ASSERT_EQ(desktop->window_text(editor), "Notes: we ship friday");
  const auto target = *last_injection_copy(*dictation);
  // dictated marks the text as Injected, so replacing it means deleting what was pasted and
  // pasting anew, while "Notes: " before it stays. That path is taken here because
  // verified_replace answers Unsupported, and the log names the reason once.
  ASSERT_TRUE(apply_command_replacement(h(), dictation_options_from_settings(settings->value).paste, target, "We ship on Friday."));
  EXPECT_EQ(desktop->window_text(editor), "Notes: We ship on Friday.");
  EXPECT_EQ(logs.count("[Quelby] apply_command_replacement: verified replacement fallback via legacy paste path (Unsupported)"), 1u);
  EXPECT_EQ(injector->last_request.expected, "we ship friday");
  const auto last = last_injection_copy(*dictation);
  // The new text takes over as last injection with source Injected, which is what makes the undo
  // below possible; a replaced selection is recorded as Selection and cannot be undone that way.
  EXPECT_EQ(last->text, "We ship on Friday.");
  EXPECT_EQ(last->source, EditTargetSource::Injected);
  // And the edit itself can be taken back.
  ASSERT_TRUE(undo_last_injected_edit(h()));
  EXPECT_EQ(desktop->window_text(editor), "Notes: ");
  EXPECT_EQ(last_injection_copy(*dictation), std::nullopt);
  EXPECT_EQ(payloads_of("instruction-hint").back(), "false");
}

TEST_F(InstructionDesktopTest, InjectedTextInAWindowThatLostTheFocusIsNeitherEditedNorUndone) {
  const auto editor = open("notepad.exe", "Notepad");
  dictated("we ship friday");
  const auto target = *last_injection_copy(*dictation);
  // Opening Slack takes the focus away from the editor. A deletion sent now could eat into the
  // chat, so both calls must refuse before delete_chars is reached.
  const auto chat = open("slack.exe", "Slack");
  desktop->set_window_text(chat, "hello there");
  auto edit = apply_command_replacement(h(), dictation_options_from_settings(settings->value).paste, target, "X");
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().message, "Edit cancelled — focus moved to a different window");
  auto undo = undo_last_injected_edit(h());
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().message, "Edit cancelled — focus moved to a different window");
  EXPECT_EQ(desktop->window_text(chat), "hello there");
  EXPECT_EQ(desktop->window_text(editor), "we ship friday");
  EXPECT_EQ(injector->deletes.load(), 0);
  EXPECT_TRUE(last_injection_copy(*dictation));
}

TEST_F(InstructionDesktopTest, WithAutoPasteOffTheNewTextIsOnlyCopiedAndNothingRemoved) {
  const auto editor = open("notepad.exe", "Notepad");
  dictated("we ship friday");
  // Only a copy of the settings is changed, since the paste options are passed with the call.
  // Without a paste the old text must stay, or the user would be left with neither version in the
  // field. The source becomes Selection, so undo refuses to delete text that was never injected.
  auto s = settings->value;
  s.auto_paste = false;
  ASSERT_TRUE(apply_command_replacement(h(), dictation_options_from_settings(s).paste, *last_injection_copy(*dictation), "We ship on Friday."));
  EXPECT_EQ(desktop->window_text(editor), "we ship friday");
  EXPECT_EQ(desktop->clipboard_text(), std::optional<std::string>("We ship on Friday."));
  EXPECT_EQ(injector->deletes.load(), 0);
  EXPECT_EQ(last_injection_copy(*dictation)->source, EditTargetSource::Selection);
}

TEST_F(InstructionDesktopTest, AnEmptyReplacementRemovesTheTextAndForgetsIt) {
  const auto editor = open("notepad.exe", "Notepad");
  desktop->set_window_text(editor, "Keep. ");
  dictated("drop this");
  ASSERT_TRUE(apply_command_replacement(h(), dictation_options_from_settings(settings->value).paste, *last_injection_copy(*dictation), ""));
  EXPECT_EQ(desktop->window_text(editor), "Keep. ");
  // Removal without a paste is still a finished edit: transcription-done goes out, and no last
  // injection remains for an undo to act on.
  EXPECT_EQ(payloads_of("transcription-done").back(), "\"\"");
  EXPECT_EQ(last_injection_copy(*dictation), std::nullopt);
}

TEST_F(InstructionDesktopTest, APasteThatFailsAfterTheRemovalLeavesNothingToTakeBack) {
  const auto editor = open("notepad.exe", "Notepad");
  dictated("we ship friday");
  // Set after dictated, which pastes through the same injector. The old text is already deleted
  // when the paste fails, so the error has to reach both the caller and the front end, and the
  // record of the old text must go.
  injector->fail_paste = true;
  auto done = apply_command_replacement(h(), dictation_options_from_settings(settings->value).paste, *last_injection_copy(*dictation), "New");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "Inject failed: the window went away");
  EXPECT_NE(last_of("transcription-error").find("Auto-paste failed"), std::string::npos);
  EXPECT_EQ(desktop->window_text(editor), "");
  // A later undo must not send a keystroke for text that is gone.
  EXPECT_EQ(last_injection_copy(*dictation), std::nullopt);
  EXPECT_EQ(failure(undo_last_injected_edit(h())), "No previous text to undo");
}

TEST_F(InstructionDesktopTest, VerifiedReplacementOutcomesReplaceFallBackOrCancel) {
  using O = input::VerifiedReplaceOutcome;
  struct Case {
    O outcome;
    std::string field;  // afterwards
    std::string error;  // empty: success
  };
  // The outcomes form three groups. Replaced is taken at its word, and the field keeps the old
  // text only because the scripted injector edits nothing; NoElement and NotSettable fall back to
  // deleting and pasting; the other three cancel and leave the text alone.
  const std::vector<Case> cases = {
      {O::Replaced, "we ship friday", ""},  // the back end did it itself
      {O::NoElement, "New", ""},
      {O::NotSettable, "New", ""},
      {O::SelectionMismatch, "we ship friday", "Edit cancelled — The highlighted text changed. Select it again and retry."},
      {O::MultipleMatches, "we ship friday",
       "Edit cancelled — The previous dictation appears more than once. Select the one to edit and retry."},
      {O::EmptyExpected, "we ship friday",
       "Edit cancelled — Could not safely replace the target text. Select the text and retry."},
  };
  for (const auto& c : cases) {
    const auto editor = open("notepad.exe", "Notepad");
    dictated("we ship friday");
    injector->outcome = c.outcome;
    auto done = apply_command_replacement(h(), dictation_options_from_settings(settings->value).paste, *last_injection_copy(*dictation), "New");
    EXPECT_EQ(done ? std::string() : done.error().message, c.error) << static_cast<int>(c.outcome);
    EXPECT_EQ(desktop->window_text(editor), c.field) << static_cast<int>(c.outcome);
    EXPECT_EQ(last_injection_copy(*dictation)->text, c.error.empty() ? "New" : "we ship friday");
    desktop->close_window(editor);
  }
}

TEST_F(InstructionDesktopTest, NoEditOrUndoWhileADictationIsStreamingIntoTheField) {
  const auto editor = open("notepad.exe", "Notepad");
  dictated("we ship friday");
  // With an entry in the history, the undo cannot be refused merely because there is nothing to
  // undo; the message must come from the streaming check.
  push_instruction_undo(*dictation, EditTarget{std::nullopt, "old", EditTargetSource::Injected});
  dictation->dictation_streaming_active = true;
  EXPECT_EQ(failure(apply_command_replacement(h(), dictation_options_from_settings(settings->value).paste, *last_injection_copy(*dictation), "X")),
            kStreamingBusyEditMessage);
  EXPECT_EQ(failure(invoke("undo_last_instruction")), kStreamingBusyUndoMessage);
  EXPECT_EQ(failure(llm_instruction_edit(h(), dictation_options_from_settings(settings->value), *last_injection_copy(*dictation), "shorten")),
            kStreamingBusyEditMessage);
  EXPECT_EQ(desktop->window_text(editor), "we ship friday");
  EXPECT_EQ(dictation->instruction_undo_history.get().size(), 1u);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(InstructionDesktopTest, AFailedUndoOfAnInstructionKeepsItsEntry) {
  // Three refusals in turn: no entry, an entry without a tracked text to replace, and a tracked
  // text whose window has lost the focus. A failed undo must not use up its entry, so the count
  // stays at 1 after the last two.
  EXPECT_EQ(failure(invoke("undo_last_instruction")), "No instruction edit to undo");
  push_instruction_undo(*dictation, EditTarget{std::nullopt, "old", EditTargetSource::Injected});
  // Nothing tracked to put it in place of.
  EXPECT_EQ(failure(invoke("undo_last_instruction")), "Cannot undo — the editable buffer is no longer tracked.");
  EXPECT_EQ(dictation->instruction_undo_history.get().size(), 1u);
  // The window changed.
  open("notepad.exe", "Notepad");
  dictated("edited");
  open("slack.exe", "Slack");
  EXPECT_EQ(failure(invoke("undo_last_instruction")), "Edit cancelled — focus moved to a different window");
  EXPECT_EQ(dictation->instruction_undo_history.get().size(), 1u);
}

// ---- AI-instruction mode ----

TEST_F(InstructionDesktopTest, ASpokenInstructionEditsTheSelectionThroughTheModelAndIsUndone) {
  const auto editor = open("notepad.exe", "Notepad");
  desktop->set_window_text(editor, "Hi. we ship friday");
  // "Hi. " is 4 characters and "we ship friday" 14, so the passage ends at 18. The reply is 18
  // characters long, which puts its end at 22 when it is highlighted for the undo.
  desktop->set_selection(editor, 4, 18);
  fake.set_reply("We ship on Monday.");
  speak("replace friday with monday");
  EXPECT_EQ(desktop->window_text(editor), "Hi. We ship on Monday.");
  EXPECT_NE(asked_model().find("replace friday with monday"), std::string::npos);
  EXPECT_EQ(payloads_of("enhancing"), (std::vector<std::string>{"true", "false"}));
  EXPECT_EQ(payloads_of("instruction-mode"), (std::vector<std::string>{"true", "false"}));
  EXPECT_EQ(payloads_of("instruction-undo-available").back(), "true");
  // A free instruction that went to the model sends no command-result here; the fixed edits in the
  // tests below do.
  EXPECT_TRUE(payloads_of("command-result").empty());
  EXPECT_TRUE(saw_label("Listening — editing selection"));
  EXPECT_TRUE(saw_label("Applying edit"));
  const auto labels = pill_labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Inserted"), 1);
  {
    std::lock_guard lock(mu);
    EXPECT_NE(recogniser_prompt.find("Editing this passage: \"we ship friday\"."), std::string::npos);
    EXPECT_NE(recogniser_prompt.find(kInstructionRecogniserPrompt), std::string::npos);
  }
  // The edited text is highlighted again and the edit undone.
  desktop->set_selection(editor, 4, 22);
  // The edit came from a selection, and the undo replaces text the same way, so the edited text
  // has to be highlighted for it to be found. "null" is the JSON reply of a command that returns
  // nothing.
  ASSERT_EQ(invoke("undo_last_instruction"), "null");
  EXPECT_EQ(desktop->window_text(editor), "Hi. we ship friday");
  EXPECT_EQ(payloads_of("instruction-undo-available").back(), "false");
  EXPECT_TRUE(dictation->instruction_undo_history.get().empty());
}

TEST_F(InstructionDesktopTest, TheLastDictationIsEditedWhenNothingIsHighlighted) {
  const auto editor = open("notepad.exe", "Notepad");
  dictated("One. Two. Three.");
  // "Dill" plays a misheard "delete" and is still taken as the fixed edit, so the last sentence
  // goes without a request to the model.
  speak("Dill the last sentence.");
  EXPECT_EQ(desktop->window_text(editor), "One. Two.");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(last_of("command-result"), "Applied: One. Two.");
  EXPECT_TRUE(saw_label("Listening — editing last dictation"));
  // Undo the instruction: the whole text comes back.
  ASSERT_EQ(invoke("undo_last_instruction"), "null");
  EXPECT_EQ(desktop->window_text(editor), "One. Two. Three.");
}

TEST_F(InstructionDesktopTest, TheFixedRewritesSendTheirOwnInstructionToTheModel) {
  struct Case {
    std::string spoken;
    InstructionShortcut shortcut;
  };
  // These phrases are recognised as shortcuts, and the model receives the fixed text from
  // shortcut_instruction_text. Each reply carries its phrase, so a leftover reply from the row
  // before would show.
  const std::vector<Case> cases = {
      {"Bullet point this", InstructionShortcut::Bulletize},
      {"make it shorter", InstructionShortcut::Shorten},
      {"more formal please", InstructionShortcut::Formalize},
  };
  for (const auto& c : cases) {
    const auto editor = open("notepad.exe", "Notepad");
    dictated("we ship friday and then rest");
    fake.set_reply("Edited: " + c.spoken);
    speak(c.spoken);
    EXPECT_EQ(desktop->window_text(editor), "Edited: " + c.spoken) << c.spoken;
    EXPECT_NE(asked_model().find(shortcut_instruction_text(c.shortcut)), std::string::npos) << c.spoken;
    EXPECT_EQ(last_of("command-result"), "Applied: Edited: " + c.spoken) << c.spoken;
    desktop->close_window(editor);
  }
}

TEST_F(InstructionDesktopTest, TheUndoShortcutTakesBackTheLastTextAndEndsTheUndoChain) {
  const auto editor = open("notepad.exe", "Notepad");
  desktop->set_window_text(editor, "Start ");
  dictated("we ship friday");
  // This older entry is there to be thrown away: once the shortcut has removed the last text,
  // undo_last_instruction must have nothing left to bring back.
  push_instruction_undo(*dictation, EditTarget{std::nullopt, "older", EditTargetSource::Injected});
  speak("undo");
  EXPECT_EQ(desktop->window_text(editor), "Start ");
  EXPECT_EQ(last_of("command-result"), "Done");
  EXPECT_TRUE(dictation->instruction_undo_history.get().empty());
  EXPECT_EQ(payloads_of("instruction-undo-available").back(), "false");
  EXPECT_TRUE(saw_label("Done"));
}

TEST_F(InstructionDesktopTest, TheAppliedMessageIsCutOnACharacterBoundary) {
  const auto editor = open("notepad.exe", "Notepad");
  // 49 ASCII bytes, then a two-byte character across byte 50.
  const std::string first = std::string(48, 'a') + " é" + "bc.";
  dictated(first + " Gone.");
  speak("delete the last sentence");
  EXPECT_EQ(desktop->window_text(editor), first);
  // Cutting at 50 bytes would split the é, so the cut moves back to 49. What remains is the 48
  // letters and the space, followed by the three dots.
  EXPECT_EQ(last_of("command-result"), "Applied: " + std::string(48, 'a') + " ...");
}

TEST_F(InstructionDesktopTest, TheUsersTextSurvivesWhenTheModelPathGoesWrong) {
  struct Case {
    const char* name;
    std::function<void(w::HWND)> arrange;
    std::string error;  // the last "transcription-error"
  };
  // The first three rows turn on what the reply says, the fourth on a refused request, and the
  // last two on a field that changes in between. Only the beginning of each error is compared, as
  // a refused request adds its own detail.
  const std::vector<Case> cases = {
      {"a blank reply", [&](w::HWND) { fake.set_reply("   "); }, "Edit failed: the language model returned no text."},
      {"not an instruction", [&](w::HWND) { fake.set_reply("__NOT_AN_INSTRUCTION__: that is a question"); },
       "Heard: \"what time is it\" — that is a question"},
      {"no change", [&](w::HWND) { fake.set_reply("  we ship friday  "); },
       "Heard: \"what time is it\" — instruction had no effect. Try a more specific command."},
      {"the model fails", [&](w::HWND) { fake.require_key("another"); }, "Instruction failed: "},
      {"the highlight changes while the model answers",
       [&](w::HWND e) {
         // The handler runs while the request is being answered, after the target was captured and
         // before the edit is applied, which is the moment to test. The window handle is copied
         // into it because arrange has returned by then.
         fake.http().handle("POST", "/v1/chat/completions", [this, e](const test::CapturedRequest&) {
           desktop->set_selection(e, 0, 3);
           return test::FakeResponse::json(test::llm_openai_reply_json("Replaced text."));
         });
       },
       "Edit cancelled — the highlighted text changed"},
      {"the field closes while the model answers",
       [&](w::HWND e) {
         fake.http().handle("POST", "/v1/chat/completions", [this, e](const test::CapturedRequest&) {
           desktop->close_window(e);
           return test::FakeResponse::json(test::llm_openai_reply_json("Replaced text."));
         });
       },
       "Edit cancelled — the highlighted text changed"},
  };
  for (const auto& c : cases) {
    const auto editor = open("notepad.exe", "Notepad");
    desktop->set_window_text(editor, "we ship friday");
    select_all(editor);
    c.arrange(editor);
    speak("what time is it");
    const std::string error = last_of("transcription-error");
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name;
    if (desktop->IsWindow(editor)) {
      EXPECT_EQ(desktop->window_text(editor), "we ship friday") << c.name;
    }
    // An edit that was not made must not leave an undo entry, or a later undo would put text into
    // a field that never changed.
    EXPECT_TRUE(dictation->instruction_undo_history.get().empty()) << c.name;
    if (desktop->IsWindow(editor)) desktop->close_window(editor);
    // Takes back the key change of the failing row; otherwise the rows after it would fail for the
    // same reason.
    fake.require_key("sk-test");
  }
}

TEST_F(InstructionDesktopTest, AReplyThatDropsMostOfTheTextIsUndoneWhole) {
  const auto editor = open("notepad.exe", "Notepad");
  const std::string text = "We ship on Friday. The team rests on Monday. Sales call on Tuesday at ten.";
  dictated(text);
  // A reply this short is applied all the same, so the undo entry is the user's way back. It must
  // hold the whole original, not only the part that was lost.
  fake.set_reply("Ok.");
  speak("keep only the gist");
  EXPECT_EQ(desktop->window_text(editor), "Ok.");
  ASSERT_EQ(invoke("undo_last_instruction"), "null");
  EXPECT_EQ(desktop->window_text(editor), text);
}

TEST_F(InstructionDesktopTest, NothingToEditRefusesTheStartWithAHint) {
  open("notepad.exe", "Notepad");
  // speak returns early here, since the refused start leaves the mode at Idle and no session end
  // would ever come.
  speak("make it shorter");
  EXPECT_EQ(current_capture_mode(h()), CaptureMode::Idle);
  EXPECT_TRUE(saw_label("Nothing to edit"));
  EXPECT_TRUE(payloads_of("recording-state").empty());
  EXPECT_EQ(dictation->instruction_target.get(), nullptr);
}

TEST_F(InstructionDesktopTest, ACodeEditorsWholeLineCopyIsNoSelection) {
  const auto code = open("Code.exe", "Visual Studio Code");
  // VS Code copies the whole line when nothing is highlighted.
  desktop->set_window_text(code, "let x = 1;\n");
  desktop->set_selection(code, 0, 11);
  auto one_line = capture_selection_for_edit(input.get());
  ASSERT_TRUE(one_line);
  // This is success without a value, not an error: in this editor one full line ending in a
  // newline cannot be told from a copy made with nothing highlighted. Two lines cannot come from
  // such a copy, so they count as a real selection.
  EXPECT_EQ(*one_line, std::nullopt);
  desktop->set_window_text(code, "a\nb\n");
  select_all(code);
  auto two_lines = capture_selection_for_edit(input.get());
  ASSERT_TRUE(two_lines && *two_lines);
  EXPECT_EQ((*two_lines)->text, "a\nb\n");
}

TEST_F(InstructionDesktopTest, RefusedStartsTouchNothingAndSayWhy) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string label;
    std::string error;  // "transcription-error", when one is sent
  };
  // The rows build on one another: the second and third first repair what the row before broke,
  // then take away one thing of their own. Changing their order would let an earlier refusal hide
  // the one being tested.
  const std::vector<Case> cases = {
      {"no usable language model",
       [&] { account_services->ai_route_usable = [](const settings::AppSettings&) { return false; }; },
       "AI not configured", ""},
      {"cloud recognition without an account",
       [&] {
         account_services->ai_route_usable = [](const settings::AppSettings&) { return true; };
         settings->value.stt_backend = "cloud";
       },
       "Sign in required", ""},
      {"no microphone",
       [&] {
         settings->value.stt_backend = "local";
         audio->devices = std::make_shared<host::AudioSystem>(host::AudioSystemOptions{});
       },
       "Mic unavailable", "Mic error: "},
  };
  for (const auto& c : cases) {
    clear();
    const auto editor = open("notepad.exe", "Notepad");
    desktop->set_window_text(editor, "we ship friday");
    select_all(editor);
    c.arrange();
    speak("make it shorter");
    EXPECT_EQ(current_capture_mode(h()), CaptureMode::Idle) << c.name;
    EXPECT_TRUE(saw_label(c.label)) << c.name;
    EXPECT_EQ(last_of("transcription-error").substr(0, c.error.size()), c.error) << c.name;
    EXPECT_TRUE(payloads_of("recording-state").empty()) << c.name;
    EXPECT_EQ(desktop->window_text(editor), "we ship friday") << c.name;
    desktop->close_window(editor);
  }
}

TEST_F(InstructionDesktopTest, AnInstructionThatWasNotHeardDropsTheTarget) {
  const auto editor = open("notepad.exe", "Notepad");
  dictated("we ship friday");
  spoken = "";
  // Started and stopped directly, because speak ends only on a success or error pill, which is not
  // what this test waits for. claim_capture comes first and must succeed before recording starts.
  ASSERT_TRUE(claim_capture(h(), CaptureMode::AiInstruction));
  start_instruction_mode(h());
  // The target is fixed at the start, before any words are heard, so a session without words has
  // to clear it again.
  ASSERT_NE(dictation->instruction_target.get(), nullptr);
  ASSERT_TRUE(test::eventually([&] { return audio->capture.buffer->get().size() >= 24000; }));
  stop_instruction_recording(h());
  ASSERT_TRUE(test::eventually([&] { return payloads_of("instruction-mode").size() == 2; }));
  EXPECT_EQ(payloads_of("instruction-mode").back(), "false");
  EXPECT_EQ(dictation->instruction_target.get(), nullptr);
  EXPECT_EQ(desktop->window_text(editor), "we ship friday");
  EXPECT_TRUE(fake.requests().empty());
}

// The session store of the signed-in account: the old token until the
// front end has stored a new one.
class InstrRenewedSession final : public llm::CloudSession {
public:
  // This keeps returning the old token, so the only way to the new one is read_fresh, and a
  // renewal that read the ordinary value again would fail.
  std::optional<std::string> get(std::string_view) override { return "old-jwt"; }
  core::Result<std::string> read_fresh(std::string_view) override { return fresh; }
  core::Status remove(std::string_view) override {
    ++removed;
    return core::ok();
  }
  std::string fresh = "new-jwt";
  std::atomic<int> removed{0};
};

TEST_F(InstructionDesktopTest, AnExpiredCloudSessionIsRenewedOnceForTheEdit) {
  auto session = std::make_shared<InstrRenewedSession>();
  llm_services->cloud_session = session;
  auto s = settings->value;
  s.llm_provider = "cloud";
  s.cloud_user_email = "ann@example.com";
  // The server accepts the new token only. The first request carries the old one and is refused,
  // the renewal sends cloud-session-expired and reads the fresh token, and the second request
  // succeeds: two requests, one event, and no session removed.
  fake.require_key("new-jwt");
  fake.set_reply("Shorter.");
  auto reply = call_instruction_model(h(), dictation_options_from_settings(s).enhancement, "A long text.", "shorten", std::nullopt);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "Shorter.");
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(payloads_of("cloud-session-expired").size(), 1u);
  EXPECT_EQ(session->removed.load(), 0);
  // Without an account in the settings there is no renewal: one call.
  s.cloud_user_email = " ";
  // An address of one space counts as no account. The total may reach 3, the two requests from
  // before and at most one more, and the event count stays at 1.
  EXPECT_FALSE(call_instruction_model(h(), dictation_options_from_settings(s).enhancement, "A long text.", "shorten", std::nullopt));
  EXPECT_LE(fake.requests().size(), 3u);
  EXPECT_EQ(payloads_of("cloud-session-expired").size(), 1u);
}

}  // namespace
}  // namespace quelby::dictation
