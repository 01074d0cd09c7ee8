// What the real program leaves in its folders: after a session that writes
// most of its stores and records a meeting only the user can read any of it,
// and the temporaries a killed run left are gone once the next run reads
// each store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "audio/wav.h"
#include "fakes/raw_http.h"
#include "quelby_instance.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs Quelby as a separate process inside one temporary directory, drives it over HTTP and then
// judges the files on disk. Both tests start the process into q_, send commands through call() to
// fill the stores, and walk the same three roots: the config folder, xdg and xdg-data. One test
// looks after an orderly stop; the other kills the process, plants half-written files and starts a
// second process on the same directory. call() takes port, token and origin from q_, so it works
// only between a start and a stop.
class UserFilesProcess : public ::testing::Test {
protected:
  // Posts the arguments as JSON and hands back what the answer holds under "ok". It uses EXPECT
  // because ASSERT needs a function returning void. An object without "ok" gives null, while an
  // answer that is no JSON object makes value() throw and so ends the test.
  json call(const std::string& command, const json& args = json::object()) {
    // Built anew for each request, so that calls after a restart carry the token and origin of the
    // new process.
    const std::string headers = "Authorization: Bearer " + q_.bridge.token + "\r\nOrigin: " + q_.bridge.origin() +
                                "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\n";
    auto r = quelby::test::raw_request(q_.bridge.port, "POST", "/invoke/" + command, args.dump(), headers);
    EXPECT_TRUE(r && r->status == 200) << command << ": " << (r ? r->body : r.error().message);
    // With exceptions switched off, a body that is not JSON becomes a discarded value, and the
    // check below can still name the command.
    const json answer = r ? json::parse(r->body, nullptr, false) : json();
    EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer.dump();
    return answer.value("ok", json());
  }

  // Declared before q_ and therefore destroyed after it: the directory outlasts the instance that
  // works in it.
  quelby::test::TempDir tmp_;
  quelby::test::QuelbyInstance q_;
};

TEST_F(UserFilesProcess, EveryFileItWroteIsTheUsersAlone) {
  // A second of tone for the simulated microphone.
  std::vector<float> tone(16000);
  // 0.1 radian per sample at 16000 samples a second is a tone of about 255 Hz, with a peak of 0.3.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.1f);
  auto wav = quelby::audio::encode_wav_16k_mono(tone);
  ASSERT_TRUE(wav);
  const fs::path mic = tmp_.path() / "mic.wav";
  quelby::test::write_file(mic, std::string(wav->begin(), wav->end()));

  // The recording must be on disk before this, since the process gets its path through its
  // environment at launch.
  q_ = quelby::test::start_quelby(tmp_.path(), {{"QUELBY_SIM_AUDIO", mic.string()}});
  ASSERT_NE(q_.bridge.port, 0);

  json settings = call("get_settings");
  // The fetched object is changed in one field and sent back whole, so the other settings keep
  // their values.
  settings["theme"] = "light";
  call("save_settings_cmd", {{"newSettings", settings}});
  const json notebook = call("create_notebook", {{"name", "Work"}});
  // The notebook's id comes from the answer above, so the two calls cannot change places.
  call("create_note", {{"notebookId", notebook["id"]}, {"title", "Plans"}, {"content", "tulip bulbs"},
                       {"source", "manual"}, {"tags", json::array()}, {"rawTranscription", nullptr}});
  (void)call("search_notes", {{"query", "tulip"}});
  const json board = call("create_board", {{"name", "Garden"}});
  call("create_card", {{"boardId", board["id"]}, {"columnId", board["columns"][0]["id"]}, {"title", "dig"}});
  // The outermost braces of turns make an array; the pairs inside form its single object, one turn
  // with role and content.
  call("notes_agent_save_history", {{"noteId", "n1"}, {"turns", {{{"role", "user"}, {"content", "hi"}}}}});
  call("save_speaker_profile", {{"name", "Ana"}, {"embedding", {0.5, -1.25}}});
  call("create_notes_backup");
  const json meeting = call("start_meeting_session_with_mode", {{"mode", "record_process_after"}});
  // The meeting has to be seen active before it is stopped. Otherwise the wait for "not active"
  // could be met by the state before it began.
  ASSERT_TRUE(quelby::test::eventually([&] { return call("is_meeting_active") == true; }));
  call("stop_meeting_session");
  ASSERT_TRUE(quelby::test::eventually([&] { return call("is_meeting_active") == false; }));

  // The walk starts only once the process has ended, so no file appears or vanishes under the
  // iterator.
  auto status = q_.stop();
  ASSERT_TRUE(status && status->success());

  std::vector<std::string> names;
  std::vector<std::string> wrong;
  for (const auto& top : {q_.config, tmp_.path() / "xdg", tmp_.path() / "xdg-data"}) {
    // A root that was never created is skipped, because the directory iterator throws on a missing
    // path.
    if (!fs::exists(top)) continue;
    const auto check = [&](const fs::path& p) {
      // symlink_status judges a link itself and not its target. The mask keeps the nine permission
      // bits, so a directory with mode 2700 counts as 0700.
      const auto mode = fs::symlink_status(p).permissions() & fs::perms::all;
      const bool dir = fs::is_directory(fs::symlink_status(p));
      // Directories must be exactly 0700 and files exactly 0600; a stricter 0400 would be listed
      // as wrong too.
      const auto want = dir ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
      names.push_back(fs::relative(p, tmp_.path()).string());
      if (mode != want) wrong.push_back(fs::relative(p, tmp_.path()).string());
    };
    // The recursive iterator yields what lies below the root but not the root, which is therefore
    // checked by itself.
    check(top);
    for (const auto& entry : fs::recursive_directory_iterator(top)) check(entry.path());
  }
  const auto seen = [&](std::string_view part) {
    return std::ranges::any_of(names, [&](const std::string& n) { return n.find(part) != std::string::npos; });
  };
  // Without this, folders in which nothing was written would pass the permission check. The match
  // is on part of the relative path, so a file counts in whatever subfolder it lies.
  for (std::string_view part : {"settings.json", "notes.json", "boards.json", "notes_agent_history.json",
                                "speaker_profiles.json", "meeting.json", "logs"})
    EXPECT_TRUE(seen(part)) << part << " was not written; seen: " << testing::PrintToString(names);
  EXPECT_TRUE(wrong.empty()) << "readable by others: " << testing::PrintToString(wrong);
  (void)meeting;
}

TEST_F(UserFilesProcess, TemporariesAKilledRunLeftAreClearedWhenEachStoreLoads) {
  q_ = quelby::test::start_quelby(tmp_.path());
  ASSERT_NE(q_.bridge.port, 0);
  call("create_board", {{"name", "Garden"}});
  call("notes_agent_save_history", {{"noteId", "n1"}, {"turns", {{{"role", "user"}, {"content", "hi"}}}}});
  call("save_speaker_profile", {{"name", "Ana"}, {"embedding", {0.5}}});
  const json notebook = call("create_notebook", {{"name", "Work"}});
  const json note = call("create_note", {{"notebookId", notebook["id"]}, {"title", "Pay rent"}, {"content", ""},
                                         {"source", "manual"}, {"tags", json::array()}, {"rawTranscription", nullptr}});
  // The due date is what gives the calendar something to hold; its files are looked up by name
  // further down.
  call("set_todo_due", {{"noteId", note["id"]}, {"due", "2031-05-01T10:00:00Z"}});
  ASSERT_TRUE(quelby::test::eventually([&] { return fs::exists(q_.config / "Quelby.ics"); }));
  const std::string meeting = call("start_meeting_session_with_mode", {{"mode", "record_process_after"}}).get<std::string>();
  call("stop_meeting_session");
  ASSERT_TRUE(quelby::test::eventually([&] { return call("is_meeting_active") == false; }));
  // Read while the process still runs, because the number is needed again for a temporary's name.
  // SIGKILL cannot be caught, so no shutdown code gets to tidy up.
  const long killed = q_.process->pid();
  ::kill(killed, SIGKILL);
  // The old process must be gone before files are planted, or it could still write beside them.
  ASSERT_TRUE(q_.process->wait_for(std::chrono::seconds(30)));

  // What a kill during each store's write leaves beside its file.
  const auto find = [&](const std::string& name) {
    for (const auto& top : {q_.config, tmp_.path() / "xdg", tmp_.path() / "xdg-data"})
      if (fs::exists(top))
        for (const auto& e : fs::recursive_directory_iterator(top))
          if (e.path().filename() == name) return e.path();
    // An empty path means "not found", which the caller tests before it builds a sibling path.
    return fs::path();
  };
  std::vector<fs::path> left;
  // The naming differs by store: some append .tmp, some swap the extension for it, and the speaker
  // profiles add the process id and a further number, as in speaker_profiles.json.tmp.4242.3 for
  // process 4242.
  for (const auto& [file, temp] : std::vector<std::pair<std::string, std::string>>{
           {"boards.json", "boards.json.tmp"},
           {"notes_agent_history.json", "notes_agent_history.json.tmp"},
           {"speaker_profiles.json", "speaker_profiles.json.tmp." + std::to_string(killed) + ".3"},
           {"meeting.json", "meeting.tmp"},
           {"calendar-index.json", "calendar-index.tmp"},
           {"Quelby.ics", "Quelby.tmp"}}) {
    const fs::path real = find(file);
    ASSERT_FALSE(real.empty()) << file << " was not written";
    left.push_back(real.parent_path() / temp);
    quelby::test::write_file(left.back(), "{\"half\": ");
  }
  // A cached attachment's file, cut short the same way.
  const fs::path cache = q_.config / "attachment-cache" / "3e2d1c0b-9a8f-4e7d-8c6b-5a4938271605";
  // This run stored no attachment, so the folder is made by hand.
  fs::create_directories(cache);
  left.push_back(cache / ".report.pdf.tmp");
  quelby::test::write_file(left.back(), "%PDF-1.");

  // The same directory again, so the second process meets both the real stores and the planted
  // leftovers.
  q_ = quelby::test::start_quelby(tmp_.path());
  ASSERT_NE(q_.bridge.port, 0);
  // Each read makes the new process load one store, and the count of one shows that the real file,
  // not the half-written one, was used.
  EXPECT_EQ(call("get_boards").size(), 1u);
  EXPECT_EQ(call("notes_agent_load_history", {{"noteId", "n1"}}).size(), 1u);
  EXPECT_EQ(call("list_speaker_profiles").size(), 1u);
  EXPECT_EQ(call("list_meetings").size(), 1u);
  EXPECT_EQ(call("list_attachments", {{"ownerType", "note"}, {"ownerClientId", note["id"]}}), json::array());
  (void)meeting;
  // The new run's own saves (a meeting's processing resumes) pass through
  // the same temporaries for a moment: what counts is that none stays.
  for (const auto& temp : left) EXPECT_TRUE(quelby::test::eventually([&] { return !fs::exists(temp); })) << temp;
  auto status = q_.stop();
  ASSERT_TRUE(status && status->success());
}

}  // namespace
