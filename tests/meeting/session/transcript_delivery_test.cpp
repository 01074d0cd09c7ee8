// The meeting transcript handed over at the end: joined lines, the
// refinement by the fake language-model server, the paste, the clipboard
// fallbacks and what the front end is told.
#include <gtest/gtest.h>

#include "core/http.h"
#include "fakes/llm_fake.h"
#include "llm/llm_services.h"
#include "meeting/meeting_state.h"
#include "meeting/session/session_followups.h"
#include "meeting/session/session_links.h"
#include "support/recording_shell.h"

namespace quelby::meeting {
namespace {

// The desktop as the hooks see it: what is focused, whether the paste and
// the clipboard work, and every call made.
struct DeskRecord {
  // The defaults describe the case where everything works: an ordinary app is focused and neither
  // paste nor copy fails.
  std::optional<std::string> focused = "Notepad";
  std::optional<std::string> paste_error;
  std::optional<std::string> copy_error;
  bool terminal = false;
  std::vector<std::string> calls;
  // The style passed with the latest paste, empty if that paste named none.
  std::optional<std::string> shortcut;
  std::string pasted;
  // Three states: empty means the delivery was never recorded, which differs from recorded as
  // inserted (false) or as not inserted (true).
  std::optional<bool> not_inserted;
  std::vector<std::pair<std::string, std::uint64_t>> pills;
};

class MeetingDelivery : public test::RecordingShell {
protected:
  // Replaces the desktop hooks with recorders and points the model client at the local fake
  // server, so the real delivery code runs without a desktop or a network service.
  void SetUp() override {
    auto http = core::HttpClient::create();
    ASSERT_TRUE(http);
    services = std::make_shared<llm::LlmServices>(
        llm::LlmServices{llm::LlmClient{*http, llm::ProviderEndpoints::all_at(model.base_url())}, nullptr, {}});
    start([&](host::ShellBuilder& b) {
      b.manage(state);
      b.manage(services);
    });
    // Refinement is off for the base fixture, so its tests see the joined text unchanged. The
    // derived fixture turns it on.
    settings.llm_enabled = false;
    // The hooks hold this shared pointer, not the fixture. A test must reset the object in place,
    // as *desk = DeskRecord{} does; giving desk a new pointer would leave the hooks writing to the
    // old record.
    auto d = desk;
    auto& h = state->hooks;
    // Notes the wait and returns at once, so its place among the other calls can be checked
    // without spending the time.
    state->runtime->sleep = [d](std::chrono::milliseconds ms, std::stop_token) {
      d->calls.push_back("wait " + std::to_string(ms.count()));
      return true;
    };
    h.focused_app = [d](auto&) { return d->focused; };
    h.is_meeting_app = [](auto&, std::string_view name) { return name == "Zoom"; };
    // Compares the whole name, so it answers false for "Quelby Scratchpad", a name the table of
    // focused apps still expects to be left without a paste.
    h.is_self_app = [](auto&, std::string_view name) { return name == "Quelby"; };
    h.app_category = [](auto&, std::string_view) { return std::optional<std::string>("editor"); };
    h.terminal_mode = [d](auto&) { return d->terminal; };
    h.hide_overlay = [d](auto&) { d->calls.push_back("hide"); };
    h.set_overlay = [d](auto&, MeetingPillKind, const std::string& label) { d->calls.push_back("pill " + label); };
    h.paste_text = [d](auto&, std::string_view text, std::optional<std::string_view> shortcut, bool, bool) -> core::Status {
      // The call and its style are noted before the error check, so a failed attempt still appears
      // in the list; the text is kept only when the paste succeeds.
      d->calls.push_back("paste");
      d->shortcut = shortcut ? std::optional<std::string>(std::string(*shortcut)) : std::nullopt;
      if (d->paste_error) return core::fail(core::ErrorKind::Io, *d->paste_error);
      d->pasted = std::string(text);
      return core::ok();
    };
    h.copy_to_clipboard = [d](auto&, std::string_view) -> core::Status {
      d->calls.push_back("copy");
      if (d->copy_error) return core::fail(core::ErrorKind::Io, *d->copy_error);
      return core::ok();
    };
    h.watch_for_corrections = [d](auto&, const std::string&) { d->calls.push_back("watch"); };
    h.record_last_delivery = [d](auto&, const std::string&, bool not_inserted) { d->not_inserted = not_inserted; };
    // Result pills go to their own list, so calls says nothing about their order relative to the
    // paste.
    h.overlay_result = [d](auto&, MeetingPillKind, const std::string& label, std::uint64_t ms) {
      d->pills.emplace_back(label, ms);
    };
  }

  // The default lines cover trimming and blanks: the padded line loses its spaces, the two empty
  // ones vanish, and the rest are joined by a blank line into "You: hello\n\nOthers: hi there".
  void deliver(std::vector<std::string> lines = {"  You: hello  ", "", "   ", "Others: hi there"}) {
    state->meeting_transcript_lines.set(std::move(lines));
    // The options are built from settings on each call, so a test must change settings before
    // calling deliver().
    deliver_meeting_transcript(*state, session_links(h(), *state), meeting_session_options_from_settings(settings).delivery);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& [n, p] : events()) out.push_back(n);
    return out;
  }
  // Gives the first event of that name, or nothing if it was never sent, which lets a table state
  // "no message" as an empty value. It suits text payloads only: get throws for other types, such
  // as the flag sent with "enhancing".
  std::optional<std::string> payload(std::string_view name) {
    for (auto& [n, p] : events()) {
      if (n == name) return p.get<std::string>();
    }
    return std::nullopt;
  }

  // Declared before services, so the fake server outlives the fixture's hold on the client that
  // talks to it.
  test::FakeLlmServer model;
  std::shared_ptr<llm::LlmServices> services;
  std::shared_ptr<MeetingState> state = std::make_shared<MeetingState>();
  settings::AppSettings settings;
  std::shared_ptr<DeskRecord> desk = std::make_shared<DeskRecord>();
};

TEST_F(MeetingDelivery, TheJoinedTextIsPastedAfterThePillHidesAndTheWait) {
  deliver();
  EXPECT_EQ(desk->pasted, "You: hello\n\nOthers: hi there");
  EXPECT_EQ(desk->calls, (std::vector<std::string>{"hide", "wait 250", "paste", "watch"}));
  EXPECT_EQ(desk->shortcut, "editor");  // focus-aware by default
  EXPECT_EQ(desk->not_inserted, false);
  EXPECT_EQ(names(), (std::vector<std::string>{"transcription-done"}));
  EXPECT_EQ(payload("transcription-done"), "You: hello\n\nOthers: hi there");
  EXPECT_EQ(desk->pills, (std::vector<std::pair<std::string, std::uint64_t>>{{"Inserted", 1500}}));
}

TEST_F(MeetingDelivery, TheShortcutStyleFollowsTerminalModeThenTheOverrideThenTheCategory) {
  struct Case {
    bool terminal;
    std::string override_value;
    bool focus_aware;
    std::optional<std::string> want;
  };
  // Read as an order of precedence: terminal mode beats even a "standard" override; an override
  // beats the category, "standard" meaning no named style; "auto" uses the category "editor" if
  // focus-aware pasting is on and no style if it is off.
  const std::vector<Case> cases = {
      {true, "standard", true, "terminal"}, {false, "terminal", false, "terminal"}, {false, "standard", true, std::nullopt},
      {false, "auto", true, "editor"},      {false, "auto", false, std::nullopt},
  };
  // The desk is not reset between rows; each paste overwrites the shortcut, also with an empty
  // value.
  for (const auto& c : cases) {
    desk->terminal = c.terminal;
    settings.paste_shortcut_override = c.override_value;
    settings.focus_aware_paste = c.focus_aware;
    deliver();
    EXPECT_EQ(desk->shortcut, c.want) << c.override_value << c.terminal << c.focus_aware;
  }
}

TEST_F(MeetingDelivery, WhereItCannotPasteItCopiesOrLeavesTheText) {
  struct Case {
    std::optional<std::string> focused;
    std::optional<std::string> paste_error;
    std::optional<std::string> copy_error;
    std::vector<std::string> calls;
    // Empty means that no transcription-error event may be sent.
    std::optional<std::string> message;
  };
  // With a meeting app focused, the text is copied without hiding the pill or trying a paste. With
  // the program's own window or nothing focused, there is neither paste nor copy, and no error. A
  // failed paste falls back to one copy, and the message depends on whether that works.
  const std::vector<Case> cases = {
      {"Zoom", {}, {}, {"copy"},
       "Meeting transcript captured. Because a meeting app is still focused, the transcript was copied to the "
       "clipboard instead of being pasted. Switch to your notes app and paste manually."},
      {"Zoom", {}, "busy", {"copy"},
       "Meeting transcript captured, but it could not be auto-pasted while the meeting app was focused and clipboard "
       "copy failed: busy"},
      {"Quelby Scratchpad", {}, {}, {}, std::nullopt},
      {"Quelby", {}, {}, {}, std::nullopt},
      {std::nullopt, {}, {}, {}, std::nullopt},
      // The paste's error carries a token: shown redacted.
      {"Notepad", "denied Bearer sk-live-abcdefghijklmnop", {}, {"hide", "wait 250", "paste", "copy"},
       "Meeting transcript captured. Auto-paste failed, so it was copied to the clipboard. Paste manually with Ctrl+V "
       "(or Ctrl+Shift+V in terminals). Details: denied Bearer [redacted]"},
      {"Notepad", "denied", "locked", {"hide", "wait 250", "paste", "copy"},
       "Meeting transcript captured but auto-paste failed (denied). Clipboard copy also failed: locked"},
  };
  for (const auto& c : cases) {
    clear();
    *desk = DeskRecord{};
    desk->focused = c.focused;
    desk->paste_error = c.paste_error;
    desk->copy_error = c.copy_error;
    deliver();
    const std::string label = c.focused.value_or("(none)");
    EXPECT_EQ(desk->calls, c.calls) << label;
    EXPECT_EQ(payload("transcription-error"), c.message) << label;
    // Whatever happens on the desktop, the front end still gets the full text.
    EXPECT_EQ(payload("transcription-done"), "You: hello\n\nOthers: hi there") << label;
    EXPECT_EQ(desk->not_inserted, true) << label;
    EXPECT_EQ(desk->pills, (std::vector<std::pair<std::string, std::uint64_t>>{{"Paste manually", 1800}})) << label;
  }
}

TEST_F(MeetingDelivery, BlankLinesDeliverNothing) {
  deliver({" ", "\t", ""});
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(desk->calls.empty());
  // Tests whether the optional holds a value, not the flag inside it: nothing was recorded at all.
  EXPECT_FALSE(desk->not_inserted);
}

TEST_F(MeetingDelivery, AutoPasteOffShowsCopiedAndIsNotInserted) {
  settings.auto_paste = false;
  deliver();
  // Turning auto-paste off is a choice, not a failure, but the text still counts as not inserted.
  EXPECT_EQ(desk->not_inserted, true);
  EXPECT_EQ(desk->pills.at(0).first, "Copied");
}

class MeetingDeliveryRefined : public MeetingDelivery {
protected:
  void SetUp() override {
    // Must run first: it creates the services and sets llm_enabled to false, which would undo the
    // line below if called later.
    MeetingDelivery::SetUp();
    settings.llm_enabled = true;
    settings.meeting_llm_provider = "openai";
    settings.llm_provider = "openai";
    settings.llm_api_key = "sk-test";
    settings.llm_model = "gpt-4o-mini";
    settings.llm_base_url = model.base_url();
    settings.language = "de";
  }
};

TEST_F(MeetingDeliveryRefined, TheModelsNotesArePastedInMeetingMode) {
  model.set_reply("## Notes\n- hello");
  deliver();
  EXPECT_EQ(desk->pasted, "## Notes\n- hello");
  // "enhancing" is sent twice, once when refinement starts and once when it ends, both before the
  // text is handed over.
  EXPECT_EQ(names(), (std::vector<std::string>{"enhancing", "enhancing", "transcription-done"}));
  // The refining pill comes before the hide, wait and paste steps.
  EXPECT_EQ(desk->calls.front(), "pill Refining notes");
  const auto body = nlohmann::json::parse(model.last_request().body);
  // dump() escapes line breaks again, so the search text needs a backslash and an n; a real line
  // break would not be found.
  EXPECT_NE(body.dump().find("You: hello\\n\\nOthers: hi there"), std::string::npos);
}

TEST_F(MeetingDeliveryRefined, AFailingModelLeavesTheRawTextAndSaysSoAfterEnhancingEnds) {
  // The server now expects a key other than the one in settings, so the request is refused and the
  // raw text is used.
  model.require_key("another-key");
  deliver();
  EXPECT_EQ(desk->pasted, "You: hello\n\nOthers: hi there");
  const auto all = names();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1], "enhancing");
  EXPECT_EQ(all[2], "llm-error");
  // The second "enhancing" event carries false, which ends the busy state before llm-error arrives
  // at index 2.
  EXPECT_EQ(events()[1].second, false);
}

}  // namespace
}  // namespace quelby::meeting
