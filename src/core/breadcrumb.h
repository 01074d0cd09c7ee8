#pragma once
// A note for the crash reporter about something that went wrong or mattered,
// sent with the next crash report. The reporter sits above most of the code
// that leaves notes, so that code takes a sink which start-up connects; an
// unset sink drops them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quelby::core {

// null, a boolean, a number or a text.
using BreadcrumbValue = std::variant<std::nullptr_t, bool, double, std::string>;

struct Breadcrumb {
  std::string type = "default";
  std::string category;
  std::string level;  // "info", "warning" or "error"
  std::string message;
  std::vector<std::pair<std::string, BreadcrumbValue>> data;  // in order
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
};

using BreadcrumbSink = std::function<void(Breadcrumb)>;

}  // namespace quelby::core
