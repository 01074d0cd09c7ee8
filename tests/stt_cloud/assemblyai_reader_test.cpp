// AssemblyAI's messages as the reader decodes them, and the reader: open
// turns never leave it, every ended turn goes on by itself in arrival
// order, the Termination figures end it.
#include "stt_cloud/assemblyai_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "stt_cloud/scripted_socket.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace quelby::stt_cloud::assemblyai {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedSocket;

// Each row pairs a frame with the index it must decode to. An unknown type is not a failure: it
// gives index 3, and its other keys go unchecked, so "turn" in lower case passes with the number 7
// as its transcript, which a real Turn would refuse.
TEST(AssemblyAiMessages, DecodeByTheirTypeAndRefuseWhatTheFormatForbids) {
  struct Case {
    const char* label;
    std::string frame;
    int variant;  // index in ServerMessage, -1: undecodable
  };
  // The number rows sit on the edges of their types: turn_order takes 4294967295, the largest
  // unsigned 32-bit value, and refuses 4294967296, while 9223372036854775808 is one more than a
  // signed 64-bit expires_at can hold. A whole float such as 2.0 is refused as well. Repeating a
  // key is an error for transcript but not for words, which the decoder does not know.
  const std::vector<Case> cases = {
      {"begin", R"({"type":"Begin","id":"s","expires_at":1767225600})", 0},
      {"begin with nulls", R"({"type":"Begin","id":null,"expires_at":null})", 0},
      {"turn", R"({"type":"Turn","transcript":"a","end_of_turn":true,"turn_order":4294967295})", 1},
      {"turn without keys", R"({"type":"Turn"})", 1},
      {"termination", R"({"type":"Termination","audio_duration_seconds":1,"session_duration_seconds":2.5})", 2},
      {"lower-case type", R"({"type":"turn","transcript":7})", 3},
      {"SpeechStarted", R"({"type":"SpeechStarted"})", 3},
      {"Error", R"({"type":"Error","error":"x"})", 3},
      {"unknown key repeated", R"({"type":"Turn","words":[],"words":[]})", 1},
      {"trailing blanks", "{\"type\":\"Turn\"}\r\n\t ", 1},
      {"turn_order 1.5", R"({"type":"Turn","turn_order":1.5})", -1},
      {"turn_order -1", R"({"type":"Turn","turn_order":-1})", -1},
      {"turn_order 4294967296", R"({"type":"Turn","turn_order":4294967296})", -1},
      {"turn_order a whole float", R"({"type":"Turn","turn_order":2.0})", -1},
      {"end_of_turn as a string", R"({"type":"Turn","end_of_turn":"true"})", -1},
      {"transcript twice", R"({"type":"Turn","transcript":"a","transcript":"b"})", -1},
      {"transcript null", R"({"type":"Turn","transcript":null})", -1},
      {"expires_at as a float", R"({"type":"Begin","expires_at":1.5})", -1},
      {"expires_at beyond 64 bits", R"({"type":"Begin","expires_at":9223372036854775808})", -1},
      {"id as a number", R"({"type":"Begin","id":7})", -1},
      {"duration as a string", R"({"type":"Termination","audio_duration_seconds":"1"})", -1},
      {"no type", R"({"transcript":"a"})", -1},
      {"type as a number", R"({"type":1})", -1},
      {"text after the object", R"({"type":"Turn"} {})", -1},
      {"not an object", R"(["Turn"])", -1},
  };
  for (const auto& c : cases) {
    auto m = assemblyai_parse_server_message(c.frame);
    if (c.variant < 0) {
      EXPECT_FALSE(m) << c.label;
    } else {
      // The next line reads the decoded message, so a failure has to leave the test here.
      ASSERT_TRUE(m) << c.label << ": " << m.error().message;
      EXPECT_EQ(static_cast<int>(m->index()), c.variant) << c.label;
    }
  }
}

// Decoding neither trims nor clamps: the blanks around "hi" stay, a negative expires_at is kept,
// and a confidence written as the integer 1 is read as 1.0.
TEST(AssemblyAiMessages, KeepTheValuesTheSessionUses) {
  auto turn = assemblyai_parse_server_message(
      R"({"type":"Turn","transcript":" hi ","end_of_turn":true,"turn_order":7,"end_of_turn_confidence":1})");
  ASSERT_TRUE(turn);
  const auto& t = std::get<TurnMessage>(*turn);
  EXPECT_EQ(t.transcript, " hi ");
  EXPECT_TRUE(t.end_of_turn);
  EXPECT_EQ(t.turn_order, 7u);
  EXPECT_FLOAT_EQ(t.end_of_turn_confidence, 1.0f);
  auto begin = assemblyai_parse_server_message(R"({"type":"Begin","id":"abc","expires_at":-5})");
  ASSERT_TRUE(begin);
  EXPECT_EQ(std::get<BeginMessage>(*begin).id, std::optional<std::string>("abc"));
  EXPECT_EQ(std::get<BeginMessage>(*begin).expires_at, std::optional<std::int64_t>(-5));
  // Missing durations read as zero, so a Termination without figures cannot be told from one that
  // reports zeros.
  auto bare = assemblyai_parse_server_message(R"({"type":"Termination"})");
  ASSERT_TRUE(bare);
  EXPECT_DOUBLE_EQ(std::get<TerminationMessage>(*bare).audio_duration_seconds, 0.0);
  EXPECT_DOUBLE_EQ(std::get<TerminationMessage>(*bare).session_duration_seconds, 0.0);
}

// Holds the scripted socket and the two channels for one run of the reader. Script the socket
// first, then run the reader to its end, then look into the channels; nothing is read while the
// reader is still at work.
struct AaiReaderRun {
  std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>();
  std::shared_ptr<FinalTurnChannel> finals = std::make_shared<FinalTurnChannel>();
  std::shared_ptr<TerminationChannel> termination = std::make_shared<TerminationChannel>();

  // An explicit join() requests no stop, unlike the destructor of std::jthread, so the reader has
  // to end through what the socket gives it: a close frame, an error or a Termination. Once this
  // returns, everything the reader passed on is in the channels.
  void run_to_end() {
    std::jthread thread(
        [this](std::stop_token stop) { assemblyai_reader(finals, termination, socket, 1ms, stop); });
    thread.join();
  }
  // Empties the channel without waiting, so call it once per run and keep the result; a second
  // call would find nothing.
  std::vector<FinalTurn> turns() {
    std::vector<FinalTurn> out;
    while (auto t = finals->try_recv()) out.push_back(*t);
    return out;
  }
};

// The transcript is pasted in without JSON escaping, so a quote or backslash in it would make the
// frame undecodable.
std::string turn(const std::string& transcript, bool end, int order) {
  return R"({"type":"Turn","transcript":")" + transcript + R"(","end_of_turn":)" + (end ? "true" : "false") +
         R"(,"turn_order":)" + std::to_string(order) + "}";
}

// The reader neither sorts, joins nor removes duplicates. Orders 2, 1, 1 come out as 2, 1, 1, and
// an ended turn with an empty transcript is still handed over, so that kind of filtering is left
// to whoever receives the turns.
TEST(AssemblyAiReader, HandsOverEveryEndedTurnByItselfInArrivalOrder) {
  struct Case {
    const char* label;
    std::vector<std::string> frames;  // then the server's close frame
    std::vector<std::pair<std::string, unsigned>> turns;
  };
  const std::vector<Case> cases = {
      {"an open turn sends nothing", {turn("hello", false, 0)}, {}},
      {"an ended turn", {turn("hel", false, 0), turn("hello", true, 0)}, {{"hello", 0}}},
      {"two ended turns are not joined", {turn("three", true, 3), turn("four", true, 4)}, {{"three", 3}, {"four", 4}}},
      {"blanks are kept", {turn("  padded  ", true, 1)}, {{"  padded  ", 1}}},
      {"an empty or missing transcript still goes on",
       {turn("", true, 0), R"({"type":"Turn","end_of_turn":true,"turn_order":1})"},
       {{"", 0}, {"", 1}}},
      {"out of order and repeated turns keep their arrival order",
       {turn("second", true, 2), turn("first", true, 1), turn("first", true, 1)},
       {{"second", 2}, {"first", 1}, {"first", 1}}},
      {"a bad frame in between changes nothing",
       {turn("a", true, 0), R"({"type":"Turn","turn_order":1.5,"end_of_turn":true})", "{", turn("b", true, 1)},
       {{"a", 0}, {"b", 1}}},
  };
  for (const auto& c : cases) {
    AaiReaderRun run;
    for (const auto& f : c.frames) run.socket->text(f);
    // Comes after the frames, because it is what ends the reader in every case of this table.
    run.socket->close_frame();
    run.run_to_end();
    std::vector<std::pair<std::string, unsigned>> got;
    for (const auto& t : run.turns()) got.emplace_back(t.transcript, t.turn_order);
    EXPECT_EQ(got, c.turns) << c.label;
    EXPECT_TRUE(run.finals->is_closed()) << c.label;
    EXPECT_TRUE(run.termination->is_closed()) << c.label;
    // A close by the server brings no figures, so the channel is closed and empty. The receiver
    // can tell this from a Termination, which leaves a value behind.
    EXPECT_FALSE(run.termination->try_recv()) << c.label;
  }
}

// The session marks ForceEndpoint when it sends it; the next turn that
// ends is the answer, and only that one.
TEST(AssemblyAiReader, TheFirstTurnEndedAfterForceEndpointIsItsAnswer) {
  AaiReaderRun run;
  // Starts out true, as if ForceEndpoint had already been sent before the first frame is read.
  auto forced = std::make_shared<ForceEndpointMark>(true);
  // The open turn must not use up the mark. "then we rest" takes it and clears it, so "later"
  // finds it false and is reported as an ordinary turn.
  run.socket->text(turn("then", false, 1));
  run.socket->text(turn("then we rest", true, 1));
  run.socket->text(turn("later", true, 2));
  run.socket->close_frame();
  // The thread is started here because run_to_end() passes no mark to the reader.
  std::jthread thread(
      [&](std::stop_token stop) { assemblyai_reader(run.finals, run.termination, run.socket, 1ms, stop, forced); });
  thread.join();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& t : run.turns()) got.emplace_back(t.transcript, t.answers_end_of_input);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"then we rest", true}, {"later", false}}));
  EXPECT_FALSE(forced->load());
}

// The Termination is the only thing that ends the reader here, as the script has neither a close
// frame nor an error.
TEST(AssemblyAiReader, TerminationPassesItsFiguresOnAndEndsTheReader) {
  AaiReaderRun run;
  // Binary frames where text is expected are dropped without a word.
  run.socket->push(core::WsMessage{core::WsMessageType::Binary, turn("binary", true, 4), 0, {}});
  run.socket->text(turn("last", true, 5));
  run.socket->text(R"({"type":"Termination","audio_duration_seconds":12.5,"session_duration_seconds":14})");
  run.socket->text(turn("never read", true, 6));
  run.run_to_end();
  const auto turns = run.turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].transcript, "last");
  auto info = run.termination->try_recv();
  ASSERT_TRUE(info);
  EXPECT_DOUBLE_EQ(info->audio_duration_seconds, 12.5);
  EXPECT_DOUBLE_EQ(info->session_duration_seconds, 14.0);
  // Four frames were queued and the reader took three: the binary one, "last" and the Termination.
  // The turn behind them stays on the socket, which shows that the reader stopped at once.
  EXPECT_EQ(run.socket->left(), 1u);
}

// The logs may give the length of a skipped frame but none of its text. The length counts
// characters, not bytes: one letter, two three-byte characters and three letters make 10 bytes but
// 6 characters. Each row also ends the connection in its own way, and each way has its own log
// line.
TEST(AssemblyAiReader, LogsWhatItSkipsByLengthAndHowItEnded) {
  struct Case {
    const char* label;
    std::string frame;
    std::function<void(ScriptedSocket&)> end;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"a second Begin", R"({"type":"Begin","id":"secret-id"})", [](ScriptedSocket& s) { s.close_frame(); },
       {"unexpected duplicate cloud streaming handshake message (chars=33)", "cloud streaming socket closed by server"}},
      {"an unknown type", R"({"type":"Secret words"})",
       [](ScriptedSocket& s) { s.error(core::ErrorKind::Unavailable, "WebSocket connection closed"); },
       {"unknown cloud streaming message type (chars=23)", "cloud streaming socket closed"}},
      {"an undecodable frame of 10 bytes and 6 characters", "x\xE2\x82\xAC\xE2\x82\xAC" "abc",
       [](ScriptedSocket& s) { s.error(core::ErrorKind::Network, "connection reset"); },
       {"failed to parse cloud streaming message (", "; chars=6)", "cloud streaming socket read error: connection reset"}},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    logs.clear();  // lines held from before it was installed
    AaiReaderRun run;
    run.socket->text(c.frame);
    c.end(*run.socket);
    run.run_to_end();
    // Each entry is a piece of a line that must turn up exactly once. The parse failure is given
    // as two pieces because the decoder's own error text stands between them.
    for (const auto& line : c.logs) EXPECT_EQ(logs.count(line), 1u) << c.label << ": " << line;
    // The id in the first row is in lower case and the type in the second has a capital, so both
    // spellings are looked for.
    EXPECT_EQ(logs.count("secret"), 0u) << c.label;
    EXPECT_EQ(logs.count("Secret"), 0u) << c.label;
  }
}

}  // namespace
}  // namespace quelby::stt_cloud::assemblyai
