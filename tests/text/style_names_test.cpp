#include "text/style_names.h"

#include <gtest/gtest.h>

#include <string>

namespace quelby::text {
namespace {

TEST(StyleNames, OnlyTheShippedNamesByteForByte) {
  struct Case {
    std::string name;
    bool builtin;
  };
  const Case cases[] = {
      {"smart", true},      {"casual", true},     {"literal", true}, {"assistant", true}, {"technical", true},
      {"professional", true}, {"Smart", false},   {" smart", false}, {"smart ", false},   {"custom", false},
      {"", false},          {"PROFESSIONAL", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_builtin_style_name(c.name), c.builtin) << "'" << c.name << "'";
}

}  // namespace
}  // namespace quelby::text
