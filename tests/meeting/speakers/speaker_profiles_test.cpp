// speaker_profiles.json: its exact bytes, the forgiving reader's rules, and
// that a file which cannot be used is set aside rather than written over.
#include "meeting/speakers/speaker_profiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "support/test_support.h"

namespace quelby::meeting {
namespace {

namespace fs = std::filesystem;

// Gives a test its own temporary configuration folder, so load and save work on a real file there
// and one test sees nothing of another's.
class SpeakerProfiles : public ::testing::Test {
protected:
  fs::path file() const { return tmp.path() / "config" / "speaker_profiles.json"; }
  // The config folder does not exist until a save or this call makes it, so it is created before
  // the text is written.
  void put(const std::string& text) {
    fs::create_directories(file().parent_path());
    test::write_file(file(), text);
  }
  // Matches by prefix because the end of the name is not fixed. The iterator throws if the folder
  // is missing, so call it after put() or a save.
  std::vector<std::string> asides() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(file().parent_path()))
      if (e.path().filename().string().starts_with("speaker_profiles.json.corrupt-")) out.push_back(e.path().string());
    return out;
  }

  // Declared before config, whose initializer calls tmp.path(). Swapping the two would use tmp
  // before it is constructed.
  test::TempDir tmp;
  test::ScopedEnvVar config{"QUELBY_CONFIG_DIR", (tmp.path() / "config").string()};
};

// 0.1f has no exact binary form, so it shows whether the writer keeps the short float text:
// widened to double it would print as 0.10000000149011612.
SpeakerProfile ann() {
  return {"sp_1765965600000", "Ann Müller", std::nullopt, {1.0f, 0.5f, -0.25f, 0.1f}, "2026-12-17T10:00:00Z",
          "2026-12-17T11:00:00Z"};
}

TEST_F(SpeakerProfiles, NoFileIsAnEmptyListAndAnEmptySaveWritesBrackets) {
  EXPECT_TRUE(load_speaker_profiles().empty());
  EXPECT_EQ(speaker_profiles_path(), file());
  // Nothing has called put() here, so the save has to make the config folder itself.
  ASSERT_TRUE(save_speaker_profiles({}));
  EXPECT_EQ(test::read_file(file()), "[]");
}

TEST_F(SpeakerProfiles, WritesTheExactForm) {
  // Covers what ann() does not: quotes that need escaping, an email that is set, and an empty
  // embedding, which stays on one line as [].
  SpeakerProfile bob{"sp_2", "Bob \"B\"", "bob@example.com", {}, "c", "l"};
  ASSERT_TRUE(save_speaker_profiles({ann(), bob}));
  // Compared as whole text, so key order, the two-space indent, the unescaped ü and the absence of
  // a newline after the last bracket all count.
  EXPECT_EQ(test::read_file(file()),
            "[\n"
            "  {\n"
            "    \"id\": \"sp_1765965600000\",\n"
            "    \"name\": \"Ann Müller\",\n"
            "    \"email\": null,\n"
            "    \"embedding\": [\n"
            "      1.0,\n"
            "      0.5,\n"
            "      -0.25,\n"
            "      0.1\n"
            "    ],\n"
            "    \"created_at\": \"2026-12-17T10:00:00Z\",\n"
            "    \"last_seen\": \"2026-12-17T11:00:00Z\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"sp_2\",\n"
            "    \"name\": \"Bob \\\"B\\\"\",\n"
            "    \"email\": \"bob@example.com\",\n"
            "    \"embedding\": [],\n"
            "    \"created_at\": \"c\",\n"
            "    \"last_seen\": \"l\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(load_speaker_profiles(), (std::vector<SpeakerProfile>{ann(), bob}));
}

TEST_F(SpeakerProfiles, ReadsTheAcceptedForms) {
  // The first entry has its keys out of order, no email, whole numbers and an unknown key. The
  // third is the positional form: id, name, email, embedding, created_at, last_seen.
  put(R"([
    {"last_seen": "l", "id": "a", "name": "A", "embedding": [0, 1, -2], "created_at": "c", "extra": {"x": [1]}},
    {"id": "b", "name": "B", "email": null, "embedding": [0.25], "created_at": "c", "last_seen": "l"},
    ["c", "C", "c@example.com", [1.5], "c", "l"]
  ])");
  const auto got = load_speaker_profiles();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].embedding, (std::vector<float>{0.0f, 1.0f, -2.0f}));
  EXPECT_EQ(got[0].email, std::nullopt);
  EXPECT_EQ(got[1].email, std::nullopt);
  EXPECT_EQ(got[2], (SpeakerProfile{"c", "C", "c@example.com", {1.5f}, "c", "l"}));
  // The extra key is dropped and whole numbers keep ".0".
  ASSERT_TRUE(save_speaker_profiles(got));
  const std::string text = test::read_file(file());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("      0.0,\n      1.0,\n      -2.0\n"), std::string::npos);
  EXPECT_NE(text.find("\"email\": null,\n    \"embedding\": [\n      0.25"), std::string::npos);
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores,
// and must be unique in the suite.
struct BadFile {
  const char* name;
  std::string text;
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the one from SpeakerProfiles.
class SpeakerProfilesBadFile : public SpeakerProfiles, public ::testing::WithParamInterface<BadFile> {};

TEST_P(SpeakerProfilesBadFile, LoadsEmptyAndIsSetAsideBeforeASave) {
  put(GetParam().text);
  EXPECT_TRUE(load_speaker_profiles().empty());
  ASSERT_TRUE(save_speaker_profiles({ann()}));
  // The load before the save has met the bad file too, yet one copy is expected, with the old
  // bytes unchanged.
  const auto aside = asides();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_file(aside[0]), GetParam().text);
  EXPECT_EQ(load_speaker_profiles(), std::vector<SpeakerProfile>{ann()});
}

// Nine good entries followed by one bad one show that a single bad entry makes the whole list
// unusable, rather than being skipped. Each good entry ends in a comma, so bad must be a JSON
// value and not empty.
std::string nine_valid_and(const std::string& bad) {
  std::string text = "[";
  for (int i = 0; i < 9; ++i)
    text += fmt::format(R"({{"id": "sp_{}", "name": "N", "embedding": [0.5], "created_at": "c", "last_seen": "l"}},)", i);
  return text + bad + "]";
}

// 1e39 fits a double but not a float, whose largest value is about 3.4e38. The short array form
// has five values where six are needed.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpeakerProfilesBadFile,
    ::testing::Values(
        BadFile{"OneEntryWithoutLastSeen", nine_valid_and(R"({"id": "x", "name": "N", "embedding": [], "created_at": "c"})")},
        BadFile{"DuplicateKey", R"([{"id": "a", "id": "b", "name": "N", "embedding": [], "created_at": "c", "last_seen": "l"}])"},
        BadFile{"NullInTheEmbedding", R"([{"id": "a", "name": "N", "embedding": [0.5, null], "created_at": "c", "last_seen": "l"}])"},
        BadFile{"NumberBeyondFloat", R"([{"id": "a", "name": "N", "embedding": [1e39], "created_at": "c", "last_seen": "l"}])"},
        BadFile{"WrongType", R"([{"id": 7, "name": "N", "embedding": [], "created_at": "c", "last_seen": "l"}])"},
        BadFile{"ShortArrayForm", R"([["a", "N", null, [], "c"]])"},
        BadFile{"NotAnArray", R"({"profiles": []})"},
        BadFile{"NotJson", "[{"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpeakerProfiles, NonFiniteValuesAreRefusedBeforeTheFileIsTouched) {
  ASSERT_TRUE(save_speaker_profiles({ann()}));
  const std::string before = test::read_file(file());
  auto bad = ann();
  bad.embedding[1] = std::nanf("");
  auto saved = save_speaker_profiles({bad});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, core::ErrorKind::Invalid);
  // The same rule through the update path: the callback itself returns ok, so the refusal comes
  // from the check on the list it leaves behind.
  bad.embedding[1] = INFINITY;
  EXPECT_FALSE(update_speaker_profiles([&](std::vector<SpeakerProfile>& list) {
    list.push_back(bad);
    return core::ok();
  }));
  EXPECT_EQ(test::read_file(file()), before);
}

TEST_F(SpeakerProfiles, UpdatesFromManyThreadsAllLand) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < 5; ++k) {
        // Load, change and save must be one step. If two threads read the same list, the later
        // save would drop the other's entry and the count would fall below 40.
        ASSERT_TRUE(update_speaker_profiles([&](std::vector<SpeakerProfile>& list) {
          list.push_back({fmt::format("sp_{}_{}", t, k), "N", std::nullopt, {0.5f}, "c", "l"});
          return core::ok();
        }));
      }
    });
  }
  // Destroying a jthread joins it, so the 8 × 5 = 40 updates have ended before the file is read.
  threads.clear();
  EXPECT_EQ(load_speaker_profiles().size(), 40u);
}

TEST_F(SpeakerProfiles, AnUpdateOfAFileThatCannotBeUsedStartsAfreshAndKeepsTheOld) {
  put("[1, 2");
  ASSERT_TRUE(update_speaker_profiles([](std::vector<SpeakerProfile>& list) {
    // The callback gets an empty list and not the 1 and 2 that could be read before the text
    // breaks off.
    EXPECT_TRUE(list.empty());
    list.push_back(ann());
    return core::ok();
  }));
  EXPECT_EQ(asides().size(), 1u);
  EXPECT_EQ(load_speaker_profiles(), std::vector<SpeakerProfile>{ann()});
}

}  // namespace
}  // namespace quelby::meeting
