// What a test or a benchmark gives the program it starts: the one helper
// must name every outside service the program can be pointed at, or a run
// would reach the real host.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/regex.h"
#include "support/program_env.h"
#include "test_paths.h"

namespace quelby::test {
namespace {

// The QUELBY_ variables named in the program's sources.
std::set<std::string> variables_in_sources() {
  namespace fs = std::filesystem;
  std::set<std::string> names;
  auto re = core::Regex::compile(R"re("(QUELBY_[A-Z0-9_]+)")re");
  EXPECT_TRUE(re.has_value());
  if (!re) return names;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(QUELBY_SOURCE_DIR) / "src")) {
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    auto found = re->find_all(body);
    EXPECT_TRUE(found.has_value()) << entry.path();
    if (!found) continue;
    for (const auto& m : *found) names.insert(std::string(m.text(body, 1)));
  }
  return names;
}

TEST(ProgramEnv, EveryServiceAddressTheProgramReadsIsPointedAtLoopback) {
  const auto names = variables_in_sources();
  ASSERT_FALSE(names.empty());
  const auto listed = outside_service_variables();
  for (const auto& name : names) {
    const bool service = name.ends_with("_URL") || name.ends_with("_BASE");
    if (!service) continue;
    EXPECT_TRUE(std::find(listed.begin(), listed.end(), name) != listed.end())
        << name << " names an outside service but private_program_env leaves it at its real default";
  }
  for (auto name : listed) {
    EXPECT_TRUE(names.contains(std::string(name))) << name << " is no longer read by the program";
  }
}

}  // namespace
}  // namespace quelby::test
