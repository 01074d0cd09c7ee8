/*
 * Pins down how raw device names become the entries of a device picker. device_label and
 * device_is_loopback each work on the name alone; device_entries uses them to build and sort the
 * list around an optional default, and device_entries_json writes that list as text.
 */
#include "audio/device_list.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quelby::audio {
namespace {

TEST(DeviceList, LabelsAndLoopbackMarks) {
  struct Case {
    const char* name;
    const char* label;
    bool loopback;
  };
  // The ALSA prefix and a known profile ending are cut, then dashes and underscores become spaces.
  // With ".monitor" behind it the profile is no longer at the end, so it stays. The loopback words
  // match in any case, but "Monitors" is not one of them.
  const Case cases[] = {
      {"Microphone (USB-Audio)", "Microphone (USB Audio)", false},
      {"Headset_Mic_2", "Headset Mic 2", false},
      {"alsa_input.pci-0000_00_1f.3.analog-stereo", "pci 0000 00 1f.3", false},
      {"alsa_output.usb-Focusrite.pro-output-0", "usb Focusrite", false},
      {"alsa_input.usb-Blue.mono-fallback", "usb Blue", false},
      {"alsa_input.usb-Blue.Stereo", "usb Blue.Stereo", false},  // the cut is case-sensitive
      {"alsa_output.pci.analog-stereo.monitor", "pci.analog stereo.monitor", true},
      {"Monitor of Built-in Audio", "Monitor of Built in Audio", true},
      {"Speakers_MONITOR", "Speakers MONITOR", true},
      {"auto_null", "auto null", true},
      {"Stereo Mix (Loopback)", "Stereo Mix (Loopback)", true},
      {"Monitors and mics", "Monitors and mics", false},
      {"v1.2", "v1.2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_label(c.name), c.label) << c.name;
    EXPECT_EQ(device_is_loopback(c.name), c.loopback) << c.name;
  }
}

TEST(DeviceList, PickerOrder) {
  const std::string def = "c";
  auto ids = [](const std::vector<DeviceEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
  };
  // The default comes first although its label sorts last.
  EXPECT_EQ(ids(device_entries({"b", "A", "c"}, &def)), (std::vector<std::string>{"c", "A", "b"}));
  // No default: non-loopback first, then by label; a prefix first; equal
  // labels keep their order.
  EXPECT_EQ(ids(device_entries({"Monitor of X", "mic-2", "Mic_2", "Mic", "Loopback"}, nullptr)),
            (std::vector<std::string>{"Mic", "mic-2", "Mic_2", "Loopback", "Monitor of X"}));
  // The default is known by its exact name only.
  const std::string upper = "C";
  for (const auto& e : device_entries({"b", "c"}, &upper)) EXPECT_FALSE(e.is_default);
}

TEST(DeviceList, JsonKeepsTheKeyOrder) {
  const std::string def = "Mic";
  auto json = device_entries_json(device_entries({"Mic"}, &def));
  ASSERT_TRUE(json);
  // The text itself is compared because a plain nlohmann::json object sorts its keys and would
  // hide a change of order.
  EXPECT_EQ(*json, R"([{"id":"Mic","label":"Mic","is_default":true,"is_loopback":false}])");
  EXPECT_EQ(*device_entries_json({}), "[]");
}

}  // namespace
}  // namespace quelby::audio
