// Byte-exact fixtures of the stt_local replies, captured from the writers
// before they moved onto the record codec; each is also read back through
// the codec and written again.
#include <gtest/gtest.h>

#include <string>

#include "core/json_io.h"
#include "core/json_strict.h"
#include "core/record.h"
#include "stt_local/cuda_runtime.h"
#include "stt_local/setup_status.h"

namespace quelby::stt_local {
namespace {

// Reads `text` back as a T through the codec and writes it again.
template <class T>
std::string reply_round_trip(const std::string& text) {
  // Parsing and reading are checked separately, so a failure shows whether the text was not valid
  // JSON or did not fit the record.
  auto parsed = core::parse_strict(text);
  EXPECT_TRUE(parsed) << text;
  // The fatal ASSERT macros need a function returning void, so this one returns early by hand. The
  // empty result then also fails the caller's comparison with the reply.
  if (!parsed) return {};
  auto record = core::read_record<T>(*parsed);
  EXPECT_TRUE(record) << record.error().message;
  if (!record) return {};
  return *core::dump_compact(core::write_record(*record));
}

SetupStatus reply_setup_status() {
  // Fields not set here keep their defaults, which is why the expected reply shows
  // hotkey_registered, whisper_downloaded and onboarding_completed as false.
  SetupStatus s;
  s.mic_available = true;
  s.model_downloaded = true;
  s.parakeet_downloaded = true;
  s.active_model = "large-v3-turbo";
  s.active_parakeet_model = "parakeet-tdt-0.6b-v3";
  s.stt_backend = "parakeet";
  s.cloud_signed_in = true;
  s.onboarding_completed_at = "";
  s.recovery_hint = "Whisper model not downloaded. Go to Settings → Models to download it.";
  return s;
}

CudaWhisperStatus reply_cuda_status() {
  CudaWhisperStatus s;
  s.platform_supported = false;
  s.available = true;
  s.path = "/opt/q/whisper-server";
  // This is 2^64 - 1, the largest unsigned 64-bit value. Passing through a signed integer or a
  // double on the way would change its digits.
  s.size_bytes = 18446744073709551615ull;
  s.runtime_verified = false;
  s.missing_libs = {"libcudart.so.12", "cublas64_12.dll"};
  // The backslash and the quotes make the writer escape them: C:\cuda "12" becomes C:\\cuda \"12\"
  // in the reply.
  s.lib_search_paths = {"/opt/q", "C:\\cuda \"12\""};
  return s;
}

CudaRepairResult reply_cuda_repair() {
  CudaRepairResult r;
  r.status = "missing_libs";
  r.missing_libs = {"libcudart.so.12"};
  r.message = "Missing: libcudart.so.12";
  r.binary_present = true;
  r.lib_search_paths = {"/opt/q"};
  return r;
}

TEST(SttLocalReplyRecords, SetupStatusAndModelHealth) {
  // The whole text is compared, so the order of the keys and the absence of spaces are fixed too.
  // Moving or renaming a field in the record changes these bytes.
  EXPECT_EQ(setup_status_json(reply_setup_status()),
            R"({"mic_available":true,"hotkey_registered":false,"model_downloaded":true,"whisper_downloaded":false,)"
            R"("parakeet_downloaded":true,"active_model":"large-v3-turbo","active_parakeet_model":"parakeet-tdt-0.6b-v3",)"
            R"("stt_backend":"parakeet","cloud_signed_in":true,"onboarding_completed":false,"onboarding_completed_at":"",)"
            R"("recovery_hint":"Whisper model not downloaded. Go to Settings → Models to download it."})");
  SetupStatus bad = reply_setup_status();
  bad.active_model = "a\xFFz";
  // A byte that is not valid UTF-8 does not fail the reply: 0xFF is replaced by EF BF BD, the
  // encoding of U+FFFD, and the letters around it remain.
  EXPECT_NE(setup_status_json(bad).find("\"active_model\":\"a\xEF\xBF\xBDz\""), std::string::npos);
  ModelHealth h{"base", true, 147951465, true, "/m/ggml-base.bin"};
  EXPECT_EQ(model_health_json(h),
            R"({"model":"base","exists":true,"size_bytes":147951465,"healthy":true,"path":"/m/ggml-base.bin"})");
  EXPECT_EQ(model_health_json(ModelHealth{}), R"({"model":"","exists":false,"size_bytes":0,"healthy":false,"path":""})");
}

TEST(SttLocalReplyRecords, CudaReplies) {
  EXPECT_EQ(cuda_whisper_status_json(reply_cuda_status()),
            R"({"platform_supported":false,"available":true,"path":"/opt/q/whisper-server",)"
            R"("size_bytes":18446744073709551615,"runtime_verified":false,)"
            R"("missing_libs":["libcudart.so.12","cublas64_12.dll"],"lib_search_paths":["/opt/q","C:\\cuda \"12\""]})");
  // Values that are not set are written as null and empty lists as [], so the keys are present in
  // every reply. Note that platform_supported starts out true.
  EXPECT_EQ(cuda_whisper_status_json(CudaWhisperStatus{}),
            R"({"platform_supported":true,"available":false,"path":null,"size_bytes":null,)"
            R"("runtime_verified":null,"missing_libs":[],"lib_search_paths":[]})");
  EXPECT_EQ(cuda_repair_result_json(reply_cuda_repair()),
            R"({"status":"missing_libs","missing_libs":["libcudart.so.12"],"message":"Missing: libcudart.so.12",)"
            R"("binary_present":true,"runtime_verified":false,"lib_search_paths":["/opt/q"]})");
  // The bytes come to 1.5 MiB (1572864 / 1048576), and the whole number 1 is passed in beside
  // them; the writer only prints what it is given.
  EXPECT_EQ(cuda_delete_result_json(CudaDeleteResult{3, 1572864, 1}),
            R"({"deleted_files":3,"freed_bytes":1572864,"freed_mb":1})");
}

TEST(SttLocalReplyRecords, RepliesReadBackAndWriteTheSameBytes) {
  // The default record is included so that its empty and false values make the trip as well as the
  // filled ones.
  for (const SetupStatus& s : {reply_setup_status(), SetupStatus{}}) {
    const std::string text = setup_status_json(s);
    EXPECT_EQ(reply_round_trip<SetupStatus>(text), text);
  }
  const std::string health = model_health_json(ModelHealth{"base", true, 147951465, true, "/m/ggml-base.bin"});
  EXPECT_EQ(reply_round_trip<ModelHealth>(health), health);
  // The pair covers both the largest size and the null fields: a null must come back as unset, not
  // as zero or an empty path, for the second text to match.
  for (const CudaWhisperStatus& s : {reply_cuda_status(), CudaWhisperStatus{}}) {
    const std::string text = cuda_whisper_status_json(s);
    EXPECT_EQ(reply_round_trip<CudaWhisperStatus>(text), text);
  }
  // Compares text rather than records, so a field lost on reading shows up as a changed reply.
  const std::string repair = cuda_repair_result_json(reply_cuda_repair());
  EXPECT_EQ(reply_round_trip<CudaRepairResult>(repair), repair);
  const std::string deleted = cuda_delete_result_json(CudaDeleteResult{3, 1572864, 1});
  EXPECT_EQ(reply_round_trip<CudaDeleteResult>(deleted), deleted);
}

}  // namespace
}  // namespace quelby::stt_local
