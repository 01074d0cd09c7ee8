#include "app/http_clients.h"

#include <chrono>
#include <string>
#include <string_view>

#include "core/panic.h"

namespace quelby::app {
namespace {

using namespace std::chrono_literals;

core::HttpClient build(std::string_view what, std::chrono::milliseconds total) {
  core::HttpClientOptions options;
  options.total_timeout = total;
  options.idle_connection_timeout = 90s;
  auto client = core::HttpClient::create(options);
  if (!client) core::panic(std::string(what) + ": " + client.error().message);
  return std::move(*client);
}

}  // namespace

// Function-local statics: initialised exactly once, thread-safe.
const core::HttpClient& http_client_llm() {
  static const core::HttpClient client = build("llm client init", 120s);
  return client;
}

const core::HttpClient& http_client_cloud_api() {
  static const core::HttpClient client = build("cloud_api client init", 30s);
  return client;
}

const core::HttpClient& http_client_streaming_token() {
  static const core::HttpClient client = build("streaming_token client init", 10s);
  return client;
}

}  // namespace quelby::app
