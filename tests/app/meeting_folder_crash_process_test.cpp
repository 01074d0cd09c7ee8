// The real program killed (SIGKILL) at a chosen step of the work it does on
// meeting folders, then started again on the same folders: a deletion must
// leave each meeting whole or gone, and the start-up repair of interrupted
// recordings must tell the user of each one exactly once. The steps are
// seen through inotify, so each kill lands inside the work, not beside it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/raw_http.h"
#include "meeting/record/meeting_audio_files.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_track_file.h"
#include "quelby_instance.h"
#include "support/test_support.h"

namespace quelby {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// File-system events under watched folders, counted as they come.
class FolderWatch {
public:
  FolderWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { EXPECT_GE(fd_, 0); }
  ~FolderWatch() { ::close(fd_); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  void watch(const fs::path& folder, std::uint32_t mask) { EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), mask), 0) << folder; }

  // Until `n` events that `counts` takes have come (true), or `timeout` passed.
  bool wait_for(int n, const std::function<bool(const inotify_event&)>& counts, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    while (seen_ < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if (counts(*e)) ++seen_;
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
    return true;
  }

private:
  int fd_;
  int seen_ = 0;
};

bool named(const inotify_event& e, std::string_view name) { return e.len > 0 && std::string_view(e.name) == name; }

class Program {
public:
  explicit Program(fs::path root) : root_(std::move(root)) {}
  ~Program() {
    if (q_.process) (void)q_.stop();
  }

  fs::path meetings() const { return root_ / "xdg" / "quelby" / "meetings"; }
  meeting::MeetingStore store() const { return meeting::MeetingStore(meetings()); }

  // The simulated microphone plays `wav` from each meeting's start.
  void with_microphone(const fs::path& wav) {
    env_ = {{"QUELBY_LOG_LEVEL", "warn"}, {"QUELBY_SIM_AUDIO", wav.string()}, {"QUELBY_SIM_AUDIO_PACE", "1"}};
  }
  void spawn() { q_ = test::spawn_quelby(root_, env_); }
  void await_bridge() { test::await_bridge(q_); }
  void start() {
    spawn();
    await_bridge();
  }
  void kill_now() { EXPECT_TRUE(q_.kill()); }

  Json call(const std::string& command, const Json& args = Json::object()) { return q_.call(command, args); }
  // A call the kill may cut off: its answer is not looked at.
  void send(const std::string& command, const Json& args) {
    (void)test::raw_request(q_.bridge.port, "POST", "/invoke/" + command, args.dump(), test::page_headers(q_.bridge), 30s);
  }

  std::map<std::string, std::string> listed_statuses() {
    std::map<std::string, std::string> out;
    const Json list = call("list_meetings");
    if (list.is_array()) {
      for (const auto& m : list) out[m.value("id", "")] = m.value("status", "");
    }
    return out;
  }

  // The inbox items of recovered meetings: meeting id to titles.
  std::map<std::string, std::vector<std::string>> recovery_notices() {
    std::map<std::string, std::vector<std::string>> told;
    const Json items = call("notifications_list");
    EXPECT_TRUE(items.is_array());
    if (!items.is_array()) return told;
    for (const auto& item : items) {
      const std::string key = item.value("dedup_key", Json("")).is_string() ? item.value("dedup_key", "") : "";
      if (key.rfind("meeting-recovered:", 0) == 0) told[key.substr(18)].push_back(item.value("title", ""));
    }
    return told;
  }

private:
  fs::path root_;
  test::QuelbyInstance q_;
  std::vector<std::pair<std::string, std::string>> env_ = {{"QUELBY_LOG_LEVEL", "warn"}};
};

// Half a minute of tone for the simulated microphone.
fs::path tone_wav(const fs::path& folder) {
  std::vector<float> tone(30 * 16000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(double(i) * 0.2);
  const fs::path wav = folder / "tone.wav";
  EXPECT_TRUE(meeting::write_meeting_wav(wav, tone));
  return wav;
}

// A meeting made an hour before the program runs, `n` telling them apart.
meeting::Meeting old_record(unsigned n, meeting::MeetingStatus status) {
  std::array<unsigned char, 16> random{};
  random[14] = static_cast<unsigned char>(n >> 8);
  random[15] = static_cast<unsigned char>(n);
  meeting::Meeting m = meeting::meeting_history_new_record(meeting::MeetingMode::RecordProcessAfter, std::nullopt);
  m.id = meeting::new_meeting_id_at(std::chrono::system_clock::now() - 1h, random);
  m.title = "Weekly " + std::to_string(n);
  m.started_at = "2026-03-02T09:00:00Z";
  m.status = status;
  return m;
}

std::map<std::string, std::uintmax_t> files_in(const fs::path& folder) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out[e.path().filename().string()] = e.file_size();
  return out;
}

// A recorded meeting as post-processing leaves it when killed: its record,
// both WAVs and the chunk files of a transcription under way.
std::map<std::string, std::uintmax_t> make_recorded_meeting(const meeting::MeetingStore& store, meeting::Meeting m,
                                                            int chunks = 150) {
  const fs::path folder = *store.folder(m.id);
  fs::create_directories(folder);
  std::vector<float> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(double(i) * 0.2);
  EXPECT_TRUE(meeting::write_meeting_wav(folder / "mic.wav", tone));
  EXPECT_TRUE(meeting::write_meeting_wav(folder / "system.wav", tone));
  for (int i = 0; i < chunks; ++i) test::write_file(folder / ("vad-chunk-" + std::to_string(i) + ".wav"), std::string(512, 'x'));
  m.audio_mic_path = (folder / "mic.wav").string();
  m.audio_system_path = (folder / "system.wav").string();
  m.duration_ms = 1000;
  EXPECT_TRUE(store.save(m));
  return files_in(folder);
}

TEST(MeetingFolderCrash, ADeleteKilledAtAnyStepLeavesTheMeetingWholeOrGone) {
  test::TempDir tmp;
  Program program(tmp.path());
  const meeting::MeetingStore store = program.store();
  // The kill comes after this many file-system steps of each deletion.
  const std::vector<int> kill_after = {1, 2, 20, 90, 150};
  std::vector<std::string> ids;
  std::map<std::string, std::map<std::string, std::uintmax_t>> made;
  for (unsigned n = 0; n < kill_after.size(); ++n) {
    meeting::Meeting m = old_record(n, meeting::MeetingStatus::Recorded);
    made[m.id] = make_recorded_meeting(store, m);
    ids.push_back(m.id);
  }
  program.start();

  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    SCOPED_TRACE(::testing::Message() << "kill after step " << kill_after[i]);
    FolderWatch steps;
    steps.watch(program.meetings(), IN_MOVED_FROM | IN_DELETE);
    steps.watch(program.meetings() / id, IN_DELETE);
    std::jthread ask([&] { program.send("delete_meeting", {{"meetingId", id}}); });
    ASSERT_TRUE(steps.wait_for(kill_after[i], [](const inotify_event&) { return true; }, 30s)) << "the delete did not begin";
    program.kill_now();
    ask.join();
    program.start();

    const auto listed = program.listed_statuses();
    if (listed.contains(id)) {
      // Whole: every file it had, its record pointing at its audio.
      EXPECT_EQ(files_in(program.meetings() / id), made[id]);
    } else {
      EXPECT_EQ(program.call("meeting_exists", {{"meetingId", id}}), false);
    }
    // The meetings not deleted yet are all there, whole.
    for (std::size_t j = i + 1; j < ids.size(); ++j) {
      EXPECT_EQ(listed.count(ids[j]), 1u);
      EXPECT_EQ(files_in(program.meetings() / ids[j]), made[ids[j]]);
    }
    // What a deletion cut short left is cleared at the start.
    EXPECT_TRUE(test::eventually([&] {
      std::size_t entries = 0;
      for (const auto& e : fs::directory_iterator(program.meetings())) entries += e.is_directory();
      return entries == ids.size() - i - 1 + (listed.contains(id) ? 1 : 0);
    }));
  }
}

// The same with the kill at a random moment of the command, from its
// request to well past its answer: wherever it lands, each meeting is whole
// or gone after the restart, and nothing of a deletion is left behind.
TEST(MeetingFolderCrash, ADeleteKilledAtRandomMomentsLeavesEachMeetingWholeOrGone) {
  test::TempDir tmp;
  Program program(tmp.path());
  const meeting::MeetingStore store = program.store();
  constexpr int kKills = 8;
  // Many files, so that the removal itself takes a while to land in.
  constexpr int kChunks = 1500;
  std::vector<std::string> ids;
  std::map<std::string, std::map<std::string, std::uintmax_t>> made;
  for (unsigned n = 0; n <= kKills; ++n) {
    meeting::Meeting m = old_record(n, meeting::MeetingStatus::Recorded);
    made[m.id] = make_recorded_meeting(store, m, kChunks);
    ids.push_back(m.id);
  }
  program.start();
  // How long one deletion takes from its request to its answer.
  const auto asked = Clock::now();
  program.send("delete_meeting", {{"meetingId", ids.back()}});
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked);
  ASSERT_FALSE(fs::exists(program.meetings() / ids.back()));
  ids.pop_back();

  std::mt19937 random(std::random_device{}());
  int whole = 0, gone = 0;
  for (const std::string& id : ids) {
    const auto after = std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, 2 * took.count())(random));
    SCOPED_TRACE(::testing::Message() << "kill " << after.count() << " us after the request (a delete takes "
                                      << took.count() << " us)");
    std::jthread ask([&] { program.send("delete_meeting", {{"meetingId", id}}); });
    std::this_thread::sleep_for(after);
    program.kill_now();
    ask.join();
    program.start();
    if (program.listed_statuses().contains(id)) {
      ++whole;
      EXPECT_EQ(files_in(program.meetings() / id), made[id]);
    } else {
      ++gone;
      EXPECT_EQ(program.call("meeting_exists", {{"meetingId", id}}), false);
      EXPECT_FALSE(fs::exists(program.meetings() / id));
    }
    // Only whole meetings are left in the folder.
    EXPECT_TRUE(test::eventually([&] {
      for (const auto& e : fs::directory_iterator(program.meetings())) {
        if (!made.contains(e.path().filename().string())) return false;
      }
      return true;
    }));
  }
  std::cout << "[ delete   ] a delete takes " << took.count() << " us; of " << kKills << " kills " << whole
            << " left the meeting whole, " << gone << " gone\n";
}

TEST(MeetingFolderCrash, ARecoveryKilledBetweenItsStepsTellsEachMeetingOnce) {
  test::TempDir tmp;
  Program program(tmp.path());
  const meeting::MeetingStore store = program.store();
  // Interrupted recordings: most with audio in their channel file, every
  // fourth with none that reached the disk.
  std::map<std::string, bool> with_audio;
  for (unsigned n = 0; n < 16; ++n) {
    meeting::Meeting m = old_record(n, meeting::MeetingStatus::Recording);
    ASSERT_TRUE(store.save(m));
    const fs::path folder = *store.folder(m.id);
    const bool audio = n % 4 != 3;
    auto file = meeting::MeetingTrackFile::create(folder / "mic.wav");
    ASSERT_TRUE(file);
    if (audio) {
      ASSERT_TRUE(file->append(std::vector<float>(16000 * (2 + n % 3), 0.2f)));
    }
    with_audio[m.id] = audio;
  }
  auto still_recording = [&] {
    int n = 0;
    for (const auto& [id, audio] : with_audio) n += store.load(id)->status == meeting::MeetingStatus::Recording;
    return n;
  };

  // Each start is killed as its repair saves its k-th record.
  for (int k : {1, 2, 3, 5}) {
    const int left = still_recording();
    if (left == 0) break;
    SCOPED_TRACE(::testing::Message() << "killed at save " << k << " of " << left);
    FolderWatch saves;
    for (const auto& [id, audio] : with_audio) saves.watch(program.meetings() / id, IN_MOVED_TO);
    program.spawn();
    const bool reached = saves.wait_for(std::min(k, left), [](const inotify_event& e) { return named(e, "meeting.json"); }, 60s);
    ASSERT_TRUE(reached) << "the repair saved no record";
    program.kill_now();
  }
  ASSERT_GT(still_recording(), 0) << "every repair finished before its kill";

  program.start();
  std::map<std::string, std::string> listed;
  ASSERT_TRUE(test::eventually(
      [&] {
        listed = program.listed_statuses();
        return listed.size() == with_audio.size() &&
               std::none_of(listed.begin(), listed.end(), [](const auto& m) { return m.second == "recording"; });
      },
      60s));
  // One item per meeting, by its key, saying what became of it.
  auto told = program.recovery_notices();
  for (const auto& [id, audio] : with_audio) {
    SCOPED_TRACE(id);
    EXPECT_EQ(listed[id], "recorded");
    EXPECT_EQ(told[id], std::vector<std::string>{audio ? "Meeting recovered" : "Meeting recovered without audio"});
  }
}

// A kill, then a power cut, in a meeting's first seconds, before its first
// window reached the disk: what the cut leaves of the channel files is their
// header (forced to disk when they were made). The meeting comes back
// recorded, without audio, and the user is told so: its record is not lost.
TEST(MeetingFolderCrash, APowerCutInTheFirstSecondsKeepsTheMeetingRecorded) {
  test::TempDir tmp;
  Program program(tmp / "program");
  program.with_microphone(tone_wav(tmp.path()));
  const meeting::MeetingStore store = program.store();
  std::mt19937 random(std::random_device{}());
  std::vector<std::string> ids;
  program.start();
  for (int k = 0; k < 3; ++k) {
    const Json id = program.call("start_meeting_session_with_mode", {{"mode", "local_only"}});
    ASSERT_TRUE(id.is_string()) << id.dump();
    ids.push_back(id.get<std::string>());
    // Before the first window (3.5 s) is committed.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(random)));
    program.kill_now();
    for (const auto& file : fs::directory_iterator(*store.folder(ids.back()))) {
      if (file.path().extension() == ".part") fs::resize_file(file.path(), meeting::kMeetingWavHeaderBytes);
    }
    program.start();
  }
  ASSERT_TRUE(test::eventually([&] {
    const auto listed = program.listed_statuses();
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      return listed.contains(id) && listed.at(id) != "recording";
    });
  }));
  const auto listed = program.listed_statuses();
  const auto told = program.recovery_notices();
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(listed.at(id), "recorded");
    const Json m = program.call("load_meeting", {{"meetingId", id}});
    EXPECT_TRUE(m.value("audio_mic_path", Json()).is_null()) << m.dump();
    for (const auto& file : fs::directory_iterator(*store.folder(id))) EXPECT_NE(file.path().extension(), ".part");
    EXPECT_EQ(told.count(id) ? told.at(id) : std::vector<std::string>{},
              std::vector<std::string>{"Meeting recovered without audio"});
  }
}

// "Keep meeting audio" turned off while a live meeting records: its stop
// would keep no audio, and neither does the repair after a kill.
TEST(MeetingFolderCrash, ALiveMeetingKilledAfterKeepAudioWasTurnedOffComesBackWithoutIt) {
  test::TempDir tmp;
  Program program(tmp / "program");
  program.with_microphone(tone_wav(tmp.path()));
  const meeting::MeetingStore store = program.store();
  program.start();
  const Json id = program.call("start_meeting_session_with_mode", {{"mode", "live_realtime"}});
  ASSERT_TRUE(id.is_string()) << id.dump();
  const fs::path folder = *store.folder(id.get<std::string>());
  // Audio on disk as it records: the first window is forced at once.
  ASSERT_TRUE(test::eventually([&] {
    std::error_code ec;
    return fs::file_size(folder / "mic.wav.part", ec) > meeting::kMeetingWavHeaderBytes;
  }, 30s));
  Json settings = program.call("get_settings");
  settings["meeting_save_audio"] = false;
  ASSERT_TRUE(program.call("save_settings_cmd", {{"newSettings", settings}}).is_null());
  program.kill_now();
  program.start();

  ASSERT_TRUE(test::eventually([&] { return program.listed_statuses()[id] == "recorded"; }));
  const Json m = program.call("load_meeting", {{"meetingId", id}});
  EXPECT_TRUE(m.value("audio_mic_path", Json()).is_null()) << m.dump();
  EXPECT_TRUE(m.value("audio_system_path", Json()).is_null()) << m.dump();
  EXPECT_EQ(files_in(folder).count("mic.wav") + files_in(folder).count("mic.wav.part"), 0u);
  EXPECT_EQ(files_in(folder).count("system.wav") + files_in(folder).count("system.wav.part"), 0u);
  EXPECT_EQ(program.recovery_notices()[id], std::vector<std::string>{"Meeting recovered"});
}

// The system calls of the program, traced by strace one file per thread: a
// new meeting's folder, and the meetings folder when it is made too, is
// synced into its parent by the thread that made it, as a file's folder is
// after its rename. Without that a power cut can take the folder, and the
// record and audio written into it, whatever was synced inside it.
TEST(MeetingFolderCrash, ANewMeetingsFolderIsSyncedIntoItsParent) {
  test::TempDir tmp;
  const fs::path traces = tmp / "trace";
  fs::create_directories(traces);
  const fs::path root = tmp / "program";
  const fs::path meetings = root / "xdg" / "quelby" / "meetings";
  test::QuelbyInstance q = test::start_quelby(
      root, {{"QUELBY_LOG_LEVEL", "warn"}, {"ASAN_OPTIONS", "detect_leaks=0"}},  // the leak check refuses a tracer
      {"strace", "-f", "-ff", "-qq", "-e", "trace=mkdir,mkdirat,openat,fsync", "-o", (traces / "t").string()});
  ASSERT_TRUE(q.process && q.bridge.port != 0);
  const Json id = q.call("start_meeting_session_with_mode", {{"mode", "record_process_after"}});
  ASSERT_TRUE(id.is_string()) << id.dump();
  EXPECT_TRUE(q.call("stop_meeting_session").is_null());
  EXPECT_TRUE(test::eventually(
      [&] { return q.call("load_meeting", {{"meetingId", id}}).value("status", "") == "recorded"; }, 60s));
  // The quit goes to the program; its tracer ends with it.
  const std::string children =
      test::read_file(fs::path("/proc") / std::to_string(q.process->pid()) / "task" / std::to_string(q.process->pid()) / "children");
  ASSERT_FALSE(children.empty());
  ::kill(std::stoi(children), SIGTERM);
  ASSERT_TRUE(q.process->wait_for(60s)) << "the traced program did not end";

  // In one thread's trace: the folder made, then its parent opened and synced.
  const auto synced_after_made = [&](const fs::path& folder) {
    const std::string made = "\"" + folder.string() + "\", 0700) = 0";
    const std::string parent = "\"" + folder.parent_path().string() + "\", O_RDONLY";
    for (const auto& file : fs::directory_iterator(traces)) {
      const std::string trace = test::read_file(file.path());
      std::size_t at = trace.find(made);
      if (at == std::string::npos) continue;
      while ((at = trace.find(parent, at)) != std::string::npos) {
        const std::size_t eq = trace.find(") = ", at);
        const std::string fd = trace.substr(eq + 4, trace.find('\n', eq) - eq - 4);
        at = eq;
        // strace pads the call out to a column before its result.
        const std::size_t sync = trace.find("fsync(" + fd + ")", at);
        if (sync == std::string::npos) continue;
        const std::string line = trace.substr(sync, trace.find('\n', sync) - sync);
        if (line.ends_with("= 0")) return true;
      }
      return false;
    }
    ADD_FAILURE() << "no thread made " << folder;
    return false;
  };
  EXPECT_TRUE(synced_after_made(meetings / id.get<std::string>()));
  EXPECT_TRUE(synced_after_made(meetings));
}

}  // namespace
}  // namespace quelby
