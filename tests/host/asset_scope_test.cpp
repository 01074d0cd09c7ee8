// The asset-protocol scope: which files a grant lets the front end load.
#include "host/asset_scope.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace quelby::host {
namespace {

namespace fs = std::filesystem;

// Builds one folder granted without its subfolders and one granted as a tree, then checks paths
// inside and outside both. Nothing is allowed before the first grant.
TEST(AssetScope, AFolderGrantCoversItsOwnFilesOnlyAndATreeGrantAllBelow) {
  test::TempDir tmp;
  fs::create_directories(tmp / "meeting" / "sub");
  fs::create_directories(tmp / "tree" / "a" / "b");
  for (const auto* f : {"meeting/a.wav", "meeting/sub/b.wav", "tree/a/b/c.wav", "other.wav"}) test::write_file(tmp / f, "x");
  // The link lies in the granted folder while its target does not, so a check of the path's text
  // alone would let it through.
  fs::create_symlink(tmp / "other.wav", tmp / "meeting" / "link.wav");
  AssetScope scope;
  EXPECT_FALSE(scope.allows(tmp / "meeting" / "a.wav"));
  ASSERT_TRUE(scope.allow_directory(tmp / "meeting", false));
  ASSERT_TRUE(scope.allow_directory(tmp / "tree", true));
  // Granting the same folder again adds nothing: three calls leave two grants.
  ASSERT_TRUE(scope.allow_directory(tmp / "meeting", false));
  EXPECT_EQ(scope.grants().size(), 2u);
  struct Case {
    const char* file;
    bool allowed;
  };
  // "meeting/sub/../a.wav" passes because it leads to a file directly in the folder. A missing
  // file and the folder itself are refused.
  for (const auto& c : std::initializer_list<Case>{{"meeting/a.wav", true},
                                                   {"meeting/sub/b.wav", false},
                                                   {"meeting/sub/../a.wav", true},
                                                   {"meeting/link.wav", false},  // leads outside
                                                   {"meeting/missing.wav", false},
                                                   {"meeting", false},
                                                   {"tree/a/b/c.wav", true},
                                                   {"other.wav", false}}) {
    EXPECT_EQ(scope.allows(tmp / c.file), c.allowed) << c.file;
  }
  EXPECT_FALSE(scope.allow_directory(tmp / "nope", false));
  // The refusal applies even to a folder that already has a grant.
  scope.set_refusal("denied by policy");
  auto refused = scope.allow_directory(tmp / "tree", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "denied by policy");
}

}  // namespace
}  // namespace quelby::host
