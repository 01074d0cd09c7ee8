// The one shared model cache: loads once, hands out references, keeps the
// old entry when a load fails, and the start-up and model-change pre-warms.
#include "stt_local/whisper_context_cache.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "settings/settings_state.h"
#include "stt_local/stt_local_state.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/whisper_test_models.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;

class WhisperCacheTest : public ::testing::Test {
protected:
  test::WhisperModelsHome home;
};

// The model file is deleted between the two calls, so a second read of the disk would fail. The
// equal raw pointers show that both callers hold the one context.
TEST_F(WhisperCacheTest, TheCachedModelIsHandedOutWithoutTouchingTheDisk) {
  home.install("base", test::scripted_whisper_model("Hello world."));
  WhisperContextCache cache;
  auto first = whisper_context_get_or_load(cache, "base");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(cache.model_id, "base");
  // From here on only the cached entry can answer for "base".
  fs::remove(home.model_path("base"));
  auto again = whisper_context_get_or_load(cache, "base");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->get(), first->get());
}

TEST_F(WhisperCacheTest, AnotherModelReplacesTheEntryAndTheOldOneGoesWithItsLastHolder) {
  home.install("base", test::scripted_whisper_model("Hello world."));
  home.install("tiny", test::random_whisper_model());
  WhisperContextCache cache;
  auto base = whisper_context_get_or_load(cache, "base");
  ASSERT_TRUE(base);
  // A weak pointer watches the context without counting as a holder. At this point the holders are
  // the cache entry and the result in `base`.
  std::weak_ptr<whisper_context> old = *base;
  auto tiny = whisper_context_get_or_load(cache, "tiny");
  ASSERT_TRUE(tiny) << tiny.error().message;
  EXPECT_EQ(cache.model_id, "tiny");
  EXPECT_NE(tiny->get(), base->get());
  EXPECT_FALSE(old.expired()) << "a decode still holding it keeps it";
  // This empties the shared pointer inside the result. The cache already gave up its own when
  // "tiny" came in, so this was the last reference and the context is freed here.
  base->reset();
  EXPECT_TRUE(old.expired());
}

// A failed load must leave the cache exactly as it was: same id and same context, so that
// dictation can go on with the old model.
TEST_F(WhisperCacheTest, AFailedLoadKeepsWhatWasCached) {
  home.install("base", test::scripted_whisper_model("Hello world."));
  home.write("small", "not a model");
  WhisperContextCache cache;
  auto base = whisper_context_get_or_load(cache, "base");
  ASSERT_TRUE(base);
  struct Case {
    std::string id;
    std::string error;
  };
  // The cases fail at three different points: "tiny" was never installed, "small" exists but holds
  // plain text, and "../base" is refused as an id although a file for "base" is there.
  const Case cases[] = {
      {"tiny", "Model 'tiny' not found at " + home.model_path("tiny").string() +
                   ". Run the download script first (download_whisper_model with {\"modelName\": \"tiny\"} fetches it)."},
      {"small", "Failed to load Whisper model"},
      {"../base", "Unknown Whisper model '../base'"},
  };
  // All cases run against the same cache, so the entry has to survive several failures in a row
  // and not just one.
  for (const auto& c : cases) {
    auto r = whisper_context_get_or_load(cache, c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(cache.model_id, "base") << c.id;
    EXPECT_EQ(cache.context.get(), base->get()) << c.id;
  }
}

// The loader is called directly, with no cache around it: it returns a finished entry that carries
// both the id and the context.
TEST_F(WhisperCacheTest, ALoadLogsTheModelAndTheHardware) {
  home.install("base", test::random_whisper_model());
  test::LogCapture log;
  log.clear();  // lines held from earlier tests
  auto entry = whisper_cache_load_model("base");
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->model_id, "base");
  const std::string text = log.text();
  ASSERT_EQ(log.count("Whisper model loaded into cache"), 1u) << text;
  // For `tier` and `cpu_cores` only the field name is looked for, because their values depend on
  // the machine that runs the test.
  for (const char* field : {"quelby::stt", "model=base", "gpu=None", "tier=", "cpu_cores=", "flash_attn=false"})
    EXPECT_NE(text.find(field), std::string::npos) << field << " in " << text;
}

// Dictations racing for a model that is not loaded yet: the first loads
// under the cell's lock, the others wait for it and find it cached.
TEST_F(WhisperCacheTest, RacingRequestsLoadOnce) {
  home.install("base", test::scripted_whisper_model("Hello world."));
  test::LogCapture log;
  log.clear();  // lines held from earlier tests
  WhisperContextCell cell;
  constexpr int kCallers = 6;
  // The barrier lets the six threads go together, so that they reach the empty cell at nearly the
  // same moment instead of one after another.
  std::barrier start(kCallers);
  // Each thread writes only the slot of its own index, so the vector needs no lock. A failed call
  // leaves its slot null.
  std::vector<whisper_context*> seen(kCallers, nullptr);
  {
    // The inner scope ends the threads: a `std::jthread` joins in its destructor. The checks after
    // it can therefore read `seen` and the cell without a lock.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = whisper_context_for(cell, "base");
        if (r) seen[static_cast<std::size_t>(i)] = r->get();
      });
    }
  }
  EXPECT_EQ(log.count("Whisper model loaded into cache"), 1u);
  for (auto* c : seen) EXPECT_EQ(c, cell.value.context.get());
  // Without this check the loop above would also pass if every call had failed, since null slots
  // equal the null context of an empty cache.
  EXPECT_NE(seen.front(), nullptr);
}

// Adds the application state and the settings that a pre-warm works on. Googletest builds a new
// fixture for each test, so every test starts with an empty cell and no recorded use.
class WhisperPrewarmTest : public WhisperCacheTest {
protected:
  void configure(const std::string& model) {
    // The guard ends with this function, so no test still holds the settings mutex when it goes on
    // to call `whisper_prewarm`.
    std::lock_guard lock(settings.mutex);
    settings.value.whisper_model = model;
  }
  SttLocalState stt;
  settings::SettingsState settings;
};

TEST_F(WhisperPrewarmTest, LoadsTheConfiguredModelAndRunsOneWarmPass) {
  home.install("small", test::scripted_whisper_model("Hello world."));
  configure("small");
  test::LogCapture log;
  log.clear();  // lines held from earlier tests
  whisper_prewarm(stt, settings);
  EXPECT_EQ(stt.whisper_context_cache->value.model_id, "small");
  // A count of one means that the cache entry is the sole holder. A reference left over from the
  // warm pass would keep the model in memory after a later release.
  EXPECT_EQ(stt.whisper_context_cache->value.context.use_count(), 1) << "the warm pass let go of its reference";
  // The expected text stops before the duration, which differs from run to run.
  EXPECT_EQ(log.count("[Quelby] Whisper warm-pass complete for 'small' in "), 1u) << log.text();
  // The idle unload acts only when a last use is recorded, so a pre-warmed model stays loaded
  // until something has really used it.
  EXPECT_FALSE(stt.whisper_last_used.get()) << "a pre-warm is not a use";
}

// Neither a model that is not there nor one that does not load is cached;
// each is only logged.
TEST_F(WhisperPrewarmTest, AModelMissingOrBrokenIsLoggedAndLoadsNothing) {
  // "base" gets a file that is no model, while "medium" gets none at all. The first must fail in
  // the load, the second is skipped before it.
  home.write("base", "garbage");
  const std::pair<const char*, const char*> cases[] = {
      {"medium", "[Quelby] Whisper model 'medium' not downloaded yet, skipping pre-warm"},
      {"base", "[Quelby] Whisper pre-warm load failed: Failed to load Whisper model"},
  };
  for (const auto& [model, line] : cases) {
    configure(model);
    // A new capture for each case keeps the line of one case from being counted in the next.
    test::LogCapture log;
    log.clear();  // lines held from earlier tests
    whisper_prewarm(stt, settings);
    EXPECT_EQ(log.count(line), 1u) << log.text();
    EXPECT_FALSE(stt.whisper_context_cache->value.model_id) << model;
  }
}

TEST_F(WhisperPrewarmTest, AModelChangeLoadsTheNewModelWhenItsFileIsThere) {
  home.install("base", test::scripted_whisper_model("Hello world."));
  home.install("tiny", test::random_whisper_model());
  home.write("small", "garbage");
  // These calls take the cell and the model id directly, so the settings play no part. The steps
  // share one cell and build on each other: empty, "base", a failed "small" that leaves "base",
  // then "tiny".
  WhisperContextCell& cell = *stt.whisper_context_cache;
  test::LogCapture log;
  log.clear();  // lines held from earlier tests

  whisper_prewarm_on_model_change(cell, "medium");  // not downloaded: nothing, not even a line
  EXPECT_FALSE(cell.value.model_id);
  EXPECT_EQ(log.count("[Quelby]"), 0u);

  whisper_prewarm_on_model_change(cell, "base");
  EXPECT_EQ(cell.value.model_id, "base");
  auto* base = cell.value.context.get();
  whisper_prewarm_on_model_change(cell, "base");
  EXPECT_EQ(cell.value.context.get(), base) << "already cached: not loaded again";
  // The equal address alone would be weak proof, as a new context can land where a freed one was.
  // One load line after two calls settles it.
  EXPECT_EQ(log.count("Whisper model loaded into cache"), 1u);

  whisper_prewarm_on_model_change(cell, "small");
  EXPECT_EQ(log.count("[Quelby] Whisper pre-warm (model change) failed: Failed to load Whisper model"), 1u);
  EXPECT_EQ(cell.value.model_id, "base");

  whisper_prewarm_on_model_change(cell, "tiny");
  EXPECT_EQ(cell.value.model_id, "tiny");
}

TEST_F(WhisperPrewarmTest, TheModelChangeRunsOnAThreadOfItsOwn) {
  home.install("base", test::scripted_whisper_model("Hello world."));
  whisper_start_model_change_prewarm(stt, "base");
  // The load runs on another thread, so the test polls. The lock is taken anew for each look,
  // because that thread writes the cell under the same mutex. An id that is not set yet simply
  // compares unequal to "base".
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(stt.whisper_context_cache->mutex);
    return stt.whisper_context_cache->value.model_id == "base";
  }));
  EXPECT_EQ(stt.model_change_threads.started_names(), (std::vector<std::string>{"whisper-reload"}));
}

}  // namespace
}  // namespace quelby::stt_local
