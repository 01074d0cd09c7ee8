// Choosing the capture device from the configured name, and listing names.
#include <gtest/gtest.h>

#include "audio/devices.h"
#include "support/log_capture.h"

namespace quelby::audio {
namespace {

// The id is kept apart from the name, so a test can tell which device was picked even when two
// share a name.
host::AudioDevice devices_mic(std::string id, std::string name, bool is_default = false) {
  host::AudioDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.is_default = is_default;
  d.config = {1, 48000, host::SampleFormat::F32};
  return d;
}

host::AudioSystemOptions devices_options(std::vector<host::AudioDevice> list) {
  host::AudioSystemOptions o;
  o.capture_devices = std::move(list);
  return o;
}

TEST(SelectInputDevice, DefaultSpellingsPickTheSystemDefault) {
  // The default is second in the list, so code that simply took the first device would fail here.
  host::AudioSystem system(devices_options({devices_mic("a", "Desk"), devices_mic("b", "Headset", true)}));
  // No name at all, an empty or blank one, and "default" in any case with spaces around it all
  // mean the same choice.
  for (std::optional<std::string_view> w : {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
                                            std::optional<std::string_view>{"   "}, std::optional<std::string_view>{"default"},
                                            std::optional<std::string_view>{"Default"},
                                            std::optional<std::string_view>{"  DEFAULT  "}}) {
    // A fresh capture for each spelling, so the count of one belongs to this call alone.
    test::LogCapture logs;
    auto d = select_input_device(system, w);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id(), "b");
    EXPECT_EQ(logs.count("[Quelby] Using system default microphone"), 1u);
  }
}

TEST(SelectInputDevice, ConfiguredNamesMatchAsciiCaseOnly) {
  host::AudioSystem system(devices_options({devices_mic("a", "headset (usb)"), devices_mic("b", "hÉadset"),
                                            devices_mic("c", "Other", true)}));
  {
    test::LogCapture logs;
    auto d = select_input_device(system, "Headset (USB)");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id(), "a");
    // The device's own name is logged, not the configured text.
    EXPECT_EQ(logs.count("[Quelby] Using configured microphone 'headset (usb)'"), 1u);
  }
  {
    test::LogCapture logs;
    // Only ASCII letters are folded. The bytes of é and É differ in UTF-8 and are compared as they
    // are, so this does not match device b and the default c is used.
    auto d = select_input_device(system, "Héadset");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id(), "c");
    EXPECT_EQ(logs.count("[Quelby] Configured microphone 'Héadset' not found, falling back to system default"), 1u);
  }
}

// There are two routes to a device: an exact comparison with the default's name, and a search
// through the list of all devices. The planted enumeration error shows which one was taken.
TEST(SelectInputDevice, ExactDefaultNameSkipsEnumeration) {
  host::AudioSystem system(devices_options({devices_mic("a", "Desk Mic", true)}));
  // Enumeration would fail: the fast path never asks for it.
  system.set_enumeration_error("enumeration refused");
  test::LogCapture logs;
  auto d = select_input_device(system, "Desk Mic");
  ASSERT_TRUE(d);
  EXPECT_EQ(logs.count("[Quelby] Using configured microphone 'Desk Mic' (system default fast path)"), 1u);
  // Another case of the same name is no fast-path match.
  EXPECT_EQ(select_input_device(system, "desk mic").error().message, "Failed to enumerate input devices");
}

TEST(SelectInputDevice, FallbacksAndDuplicates) {
  {
    host::AudioSystem system(devices_options({devices_mic("a", "Twin"), devices_mic("b", "Twin", true)}));
    // The default device answers the fast path first, even for a duplicated name.
    EXPECT_EQ(select_input_device(system, "Twin")->id(), "b");
    // Differing in case, this misses the fast path. The search then takes the first match in list
    // order, which is a and not the default.
    EXPECT_EQ(select_input_device(system, "TWIN")->id(), "a");
  }
  {
    // No device is marked as default here, so both an unknown name and no name end at the first
    // device in the list.
    host::AudioSystem system(devices_options({devices_mic("a", "First"), devices_mic("b", "Second")}));
    EXPECT_EQ(select_input_device(system, "Desk Mic")->id(), "a");
    EXPECT_EQ(select_input_device(system, std::nullopt)->id(), "a");
  }
  {
    auto nameless = devices_mic("a", "x");
    nameless.faults.name_unreadable = true;
    host::AudioSystem system(devices_options({nameless, devices_mic("b", "<unknown>")}));
    // An unreadable name reads as "<unknown>" for matching.
    EXPECT_EQ(select_input_device(system, "<UNKNOWN>")->id(), "a");
    // Both devices read as "<unknown>", yet the name is listed once.
    EXPECT_EQ(list_input_device_names(system), (std::vector<std::string>{"<unknown>"}));
  }
}

TEST(SelectInputDevice, NoDevicesAndFailedEnumeration) {
  host::AudioSystem none(devices_options({}));
  EXPECT_EQ(select_input_device(none, std::nullopt).error().message, "No input device found");
  EXPECT_EQ(select_input_device(none, "Desk Mic").error().message, "No input device found");
  // Listing reports no devices as an empty list, where selecting makes it an error.
  EXPECT_TRUE(list_input_device_names(none).empty());

  // The device is not the default, so the name cannot be settled by the fast path and the list is
  // needed. A list that cannot be read is an error and does not fall back to the default, while
  // listing names just comes back empty.
  host::AudioSystem broken(devices_options({devices_mic("a", "Desk")}));
  broken.set_enumeration_error("enumeration refused");
  EXPECT_EQ(select_input_device(broken, "Desk").error().message, "Failed to enumerate input devices");
  EXPECT_TRUE(list_input_device_names(broken).empty());
}

TEST(SelectInputDevice, DefaultThatChangesBetweenCallsIsReadEachTime) {
  host::AudioSystem system(devices_options({devices_mic("a", "A", true), devices_mic("b", "B")}));
  EXPECT_EQ(select_input_device(system, std::nullopt)->id(), "a");
  // The second call has to ask the system again; a remembered default would still give a.
  system.set_default_capture_device("b");
  EXPECT_EQ(select_input_device(system, std::nullopt)->id(), "b");
  // With the default taken away, the first listed device answers even for the word "default".
  system.set_default_capture_device(std::nullopt);
  EXPECT_EQ(select_input_device(system, "default")->id(), "a");
}

}  // namespace
}  // namespace quelby::audio
