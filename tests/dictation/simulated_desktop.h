#pragma once
// A simulated desktop whose sleeps cost no real time, with the input layer
// on it: the real clipboard-paste injector, the elevation check and the
// application classifier. Call `desktop->shutdown()` before it goes.
#include <memory>
#include <string>

#include "host/win32.h"
#include "input/app_classifier.h"
#include "input/foreground_elevation.h"
#include "input/input_state.h"
#include "input/text_injector.h"

namespace quelby::dictation::test_desktop {

namespace w = host::win32;

struct SimulatedDesktop {
  SimulatedDesktop() {
    input->desktop = desktop;
    input->elevation = std::make_shared<input::ForegroundElevation>(desktop);
    input->text_injector = std::make_shared<input::ClipboardPasteInjector>(desktop, input->held_trigger_vk, input->elevation);
    input->app_context = std::make_shared<input::AppContext>(desktop);
  }

  w::HWND open(std::string exe, std::string description, bool elevated = false) {
    return desktop->open_app(w::AppSpec{.image_path = "C:\\Program Files\\App\\" + exe,
                                        .file_description = std::move(description),
                                        .class_name = "Edit",
                                        .title = "window",
                                        .elevated = elevated});
  }

  std::shared_ptr<w::VirtualClock> clock = std::make_shared<w::VirtualClock>(w::VirtualClock::Mode::Auto);
  std::shared_ptr<w::Desktop> desktop = std::make_shared<w::Desktop>(w::DesktopOptions{.clock = clock});
  std::shared_ptr<input::InputState> input = std::make_shared<input::InputState>();
};

}  // namespace quelby::dictation::test_desktop
