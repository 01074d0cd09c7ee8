#pragma once
// The meeting commands as the front end reaches them: the meeting shell
// (simulated devices, roaming home with the meetings folder) with the asset
// scope managed and a bridge in front, and helpers that store meetings.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/asset_scope.h"
#include "meeting/record/meeting_history.h"
#include "meeting/record/meeting_paths.h"
#include "meeting/session/meeting_shell.h"
#include "support/bridge_client.h"
#include "support/test_support.h"

namespace quelby::meeting::test_commands {

// Parsed in the order the command wrote its keys.
using OJson = nlohmann::ordered_json;

class MeetingCommands : public test_session::MeetingShell {
protected:
  // `render`: a playback device; the other device options through `tweak`.
  void start_commands(bool render = true, std::function<void(host::AudioSystemOptions&)> tweak = {}) {
    extra_managed = [this](host::ShellBuilder& b) {
      b.manage(scope);
      if (more_state) more_state(b);
    };
    start_meeting_shell({}, render, std::move(tweak));
    bridge = std::make_unique<test::BridgeClient>(h());
  }
  void TearDown() override { bridge.reset(); }

  // The bridge's answer: {"ok": value} or {"error": text}.
  OJson call(const std::string& command, const OJson& args = OJson::object()) {
    return OJson::parse(bridge->invoke_text(command, args.dump()), nullptr, false);
  }
  OJson ok(const std::string& command, const OJson& args = OJson::object()) {
    OJson r = call(command, args);
    EXPECT_TRUE(r.is_object() && r.contains("ok")) << command << ": " << r.dump();
    return r.is_object() ? r.value("ok", OJson()) : OJson();
  }
  std::string error(const std::string& command, const OJson& args = OJson::object()) {
    OJson r = call(command, args);
    EXPECT_TRUE(r.is_object() && r.contains("error")) << command << ": " << r.dump();
    return r.is_object() && r["error"].is_string() ? r["error"].get<std::string>() : std::string();
  }

  std::filesystem::path meetings_root() const { return home.root() / "quelby" / "meetings"; }
  std::filesystem::path folder_of(const std::string& id) const { return meetings_root() / id; }

  // A stored meeting with these segments, started at `started_at`.
  Meeting store(std::vector<TranscriptSegment> segments = {}, std::string started_at = "2026-01-02T10:00:00Z") {
    Meeting m = meeting_history_new_record(MeetingMode::RecordProcessAfter, std::nullopt);
    m.status = MeetingStatus::Ready;
    m.started_at = std::move(started_at);
    m.segments = std::move(segments);
    EXPECT_TRUE(meetings().save(m));
    return m;
  }

  std::size_t count_of(std::string_view event) { return payloads(event).size(); }

  test::ScopedEnvVar no_config_override{"QUELBY_CONFIG_DIR", std::nullopt};
  std::shared_ptr<host::AssetScope> scope = std::make_shared<host::AssetScope>();
  std::unique_ptr<test::BridgeClient> bridge;
  // Further managed state for a test, set before start_commands.
  std::function<void(host::ShellBuilder&)> more_state;
};

inline TranscriptSegment cmd_seg(std::string speaker, std::string text, std::uint64_t start, std::uint64_t end,
                             std::string channel = "system") {
  TranscriptSegment s;
  s.speaker = std::move(speaker);
  s.text = std::move(text);
  s.start_ms = start;
  s.end_ms = end;
  s.channel = std::move(channel);
  return s;
}

}  // namespace quelby::meeting::test_commands
