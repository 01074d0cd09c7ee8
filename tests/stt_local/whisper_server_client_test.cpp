/*
 * Checks the client side of a local whisper-server: posting a WAV file and reading its reply,
 * turning the server's stderr log into a short tail, probing ports, and copying an unpacked folder
 * into one flat directory. The post cases share one running server whose behaviour is switched
 * through the test home's configuration between requests. The other tests work on temporary
 * folders and loopback sockets. Failures are compared by exact message, so the wording of each
 * error is part of what is pinned down here.
 */
#include "stt_local/whisper_server_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cuda_server_support.h"
#include "stt_local/cuda_server.h"
#include "support/store_reports.h"

namespace quelby::stt_local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WhisperServerPost, RepliesAndFailures) {
  test::CudaServerHome home;
  auto server = cuda_server_ensure_running(home.state(), home.with_model().whisper_model);
  ASSERT_NE(server, nullptr);
  auto wav = write_server_temp_wav(std::vector<float>(1600, 0.1f));
  ASSERT_TRUE(wav.has_value());
  // An empty `text` is still a success: a reply that parses but lacks a string under "text" gives
  // "". Only nullopt marks a case that must fail, and then `error` is compared.
  const struct {
    std::string conf;
    std::optional<std::string> text;
    std::string error;
  } cases[] = {
      {"inference=verbose\nbody={\"text\":\"  the words \\n\"}\n", "the words", ""},
      {"inference=verbose\nbody={\"words\":1}\n", "", ""},
      {"inference=verbose\nbody={\"text\":5}\n", "", ""},
      {"inference=verbose\nbody=[\"text\"]\n", "", ""},
      {"inference=status\nstatus=503\n", std::nullopt, "whisper-server returned HTTP 503 Service Unavailable"},
      {"inference=malformed\n", std::nullopt, "Failed to parse whisper-server JSON response"},
      // Nested past any answer's depth: unreadable, not read around.
      {"inference=verbose\nbody={\"text\":\"words\",\"more\":" + test::nested_arrays(test::kCrashDepth) + "}\n",
       std::nullopt, "Failed to parse whisper-server JSON response"},
      {"inference=stall\n", std::nullopt, "HTTP POST to whisper-server failed"},
  };
  // The server is already running when the first case is configured, so each script has to take
  // effect without a restart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    home.configure(c.conf);
    // The short timeout is what ends the stall case, which reports the same message as a refused
    // connection.
    auto r = whisper_server_post_wav(server->port(), *wav, "en", std::nullopt, 500ms);
    if (c.text) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, *c.text);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // The server is still up, so this failure can come only from the missing file, and it has its
  // own message.
  fs::remove(*wav);
  auto unreadable = whisper_server_post_wav(server->port(), *wav, "en", std::nullopt);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message, "Failed to read WAV file for server");
}

TEST(WhisperServerPost, ARefusedConnectionIsAFailedPost) {
  test::TempDir tmp;
  test::write_file(tmp / "a.wav", "RIFF");
  const std::uint16_t port = test::free_port_block();
  auto r = whisper_server_post_wav(port, tmp / "a.wav", "en", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "HTTP POST to whisper-server failed");
}

TEST(WhisperServerLog, TailAndSuffix) {
  test::TempDir tmp;
  std::string forty;
  for (int i = 1; i <= 40; ++i) forty += "line " + std::to_string(i) + "\r\n";
  std::string last;
  // Twelve lines are expected, 29 to 40, joined by a bare newline: the carriage returns and the
  // final line break are gone.
  for (int i = 29; i <= 40; ++i) last += (i > 29 ? "\n" : "") + std::string("line ") + std::to_string(i);
  const struct {
    std::string content;
    std::string tail;
  } cases[] = {
      {"a\nb\nc\n", "a\nb\nc"},
      {forty, last},
      {"\n\n  \n", ""},
      {"  only\n", "only"},
  };
  for (const auto& c : cases) {
    test::write_file(tmp / "log", c.content);
    EXPECT_EQ(read_stderr_tail(tmp / "log"), c.tail);
  }
  // A log that does not exist reads like a blank one, and a blank tail adds no suffix to an error
  // message.
  EXPECT_EQ(read_stderr_tail(tmp / "missing"), "");
  EXPECT_EQ(stderr_tail_suffix(" \n\t "), "");
  EXPECT_EQ(stderr_tail_suffix(" CUDA error\n"), "; stderr tail: CUDA error");
}

TEST(WhisperServerPorts, ABoundPortIsTaken) {
  const std::uint16_t port = test::free_port_block();
  // The probe must let go of the port again, or the bind below would fail.
  EXPECT_TRUE(port_is_free(port));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound but never listening: a probe that only tried to connect would take this port for free.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_FALSE(port_is_free(port));
  ::close(fd);
}

TEST(WhisperServerCopy, EveryFileLandsFlat) {
  test::TempDir tmp;
  const fs::path src = tmp / "src", dst = tmp / "dst";
  fs::create_directories(src / "bin" / "lib");
  fs::create_directories(dst);
  test::write_file(src / "bin" / "server.exe", "exe");
  test::write_file(src / "bin" / "lib" / "cublas.dll", "blas");
  test::write_file(dst / "server.exe", "old");
  fs::create_directories(tmp / "outside");
  test::write_file(tmp / "outside" / "secret.txt", "s");
  // A link to a folder is not followed into it.
  fs::create_directory_symlink(tmp / "outside", src / "bin" / "out");
  auto done = copy_dir_flat(src, dst);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "Failed to copy out");
  EXPECT_FALSE(fs::exists(dst / "secret.txt"));
  // The second copy runs over whatever the failed one left in `dst`, and must still end with just
  // the two files.
  fs::remove(src / "bin" / "out");
  ASSERT_TRUE(copy_dir_flat(src, dst).has_value());
  EXPECT_EQ(test::read_file(dst / "server.exe"), "exe");
  EXPECT_EQ(test::read_file(dst / "cublas.dll"), "blas");
  EXPECT_FALSE(fs::exists(dst / "bin"));
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dst)) ++n;
  EXPECT_EQ(n, 2u);  // no staged copies left behind
}

TEST(WhisperServerCopy, ARunningProgramsFileIsReplacedWhole) {
  test::TempDir tmp;
  fs::create_directories(tmp / "src");
  fs::create_directories(tmp / "dst");
  test::write_file(tmp / "src" / "a.so", "new");
  test::write_file(tmp / "dst" / "a.so", "old");
  std::ifstream held(tmp / "dst" / "a.so");  // a reader of the old file keeps it
  // Writing into the existing file would change what `held` reads, since it has read nothing yet.
  // Putting a new file under the name leaves the open one intact.
  ASSERT_TRUE(copy_dir_flat(tmp / "src", tmp / "dst").has_value());
  std::string old_content;
  std::getline(held, old_content);
  EXPECT_EQ(old_content, "old");
  EXPECT_EQ(test::read_file(tmp / "dst" / "a.so"), "new");
}

}  // namespace
}  // namespace quelby::stt_local
