// A stand-in for the echo-cancellation helper: the real program's command
// line (--sample-rate 16000) and framed standard streams, cleaning each
// microphone frame against the reference frames with WebRTC's echo
// canceller. QUELBY_FAKE_AEC_MODE picks a misbehaviour:
//   "" (none)     confirms with a "start" status line and cleans
//   error         reports a failed start and exits
//   silent        says nothing the program recognises, reads until input ends
//   late          confirms only after 4 s
//   stall:K       answers K microphone frames, then reads without answering
//   len0, len319  answers the first microphone frame with that length
//   exit          confirms and exits at once
//   ignore_eof    keeps running after its input ends
//   no_read       confirms, then never reads its input
//   flood         floods standard error (one 1 MiB line, many short ones) first
//   hold:PATH     answers no microphone frame before the file PATH exists
//   copy          answers each microphone frame unchanged (no canceller)
//   copy:MS       the same, MS milliseconds per frame
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 16000;
constexpr std::size_t kFrame = 160;

bool read_exact(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t r = ::read(0, p, n);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

bool write_exact(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(1, p, n);
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

void status(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(2, text.data(), text.size());
}

bool send_frame(const std::int16_t* samples, std::uint32_t bytes) {
  unsigned char len[4] = {static_cast<unsigned char>(bytes & 0xff), static_cast<unsigned char>((bytes >> 8) & 0xff),
                          static_cast<unsigned char>((bytes >> 16) & 0xff), static_cast<unsigned char>(bytes >> 24)};
  return write_exact(len, 4) && (bytes == 0 || write_exact(samples, bytes));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "--sample-rate" || std::string(argv[2]) != "16000") {
    status(R"({"event":"error","message":"usage: --sample-rate 16000"})");
    return 2;
  }
  const char* env = std::getenv("QUELBY_FAKE_AEC_MODE");
  const std::string mode = env ? env : "";
  long stall_after = -1;
  long delay_ms = 0;
  if (mode.rfind("stall:", 0) == 0) stall_after = std::atol(mode.c_str() + 6);
  const std::string hold_until = mode.rfind("hold:", 0) == 0 ? mode.substr(5) : std::string();
  const bool copy = mode == "copy" || mode.rfind("copy:", 0) == 0;
  if (mode.rfind("copy:", 0) == 0) delay_ms = std::atol(mode.c_str() + 5);

  if (mode == "error") {
    status(R"({"event":"error","message":"echo canceller unavailable"})");
    return 1;
  }
  if (mode == "flood") {
    std::string big(1 << 20, 'x');
    status(big);
    for (int i = 0; i < 20000; ++i) status("noise line " + std::to_string(i));
  }
  if (mode == "late") std::this_thread::sleep_for(std::chrono::seconds(4));

  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
  apm->echo_cancellation()->Enable(true);
  const webrtc::StreamConfig config(kRate, 1, false);

  if (mode == "silent") {
    status("warming up");
  } else {
    status(R"({"event":"start","sample_rate":16000})");
  }
  if (mode == "exit") return 0;
  if (mode == "no_read") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  std::deque<std::vector<float>> reference;
  long answered = 0;
  for (;;) {
    unsigned char kind = 0;
    unsigned char len_bytes[4];
    if (!read_exact(&kind, 1) || !read_exact(len_bytes, 4)) break;
    const std::uint32_t len = std::uint32_t(len_bytes[0]) | std::uint32_t(len_bytes[1]) << 8 |
                              std::uint32_t(len_bytes[2]) << 16 | std::uint32_t(len_bytes[3]) << 24;
    if (len != kFrame * 2) break;
    std::int16_t raw[kFrame];
    if (!read_exact(raw, len)) break;
    std::vector<float> frame(kFrame);
    for (std::size_t i = 0; i < kFrame; ++i) frame[i] = float(raw[i]) / 32768.0f;
    if (kind == 1) {
      reference.push_back(std::move(frame));
      continue;
    }
    if (mode == "silent") continue;
    if (stall_after >= 0 && answered >= stall_after) continue;
    if (copy) {
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      if (!send_frame(raw, kFrame * 2)) break;
      ++answered;
      continue;
    }
    if (mode == "len0" || mode == "len319") {
      send_frame(raw, mode == "len0" ? 0 : 319);
      continue;
    }
    // The reference frame of the same span goes in just before the microphone frame.
    std::vector<float> ref = reference.empty() ? std::vector<float>(kFrame, 0.0f) : std::move(reference.front());
    if (!reference.empty()) reference.pop_front();
    const float* ref_in = ref.data();
    float ref_out_buf[kFrame];
    float* ref_out = ref_out_buf;
    apm->ProcessReverseStream(&ref_in, config, config, &ref_out);
    apm->set_stream_delay_ms(0);
    const float* mic_in = frame.data();
    float cleaned[kFrame];
    float* out = cleaned;
    apm->ProcessStream(&mic_in, config, config, &out);
    std::int16_t reply[kFrame];
    for (std::size_t i = 0; i < kFrame; ++i) {
      reply[i] = static_cast<std::int16_t>(std::clamp(cleaned[i] * 32768.0f, -32768.0f, 32767.0f));
    }
    while (!hold_until.empty() && ::access(hold_until.c_str(), F_OK) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!send_frame(reply, kFrame * 2)) break;
    ++answered;
  }
  if (mode == "ignore_eof") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}
