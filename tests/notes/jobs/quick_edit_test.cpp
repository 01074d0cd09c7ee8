// Quick Edit (ask_notes_assistant) over the bridge against the fake model
// servers, on a real notes.json.
#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "fakes/llm_fake.h"
#include "host/keyring.h"
#include "llm/cloud_session.h"
#include "llm/llm_services.h"
#include "notes/jobs/quick_edit.h"
#include "notes/notes_state.h"
#include "notes/store/note_ops.h"
#include "notes/store/notes_store.h"
#include "settings/settings_state.h"
#include "support/bridge_client.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace quelby::notes {
namespace {

// Sends ask_notes_assistant through the bridge to the real command, lets a fake model server
// answer, and reads the outcome back from notes.json. SetUp saves three notes, points the provider
// settings at the fake and starts the shell with the shared state objects. Tests keep pointers to
// those same objects, so they can change settings or the keyring after the start and the next edit
// works with the change.
Note quick_note(std::string id, std::string title, std::string content, bool trashed = false) {
  Note n;
  n.id = std::move(id);
  n.notebook_id = "nb1";
  n.title = std::move(title);
  n.content = std::move(content);
  n.created_at = "1700000000";
  n.updated_at = "1700000000";
  // A filled deleted_at is what makes the note count as trashed; live notes leave it unset.
  if (trashed) n.deleted_at = "1700000001";
  return n;
}

class QuickEdit : public test::RecordingShell {
protected:
  void SetUp() override {
    auto http = core::HttpClient::create();
    ASSERT_TRUE(http);
    services = std::make_shared<llm::LlmServices>(llm::LlmServices{
        llm::LlmClient{*http, llm::ProviderEndpoints::all_at(fake.base_url())}, llm::keyring_cloud_session(keyring), {}});
    {
      // The settings object is shared with the running shell, so writes go under its mutex here
      // and in use_cloud.
      std::lock_guard lock(settings->mutex);
      settings->value.notes_llm_provider = "openai";
      settings->value.notes_llm_api_key = "sk-1";
      settings->value.notes_llm_base_url = fake.base_url() + "/v1";
    }
    NotesStore store;
    Notebook nb;
    nb.id = "nb1";
    nb.name = "Work";
    store.notebooks = {nb};
    // The contents overlap on purpose: n2 shares "Groceries" and "milk" with n1 and so turns up as
    // a related note, while t1 also has "milk" and can be kept out of the prompt only because it
    // is in the trash.
    store.notes = {quick_note("n1", "Groceries", "milk eggs"), quick_note("n2", "Groceries list old", "milk bread"),
                   quick_note("t1", "Trashed", "milk", true)};
    ASSERT_TRUE(file.save(store));
    commands::ArmRegistry arms;
    register_quick_edit_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms));
    start([&](host::ShellBuilder& b) {
      b.manage(notes);
      b.manage(services);
      // The explicit type registers the keyring under the host::Keyring interface instead of the
      // concrete MemoryKeyring that the tests hold.
      b.manage(std::shared_ptr<host::Keyring>(keyring));
      b.manage(settings);
      b.invoke_handler(dispatcher->handler());
    });
    bridge = std::make_unique<test::BridgeClient>(h());
  }
  void TearDown() override { bridge.reset(); }

  Json edit(Json args) { return bridge->invoke("ask_notes_assistant", args); }
  // Loads the file anew on each call, so it sees what the command wrote. An unknown id gives an
  // empty Note, whose content then fails the comparison.
  Note stored(const std::string& id) const {
    for (const auto& n : file.load().notes)
      if (n.id == id) return n;
    return {};
  }
  std::size_t revisions_of(const std::string& id) const {
    std::size_t n = 0;
    for (const auto& r : file.load().revisions) n += r.note_id == id;
    return n;
  }
  void use_cloud(const std::string& email) {
    std::lock_guard lock(settings->mutex);
    settings->value.notes_llm_provider = "cloud";
    settings->value.cloud_user_email = email;
  }

  test::TempDir config;
  // Members are built in declaration order: the folder must exist before the variable names it,
  // and the variable is set before SetUp starts the shell, so the command and this fixture's file
  // meet at the same notes.json.
  test::ScopedEnvVar config_env{"QUELBY_CONFIG_DIR", config.path().string()};
  NotesFile file{config.path() / "notes.json"};
  test::FakeLlmServer fake;
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<settings::SettingsState> settings = std::make_shared<settings::SettingsState>();
  std::shared_ptr<NotesState> notes = std::make_shared<NotesState>();
  std::shared_ptr<llm::LlmServices> services;
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::unique_ptr<test::BridgeClient> bridge;
};

TEST_F(QuickEdit, TheFencedReplyBecomesTheNewRevision) {
  fake.set_reply("```markdown\n# Groceries\n\n- milk\n- eggs\n```");
  const Json answer = edit({{"noteId", "n1"}, {"query", "  make a list of groceries "}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"]["content"], "# Groceries\n\n- milk\n- eggs");
  EXPECT_EQ(stored("n1").content, "# Groceries\n\n- milk\n- eggs");
  const auto revisions = file.load().revisions;
  ASSERT_FALSE(revisions.empty());
  EXPECT_EQ(revisions.back().source, RevisionSource::ai_action("quick_edit"));

  const Json body = Json::parse(fake.last_request().body);
  EXPECT_EQ(body["max_tokens"], 768);
  EXPECT_NEAR(body["temperature"].get<double>(), 0.2, 1e-6);
  const std::string prompt = body["messages"].back()["content"];
  // Matching "1." together with the heading pins n2 as the first related note.
  EXPECT_NE(prompt.find("Related notes:\n1. Groceries list old [Manual]\n"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("Trashed"), std::string::npos);
  // The query was sent with blanks on both sides, so this also shows that it is trimmed before it
  // enters the prompt.
  EXPECT_TRUE(prompt.ends_with("User request:\nmake a list of groceries"));
}

TEST_F(QuickEdit, RefusalsLeaveTheNoteAlone) {
  // The draft is passed along to show that a blank query is refused before the draft is saved; the
  // content and revision checks at the end would notice it.
  EXPECT_EQ(edit({{"noteId", "n1"}, {"query", "  "}, {"draftContent", "draft"}}),
            (Json{{"error", "Describe how to change the current note first."}}));
  EXPECT_EQ(edit({{"noteId", "t1"}, {"query", "fix"}}), (Json{{"error", "Note not found"}}));
  // Both refusals above are decided before the model is asked.
  EXPECT_TRUE(fake.requests().empty());
  // A cut reply would lose the note's end; a bare fence says nothing.
  fake.set_finish_reason("length");
  EXPECT_TRUE(edit({{"noteId", "n1"}, {"query", "fix"}}).contains("error"));
  // The finish reason stays set on the fake between requests, so it is put back to let the next
  // case test the bare fence alone.
  fake.set_finish_reason("stop");
  fake.set_reply("```");
  // The bare fence strips down to an empty text. The call still succeeds, but the note keeps "milk
  // eggs" and gains no revision.
  const Json kept = edit({{"noteId", "n1"}, {"query", "fix"}});
  ASSERT_TRUE(kept.contains("ok")) << kept;
  EXPECT_EQ(stored("n1").content, "milk eggs");
  EXPECT_EQ(revisions_of("n1"), 0u);
}

TEST_F(QuickEdit, AnEditMadeWhileTheModelWorksIsNotWrittenOver) {
  fake.set_reply("rewritten");
  // The callback runs while the model request is being served, which places this update after the
  // command has read the note and before it would write the reply.
  fake.on_request([this] {
    (void)notes_update_note(file, "n1", std::nullopt, "typed meanwhile", std::nullopt, RevisionSource::user_edit());
  });
  EXPECT_EQ(edit({{"noteId", "n1"}, {"query", "fix"}}), (Json{{"error", std::string(kNoteChangedMeanwhileError)}}));
  EXPECT_EQ(stored("n1").content, "typed meanwhile");
}

TEST_F(QuickEdit, TheDraftIsSavedFirstAndEdited) {
  fake.set_reply("Draft, fixed.");
  const Json answer = edit({{"noteId", "n1"}, {"query", "fix"}, {"draftContent", "draft, broken"}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  // The request carries the draft and not the stored "milk eggs", so the model edits what the user
  // sees in the editor.
  EXPECT_NE(fake.last_request().body.find("draft, broken"), std::string::npos);
  EXPECT_EQ(stored("n1").content, "Draft, fixed.");
}

TEST_F(QuickEdit, AnExpiredCloudSessionIsRenewedOnce) {
  use_cloud("me@example.com");
  ASSERT_TRUE(keyring->set("quelby-cloud", "me@example.com", "old-jwt"));
  // The server refuses "old-jwt", so the edit can succeed only with a token stored after the first
  // refusal.
  fake.require_key("new-jwt");
  // Plays the front end: it answers the expiry event by storing a new token, which the waiting
  // command picks up for its second try. It must be subscribed before the edit, since the bridge
  // call blocks until the answer.
  h().subscribe_emitted([this](const host::Event& e) {
    if (e.name == "cloud-session-expired") (void)keyring->set("quelby-cloud", "me@example.com", "new-jwt");
  });
  fake.set_reply("renewed edit");
  const Json answer = edit({{"noteId", "n1"}, {"query", "fix"}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(stored("n1").content, "renewed edit");
  std::size_t expired = 0;
  for (auto& [name, payload] : events()) expired += name == "cloud-session-expired";
  EXPECT_EQ(expired, 1u);
}

TEST_F(QuickEdit, WithoutAnAccountTheCloudErrorComesBackAtOnce) {
  // A blank address counts as no account, so there is nobody whose session could be renewed: no
  // expiry event goes out and no second request follows.
  use_cloud(" ");
  fake.require_key("new-jwt");
  EXPECT_TRUE(edit({{"noteId", "n1"}, {"query", "fix"}}).contains("error"));
  EXPECT_LE(fake.requests().size(), 1u);
  EXPECT_TRUE(events().empty());
}

TEST(QuickEditFences, OnlyALeadingFenceIsStripped) {
  EXPECT_EQ(quick_edit_strip_fences("```md\n\nText\n```  "), "Text");
  // A closing fence is not required; the text after the opening line is kept and trimmed.
  EXPECT_EQ(quick_edit_strip_fences("  ```\nA\n"), "A");
  // Text before the fence means the fence belongs to the note, so nothing is removed, not even the
  // closing line.
  EXPECT_EQ(quick_edit_strip_fences("Intro\n```markdown\nx\n```"), "Intro\n```markdown\nx\n```");
  EXPECT_EQ(quick_edit_strip_fences("```"), "");
}

}  // namespace
}  // namespace quelby::notes
