#include "app/command_registry.h"

#include <gtest/gtest.h>

#include <iostream>

#include "commands/command_table.h"

namespace quelby::app {
namespace {

TEST(CommandRegistry, EveryArmIsAKnownCommandAndTheUnarmedAreListed) {
  commands::ArmRegistry registry;
  register_all_commands(registry);
  const auto armed = registry.armed();
  for (auto name : armed) EXPECT_TRUE(commands::command_index(name).has_value()) << name;
  EXPECT_TRUE(registry.has_arm("is_dev_channel"));
  EXPECT_TRUE(registry.has_arm("is_internal_overlay_layout"));
  EXPECT_EQ(armed.size() + registry.unarmed().size(), commands::kCommandCount);
  // A thread-started command refuses a plain arm: one registered the wrong
  // way would be missing here.
  for (const auto& row : commands::command_rows()) {
    if (row.mode == commands::Mode::Thread) {
      EXPECT_TRUE(registry.has_arm(row.name)) << row.name;
    }
  }

  // A report of what later work still has to arm; never a gate.
  const auto unarmed = registry.unarmed();
  std::cout << "[report] " << unarmed.size() << " of " << commands::kCommandCount
            << " commands have no arm in this build:";
  for (auto name : unarmed) std::cout << ' ' << name;
  std::cout << '\n';
}

}  // namespace
}  // namespace quelby::app
