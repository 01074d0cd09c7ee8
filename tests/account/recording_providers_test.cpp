// The meeting recording provider list: the strict reading of the cloud's
// list and the compact writing for the front end.
#include "account/recording_providers.h"

#include <gtest/gtest.h>

namespace quelby::account {
namespace {

TEST(RecordingProviders, AListReadAndWrittenAgainKeepsOrderAndAllSixKeys) {
  // The first entry carries the unknown key `extra` twice, once as an object and once as a number:
  // unknown keys are passed over, even when repeated. The second has `label` before `id`, so the
  // order of keys in the input is free.
  const std::string text = R"([
    {"id": "scribe", "label": "Scribe \"v2\"", "streaming_capable": true, "auth_mode": "managed",
     "default_model": "scribe_v2", "extra": {"ignored": [1, 2]}, "extra": 3},
    {"label": "Deepgram", "id": "deepgram", "streaming_capable": false, "auth_mode": "managed",
     "default_model": null, "disabled_reason": null},
    {"id": "x", "label": "X", "streaming_capable": false, "auth_mode": "byok", "disabled_reason": "Plan too small"}
  ])";
  auto read = read_meeting_recording_providers(text);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].default_model, "scribe_v2");
  EXPECT_EQ((*read)[1].default_model, std::nullopt);
  EXPECT_EQ((*read)[1].disabled_reason, std::nullopt);
  EXPECT_EQ((*read)[2].disabled_reason, "Plan too small");
  const std::string written = serialize_meeting_recording_providers(*read);
  // Keys come out in one fixed order, and an empty optional is written as null, not dropped. The
  // third entry has no `default_model` in the input but gets `"default_model":null` here.
  EXPECT_EQ(written,
            R"([{"id":"scribe","label":"Scribe \"v2\"","streaming_capable":true,"auth_mode":"managed","default_model":"scribe_v2","disabled_reason":null},)"
            R"({"id":"deepgram","label":"Deepgram","streaming_capable":false,"auth_mode":"managed","default_model":null,"disabled_reason":null},)"
            R"({"id":"x","label":"X","streaming_capable":false,"auth_mode":"byok","default_model":null,"disabled_reason":"Plan too small"}])");
  auto again = read_meeting_recording_providers(written);
  ASSERT_TRUE(again);
  // Equality holds although the first text left keys out and the written one spells them as null:
  // both forms read as nullopt.
  EXPECT_EQ(*again, *read);
  EXPECT_EQ(serialize_meeting_recording_providers({}), "[]");
}

TEST(RecordingProviders, OneBadEntryRejectsTheWholeList) {
  // Just the four required keys. Placed before a bad element, this entry shows that what was
  // already read is not handed back when a later element fails.
  const std::string good = R"({"id":"a","label":"A","streaming_capable":true,"auth_mode":"managed"})";
  const struct {
    std::string text;
    std::string message;  // a part of the error
  } cases[] = {
      {"[" + good + R"(,{"id":"b","label":"B","streaming_capable":true})" + "]", "missing field `auth_mode`"},
      {R"([{"id":"a","id":"b","label":"A","streaming_capable":true,"auth_mode":"m"}])", "duplicate field `id`"},
      {R"([{"id":"a","label":"A","streaming_capable":"yes","auth_mode":"m"}])", "expected a boolean"},
      {R"([{"id":"a","label":"A","streaming_capable":true,"auth_mode":"m","default_model":5}])", "string"},
      {"[" + good + ",7]", "expected struct"},
      {"{\"providers\":[]}", "expected a sequence"},
      {"[" + good, ""},
  };
  for (const auto& c : cases) {
    auto r = read_meeting_recording_providers(c.text);
    ASSERT_FALSE(r) << c.text;
    // An empty `message` is found at position 0 of whatever text comes back, so the unclosed list
    // only has to fail; its wording is left open.
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.text << " -> " << r.error().message;
  }
}

}  // namespace
}  // namespace quelby::account
