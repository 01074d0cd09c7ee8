/*
 * Speaks HTTP/1.1 over a loopback socket, with one receive buffer per connection. fill() is the
 * single place that receives: it appends to buffer_, and the readers look there first, then call
 * it until they have enough or their deadline passes. read_response and read_exact take out what
 * they return and leave the rest, so pipelined answers, or frames that follow an upgrade, wait for
 * the next call. raw_request joins connecting, sending and reading into a single exchange.
 */
#include "fakes/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quelby::test {

using Clock = std::chrono::steady_clock;

// A missing header and an empty one look the same to the caller. read_response relies on this when
// it picks how the body ends.
std::string RawResponse::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string{} : it->second;
}

core::Result<RawConnection> RawConnection::connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail(core::ErrorKind::Network, std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because closing the socket may change errno.
    int e = errno;
    ::close(fd);
    return core::fail(core::ErrorKind::Network, std::string("connect: ") + std::strerror(e));
  }
  return RawConnection(fd);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), eof_(other.eof_) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  if (this != &other) {
    // Releases the socket held so far, which would leak once fd_ is overwritten. The self check
    // above keeps an object from closing its own socket here.
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    eof_ = other.eof_;
  }
  return *this;
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close do nothing and lets fill() report the end of the stream. Bytes already in
  // buffer_ stay readable.
  fd_ = -1;
}

core::Status RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the test program. The kernel may take only part of the bytes, so the loop goes on with
    // the rest.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::ErrorKind::Network, std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return core::ok();
}

// Waits for one batch of bytes, at most 16384. Callers loop over it with a fixed deadline, so a
// peer that sends slowly cannot stretch the time-out.
int RawConnection::fill(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return 0;
  for (;;) {
    // Worked out anew on each turn, so a wait cut short by a signal goes on with only the time
    // that is left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A receive error such as a reset counts as a close too, which is what wait_closed promises.
      // The flag makes later calls return 0 without touching the socket.
      eof_ = true;
      return 0;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return static_cast<int>(n);
  }
}

core::Result<RawResponse> RawConnection::read_response(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Receives until ready() holds, and turns the two failures of fill() into Timeout and Network.
  // The head and every part of the body share one deadline.
  auto need = [&](auto ready) -> core::Status {
    while (!ready()) {
      int r = fill(deadline);
      if (r < 0) return core::fail(core::ErrorKind::Timeout, "no complete answer in time");
      if (r == 0) {
        if (ready()) break;
        return core::fail(core::ErrorKind::Network, "connection closed before a complete answer");
      }
    }
    return core::ok();
  };
  if (auto st = need([&] { return buffer_.find("\r\n\r\n") != std::string::npos; }); !st) return core::fail(st.error());
  auto head_end = buffer_.find("\r\n\r\n");
  std::string head = buffer_.substr(0, head_end);
  // Drops the head and its blank line; what stays is the start of the body or of whatever follows.
  buffer_.erase(0, head_end + 4);

  RawResponse res;
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // Twelve characters are the shortest line with a whole status code: in "HTTP/1.1 200" the code
  // sits at 9 to 11, where the next step reads it.
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.")) {
    return core::fail(core::ErrorKind::Parse, "bad status line: " + status_line);
  }
  res.status = std::stoi(status_line.substr(9, 3));
  // Without any header line there is no line end in the head, and the loop below is skipped.
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    pos = e == std::string::npos ? head.size() : e + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    res.headers[line.substr(0, colon)] = value;
  }

  auto te = res.header("Transfer-Encoding");
  auto cl = res.header("Content-Length");
  if (te.find("chunked") != std::string::npos) {
    res.chunked = true;
    for (;;) {
      if (auto st = need([&] { return buffer_.find("\r\n") != std::string::npos; }); !st) return core::fail(st.error());
      auto e = buffer_.find("\r\n");
      std::size_t size = std::stoul(buffer_.substr(0, e), nullptr, 16);
      // Waits for the size line, the data and the line end after it. For "5\r\nhello\r\n", e is 1,
      // so 1 + 2 + 5 + 2 = 10 bytes are needed, the data starts at 3, and all 10 are then erased.
      if (auto st = need([&] { return buffer_.size() >= e + 2 + size + 2; }); !st) return core::fail(st.error());
      res.body += buffer_.substr(e + 2, size);
      buffer_.erase(0, e + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (!cl.empty()) {
    std::size_t size = std::stoul(cl);
    if (auto st = need([&] { return buffer_.size() >= size; }); !st) return core::fail(st.error());
    res.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
  } else if (res.status != 204 && res.status != 304 && res.status >= 200) {
    // With neither length nor chunks, the body lasts until the peer closes. Statuses below 200,
    // 204 and 304 skip this, as they carry no body; after a 101 the buffered bytes are therefore
    // left for the frame reader.
    while (fill(deadline) > 0) {
    }
    // The loop also ends at the deadline; only eof_ tells a finished body from one cut off.
    if (!eof_) return core::fail(core::ErrorKind::Timeout, "no end of body in time");
    res.body = std::move(buffer_);
    buffer_.clear();
  }
  return res;
}

std::string RawConnection::read_until_close(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (fill(deadline) > 0) {
  }
  // Hands over what has come, whether the peer closed or time ran out, and leaves the buffer
  // empty.
  return std::exchange(buffer_, {});
}

bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int r = fill(deadline);
    if (r == 0) return true;
    if (r < 0) return false;
  }
}

bool RawConnection::wait_for_text(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Looks at the buffer before receiving, so text that came during an earlier call counts, even if
  // the peer has closed since.
  while (buffer_.find(needle) == std::string::npos) {
    if (fill(deadline) <= 0) return false;
  }
  return true;
}

core::Result<std::string> RawConnection::read_exact(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Nothing is taken out until all n bytes are there, so after a failure the partial bytes are
  // still in buffer_.
  while (buffer_.size() < n) {
    const int r = fill(deadline);
    if (r < 0) return core::fail(core::ErrorKind::Timeout, "fewer bytes than asked in time");
    if (r == 0) return core::fail(core::ErrorKind::Network, "closed before the bytes asked");
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

core::Result<RawResponse> raw_request(std::uint16_t port, std::string_view method, std::string_view target,
                                      std::string_view body, std::string_view extra_headers,
                                      std::chrono::milliseconds timeout) {
  auto conn = RawConnection::connect(port);
  if (!conn) return core::fail(conn.error());
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    "Connection: close\r\n" + std::string(extra_headers);
  // An empty POST or PUT still states a length of 0, so the server need not guess whether a body
  // follows.
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  if (auto st = conn->send(req); !st) return core::fail(st.error());
  return conn->read_response(timeout);
}

}  // namespace quelby::test
