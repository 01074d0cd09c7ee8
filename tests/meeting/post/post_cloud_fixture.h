#pragma once
// The fake cloud service, a memory credential store behind the session
// secret cache holding the signed-in account's token, and the meeting
// uploads' endpoint pointing at the fake.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "account/cloud_api.h"
#include "account/cloud_secret.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_scribe_batch.h"
#include "host/keyring.h"
#include "meeting/post/cloud_upload.h"

namespace quelby::meeting::test_post {

inline constexpr const char* kCloudEmail = "ada@example.com";
inline constexpr const char* kCloudToken = "meeting-device-token";

struct CloudHome {
  CloudHome() {
    cloud.add_session(kCloudEmail, kCloudToken);
    EXPECT_TRUE(keyring->set(account::kCloudKeyringService, kCloudEmail, kCloudToken).has_value());
  }

  MeetingCloudEndpoint endpoint() const {
    MeetingCloudEndpoint e{*api, *secrets};
    e.track_timeout = track_timeout;
    e.multichannel_timeout = multichannel_timeout;
    e.max_reply_bytes = max_reply_bytes;
    return e;
  }

  // The part names of a recorded call, in order.
  template <class Call>
  static std::vector<std::string> part_names(const Call& call) {
    std::vector<std::string> out;
    for (const auto& p : call.parts) out.push_back(p.name);
    return out;
  }

  test::FakeCloud cloud;
  test::FakeScribeBatch scribe{cloud};
  std::shared_ptr<host::MemoryKeyring> keyring = std::make_shared<host::MemoryKeyring>();
  std::shared_ptr<account::CloudSecretStore> secrets = std::make_shared<account::CloudSecretStore>(keyring);
  std::shared_ptr<account::CloudApi> api =
      std::make_shared<account::CloudApi>(account::CloudApi{core::HttpClient::create().value(), cloud.base_url()});
  std::chrono::milliseconds track_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds multichannel_timeout{std::chrono::seconds(20)};
  std::size_t max_reply_bytes = std::size_t{32} << 20;
};

}  // namespace quelby::meeting::test_post
