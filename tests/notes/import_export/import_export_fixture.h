/*
 * Runs the commands end to end against stores on disk: SetUp hands the settings, secrets, notes
 * state, picked paths, printer and cloud client to a shell builder and starts the app. Tests then
 * send JSON through invoke and compare the answer, the stored notes or the written files. The
 * shared objects are held here as well as by the app, so a test can change them between two
 * commands, as with a picked path or a printer outcome. The record builders give notes with fixed
 * times to seed before a command.
 */
#pragma once
// The import and export commands through the dispatcher on a running shell:
// a configuration folder of their own (notes.json, attachments, settings),
// the fake cloud service behind the attachment downloads, the open dialog's
// picked paths, and a PDF printer the test scripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "notes/attachments/attachments_fixture.h"
#include "commands/dispatch.h"
#include "host/keyring.h"
#include "host/pdf_printer.h"
#include "host/picked_files.h"
#include "notes/import_export/import_export_commands.h"
#include "notes/notes_state.h"
#include "notes/store/notes_json.h"
#include "notes/store/notes_store.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "support/running_app.h"

namespace quelby::notes::testing {

class ImportExportCommandsTest : public AttachmentsFixture {
protected:
  using Json = nlohmann::json;

  void SetUp() override {
    auto keyring = std::make_shared<host::MemoryKeyring>();
    settings::SettingsStoreOptions so;
    so.keyring = keyring;
    store_ = std::make_shared<settings::SettingsStore>(std::move(so));
    settings_ = std::make_shared<settings::SettingsState>();
    settings_->value = store_->settings_snapshot();
    // The callback takes a duration and returns at once, so a wait handed to it costs the test no
    // time.
    secrets_ = std::make_shared<account::CloudSecretStore>(keyring, [](std::chrono::milliseconds) {});
    commands::ArmRegistry arms;
    register_import_export_commands(arms);
    auto dispatcher = commands::Dispatcher::create(std::move(arms));
    host::ShellBuilder builder;
    builder.invoke_handler(dispatcher->handler());
    builder.manage(settings_).manage(store_).manage(secrets_).manage(notes_).manage(picked_);
    // Handed over as a pointer to the interface, while the member keeps the scripted type: tests
    // set outcomes and read the recorded prints on the same object.
    builder.manage(std::shared_ptr<host::PdfPrinter>(printer_));
    builder.manage(
        std::make_shared<account::CloudApi>(account::CloudApi{*core::HttpClient::create(), cloud.base_url()}));
    auto running = test::RunningApp::start(builder);
    ASSERT_TRUE(running) << running.error().message;
    app_.emplace(std::move(*running));
  }
  // Stops the app before any member goes. A derived fixture's members are destroyed before those
  // of this class, so without this the app would outlive a folder such as the one
  // NotePdfExportTest adds.
  void TearDown() override { app_.reset(); }

  // The token is filed under the same email that the settings hold, so the two texts must stay
  // equal. A failed ASSERT here leaves only this helper, not the test that called it.
  void sign_in() {
    ASSERT_TRUE(settings::update(*settings_, *store_, [&](settings::AppSettings& s) {
      s.cloud_user_email = "ada@example.com";
    }));
    ASSERT_TRUE(secrets_->set("ada@example.com", "tok-1"));
  }
  void change_settings(const std::function<void(settings::AppSettings&)>& change) {
    ASSERT_TRUE(settings::update(*settings_, *store_, change));
  }

  // Gives the raw answer text. Tests that check the order of keys need it, because Json sorts the
  // keys of an object when it parses.
  core::Result<std::string> invoke(std::string_view command, const Json& args) {
    return app_->handle().invoke(command, args.dump(), "main");
  }
  // The answer as JSON; a failed call fails the test.
  Json invoke_ok(std::string_view command, const Json& args) {
    // EXPECT and not ASSERT, which works only in functions returning void. After a failure the
    // test goes on with a null Json.
    auto r = invoke(command, args);
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error().message);
    return r ? Json::parse(*r) : Json();
  }
  // The error text of a call that must fail.
  std::string invoke_error(std::string_view command, const Json& args) {
    auto r = invoke(command, args);
    EXPECT_FALSE(r) << command << " answered " << (r ? *r : "");
    return r ? std::string() : r.error().message;
  }

  NotesFile notes() const { return NotesFile(dir.path() / "notes.json"); }
  NotesStore stored_notes() const { return notes_store_load(notes()); }
  void seed_notes(const NotesStore& store) const { ASSERT_TRUE(notes_store_save(notes(), store)); }

  host::AppHandle& handle() { return app_->handle(); }

  // Both variables are set while the fixture is constructed, so before SetUp builds the settings
  // store. The folder comes from the base class and exists by then.
  test::ScopedEnvVar attachments_env_{"QUELBY_ATTACHMENTS_DIR", (dir.path() / "attachments").string()};
  test::ScopedEnvVar config_env_{"QUELBY_CONFIG_DIR", dir.path().string()};
  test::TempDir work;  // the user's own folders
  std::shared_ptr<settings::SettingsStore> store_;
  std::shared_ptr<settings::SettingsState> settings_;
  std::shared_ptr<account::CloudSecretStore> secrets_;
  std::shared_ptr<NotesState> notes_ = std::make_shared<NotesState>();
  std::shared_ptr<host::PickedFiles> picked_ = std::make_shared<host::PickedFiles>();
  std::shared_ptr<host::ScriptedPdfPrinter> printer_ = std::make_shared<host::ScriptedPdfPrinter>();
  std::optional<test::RunningApp> app_;
};

// A store with the given notebooks and notes; times are store texts.
inline Notebook notebook_record(std::string id, std::string name) {
  Notebook nb;
  nb.id = std::move(id);
  nb.name = std::move(name);
  nb.created_at = "1700000000";
  nb.updated_at = "1700000000";
  return nb;
}

// The update time is a parameter because the export orders notes by it; the creation time is the
// same for each note.
inline Note note_record(std::string id, std::string notebook_id, std::string title, std::string content,
                        std::string updated_at = "1700000000") {
  Note n;
  n.id = std::move(id);
  n.notebook_id = std::move(notebook_id);
  n.title = std::move(title);
  n.content = std::move(content);
  n.created_at = "1700000000";
  n.updated_at = std::move(updated_at);
  return n;
}

}  // namespace quelby::notes::testing
