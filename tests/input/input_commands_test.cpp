// The hotkey backend's commands through the dispatcher on a running shell.
#include "input/input_commands.h"

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "host/win32.h"
#include "input/hotkey_backend.h"
#include "input/input_fixture.h"
#include "input/input_state.h"
#include "support/recording_shell.h"

namespace quelby::input {
namespace {

// Runs the real hotkey backend on a simulated desktop and reaches it as the page does, by command
// name and JSON arguments through the shell. SetUp has an order to keep: the input state gets its
// desktop and backend first, the arms are registered and then moved into the dispatcher, and the
// shell starts last because its builder takes the dispatcher's handler.
class InputCommandsTest : public test::RecordingShell {
protected:
  void SetUp() override {
    input->desktop = desktop;
    input->hotkey_backend = backend;
    commands::ArmRegistry arms;
    register_input_commands(arms);
    dispatcher = commands::Dispatcher::create(std::move(arms), {});
    start([&](host::ShellBuilder& b) {
      b.manage(input);
      b.invoke_handler(dispatcher->handler());
    });
  }
  void TearDown() override { backend->shutdown(); }
  core::Result<std::string> invoke(std::string_view command, std::string_view args = "{}") {
    return h().invoke(command, args, "main");
  }

  std::shared_ptr<host::win32::Desktop> desktop = std::make_shared<host::win32::Desktop>();
  std::shared_ptr<HotkeyBackend> backend = std::make_shared<HotkeyBackend>(desktop, nullptr);
  std::shared_ptr<InputState> input = std::make_shared<InputState>();
  std::shared_ptr<commands::Dispatcher> dispatcher;
  test_input::EventLog log;
};

TEST_F(InputCommandsTest, TheCaptureCommandsArmAndDisarmTheMouseHook) {
  EXPECT_EQ(invoke("check_hotkey_permission"), "true");
  // Arming capture has no effect on a hook that was never configured, so this comes before
  // start_mouse_button_capture; without it the capture_armed check would fail.
  backend->mouse_hook_configure({{"Mouse4", HotkeySlot::Dictation}}, std::make_shared<test_input::RecordingMouse>(log));
  EXPECT_EQ(invoke("start_mouse_button_capture"), "null");
  EXPECT_TRUE(backend->mouse_hook().capture_armed());
  EXPECT_EQ(invoke("cancel_mouse_button_capture"), "null");
  EXPECT_FALSE(backend->mouse_hook().capture_armed());
  EXPECT_EQ(invoke("set_hotkey_capture", R"({"active":true})"), "null");
  // With the default arguments "{}" the "active" field is absent, and the command has to report an
  // error instead of assuming a value.
  EXPECT_FALSE(invoke("set_hotkey_capture"));
}

}  // namespace
}  // namespace quelby::input
