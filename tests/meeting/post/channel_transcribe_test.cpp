// One channel through the silence gate, the voice-activity cut (the real
// Silero model), the GPU server road (the fake server) and the in-process
// engine (a generated model that says its script whatever it hears).
#include "meeting/post/channel_transcribe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "meeting/post/post_fixture.h"
#include "stt_local/cuda_server_support.h"
#include "support/log_capture.h"

namespace quelby::meeting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_post::espeak;
using test_post::lay;

// Spoken into the tracks so that the silence gate and the voice-activity cut have speech to find.
// The recognisers answer with home.script() or the fake server's body, so no result is compared
// with these words.
const std::string kSentence = "The quarterly numbers are in and the team will meet again on Thursday.";

// A fresh flag for each call, so that a cancel in one case cannot reach another.
CancelFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// A 16 kHz mono file of 24-bit samples, which the reader refuses.
void write_24bit_wav(const fs::path& path) {
  std::string b = "RIFF";
  // Appends the low n bytes of v, lowest first, as RIFF wants them: put(16000, 4) gives 80 3e 00
  // 00.
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(char((v >> (8 * i)) & 0xff));
  };
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the fmt chunk and 8 of the data
  // header make 36, plus 6 bytes of samples.
  put(36 + 6, 4);
  b += "WAVEfmt ";
  // PCM, one channel, 16000 Hz. The byte rate and block size must agree with the depth: 3 bytes a
  // sample, so 48000 bytes a second. The header is thus well formed, and only the 24 bits are left
  // to be refused.
  put(16, 4), put(1, 2), put(1, 2), put(16000, 4), put(48000, 4), put(3, 2), put(24, 2);
  b += "data";
  put(6, 4);
  b += std::string(6, '\x10');
  test::write_file(path, b);
}

// Gives each test its own home with the generated model and its own directory for audio. The
// recognisers it hands out point into `home`, so they must not outlive the fixture.
class ChannelTest : public ::testing::Test {
protected:
  // The null server is what sends a channel straight to the engine; ChannelServerTest fills it in.
  ChannelRecognizers in_process() { return ChannelRecognizers{&home.env(), home.context(), nullptr}; }
  ChannelOptions vad(bool on) {
    ChannelOptions o;
    o.silero_vad_enabled = on;
    return o;
  }
  // `utterances` of speech at the given times in an otherwise silent track.
  fs::path speech_file(std::initializer_list<std::uint64_t> at_ms, std::uint64_t total_ms) {
    // 16 samples make a millisecond at 16 kHz, so a track of 6000 ms has 96000. The file name is
    // fixed: a second call in the same test overwrites the first track, which must have been used
    // by then.
    std::vector<float> track(total_ms * 16, 0.0f);
    for (auto at : at_ms) lay(track, espeak(kSentence), at);
    const auto path = dir / "system.wav";
    test_post::write_wav(path, track);
    return path;
  }
  // Two long stretches of speech (each two sentences 0.6 s apart: one
  // segment longer than a read block), the first after five seconds.
  fs::path long_speech_file() {
    const auto path = dir / "system.wav";
    test_post::write_wav(path, test_post::long_speech_track(kSentence, 5000, 24000, 40000));
    return path;
  }
  // Records every decode's samples.
  ChannelRecognizers observed(std::vector<std::vector<float>>& decodes) {
    // The callback keeps a reference to `decodes`, which must outlive the returned recognisers. It
    // copies the samples because a span does not own what it shows.
    auto r = in_process();
    r.on_decode = [&decodes](std::span<const float> samples) { decodes.emplace_back(samples.begin(), samples.end()); };
    return r;
  }
  // Transcribes `path` and checks that its decodes were `stretches` (their
  // samples and start) in pieces of at most `max`, each one's words timed
  // from its place in the channel; how many decodes there were.
  std::size_t expect_decoded_in_pieces(const fs::path& path, const ChannelOptions& options,
                                       const std::vector<std::pair<const std::vector<float>*, std::uint64_t>>& stretches,
                                       std::size_t max) {
    // Checks here are EXPECT, not ASSERT: gtest's ASSERT returns without a value, which a function
    // with a result cannot do. Hence also the explicit return before the failed result would be
    // read.
    std::vector<std::vector<float>> decodes;
    auto r = transcribe_meeting_channel_local(path, observed(decodes), "en", std::nullopt, new_flag(), options);
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return 0;
    std::size_t next = 0;
    std::vector<std::uint64_t> offsets;
    for (const auto& [samples, start_ms] : stretches) {
      // `next` moves on past the decodes this stretch used up, and `offsets` gathers where each
      // began. Both carry over to the next stretch, so the stretches must be given in channel
      // order.
      test_post::expect_pieces_of(decodes, next, *samples, start_ms, max, offsets);
    }
    EXPECT_EQ(next, decodes.size()) << "a decode of samples outside the stretches";
    std::vector<std::uint64_t> starts;
    for (const auto& piece : *r) starts.push_back(piece.start_ms);
    // Compares one start per decode, which works because the generated model answers each of these
    // decodes with one piece.
    EXPECT_EQ(starts, offsets);
    // With a limit below the first stretch's length at least one cut must have happened, so there
    // are more decodes than stretches. Without this check a limit that was ignored could go
    // unnoticed.
    if (max < stretches.front().first->size()) {
      EXPECT_GT(decodes.size(), stretches.size()) << "nothing was cut";
    }
    return decodes.size();
  }
  // Chunks are written beside the channel's file, so looking in `dir` itself is enough to find any
  // left behind.
  std::vector<fs::path> chunk_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().find(".cuda_vadchunk_") != std::string::npos) out.push_back(e.path());
    return out;
  }

  test_post::PostHome home;
  test::TempDir dir;
};

TEST_F(ChannelTest, FailuresBeforeTheSilenceGate) {
  const auto good = speech_file({0}, 5000);
  test::write_file(dir / "text.wav", "not a wav file at all");
  write_24bit_wav(dir / "deep.wav");
  auto cancelled = new_flag();
  // Set before the call, so that a good file fails too, with the cancel as its only reason.
  cancelled->store(true);
  const struct {
    fs::path path;
    CancelFlag flag;
    std::string message;
  } cases[] = {
      {dir / "none.wav", new_flag(), "Audio file not found: " + (dir / "none.wav").string()},
      {dir / "text.wav", new_flag(), "Failed to open WAV: " + (dir / "text.wav").string()},
      {dir / "deep.wav", new_flag(), "Failed to read WAV 16-bit integer samples"},
      {good, cancelled, "cancelled"},
  };
  for (const auto& c : cases) {
    auto r = transcribe_meeting_channel_local(c.path, in_process(), "en", std::nullopt, c.flag, vad(false));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(ChannelTest, SilenceAndEmptyFilesReachNoRecogniser) {
  // No recogniser at all: reaching one would fail with "Failed to create Whisper state".
  const ChannelRecognizers none{};
  test_post::write_wav(dir / "silent.wav", std::vector<float>(16000 * 3, 0.0f));
  test_post::write_wav(dir / "empty.wav", {});
  // 0.0002 is stored as the 16-bit value 6 and read back as 6 / 32768 = 0.000183, the level the
  // log must show. This is a signal that is not zero and still falls under the gate.
  test_post::write_wav(dir / "hiss.wav", std::vector<float>(16000, 0.0002f));
  test::LogCapture logs;
  logs.clear();
  for (const char* name : {"silent.wav", "empty.wav", "hiss.wav"}) {
    auto r = transcribe_meeting_channel_local(dir / name, none, "en", std::nullopt, new_flag(), vad(true));
    ASSERT_TRUE(r) << name << ": " << r.error().message;
    EXPECT_TRUE(r->empty());
  }
  // Two, because the file without samples also reports a level of zero: its mean must not be taken
  // by dividing by a count of zero.
  EXPECT_EQ(logs.count("is silent (RMS: 0.000000) — returning empty"), 2u);
  EXPECT_EQ(logs.count("is silent (RMS: 0.000183) — returning empty"), 1u) << logs.text();
}

TEST(KeepUsableSpeechSegments, LengthAndLevel) {
  // The sample count is independent of the times, so length and level can be tested apart. A
  // constant signal's RMS is its own level.
  auto seg = [](std::uint64_t start, std::uint64_t end, float level, std::size_t n = 8000) {
    return audio::SpeechSegment{std::vector<float>(n, level), start, end, 0.9f};
  };
  // Starts at a value the call cannot return for six segments, which shows that it is written.
  std::size_t kept = 99;
  // In turn: 249 ms is too short, 250 ms is just enough, an end before its start is dropped and
  // not wrapped into a huge length, 0.004 is too quiet, 0.0051 is loud enough, and a segment
  // without samples is dropped whatever its times say.
  auto out = keep_usable_speech_segments({seg(0, 249, 0.1f), seg(1000, 1250, 0.1f), seg(3000, 2000, 0.1f),
                                          seg(4000, 5000, 0.004f), seg(6000, 7000, 0.0051f), seg(8000, 9000, 0.1f, 0)},
                                         &kept);
  EXPECT_EQ(kept, 2u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].start_ms, 1000u);
  EXPECT_EQ(out[1].start_ms, 6000u);
}

TEST(CudaVadChunkPath, NamedFromTheStemPidAndIndex) {
  // The index is padded to three digits but not cut to them, as 1234 shows. A path without a
  // directory gets "./", and one without a file name takes the stem "audio".
  EXPECT_EQ(cuda_vad_chunk_path("/m/x/system.wav", 42, 7), fs::path("/m/x/system.cuda_vadchunk_42_007.wav"));
  EXPECT_EQ(cuda_vad_chunk_path("mic.wav", 1, 1234), fs::path("./mic.cuda_vadchunk_1_1234.wav"));
  EXPECT_EQ(cuda_vad_chunk_path("/m/x/", 5, 0), fs::path("/m/x/audio.cuda_vadchunk_5_000.wav"));
}

TEST_F(ChannelTest, InProcessWholeBufferWhenTheCutIsOffOrTheModelMissing) {
  const auto path = speech_file({500}, 6000);
  {
    auto r = transcribe_meeting_channel_local(path, in_process(), "en", std::nullopt, new_flag(), vad(false));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->front().text, home.script());
  }
  // Set only after the block above, for the rest of the test. A missing model is no error: the
  // channel is decoded as if the cut were off, and nothing about it is logged.
  test::ScopedEnvVar no_model("QUELBY_SILERO_MODEL_PATH", (dir / "missing.onnx").string());
  test::LogCapture logs;
  logs.clear();
  auto r = transcribe_meeting_channel_local(path, in_process(), "en", std::nullopt, new_flag(), vad(true));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(logs.count("silero"), 0u);
}

TEST_F(ChannelTest, SegmentTimesComeBackInChannelTime) {
  ASSERT_TRUE(silero_model_available()) << "run scripts/setup";
  const auto path = speech_file({60000}, 66000);
  test::LogCapture logs;
  logs.clear();
  auto r = transcribe_meeting_channel_local(path, in_process(), "en", std::nullopt, new_flag(), vad(true));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_FALSE(r->empty());
  for (const auto& piece : *r) {
    // The speech is laid at 60000 ms, and the half second below that leaves room for a segment
    // that begins a little early. A time left relative to its segment would be near zero and fail.
    EXPECT_GE(piece.start_ms, 59500u);
    EXPECT_GE(piece.end_ms, piece.start_ms);
    EXPECT_EQ(piece.text, home.script());
  }
  EXPECT_EQ(logs.count("silero VAD found "), 1u);
}

TEST_F(ChannelTest, EachDecodeIsHandedItsSpeechSegmentSampleForSample) {
  ASSERT_TRUE(silero_model_available()) << "run scripts/setup";
  const auto path = long_speech_file();
  const auto speech = test_post::speech_of(path);
  ASSERT_EQ(speech.size(), 2u);
  for (const auto& seg : speech) {
    EXPECT_GT(seg.samples.size(), 65536u) << "longer than a read block";
    EXPECT_GT(seg.start_ms, 4000u) << "after the first seconds";
  }
  // Whole segments, then cut in pieces of at most three seconds.
  for (std::size_t max : {std::size_t(kMaxDecodePieceSamples), std::size_t(3 * 16000)}) {
    SCOPED_TRACE(max);
    std::vector<std::vector<float>> decodes;
    auto options = vad(true);
    options.max_piece_samples = max;
    std::vector<std::pair<const std::vector<float>*, std::uint64_t>> stretches;
    // Points at the samples in `speech` without copying them, so that vector must stay unchanged
    // while the stretches are in use.
    for (const auto& seg : speech) stretches.emplace_back(&seg.samples, seg.start_ms);
    expect_decoded_in_pieces(path, options, stretches, max);
  }
}

TEST_F(ChannelTest, WithoutSegmentsALongChannelIsDecodedInWindowsOfItsOwnSamples) {
  const auto path = long_speech_file();
  const auto whole = read_meeting_wav_16k(path).value();
  constexpr std::size_t kWindow = 7 * 16000;
  auto options = vad(false);
  options.max_piece_samples = kWindow;
  // The 40 s channel has 640000 samples and a window 112000: 640000 / 112000 is 5 in whole
  // numbers, so at least 6 decodes are needed to cover it.
  EXPECT_GE(expect_decoded_in_pieces(path, options, {{&whole, 0}}, kWindow), whole.size() / kWindow + 1);
  // A channel of one window is handed over whole.
  std::vector<std::vector<float>> decodes;
  ASSERT_TRUE(transcribe_meeting_channel_local(path, observed(decodes), "en", std::nullopt, new_flag(), vad(false)));
  ASSERT_EQ(decodes.size(), 1u);
  EXPECT_TRUE(decodes[0] == whole);
}

// The library times each decode's words to the end of its 30 s window,
// whatever it was handed (the generated model says its script in one piece
// per window): every piece of the channel ends where its stretch ends, so
// none overlaps the next or runs past the channel.
TEST_F(ChannelTest, NoSegmentRunsPastItsPieceOrTheChannel) {
  const auto path = long_speech_file();
  auto options = vad(false);
  options.max_piece_samples = 7 * 16000;
  std::vector<std::vector<float>> decodes;
  auto r = transcribe_meeting_channel_local(path, observed(decodes), "en", std::nullopt, new_flag(), options);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_GT(decodes.size(), 1u);
  // The loop below pairs piece i with decode i, so it only makes sense while the two counts agree.
  ASSERT_EQ(r->size(), decodes.size()) << "one piece per decode";
  for (std::size_t i = 0; i < r->size(); ++i) {
    const auto& piece = (*r)[i];
    SCOPED_TRACE(::testing::Message() << "piece " << i << " at " << piece.start_ms);
    // Samples divided by 16 are milliseconds: a full window of 112000 samples allows 7000 ms after
    // the piece's start.
    EXPECT_LE(piece.end_ms, piece.start_ms + decodes[i].size() / 16) << "past its stretch";
    if (i + 1 < r->size()) {
      EXPECT_LE(piece.end_ms, (*r)[i + 1].start_ms) << "into the next one";
    }
  }
  EXPECT_EQ(r->back().end_ms, 40000u) << "the channel's end";
}

TEST(DecodePieces, ALongStretchIsCutAtItsQuietestPointBeforeTheLimit) {
  // Loud throughout but for a quiet 20 ms, 2.5 s before a 10 s limit.
  std::vector<float> samples(25 * 16000, 0.3f);
  // (160000 - 40000) / 320 * 320 = 120000 samples, or 7.5 s. The rounding puts the quiet stretch
  // on a multiple of 20 ms, so that a search in steps of that size meets it whole.
  const std::size_t quiet = (10 * 16000 - 40000) / 320 * 320;
  std::fill(samples.begin() + std::ptrdiff_t(quiet), samples.begin() + std::ptrdiff_t(quiet + 320), 0.0f);
  const auto audio = MeetingWavBlockReader::of_samples(samples);
  auto pieces = decode_pieces(audio, std::nullopt, 10 * 16000);
  ASSERT_TRUE(pieces);
  // After the first 120000 of the 400000 samples 280000 remain, and at 160000 a piece they need
  // two more.
  ASSERT_GE(pieces->size(), 3u);
  EXPECT_EQ((*pieces)[0].first_sample, 0u);
  EXPECT_EQ((*pieces)[0].samples, quiet);
  EXPECT_EQ((*pieces)[1].first_sample, quiet);
  EXPECT_EQ((*pieces)[1].offset_ms, quiet / 16);
  // Each piece must begin where the one before ended, and the last must end with the samples: no
  // gap, no overlap, nothing lost.
  std::uint64_t end = 0;
  for (const auto& p : *pieces) {
    EXPECT_EQ(p.first_sample, end);
    EXPECT_LE(p.samples, 10u * 16000u);
    end += p.samples;
  }
  EXPECT_EQ(end, samples.size());
}

// Adds a running fake server to the fixture. What it answers is set by cuda.configure(), and what
// it was sent is read back from the files it leaves.
class ChannelServerTest : public ChannelTest {
protected:
  void SetUp() override {
    server = stt_local::cuda_server_ensure_running(cuda.state(), cuda.with_model().whisper_model);
    ASSERT_NE(server, nullptr);
  }
  // Tests of a stalled server pass a short `upload`, since that is how long each stalled request
  // holds them up.
  ChannelRecognizers with_server(std::chrono::milliseconds upload = 20s) {
    auto r = in_process();
    r.server = server;
    // Long enough for the fake to answer on a loaded machine: a missed
    // health check silently takes the in-process road.
    r.health_timeout = 3s;
    r.upload_timeout = upload;
    return r;
  }
  // The fake leaves one "upload" line per request, and the count runs on through the test. A test
  // that makes several calls must therefore compare with a count taken before.
  std::size_t uploads() const {
    const std::string all = test::CudaServerHome::read_text(cuda.dir() / "fake-whisper-server.uploads");
    std::size_t n = 0;
    for (std::size_t at = all.find("upload\n"); at != std::string::npos; at = all.find("upload\n", at + 1)) ++n;
    return n;
  }
  static constexpr const char* kVerbose =
      "inference=verbose\nbody={\"segments\":[{\"text\":\"from the server\",\"start\":0.5,\"end\":1}]}\n";

  test::CudaServerHome cuda;
  std::shared_ptr<stt_local::CudaServer> server;
};

TEST_F(ChannelServerTest, TheWholeFileGoesToTheServerFirst) {
  const auto path = speech_file({500}, 6000);
  cuda.configure(kVerbose);
  auto r = transcribe_meeting_channel_local(path, with_server(), "de", std::string("Vocabulary"), new_flag(), vad(false));
  ASSERT_TRUE(r) << r.error().message;
  // The server speaks in seconds, the result in milliseconds: 0.5 and 1 become 500 and 1000.
  EXPECT_EQ(*r, (std::vector<RecognizedSegment>{{"from the server", 500, 1000}}));
  EXPECT_EQ(cuda.last_request(), "file\nlanguage=de\nresponse_format=verbose_json\nprompt=Vocabulary\n");
}

// The server's times, like the library's, can run past what it was sent:
// each chunk's pieces end where the chunk's stretch ends, the whole file's
// where the file ends.
TEST_F(ChannelServerTest, TheServersTimesStayInsideItsChunkAndTheFile) {
  cuda.configure("inference=verbose\nbody={\"segments\":[{\"text\":\"from the server\",\"start\":0.5,\"end\":40}]}\n");
  const auto whole = speech_file({500}, 6000);
  auto r = transcribe_meeting_channel_local(whole, with_server(), "en", std::nullopt, new_flag(), vad(false));
  ASSERT_TRUE(r) << r.error().message;
  // The server claims an end at 40 s, but the file is 6000 ms long, so the end is cut back to
  // 6000.
  EXPECT_EQ(*r, (std::vector<RecognizedSegment>{{"from the server", 500, 6000}}));

  ASSERT_TRUE(silero_model_available()) << "run scripts/setup";
  // Writes over the file of the first half, which has been transcribed by now.
  const auto path = speech_file({1000, 12000}, 20000);
  const auto speech = test_post::speech_of(path);
  ASSERT_EQ(speech.size(), 2u);
  auto chunks = transcribe_meeting_channel_local(path, with_server(), "en", std::nullopt, new_flag(), vad(true));
  ASSERT_TRUE(chunks) << chunks.error().message;
  ASSERT_EQ(chunks->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*chunks)[i].start_ms, speech[i].start_ms + 500);
    // The end is bounded by the segment's own samples, moved to its place in the channel. Uncut,
    // the first chunk's 40 s would run far over the second, which the last check rules out.
    EXPECT_EQ((*chunks)[i].end_ms, speech[i].start_ms + speech[i].samples.size() / 16);
  }
  EXPECT_LT((*chunks)[0].end_ms, (*chunks)[1].start_ms);
}

TEST_F(ChannelServerTest, AnEmptyFailingOrStalledServerLeavesItToTheEngine) {
  const auto path = speech_file({500}, 6000);
  const struct {
    std::string conf;
    std::string logged;
  } cases[] = {
      {"inference=empty\n", "cuda-server returned empty text for "},
      {"inference=status\nstatus=500\n", "cuda-server failed for "},
      {"inference=stall\n", "cuda-server failed for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    cuda.configure(c.conf);
    test::LogCapture logs;
    logs.clear();
    // One second of upload time turns the stall into an ordinary failure, which is why it logs the
    // same line as the status 500.
    auto r = transcribe_meeting_channel_local(path, with_server(1s), "en", std::nullopt, new_flag(), vad(false));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->front().text, home.script());
    EXPECT_EQ(logs.count(c.logged), 1u);
    EXPECT_EQ(logs.count("falling back to whisper.cpp in process"), 1u);
  }
  // A server that does not answer its health check is not asked at all.
  const auto before = uploads();
  // A stopped process still exists but answers nothing, so the health check has to run into its
  // time-out. It is resumed before the assertions, so that a failing one does not leave it
  // stopped.
  ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
  test::LogCapture logs;
  logs.clear();
  auto r = transcribe_meeting_channel_local(path, with_server(), "en", std::nullopt, new_flag(), vad(false));
  ::kill(server->pid(), SIGCONT);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->front().text, home.script());
  EXPECT_EQ(logs.count("cuda-server health check failed — using whisper.cpp in process"), 1u);
  EXPECT_EQ(uploads(), before);
}

TEST_F(ChannelServerTest, SpeechSegmentsGoAsPaddedChunksAndComeBackShifted) {
  ASSERT_TRUE(silero_model_available()) << "run scripts/setup";
  const auto path = speech_file({1000, 12000}, 20000);
  cuda.configure(kVerbose);
  test::LogCapture logs;
  logs.clear();
  auto r = transcribe_meeting_channel_local(path, with_server(), "en", std::nullopt, new_flag(), vad(true));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_GE(r->size(), 2u);
  // The fake answers each chunk with one segment, so uploads and pieces match one to one. The test
  // makes a single call, so no earlier count is needed.
  EXPECT_EQ(uploads(), r->size());
  // The utterances lie at 1000 and 12000 ms and the server's word comes 500 ms into a chunk, so
  // about 1500 and 12500 are expected; the bounds leave room for where the cut falls.
  EXPECT_LT(r->front().start_ms, 2000u);
  EXPECT_GE(r->back().start_ms, 11000u);
  for (const auto& piece : *r) {
    EXPECT_EQ(piece.text, "from the server");
    // Moving a piece into channel time must shift both ends alike, so its 500 ms stay 500.
    EXPECT_EQ(piece.end_ms - piece.start_ms, 500u);
  }
  EXPECT_EQ(logs.count("VAD-bounded segment(s) for "), 1u);
  EXPECT_TRUE(chunk_files().empty());
}

TEST_F(ChannelServerTest, EachChunkHoldsItsPiecesSamples) {
  ASSERT_TRUE(silero_model_available()) << "run scripts/setup";
  const auto path = long_speech_file();
  const auto speech = test_post::speech_of(path);
  ASSERT_EQ(speech.size(), 2u);
  cuda.configure(std::string(kVerbose) + "keep_files=1\n");
  // Whole segments (each longer than a read block), then pieces of three seconds.
  for (std::size_t max : {std::size_t(kMaxDecodePieceSamples), std::size_t(3 * 16000)}) {
    SCOPED_TRACE(max);
    auto options = vad(true);
    options.max_piece_samples = max;
    const auto before = uploads();
    auto r = transcribe_meeting_channel_local(path, with_server(), "en", std::nullopt, new_flag(), options);
    ASSERT_TRUE(r) << r.error().message;
    // Each chunk: the next stretch of a segment's samples, as written to a WAV.
    std::size_t n = before;
    test::TempDir want;
    std::vector<std::uint64_t> starts;  // the server's word at 0.5 s of each chunk, in channel time
    for (const auto& seg : speech) {
      // `at` walks through one segment's samples while `n` runs on over the segments, because the
      // fake numbers its kept files across the whole test.
      for (std::size_t at = 0; at < seg.samples.size(); ++n) {
        starts.push_back(seg.start_ms + at / 16 + 500);
        ASSERT_LT(n, uploads()) << "a segment's samples are missing from " << at;
        const std::string sent = cuda.kept_file(n);
        ASSERT_GT(sent.size(), kMeetingWavHeaderBytes);
        const std::size_t count = (sent.size() - kMeetingWavHeaderBytes) / 2;
        ASSERT_LE(count, max);
        // A piece under 1.1 s is padded with silence.
        const std::size_t taken = std::min(count, seg.samples.size() - at);
        ASSERT_TRUE(taken == count || count == kServerChunkMinSamples);
        std::vector<float> stretch(seg.samples.begin() + std::ptrdiff_t(at),
                                   seg.samples.begin() + std::ptrdiff_t(at + taken));
        stretch.resize(count, 0.0f);
        // The expected chunk goes through the same writer, so both sides are rounded to 16 bits
        // alike and can be compared byte for byte, header included.
        ASSERT_TRUE(write_meeting_wav(want / "chunk.wav", stretch));
        EXPECT_TRUE(sent == test::read_file(want / "chunk.wav")) << "chunk " << n << " at " << at;
        // Moves on by the real samples, not by the padded count, which would run past the
        // segment's end.
        at += taken;
      }
    }
    // No chunk may have been sent beyond those the segments account for.
    EXPECT_EQ(n, uploads());
    std::vector<std::uint64_t> got;
    for (const auto& piece : *r) got.push_back(piece.start_ms);
    EXPECT_EQ(got, starts);
    if (max < speech[0].samples.size()) {
      EXPECT_GT(n - before, speech.size()) << "nothing was cut";
    }
  }
  EXPECT_TRUE(chunk_files().empty());
}

TEST_F(ChannelServerTest, OneFailedOrAllEmptyChunksRedoEverySegmentInProcess) {
  ASSERT_TRUE(silero_model_available()) << "run scripts/setup";
  const auto path = speech_file({1000, 12000}, 20000);
  const struct {
    std::string conf;
    std::string logged;
  } cases[] = {
      {std::string(kVerbose) + "inference_seq=verbose,status\nstatus=500\n", "cuda-server VAD-chunk path failed for "},
      {"inference=empty\n", "VAD chunk(s) in "},
  };
  // In the first case one chunk succeeds before the next gets a 500; its text must be thrown away
  // too, or the result would mix both recognisers. In the second, empty text for every chunk is
  // not believed, since the cut had found speech there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    cuda.configure(c.conf);
    test::LogCapture logs;
    logs.clear();
    auto r = transcribe_meeting_channel_local(path, with_server(), "en", std::nullopt, new_flag(), vad(true));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_GE(r->size(), 2u);
    for (const auto& piece : *r) EXPECT_EQ(piece.text, home.script());
    // The segments redone in process must still carry channel times, not times within a segment.
    EXPECT_GE(r->back().start_ms, 11000u);
    EXPECT_EQ(logs.count(c.logged), 1u);
    EXPECT_TRUE(chunk_files().empty());
  }
}

TEST_F(ChannelServerTest, ACancelDuringTheChunkPathEndsAtTheFirstInProcessSegment) {
  ASSERT_TRUE(silero_model_available()) << "run scripts/setup";
  const auto path = speech_file({1000, 12000}, 20000);
  cuda.configure("inference=stall\n");
  auto flag = new_flag();
  // `before` is taken when the lambda is made, ahead of the transcription, so the first upload
  // cannot slip in uncounted. The flag is then set while that upload is stalled, and the two
  // seconds of time-out give the thread time to see it.
  std::jthread canceller([&, before = uploads()] {
    if (test::eventually([&] { return uploads() > before; })) flag->store(true);
  });
  test::LogCapture logs;
  logs.clear();
  auto r = transcribe_meeting_channel_local(path, with_server(2s), "en", std::nullopt, flag, vad(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cancelled");
  // The failed chunk path is still logged, so the cancel did not end the call there; it took
  // effect when the engine's turn came.
  EXPECT_EQ(logs.count("cuda-server VAD-chunk path failed for "), 1u);
}

}  // namespace
}  // namespace quelby::meeting
