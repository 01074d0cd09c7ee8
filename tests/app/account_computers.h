/*
 * Simulates a user's computers from temporary folders, in-memory keyrings and running shells, and
 * drives them through the program's own commands and sync functions. A test creates the
 * environment guard first, then the fake cloud, then the computers, so that the computers stop
 * before what they refer to goes away. From there sign_in gives the cloud a token and invokes the
 * command, make_records writes local records and uploads an attachment, and sync exchanges them
 * with the account. The results of held and cloud_holds have the same shape, so the ids
 * make_records returns can be looked up on either side. The computers share the cloud, the storage
 * and the process environment.
 */
#pragma once
// Computers of one user with two cloud accounts, on one fake cloud service
// that keeps every account's records: each computer is a configuration
// folder of its own with its own settings clock, a running shell wired as
// the program wires the account commands, the syncs of every kind and the
// one road that starts the per-account state afresh. Steps run one at a
// time (the configuration folder is the process's environment).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "account/account_services.h"
#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "account/session_commands.h"
#include "app/account_wiring.h"
#include "app/app_state.h"
#include "app/notes_wiring.h"
#include "app/settings_wiring.h"
#include "boards/board_ops.h"
#include "boards/boards_state.h"
#include "boards/boards_store.h"
#include "commands/dispatch.h"
#include "core/fs.h"
#include "core/ids.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_cloud_attachments.h"
#include "fakes/fake_storage.h"
#include "host/keyring.h"
#include "meeting/meeting_state.h"
#include "meeting/record/meeting_history.h"
#include "notes/attachments/attachment_store.h"
#include "notes/attachments/attachment_upload.h"
#include "notes/jobs/initial_sync.h"
#include "notes/jobs/sync_cycle.h"
#include "notes/jobs/sync_kinds.h"
#include "notes/notes_state.h"
#include "notes/store/agent_conversations.h"
#include "notes/store/note_ops.h"
#include "notes/store/notebook_ops.h"
#include "notes/store/notes_store.h"
#include "notes/sync/vocabulary_cloud_sync.h"
#include "settings/history_store.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/settings_sync.h"
#include "settings/settings_update.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace quelby::test {

// One record of every synchronised kind, by its id (the dictionary word by
// its entry id "dictionary:<key>").
struct KindIds {
  // A kind that could not be made has no entry, so look ids up with find unless the making is
  // known to have worked.
  std::map<std::string, std::string> by_kind;  // kind (the cloud's name) -> id
};

// These names serve both as keys in the maps below and as the kinds asked of the fake cloud, so
// they must match its spelling. A new kind also needs a step in make_records and in held.
inline const std::vector<std::string>& record_kinds() {
  static const std::vector<std::string> kinds = {"folders",  "notes",          "boards",        "cards",      "vocabulary",
                                                 "meetings", "transcriptions", "conversations", "attachments"};
  return kinds;
}

// Methods that work on this computer's files call use() first, because the environment names one
// computer at a time and the last call wins. Code running on another thread sees whichever folders
// are set at that moment.
class AccountComputer {
public:
  AccountComputer(FakeCloud& cloud, FakeStorage& storage, std::int64_t clock_off_ms)
      : cloud_(cloud), storage_(storage), offset_(clock_off_ms) {
    use();
    // The offset is captured by value, so copies of this clock do not depend on the computer
    // object. An offset of 300000 makes it run five minutes ahead of the real time, and a negative
    // one makes it run behind.
    const auto clock = [off = offset_] {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      return static_cast<std::uint64_t>(ms + off);
    };
    settings::SettingsStoreOptions so;
    so.keyring = keyring_;
    // The store takes one callback for saves, so this one passes the same before, after and origin
    // to both recorders: the dictionary's first, then the settings sync's, which stamps with the
    // shifted clock.
    so.saved = [dictionary = notes::vocab_edits_recorder(),
                synced = settings::settings_sync_edits_recorder({.now_ms = clock})](
                   const settings::AppSettings& before, const settings::AppSettings& after, settings::SaveBy by) {
      dictionary(before, after, by);
      synced(before, after, by);
    };
    store_ = std::make_shared<settings::SettingsStore>(std::move(so));
    state_ = app::app_state_new(store_->settings_snapshot());
    // The state starts as a copy of the stored settings and has to follow later saves, since
    // email_now reads the state while stored reads the store.
    store_->mirror_saves_into(state_->settings);
    // The pause function does nothing, so any wait the secret store asks for passes at once.
    secrets_ = std::make_shared<account::CloudSecretStore>(keyring_, [](std::chrono::milliseconds) {});
    api_ = std::make_shared<account::CloudApi>(account::CloudApi{*core::HttpClient::create(), cloud.base_url()});
    auto link = app::settings_sync_link(api_, secrets_);
    // The link gets the same shifted clock as the edit recorder above, so both sides of the
    // settings sync measure time alike on this computer.
    link->now_ms = clock;
    auto services = app::account_services_wiring(nullptr, nullptr, nullptr, "");
    services->initial_cloud_sync = {};  // run by the test, in its turn
    services->config_dir = dir_.path();
    commands::ArmRegistry arms;
    account::register_session_commands(arms);
    dispatcher_ = commands::Dispatcher::create(std::move(arms));
    host::ShellBuilder builder;
    host::WindowConfig main;
    // sign_in and sign_out invoke their commands under this label, so it must stay the same in all
    // three places.
    main.label = "main";
    main.visible = false;
    builder.window(main);
    // The shared objects are handed to the builder before the shell starts, so the commands find
    // the same instances this class keeps for its own reads.
    app::manage_app_state(builder, state_);
    builder.manage(store_)
        .manage(secrets_)
        .manage(api_)
        .manage(link)
        .manage(app::sync_services_wiring(state_))
        .manage(services)
        .manage<host::Keyring>(keyring_)
        .invoke_handler(dispatcher_->handler());
    auto running = RunningApp::start(builder);
    // A constructor cannot use the fatal ASSERT macros, so a failed start is recorded here and
    // app_ stays empty.
    EXPECT_TRUE(running) << (running ? "" : running.error().message);
    if (running) app_.emplace(std::move(*running));
  }
  ~AccountComputer() {
    // Stops the shell while the stores and the temporary folder still exist, since members are
    // destroyed after this body. Nothing is stopped if the start failed.
    if (app_) (void)app_->stop();
  }

  // This computer's folders: the configuration folder, and the roaming and
  // local application-data folders (the meetings live in the roaming one).
  void use() const {
    ::setenv("QUELBY_CONFIG_DIR", dir_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "roaming").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.path() / "local").c_str(), 1);
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Needs a shell that started; app_ is empty otherwise.
  host::AppHandle& handle() { return app_->handle(); }
  const std::shared_ptr<app::AppState>& state() const { return state_; }

  // cloud_store_session as the sign-in page delivers it, with a new device
  // token the cloud knows; then the first sync of a fresh sign-in.
  void sign_in(const std::string& email) {
    use();
    // The counter is shared by all computers in the process, so no two sign-ins get the same
    // token, even for one address. The first is "qdt_1_" followed by the email.
    static std::atomic<int> tokens{0};
    const std::string token = "qdt_" + std::to_string(++tokens) + "_" + email;
    // The cloud must know the token before the command delivers it.
    cloud_.add_session(email, token);
    // Read before the command, which changes the signed-in email. A direct move from one account
    // to another is not fresh, so no sync runs here and the test calls sync itself.
    const bool fresh = email_now().empty();
    auto r = handle().invoke("cloud_store_session", nlohmann::json{{"token", token}, {"email", email}}.dump(), "main");
    // A fatal assertion leaves just this method, so the sync below is skipped but the calling test
    // goes on.
    ASSERT_TRUE(r) << r.error().message;
    if (fresh) sync();
  }
  void sign_out() {
    use();
    auto r = handle().invoke("cloud_logout", "{}", "main");
    ASSERT_TRUE(r) << r.error().message;
  }
  std::string email_now() {
    // The email is copied under the lock, as commands and syncs may change the settings from other
    // threads. Do not call this with that mutex held.
    std::lock_guard lock(state_->settings->mutex);
    return state_->settings->value.cloud_user_email;
  }
  // Looks the secret up under the email signed in now, and gives an empty string when there is
  // none.
  std::string token() { return secrets_->get(email_now()).value_or(""); }

  // Every kind once, as the first sync after a sign-in runs them (settings
  // included), and the attachments' cycle of the loop.
  void sync() {
    use();
    auto ctx = notes::sync_context(handle());
    ASSERT_TRUE(ctx) << ctx.error().message;
    notes::initial_cloud_sync(*ctx);
    // The email, token and cursor are read after the first sync, so the attachments' cycle starts
    // from the settings as that sync left them.
    const std::string email = email_now();
    auto done = notes::run_sync_cycle(*ctx, notes::attachments_cycle_kind(*ctx), email, token(),
                                      notes::sync_cursor_read(*ctx, &settings::AppSettings::attachments_last_sync_at));
    ASSERT_TRUE(done) << done.error().message;
  }

  // Changes go through the store as well as the state, so they count as saved edits with the
  // recorders above and can win or lose in a later settings sync.
  void change(const std::function<void(settings::AppSettings&)>& fn) {
    use();
    ASSERT_TRUE(settings::update(*state_->settings, *store_, [&](settings::AppSettings& s) { fn(s); }));
  }
  settings::AppSettings stored() { return store_->settings_snapshot(); }

  // One record of every kind, named after `tag`; the attachment is uploaded
  // to the account signed in now.
  KindIds make_records(const std::string& tag) {
    use();
    // The order below follows the references: a note needs its notebook's id, a card its board's,
    // and the attachment its note's. When a notebook, note or board fails, the ids made so far are
    // returned, since going on would use a missing parent.
    KindIds out;
    auto notebook = notes::notes_create_notebook(notes::notes_file(), "Notebook " + tag);
    EXPECT_TRUE(notebook);
    if (!notebook) return out;
    out.by_kind["folders"] = notebook->id;
    auto note = notes::notes_create_note(notes::notes_file(), notebook->id, "Note " + tag, "text of " + tag,
                                         notes::NoteSource::Manual, {});
    EXPECT_TRUE(note);
    if (!note) return out;
    out.by_kind["notes"] = note->id;
    auto board = boards::create_board(state_->boards->file, "Board " + tag);
    EXPECT_TRUE(board);
    if (!board) return out;
    out.by_kind["boards"] = board->id;
    auto card = boards::create_card(state_->boards->file, board->id, std::nullopt, "Card " + tag);
    EXPECT_TRUE(card) << (card ? "" : card.error().message);
    if (card) out.by_kind["cards"] = card->id;
    // The entry id comes from the word itself and is not random, so two computers using the same
    // tag would make the same dictionary entry. Give each call its own tag to keep the records
    // apart.
    const std::string word = "word" + tag;
    change([&](settings::AppSettings& s) { s.custom_dictionary.push_back({word, "Word " + tag}); });
    out.by_kind["vocabulary"] = notes::vocab_client_id("dictionary", word);
    meeting::Meeting m;
    m.id = meeting::new_meeting_id();
    m.title = "Meeting " + tag;
    m.started_at = "2027-01-01T10:00:00Z";
    EXPECT_TRUE(state_->meeting->store->save(m));
    out.by_kind["meetings"] = m.id;
    settings::HistoryEntry entry;
    entry.id = core::new_uuid_v4();
    // History times are whole seconds written as text, taken from the real clock and not from this
    // computer's shifted one.
    entry.timestamp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    entry.raw_text = "raw " + tag;
    entry.processed_text = "dictated " + tag;
    entry.mode = "dictation";
    entry.model_name = "whisper";
    entry.language = "en";
    EXPECT_TRUE(settings::history_store_update(dir_.path(), [&](std::vector<settings::HistoryEntry>& entries) {
      entries.push_back(entry);
      return core::ok();
    }));
    out.by_kind["transcriptions"] = entry.id;
    notes::AgentConversation conversation;
    conversation.id = core::new_uuid_v4();
    conversation.title = "Conversation " + tag;
    // One reading of the clock fills both fields, so the conversation starts out with equal
    // creation and update times.
    conversation.created_at = conversation.updated_at = notes::notes_file().store_now();
    EXPECT_TRUE(notes::agent_conversation_upsert(conversation));
    out.by_kind["conversations"] = conversation.id;
    const auto path = dir_.path() / ("file-" + tag + ".md");
    EXPECT_TRUE(core::write_file_atomic(path, "the bytes of " + tag));
    // The endpoint carries the token of the account signed in at this moment, so the attachment
    // goes to that account at once, while the other records wait for sync.
    notes::AttachmentTransfer transfer{notes::CloudSyncEndpoint{*core::HttpClient::create(), cloud_.base_url(), token()},
                                       notes::attachments_folder(), std::nullopt};
    auto attached = notes::attachment_upload(transfer, "note", note->id, path);
    EXPECT_TRUE(attached) << (attached ? "" : attached.error().message);
    if (attached) out.by_kind["attachments"] = attached->client_id;
    return out;
  }

  // The live records of each kind this computer holds, by id.
  std::map<std::string, std::set<std::string>> held() {
    // A kind with no live record gets no key in the result, so look it up with find, or with at
    // where a record is certain to exist.
    use();
    std::map<std::string, std::set<std::string>> out;
    const notes::NotesStore notes_store = notes::notes_file().load();
    for (const auto& b : notes_store.notebooks)
      if (b.live()) out["folders"].insert(b.id);
    for (const auto& n : notes_store.notes)
      if (n.live()) out["notes"].insert(n.id);
    {
      // The block releases the boards lock before the other stores are read, so no two store locks
      // are held together here.
      auto lock = boards::boards_lock(state_->boards->file);
      const boards::BoardStore boards_store = lock.boards_store_load();
      for (const auto& b : boards_store.boards)
        if (b.live()) out["boards"].insert(b.id);
      for (const auto& c : boards_store.cards)
        if (c.live()) out["cards"].insert(c.id);
    }
    // Dictionary entries have no store of their own here: their ids are worked out from the saved
    // settings.
    for (const auto& [id, entry] : notes::vocab_entries_from_settings(stored())) out["vocabulary"].insert(id);
    for (const auto& m : state_->meeting->store->scan()) out["meetings"].insert(m.id);
    for (const auto& e : settings::history_store_load(dir_.path()))
      if (e.live()) out["transcriptions"].insert(e.id);
    for (const auto& c : notes::agent_conversations_read())
      if (c.live()) out["conversations"].insert(c.id);
    {
      auto lock = notes::attachments_lock(notes::attachments_folder());
      for (const auto& a : lock.attachments_store_load().attachments)
        if (a.live()) out["attachments"].insert(a.client_id);
    }
    return out;
  }

private:
  FakeCloud& cloud_;
  FakeStorage& storage_;
  // Milliseconds added to the real time; positive runs ahead, negative behind.
  std::int64_t offset_;
  TempDir dir_;
  // In memory and private to this computer, so a secret saved on one computer is not seen by
  // another.
  std::shared_ptr<host::MemoryKeyring> keyring_ = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<settings::SettingsStore> store_;
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<account::CloudSecretStore> secrets_;
  std::shared_ptr<account::CloudApi> api_;
  std::shared_ptr<commands::Dispatcher> dispatcher_;
  // Declared last so that it is destroyed first, before the stores and the folder the shell works
  // with.
  std::optional<RunningApp> app_;
};

// The folders the computers change, as they were before them.
struct ComputersEnvironment {
  // Tells an unset variable, which gives nullopt, from one set to an empty text, so that either
  // can be put back as it was.
  static std::optional<std::string> now(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  // The present values are read while the guard is being built, so it must exist before the first
  // computer, whose constructor already overwrites them.
  ScopedEnvVar config{"QUELBY_CONFIG_DIR", now("QUELBY_CONFIG_DIR")};
  ScopedEnvVar roaming{"XDG_CONFIG_HOME", now("XDG_CONFIG_HOME")};
  ScopedEnvVar local{"XDG_DATA_HOME", now("XDG_DATA_HOME")};
};

// The live records of each kind an account's cloud holds, by id.
inline std::map<std::string, std::set<std::string>> cloud_holds(const FakeCloud& cloud,
                                                               const FakeCloudAttachments& attachments,
                                                               const std::string& account) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& kind : record_kinds()) {
    // Attachments are kept by a separate fake and are added after this loop.
    if (kind == "attachments") continue;
    for (const auto& text : cloud.kept_rows(account, kind)) {
      const auto row = nlohmann::json::parse(text);
      // Both a missing and a null "deleted_at" mean the record is live. The contains check has to
      // come first, because reading a missing key from a const JSON object is not allowed.
      if (row.contains("deleted_at") && !row["deleted_at"].is_null()) continue;
      out[kind].insert(row["client_id"].get<std::string>());
    }
  }
  for (const auto& rec : attachments.records(account)) {
    if (rec.contains("deleted_at") && !rec["deleted_at"].is_null()) continue;
    // Uses the client id, the same one make_records and held report, so the sets can be compared
    // directly.
    out["attachments"].insert(rec["client_id"].get<std::string>());
  }
  return out;
}

}  // namespace quelby::test
