/*
 * Checks meeting ids, timestamp text and a store that keeps one folder per meeting with a
 * meeting.json inside. The store tests work in a temporary directory of their own: they save
 * records or plant raw text there, call the store, then compare both the returned value and what
 * is left on disk. A new MeetingStore is made for nearly every call, so whatever one call must
 * know of an earlier one has to come from the folder or from state kept outside the object. The
 * later tests add a second process and several threads writing the same record.
 */
#include "meeting/record/meeting_history.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "meeting/record/meeting_json.h"
#include "support/store_reports.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// Goes around the store, so a test can plant text that a save would not produce, such as a cut
// record or one filed under the wrong folder. The stream is a temporary and closes at the end of
// its statement, so the whole text is in the file before the next store call reads it.
void write_meeting_json(const std::filesystem::path& root, const std::string& folder, const std::string& text) {
  std::filesystem::create_directories(root / folder);
  std::ofstream(root / folder / "meeting.json") << text;
}

// Sets just the three fields the reader insists on; everything else keeps the defaults of Meeting.
// The title follows from the id, so record("x") has the title "T x".
Meeting record(const std::string& id, const std::string& started_at = "2026-01-01T10:00:00Z") {
  Meeting m;
  m.id = id;
  m.title = "T " + id;
  m.started_at = started_at;
  return m;
}

TEST(MeetingIds, TimePartRandomPartAndOrder) {
  // A clock before 1970 counts as time zero instead of wrapping round: 5 s before the epoch gives
  // ten zero characters for the time and sixteen for the random part.
  std::array<unsigned char, 16> zero{};
  EXPECT_EQ(new_meeting_id_at(SysClock::time_point{} - 5s, zero), std::string(26, '0'));
  // Only the low 80 bits reach the id, least significant group first.
  std::array<unsigned char, 16> r{};
  // Bytes 0 to 5 stay 0xff in the next two checks. They are the upper 48 bits, so if any of them
  // reached the id, the expected zeros would not appear.
  r.fill(0xff);
  for (int i = 6; i < 16; ++i) r[std::size_t(i)] = 0;
  // Bit 0 belongs to the least significant group, which comes first, so the 1 stands right after
  // the ten time characters.
  r[15] = 0x01;
  EXPECT_EQ(new_meeting_id_at(SysClock::time_point{}, r).substr(10), "1" + std::string(15, '0'));
  r[15] = 0;
  // The 80 bits make sixteen groups of five. Bit 79 is worth 16 within its group, and character 16
  // of the alphabet, counted from 0, is G.
  r[6] = 0x80;  // bit 79: the top bit of the last group
  EXPECT_EQ(new_meeting_id_at(SysClock::time_point{}, r).substr(10), std::string(15, '0') + "G");
  // 1 ms after the epoch: the last time character is 1.
  EXPECT_EQ(new_meeting_id_at(SysClock::time_point{} + 1ms, zero).substr(0, 10), "0000000001");

  // One clock value serves both ids. Two separate readings could fall in different milliseconds
  // and make the comparison of the time parts fail now and then.
  const auto now = SysClock::now();
  std::array<unsigned char, 16> a{}, b{};
  a[15] = 9;
  b[15] = 3;
  const auto id1 = new_meeting_id_at(now, a), id2 = new_meeting_id_at(now, b);
  EXPECT_EQ(id1.substr(0, 10), id2.substr(0, 10));
  // The time part outweighs the random part: an id made 1 ms later sorts higher even with all
  // random bits zero.
  EXPECT_GT(new_meeting_id_at(now + 1ms, zero), std::max(id1, id2));
  const auto made = new_meeting_id();
  EXPECT_EQ(made.size(), 26u);
  // The alphabet has 32 characters, five bits each, and leaves out I, L, O and U.
  EXPECT_EQ(made.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
}

TEST(MeetingIds, TimestampText) {
  EXPECT_EQ(utc_iso8601_at(SysClock::time_point{} - 1h), "1970-01-01T00:00:00Z");
  // One day plus 3723 s is 01:02:03 on the second day. The 999 ms are cut off, not rounded up to
  // the next second.
  EXPECT_EQ(utc_iso8601_at(SysClock::time_point{} + 86400s + 3723s + 999ms), "1970-01-02T01:02:03Z");
  auto m = meeting_history_new_record(MeetingMode::LocalOnly, std::nullopt);
  // The expected date is taken from the record's own start, not from a second look at the clock,
  // so the test also holds when it runs across midnight.
  EXPECT_EQ(m.title, "Meeting " + m.started_at.substr(0, 10));
  EXPECT_EQ(m.status, MeetingStatus::Recording);
  EXPECT_EQ(m.mode, MeetingMode::LocalOnly);
  EXPECT_FALSE(m.detected_app);
  auto z = meeting_history_new_record(MeetingMode::LiveRealtime, "Zoom");
  // A detected app takes the place of the word Meeting in the title.
  EXPECT_EQ(z.title.substr(0, 5), "Zoom ");
  EXPECT_EQ(z.detected_app, "Zoom");
}

TEST(MeetingStore, SaveCreatesTheFoldersAndLoadReadsItBack) {
  test::TempDir tmp;
  // Neither of the two folders exists yet, so the save has to create the whole chain.
  const auto root = tmp.path() / "deep" / "meetings";
  Meeting m = record("01J8Z3Q4W5E6R7T8Y9V0A1B2C3");
  m.speaker_map["speaker_0"] = "Alice";
  ASSERT_TRUE(MeetingStore(root).save(m));
  const auto file = root / m.id / "meeting.json";
  // The file holds exactly the pretty layout, byte for byte. The repair test relies on the same
  // equality to tell whether a load rewrote the file.
  EXPECT_EQ(test::read_file(file), meeting_to_json(m, MeetingJsonLayout::Pretty));
  // A finished save leaves no meeting.tmp behind; finding one means that a save was cut short.
  EXPECT_FALSE(std::filesystem::exists(root / m.id / "meeting.tmp"));
  auto back = MeetingStore(root).load(m.id);
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(back->speaker_map.at("speaker_0"), "Alice");
}

TEST(MeetingStore, ADeletedMeetingIsNotWrittenAgainByASaveOfTheExistingRecord) {
  test::TempDir tmp;
  const auto root = tmp.path() / "meetings";
  Meeting m = record("01J8Z3Q4W5E6R7T8Y9V0A1B2C4");
  // Only a stored record takes the save.
  auto refused = MeetingStore(root).save_existing(m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(refused.error().message, "Meeting '01J8Z3Q4W5E6R7T8Y9V0A1B2C4' not found");
  // A refused save must not leave an empty folder either, since a listing would then name it as
  // unreadable.
  EXPECT_FALSE(std::filesystem::exists(root / m.id));
  ASSERT_TRUE(MeetingStore(root).save(m));
  m.title = "changed";
  ASSERT_TRUE(MeetingStore(root).save_existing(m));
  EXPECT_EQ(MeetingStore(root).load(m.id)->title, "changed");
  // With audio beside the record, remove has to clear a folder that holds more than meeting.json.
  std::ofstream(root / m.id / "mic.wav") << "audio";

  ASSERT_TRUE(MeetingStore(root).remove(m.id));
  EXPECT_FALSE(std::filesystem::exists(root / m.id));
  // Plays a job that still holds the record in memory and reports its result after the deletion.
  // Its save must fail and must not bring the folder back.
  m.status = MeetingStatus::Ready;
  EXPECT_FALSE(MeetingStore(root).save_existing(m));
  EXPECT_FALSE(std::filesystem::exists(root / m.id));
  // Deleting what is gone is no failure; an id that is no folder name is.
  EXPECT_TRUE(MeetingStore(root).remove(m.id));
  // Joined to the root, this id would name the parent folder, here the whole temporary directory,
  // so the next line checks that it still exists.
  EXPECT_FALSE(MeetingStore(root).remove(".."));
  EXPECT_TRUE(std::filesystem::exists(tmp.path()));
}

TEST(MeetingStore, RefusedIdsMissingAndBrokenRecords) {
  test::TempDir tmp;
  // These ids would name the root itself, lead out of it, or carry a separator or drive mark of
  // some platform. Load answers as for an absent meeting, and save refuses them too.
  for (std::string id : {"..", "a/b", "C:", "", ".", "a\\b"}) {
    auto r = MeetingStore(tmp.path()).load(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message, "Meeting '" + id + "' not found");
    EXPECT_FALSE(MeetingStore(tmp.path()).save(record(id))) << id;
  }
  // None of the refused saves may have written anything, not even a folder.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_EQ(MeetingStore(tmp.path()).load("absent").error().message, "Meeting 'absent' not found");
  write_meeting_json(tmp.path(), "broken", "{\"id\":\"broken\",");
  auto broken = MeetingStore(tmp.path()).load("broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Failed to parse meeting 'broken'");
  // The message names the meeting, and the parser's own error stays attached as the cause.
  ASSERT_TRUE(broken.error().cause);
  EXPECT_EQ(test::read_file(tmp.path() / "broken" / "meeting.json"), "{\"id\":\"broken\",");
}

// One record before and after a load. The entries of times and walls belong together by index,
// while want follows the order of the loaded segments, which a repair may change.
struct RepairCase {
  const char* name;
  std::uint64_t duration;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> times;  // start, end
  // The wall clock text of each segment; a repair takes it as the moment the segment ended.
  std::vector<std::optional<std::string>> walls;
  bool repaired;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
};

// Repair starts when a segment ends more than 10 s past the duration: with 60000 ms, an end of
// 70000 stays and 70001 is repaired. The new end is the wall stamp minus the meeting start, and
// the length is kept: 10:00:05 gives 5000, and 70001 - 69001 = 1000 gives a start of 4000. A
// duration of 0, or one missing or unreadable stamp, leaves all segments as they were.
TEST(MeetingStore, TimestampRepair) {
  const std::string started = "2026-01-01T10:00:00Z";
  // In the sixth case, an end one hour after the start is cut to 60000, and one before the start
  // becomes 0. In the last, 11:00:10+01:00 is 10:00:10 in UTC, so the end is 10000 and the start,
  // 10000 - 99999, stops at 0. That segment then moves ahead of the one at 30999.
  const RepairCase cases[] = {
      {"10 s past is not enough", 60000, {{0, 70000}}, {"2026-01-01T10:00:05Z"}, false, {{0, 70000}}},
      {"just past repairs", 60000, {{69001, 70001}}, {"2026-01-01T10:00:05Z"}, true, {{4000, 5000}}},
      {"still recording", 0, {{0, 99999999}}, {"2026-01-01T10:00:05Z"}, false, {{0, 99999999}}},
      {"one stamp missing", 60000, {{0, 99999}, {1, 2}}, {"2026-01-01T10:00:05Z", std::nullopt}, false,
       {{0, 99999}, {1, 2}}},
      {"stamp unreadable", 60000, {{0, 99999}}, {"yesterday"}, false, {{0, 99999}}},
      {"before the start and past the end", 60000, {{0, 99999}, {10, 20}},
       {"2026-01-01T11:00:00Z", "2026-01-01T09:00:00+00:00"}, true, {{0, 60000}, {0, 0}}},
      {"end before start becomes zero-length; order by start", 60000, {{500, 100}, {0, 99999}},
       {"2026-01-01T10:00:30.999Z", "2026-01-01T11:00:10+01:00"}, true, {{0, 10000}, {30999, 30999}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    Meeting m = record("m1", started);
    m.duration_ms = c.duration;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      TranscriptSegment s;
      s.text = std::to_string(i);
      s.start_ms = c.times[i].first;
      s.end_ms = c.times[i].second;
      s.wall_clock_iso = c.walls[i];
      m.segments.push_back(s);
    }
    ASSERT_TRUE(MeetingStore(tmp.path()).save(m));
    const auto before = test::read_file(tmp.path() / "m1" / "meeting.json");
    auto loaded = MeetingStore(tmp.path()).load("m1");
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& s : loaded->segments) got.emplace_back(s.start_ms, s.end_ms);
    const auto after = test::read_file(tmp.path() / "m1" / "meeting.json");
    if (c.repaired) {
      // The load writes its repair back, so the file must already match the record it returned.
      EXPECT_EQ(after, meeting_to_json(*loaded, MeetingJsonLayout::Pretty));
    } else {
      // Without a repair the load must not touch the file.
      EXPECT_EQ(after, before);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(MeetingStore, ListingNewestFirstSkippingWhatIsNoMeeting) {
  test::TempDir tmp;
  const auto root = tmp.path() / "meetings";
  ASSERT_TRUE(MeetingStore(root).save(record("old", "2024-05-01T00:00:00Z")));
  ASSERT_TRUE(MeetingStore(root).save(record("new", "2025-01-01T00:00:00Z")));
  // The extra 1 at the end makes this text longer, and so greater, than the start of "new". The
  // expected order is that of the plain text, not of parsed times.
  ASSERT_TRUE(MeetingStore(root).save(record("newer", "2025-01-01T00:00:00Z1")));
  write_meeting_json(root, "broken", "[");
  // A readable record whose id is not the name of its folder. If it were listed, "old" would
  // appear twice.
  write_meeting_json(root, "elsewhere", meeting_to_json(record("old"), MeetingJsonLayout::Pretty));
  std::filesystem::create_directories(root / "empty");
  std::ofstream(root / "file.json") << "{}";
  // A link to a good meeting folder must not add a second entry for the same meeting.
  std::filesystem::create_directory_symlink(root / "old", root / "link");
  std::vector<std::string> ids;
  for (const auto& s : MeetingStore(root).scan()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"newer", "new", "old"}));
  EXPECT_TRUE(MeetingStore(tmp.path() / "absent").scan().empty());

  const std::vector<MeetingSummary> one = {meeting_summary_of(record("x"))};
  // Pins the members and their order as text. A readable summary has these 13 and no "unreadable"
  // member.
  EXPECT_EQ(meeting_summaries_to_json(one),
            R"([{"id":"x","title":"T x","detected_app":null,"mode":"record_process_after","status":"ready",)"
            R"("started_at":"2026-01-01T10:00:00Z","ended_at":null,"duration_ms":0,)"
            R"("cost":{"cloud_stt_minutes":0.0,"premium_realtime_minutes":0.0,"llm_credits":0},)"
            R"("meeting_language":null,"name_source":"auto","suggested_title":null,"suggested_title_source":null}])");
}

// A failed listing is told apart from an empty one, and the folders whose
// record could not be read are named (they are still there).
TEST(MeetingStore, ListingFailureAndUnreadableFolders) {
  test::TempDir tmp;
  const auto root = tmp.path() / "meetings";
  // Sets the optional fields to values other than their defaults, so a field that is not carried
  // into the summary shows up below.
  Meeting full = record("m1");
  full.detected_app = "Zoom";
  full.ended_at = "2026-01-01T11:00:00Z";
  full.meeting_language = "de";
  full.suggested_title = "Weekly";
  full.suggested_title_source = "llm";
  full.duration_ms = 3'600'000;
  full.cost.llm_credits = 7;
  full.transcript_lines = {"not in a summary"};
  ASSERT_TRUE(MeetingStore(root).save(full));
  write_meeting_json(root, "broken", "{");
  std::filesystem::create_directories(root / "empty");
  std::ofstream(root / "plain-file") << "x";

  auto listed = MeetingStore(root).list();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->meetings.size(), 1u);
  const MeetingSummary& s = listed->meetings[0];
  EXPECT_EQ(s.id, "m1");
  EXPECT_EQ(s.detected_app, "Zoom");
  EXPECT_EQ(s.ended_at, "2026-01-01T11:00:00Z");
  EXPECT_EQ(s.meeting_language, "de");
  EXPECT_EQ(s.suggested_title, "Weekly");
  EXPECT_EQ(s.suggested_title_source, "llm");
  EXPECT_EQ(s.duration_ms, 3'600'000u);
  EXPECT_EQ(s.cost.llm_credits, 7u);
  // The file system gives folders in no fixed order, so the names are sorted before they are
  // compared. The plain file is not among them: only folders count.
  auto unreadable = listed->unreadable;
  std::sort(unreadable.begin(), unreadable.end());
  EXPECT_EQ(unreadable, (std::vector<std::string>{"broken", "empty"}));

  // A root that does not exist yet means no meetings and is a success. A root that is a file
  // cannot be listed and gives an Io error.
  auto absent = MeetingStore(tmp.path() / "absent").list();
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->meetings.empty());
  std::ofstream(tmp.path() / "not-a-folder") << "x";
  auto failed = MeetingStore(tmp.path() / "not-a-folder").list();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, core::ErrorKind::Io);
  MeetingsDirScan scan(tmp.path() / "not-a-folder");
  // False stands both for the end of the folder and for a failure, so a caller has to ask failed()
  // after its loop to tell the two apart.
  EXPECT_FALSE(meetings_dir_scan_next(scan));
  EXPECT_TRUE(scan.failed());
  MeetingsDirScan empty(tmp.path() / "absent");
  EXPECT_FALSE(meetings_dir_scan_next(empty));
  EXPECT_FALSE(empty.failed());
}

// A meeting.json that is there but cannot be read keeps its meeting in the
// list, marked unreadable, and is told once by the first read that finds it;
// the file and everything beside it stay as they are.
TEST(MeetingStore, ARecordThatCannotBeReadIsListedAsUnreadableAndToldOnce) {
  test::TempDir tmp;
  const auto root = tmp.path() / "meetings";
  test::SetAsideRecorder told(root);
  ASSERT_TRUE(MeetingStore(root).save(record("ok", "2026-01-01T10:00:00Z")));
  const auto made = SysClock::time_point(std::chrono::seconds(1767261600));  // 2026-01-01T10:00:00Z
  // The id carries its time: this one says 11:00 and loaded_only says 09:00, which puts them on
  // either side of the readable record from 10:00.
  const std::string damaged = new_meeting_id_at(made + 1h, {});
  const std::string deep = "deep";
  const std::string loaded_only = new_meeting_id_at(made - 1h, {});
  write_meeting_json(root, damaged, "{\"id\":\"" + damaged + "\",\"title\":");
  std::ofstream(root / damaged / "mic.wav") << "RIFF";
  // Very deep nesting has to end as an unreadable record like any other, without bringing the
  // process down.
  write_meeting_json(root, deep, "{\"id\":\"deep\",\"speaker_map\":" + test::nested_arrays(test::kCrashDepth) + "}");
  // A folder without a meeting.json is neither listed nor reported, unlike one whose record is
  // damaged.
  std::filesystem::create_directories(root / "no-record-yet");

  // The first read of this one is a load by its id.
  write_meeting_json(root, loaded_only, "[");
  auto loaded = MeetingStore(root).load(loaded_only);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "Failed to parse meeting '" + loaded_only + "'");
  const auto first = told.got();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].file, root / loaded_only / "meeting.json");
  EXPECT_EQ(first[0].outcome, core::StoreSetAside::Outcome::LeftInPlace);

  // The second round must give the same list and add no report. The record already told by the
  // load above must not be told again by either scan.
  for (int round = 0; round < 2; ++round) {
    const auto listed = MeetingStore(root).scan_for_list();
    std::vector<std::string> ids;
    for (const auto& s : listed) ids.push_back(s.id);
    // Unreadable ones keep the place their id's time gives; one without a time id sorts last.
    EXPECT_EQ(ids, (std::vector<std::string>{damaged, "ok", loaded_only, deep}));
    // With no readable record, the summary is built from the folder name: it serves as the title,
    // and the time inside it gives the start.
    const MeetingSummary& shown = listed[0];
    EXPECT_TRUE(shown.unreadable);
    EXPECT_EQ(shown.title, damaged);
    EXPECT_EQ(shown.status, MeetingStatus::Failed);
    EXPECT_EQ(shown.started_at, "2026-01-01T11:00:00Z");
    EXPECT_EQ(listed[3].started_at, "");
    const auto text = nlohmann::json::parse(meeting_summaries_to_json(listed));
    EXPECT_EQ(text[0]["unreadable"], true);
    EXPECT_FALSE(text[1].contains("unreadable"));
    EXPECT_EQ(text[1].size(), 13u);
  }
  const auto reports = told.got();
  std::set<std::filesystem::path> files;
  for (const auto& r : reports) {
    EXPECT_EQ(r.copy, r.file);
    files.insert(r.file);
  }
  // The set below would hide a repeated report, so the count is checked as well.
  EXPECT_EQ(reports.size(), 3u);
  EXPECT_EQ(files, (std::set<std::filesystem::path>{root / damaged / "meeting.json", root / deep / "meeting.json",
                                                    root / loaded_only / "meeting.json"}));
  EXPECT_EQ(test::read_file(root / damaged / "meeting.json"), "{\"id\":\"" + damaged + "\",\"title\":");
  EXPECT_EQ(test::read_file(root / damaged / "mic.wav"), "RIFF");
  // A further load still fails but is not reported again, though it comes from a new store object:
  // what was told is remembered outside the instance.
  EXPECT_FALSE(MeetingStore(root).load(damaged));
  EXPECT_EQ(told.got().size(), 3u);
}

// A writer killed outright in the middle of its saves leaves a complete
// meeting.json, and the next save replaces its leftover meeting.tmp.
TEST(MeetingStore, KillDuringSaveLeavesTheLastCompleteFile) {
  test::TempDir tmp;
  Meeting small = record("m1");
  ASSERT_TRUE(MeetingStore(tmp.path()).save(small));
  Meeting big = small;
  // About 2 MB of lines, so that writing takes long enough for the parent to notice meeting.tmp.
  big.transcript_lines.assign(2000, std::string(1000, 'x'));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child never leaves this loop, so it cannot return into the test runner and carry on with
    // the remaining tests as a second process.
    for (;;) (void)MeetingStore(tmp.path()).save(big);
  }
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(tmp.path() / "m1" / "meeting.tmp"); }));
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure that no other writer is left when the parent starts to read
  // and save.
  int status = 0;
  ::waitpid(child, &status, 0);
  auto loaded = MeetingStore(tmp.path()).load("m1");
  ASSERT_TRUE(loaded) << loaded.error().full_text();
  // Either record may have won, but only as a whole: no lines from the small one or 2000 from the
  // big one. Any other count would mean a mixed file.
  EXPECT_TRUE(loaded->transcript_lines.empty() || loaded->transcript_lines.size() == 2000u);
  small.title = "after";
  ASSERT_TRUE(MeetingStore(tmp.path()).save(small));
  EXPECT_EQ(MeetingStore(tmp.path()).load("m1")->title, "after");
}

// The jobs of one meeting (titles, AI results, speaker names, the stop)
// change it from their own threads, through stores made apart and naming
// the folder differently: every change is kept.
TEST(MeetingStore, ParallelUpdatesOfOneMeetingLoseNothing) {
  test::TempDir tmp;
  const auto root = tmp.path() / "meetings";
  // The folder has to exist, because the system resolves "other/.." by walking through "other".
  std::filesystem::create_directories(tmp.path() / "other");
  Meeting m = record("01J8Z3Q4W5E6R7T8Y9V0A1B2C3");
  ASSERT_TRUE(MeetingStore(root).save(m));
  constexpr int kThreads = 6;
  constexpr int kEach = 20;
  {
    // The threads join when this block ends, so the load below sees the finished work of them all.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        // Odd threads use the plain path and even ones the detour through "other". Both reach the
        // same folder, so a lock chosen by the path as written would not keep them apart.
        const MeetingStore store(t % 2 ? root : tmp.path() / "other" / ".." / "meetings");
        for (int i = 0; i < kEach; ++i) {
          // The change goes into the record that update hands in, not into m, which is the state
          // from before the threads began. Writing m back would drop the lines of the other
          // threads.
          auto r = store.update(m.id, [&](Meeting& rec) {
            rec.transcript_lines.push_back(std::to_string(t) + "/" + std::to_string(i));
            rec.speaker_map["speaker_" + std::to_string(t)] = "Voice " + std::to_string(i);
            return true;
          });
          ASSERT_TRUE(r) << r.error().full_text();
        }
      });
    }
  }
  auto back = MeetingStore(root).load(m.id);
  ASSERT_TRUE(back) << back.error().full_text();
  std::set<std::string> lines(back->transcript_lines.begin(), back->transcript_lines.end());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(lines.contains(std::to_string(t) + "/" + std::to_string(i)));
    // Only one thread writes each speaker key, so its last value, "Voice 19", must stand however
    // the threads interleave.
    EXPECT_EQ(back->speaker_map["speaker_" + std::to_string(t)], "Voice " + std::to_string(kEach - 1));
  }
  // 6 threads times 20 lines make 120. The set above shows that none is missing; the count shows
  // that none was added twice.
  EXPECT_EQ(back->transcript_lines.size(), std::size_t(kThreads * kEach));
  EXPECT_FALSE(std::filesystem::exists(root / m.id / "meeting.tmp"));
}

}  // namespace
}  // namespace quelby::meeting
