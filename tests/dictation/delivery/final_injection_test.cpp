// The paste of the final text on the simulated desktop, and what it records:
// its inputs only, no shell.
#include "dictation/delivery/final_injection.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dictation/dictation_state.h"
#include "dictation/event_recorder.h"
#include "dictation/simulated_desktop.h"

namespace quelby::dictation {
namespace {

// Delivers final text into windows of a simulated desktop and checks the window, the clipboard and
// the record of the last injection together. The source in that record is the thread through the
// tests: Injected when the text stands in the field, whether pasted now or streamed earlier, and
// Selection when it does not. The fixture shares one dictation state with the delivery, so a test
// can read what was recorded, and collects the events and the pill's error labels.
class FinalInjectionTest : public ::testing::Test, protected test_desktop::SimulatedDesktop {
protected:
  void SetUp() override {
    inputs.dictation = dictation;
    inputs.input = input;
    inputs.emit = recorder.sink();
    inputs.hide_overlay = [] {};
    inputs.pill_error = [this](std::string_view label) { labels.emplace_back(label); };
  }
  // Shut down here, while the fixture's members still exist.
  void TearDown() override { desktop->shutdown(); }

  FinalText final_for(std::string text, std::string app, std::string category) {
    FinalText f;
    f.text = text;
    f.formatted_text = text;
    f.app_name = app;
    f.app_category = std::move(category);
    // The app name is moved only now, after app_name has taken its copy; the other order would
    // leave that copy with a moved-from string.
    f.focus_target = FocusTarget{.platform_id = std::nullopt, .second_text = std::nullopt, .app_name = std::move(app)};
    return f;
  }
  // Gives the state something to undo, so that dropping it can be observed.
  void seed_undo() {
    push_instruction_undo(*dictation, EditTarget{.app = std::nullopt, .text = "older edit", .source = EditTargetSource::Selection});
  }
  std::vector<std::string> payloads_of(std::string_view name) const { return recorder.payloads(name); }
  // The pill's error labels.
  std::vector<std::string> pill_labels() const { return labels; }
  void clear() {
    recorder.clear();
    labels.clear();
  }

  std::shared_ptr<DictationState> dictation = std::make_shared<DictationState>();
  test_events::EventRecorder recorder;
  std::vector<std::string> labels;
  DeliveryInputs inputs;
};

TEST_F(FinalInjectionTest, APasteLandsInTheFieldAndIsRecordedForUndo) {
  const auto editor = open("notepad.exe", "Notepad");
  // Text already in the field shows that the paste adds to it and does not replace it.
  desktop->set_window_text(editor, "Notes: ");
  ASSERT_TRUE(desktop->other_set_clipboard_text("the user's copy"));
  seed_undo();
  const auto r = deliver_final_text(inputs, DictationOptions{}, final_for("Buy milk.", "Notepad", "document-editor"));
  EXPECT_TRUE(r.delivered);
  EXPECT_FALSE(r.paste_failure);
  EXPECT_EQ(desktop->window_text(editor), "Notes: Buy milk.");
  // The paste leaves the clipboard as the user had it.
  EXPECT_EQ(desktop->clipboard_text(), std::optional<std::string>("the user's copy"));
  const auto last = last_injection_copy(*dictation);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->source, EditTargetSource::Injected);
  // Only the pasted part is recorded, not the "Notes: " before it.
  EXPECT_EQ(last->text, "Buy milk.");
  EXPECT_EQ(last->app->app_name, std::optional<std::string>("Notepad"));
  // The older edit can no longer be undone once new text has landed, and the event tells the front
  // end so.
  EXPECT_TRUE(dictation->instruction_undo_history.get().empty());
  EXPECT_EQ(payloads_of("instruction-undo-available"), std::vector<std::string>{"false"});
}

TEST_F(FinalInjectionTest, AFailedPasteIsReportedAndNeverRecordedAsTextToTakeBack) {
  struct Case {
    const char* name;
    bool elevated;
    bool close_first;
  };
  // One window refuses the paste while open, the other is gone before it starts; both must end in
  // the same report.
  for (const Case c : {Case{"elevated window", true, false}, Case{"window closed before the paste", false, true}}) {
    // Both rounds share the recorder and the labels, and the check below expects exactly one
    // label.
    clear();
    const auto target = open("slack.exe", "Slack", c.elevated);
    if (c.close_first) desktop->close_window(target);
    const auto r = deliver_final_text(inputs, DictationOptions{}, final_for("On my way.", "Slack", "chat-app"));
    EXPECT_FALSE(r.delivered) << c.name;
    // The chat full stop went before the paste was tried.
    EXPECT_EQ(r.text, "On my way") << c.name;
    // The notice waits for the history save, which decides what it says.
    EXPECT_TRUE(payloads_of("transcription-error").empty()) << c.name;
    ASSERT_TRUE(r.paste_failure) << c.name;
    EXPECT_FALSE(r.paste_failure->details.empty()) << c.name;
    EXPECT_EQ(pill_labels(), std::vector<std::string>{"Paste manually"}) << c.name;
    const auto last = last_injection_copy(*dictation);
    ASSERT_TRUE(last) << c.name;
    // Nothing reached the field, so a record marked Injected would let a later take-back remove
    // text that was never pasted.
    EXPECT_EQ(last->source, EditTargetSource::Selection) << c.name;
    EXPECT_EQ(last->text, "On my way") << c.name;
    // Only the elevated window is still open to be looked at; it must have stayed empty.
    if (!c.close_first) {
      EXPECT_EQ(desktop->window_text(target), "") << c.name;
    }
  }
}

TEST_F(FinalInjectionTest, WithoutAutoPasteTheTextWaitsOnTheClipboardAsASelection) {
  const auto editor = open("notepad.exe", "Notepad");
  DictationOptions o;
  o.paste.auto_paste = false;
  const auto r = deliver_final_text(inputs, o, final_for("Kept for later.", "Notepad", "document-editor"));
  // Leaving the text on the clipboard counts as delivered when auto-paste is off, though the
  // window stays empty. The clipboard is not put back here, unlike after a paste.
  EXPECT_TRUE(r.delivered);
  EXPECT_EQ(desktop->window_text(editor), "");
  EXPECT_EQ(desktop->clipboard_text(), std::optional<std::string>("Kept for later."));
  EXPECT_EQ(last_injection_copy(*dictation)->source, EditTargetSource::Selection);
  // Nothing to undo before: no event.
  EXPECT_TRUE(payloads_of("instruction-undo-available").empty());
}

TEST_F(FinalInjectionTest, StreamedTextIsNotPastedAgain) {
  const auto editor = open("notepad.exe", "Notepad");
  auto f = final_for("Typed already.", "Notepad", "document-editor");
  // Marks the text as already typed; the test itself types nothing, so the window must stay empty
  // and no input may be injected.
  f.streamed = true;
  const auto r = deliver_final_text(inputs, DictationOptions{}, f);
  EXPECT_TRUE(r.delivered);
  EXPECT_EQ(desktop->window_text(editor), "");
  EXPECT_TRUE(desktop->injected_inputs().empty());
  // Recorded as Injected although this call pasted nothing, because the streamed text already
  // stands in the field.
  EXPECT_EQ(last_injection_copy(*dictation)->source, EditTargetSource::Injected);
}

}  // namespace
}  // namespace quelby::dictation
