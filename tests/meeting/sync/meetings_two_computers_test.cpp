// Two computers of one account (two configuration folders, each with its
// meetings folder, meeting_sync_state.json and the store's follower that
// notes each edit with its time) through one fake cloud that keeps the rows
// and stamps them by its own clock; each computer has its own clock. The
// later edit of a meeting wins wherever it was made and whichever computer
// syncs first, within one meetings cycle and with a clock ahead or behind;
// a kill -9 of a real
// child process between a meetings push and its state write undoes nothing
// done after the restart; seeded random runs end the same everywhere.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "fakes/fake_cloud.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_json.h"
#include "meeting/sync/meetings_cloud_sync.h"
#include "support/sync_oracle.h"
#include "support/test_support.h"

namespace quelby::meeting {
namespace {

namespace fs = std::filesystem;
using Secs = std::shared_ptr<std::atomic<std::int64_t>>;

std::chrono::system_clock::time_point meeting_secs(std::int64_t secs) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

// One computer: its meetings folder and state file, its clock `off` seconds
// off the cloud's (the true time), the follower that notes its edits.
struct MeetingComputer {
  MeetingComputer(const fs::path& root, Secs truth) : store(root / "meetings") {
    options.state_path = root / std::string(kMeetingSyncStateFile);
    options.clock = [truth, off = off] { return meeting_secs(*truth + *off); };
    store.on_saved(meeting_edits_recorder(options));
  }
  // What a user sees of a meeting: its title, first segment and speaker name.
  std::string seen(const std::string& id) const {
    auto m = store.load(id);
    if (!m) return "(none)";
    const std::string text = m->segments.empty() ? "-" : m->segments[0].text;
    auto speaker = m->speaker_map.find("speaker_0");
    return m->title + "|" + text + "|" + (speaker == m->speaker_map.end() ? "-" : speaker->second);
  }
  bool edit(const std::string& id, const std::function<void(Meeting&)>& change) const {
    return store.update(id, [&](Meeting& m) {
      change(m);
      return true;
    }).has_value();
  }

  Secs off = std::make_shared<std::atomic<std::int64_t>>(0);
  MeetingStore store;
  MeetingsSyncOptions options;
  std::string cursor;
};

Meeting new_meeting(const std::string& title) {
  Meeting m;
  m.id = new_meeting_id();
  m.title = title;
  m.started_at = "2027-01-01T10:00:00Z";
  m.segments = {{"Hello there", "speaker_0", 0, 1500, "mic", std::nullopt, std::nullopt, 1}};
  m.speaker_map = {{"speaker_0", "Ada"}};
  m.transcript_lines = transcript_lines_of(m.segments);
  return m;
}

class MeetingsClocks : public ::testing::Test {
protected:
  MeetingsClocks() {
    cloud.add_session("ada@example.com", "tok-1");
    cloud.keep_records([t = truth] { return meeting_secs(*t); });
  }
  notes::CloudSyncEndpoint endpoint() const { return {*core::HttpClient::create(), cloud.base_url(), "tok-1"}; }
  void sync(MeetingComputer& c) {
    auto out = meetings_cloud_sync(c.store, endpoint(), c.cursor, c.options);
    ASSERT_TRUE(out) << out.error().message;
    c.cursor = out->cursor;
  }
  void settle() {
    for (int round = 0; round < 3; ++round)
      for (auto* c : {&a, &b}) sync(*c);
  }
  std::string cloud_title(const std::string& id) const {
    for (const auto& text : cloud.kept_rows("ada@example.com", "meetings")) {
      const auto row = nlohmann::json::parse(text);
      if (row["client_id"] == id && row["deleted_at"].is_null()) return row["record"]["title"];
    }
    return "(none)";
  }

  Secs truth = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
  test::FakeCloud cloud;
  test::TempDir dir;
  MeetingComputer a{dir / "a", truth};
  MeetingComputer b{dir / "b", truth};
};

// A renames the meeting (and edits a segment and a speaker), B does the same
// 2.5 s later, both before the meetings cycle: whichever syncs first, B's
// edit is the later one and stands on both and in the cloud.
TEST_F(MeetingsClocks, TheLaterEditWithinOneCycleWinsWhicheverSyncsFirst) {
  for (const bool later_syncs_first : {false, true}) {
    SCOPED_TRACE(later_syncs_first ? "B syncs first" : "A syncs first");
    const Meeting m = new_meeting("Standup");
    ASSERT_TRUE(a.store.save(m));
    sync(a);
    sync(b);
    *truth += 100;
    ASSERT_TRUE(a.edit(m.id, [](Meeting& x) {
      x.title = "A's title";
      x.segments[0].text = "A's words";
      x.speaker_map["speaker_0"] = "Ann";
    }));
    *truth += 2;  // 2.5 s, in whole seconds
    ASSERT_TRUE(b.edit(m.id, [](Meeting& x) {
      x.title = "B's title";
      x.segments[0].text = "B's words";
      x.speaker_map["speaker_0"] = "Bea";
    }));
    *truth += 1;
    if (later_syncs_first) sync(b);
    settle();
    EXPECT_EQ(a.seen(m.id), "B's title|B's words|Bea");
    EXPECT_EQ(b.seen(m.id), "B's title|B's words|Bea");
    EXPECT_EQ(cloud_title(m.id), "B's title");
  }
}

// The first computer edits, the second pulls it and edits 20 s later: the
// second's edit wins whichever clock is off; a clock put right between two
// edits of one computer keeps its new one.
TEST_F(MeetingsClocks, TheLaterEditWinsWhateverTheClocks) {
  for (const test::LaterChangeClockCase& c : test::kLaterChangeClockCases) {
    SCOPED_TRACE(c.name);
    *truth += 1000;
    *a.off = c.first_off;
    *b.off = c.first_edits_again ? 0 : c.second_off;
    const Meeting m = new_meeting("v0");
    ASSERT_TRUE(a.store.save(m));
    sync(a);
    sync(b);
    *truth += 5;
    ASSERT_TRUE(a.edit(m.id, [](Meeting& x) { x.title = "first"; }));
    sync(a);
    sync(b);
    *truth += 20;
    if (c.first_edits_again) *a.off = 0;
    MeetingComputer& second = c.first_edits_again ? a : b;
    ASSERT_TRUE(second.edit(m.id, [](Meeting& x) { x.title = "second"; }));
    *truth += 5;
    settle();
    EXPECT_EQ(a.seen(m.id).substr(0, 6), "second");
    EXPECT_EQ(b.seen(m.id).substr(0, 6), "second");
    EXPECT_EQ(cloud_title(m.id), "second");
  }
}

// The child role: one meetings cycle of the folder the parent names, against
// the parent's fake cloud; the parent kills it while its push is answered.
constexpr const char* kKillRoleVar = "QUELBY_TEST_MEETINGS_KILL_ROLE";

TEST(MeetingsKillChild, RunsOneCycle) {
  const char* root = std::getenv(kKillRoleVar);
  if (!root) GTEST_SKIP() << "runs only as the child of MeetingsKill";
  const fs::path folder(root);
  MeetingStore store(folder / "meetings");
  MeetingsSyncOptions options;
  options.state_path = folder / std::string(kMeetingSyncStateFile);
  const std::string base = test::read_file(folder / "cloud-url");
  auto out = meetings_cloud_sync(store, {*core::HttpClient::create(), base, "tok-1"}, "", options);
  ASSERT_TRUE(out) << out.error().message;
}

// A computer's cycle is killed (SIGKILL) after the cloud took its push and
// before the answer, so its state file never hears of it. Restarted, the
// user renames the meeting again: the pulled row, its own push, must not
// undo that rename, here, on the other computer or in the cloud.
TEST(MeetingsKill, AKillBetweenThePushAndItsStateWriteUndoesNothingDoneAfter) {
  test::TempDir dir;
  test::FakeCloud cloud;
  cloud.add_session("ada@example.com", "tok-1");
  cloud.keep_records();
  const fs::path here = dir / "a";
  fs::create_directories(here);
  test::write_file(here / "cloud-url", cloud.base_url());
  MeetingsSyncOptions options;
  options.state_path = here / std::string(kMeetingSyncStateFile);
  MeetingStore store(here / "meetings");
  store.on_saved(meeting_edits_recorder(options));
  Meeting m = new_meeting("Standup");
  ASSERT_TRUE(store.save(m));

  std::atomic<pid_t> child_pid{0};
  std::atomic<bool> killed{false};
  cloud.on_answered("POST", "/api/meetings", [&](const test::CloudRequest&) {
    if (killed.exchange(true)) return;
    ASSERT_TRUE(test::eventually([&] { return child_pid.load() != 0; }));
    ::kill(child_pid.load(), SIGKILL);
  });
  core::ProcessOptions po;
  po.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=MeetingsKillChild.RunsOneCycle"};
  po.env = {{kKillRoleVar, here.string()}, {"GTEST_TOTAL_SHARDS", "1"}, {"GTEST_SHARD_INDEX", "0"}};
  po.stdout_mode = core::Stdio::Null;
  po.stderr_mode = core::Stdio::Null;
  auto spawned = core::Process::spawn(po);
  ASSERT_TRUE(spawned.has_value()) << spawned.error().message;
  child_pid = spawned->pid();
  auto status = spawned->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(killed.load());
  cloud.on_answered("POST", "/api/meetings", {});
  ASSERT_EQ(cloud.kept_rows("ada@example.com", "meetings").size(), 1u) << "the cloud took the push";

  // The next run: the user renames, then the sync runs.
  ASSERT_TRUE(store.update(m.id, [](Meeting& x) {
    x.title = "renamed after the restart";
    return true;
  }));
  std::string cursor;
  for (int round = 0; round < 2; ++round) {
    auto out = meetings_cloud_sync(store, {*core::HttpClient::create(), cloud.base_url(), "tok-1"}, cursor, options);
    ASSERT_TRUE(out) << out.error().message;
    cursor = out->cursor;
  }
  EXPECT_EQ(store.load(m.id)->title, "renamed after the restart");
  MeetingStore other(dir / "b" / "meetings");
  MeetingsSyncOptions other_options;
  other_options.state_path = dir / "b" / std::string(kMeetingSyncStateFile);
  ASSERT_TRUE(meetings_cloud_sync(other, {*core::HttpClient::create(), cloud.base_url(), "tok-1"}, "", other_options));
  EXPECT_EQ(other.load(m.id)->title, "renamed after the restart");
}

// Seeded random runs: edits of titles, transcripts and speakers, new and
// deleted meetings, syncs at random points, on two computers whose clocks
// are off (ahead, behind, put right halfway); then syncs until nothing
// moves. Both computers and the cloud must hold the same, each meeting as a
// change that no later change of a computer that had seen it overtook.
struct MeetingChange {
  int step = 0;
  int computer = 0;
  std::optional<std::string> state;
};

class MeetingSequence {
public:
  MeetingSequence(unsigned seed, test::FakeCloud& cloud, Secs truth, const fs::path& root,
                  std::array<std::array<std::int64_t, 2>, 2> offs)
      : rng_(seed), cloud_(cloud), truth_(truth), account_("m" + std::to_string(seed) + "@example.com"),
        token_("tok-m" + std::to_string(seed)), to_{*core::HttpClient::create(), cloud.base_url(), token_}, offs_(offs) {
    cloud_.add_session(account_, token_);
    computers_.emplace_back(root / "a", truth);
    computers_.emplace_back(root / "b", truth);
    for (int c : {0, 1}) *computers_[c].off = offs_[c][0];
  }

  std::string run() {
    for (int i = 0; i < 30; ++i) {
      if (i == 15)
        for (int c : {0, 1}) *computers_[c].off = offs_[c][1];
      const int who = static_cast<int>(rng_() % 2);
      if (rng_() % 4 == 0) {
        if (auto st = sync(who); !st.empty()) return st;
        continue;
      }
      if (rng_() % 3 != 0) *truth_ += 1;
      change(who);
    }
    for (int round = 0;; ++round) {
      if (round == 10) return "still syncing after 10 rounds";
      const auto before = cloud_view();
      std::uint64_t moved = 0;
      for (int c : {0, 1})
        if (auto st = sync(c, &moved); !st.empty()) return st;
      if (moved == 0 && cloud_view() == before) break;
    }
    return check();
  }
  std::string log() const { return log_.str(); }

private:
  using View = std::map<std::string, std::string>;

  View view(int c) const {
    View out;
    const auto listing = computers_[c].store.list();
    if (!listing) return out;
    for (const auto& s : listing->meetings) out[s.id] = computers_[c].seen(s.id);
    return out;
  }
  View cloud_view() const {
    View out;
    for (const auto& text : cloud_.kept_rows(account_, "meetings")) {
      const auto row = nlohmann::json::parse(text);
      if (!row["deleted_at"].is_null()) continue;
      auto m = meeting_from_sync_value(row["client_id"].get<std::string>(), row["record"]);
      if (!m) continue;
      auto speaker = m->speaker_map.find("speaker_0");
      out[m->id] = m->title + "|" + (m->segments.empty() ? "-" : m->segments[0].text) + "|" +
                   (speaker == m->speaker_map.end() ? "-" : speaker->second);
    }
    return out;
  }

  std::string sync(int who, std::uint64_t* moved = nullptr) {
    *truth_ += 1;
    auto out = meetings_cloud_sync(computers_[who].store, to_, computers_[who].cursor, computers_[who].options);
    if (!out) return "sync failed: " + out.error().message;
    computers_[who].cursor = out->cursor;
    if (!out->guard_trips.empty()) return "a deletion guard tripped";
    log_ << "step " << step_ << " t" << *truth_ << " " << (who ? "B" : "A") << " syncs\n";
    synced_at_[who].push_back(step_++);
    if (moved) *moved += out->pulled + out->pushed + out->deleted;
    return {};
  }

  void change(int who) {
    MeetingComputer& c = computers_[who];
    const View before = view(who);
    const std::string tag = std::to_string(step_);
    std::string what = "-";
    const unsigned roll = rng_() % 8;
    if ((roll == 0 || before.empty()) && made_ < 6) {
      const Meeting m = new_meeting("m" + tag);
      ++made_;
      what = c.store.save(m) ? "create " + m.id : "create failed";
    } else if (roll == 1 && !before.empty()) {
      auto it = before.begin();
      std::advance(it, rng_() % before.size());
      (void)meeting_sync_note_user_deletion(it->first, c.options);
      what = c.store.remove(it->first) ? "delete " + it->first : "delete failed";
    } else if (!before.empty()) {
      auto it = before.begin();
      std::advance(it, rng_() % before.size());
      const unsigned part = rng_() % 3;
      c.edit(it->first, [&](Meeting& m) {
        if (part == 0) m.title = "t" + tag;
        if (part == 1) m.segments[0].text = "words " + tag;
        if (part == 2) m.speaker_map["speaker_0"] = "name " + tag;
      });
      what = "edit " + it->first;
    }
    log_ << "step " << step_ << " t" << *truth_ << " " << (who ? "B" : "A") << ": " << what << "\n";
    const View after = view(who);
    for (const auto& [id, state] : after) {
      auto it = before.find(id);
      if (it == before.end() || it->second != state) changes_[id].push_back({step_, who, state});
    }
    for (const auto& [id, state] : before)
      if (!after.contains(id)) changes_[id].push_back({step_, who, std::nullopt});
    ++step_;
  }

  bool seen(const MeetingChange& ch, int who, int step) const {
    return test::change_seen(ch.computer, ch.step, who, step, synced_at_[ch.computer], synced_at_[who]);
  }

  std::string check() const {
    const View a = view(0), b = view(1), cloud = cloud_view();
    std::ostringstream out;
    if (a != b) out << "the computers differ\n";
    if (cloud != a) out << "the cloud differs from A\n";
    for (const auto& [id, list] : changes_) {
      const auto allowed = test::unovertaken_states(
          list, [](const MeetingChange& c) { return c.state; },
          [&](const MeetingChange& x, const MeetingChange& y) { return seen(x, y.computer, y.step); });
      auto held = a.find(id);
      const std::optional<std::string> actual = held == a.end() ? std::nullopt : std::optional(held->second);
      if (std::find(allowed.begin(), allowed.end(), actual) == allowed.end()) {
        out << id << " ends as " << actual.value_or("(gone)") << ", its last change left "
            << allowed.front().value_or("(gone)") << "\n";
      }
    }
    return out.str();
  }

  std::mt19937 rng_;
  test::FakeCloud& cloud_;
  Secs truth_;
  std::string account_, token_;
  notes::CloudSyncEndpoint to_;
  std::array<std::array<std::int64_t, 2>, 2> offs_;  // per computer: before and after halfway
  std::deque<MeetingComputer> computers_;
  std::vector<int> synced_at_[2];
  std::map<std::string, std::vector<MeetingChange>> changes_;
  std::ostringstream log_;
  int step_ = 1;
  int made_ = 0;
};

class MeetingsConvergence : public ::testing::TestWithParam<unsigned> {};

TEST_P(MeetingsConvergence, EverySeededSequenceEndsWithEachChangeItsComputerSawOvertaken) {
  // Right; A five minutes ahead; B an hour behind; A an hour ahead, then put right.
  const std::array<std::array<std::int64_t, 2>, 2> cases[] = {
      {{{0, 0}, {0, 0}}}, {{{300, 300}, {0, 0}}}, {{{0, 0}, {-3600, -3600}}}, {{{3600, 0}, {0, 0}}}};
  auto truth = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
  test::FakeCloud cloud;
  cloud.keep_records([truth] { return meeting_secs(*truth); });
  constexpr unsigned kPerCase = 10;
  for (unsigned seed = GetParam() * kPerCase + 1; seed <= (GetParam() + 1) * kPerCase; ++seed) {
    test::TempDir root;
    MeetingSequence sequence(seed, cloud, truth, root.path(), cases[GetParam()]);
    const std::string fault = sequence.run();
    if (!fault.empty()) {
      ADD_FAILURE() << "seed " << seed << ": " << fault << "\n" << sequence.log();
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, MeetingsConvergence, ::testing::Range(0u, 4u));

}  // namespace
}  // namespace quelby::meeting
