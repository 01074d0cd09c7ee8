/*
 * Sends a generated tone through the two ways of using the whisper server and checks the result,
 * the state and the files left behind. cuda_server_transcribe takes the server from the state,
 * starting it if needed, and on a failed request empties the slot and records the failure.
 * whisper_server_transcribe_wav is handed a server and leaves the state alone. The fake's conf
 * file picks its reply, and can be rewritten while the fake runs. The last two tests use the real
 * server, once with a generated model and once with a file that is no model.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cuda_server_support.h"
#include "stt_local/cuda_server.h"
#include "stt_local/cuda_transcribe.h"
#include "stt_local/whisper_server_client.h"
#include "support/log_capture.h"
#include "support/store_reports.h"
#include "support/test_support.h"

namespace quelby::stt_local {
namespace {

using test::CudaServerHome;
using namespace std::chrono_literals;

// A sine of amplitude 0.2. The default length is the count that the empty text message in the
// cases below quotes.
std::vector<float> cuda_tone(std::size_t n = 16000) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f);
  return s;
}

// The temp folder is this test's own while it lives: other test programs
// running beside it write their own "quelby-*.wav" files into the shared one.
struct OwnTempFolder {
  // The order matters: the variable's value is read from dir, so dir must be built first, and it
  // is then destroyed last.
  test::TempDir dir;
  test::ScopedEnvVar tmpdir{"TMPDIR", dir.path().string()};
};

// Temporary WAV files of this process's uploads left in the temp folder.
std::size_t cuda_leftover_wavs(const std::filesystem::file_time_type& since) {
  // The folder comes from TMPDIR, so an OwnTempFolder in scope limits the search to this test's
  // files. The dump of empty results is left out of the count because it is kept on purpose.
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    const auto name = e.path().filename().string();
    if (name.starts_with("quelby-") && name.ends_with(".wav") && name != kCudaEmptyDumpName &&
        e.last_write_time() >= since)
      ++n;
  }
  return n;
}

// What one reply of the fake must lead to. server_kept means the slot still holds the same server
// afterwards, held_off that a failure was recorded.
struct RoadCase {
  const char* name;
  std::string conf;
  std::optional<std::string> text;  // the accepted transcript
  bool server_kept;
  bool held_off;
  std::string log;  // a line that must appear
};

// The failures fall into two groups. A bad status, an unreadable reply or a time-out costs the
// server its slot and starts a hold-off. Blank or hallucinated text gives no transcript either,
// but the server did answer, so it stays and is not held off. The accepted text comes back
// trimmed.
TEST(CudaServerTranscribe, EveryFailureFallsBackAsItShould) {
  const RoadCase cases[] = {
      {"accepted", "inference=text\ntext=  hello there  \n", "hello there", true, false, ""},
      {"status 500", "inference=status\nstatus=500\n", std::nullopt, false, true,
       "[cuda-server] Transcription failed: whisper-server returned HTTP 500 Internal Server Error"},
      {"malformed reply", "inference=malformed\n", std::nullopt, false, true,
       "[cuda-server] Transcription failed: Failed to parse whisper-server JSON response"},
      {"HTML with 200", "inference=html\n", std::nullopt, false, true,
       "[cuda-server] Transcription failed: Failed to parse whisper-server JSON response"},
      {"time-out", "inference=stall\n", std::nullopt, false, true,
       "[cuda-server] Transcription failed: HTTP POST to whisper-server failed"},
      {"empty text", "inference=text\ntext=   \n", std::nullopt, true, false,
       "[cuda-server] CUDA returned empty text from 16000 samples"},
      {"hallucination", "inference=text\ntext=Thank you for watching!\n", std::nullopt, true, false,
       "CUDA-server output rejected; falling back to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CudaServerHome home;
    const OwnTempFolder temp;
    // Keeps the stalled reply from holding up the test.
    home.state().cuda_options.upload_timeout = 500ms;
    home.configure(c.conf);
    const auto options = home.with_model();
    auto server = cuda_server_ensure_running(home.state(), options.whisper_model);
    ASSERT_NE(server, nullptr);
    test::LogCapture logs;
    // One second early, so a file whose time stamp is coarser than the clock still counts as new.
    const auto since = std::filesystem::file_time_type::clock::now() - 1s;
    auto text = cuda_server_transcribe(home.state(), options, cuda_tone(), std::nullopt);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(home.state().cuda_server.get() == server, c.server_kept);
    EXPECT_EQ(home.state().cuda_server_last_failure.get().has_value(), c.held_off);
    if (!c.log.empty()) {
      EXPECT_EQ(logs.count(c.log), 1u);
    }
    // The temporary WAV must be gone on failure as well as on success.
    EXPECT_EQ(cuda_leftover_wavs(since), 0u);
  }
}

// The server is killed after a good start, so the slot still holds it when the next transcription
// comes. The health check then finds it dead, empties the slot and records the failure, with the
// stderr the server wrote while alive as the reason.
TEST(CudaServerTranscribe, ADeadServerFailsItsHealthCheckAndIsHeldOff) {
  CudaServerHome home;
  Instant now{std::chrono::hours(2)};
  home.state().cuda_options.now = [&] { return now; };
  home.configure("stderr=CUDA error: out of memory\n");
  const auto options = home.with_model();
  auto server = cuda_server_ensure_running(home.state(), options.whisper_model);
  ASSERT_NE(server, nullptr);
  ::kill(server->pid(), SIGKILL);
  ASSERT_TRUE(test::eventually([&] { return !server->running(); }));
  // Lets go of the test's own reference, so the dead server is no longer kept by anything here.
  server.reset();
  test::LogCapture logs;
  EXPECT_EQ(cuda_server_transcribe(home.state(), options, cuda_tone(), std::nullopt), std::nullopt);
  EXPECT_EQ(logs.count("[cuda-server] Health check failed; stderr tail: CUDA error: out of memory"), 1u);
  EXPECT_EQ(home.state().cuda_server.get(), nullptr);
  // The next dictation within the hold-off does not try the server.
  now += 10s;
  EXPECT_EQ(cuda_server_transcribe(home.state(), options, cuda_tone(), std::nullopt), std::nullopt);
  EXPECT_EQ(logs.count("[cuda-server] Skipping retry for 290s after startup failure"), 1u);
}

// The audio comes first and the prompt last. An empty prompt counts as none and its part is left
// out, while an empty language is still sent, with an empty value.
TEST(CudaServerTranscribe, TheUploadSendsItsPartsInOrder) {
  CudaServerHome home;
  auto options = home.with_model();
  const struct {
    std::string language;
    std::optional<std::string> prompt;
    std::string parts;
  } cases[] = {
      {"auto", std::nullopt, "file\nlanguage=auto\nresponse_format=json\n"},
      {"", std::string(), "file\nlanguage=\nresponse_format=json\n"},
      {"de", std::string("Namen: Jürgen"), "file\nlanguage=de\nresponse_format=json\nprompt=Namen: Jürgen\n"},
  };
  for (const auto& c : cases) {
    options.language = c.language;
    EXPECT_TRUE(cuda_server_transcribe(home.state(), options, cuda_tone(), c.prompt).has_value());
    EXPECT_EQ(home.last_request(), c.parts);
  }
}

// The same empty reply twice: without a folder in the options no audio is written, with the folder
// that the "debug" level gives the dump appears in the app folder.
TEST(CudaServerTranscribe, EmptyResultsAreKeptOnlyWhenDiagnosticsAreOn) {
  CudaServerHome home;
  home.configure("inference=text\ntext=\n");
  auto options = home.with_model();
  const auto dump = home.models().app_dir() / std::string(kCudaEmptyDumpName);
  EXPECT_EQ(cuda_server_transcribe(home.state(), options, cuda_tone(), std::nullopt), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dump));
  options.empty_audio_folder = whisper_empty_audio_folder("debug");
  EXPECT_EQ(cuda_server_transcribe(home.state(), options, cuda_tone(), std::nullopt), std::nullopt);
  ASSERT_TRUE(std::filesystem::exists(dump));
  // The dump is recorded speech, so other users of the machine must not be able to read it.
  EXPECT_EQ(std::filesystem::status(dump).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
}

// Times turn from seconds into whole milliseconds, so 0.5 becomes 500. An end before its start is
// raised to the start, a negative or non-numeric time becomes 0, and 1e300 stops at the largest
// 64-bit value instead of overflowing. Segments with blank or non-string text are dropped. If none
// is left, the reply's own text, when not blank, becomes one segment from 0 to 0. A body that is
// no object or is nested too deeply gives an empty list.
TEST(WhisperServerSegments, RepliesBecomeClampedSegments) {
  const struct {
    std::string body;
    std::vector<WhisperSegment> want;
  } cases[] = {
      {R"({"segments":[{"text":" Hi ","start":0.5,"end":1.25},{"text":"there","start":1.25,"end":2}]})",
       {{"Hi", 500, 1250}, {"there", 1250, 2000}}},
      {R"({"segments":[{"text":"x","start":1.25,"end":0.5}]})", {{"x", 1250, 1250}}},
      {R"({"segments":[{"text":"x","start":-3,"end":"soon"}]})", {{"x", 0, 0}}},
      {R"({"segments":[{"text":"x","start":"a","end":2}]})", {{"x", 0, 2000}}},
      {R"({"segments":[{"text":"  "},{"text":7}],"text":" all of it "})", {{"all of it", 0, 0}}},
      {R"({"segments":[],"text":"  "})", {}},
      {R"({"segments":[{"text":"x","start":1e300,"end":1e301}]})",
       {{"x", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}}},
      {R"(["not", "an", "object"])", {}},
      {R"({"segments":[{"text":"x","start":0,"end":1}],"more":)" + test::nested_arrays(test::kCrashDepth) + "}", {}},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because the nested body is very long.
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(whisper_server_segments(c.body), c.want);
  }
}

// The caller supplies the server and the file here, and gets errors back as values. After every
// failure below, the slot must still hold this server and no hold-off may have begun.
TEST(WhisperServerTranscribeWav, FailuresAreReportedAndTheSlotIsUntouched) {
  CudaServerHome home;
  const auto options = home.with_model();
  auto server = cuda_server_ensure_running(home.state(), options.whisper_model);
  ASSERT_NE(server, nullptr);
  test::TempDir tmp;
  const auto wav = tmp / "piece.wav";
  auto path = write_server_temp_wav(cuda_tone());
  ASSERT_TRUE(path.has_value());
  // The writer chooses its own name in the temp folder, so the file is moved to a path this test
  // knows and can use for several requests.
  std::filesystem::rename(*path, wav);

  // The server is already running: the fake takes up the new conf without a restart.
  home.configure("inference=verbose\nbody={\"segments\":[{\"text\":\"one\",\"start\":0,\"end\":1}]}\n");
  auto ok = whisper_server_transcribe_wav(*server, wav, "en", std::nullopt);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*ok, (std::vector<WhisperSegment>{{"one", 0, 1000}}));
  EXPECT_EQ(home.last_request(), "file\nlanguage=en\nresponse_format=verbose_json\n");

  // The reason phrase comes from the status number. 503 has a registered one, 599 has none and
  // gets a placeholder.
  const struct {
    std::string conf;
    std::string message;
  } failures[] = {
      {"inference=status\nstatus=503\n", "whisper-server returned HTTP 503 Service Unavailable"},
      {"inference=status\nstatus=599\n", "whisper-server returned HTTP 599 <unknown status code>"},
      {"inference=html\n", "Failed to parse whisper-server verbose JSON response"},
      {"inference=stall\n", "HTTP POST to whisper-server failed"},
  };
  for (const auto& f : failures) {
    home.configure(f.conf);
    // The last argument bounds the request, which ends the stalled case after half a second.
    auto r = whisper_server_transcribe_wav(*server, wav, "en", std::nullopt, 500ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, f.message);
  }
  // An unreadable file has a message of its own, so it cannot be mistaken for a failed request.
  auto missing = whisper_server_transcribe_wav(*server, tmp / "none.wav", "en", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Failed to read WAV file for server");
  EXPECT_EQ(home.state().cuda_server.get(), server);
  EXPECT_FALSE(home.state().cuda_server_last_failure.get().has_value());
}

// The real whisper.cpp server (CPU build) with a generated model that says
// its script whatever it hears.
TEST(CudaServerRealServer, DictationAndMeetingRoadsGetTheScript) {
  // True installs the real server in place of the fake, so no conf file applies in this test.
  CudaServerHome home(true);
  home.models().install("base", test::scripted_whisper_model("the quick brown fox"));
  const DecodeOptions options;  // base, English
  // No start beforehand: the call brings up the server itself and leaves it in the slot, where the
  // second half picks it up.
  auto text = cuda_server_transcribe(home.state(), options, cuda_tone(32000), std::nullopt);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "the quick brown fox");
  auto server = home.state().cuda_server.get();
  ASSERT_NE(server, nullptr);
  auto wav = write_server_temp_wav(cuda_tone(32000));
  ASSERT_TRUE(wav.has_value());
  auto segments = whisper_server_transcribe_wav(*server, *wav, "en", std::nullopt);
  // This road does not delete the caller's file. It is removed before the checks, so a failed
  // check cannot leave it behind.
  std::filesystem::remove(*wav);
  ASSERT_TRUE(segments.has_value()) << segments.error().message;
  ASSERT_FALSE(segments->empty());
  EXPECT_EQ(segments->front().text, "the quick brown fox");
}

// The file exists, which is enough for a start to be tried, but its 4096 bytes are no model and
// the real server exits while loading it. The expected text stops before the exit code, which this
// test leaves open.
TEST(CudaServerRealServer, AWrongModelFileFailsTheStartAndFallsBack) {
  CudaServerHome home(true);
  home.models().write("base", std::string(4096, 'x'));
  const DecodeOptions options;  // base
  test::LogCapture logs;
  EXPECT_EQ(cuda_server_transcribe(home.state(), options, cuda_tone(), std::nullopt), std::nullopt);
  EXPECT_EQ(logs.count("[cuda-server] Failed to start (whisper-server exited during startup with exit code: "), 1u);
  EXPECT_TRUE(home.state().cuda_server_last_failure.get().has_value());
}

}  // namespace
}  // namespace quelby::stt_local
