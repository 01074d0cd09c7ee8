#pragma once
// GET /api/meeting-recording-config on a FakeCloud: the managed meeting
// recording providers. Wants a live session's bearer token (401 otherwise)
// and answers the scripted reply, which may wait before its head, trickle
// its body in pieces, stall, or carry a bad body.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "fakes/fake_cloud.h"

namespace quelby::test {

inline constexpr const char* kRecordingConfigPath = "/api/meeting-recording-config";

struct RecordingConfigReply {
  FakeResponse response = FakeResponse::json(R"({"providers":[]})");
  std::chrono::milliseconds delay{0};        // before the head
  std::size_t trickle_bytes = 0;             // above zero: the body in pieces of this size
  std::chrono::milliseconds trickle_pause{0};  // between the pieces
  std::function<void()> before_answer = {};  // on the server's thread, before the head (a test may hold it there)
};

class FakeRecordingConfig {
public:
  explicit FakeRecordingConfig(FakeCloud& cloud);

  // The reply to every later request.
  void reply(RecordingConfigReply reply);
  // Requests that reached the path, authorised or not.
  std::size_t requests() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // The Authorization header of every request, in order.
  std::vector<std::string> authorizations() const;

private:
  FakeCloud& cloud_;
};

}  // namespace quelby::test
