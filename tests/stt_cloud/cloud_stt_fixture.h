#pragma once
// A fake cloud service, a memory credential store behind the session-secret
// cache, and the endpoint pointing at the fake.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "audio/wav.h"
#include "fakes/fake_cloud.h"
#include "host/keyring.h"
#include "stt_cloud/cloud_stt.h"

namespace quelby::stt_cloud::testing {

inline constexpr const char* kEmail = "ada@example.com";
inline constexpr const char* kToken = "device-token-1";

// Half a second of a quiet tone, as the recorder would hand it over.
inline std::vector<std::uint8_t> short_wav() {
  std::vector<float> samples(8000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 40 < 20) ? 0.1f : -0.1f;
  return audio::encode_wav_16k_mono(samples).value();
}

class CloudSttFixture : public ::testing::Test {
protected:
  CloudSttFixture() {
    cloud.add_session(kEmail, kToken);
    EXPECT_TRUE(keyring->set(account::kCloudKeyringService, kEmail, kToken).has_value());
  }

  CloudSttEndpoint endpoint(std::chrono::milliseconds timeout = kCloudSttTimeout) {
    return CloudSttEndpoint{*api, *secrets, timeout};
  }

  test::FakeCloud cloud;
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<account::CloudSecretStore> secrets = std::make_shared<account::CloudSecretStore>(keyring);
  std::shared_ptr<account::CloudApi> api =
      std::make_shared<account::CloudApi>(account::CloudApi{core::HttpClient::create().value(), cloud.base_url()});
  std::vector<std::uint8_t> wav = short_wav();
};

}  // namespace quelby::stt_cloud::testing
