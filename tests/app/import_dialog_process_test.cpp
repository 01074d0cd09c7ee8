// The real program with its open dialog answered the way a person on this
// machine answers it (the file QUELBY_SIM_DIALOG names), and the import's
// byte reading of what the dialog answered, through the bridge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/base64.h"
#include "fakes/raw_http.h"
#include "quelby_instance.h"
#include "support/test_support.h"

namespace quelby::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class ImportDialogProcess : public ::testing::Test {
protected:
  void SetUp() override {
    answer_file = tmp / "dialog-answer";
    q = start_quelby(tmp.path(), {{"QUELBY_SIM_DIALOG", answer_file.string()}});
    ASSERT_NE(q.bridge.port, 0);
  }
  void TearDown() override { (void)q.stop(); }

  json invoke(const std::string& command, const json& args = json::object()) {
    const std::string headers = "Authorization: Bearer " + q.bridge.token + "\r\nOrigin: " + q.bridge.origin() +
                                "\r\nX-Quelby-Window: main\r\nContent-Type: application/json\r\n";
    auto r = raw_request(q.bridge.port, "POST", "/invoke/" + command, args.dump(), headers, std::chrono::seconds(60));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message);
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // The person picks `path` in the next open dialog.
  json pick(const fs::path& path) {
    write_file(answer_file, path.string() + "\n");
    return invoke("dialog:open", {{"multiple", false}});
  }
  json read_bytes(const fs::path& path) { return invoke("read_import_bytes", {{"path", path.string()}}); }

  TempDir tmp;
  fs::path answer_file;
  QuelbyInstance q;
};

TEST_F(ImportDialogProcess, WhatTheDialogAnsweredIsReadWithItsNameAndExtension) {
  // Without an answer the dialog is cancelled, and nothing can be read.
  EXPECT_EQ(invoke("dialog:open"), json({{"ok", nullptr}}));
  const fs::path report = tmp / "Report.PDF";
  const std::string bytes = std::string("%PDF-1.4\n\x00\xff\x10 tail", 18);
  write_file(report, bytes);
  EXPECT_EQ(read_bytes(report), json({{"error", "Couldn't open the selected file: " + report.string()}}));

  EXPECT_EQ(pick(report), json({{"ok", report.string()}}));
  const json got = read_bytes(report);
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  EXPECT_EQ(got["ok"]["base64"], core::base64_encode(bytes));
  EXPECT_EQ(got["ok"]["filename"], "Report.PDF");
  EXPECT_EQ(got["ok"]["ext"], "pdf");

  // A picked folder passes the open check and fails the read.
  const fs::path folder = tmp / "picked folder";
  fs::create_directories(folder);
  ASSERT_TRUE(pick(folder).contains("ok"));
  EXPECT_EQ(read_bytes(folder), json({{"error", "Couldn't read the selected file."}}));
  // A picked path that is gone by the time it is read.
  const fs::path gone = tmp / "gone.md";
  ASSERT_TRUE(pick(gone).contains("ok"));
  EXPECT_EQ(read_bytes(gone), json({{"error", "Couldn't open the selected file: " + gone.string()}}));
}

TEST_F(ImportDialogProcess, TenMegabytesAreReadOneByteMoreIsRefused) {
  const std::size_t limit = 10 * 1024 * 1024;
  const fs::path exact = tmp / "archive.tar.GZ";
  const fs::path over = tmp / "big.bin";
  {
    std::ofstream(exact, std::ios::binary) << std::string(limit, 'a');
    std::ofstream(over, std::ios::binary) << std::string(limit + 1, 'b');
  }
  ASSERT_TRUE(pick(exact).contains("ok"));
  const json got = read_bytes(exact);
  ASSERT_TRUE(got.contains("ok")) << got.dump().substr(0, 200);
  EXPECT_EQ(got["ok"]["base64"].get<std::string>().size(), (limit + 2) / 3 * 4);
  EXPECT_EQ(got["ok"]["ext"], "gz");
  ASSERT_TRUE(pick(over).contains("ok"));
  EXPECT_EQ(read_bytes(over), json({{"error", "That file is too large to import (the limit is 10 MB)."}}));
}

}  // namespace
}  // namespace quelby::test
