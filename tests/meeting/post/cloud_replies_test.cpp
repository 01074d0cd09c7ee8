/*
 * Feeds literal JSON bodies to three reply readers and checks which ones they accept and what the
 * parsed value then holds. Two tests run a table of bodies against expected verdicts, then parse a
 * few single bodies to look at defaults, optional fields and error texts; the plain reply has only
 * single bodies. The cases share no state, since each reader is handed its whole input as one
 * string. Together they fix the contract: listed keys are checked for type, null and repetition,
 * while unlisted keys are skipped.
 */
#include "meeting/post/cloud_replies.h"

#include <gtest/gtest.h>

namespace quelby::meeting {
namespace {

// Null is accepted for "segments" and "speaker_id" but refused for "text" and "start". Leaving
// "start" out is a different case from null: the piece {} is valid and gets defaults.
TEST(CloudReplies, TheDiarizedReplyTakesNullOnlyWhereItMay) {
  const struct {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"text":"hi"})", true},
      {R"({"text":"hi","segments":null})", true},
      {R"({"text":"hi","segments":[{}]})", true},
      {R"({"text":"hi","segments":[{"speaker_id":null,"start":1,"end":2.5}]})", true},
      {R"({"text":"hi","segments":[{"start":null}]})", false},
      {R"({"text":"hi","segments":[{"end":"2"}]})", false},
      {R"({"text":"hi","segments":{}})", false},
      {R"({"segments":[]})", false},
      {R"({"text":null})", false},
      {R"({"text":"a","text":"b"})", false},
      {R"({"text":"a","segments":[{"start":1,"start":2}]})", false},
      {R"({"text":"a"} {"text":"b"})", false},
      {R"({"text":"a"} x)", false},
      {"{\"text\":\"a\"} \n\t ", true},
      // Keys not listed are skipped, repeated or not, wherever they are.
      {R"({"text":"a","extra":1,"extra":{"x":[1,2]},"segments":[{"confidence":0.5,"confidence":1}]})", true},
  };
  for (const auto& c : cases) {
    // Puts the body in the failure message; without it a wrong verdict in the loop would not say
    // which row it came from.
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_diarized_transcribe_reply(c.body).has_value(), c.ok);
  }
  auto empty_piece = read_diarized_transcribe_reply(R"({"text":"t","segments":[{}]})");
  ASSERT_TRUE(empty_piece);
  // A reference into empty_piece, so that result has to stay alive while seg is read.
  const DiarizedSeg& seg = empty_piece->segments->at(0);
  EXPECT_FALSE(seg.speaker_id);
  EXPECT_EQ(seg.text, "");
  EXPECT_EQ(seg.start, 0.0);
  EXPECT_EQ(seg.end, 0.0);
  // A null list reads as no list at all, the same as a missing key, and not as an empty list.
  EXPECT_FALSE(read_diarized_transcribe_reply(R"({"text":"t","segments":null})")->segments);

  // A repeated listed key is named in the error.
  auto repeated = read_diarized_transcribe_reply(R"({"text":"a","text":"b"})");
  // Stops here if the body was accepted, because error() below may be read only on a failed
  // result.
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().message.find("text"), std::string::npos) << repeated.error().message;
}

TEST(CloudReplies, ThePlainReplyReadsOnlyItsText) {
  // "segments" is no key of the plain reply: any value, even repeated.
  auto r = read_transcribe_reply(R"({"segments":{"odd":true},"segments":1,"text":"the whole meeting"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "the whole meeting");
  // The reply has to be an object at the top level: an array holding a valid object is refused,
  // and so is an empty body.
  EXPECT_FALSE(read_transcribe_reply(R"([{"text":"x"}])"));
  EXPECT_FALSE(read_transcribe_reply(""));
}

// "result" is required, and each transcript needs a whole, non-negative "channel_index".
// "transcripts" and "words" may be left out, but a null "transcripts" is refused. A word needs its
// "text", while its "start" and "end" may be null or missing.
TEST(CloudReplies, TheBatchReplyWantsItsResultAndWholeChannelIndexes) {
  const struct {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"result":{}})", true},
      {R"({})", false},
      {R"({"result":{"transcripts":[{"words":[]}]}})", false},
      {R"({"result":{"transcripts":[{"channel_index":1}]}})", true},
      {R"({"result":{"transcripts":[{"channel_index":-1}]}})", false},
      {R"({"result":{"transcripts":[{"channel_index":1.5}]}})", false},
      {R"({"result":{"transcripts":[{"channel_index":"1"}]}})", false},
      {R"({"result":{"transcripts":[{"channel_index":0,"channel_index":1}]}})", false},
      {R"({"result":{"transcripts":[{"channel_index":0,"words":[{"text":" ","type":"spacing"}]}]}})", true},
      {R"({"result":{"transcripts":[{"channel_index":0,"words":[{"type":"spacing"}]}]}})", false},
      {R"({"result":{"transcripts":[{"channel_index":0,"words":[{"text":"a","start":null,"end":null}]}]}})", true},
      {R"({"result":{"transcripts":[{"channel_index":0,"words":[{"text":"a","start":"0"}]}]}})", false},
      {R"({"result":{"transcripts":[{"channel_index":0,"words":[{"text":"a","end":1,"end":2}]}]}})", false},
      {R"({"result":{"transcripts":null}})", false},
      {R"({"result":{"transcripts":[],"language":"en","language":"de"},"model":"x"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_scribe_batch_reply(c.body).has_value(), c.ok);
  }
  auto r = read_scribe_batch_reply(
      R"({"result":{"transcripts":[{"channel_index":1,"words":[{"text":"Hi","start":0.5,"end":null,"type":"word"},{"text":" "}]}]}})");
  ASSERT_TRUE(r) << r.error().message;
  const auto& channel = r->result.transcripts.at(0);
  EXPECT_EQ(channel.channel_index, 1u);
  ASSERT_EQ(channel.words.size(), 2u);
  EXPECT_EQ(channel.words[0].start, 0.5);
  // The null "end" stays an empty optional, so a word without a time can be told from one that
  // ends at 0. A missing "type", by contrast, becomes an empty string.
  EXPECT_FALSE(channel.words[0].end);
  EXPECT_EQ(channel.words[1].type, "");
  EXPECT_TRUE(read_scribe_batch_reply(R"({"result":{}})")->result.transcripts.empty());
  auto missing = read_scribe_batch_reply(R"({})");
  EXPECT_NE(missing.error().message.find("result"), std::string::npos) << missing.error().message;
}

}  // namespace
}  // namespace quelby::meeting
