// Deepgram's messages as the reader decodes them, and the reader's rule for
// handing over whole utterances: interim results never leave it, a close
// message releases what is pending, a read error discards it.
#include "stt_cloud/deepgram_reader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "stt_cloud/scripted_socket.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::stt_cloud::deepgram {
namespace {

using namespace std::chrono_literals;

// Decoding is strict about the keys the reader knows and lax about the rest: "start" may appear
// twice, but a second "is_final" or "type" makes the frame undecodable. The checks go down into
// each alternative, even the second one, whose transcript is not used for the text.
TEST(DeepgramMessages, DecodeByTheirTypeAndRefuseWhatTheFormatForbids) {
  struct Case {
    const char* label;
    std::string frame;
    int variant;  // index in ServerMessage, -1: undecodable
  };
  // Index 0 is Results, 1 UtteranceEnd, 2 SpeechStarted, 3 Metadata, and 4 takes any other type
  // string. The match is case-sensitive, so "results" lands in 4 and is not an error, whereas a
  // missing or non-string type is one.
  const std::vector<Case> cases = {
      {"results", R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"a"}]}})", 0},
      {"results without channel", R"({"type":"Results"})", 0},
      {"utterance end", R"({"type":"UtteranceEnd","last_word_end":2})", 1},
      {"speech started, null timestamp", R"({"type":"SpeechStarted","timestamp":null})", 2},
      {"metadata", R"({"type":"Metadata","request_id":null})", 3},
      {"lower-case type", R"({"type":"results"})", 4},
      {"empty type", R"({"type":""})", 4},
      {"unknown type ignores its keys", R"({"type":"Warning","type_x":1,"is_final":"no"})", 4},
      {"trailing blanks", "{\"type\":\"Results\"} \t\r\n", 0},
      {"unknown key repeated", R"({"type":"Results","start":1,"start":2})", 0},
      {"type as a number", R"({"type":3})", -1},
      {"no type", R"({"is_final":true})", -1},
      {"type twice", R"({"type":"Results","type":"Results"})", -1},
      {"known key twice", R"({"type":"Results","is_final":true,"is_final":false})", -1},
      {"known key twice in an alternative",
       R"({"type":"Results","channel":{"alternatives":[{"transcript":"a","transcript":"b"}]}})", -1},
      {"flag as a string", R"({"type":"Results","is_final":"true"})", -1},
      {"from_finalize as a string", R"({"type":"Results","from_finalize":"true"})", -1},
      {"confidence as a string",
       R"({"type":"Results","channel":{"alternatives":[{"transcript":"a","confidence":"1"}]}})", -1},
      {"alternatives null", R"({"type":"Results","channel":{"alternatives":null}})", -1},
      {"second alternative of the wrong type",
       R"({"type":"Results","channel":{"alternatives":[{"transcript":"a"},{"transcript":7}]}})", -1},
      {"duration as a string", R"({"type":"Metadata","duration":"2"})", -1},
      {"text after the object", R"({"type":"Results"} x)", -1},
      {"empty frame", "", -1},
      {"blanks only", "   ", -1},
      {"an array", R"([{"type":"Results"}])", -1},
  };
  for (const auto& c : cases) {
    auto m = deepgram_parse_server_message(c.frame);
    if (c.variant < 0) {
      EXPECT_FALSE(m) << c.label;
    } else {
      // An assertion that stops the test, since reading the index needs a decoded message.
      ASSERT_TRUE(m) << c.label << ": " << m.error().message;
      EXPECT_EQ(static_cast<int>(m->index()), c.variant) << c.label;
    }
  }
}

// Values and defaults: a confidence written as the integer 1 reads as 1.0, the unknown key "words"
// is skipped, and both alternatives are kept in their order. For Metadata, a null request id
// becomes nullopt and a missing duration becomes 0.0.
TEST(DeepgramMessages, KeepTheValuesTheReaderUses) {
  auto r = deepgram_parse_server_message(
      R"({"type":"Results","speech_final":true,"is_final":true,"channel":{"alternatives":[{"transcript":"hi","confidence":1,"words":[]},{"transcript":"high","confidence":0.99}]}})");
  ASSERT_TRUE(r);
  // std::get throws if the message is of another kind, so a wrong variant fails the test here.
  const auto& results = std::get<ResultsMessage>(*r);
  EXPECT_TRUE(results.is_final);
  EXPECT_TRUE(results.speech_final);
  ASSERT_TRUE(results.channel);
  ASSERT_EQ(results.channel->alternatives.size(), 2u);
  EXPECT_EQ(results.channel->alternatives[0].transcript, "hi");
  EXPECT_FLOAT_EQ(results.channel->alternatives[0].confidence, 1.0f);

  auto meta = deepgram_parse_server_message(R"({"type":"Metadata","request_id":"r-1","duration":2.5})");
  ASSERT_TRUE(meta);
  EXPECT_EQ(std::get<MetadataMessage>(*meta).request_id, std::optional<std::string>("r-1"));
  EXPECT_DOUBLE_EQ(std::get<MetadataMessage>(*meta).duration, 2.5);
  auto bare = deepgram_parse_server_message(R"({"type":"Metadata","request_id":null})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<MetadataMessage>(*bare).request_id, std::nullopt);
  EXPECT_DOUBLE_EQ(std::get<MetadataMessage>(*bare).duration, 0.0);
}

using testing::ScriptedSocket;

// Builds a Results frame with one alternative. Doubled braces are fmt's way to write a literal
// brace. The transcript is pasted in without JSON escaping, so it must not hold quotes or
// backslashes.
std::string results(const std::string& transcript, bool is_final, bool speech_final, double confidence) {
  return fmt::format(
      R"({{"type":"Results","is_final":{},"speech_final":{},"channel":{{"alternatives":[{{"transcript":"{}","confidence":{}}}]}}}})",
      is_final, speech_final, transcript, confidence);
}

// One scripted run of the reader with its own socket and channels. The thread is declared last and
// so destroyed first: its destructor requests a stop and joins while the objects the reader uses
// are still alive.
struct ReaderRun {
  std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>();
  std::shared_ptr<FinalChannel> finals = std::make_shared<FinalChannel>();
  std::shared_ptr<MetadataChannel> metadata = std::make_shared<MetadataChannel>();
  std::jthread thread;

  // Runs the reader until it ends by itself.
  void run_to_end() {
    // The script has to be complete before this, and it has to hold something that ends the
    // reader, such as a close frame, an error or a Metadata message; otherwise the join would wait
    // for a reader that has no reason to return.
    thread = std::jthread([this](std::stop_token stop) { deepgram_reader(finals, metadata, socket, 1ms, stop); });
    thread.join();
  }
  // Empties the channel, so a second call would find nothing. Called after run_to_end(), it needs
  // no waiting because nothing more can be sent.
  std::vector<FinalSegment> segments() {
    std::vector<FinalSegment> out;
    while (auto s = finals->try_recv()) out.push_back(*s);
    return out;
  }
};

// Final pieces are collected until speech_final or UtteranceEnd releases them as one segment. An
// interim result adds nothing to the collection, even when it carries speech_final.
TEST(DeepgramReader, ReleasesWholeUtterancesOnly) {
  struct Case {
    const char* label;
    std::vector<std::string> frames;  // then the server's close frame
    std::vector<std::string> texts;   // segments released before the close
    float confidence;                 // of the last segment
  };
  // Pieces are trimmed and joined by one blank, and the segment takes the confidence of its last
  // piece with words: "  one " at 0.2, a blank piece at 0.3 and "two" at 0.8 give "one two" at
  // 0.8. A final without words does not release anything by itself, so "kept" waits for "too" and
  // leaves as "kept too" at 0.6.
  const std::vector<Case> cases = {
      {"interim results never leave", {results("hel", false, false, 0.5), results("hello", false, true, 0.6)}, {}, 0},
      {"two finals closed by speech_final",
       {results("A", true, false, 0.4), results("B", true, true, 0.7)},
       {"A B"},
       0.7f},
      {"blanks trimmed and blank pieces left out",
       {results("  one ", true, false, 0.2), results("   ", true, false, 0.3), results("two", true, false, 0.8),
        R"({"type":"UtteranceEnd","last_word_end":1.2})"},
       {"one two"},
       0.8f},
      {"only blanks release nothing",
       {results("  ", true, false, 0.2), R"({"type":"UtteranceEnd"})", results("later", true, true, 0.9)},
       {"later"},
       0.9f},
      {"an empty final with speech_final keeps what is pending",
       {results("kept", true, false, 0.3), results("", true, true, 0.1), results("too", true, true, 0.6)},
       {"kept too"},
       0.6f},
      {"UtteranceEnd with nothing pending", {R"({"type":"UtteranceEnd"})"}, {}, 0},
      {"only the first alternative counts",
       {R"({"type":"Results","is_final":true,"speech_final":true,"channel":{"alternatives":[{"transcript":"first","confidence":0.1},{"transcript":"second","confidence":0.9}]}})"},
       {"first"},
       0.1f},
      {"no channel, null channel, no alternatives",
       {R"({"type":"Results","is_final":true,"speech_final":true})",
        R"({"type":"Results","is_final":true,"speech_final":true,"channel":null})",
        R"({"type":"Results","is_final":true,"speech_final":true,"channel":{"alternatives":[]}})"},
       {},
       0},
      {"a bad frame in between changes nothing",
       {results("x", true, false, 0.5), "{not json", R"({"type":"Whatever"})", results("y", true, true, 0.5)},
       {"x y"},
       0.5f},
  };
  for (const auto& c : cases) {
    ReaderRun run;
    for (const auto& f : c.frames) run.socket->text(f);
    // A close releases leftovers too, so a case that expects no segments also proves that nothing
    // was pending when the script ended.
    run.socket->close_frame();
    run.run_to_end();
    const auto got = run.segments();
    std::vector<std::string> texts;
    for (const auto& s : got) texts.push_back(s.text);
    EXPECT_EQ(texts, c.texts) << c.label;
    // Cases without segments have no confidence to compare; the 0 in their rows is a filler.
    if (!got.empty()) {
      EXPECT_FLOAT_EQ(got.back().confidence, c.confidence) << c.label;
    }
    // The reader closes both channels when it ends, which lets a receiver tell that nothing more
    // will come.
    EXPECT_TRUE(run.finals->is_closed()) << c.label;
    EXPECT_TRUE(run.metadata->is_closed()) << c.label;
  }
}

// The answer to Finalize: the rest of the input, released with what is
// pending and marked, even when it holds no words.
TEST(DeepgramReader, TheAnswerToFinalizeReleasesWhatIsPendingMarked) {
  // Sets speech_final to false on purpose: from_finalize alone must be enough to release what is
  // pending. The transcript goes in unescaped, as in results().
  const auto answer = [](const std::string& transcript) {
    return R"({"type":"Results","is_final":true,"speech_final":false,"from_finalize":true,"channel":{"alternatives":[{"transcript":")" +
           transcript + R"(","confidence":0.7}]}})";
  };
  struct Case {
    const char* label;
    std::vector<std::string> frames;
    std::vector<std::pair<std::string, bool>> segments;  // text, answers the end of input
  };
  // In the first case the pending "we ship" and the answer leave as one marked segment. In the
  // second, speech_final has already released "we ship," unmarked, so the answer forms a marked
  // segment of its own. The last two show that the mark is sent even with no text to carry, so
  // whoever waits for the end of input still gets an answer.
  const std::vector<Case> cases = {
      {"joined with the pending piece", {results("we ship", true, false, 0.5), answer("then we rest")},
       {{"we ship then we rest", true}}},
      {"after an utterance of its own", {results("we ship,", true, true, 0.5), answer("then we rest")},
       {{"we ship,", false}, {"then we rest", true}}},
      {"without words", {answer("")}, {{"", true}}},
      {"without a channel", {R"({"type":"Results","is_final":true,"from_finalize":true})"}, {{"", true}}},
  };
  for (const auto& c : cases) {
    ReaderRun run;
    for (const auto& f : c.frames) run.socket->text(f);
    run.socket->close_frame();
    run.run_to_end();
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& s : run.segments()) got.emplace_back(s.text, s.answers_end_of_input);
    EXPECT_EQ(got, c.segments) << c.label;
  }
}

// The same pending piece meets three endings. An orderly close frame means that the server has
// said all it will, so the piece is released; after an error the utterance may be incomplete, and
// it is discarded.
TEST(DeepgramReader, HowItEndsDecidesTheFateOfPendingPieces) {
  struct Case {
    const char* label;
    std::function<void(ScriptedSocket&)> end;
    std::vector<std::string> texts;
    const char* log;
  };
  // Both errors discard the piece and differ in the log: the Unavailable one is logged as a closed
  // socket, the Network one as a read error with its message attached.
  const std::vector<Case> cases = {
      {"the server's close releases them", [](ScriptedSocket& s) { s.close_frame(); }, {"pending"},
       "cloud streaming socket closed by server"},
      {"a closed connection discards them",
       [](ScriptedSocket& s) { s.error(core::ErrorKind::Unavailable, "WebSocket connection closed"); }, {},
       "cloud streaming socket closed"},
      {"a read error discards them",
       [](ScriptedSocket& s) { s.error(core::ErrorKind::Network, "WebSocket connection lost: reset"); }, {},
       "cloud streaming socket read error: WebSocket connection lost: reset"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    logs.clear();  // lines held from before it was installed
    ReaderRun run;
    // Final but without speech_final, so it is still held when the ending arrives.
    run.socket->text(results("pending", true, false, 0.5));
    c.end(*run.socket);
    run.run_to_end();
    std::vector<std::string> texts;
    for (const auto& s : run.segments()) texts.push_back(s.text);
    EXPECT_EQ(texts, c.texts) << c.label;
    EXPECT_EQ(logs.count(c.log), 1u) << c.label;
  }
}

// Metadata acts as the last message of a stream. The pending words are sent first, then the
// metadata is handed over, and the reader returns without needing a close frame.
TEST(DeepgramReader, MetadataReleasesFirstThenEndsTheReader) {
  ReaderRun run;
  run.socket->text(results("last words", true, false, 0.7));
  run.socket->text(R"({"type":"Metadata","request_id":"req-9","duration":3.25})");
  // Would form a segment of its own if it were read. The reader must stop before it, and the count
  // of frames left in the socket confirms that.
  run.socket->text(results("never read", true, true, 0.7));
  run.run_to_end();
  const auto segments = run.segments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].text, "last words");
  auto meta = run.metadata->try_recv();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->request_id, std::optional<std::string>("req-9"));
  EXPECT_DOUBLE_EQ(meta->duration, 3.25);
  EXPECT_EQ(run.socket->left(), 1u);
}

// Spoken words must not reach the log, so a frame is described by its length alone. Frames of
// equal byte length but different character counts show which of the two is logged.
TEST(DeepgramReader, LogsFrameLengthsInCharactersNeverTheirText) {
  test::LogCapture logs;
  logs.clear();  // lines held from before it was installed
  ReaderRun run;
  run.socket->text("ab\xC3\xA9\xE2\x82\xAC\xE2\x82\xAC");  // 10 bytes, 5 characters... not JSON
  run.socket->text(R"({"type":"Secret words"})");
  run.socket->text("x\xE2\x82\xAC\xE2\x82\xAC" "abc");  // 10 bytes, 6 characters
  run.socket->close_frame();
  run.run_to_end();
  // Counts the first and third frames, which are not JSON. The second one decodes, but with an
  // unknown type, and is logged by a line of its own.
  EXPECT_EQ(logs.count("failed to parse cloud streaming message ("), 2u);
  EXPECT_EQ(logs.count("; chars=6)"), 1u);
  // 9 characters up to the opening quote of the value, 12 for "Secret words" and 2 to close make
  // 23.
  EXPECT_EQ(logs.count("unknown cloud streaming message type (chars=23)"), 1u);
  // Searches the whole captured log, so the type string must not appear in any other line either.
  EXPECT_EQ(logs.count("Secret words"), 0u);
}

}  // namespace
}  // namespace quelby::stt_cloud::deepgram
