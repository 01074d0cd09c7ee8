// Speaker profiles over the bridge, on a real speaker_profiles.json.
#include <gtest/gtest.h>

#include <filesystem>

#include "meeting/commands/commands_fixture.h"
#include "meeting/speakers/speaker_profiles.h"

namespace quelby::meeting {
namespace {

using test_commands::OJson;

class ProfileCommands : public test_commands::MeetingCommands {
protected:
  void SetUp() override { start_commands(); }
  std::string save(const OJson& args) {
    const OJson r = ok("save_speaker_profile", args);
    return r.is_string() ? r.get<std::string>() : std::string();
  }
};

TEST_F(ProfileCommands, SavedProfilesAreListedWithTheirCreationInstant) {
  EXPECT_EQ(ok("list_speaker_profiles"), OJson::array());
  const std::string id = save({{"name", "Ana"}, {"embedding", {0.5, -1.25}}});
  const OJson list = ok("list_speaker_profiles");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_TRUE(list[0]["email"].is_null());
  EXPECT_EQ(list[0]["embedding"], OJson::parse("[0.5,-1.25]"));
  EXPECT_EQ(list[0]["created_at"], list[0]["last_seen"]);
  ASSERT_GT(id.size(), 6u);
  EXPECT_EQ(list[0]["created_at"], id.substr(3, id.size() - 6));
}

TEST_F(ProfileCommands, QuickSavesGetTheirOwnIdsAndADeleteRemovesOnlyItsOwn) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(save({{"name", "P" + std::to_string(i)}, {"email", "p@x.org"}, {"embedding", {0.1}}}));
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_TRUE(ok("delete_speaker_profile_cmd", {{"profileId", ids[2]}}).is_null());
  const OJson list = ok("list_speaker_profiles");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2]["name"], "P3");
  // An unknown id rewrites the same list.
  const std::string before = test::read_file(speaker_profiles_path());
  EXPECT_TRUE(ok("delete_speaker_profile_cmd", {{"profileId", "sp_0"}}).is_null());
  EXPECT_EQ(test::read_file(speaker_profiles_path()), before);
}

TEST_F(ProfileCommands, ValuesBeyondFloatRangeAreRefusedAndTheStoreStaysWhole) {
  save({{"name", "Ana"}, {"embedding", {0.5}}});
  const std::string before = test::read_file(speaker_profiles_path());
  for (const std::string bad : {R"({"name":"B","embedding":[1e39]})", R"({"name":"B","embedding":["0.1"]})",
                                R"({"name":"B","embedding":[0.1],"email":7})"}) {
    const OJson r = bridge->invoke("save_speaker_profile", bad);
    EXPECT_TRUE(r.contains("error")) << bad;
  }
  EXPECT_EQ(test::read_file(speaker_profiles_path()), before);
  EXPECT_EQ(ok("list_speaker_profiles").size(), 1u);
}

}  // namespace
}  // namespace quelby::meeting
