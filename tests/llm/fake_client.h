#pragma once
// A language-model client with every provider address on one fake server.
#include <gtest/gtest.h>

#include "fakes/llm_fake.h"
#include "llm/llm_client.h"

namespace quelby::llm::testing {

inline LlmClient fake_client(const test::FakeLlmServer& fake) {
  auto http = core::HttpClient::create();
  EXPECT_TRUE(http);
  return LlmClient{*http, ProviderEndpoints::all_at(fake.base_url())};
}

}  // namespace quelby::llm::testing
