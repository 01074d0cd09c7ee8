#pragma once
// One streamed POST: the head, then the body as it arrives (this folder only).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/result.h"
#include "llm/llm_client.h"

namespace quelby::llm::wire {

struct StreamExchange {
  bool got_head = false;
  int status = 0;
  std::string error_body;            // a non-2xx body, bounded
  std::optional<core::Error> error;  // the transport's failure, before or after the head
};

// A 2xx body goes to `on_body`; any other body is collected, unless
// `skip_body_of` names the status (its body is not read).
StreamExchange stream_post(const LlmClient& client, const core::HttpRequest& request,
                           const std::function<core::StreamAction(std::string_view)>& on_body,
                           std::optional<int> skip_body_of = std::nullopt);

}  // namespace quelby::llm::wire
