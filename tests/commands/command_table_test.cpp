#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace quelby::commands {
namespace {

// The lookup compares a name with every command of the same length, so its
// cost rests on no length holding many names.
TEST(CommandTable, NoLengthHoldsMoreNamesThanTheLookupIsBuiltToScan) {
  std::map<std::size_t, int> lengths;
  for (const auto& row : command_rows()) ++lengths[row.name.size()];
  for (const auto& [n, count] : lengths) {
    EXPECT_LE(count, 28) << count << " names of " << n
                         << " bytes: a lookup scans every one of them, and is built for at most 28";
  }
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

// Every name changed in one byte, cut by one or grown by one at either end is
// not found, unless the result is itself a command found at its own row.
TEST(CommandTable, NamesOneByteOffAreNotFound) {
  const auto rows = command_rows();
  std::map<std::string, std::uint16_t, std::less<>> index_of;
  for (std::uint16_t i = 0; i < rows.size(); ++i) index_of.emplace(rows[i].name, i);
  auto expect_miss = [&](const std::string& probe, std::string_view from) {
    const auto found = command_index(probe);
    if (auto it = index_of.find(probe); it != index_of.end()) {
      EXPECT_EQ(found, it->second) << "[" << probe << "] from " << from;
    } else {
      EXPECT_FALSE(found.has_value()) << "[" << probe << "] from " << from << " found row " << found.value_or(0);
    }
  };
  for (const auto& row : rows) {
    const std::string name(row.name);
    for (std::size_t at = 0; at < name.size(); ++at) {
      for (const char other : {static_cast<char>(name[at] ^ 0x20), static_cast<char>(name[at] + 1), '\0',
                               static_cast<char>(0xff)}) {
        std::string probe = name;
        probe[at] = other;
        expect_miss(probe, name);
      }
    }
    expect_miss(name.substr(1), name);
    expect_miss(name.substr(0, name.size() - 1), name);
    expect_miss("_" + name, name);
    expect_miss(name + "_", name);
  }
}

TEST(CommandTable, RowsThatTellTheirModeAndArm) {
  struct Case {
    std::string_view name;
    Mode mode;
    ArmKind arm;
    Subsystem subsystem;
  } cases[] = {
      {"test_microphone", Mode::Inline, ArmKind::Own, Subsystem::Audio},
      {"start_microphone_test", Mode::Thread, ArmKind::Own, Subsystem::Audio},
      {"start_onboarding_test_recording", Mode::Thread, ArmKind::Dispatcher, Subsystem::Audio},
      {"download_cuda_whisper_binary", Mode::Thread, ArmKind::Dispatcher, Subsystem::LocalStt},
      {"persist_onboarding_progress", Mode::Async, ArmKind::Own, Subsystem::Shell},
      {"notes_agent_chat", Mode::Async, ArmKind::Own, Subsystem::NotesCommands},
      {"delete_note", Mode::InlineFollowUp, ArmKind::Own, Subsystem::NotesCommands},
      {"cloud_begin_loopback_signin", Mode::InlineFollowUp, ArmKind::Own, Subsystem::Account},
      {"get_card", Mode::Inline, ArmKind::Dispatcher, Subsystem::Boards},
      {"set_dictionary_auto_sync_enabled", Mode::Inline, ArmKind::Dispatcher, Subsystem::Settings},
      {"is_internal_overlay_layout", Mode::Inline, ArmKind::Shared, Subsystem::Shell},
      {"calendar_export_status", Mode::Inline, ArmKind::Own, Subsystem::Dispatch},
      {"submit_feedback", Mode::Inline, ArmKind::Own, Subsystem::Telemetry},
      {"meeting_ask_ai", Mode::Thread, ArmKind::Own, Subsystem::MeetingAi},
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
}

// A row marked as sharing its arm meets another row in its slot; every other
// row has a slot of its own, so registering one arm never fills another name.
TEST(CommandTable, OnlySharedRowsShareASlot) {
  const auto rows = command_rows();
  std::map<std::uint16_t, std::vector<std::string_view>> by_slot;
  for (std::uint16_t i = 0; i < rows.size(); ++i) {
    const auto slot = arm_slot(i);
    ASSERT_LT(slot, rows.size()) << rows[i].name;
    by_slot[slot].push_back(rows[i].name);
  }
  for (std::uint16_t i = 0; i < rows.size(); ++i) {
    const auto& sharing = by_slot[arm_slot(i)];
    if (rows[i].arm == ArmKind::Shared) {
      EXPECT_GE(sharing.size(), 2u) << rows[i].name << " is marked shared but has its slot alone";
    } else {
      EXPECT_EQ(sharing.size(), 1u) << rows[i].name << " shares its slot with " << sharing.front();
    }
  }
}

}  // namespace
}  // namespace quelby::commands
