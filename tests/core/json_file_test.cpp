/*
 * Runs JsonFile against real files in a temporary folder and then looks at what is left on disk.
 * Loads are checked for telling missing, damaged, oversized and unopenable files apart; saves and
 * updates are checked for never destroying content they could not read. Depending on the options,
 * a damaged file is moved to a copy beside it or left in place with the change refused. A recorder
 * collects the reports of such events, and several tests compare its entries with the copies found
 * in the folder.
 */
#include "core/json_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/store_reports.h"
#include "support/test_support.h"

using namespace quelby::core;
namespace fs = std::filesystem;
using quelby::test::aside_files;
using quelby::test::SetAsideRecorder;
using quelby::test::TempDir;

TEST(JsonFile, LoadTellsMissingLoadedAndUnreadableApart) {
  TempDir dir;
  // The object around the arrays is a level of its own, so 127 nested arrays give 128 levels and
  // 128 give 129. The 19-byte text against max_bytes of 8 expects Failed rather than Unreadable:
  // its size is the trouble, not its content.
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    JsonFileOptions options;
    JsonLoad::State state;
  } cases[] = {
      {"missing", std::nullopt, {}, JsonLoad::State::Missing},
      {"object", R"({"a": 1})", {}, JsonLoad::State::Loaded},
      {"broken", R"({"a": )", {}, JsonLoad::State::Unreadable},
      {"empty", "", {}, JsonLoad::State::Unreadable},
      {"wrong kind", "[1, 2]", {}, JsonLoad::State::Unreadable},
      {"null top", "null", {}, JsonLoad::State::Unreadable},
      {"array wanted", "[1, 2]", {.kind = JsonKind::Array}, JsonLoad::State::Loaded},
      {"any kind", "42", {.kind = JsonKind::Any}, JsonLoad::State::Loaded},
      {"duplicate tolerant", R"({"a": 1, "a": 2})", {}, JsonLoad::State::Loaded},
      {"duplicate strict", R"({"a": 1, "a": 2})", {.mode = JsonReadMode::Strict}, JsonLoad::State::Unreadable},
      {"too large", R"({"a": "0123456789"})", {.max_bytes = 8}, JsonLoad::State::Failed},
      // Nesting: 128 levels are read, a file made to crash a recursive reader is not.
      {"128 deep", "{\"a\": " + quelby::test::nested_arrays(127) + "}", {}, JsonLoad::State::Loaded},
      {"129 deep", "{\"a\": " + quelby::test::nested_arrays(128) + "}", {}, JsonLoad::State::Unreadable},
      {"crash deep", "{\"a\": " + quelby::test::nested_arrays(quelby::test::kCrashDepth) + "}", {},
       JsonLoad::State::Unreadable},
      {"crash deep strict", "{\"a\": " + quelby::test::nested_arrays(quelby::test::kCrashDepth) + "}",
       {.mode = JsonReadMode::Strict}, JsonLoad::State::Unreadable},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own file name, so nothing from one case can reach the next.
    auto path = dir / ("f" + std::to_string(i++) + ".json");
    if (c.content) quelby::test::write_file(path, *c.content);
    JsonLoad l = JsonFile(path, c.options).load();
    EXPECT_EQ(l.state, c.state) << c.name << ": " << l.error.message;
    if (l.unreadable()) {
      EXPECT_FALSE(l.error.message.empty()) << c.name;
      // The message has to name the file, since the caller may show it without other context.
      EXPECT_NE(l.error.message.find(path.filename().string()), std::string::npos) << l.error.message;
    }
  }
  // A folder where the file should be is an I/O problem, not "missing".
  fs::create_directory(dir / "folder.json");
  JsonLoad l = JsonFile(dir / "folder.json").load();
  EXPECT_TRUE(l.unreadable());
  EXPECT_EQ(l.error.kind, ErrorKind::Io);
}

TEST(JsonFile, ALoadAskedToTellSetsAsideOrReportsWhatItFinds) {
  TempDir dir;
  using Outcome = StoreSetAside::Outcome;
  SetAsideRecorder recorder(dir.path());
  const std::string broken = "{\"entries\": [ cut short";
  // The same damaged text goes through three option sets: move it aside, refuse and report, or
  // leave it alone silently.
  struct Case {
    std::string name;
    JsonFileOptions options;
    bool moved;                     // the load took the file away
    std::optional<Outcome> told;    // what was reported, once
  } cases[] = {
      {"kept.json", {.set_aside_on_load = true}, true, Outcome::StartedEmpty},
      {"refusing.json", {.on_unreadable = UnreadablePolicy::Refuse, .set_aside_on_load = true}, false,
       Outcome::RefusesSaves},
      {"quiet.json", {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    quelby::test::write_file(path, broken);
    const JsonFile file(path, c.options);
    const JsonLoad first = file.load();
    EXPECT_TRUE(first.unreadable());
    // The second load shows what the first did to the folder: a moved file is now missing, a kept
    // one is still unreadable. It must also add no second report.
    const JsonLoad second = file.load();
    const auto copies = aside_files(dir.path(), c.name);
    const auto reports = recorder.about(c.name);
    if (c.moved) {
      ASSERT_TRUE(first.set_aside);
      // This has to stop the test on a wrong count, because copies[0] is read right after.
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(*first.set_aside, copies[0]);
      EXPECT_EQ(quelby::test::read_file(copies[0]), broken);
      EXPECT_TRUE(second.missing());
    } else {
      EXPECT_FALSE(first.set_aside);
      EXPECT_TRUE(copies.empty());
      EXPECT_EQ(quelby::test::read_file(path), broken);
      EXPECT_TRUE(second.unreadable());
    }
    if (c.told) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].outcome, *c.told);
      // When nothing was moved, the report gives the original path as the copy, as that is where
      // the content still is.
      EXPECT_EQ(reports[0].copy, c.moved ? copies[0] : path);
    } else {
      EXPECT_TRUE(reports.empty());
    }
  }
}

TEST(JsonFile, AFileThatCannotBeOpenedFailsTheOperationAndStaysWhereItIs) {
  TempDir dir;
  const auto path = dir / "notes.json";
  const std::string good = R"({"notes": [1, 2, 3]})";
  quelby::test::write_file(path, good);
  // A file this process may not open: load, save and update all fail with
  // the cause (so would one out of descriptors, or with an I/O error).
  const int result = quelby::test::run_where_unreadable(dir.path(), path, [&] {
    JsonFile file(path);
    JsonLoad l = file.load();
    if (!l.failed()) return 1;
    if (l.error.message.find("Permission denied") == std::string::npos) return 2;
    auto saved = file.save(Json{{"notes", Json::array()}});
    if (saved || saved.error().message.find("Permission denied") == std::string::npos) return 3;
    // An update that cannot read the file must fail before it calls the change function. Running
    // it on an empty value would risk saving over good content.
    bool ran = false;
    auto updated = file.update([&](Json&, JsonLoad::State) {
      ran = true;
      return ok();
    });
    if (updated || ran) return 4;
    return 0;
  });
  EXPECT_EQ(result, 0);
  // The failed save and update must have left the bytes alone, and being unopenable must not count
  // as damage that moves the file aside.
  EXPECT_EQ(quelby::test::read_file(path), good);
  EXPECT_TRUE(aside_files(dir.path(), "notes.json").empty());
  // With descriptors back, the same file loads as it was.
  EXPECT_EQ(JsonFile(path).load().value, Json::parse(good));
}

TEST(JsonFile, TheFirstLoadRemovesTemporariesOfRunsThatAreGone) {
  TempDir dir;
  const auto path = dir / "inbox.json";
  quelby::test::write_file(path, "{}");
  const std::string dead = std::to_string(quelby::test::dead_pid());
  const std::string self = std::to_string(::getpid());
  // A temporary is removed only when its name is this file's name, ".tmp.", the id of a process
  // that is gone, and a number. Each row that stays breaks one of these conditions.
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {"inbox.json.tmp." + dead + ".3", true},
      {"inbox.json.tmp." + dead + ".0", true},
      {"inbox.json.tmp." + self + ".7", false},  // this process may be writing it
      {"inbox.json.tmp.1.2", false},             // a running process
      {"inbox.json.tmp." + dead + ".x", false},  // not one of our names
      {"other.json.tmp." + dead + ".1", false},  // another file's
  };
  for (const auto& c : cases) quelby::test::write_file(dir / c.name, "{\"half\":");
  // The load itself does the cleaning; no save is needed. The main file is valid, so the leftovers
  // cannot affect the result.
  EXPECT_TRUE(JsonFile(path).load().loaded());
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
}

// Written an hour before this process began: only an earlier run can have.
void make_old(const fs::path& p) {
  fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
}

TEST(JsonFile, TheFirstLoadAlsoRemovesAnEarlierRunsFixedTemporaryAndItsOwnPid) {
  TempDir dir;
  const auto path = dir / "boards.json";
  quelby::test::write_file(path, "{}");
  const std::string self = std::to_string(::getpid());
  // An earlier run with this process's id (a container's pid 1), and the
  // fixed name only this program writes, left before this process started.
  const fs::path same_pid = dir / ("boards.json.tmp." + self + ".4");
  const fs::path fixed = dir / "boards.json.tmp";
  // Has the same process id as same_pid but keeps its current time, so age is the only thing that
  // tells the two apart.
  const fs::path fresh = dir / ("boards.json.tmp." + self + ".5");
  for (const auto& p : {same_pid, fixed, fresh}) quelby::test::write_file(p, "{\"half\":");
  // Without the older times, both files would look as if this process had written them, and they
  // would have to stay.
  make_old(same_pid);
  make_old(fixed);
  JsonFileOptions o;
  // Naming the fixed temporary in the options is what makes a file without a process id and number
  // recognisable as this store's own.
  o.temp_name = "boards.json.tmp";
  EXPECT_TRUE(JsonFile(path, o).load().loaded());
  EXPECT_FALSE(fs::exists(same_pid));
  EXPECT_FALSE(fs::exists(fixed));
  EXPECT_TRUE(fs::exists(fresh)) << "this process may be writing it";
}

TEST(JsonFile, TheCopySetAsideAndEverySaveAreTheUsersAlone) {
  TempDir dir;
  const auto path = dir / "boards.json";
  quelby::test::write_file(path, "{ broken");
  // Starts readable by group and others, so the owner-only mode found later must have been set and
  // not carried over from the old file.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  JsonFile file(path);
  // One update produces both files to check: the damaged original is moved aside, then the new
  // value is written under the old name.
  ASSERT_TRUE(file.update([](Json& v, JsonLoad::State) -> Status {
    v["a"] = 1;
    return ok();
  }));
  const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, owner_rw);
  int asides = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (!e.path().filename().string().starts_with("boards.json.corrupt-")) continue;
    ++asides;
    EXPECT_EQ(e.status().permissions() & fs::perms::all, owner_rw) << e.path();
  }
  // Also makes sure the loop above checked something; with no copy found, its permission check
  // would never have run.
  EXPECT_EQ(asides, 1);
}

TEST(JsonFile, KeepAsideMovesFileWithUtcStamp) {
  TempDir dir;
  auto path = dir / "notes.json";
  quelby::test::write_file(path, "{ broken");
  JsonFile file(path);
  auto first = file.keep_aside();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(quelby::test::read_file(*first), "{ broken");
  // notes.json.corrupt-YYYYMMDDTHHMMSSZ
  std::string name = first->filename().string();
  const std::string prefix = "notes.json.corrupt-";
  // The stamp has 16 characters: 8 digits of date, T, 6 digits of time and Z, as in
  // 20250102T030405Z.
  ASSERT_EQ(name.size(), prefix.size() + 16) << name;
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  std::string stamp = name.substr(prefix.size());
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    // The 9 stands for any digit. T is wanted at index 8 and Z at index 15.
    char want = i == 8 ? 'T' : i == 15 ? 'Z' : '9';
    if (want == '9') {
      EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << name;
    } else {
      EXPECT_EQ(stamp[i], want) << name;
    }
  }

  // A second one in the same second does not replace the first.
  quelby::test::write_file(path, "{ broken again");
  // Whether or not the clock has moved on to the next second, the two names must differ and both
  // contents must survive.
  auto second = file.keep_aside();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(quelby::test::read_file(*first), "{ broken");
  EXPECT_EQ(quelby::test::read_file(*second), "{ broken again");

  // The second call moved the file away, so there is nothing left to keep and the result is
  // NotFound, not a success without a copy.
  auto none = file.keep_aside();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::NotFound);
}

TEST(JsonFile, SaveNeverOverwritesAnUnreadableFile) {
  TempDir dir;
  auto path = dir / "boards.json";
  quelby::test::write_file(path, "{\"boards\": [ truncated");

  // Whether or not the caller looked first, the bad file is kept aside.
  for (bool load_first : {true, false}) {
    // Puts the damage back, since the round before ended with a good file.
    quelby::test::write_file(path, "{\"boards\": [ truncated");
    JsonFile file(path);
    if (load_first) {
      EXPECT_TRUE(file.load().unreadable());
    }
    // In the second round nothing has been loaded, so the save itself must look at the file on
    // disk before replacing it.
    ASSERT_TRUE(file.save(Json{{"boards", Json::array()}}));
    EXPECT_EQ(file.load().value, (Json{{"boards", Json::array()}}));
  }
  auto asides = aside_files(dir.path(), "boards.json");
  // One copy for each round. The text written before the loop is replaced before any JsonFile sees
  // it, so it leaves none.
  ASSERT_EQ(asides.size(), 2u);
  for (const auto& a : asides) EXPECT_EQ(quelby::test::read_file(a), "{\"boards\": [ truncated");
}

TEST(JsonFile, RefusePolicyLeavesTheFileAlone) {
  TempDir dir;
  auto path = dir / "settings.json";
  quelby::test::write_file(path, "not json");
  // With this policy the user's file stays under its own name, at the price that no change can be
  // stored until it is readable again.
  JsonFile file(path, {.on_unreadable = UnreadablePolicy::Refuse});
  EXPECT_FALSE(file.save(Json{{"a", 1}}));
  // The update must fail as the save did, although the change function itself would succeed.
  auto st = file.update([](Json& v, JsonLoad::State) {
    v["a"] = 1;
    return ok();
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(quelby::test::read_file(path), "not json");
  EXPECT_TRUE(aside_files(dir.path(), "settings.json").empty());
}

TEST(JsonFile, EveryCopySetAsideAndEachRefusalIsReportedOnce) {
  TempDir dir;
  using Outcome = StoreSetAside::Outcome;
  const auto kept = dir / "boards.json";
  const auto refused = dir / "agent.json";
  quelby::test::write_file(kept, "{ truncated");
  quelby::test::write_file(refused, "{ truncated");
  // Before a listener is there (the loads at start-up), reports wait.
  ASSERT_TRUE(JsonFile(kept).save(Json::object()));
  const JsonFile refusing(refused, {.on_unreadable = UnreadablePolicy::Refuse});
  EXPECT_FALSE(refusing.save(Json::object()));
  EXPECT_FALSE(refusing.update([](Json&, JsonLoad::State) { return ok(); }));

  // From here on the recorder receives reports, the waiting ones first.
  SetAsideRecorder recorder(dir.path());
  quelby::test::write_file(kept, "[ also broken");
  // The caller chooses the outcome that is reported, here a restore by sync instead of the usual
  // fresh start.
  auto aside = JsonFile(kept).keep_aside(Outcome::RestoredBySync);
  ASSERT_TRUE(aside);
  // The third refusal for the same file, after two before the recorder existed. All three together
  // give a single report.
  EXPECT_FALSE(refusing.save(Json::object()));

  const auto got = recorder.got();
  const auto copies = aside_files(dir.path(), "boards.json");
  ASSERT_EQ(copies.size(), 2u);
  // One report for the first copy, one for the refusing file and one for the copy made by
  // keep_aside, in the order they happened.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].file, kept);
  EXPECT_EQ(got[0].outcome, Outcome::StartedEmpty);
  EXPECT_NE(got[0].copy, *aside);
  EXPECT_EQ(quelby::test::read_file(got[0].copy), "{ truncated");
  EXPECT_EQ(got[1].file, refused);
  EXPECT_EQ(got[1].copy, refused);
  EXPECT_EQ(got[1].outcome, Outcome::RefusesSaves);
  EXPECT_EQ(got[2].copy, *aside);
  EXPECT_EQ(got[2].outcome, Outcome::RestoredBySync);
  EXPECT_EQ(quelby::test::read_file(*aside), "[ also broken");
}

// A file past what its reader reads is no damage: told once as too large,
// never moved, never written over; and no save writes past that size.
TEST(JsonFile, AFileLargerThanItsReaderReadsIsToldOnceAndKeptAndNoSaveWritesPastIt) {
  TempDir dir;
  using Outcome = StoreSetAside::Outcome;
  SetAsideRecorder recorder(dir.path());
  // 10 characters before the text, 100 in it and 2 after it give the 112 bytes named in the
  // message below.
  const std::string big = R"({"text": ")" + std::string(100, 'x') + R"("})";
  for (const JsonReadMode mode : {JsonReadMode::Tolerant, JsonReadMode::Strict}) {
    const std::string name = mode == JsonReadMode::Strict ? "strict.json" : "tolerant.json";
    SCOPED_TRACE(name);
    const auto path = dir / name;
    quelby::test::write_file(path, big);
    // Setting aside on load is switched on to show that it does not apply to a file that is merely
    // too large.
    const JsonFile file(path, {.mode = mode, .max_bytes = 64, .set_aside_on_load = true});
    const JsonLoad first = file.load();
    EXPECT_TRUE(first.too_large()) << first.error.message;
    EXPECT_NE(first.error.message.find("is 112 bytes, more than the 64 bytes Quelby reads"), std::string::npos)
        << first.error.message;
    EXPECT_TRUE(file.load().too_large());
    auto grown = file.update([](Json& v, JsonLoad::State) {
      v["more"] = 1;
      return ok();
    });
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().kind, ErrorKind::TooLarge);
    // The new value would fit easily. It is refused because writing it would destroy the large
    // content already there.
    ASSERT_FALSE(file.save(Json::object()));
    EXPECT_EQ(quelby::test::read_file(path), big);
    EXPECT_TRUE(aside_files(dir.path(), name).empty());
    const auto told = recorder.about(name);
    // Two loads, an update and a save all met the oversized file, yet only one report may come of
    // it.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].outcome, Outcome::TooLarge);
    EXPECT_EQ(told[0].copy, path);
    EXPECT_EQ(told[0].bytes, big.size());
    EXPECT_EQ(told[0].limit, 64u);
  }

  // A save or an update that would pass the limit changes nothing.
  const auto path = dir / "small.json";
  quelby::test::write_file(path, R"({"a": 1})");
  const JsonFile file(path, {.mode = JsonReadMode::Strict, .max_bytes = 64});
  // The value is written indented by two spaces and over several lines, which makes 116 bytes: 13
  // before the text, 100 in it and 3 after it. The limit applies to that written form.
  auto saved = file.save(Json{{"text", std::string(100, 'x')}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ErrorKind::TooLarge);
  EXPECT_EQ(saved.error().message, "small.json would be 116 bytes, more than the 64 bytes Quelby can read back on "
                                   "this computer: the change was not saved");
  EXPECT_FALSE(file.update([](Json& v, JsonLoad::State) {
    v["text"] = std::string(100, 'x');
    return ok();
  }));
  EXPECT_EQ(quelby::test::read_file(path), R"({"a": 1})");
  EXPECT_TRUE(file.load().loaded());
  // The file on disk was readable throughout. A change that is too large is an error for the
  // caller, not a report about the store.
  EXPECT_TRUE(recorder.about("small.json").empty());
}

// The strict parse reads as much as the file's reader does: one limit for
// the read, the parse and the save.
TEST(JsonFile, TheStrictParseTakesTheFilesLimit) {
  TempDir dir;
  const auto path = dir / "conversations.json";
  const Json value{{"text", std::string(200, 'x')}};
  StrictJsonLimits narrow;
  narrow.max_bytes = 16;
  // The two limits disagree on purpose. The saved text has over 200 bytes, so a parse that kept to
  // the narrow limit of 16 would fail, while the file's own 4096 lets it through.
  const JsonFile file(path, {.mode = JsonReadMode::Strict, .strict_limits = narrow, .max_bytes = 4096});
  ASSERT_TRUE(file.save(value));
  const JsonLoad loaded = file.load();
  ASSERT_TRUE(loaded.loaded()) << loaded.error.message;
  EXPECT_EQ(loaded.value, value);
}

TEST(JsonFile, UpdateStartsFromInitialAndSkipsSaveOnFailure) {
  TempDir dir;
  auto path = dir / "lifecycle.json";
  JsonFile file(path);
  // Starts with a value the callback should not pass, so that finding Missing later proves the
  // callback ran and set it.
  JsonLoad::State seen = JsonLoad::State::Loaded;
  ASSERT_TRUE(file.update(
      [&](Json& v, JsonLoad::State before) {
        seen = before;
        // The file is missing, so the value starts as the given initial one and the count goes
        // from 10 to 11. Without that start, get<int>() would throw on null.
        v["count"] = v["count"].get<int>() + 1;
        return ok();
      },
      Json{{"count", 10}}));
  EXPECT_EQ(seen, JsonLoad::State::Missing);
  EXPECT_EQ(file.load().value["count"], 11);

  auto st = file.update([](Json& v, JsonLoad::State) -> Status {
    // The value is changed before the failure is returned, so the check for 11 below shows that
    // the change stayed in memory.
    v["count"] = 999;
    return fail(ErrorKind::Invalid, "no");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "no");
  EXPECT_EQ(file.load().value["count"], 11);

  // An unreadable file is kept aside and the change starts over.
  quelby::test::write_file(path, "garbage");
  // No initial value is given, and the file must end up holding only the new key: nothing of the
  // garbage or the old count comes back.
  ASSERT_TRUE(file.update([&](Json& v, JsonLoad::State before) {
    seen = before;
    v["fresh"] = true;
    return ok();
  }));
  EXPECT_EQ(seen, JsonLoad::State::Unreadable);
  EXPECT_EQ(file.load().value, (Json{{"fresh", true}}));
  EXPECT_EQ(aside_files(dir.path(), "lifecycle.json").size(), 1u);
}

TEST(JsonFile, ConcurrentUpdatesLoseNoChange) {
  TempDir dir;
  // The folder must exist, because the system resolves "sub/.." by walking through it.
  fs::create_directory(dir / "sub");
  // Different spellings of one path must share one lock.
  const fs::path spellings[] = {dir / "counter.json", dir / "sub" / ".." / "counter.json",
                                dir / "." / "counter.json", dir / "counter.json"};
  constexpr int kThreads = 8, kIncrements = 50;
  {
    // A jthread joins when it is destroyed, so the end of this block waits for every thread before
    // the file is read back.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread has its own JsonFile, so the lock must belong to the resolved path and not
        // to the object. Eight threads over four entries give two threads to each.
        JsonFile file(spellings[t % 4], {.mode = JsonReadMode::Strict});
        for (int i = 0; i < kIncrements; ++i) {
          auto st = file.update([](Json& v, JsonLoad::State) {
            // Read, add and write must happen under one lock. If two threads both read 7, both
            // would write 8 and one increment would be lost. The first update finds no file and
            // counts from 0.
            v["n"] = v.value("n", 0) + 1;
            return ok();
          });
          // In a thread this ends only that thread's function; the failure is still recorded and
          // the others go on.
          ASSERT_TRUE(st) << st.error().message;
        }
      });
    }
  }
  JsonLoad l = JsonFile(dir / "counter.json").load();
  ASSERT_TRUE(l.loaded());
  // 8 threads with 50 increments each must give exactly 400.
  EXPECT_EQ(l.value["n"], kThreads * kIncrements);
  // A thread that had read a half-written file would have set it aside, so a copy here would
  // betray a save seen midway.
  EXPECT_TRUE(aside_files(dir.path(), "counter.json").empty());
}

TEST(JsonFile, SaveRefusesNonFiniteAndKeepsOldFile) {
  TempDir dir;
  auto path = dir / "insights.json";
  JsonFile file(path);
  ASSERT_TRUE(file.save(Json{{"wpm", 120.5}}));
  // JSON has no way to write NaN, and nlohmann::json would put null in its place. The save must
  // refuse the value before it touches the file, so the earlier 120.5 is still there.
  EXPECT_FALSE(file.save(Json{{"wpm", std::numeric_limits<double>::quiet_NaN()}}));
  EXPECT_EQ(file.load().value["wpm"], 120.5);
}
