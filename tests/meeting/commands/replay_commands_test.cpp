// The meeting player over the bridge: the file chosen, replay.wav built,
// kept and rebuilt, the folder granted and the file fetched through the
// bridge's asset route.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core/http.h"
#include "meeting/commands/commands_fixture.h"
#include "meeting/commands/meeting_replay.h"
#include "meeting/record/meeting_audio_files.h"
#include "support/log_capture.h"

namespace quelby::meeting {
namespace {

using test_commands::OJson;
namespace fs = std::filesystem;

std::vector<float> replay_tone(double seconds, float level) {
  std::vector<float> v(std::size_t(seconds * 16000));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = level * std::sin(float(i) * 0.01f);
  return v;
}

// The 16-bit samples after a 44-byte header.
std::vector<std::int16_t> replay_pcm(const fs::path& file) {
  const std::string bytes = test::read_file(file);
  std::vector<std::int16_t> out((bytes.size() - 44) / 2);
  std::memcpy(out.data(), bytes.data() + 44, out.size() * 2);
  return out;
}

class ReplayCommands : public test_commands::MeetingCommands {
protected:
  void SetUp() override { start_commands(); }
  OJson replay(const std::string& id) { return call("prepare_meeting_replay", {{"meetingId", id}}); }
  void age(const fs::path& file, std::chrono::seconds by) {
    fs::last_write_time(file, fs::last_write_time(file) - by);
  }
};

TEST_F(ReplayCommands, OneChannelIsPlayedAsItIsAndTwoBecomeAStereoFile) {
  Meeting m = store();
  const fs::path folder = folder_of(m.id);
  ASSERT_TRUE(write_meeting_wav(folder / "system.wav", replay_tone(12, 0.3f)));
  OJson r = replay(m.id);
  EXPECT_EQ(r["ok"]["path"], (folder / "system.wav").string());
  EXPECT_EQ(r["ok"]["duration_ms"], 12000);
  EXPECT_FALSE(fs::exists(folder / "replay.wav"));
  // A stored microphone path whose file is gone falls back to mic.wav.
  m.audio_mic_path = (folder / "old-mic.wav").string();
  ASSERT_TRUE(meetings().save(m));
  ASSERT_TRUE(write_meeting_wav(folder / "mic.wav", replay_tone(10, 0.5f)));
  r = replay(m.id);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"].dump(), OJson({{"path", (folder / "replay.wav").string()}, {"duration_ms", 12000}}).dump());
  auto stereo = read_meeting_wav_samples(folder / "replay.wav");
  ASSERT_TRUE(stereo);
  EXPECT_EQ(stereo->channels, 2);
  EXPECT_EQ(stereo->sample_rate, 16000u);
  ASSERT_EQ(stereo->samples.size(), 2u * 192000);
  for (std::size_t f = 160000; f < 192000; f += 997) EXPECT_EQ(stereo->samples[2 * f], 0.0f) << f;
  EXPECT_NE(stereo->samples[2 * 1000 + 1], 0.0f);
  const std::vector<host::AssetGrant> granted{host::AssetGrant{fs::canonical(folder), false}};
  EXPECT_EQ(scope->grants(), granted);
}

TEST_F(ReplayCommands, ReplayWavIsKeptWhileNoOlderThanBothChannelsAndRebuiltAfter) {
  Meeting m = store();
  const fs::path folder = folder_of(m.id);
  ASSERT_TRUE(write_meeting_wav(folder / "mic.wav", replay_tone(1, 0.5f)));
  ASSERT_TRUE(write_meeting_wav(folder / "system.wav", replay_tone(1, 0.5f)));
  age(folder / "mic.wav", std::chrono::seconds(60));
  age(folder / "system.wav", std::chrono::seconds(60));
  ASSERT_TRUE(replay(m.id).contains("ok"));
  const auto built = fs::last_write_time(folder / "replay.wav");
  ASSERT_TRUE(replay(m.id).contains("ok"));
  EXPECT_EQ(fs::last_write_time(folder / "replay.wav"), built);
  // The microphone is rewritten (2 s now) after replay.wav was built.
  ASSERT_TRUE(write_meeting_wav(folder / "mic.wav", replay_tone(2, 0.5f)));
  fs::last_write_time(folder / "mic.wav", built + std::chrono::seconds(5));
  EXPECT_EQ(replay(m.id)["ok"]["duration_ms"], 2000);
}

TEST_F(ReplayCommands, AFailedBuildLeavesNoFileBehindToBeReused) {
  Meeting m = store();
  const fs::path folder = folder_of(m.id);
  ASSERT_TRUE(write_meeting_wav(folder / "mic.wav", replay_tone(1, 0.5f)));
  ASSERT_TRUE(write_meeting_wav(folder / "system.wav", replay_tone(1, 0.5f)));
  // A folder in the way of replay.wav, older than both channels.
  fs::create_directories(folder / "replay.wav" / "x");
  age(folder / "replay.wav", std::chrono::seconds(600));
  EXPECT_EQ(replay(m.id)["error"], "Failed to finalize replay WAV");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"meeting.json", "mic.wav", "replay.wav", "system.wav"}));
}

TEST_F(ReplayCommands, AStoredPathOutsideTheFolderIsNotAnswered) {
  Meeting m = store();
  const fs::path folder = folder_of(m.id);
  const fs::path outside = home.root() / "elsewhere.wav";
  ASSERT_TRUE(write_meeting_wav(outside, replay_tone(3, 0.5f)));
  ASSERT_TRUE(write_meeting_wav(folder / "system.wav", replay_tone(1, 0.5f)));
  m.audio_system_path = outside.string();
  ASSERT_TRUE(meetings().save(m));
  EXPECT_EQ(replay(m.id)["ok"]["path"], (folder / "system.wav").string());
}

TEST_F(ReplayCommands, TheErrorsThePlayerShows) {
  Meeting m = store();
  EXPECT_EQ(replay("")["error"], "No meeting selected.");
  EXPECT_EQ(replay("01NOSUCHMEETING00000000000")["error"], "Meeting '01NOSUCHMEETING00000000000' not found");
  EXPECT_EQ(replay(m.id)["error"], "This meeting has no saved audio to replay.");
  ASSERT_TRUE(write_meeting_wav(folder_of(m.id) / "mic.wav", replay_tone(1, 0.5f)));
  test::LogCapture log;
  scope->set_refusal("scope is locked");
  EXPECT_EQ(replay(m.id)["error"], "Could not grant audio access to the player.");
  EXPECT_EQ(log.count("[meeting-replay] asset scope grant failed: scope is locked"), 1u);
}

TEST_F(ReplayCommands, ThePlayerFetchesTheGrantedFileWholeOrByRange) {
  Meeting m = store();
  const fs::path folder = folder_of(m.id);
  ASSERT_TRUE(write_meeting_wav(folder / "mic.wav", replay_tone(1, 0.5f)));
  const OJson r = replay(m.id);
  const std::string path = r["ok"]["path"];
  const std::string target = "/asset/" + core::url_encode_component(path);
  const std::string bytes = test::read_file(path);
  auto whole = bridge->get(target + "?token=" + bridge->token());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->header("Content-Type"), "audio/wav");
  EXPECT_EQ(whole->body, bytes);
  auto part = bridge->get(target, "Authorization: Bearer " + bridge->token() + "\r\nRange: bytes=44-99\r\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->header("Content-Range"), "bytes 44-99/" + std::to_string(bytes.size()));
  EXPECT_EQ(part->body, bytes.substr(44, 56));
  // No token, or a file the grant does not cover.
  EXPECT_EQ(bridge->get(target)->status, 401);
  const fs::path other = home.root() / "secret.wav";
  test::write_file(other, "private");
  EXPECT_EQ(bridge->get("/asset/" + core::url_encode_component(other.string()) + "?token=" + bridge->token())->status, 403);
  EXPECT_EQ(bridge->get("/asset/" + core::url_encode_component((folder / ".." / m.id / "meeting.json").string()) +
                        "?token=" + bridge->token())
                ->status,
            200);
}

TEST(StereoReplayWav, SamplesAreClampedScaledAndTruncated) {
  test::TempDir tmp;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto ms = write_meeting_stereo_wav(std::vector<float>{1.5f, -1.5f, 0.5f, nan}, std::vector<float>{-0.5f}, tmp / "r.wav");
  ASSERT_TRUE(ms);
  EXPECT_EQ(*ms, 0u);  // 4 frames
  EXPECT_EQ(replay_pcm(tmp / "r.wav"), (std::vector<std::int16_t>{32767, -16383, -32767, 0, 16383, 0, 0, 0}));
  auto failed = write_meeting_stereo_wav({}, {}, tmp / "no-folder" / "r.wav");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to create replay WAV");
}

// Built from both channels read in blocks, replay.wav holds the bytes the
// writer over samples in memory writes: across block edges, past the
// shorter channel's end, with the header's sizes.
TEST(StereoReplayWav, ChannelsReadInBlocksGiveTheSameFile) {
  test::TempDir tmp;
  const auto mic = replay_tone(9, 0.5f);
  auto system = replay_tone(13, 0.3f);
  system[70000] = 1.5f;
  ASSERT_TRUE(write_meeting_wav(tmp / "mic.wav", mic));
  ASSERT_TRUE(write_meeting_wav(tmp / "system.wav", system));
  auto mic_audio = open_meeting_wav_16k(tmp / "mic.wav");
  auto system_audio = open_meeting_wav_16k(tmp / "system.wav");
  ASSERT_TRUE(mic_audio && system_audio);
  auto blocks = write_meeting_stereo_wav(*mic_audio, *system_audio, tmp / "blocks.wav");
  ASSERT_TRUE(blocks) << blocks.error().message;
  EXPECT_EQ(*blocks, 13000u);
  auto whole = write_meeting_stereo_wav(read_meeting_wav_16k(tmp / "mic.wav").value(),
                                        read_meeting_wav_16k(tmp / "system.wav").value(), tmp / "whole.wav");
  ASSERT_TRUE(whole);
  EXPECT_TRUE(test::read_file(tmp / "blocks.wav") == test::read_file(tmp / "whole.wav"));
  auto failed = write_meeting_stereo_wav(*mic_audio, *system_audio, tmp / "no-folder" / "r.wav");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to create replay WAV");
}

TEST(MeetingReplayPaths, TheRecordedFileElseTheFolderFile) {
  test::TempDir tmp;
  EXPECT_EQ(prepare_meeting_replay_paths(tmp.path(), (tmp.path() / "gone.wav").string(), "mic.wav"), std::nullopt);
  test::write_file(tmp.path() / "mic.wav", "RIFF");
  EXPECT_EQ(prepare_meeting_replay_paths(tmp.path(), (tmp.path() / "gone.wav").string(), "mic.wav"), tmp.path() / "mic.wav");
  test::write_file(tmp.path() / "kept.wav", "RIFF");
  EXPECT_EQ(prepare_meeting_replay_paths(tmp.path(), (tmp.path() / "kept.wav").string(), "mic.wav"),
            tmp.path() / "kept.wav");
}

}  // namespace
}  // namespace quelby::meeting
