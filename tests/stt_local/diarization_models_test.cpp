// The diarization files through their commands on a running shell: status,
// installation from the fake download host (real tar.bz2 archives made
// here), failures that must leave nothing reading as ready, and deletion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hash.h"
#include "core/text.h"
#include "fakes/download_host.h"
#include "stt_local/diarization_models.h"
#include "stt_local/model_shell.h"
#include "support/release_signing.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;

// The fake host answers by path, so these must match what the installer asks for letter by letter,
// odd spellings included.
const std::string kSegPath = "/speaker-segmentation-models/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
const std::string kEmbPath = "/speaker-recongition-models/3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx";
// An empty base leaves the path alone, without a host in front.
const std::string kProgPath = diarization_program_url("");
const std::string kProgram(kDiarizationNames.program);

// The README is there to show that the whole folder is installed, not just the model file.
std::string dz_segmentation_archive() {
  return test::make_tar_bz2({test::ZipEntry::dir("sherpa-onnx-pyannote-segmentation-3-0/"),
                             {"sherpa-onnx-pyannote-segmentation-3-0/model.onnx", std::string(40'000, 'S')},
                             {"sherpa-onnx-pyannote-segmentation-3-0/README.md", "segmentation"}});
}

// The program somewhere inside, after a folder that holds a look-alike.
std::string dz_program_archive() {
  return test::make_tar_bz2({{"sherpa-onnx-v1.13.0/lib/libonnxruntime.so", "library"},
                             test::ZipEntry::dir("sherpa-onnx-v1.13.0/bin/" + kProgram + ".d/"),
                             {"sherpa-onnx-v1.13.0/bin/tools/" + kProgram, "ELF program"}});
}

// Gives each test a running shell whose downloads come from a fake host. A test first sets up what
// the host serves, then starts the shell and calls install or install_fails, which send the
// command and wait for its events. What was reported is read through payloads, what was installed
// through the status command and the folder listings.
class DiarizationTest : public testing::ModelShell {
protected:
  // Points the installer at the fake host before a test starts the shell, so no test reaches the
  // real download site.
  void SetUp() override {
    ModelShell::SetUp();
    local->diarization_download.base_url = host.base_url();
  }
  // The good answers for the three downloads. Serving a path again replaces its answer, so a test
  // calls this first and then spoils the one it is about.
  void serve_all() {
    host.serve(kSegPath, test::HostedFile::of(dz_segmentation_archive()));
    host.serve(kEmbPath, test::HostedFile::of(std::string(70'000, 'E')));
    host.serve(kProgPath, test::HostedFile::of(dz_program_archive()));
  }
  // Starts the installation and waits for its outcome.
  bool install() {
    // Events pile up over a test, so the earlier completions are counted first and one more is
    // waited for. Otherwise a second installation would be judged by the outcome of the first.
    const std::size_t before = payloads(kDiarizationCompleteEvent).size();
    // The command answers null as soon as the work has begun. Success or failure comes later, as
    // the value of the completion event.
    auto r = invoke("download_diarization_models");
    EXPECT_TRUE(r && *r == "null");
    // If the wait fails, the payload is not looked at, since the list may be empty.
    return wait_for(kDiarizationCompleteEvent, before + 1) && payloads(kDiarizationCompleteEvent).back() == true;
  }
  // A failed installation: its completion, then the error that follows it.
  bool install_fails() { return !install() && wait_for("transcription-error"); }
  fs::path dz_dir() const { return models() / "diarization"; }
  fs::path bins() const { return app_dir() / "binaries"; }
  fs::path program() const { return bins() / kProgram; }
  // Everything in a folder, recursively (scratch folders and part files show).
  static std::vector<std::string> tree(const fs::path& dir) {
    // Paths are relative and sorted, because the order in which a folder is walked is not fixed. A
    // missing folder gives an empty list, the same as an empty one.
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A new fixture is built for each test, so requests and served files do not carry over from one
  // to the next.
  test::FakeDownloadHost host;
};

// The reply is compared as text, which also fixes the order of its fields. Asking for the status
// is enough to create the folder.
TEST_F(DiarizationTest, FreshStatusIsAllFalseAndCreatesTheFolder) {
  start_shell();
  EXPECT_EQ(invoke("get_diarization_model_status").value(),
            R"({"segmentation_downloaded":false,"embedding_downloaded":false,"binary_ready":false,"models_dir":")" +
                dz_dir().string() + R"("})");
  EXPECT_TRUE(fs::is_directory(dz_dir()));
}

// Two installations in a row: the first downloads everything, the second finds it in place and
// must say so without asking the host again.
TEST_F(DiarizationTest, InstallsAllThreeWithProgressThenReportsInstalledOnce) {
  serve_all();
  start_shell();
  ASSERT_TRUE(install());
  EXPECT_TRUE(payloads("transcription-error").empty());
  const Json status = invoke_ok("get_diarization_model_status");
  EXPECT_TRUE(status["segmentation_downloaded"]);
  EXPECT_TRUE(status["embedding_downloaded"]);
  EXPECT_TRUE(status["binary_ready"]);
  EXPECT_EQ(test::read_file(dz_dir() / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx"),
            std::string(40'000, 'S'));
  EXPECT_EQ(test::read_file(dz_dir() / "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx"),
            std::string(70'000, 'E'));
  // No scratch folder or partial file stays behind.
  EXPECT_EQ(tree(dz_dir()), (std::vector<std::string>{"3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx",
                                                      "sherpa-onnx-pyannote-segmentation-3-0",
                                                      "sherpa-onnx-pyannote-segmentation-3-0/README.md",
                                                      "sherpa-onnx-pyannote-segmentation-3-0/model.onnx"}));
  EXPECT_EQ(tree(bins()), std::vector<std::string>{kProgram});
  EXPECT_EQ(test::read_file(program()), "ELF program");
  // The program has to be runnable by its owner, not merely present.
  EXPECT_NE(fs::status(program()).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(diarization_work_dir()));
  EXPECT_TRUE(diarization_is_ready());

  // Stages in order, each counting up to its announced length.
  std::vector<std::string> stages;
  // Repeats of the current stage are folded into one entry, so a stage that came back after
  // another had begun would show up twice and fail the comparison.
  for (const auto& p : payloads(kDiarizationProgressEvent)) {
    if (stages.empty() || stages.back() != p["stage"]) stages.push_back(p["stage"]);
    EXPECT_LE(p["downloaded"].get<std::uint64_t>(), p["total"].get<std::uint64_t>());
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"segmentation", "embedding", "binary"}));
  EXPECT_EQ(names().back(), kDiarizationCompleteEvent);

  // Everything in place: one 1/1 event per stage and no network.
  clear();
  // The number of requests so far. It must be unchanged after the second installation.
  const auto asked = host.requested().size();
  ASSERT_TRUE(install());
  std::vector<Json> expected;
  for (const char* stage : {"segmentation", "embedding", "binary"})
    expected.push_back({{"stage", stage}, {"downloaded", 1}, {"total", 1}});
  EXPECT_EQ(payloads(kDiarizationProgressEvent), expected);
  EXPECT_EQ(host.requested().size(), asked);
}

// One spoiled download. serve replaces an answer of serve_all, and the two flags say which items
// were finished before the installation reached it.
struct DzFailure {
  const char* name;
  std::function<void(test::FakeDownloadHost&)> serve;
  std::string message;  // empty: the unpack's own error (any text)
  bool segmentation_ready;  // installed before the failure
  bool embedding_ready;
};

// Joins the shell fixture with the parameter, so the cases share one test body.
class DiarizationFailureTest : public DiarizationTest, public ::testing::WithParamInterface<DzFailure> {};

// The installation goes through segmentation, embedding and program in that order and stops at the
// first failure. Items finished earlier stay and read as ready, the failed one and those after it
// must not, and the program, being last, is missing in every case.
TEST_P(DiarizationFailureTest, ReportsTheFailureAndNothingHalfInstalledReadsAsReady) {
  serve_all();
  // After serve_all, since the later answer for a path wins.
  GetParam().serve(host);
  start_shell();
  ASSERT_TRUE(install_fails());
  const auto errors = payloads("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  // An unpacking error may be worded in different ways, so only the common start of the message is
  // checked for it.
  if (GetParam().message.empty()) {
    EXPECT_TRUE(errors[0].get<std::string>().starts_with("Diarization model download failed: ")) << errors[0];
  } else {
    EXPECT_EQ(errors[0], "Diarization model download failed: " + GetParam().message);
  }
  // The error follows the failed completion.
  const auto all = names();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], kDiarizationCompleteEvent);
  EXPECT_EQ(all.back(), "transcription-error");
  const Json status = invoke_ok("get_diarization_model_status");
  EXPECT_EQ(status["segmentation_downloaded"], GetParam().segmentation_ready);
  EXPECT_EQ(status["embedding_downloaded"], GetParam().embedding_ready);
  EXPECT_FALSE(status["binary_ready"]);
  // Nothing escaped the folders it was unpacked in.
  EXPECT_FALSE(fs::exists(tmp.path() / "escaped"));
  // Only the items installed before the failure: no partial file or
  // scratch folder stays.
  std::vector<std::string> left;
  if (GetParam().segmentation_ready) {
    left = {"sherpa-onnx-pyannote-segmentation-3-0", "sherpa-onnx-pyannote-segmentation-3-0/README.md",
            "sherpa-onnx-pyannote-segmentation-3-0/model.onnx"};
  }
  // Put at the front to match the sorted listing, where a digit comes before the letters.
  if (GetParam().embedding_ready) left.insert(left.begin(), "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx");
  EXPECT_EQ(tree(dz_dir()), left);
  EXPECT_FALSE(fs::exists(diarization_work_dir()));
  EXPECT_FALSE(fs::exists(program()));
}

// The first six cases spoil the segmentation archive, so nothing is ready. The next loses the
// embedding, which leaves the segmentation in place. The last three spoil the program, after both
// models have been installed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiarizationFailureTest,
    ::testing::Values(
        DzFailure{"CorruptArchive",
                  [](test::FakeDownloadHost& h) { h.serve(kSegPath, test::HostedFile::of(std::string(5000, 'x'))); },
                  "", false, false},
        DzFailure{"ArchiveWithoutTheFolder",
                  [](test::FakeDownloadHost& h) {
                    // The model is in the archive but at its top level, not inside the folder that
                    // is looked for.
                    h.serve(kSegPath, test::HostedFile::of(test::make_tar_bz2({{"model.onnx", "S"}})));
                  },
                  "Archive did not contain expected directory 'sherpa-onnx-pyannote-segmentation-3-0'", false, false},
        DzFailure{"EntryEscapingTheFolder",
                  [](test::FakeDownloadHost& h) {
                    // A good model comes before the entry that climbs out. The archive must be
                    // refused as a whole, so that model may not be installed either.
                    h.serve(kSegPath, test::HostedFile::of(test::make_tar_bz2(
                                          {{"sherpa-onnx-pyannote-segmentation-3-0/model.onnx", "S"},
                                           {"../../../../../escaped", "out"}})));
                  },
                  "", false, false},
        DzFailure{"LinkOutOfTheFolder",
                  [](test::FakeDownloadHost& h) {
                    // The link takes the place of the folder and the next entry is written below
                    // its name. If it were followed, the model would land in /tmp.
                    h.serve(kSegPath, test::HostedFile::of(test::make_tar_bz2(
                                          {test::ZipEntry::link("sherpa-onnx-pyannote-segmentation-3-0", "/tmp"),
                                           {"sherpa-onnx-pyannote-segmentation-3-0/model.onnx", "S"}})));
                  },
                  "", false, false},
        DzFailure{"LinkInsideTheFolder",
                  [](test::FakeDownloadHost& h) {
                    // This link stays within the folder, and the archive is refused all the same:
                    // the model has to be a regular file.
                    h.serve(kSegPath, test::HostedFile::of(test::make_tar_bz2(
                                          {{"sherpa-onnx-pyannote-segmentation-3-0/real.onnx", "S"},
                                           test::ZipEntry::link("sherpa-onnx-pyannote-segmentation-3-0/model.onnx", "real.onnx")})));
                  },
                  "", false, false},
        DzFailure{"TruncatedBzip2",
                  [](test::FakeDownloadHost& h) {
                    // The first half of a good archive arrives as a complete download, so it is
                    // the unpacking that has to notice the missing end.
                    const std::string whole = dz_segmentation_archive();
                    h.serve(kSegPath, test::HostedFile::of(whole.substr(0, whole.size() / 2)));
                  },
                  "", false, false},
        DzFailure{"MissingEmbedding",
                  [](test::FakeDownloadHost& h) {
                    auto f = test::HostedFile::of("gone");
                    f.status = 404;
                    h.serve(kEmbPath, f);
                  },
                  "Model download failed with HTTP 404 Not Found", true, false},
        DzFailure{"MissingProgramRelease",
                  [](test::FakeDownloadHost& h) {
                    // For the program the message does not mention the 404. It says that the
                    // models are there and the runtime is not, the same text as in the two cases
                    // below.
                    auto f = test::HostedFile::of("gone");
                    f.status = 404;
                    h.serve(kProgPath, f);
                  },
                  "Failed to install diarization binary — models are downloaded but the runtime is missing", true, true},
        DzFailure{"ProgramAsALinkInTheRelease",
                  [](test::FakeDownloadHost& h) {
                    // The program's name exists in the archive but as a link to another entry,
                    // which does not count as having found it.
                    h.serve(kProgPath, test::HostedFile::of(test::make_tar_bz2(
                                           {{"sherpa-onnx-v1.13.0/bin/real", "ELF"},
                                            test::ZipEntry::link("sherpa-onnx-v1.13.0/bin/" + kProgram, "real")})));
                  },
                  "Failed to install diarization binary — models are downloaded but the runtime is missing", true, true},
        DzFailure{"ProgramArchiveWithoutTheProgram",
                  [](test::FakeDownloadHost& h) {
                    // A sound archive with no entry under the program's name.
                    h.serve(kProgPath, test::HostedFile::of(test::make_tar_bz2(
                                           {{"sherpa-onnx-v1.13.0/bin/other", "ELF"}})));
                  },
                  "Failed to install diarization binary — models are downloaded but the runtime is missing", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiarizationTest, TruncatedDownloadNamesWhatArrived) {
  auto f = test::HostedFile::of(std::string(10'000, 'E'));
  // The body ends after 4000 of its 10,000 bytes.
  f.cut_after = 4000;
  serve_all();
  host.serve(kEmbPath, f);
  start_shell();
  ASSERT_TRUE(install_fails());
  const auto errors = payloads("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  // The transport sees the cut or the length check does; either way no success.
  const std::string shown = errors[0].get<std::string>();
  EXPECT_TRUE(shown == "Diarization model download failed: Model download read error" ||
              shown.starts_with("Diarization model download failed: Download incomplete"))
      << shown;
  // The 4000 bytes that did arrive must not pass for the model.
  EXPECT_FALSE(invoke_ok("get_diarization_model_status")["embedding_downloaded"]);
}

TEST_F(DiarizationTest, UnwritableModelsFolderFailsWithTheSystemsError) {
  serve_all();
  // A file where the folder belongs: nothing can be created below it.
  fs::create_directories(models());
  test::write_file(dz_dir(), "not a folder");
  start_shell();
  ASSERT_TRUE(install_fails());
  // The message is the system's own text for a path that runs through a file.
  EXPECT_EQ(payloads("transcription-error"),
            std::vector<Json>{"Diarization model download failed: Not a directory"});
  // The status still answers in this condition, and says that nothing is there.
  EXPECT_FALSE(invoke_ok("get_diarization_model_status")["segmentation_downloaded"]);
}

TEST_F(DiarizationTest, AnAnswerThatNeverStartsTimesOut) {
  serve_all();
  auto held = test::HostedFile::of(dz_segmentation_archive());
  // The host takes the request but holds back even the head of its answer, so the time limit for a
  // response is what ends the wait.
  held.hold_head = true;
  host.serve(kSegPath, held);
  local->diarization_download.response_timeout = std::chrono::milliseconds(200);
  start_shell();
  ASSERT_TRUE(install_fails());
  EXPECT_EQ(payloads("transcription-error"),
            std::vector<Json>{"Diarization model download failed: Failed to connect to model download"});
  // Lets the held answer go, so the host is not left waiting when the test ends.
  host.release();
}

// Deletion covers the two models. The program stays ready, so a later installation does not have
// to fetch it again.
TEST_F(DiarizationTest, DeleteRemovesTheModelsButNotTheProgram) {
  serve_all();
  start_shell();
  ASSERT_TRUE(install());
  EXPECT_EQ(invoke("delete_diarization_models").value(), "null");
  const Json status = invoke_ok("get_diarization_model_status");
  EXPECT_FALSE(status["segmentation_downloaded"]);
  EXPECT_FALSE(status["embedding_downloaded"]);
  EXPECT_TRUE(status["binary_ready"]);
  // With the folder itself gone there is nothing to delete, and the command still succeeds.
  fs::remove_all(dz_dir());
  EXPECT_EQ(invoke("delete_diarization_models").value(), "null");
}

// Without an announced length the total is reported as 0, so a reader of these events must not
// divide by it. The counts still grow, and the last one is the full 70,000 bytes.
TEST_F(DiarizationTest, ProgressWithoutALengthCountsUpWithTotalZero) {
  serve_all();
  auto f = test::HostedFile::of(std::string(70'000, 'E'));
  f.send_length = false;
  host.serve(kEmbPath, f);
  start_shell();
  ASSERT_TRUE(install());
  std::vector<std::uint64_t> counts;
  for (const auto& p : payloads(kDiarizationProgressEvent)) {
    if (p["stage"] != "embedding") continue;
    EXPECT_EQ(p["total"], 0);
    counts.push_back(p["downloaded"].get<std::uint64_t>());
  }
  // At least two events are needed to show a count that rises during the download instead of one
  // report at its end.
  ASSERT_GE(counts.size(), 2u);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(counts.back(), 70'000u);
}

TEST_F(DiarizationTest, PinnedChecksumsAreChecked) {
  serve_all();
  local->diarization_download.checksums.segmentation = core::sha256_hex(dz_segmentation_archive());
  // Has the length of a SHA-256 in hex but is not the sum of the served file.
  local->diarization_download.checksums.embedding = std::string(64, 'a');
  start_shell();
  ASSERT_TRUE(install_fails());
  EXPECT_EQ(payloads("transcription-error"),
            std::vector<Json>{"Diarization model download failed: Checksum mismatch for the embedding download"});
  const Json status = invoke_ok("get_diarization_model_status");
  EXPECT_TRUE(status["segmentation_downloaded"]);  // its checksum matched
  EXPECT_FALSE(status["embedding_downloaded"]);
  // The three are the segmentation folder and the two files in it.
  EXPECT_EQ(tree(dz_dir()).size(), 3u);  // no .onnx.part left

  // A wrong program checksum: the program is not installed.
  clear();
  // With the right sum the embedding now goes through, and the installation gets as far as the
  // program, whose sum is wrong.
  local->diarization_download.checksums.embedding = core::sha256_hex(std::string(70'000, 'E'));
  local->diarization_download.checksums.program = core::sha256_hex("something else");
  ASSERT_TRUE(install_fails());
  EXPECT_FALSE(fs::exists(program()));
  // The same sum in capitals must be accepted, so the comparison ignores case.
  local->diarization_download.checksums.program = core::text::to_upper_or_same(core::sha256_hex(dz_program_archive()));
  ASSERT_TRUE(install());
  EXPECT_TRUE(fs::exists(program()));
}

// The held answer keeps the first installation running while two more are tried, one through the
// command and one through the installer itself.
TEST_F(DiarizationTest, ASecondRequestWhileOneRunsIsRefused) {
  serve_all();
  auto held = test::HostedFile::of(dz_segmentation_archive());
  held.hold_head = true;
  host.serve(kSegPath, held);
  start_shell();
  ASSERT_EQ(invoke("download_diarization_models").value(), "null");
  // The first command returns before its work is done, so this waits until the host has seen a
  // request.
  ASSERT_TRUE(test::eventually([&] { return !host.requested().empty(); }));
  auto second = invoke("download_diarization_models");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "The speaker recognition files are already being downloaded");
  // The installer's own entry refuses the same way.
  auto direct = diarization_installer(h(), local->diarization_download);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, kDiarizationInstallBusy);
  host.release();
  ASSERT_TRUE(wait_for(kDiarizationCompleteEvent));
  // Exactly one completion and no error: the refused requests answer their caller and send no
  // events.
  EXPECT_EQ(payloads(kDiarizationCompleteEvent), std::vector<Json>{true});
  EXPECT_TRUE(payloads("transcription-error").empty());
  // Once it ended, a new request runs.
  ASSERT_TRUE(install());
}

// The files are added from the last place searched to the first, and each new one must win over
// those before it. The order is the binaries folder, the app folder, its bin and then its
// resources/bin.
TEST(DiarizationBinary, FoundInAnyOfTheFourFoldersUnderEitherName) {
  test::TempDir tmp;
  const fs::path bins = tmp.path() / "binaries";
  const fs::path exe = tmp.path() / "app";
  const std::string alt(kDiarizationNames.program_alt);
  EXPECT_EQ(find_diarization_binary_in(bins, exe), std::nullopt);
  // A folder or a link under the name does not count.
  fs::create_directories(exe / "bin" / kProgram);
  fs::create_directories(exe / "resources" / "bin");
  test::write_file(tmp.path() / "elsewhere", "ELF");
  // The link leads to a regular file, so it is refused for being a link and not for what it points
  // to.
  fs::create_symlink(tmp.path() / "elsewhere", exe / kProgram);
  EXPECT_EQ(find_diarization_binary_in(bins, exe), std::nullopt);
  test::write_file(exe / "resources" / "bin" / alt, "ELF");
  EXPECT_EQ(find_diarization_binary_in(bins, exe), exe / "resources" / "bin" / alt);
  // Without an app folder only the binaries folder is searched, and it does not exist yet, so the
  // file found a moment ago is out of reach.
  EXPECT_EQ(find_diarization_binary_in(bins, std::nullopt), std::nullopt);
  test::write_file(exe / "bin" / alt, "ELF");
  EXPECT_EQ(find_diarization_binary_in(bins, exe), exe / "bin" / alt);
  test::write_file(exe / alt, "ELF");
  EXPECT_EQ(find_diarization_binary_in(bins, exe), exe / alt);
  fs::create_directories(bins);
  test::write_file(bins / alt, "ELF");
  EXPECT_EQ(find_diarization_binary_in(bins, exe), bins / alt);
  // Within one folder the main name goes before the alternative one.
  test::write_file(bins / kProgram, "ELF");
  EXPECT_EQ(find_diarization_binary_in(bins, exe), bins / kProgram);
}

// The Windows names are constants that can be checked on any platform, and the address takes the
// platform as an argument for the same reason.
TEST(DiarizationBinary, PlatformNamesAndReleaseUrl) {
  EXPECT_EQ(kDiarizationWindowsNames.program, "sherpa-onnx-offline-speaker-diarization.exe");
  EXPECT_EQ(kDiarizationWindowsNames.program_alt, "sherpa-onnx-diarize-win32-x64.exe");
  // The base already ends in a slash, and none is added before the version.
  EXPECT_EQ(diarization_program_url("https://host/dl/", kDiarizationWindowsNames.platform),
            "https://host/dl/v1.13.0/sherpa-onnx-v1.13.0-win-x64-static-MT-Release.tar.bz2");
}

}  // namespace
}  // namespace quelby::stt_local
