#pragma once
// The fields of a meeting record that code outside the meeting store reads.
#include <optional>
#include <string>

namespace quelby::meeting {

struct Meeting {
  // The language chosen for this meeting; unset means the settings decide.
  std::optional<std::string> meeting_language;
};

}  // namespace quelby::meeting
