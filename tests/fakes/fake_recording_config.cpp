/*
 * Scripts one GET path on a borrowed FakeCloud and reports what reached it. Each reply() registers
 * a new route holding its own copy of the reply, and the counting methods keep no state of their
 * own but filter the server's request log, so calls refused with 401 count too.
 */
#include "fakes/fake_recording_config.h"


namespace quelby::test {

FakeRecordingConfig::FakeRecordingConfig(FakeCloud& cloud) : cloud_(cloud) { reply({}); }

void FakeRecordingConfig::reply(RecordingConfigReply reply) {
  Route route = Route::computed([this, response = reply.response, before = reply.before_answer](const CapturedRequest& r) {
    if (before) before();
    const std::string auth = r.header("Authorization");
    static constexpr std::string_view kBearer = "Bearer ";
    // compare() clamps to the header's length, so an empty or short header differs from the prefix
    // and substr() is not reached.
    if (auth.compare(0, kBearer.size(), kBearer) != 0 || !cloud_.account_of(auth.substr(kBearer.size()))) {
      return FakeResponse::json(R"({"error":"session_expired"})", 401);
    }
    return response;
  });
  route.delay = reply.delay;
  route.chunk_size = reply.trickle_bytes;
  route.chunk_pause = reply.trickle_pause;
  cloud_.server().on("GET", kRecordingConfigPath, std::move(route));
}

std::size_t FakeRecordingConfig::requests() const { return authorizations().size(); }

bool FakeRecordingConfig::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (requests() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Wakes for a request on any path, then recounts this one; the 50 ms slice bounds how late the
    // deadline is noticed.
    cloud_.server().wait_for_requests(cloud_.server().request_count() + 1, std::chrono::milliseconds(50));
  }
  return true;
}

std::vector<std::string> FakeRecordingConfig::authorizations() const {
  std::vector<std::string> out;
  for (const auto& r : cloud_.server().requests()) {
    if (r.path == kRecordingConfigPath) out.push_back(r.header("Authorization"));
  }
  return out;
}

}  // namespace quelby::test
