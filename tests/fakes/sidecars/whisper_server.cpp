// A stand-in for the whisper.cpp HTTP server under the GPU build's file
// name: the same command line, GET / and POST /inference, told how to
// behave by "fake-whisper-server.conf" beside it (key=value lines):
//   start=serve|exit|hang|garbage|wrong_port|not_whisper   exit_code=N
//   stderr=<line> (repeatable, written at start)
//   inference=text|status|html|malformed|stall|verbose    text=  status=  body=
//   help=ok|missing|hang|fail
//   inference_seq=<mode>,<mode>,...  the n-th upload's mode (the last repeats);
//                                    "verbose" answers body=, "empty" no text
//   keep_files=1   each upload's file part is kept, byte for byte, as
//                  "fake-whisper-server.file-<n>" (n counted from 0)
// Each /inference request's parts are written to "fake-whisper-server.last"
// ("name" for the file part, "name=value" for the others) and appended to
// "fake-whisper-server.uploads" (one "upload" line first); a start writes
// its arguments and pid, a "--help" run appends to a run list.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One reading of the conf file. A repeated key keeps only its last value in the map, while the
// stderr lines are all kept in file order.
struct Config {
  std::map<std::string, std::string> values;
  std::vector<std::string> stderr_lines;
  // The fallback stands in only for an absent key. A line "text=" is present with an empty value,
  // so it yields an empty string and not the default text.
  std::string get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
};

// If the file can't be opened the loop reads nothing and the result is empty, so each setting
// takes its caller's fallback: the fake then serves and answers with text.
Config read_config(const fs::path& dir) {
  Config c;
  std::ifstream in(dir / "fake-whisper-server.conf");
  std::string line;
  while (std::getline(in, line)) {
    // Only the first '=' splits the line, so "text=a=b" gives the value "a=b". Lines with no '='
    // are skipped.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "stderr") {
      c.stderr_lines.push_back(value);
    } else {
      c.values[key] = value;
    }
  }
  return c;
}

// Blocks only the calling thread. In main that holds the start or help run, while in serve_one it
// holds one connection and the others are still served.
void forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// send may take fewer bytes than it is offered, hence the loop over the rest. MSG_NOSIGNAL turns a
// closed peer into a false result, where SIGPIPE would end the whole process.
bool send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Content-Length is the body's size in bytes, and "Connection: close" matches serve_one, which
// handles one request per connection. An empty server name leaves the Server header out.
std::string reply(int status, const std::string& type, const std::string& body, const std::string& server) {
  std::ostringstream out;
  out << "HTTP/1.1 " << status << " X\r\n";
  if (!server.empty()) out << "Server: " << server << "\r\n";
  out << "Content-Type: " << type << "\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n\r\n" << body;
  return out.str();
}

// The name must be given in lower case, since only the header's own key is lowered before the
// comparison. The first match wins, and an absent header gives an empty string.
std::string header_value(const std::string& head, const std::string& name) {
  std::istringstream in(head);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (key == name) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
  }
  return {};
}

// Shared by the connection threads, hence atomic. It runs for the life of the process, so
// rewriting the conf file doesn't restart inference_seq.
std::atomic<std::size_t> upload_count{0};

// The mode of the upload numbered `index` (from 0).
std::string upload_mode(const Config& c, std::size_t index) {
  // A non-empty inference_seq outranks inference.
  const std::string seq = c.get("inference_seq");
  if (seq.empty()) return c.get("inference", "text");
  std::vector<std::string> modes;
  std::stringstream in(seq);
  for (std::string m; std::getline(in, m, ',');) modes.push_back(m);
  // With "status,text", index 0 gives "status", index 1 gives "text", and index 5 is clamped to 1
  // and gives "text" again.
  return modes.empty() ? "text" : modes[std::min(index, modes.size() - 1)];
}

// Splits a multipart body at its boundary and logs the parts. It runs before the mode is acted on,
// so stalled and failing uploads are recorded too. A content type without a boundary writes
// nothing, though the upload has been counted.
void record_parts(const fs::path& dir, const std::string& content_type, const std::string& body,
                  std::optional<std::size_t> keep_as) {
  auto at = content_type.find("boundary=");
  if (at == std::string::npos) return;
  std::string boundary = "--" + content_type.substr(at + 9);
  std::ostringstream out;
  std::size_t pos = body.find(boundary);
  while (pos != std::string::npos) {
    std::size_t start = pos + boundary.size();
    // The closing delimiter is the boundary followed by two more dashes.
    if (body.compare(start, 2, "--") == 0) break;
    std::size_t next = body.find(boundary, start);
    if (next == std::string::npos) break;
    // With a 3-byte delimiter at 0, start is 3 and a 20-byte part fills bytes 5 to 24. Its CRLF
    // puts next at 27, and 27 - 3 - 4 gives 20.
    std::string part = body.substr(start + 2, next - start - 4);  // drop CRLFs around
    std::size_t split = part.find("\r\n\r\n");
    std::string head = part.substr(0, split), value = split == std::string::npos ? "" : part.substr(split + 4);
    // The 6 skips past name=" itself. The first match is taken, and filename=" contains the same
    // text, so the name has to come before the filename in the part's headers.
    auto n = head.find("name=\"");
    std::string name = n == std::string::npos ? "?" : head.substr(n + 6, head.find('"', n + 6) - n - 6);
    if (head.find("filename=") != std::string::npos) {
      out << name << "\n";
      if (keep_as) {
        std::ofstream(dir / ("fake-whisper-server.file-" + std::to_string(*keep_as)), std::ios::binary | std::ios::trunc)
            << value;
      }
    } else {
      out << name << "=" << value << "\n";
    }
    pos = next;
  }
  // The first file grows with each upload, and the second is truncated so that it holds the latest
  // one only.
  std::ofstream(dir / "fake-whisper-server.uploads", std::ios::app) << "upload\n" << out.str();
  std::ofstream(dir / "fake-whisper-server.last", std::ios::trunc) << out.str();
}

// Runs on its own thread and owns fd, which it closes on each path that returns.
void serve_one(int fd, const fs::path& dir, const std::string& server_name) {
  std::string data;
  char buf[65536];
  std::size_t head_end = std::string::npos;
  // The blank line may be split between two reads, so the whole buffer is searched again after
  // each one. Bytes already read past it become the start of the body.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return (void)::close(fd);
    data.append(buf, static_cast<std::size_t>(n));
  }
  const std::string head = data.substr(0, head_end);
  const std::size_t length = std::strtoul(header_value(head, "content-length").c_str(), nullptr, 10);
  std::string body = data.substr(head_end + 4);
  while (body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A client that leaves before its whole body has come gets no answer, and its upload is
    // neither counted nor recorded.
    if (n <= 0) return (void)::close(fd);
    body.append(buf, static_cast<std::size_t>(n));
  }
  // Read afresh per request, so a test can change the answer of a running server.
  const Config c = read_config(dir);
  std::string answer;
  if (head.rfind("GET ", 0) == 0) {
    // The space after the slash makes this the exact root path, so "GET /x" gets a 404.
    const bool root = head.rfind("GET / ", 0) == 0;
    answer = root ? reply(200, "text/html", "<html>Whisper.cpp Server</html>", server_name)
                  : reply(404, "text/plain", "File Not Found", server_name);
  } else if (head.rfind("POST /inference ", 0) == 0) {
    const std::size_t index = upload_count++;
    record_parts(dir, header_value(head, "content-type"), body,
                 c.get("keep_files") == "1" ? std::optional<std::size_t>(index) : std::nullopt);
    const std::string mode = upload_mode(c, index);
    // The socket stays open and silent, so the client sees a wait and not a disconnect.
    if (mode == "stall") forever();
    if (mode == "status") {
      answer = reply(std::atoi(c.get("status", "500").c_str()), "application/json", "{\"error\":\"x\"}", server_name);
    } else if (mode == "html") {
      answer = reply(200, "text/html", "<html><body>Whisper.cpp Server</body></html>", server_name);
    } else if (mode == "malformed") {
      answer = reply(200, "application/json", "{\"text\": \"unterminated", server_name);
    } else if (mode == "empty") {
      answer = reply(200, "application/json", "{\"segments\":[],\"text\":\"\"}", server_name);
    } else if (mode == "verbose") {
      answer = reply(200, "application/json", c.get("body", "{}"), server_name);
    } else {
      // Mode "text" and unknown modes end here. Quotes and backslashes are escaped to keep the
      // JSON string whole: a"b becomes a\"b.
      std::string text = c.get("text", "hello from the fake server");
      std::string escaped;
      for (char ch : text) {
        if (ch == '"' || ch == '\\') escaped.push_back('\\');
        escaped.push_back(ch);
      }
      answer = reply(200, "application/json", "{\"text\":\"" + escaped + "\"}", server_name);
    }
  } else {
    answer = reply(404, "text/plain", "File Not Found", server_name);
  }
  send_all(fd, answer);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  // The conf and output files are found through argv[0], so a bare program name would resolve to
  // the current directory.
  const fs::path dir = fs::absolute(argv[0]).parent_path();
  const Config c = read_config(dir);
  std::vector<std::string> args(argv + 1, argv + argc);
  // A help run returns before the argv and pid files are written, so it leaves those of a real
  // start alone.
  if (args.size() == 1 && args[0] == "--help") {
    std::ofstream(dir / "fake-whisper-server.help-runs", std::ios::app) << "run\n";
    const std::string help = c.get("help", "ok");
    if (help == "hang") forever();
    if (help == "missing") {
      std::fprintf(stderr, "%s: error while loading shared libraries: libcudart.so.12: cannot open shared object file: No such file or directory\n", argv[0]);
      // 127 is what the dynamic loader exits with when a shared library is missing.
      return 127;
    }
    if (help == "fail") {
      std::fprintf(stderr, "something odd happened\n");
      return 1;
    }
    std::printf("usage: %s [options]\n", argv[0]);
    return 0;
  }
  std::string model, host;
  int port = -1;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--model") model = args[i + 1];
    if (args[i] == "--host") host = args[i + 1];
    if (args[i] == "--port") port = std::atoi(args[i + 1].c_str());
  }
  {
    // The block closes both files before the start mode is acted on. With start=hang the streams
    // would otherwise never be flushed.
    std::ofstream argv_out(dir / "fake-whisper-server.argv", std::ios::trunc);
    for (const auto& a : args) argv_out << a << "\n";
    std::ofstream pid_out(dir / "fake-whisper-server.pid", std::ios::trunc);
    pid_out << ::getpid();
  }
  for (const auto& line : c.stderr_lines) std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  const std::string start = c.get("start", "serve");
  if (start == "exit") return std::atoi(c.get("exit_code", "1").c_str());
  if (start == "hang") forever();
  // Checked after exit and hang, so those two modes work without a model or a port.
  if (model.empty() || !fs::exists(model) || port <= 0 || host != "127.0.0.1") {
    std::fprintf(stderr, "error: failed to initialize whisper context\n");
    return 3;
  }
  // Asked for port 8080, it listens on 8081.
  if (start == "wrong_port") port += 1;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    std::fprintf(stderr, "couldn't bind to server socket: port=%d\n", port);
    return 1;
  }
  // Only the Server header changes; the root page still names Whisper.cpp.
  const std::string server_name = start == "not_whisper" ? "some-other-server" : "whisper.cpp";
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    // Sent without reading the request, on the accepting thread.
    if (start == "garbage") {
      send_all(fd, "\x01\x02 this is not HTTP at all \xff\xfe\r\n\r\n");
      ::close(fd);
      continue;
    }
    // Detached so that a stalled upload can't hold up accept. The captures are copies because the
    // thread outlives this loop pass.
    std::thread([fd, dir, server_name] { serve_one(fd, dir, server_name); }).detach();
  }
}
