// The dictionary of two computers of one account (two configuration
// folders, each with its own settings store that notes the user's edits)
// through one fake cloud that keeps the rows: the later edit wins wherever
// it was made, the user's own deletions reach every computer, and changes
// made while a cycle's pull waits are kept and sent. The seeded sequences
// end with syncs until nothing moves; both computers and the cloud must
// then hold the same, each entry as its last change left it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "host/keyring.h"
#include "notes/sync/vocabulary_cloud_sync.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"
#include "support/sync_oracle.h"
#include "support/test_support.h"

namespace quelby::notes {
namespace {

namespace fs = std::filesystem;
using DictClock = std::shared_ptr<std::atomic<std::int64_t>>;
using DictView = std::map<std::string, std::string>;  // client id -> value

std::chrono::system_clock::time_point dict_time(const DictClock& clock, std::int64_t off = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(clock->load() + off));
}

class DictComputer {
public:
  DictComputer(fs::path dir, DictClock clock) : dir_(std::move(dir)), clock_(std::move(clock)) {
    fs::create_directories(dir_);
    use();
    settings::SettingsStoreOptions o;
    o.keyring = std::make_shared<host::MemoryKeyring>();
    o.saved = vocab_edits_recorder(options());
    store_ = std::make_unique<settings::SettingsStore>(std::move(o));
    change([](settings::AppSettings& s) {
      s.cloud_user_email = "dict@example.com";
      s.filler_words.clear();
    });
  }

  // The settings store writes where the configuration folder is named. Set
  // only when it changes: a change made while a cycle runs is made on
  // another thread.
  void use() const {
    const char* now = std::getenv("QUELBY_CONFIG_DIR");
    if (!now || dir_ != now) ::setenv("QUELBY_CONFIG_DIR", dir_.c_str(), 1);
  }
  // This computer's clock: the cloud's, `off` seconds off.
  VocabSyncOptions options() const {
    return {dir_, [clock = clock_, off = off_] { return dict_time(clock, off->load()); }};
  }
  void set_off(std::int64_t secs) { off_->store(secs); }
  // One save of the lists, as the user's save makes it.
  bool change(const std::function<void(settings::AppSettings&)>& fn) {
    use();
    return settings::update(*store_, [&](settings::AppSettings& s) { fn(s); }).has_value();
  }
  core::Result<VocabSyncResult> sync(const CloudSyncEndpoint& to) {
    use();
    auto r = vocabulary_cloud_sync_settled(*store_, to, cursor_, options());
    if (r) cursor_ = r->cursor;
    return r;
  }
  DictView view() const {
    DictView out;
    for (const auto& [id, e] : vocab_entries_from_settings(store_->settings_snapshot())) out[id] = e.value_text;
    return out;
  }
  const fs::path& dir() const { return dir_; }

private:
  fs::path dir_;
  DictClock clock_;
  DictClock off_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::unique_ptr<settings::SettingsStore> store_;
  std::string cursor_;
};

// One list change by id: kinds "vocab", "dictionary" (from -> to) and
// "snippet" (trigger -> expansion); no value: removed.
void dict_put(settings::AppSettings& s, const std::string& id, const std::optional<std::string>& value) {
  const auto colon = id.find(':');
  const std::string kind = id.substr(0, colon), key = id.substr(colon + 1);
  if (kind == "vocab") {
    std::erase(s.user_vocabulary, key);
    if (value) s.user_vocabulary.push_back(key);
  } else if (kind == "dictionary") {
    std::erase_if(s.custom_dictionary, [&](const auto& d) { return d.from == key; });
    if (value) s.custom_dictionary.push_back({key, *value});
  } else {
    std::erase_if(s.snippets, [&](const auto& d) { return d.trigger == key; });
    if (value) s.snippets.push_back({key, *value});
  }
}

DictView dict_cloud_view(const test::FakeCloud& cloud, const std::string& account) {
  DictView out;
  for (const auto& text : cloud.kept_rows(account, "vocabulary")) {
    const auto row = nlohmann::json::parse(text);
    if (row["deleted_at"].is_null()) out[row["client_id"]] = row["value_text"];
  }
  return out;
}

class DictionaryTwoComputers : public ::testing::Test {
protected:
  DictionaryTwoComputers() {
    cloud.keep_records([clock = clock] { return dict_time(clock); });
    cloud.add_session(account, "tok-dict");
  }
  ~DictionaryTwoComputers() override { ::unsetenv("QUELBY_CONFIG_DIR"); }

  void sync(DictComputer& c) {
    clock->fetch_add(1);
    auto r = c.sync(to);
    ASSERT_TRUE(r) << r.error().message;
  }
  void at(std::int64_t t) { clock->store(t); }

  DictClock clock = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  test::FakeCloud cloud;
  std::string account = "dict@example.com";
  CloudSyncEndpoint to{*core::HttpClient::create(), cloud.base_url(), "tok-dict"};
  test::TempDir root;
  DictComputer a{root.path() / "a", clock}, b{root.path() / "b", clock};
};

TEST_F(DictionaryTwoComputers, TheLaterEditWinsWhicheverComputerSyncsLast) {
  for (const bool later_editor_syncs_first : {true, false}) {
    const std::int64_t t0 = clock->load() + 100;
    at(t0);
    ASSERT_TRUE(a.change([](auto& s) { dict_put(s, "dictionary:brb", "be right back"); }));
    sync(a);
    sync(b);
    at(t0 + 10);
    ASSERT_TRUE(a.change([](auto& s) { dict_put(s, "dictionary:brb", "be right back!"); }));
    at(t0 + 13);
    ASSERT_TRUE(b.change([](auto& s) { dict_put(s, "dictionary:brb", "brb!!"); }));
    at(t0 + 20);
    if (later_editor_syncs_first) sync(b);
    sync(a);
    sync(b);
    sync(a);
    for (const DictView& v : {a.view(), b.view(), dict_cloud_view(cloud, account)}) {
      EXPECT_EQ(v.at("dictionary:brb"), "brb!!") << (later_editor_syncs_first ? "B synced first" : "A synced first");
    }
  }
}

// The first computer saves, the second pulls it and saves 20 s later: the
// second's save wins everywhere whichever clock is off; a computer whose
// clock was put right between its two saves keeps its new one.
TEST_F(DictionaryTwoComputers, TheLaterEditWinsWhateverTheClocks) {
  int n = 0;
  for (const test::LaterChangeClockCase& c : test::kLaterChangeClockCases) {
    SCOPED_TRACE(c.name);
    for (const bool second_syncs_first : {true, false}) {
      const std::string id = "dictionary:w" + std::to_string(n++);
      const std::string key = id.substr(id.find(':') + 1);
      clock->fetch_add(1000);
      a.set_off(c.first_off);
      b.set_off(c.first_edits_again ? 0 : c.second_off);
      ASSERT_TRUE(a.change([&](auto& s) { dict_put(s, id, "first"); }));
      sync(a);
      sync(b);
      clock->fetch_add(20);
      if (c.first_edits_again) a.set_off(0);
      DictComputer& second = c.first_edits_again ? a : b;
      ASSERT_TRUE(second.change([&](auto& s) { dict_put(s, id, "second"); }));
      clock->fetch_add(5);
      if (second_syncs_first) sync(second);
      for (int round = 0; round < 2; ++round) {
        sync(a);
        sync(b);
      }
      for (const DictView& v : {a.view(), b.view(), dict_cloud_view(cloud, account)}) EXPECT_EQ(v.at(id), "second");
      a.set_off(0);
      b.set_off(0);
    }
  }
}

// Set, synced, and set again in the same second: the next pull brings the
// first push back, which must not undo the second save, here or anywhere.
TEST_F(DictionaryTwoComputers, AnEditInTheSecondOfItsOwnPushStands) {
  ASSERT_TRUE(a.change([](auto& s) { s.snippets = {{"sig", "zz first"}}; }));
  ASSERT_TRUE(a.sync(to));  // in one second: the push, then the next save and cycle
  ASSERT_TRUE(a.change([](auto& s) { s.snippets = {{"sig", "aa second"}}; }));
  ASSERT_TRUE(a.sync(to));
  sync(b);
  sync(a);
  for (const DictView& v : {a.view(), b.view(), dict_cloud_view(cloud, account)}) {
    EXPECT_EQ(v.at("snippet:sig"), "aa second");
  }
}

TEST_F(DictionaryTwoComputers, RemovingMostWordsHereDeletesThemEverywhere) {
  const std::vector<std::string> words = {"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9"};
  ASSERT_TRUE(a.change([&](auto& s) { s.user_vocabulary = words; }));
  sync(a);
  sync(b);
  // A pulls B's later word: its cursor passes its own rows, so no pull
  // names the words it then removes.
  ASSERT_TRUE(b.change([&](auto& s) { s.user_vocabulary.push_back("w10"); }));
  sync(b);
  sync(a);
  ASSERT_EQ(a.view().size(), 10u);
  ASSERT_TRUE(a.change([&](auto& s) { s.user_vocabulary = {"w1", "w2", "w3", "w10"}; }));
  sync(a);
  sync(b);
  const DictView left = {{"vocab:w1", ""}, {"vocab:w10", ""}, {"vocab:w2", ""}, {"vocab:w3", ""}};
  EXPECT_EQ(a.view(), left);
  EXPECT_EQ(b.view(), left);
  EXPECT_EQ(dict_cloud_view(cloud, account), left);
  EXPECT_EQ(cloud.calls("DELETE", "/api/vocabulary/").size(), 6u);
}

TEST_F(DictionaryTwoComputers, AChangeSavedWhileThePullWaitsReachesEveryComputer) {
  ASSERT_TRUE(a.change([](auto& s) { s.user_vocabulary = {"alpha"}; }));
  sync(a);
  sync(b);
  // While A's pull waits, A's user saves a word, then a third computer's
  // push lands a second later: the pull answers that row and moves A's
  // cursor past the edit's second.
  std::atomic<bool> saved{false};
  cloud.on_request("GET", "/api/vocabulary", [&](const test::CloudRequest&) {
    if (saved.exchange(true)) return;
    clock->fetch_add(1);
    (void)a.change([](auto& s) { s.user_vocabulary = {"alpha", "beta"}; });
    clock->fetch_add(1);
    const nlohmann::json gamma = {{"client_id", "vocab:gamma"}, {"count", nullptr}, {"key_text", "gamma"},
                                  {"kind", "vocab"}, {"updated_at", unix_secs_to_iso8601(clock->load())},
                                  {"value_text", ""}};
    auto pushed = cloud_post_plain_json(to, cloud.base_url() + "/api/vocabulary",
                                        nlohmann::json{{"entries", {gamma}}}.dump());
    EXPECT_TRUE(pushed && pushed->success());
  });
  sync(a);
  cloud.on_request("GET", "/api/vocabulary", {});
  ASSERT_TRUE(saved.load());
  sync(b);
  const DictView all = {{"vocab:alpha", ""}, {"vocab:beta", ""}, {"vocab:gamma", ""}};
  EXPECT_EQ(a.view(), all);
  EXPECT_EQ(b.view(), all);
  EXPECT_EQ(dict_cloud_view(cloud, account), all);
}

TEST_F(DictionaryTwoComputers, AWordAddedBackWhileItsDeleteGoesOutStays) {
  ASSERT_TRUE(a.change([](auto& s) { s.user_vocabulary = {"alpha", "beta"}; }));
  sync(a);
  sync(b);
  sync(a);
  ASSERT_TRUE(a.change([](auto& s) { s.user_vocabulary = {"alpha"}; }));
  std::atomic<bool> added{false};
  cloud.on_request("GET", "/api/vocabulary", [&](const test::CloudRequest&) {
    if (added.exchange(true)) return;
    clock->fetch_add(1);
    (void)a.change([](auto& s) { s.user_vocabulary = {"alpha", "beta"}; });
    clock->fetch_add(1);  // the cycle's DELETE of beta reaches the cloud a second later
  });
  sync(a);
  cloud.on_request("GET", "/api/vocabulary", {});
  ASSERT_TRUE(added.load());
  sync(b);
  const DictView both = {{"vocab:alpha", ""}, {"vocab:beta", ""}};
  EXPECT_EQ(a.view(), both);
  EXPECT_EQ(b.view(), both);
  EXPECT_EQ(dict_cloud_view(cloud, account), both);
}

// B takes A's word in the second A pushed it, the only row of that second,
// so B's cursor is the word's own stamp: "stamped at or after the cursor"
// would send it back in B's next cycle, whose pull no longer names it. A
// removes the word while that pull waits, and the cloud confirms it: B
// never changed the word, so the removal stands everywhere.
TEST_F(DictionaryTwoComputers, AWordTakenInTheSecondItWasPushedIsNotSentBack) {
  ASSERT_TRUE(a.change([](auto& s) { s.user_vocabulary = {"alpha"}; }));
  for (auto* c : {&a, &b, &a}) sync(*c);
  clock->fetch_add(5);
  ASSERT_TRUE(a.change([](auto& s) { s.user_vocabulary = {"alpha", "doomed"}; }));
  // A's push and B's pull in the word's second.
  ASSERT_TRUE(a.sync(to));
  ASSERT_TRUE(b.sync(to));
  ASSERT_TRUE(b.view().contains("vocab:doomed"));
  std::atomic<bool> armed{true};
  cloud.on_answered("GET", "/api/vocabulary", [&](const test::CloudRequest&) {
    if (!armed.exchange(false)) return;
    clock->fetch_add(1);
    EXPECT_TRUE(a.change([](auto& s) { s.user_vocabulary = {"alpha"}; }));
    auto removed = a.sync(to);
    EXPECT_TRUE(removed && removed->deleted == 1u) << "the removal was confirmed";
    b.use();  // B's cycle goes on in B's folder
  });
  ASSERT_TRUE(b.sync(to));
  cloud.on_answered("GET", "/api/vocabulary", {});
  ASSERT_FALSE(armed.load());
  for (int round = 0; round < 2; ++round) {
    sync(a);
    sync(b);
  }
  const DictView left = {{"vocab:alpha", ""}};
  EXPECT_EQ(a.view(), left);
  EXPECT_EQ(b.view(), left);
  EXPECT_EQ(dict_cloud_view(cloud, account), left);
}

TEST_F(DictionaryTwoComputers, ARemovalHereOutlivesAnOlderCopyFromTheOtherComputer) {
  ASSERT_TRUE(b.change([](auto& s) { s.snippets = {{"sig", "Best, B"}}; }));
  sync(b);
  // A makes the same snippet and removes it again before its first sync.
  clock->fetch_add(5);
  ASSERT_TRUE(a.change([](auto& s) { s.snippets = {{"sig", "Cheers, A"}}; }));
  clock->fetch_add(1);
  ASSERT_TRUE(a.change([](auto& s) { s.snippets.clear(); }));
  sync(a);
  sync(b);
  EXPECT_EQ(a.view(), DictView{});
  EXPECT_EQ(b.view(), DictView{});
  EXPECT_EQ(dict_cloud_view(cloud, account), DictView{});
}

// One change as the computer that made it saw the entry afterwards.
struct DictChange {
  int step = 0;
  std::int64_t time = 0;
  int computer = 0;
  std::optional<std::string> value;
};

// How far a computer's clock is off the cloud's, before and after halfway.
struct DictClockOff {
  std::int64_t before = 0, after = 0;
};

class DictSequence {
public:
  // `clocks`: how far each computer's clock is off; none: right, and the
  // stricter check of changes in one second applies.
  DictSequence(unsigned seed, test::FakeCloud& cloud, DictClock clock, const fs::path& root,
               std::optional<std::array<DictClockOff, 2>> clocks = std::nullopt)
      : rng_(seed), cloud_(cloud), clock_(clock), account_("d" + std::to_string(seed) + "@example.com"),
        token_("tok-d" + std::to_string(seed)), to_{*core::HttpClient::create(), cloud_.base_url(), token_},
        clocks_(clocks) {
    cloud_.add_session(account_, token_);
    computers_.emplace_back(root / "a", clock);
    computers_.emplace_back(root / "b", clock);
    set_clocks(false);
  }

  // Empty when the sequence ended as it must, else what went wrong.
  std::string run() {
    for (int i = 0; i < 30; ++i) {
      if (i == 15) set_clocks(true);
      const int who = static_cast<int>(rng_() % 2);
      const unsigned roll = rng_() % 8;
      if (roll < 2) {
        if (auto st = sync(who, roll == 0); !st.empty()) return st;
        continue;
      }
      if (rng_() % 3 != 0) clock_->fetch_add(1);
      change(who);
    }
    for (int round = 0;; ++round) {
      if (round == 10) return "still syncing after 10 rounds";
      const DictView cloud_before = cloud_view();
      std::uint64_t moved = 0;
      for (int c : {0, 1})
        if (auto st = sync(c, false, &moved); !st.empty()) return st;
      if (moved == 0 && cloud_view() == cloud_before) break;
    }
    return check();
  }
  std::string log() const { return log_.str(); }

private:
  void set_clocks(bool after) {
    if (!clocks_) return;
    for (std::size_t i = 0; i < 2; ++i) computers_[i].set_off(after ? (*clocks_)[i].after : (*clocks_)[i].before);
  }

  // A sync of `who`; `meanwhile`: `who` makes a change while its pull waits.
  std::string sync(int who, bool meanwhile, std::uint64_t* moved = nullptr) {
    clock_->fetch_add(1);
    std::atomic<bool> once{false};
    if (meanwhile) {
      cloud_.on_request("GET", "/api/vocabulary", [&, who](const test::CloudRequest& r) {
        if (r.account != account_ || once.exchange(true)) return;
        clock_->fetch_add(1);
        log_ << "  while the pull waits: ";
        change(who);
      });
    }
    log_ << "step " << step_ << " t" << clock_->load() << " " << (who ? "B" : "A") << " syncs\n";
    auto r = computers_[who].sync(to_);
    cloud_.on_request("GET", "/api/vocabulary", {});
    if (!r) return "sync failed: " + r.error().message;
    synced_at_[who].push_back(step_);
    ++step_;
    if (moved) *moved += r->pulled + r->pushed + r->deleted;
    return {};
  }

  void change(int who) {
    static const std::vector<std::string> ids = {"vocab:alpha",     "vocab:beta",   "vocab:gamma", "dictionary:brb",
                                                 "dictionary:omw",  "snippet:sig",  "snippet:addr"};
    DictComputer& c = computers_[who];
    const DictView before = c.view();
    const std::string tag = "v" + std::to_string(step_);
    std::string what;
    const unsigned roll = rng_() % 6;
    if (roll == 0 && before.size() > 1) {
      // Most of the dictionary at once: the user's own deletions.
      what = "remove all but one";
      c.change([&](settings::AppSettings& s) {
        for (auto it = std::next(before.begin()); it != before.end(); ++it) dict_put(s, it->first, std::nullopt);
      });
    } else if (roll == 1 && !before.empty()) {
      auto it = before.begin();
      std::advance(it, rng_() % before.size());
      what = "remove " + it->first;
      c.change([&](settings::AppSettings& s) { dict_put(s, it->first, std::nullopt); });
    } else {
      const std::string& id = ids[rng_() % ids.size()];
      const std::string value = id.starts_with("vocab:") ? "" : tag;
      what = "set " + id + " " + value;
      c.change([&](settings::AppSettings& s) { dict_put(s, id, value); });
    }
    log_ << "step " << step_ << " t" << clock_->load() << " " << (who ? "B" : "A") << ": " << what << "\n";
    const DictView after = c.view();
    for (const auto& [id, value] : after) {
      auto it = before.find(id);
      if (it == before.end() || it->second != value) changes_[id].push_back({step_, clock_->load(), who, value});
    }
    for (const auto& [id, value] : before) {
      if (!after.contains(id)) changes_[id].push_back({step_, clock_->load(), who, std::nullopt});
    }
    ++step_;
  }

  // Whether `who` synced after the computer that made `change` had synced
  // past it, before `step`.
  bool seen(const DictChange& change, int who, int step) const {
    return test::change_seen(change.computer, change.step, who, step, synced_at_[change.computer], synced_at_[who]);
  }

  std::string check() {
    const DictView a = computers_[0].view(), b = computers_[1].view(), cloud = cloud_view();
    std::ostringstream out;
    if (a != b) out << "the computers differ\n";
    if (cloud != a) out << "the cloud differs from A\n";
    for (const auto& [id, list] : changes_) {
      // The last change in time wins; changes of one second on both
      // computers may end either way, and so may an edit and a deletion
      // neither computer had seen of the other (the cloud stamps a deletion
      // when it arrives).
      const std::int64_t latest = list.back().time;
      std::vector<std::optional<std::string>> allowed;
      if (clocks_) {
        allowed = test::unovertaken_states(
            list, [](const DictChange& c) { return c.value; },
            [&](const DictChange& x, const DictChange& y) { return seen(x, y.computer, y.step); });
      }
      for (int who : {0, 1}) {
        if (clocks_) break;
        const DictChange* final_change = nullptr;
        for (const auto& ch : list)
          if (ch.computer == who && ch.time == latest) final_change = &ch;
        if (!final_change) continue;
        allowed.push_back(final_change->value);
        for (const auto& ch : list) {
          if (ch.step < final_change->step && ch.value.has_value() != final_change->value.has_value() &&
              !seen(ch, who, final_change->step)) {
            allowed.push_back(ch.value);
          }
        }
      }
      auto held = a.find(id);
      const std::optional<std::string> actual = held == a.end() ? std::nullopt : std::optional(held->second);
      if (std::find(allowed.begin(), allowed.end(), actual) == allowed.end()) {
        out << id << " ends as " << actual.value_or("(gone)") << ", its last change left "
            << allowed.front().value_or("(gone)") << "\n";
      }
    }
    return out.str();
  }

  DictView cloud_view() const { return dict_cloud_view(cloud_, account_); }

  std::mt19937 rng_;
  test::FakeCloud& cloud_;
  DictClock clock_;
  std::string account_, token_;
  CloudSyncEndpoint to_;
  std::deque<DictComputer> computers_;
  std::vector<int> synced_at_[2];
  std::map<std::string, std::vector<DictChange>> changes_;
  std::ostringstream log_;
  int step_ = 1;
  std::optional<std::array<DictClockOff, 2>> clocks_;
};

// The sequences run in blocks, so the test program's shards share them.
class DictionaryConvergence : public ::testing::TestWithParam<unsigned> {};

// `count` sequences from the seed `first`, on one cloud.
void run_dict_sequences(unsigned first, unsigned count, std::optional<std::array<DictClockOff, 2>> clocks) {
  auto clock = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  test::FakeCloud cloud;
  cloud.keep_records([clock] { return dict_time(clock); });
  for (unsigned seed = first; seed < first + count; ++seed) {
    test::TempDir root;
    DictSequence sequence(seed, cloud, clock, root.path(), clocks);
    const std::string fault = sequence.run();
    if (!fault.empty()) {
      ADD_FAILURE() << "seed " << seed << ": " << fault << "\n" << sequence.log();
      break;
    }
  }
  ::unsetenv("QUELBY_CONFIG_DIR");
}

TEST_P(DictionaryConvergence, EverySeededSequenceEndsTheSameOnBothAndInTheCloud) {
  constexpr unsigned kPerBlock = 12;
  run_dict_sequences(GetParam() * kPerBlock + 1, kPerBlock, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Seeds, DictionaryConvergence, ::testing::Range(0u, 4u));

// The computers' clocks off the cloud's: A five minutes ahead; B an hour
// behind; A an hour ahead and then put right.
const std::array<DictClockOff, 2> kDictClockCases[] = {
    {DictClockOff{300, 300}, DictClockOff{0, 0}},
    {DictClockOff{0, 0}, DictClockOff{-3600, -3600}},
    {DictClockOff{3600, 0}, DictClockOff{0, 0}},
};

class DictionaryClocksConvergence : public ::testing::TestWithParam<unsigned> {};

TEST_P(DictionaryClocksConvergence, EverySeededSequenceEndsWithEachChangeItsComputerSawOvertaken) {
  constexpr unsigned kPerCase = 12;
  run_dict_sequences(5'000 + GetParam() * kPerCase, kPerCase, kDictClockCases[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(Clocks, DictionaryClocksConvergence, ::testing::Range(0u, 3u));

}  // namespace
}  // namespace quelby::notes
