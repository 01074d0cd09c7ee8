#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace quelby::commands {
namespace {

TEST(CommandTable, HoldsTheCommandsInTheirModesAndArms) {
  std::map<Mode, int> modes;
  std::map<ArmKind, int> arms;
  std::map<std::size_t, int> lengths;
  for (const auto& row : command_rows()) {
    ++modes[row.mode];
    ++arms[row.arm];
    ++lengths[row.name.size()];
  }
  EXPECT_EQ(command_rows().size(), 318u);
  EXPECT_EQ(modes[Mode::Inline], 279);
  EXPECT_EQ(modes[Mode::Async], 16);
  EXPECT_EQ(modes[Mode::Thread], 16);
  EXPECT_EQ(modes[Mode::InlineFollowUp], 7);
  EXPECT_EQ(arms[ArmKind::Own] + arms[ArmKind::Shared], 308);
  EXPECT_EQ(arms[ArmKind::Dispatcher], 10);
  EXPECT_EQ(arms[ArmKind::Shared], 2);
  std::set<std::size_t> expected_lengths;
  for (std::size_t n = 8; n <= 32; ++n) expected_lengths.insert(n);
  expected_lengths.insert(35);
  expected_lengths.insert(38);
  std::set<std::size_t> got_lengths;
  for (const auto& [n, count] : lengths) {
    got_lengths.insert(n);
    EXPECT_LE(count, 28) << "length " << n;
  }
  EXPECT_EQ(got_lengths, expected_lengths);
}

TEST(CommandTable, EveryNameIsUniqueAndFindsItsOwnRow) {
  std::set<std::string_view> seen;
  const auto rows = command_rows();
  for (std::uint16_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(seen.insert(rows[i].name).second) << "repeated: " << rows[i].name;
    auto found = command_index(rows[i].name);
    ASSERT_TRUE(found.has_value()) << rows[i].name;
    EXPECT_EQ(*found, i) << rows[i].name;
    // A copy in another buffer: matching reads the bytes, not the address.
    const std::string copy(rows[i].name);
    EXPECT_EQ(command_index(copy), i);
  }
}

TEST(CommandTable, RowsThatTellTheirModeAndArm) {
  struct Case {
    std::string_view name;
    Mode mode;
    ArmKind arm;
    int subsystem;
  } cases[] = {
      {"test_microphone", Mode::Inline, ArmKind::Own, 4},
      {"start_microphone_test", Mode::Thread, ArmKind::Own, 4},
      {"start_onboarding_test_recording", Mode::Thread, ArmKind::Dispatcher, 4},
      {"download_cuda_whisper_binary", Mode::Thread, ArmKind::Dispatcher, 5},
      {"persist_onboarding_progress", Mode::Async, ArmKind::Own, 1},
      {"notes_agent_chat", Mode::Async, ArmKind::Own, 23},
      {"delete_note", Mode::InlineFollowUp, ArmKind::Own, 23},
      {"cloud_begin_loopback_signin", Mode::InlineFollowUp, ArmKind::Own, 11},
      {"get_card", Mode::Inline, ArmKind::Dispatcher, 19},
      {"set_dictionary_auto_sync_enabled", Mode::Inline, ArmKind::Dispatcher, 2},
      {"is_internal_overlay_layout", Mode::Inline, ArmKind::Shared, 1},
      {"calendar_export_status", Mode::Inline, ArmKind::Own, 10},
  };
  for (const auto& c : cases) {
    auto i = command_index(c.name);
    ASSERT_TRUE(i.has_value()) << c.name;
    const auto& row = command_rows()[*i];
    EXPECT_EQ(row.mode, c.mode) << c.name;
    EXPECT_EQ(row.arm, c.arm) << c.name;
    EXPECT_EQ(row.subsystem, c.subsystem) << c.name;
  }
}

TEST(CommandTable, NearMissesAreNotCommands) {
  const std::string_view misses[] = {
      "",
      "get_car",                                   // 7 bytes: a prefix of get_card
      "is_first",                                  // 8 bytes, no such name
      "Get_card",                                  // case
      "get_card ",                                 // trailing space
      " get_card",                                 // leading space
      "get_cars",                                  // last byte
      std::string_view("get_card\0", 9),           // trailing NUL
      "meeting_create_board_from_action_items_x",  // 40 bytes
      "meeting_create_board_from_action_itemsx",   // 39 bytes with a command as prefix
      "xmeeting_create_board_from_action_items",   // 39 bytes with a command as suffix
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",         // 33
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",        // 34
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",      // 36
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",     // 37
      "get_meeting_suggestion_snapshoT",           // differs only in the tail word
      "get_meeting_Suggestion_snapshot",           // differs only in the middle
      "get_notes_sync_statu",                      // prefix of another length
  };
  for (auto name : misses) EXPECT_FALSE(command_index(name).has_value()) << "[" << name << "]";
  EXPECT_TRUE(command_index("get_card").has_value());
}

TEST(CommandTable, TheTwoNamesOfTheSharedArmMeetInOneSlot) {
  const auto a = *command_index("is_dev_channel");
  const auto b = *command_index("is_internal_overlay_layout");
  EXPECT_NE(a, b);
  EXPECT_EQ(arm_slot(a), arm_slot(b));
  std::set<std::uint16_t> slots;
  for (std::uint16_t i = 0; i < command_rows().size(); ++i) slots.insert(arm_slot(i));
  EXPECT_EQ(slots.size(), 317u);
}

}  // namespace
}  // namespace quelby::commands
