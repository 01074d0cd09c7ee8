/*
 * Makes one process the holder of a file lock and the listener on a Unix socket, while a later
 * launch passes its folder and arguments to that process. acquire picks the side: it tries the
 * lock and, when that is held, connects and hands over, repeating until one works or time runs
 * out. The holder's thread polls the socket and a wake pipe, checks and decodes what arrives,
 * answers one byte and queues the launch until a handler is set. One mutex guards the handler, the
 * queue and the released flag. Shutdown ends the thread, then removes the socket, then frees the
 * lock.
 */
#include "host/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/thread.h"
#include "host/folders.h"

namespace quelby::host {
namespace fs = std::filesystem;
using core::ErrorKind;
using core::fail;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSingleInstanceLog = "quelby_lib::host::single_instance";
// Message: magic, u32 body length, body = u32 count then count x (u32 length,
// bytes): the working folder first, then the arguments. Little-endian.
constexpr std::string_view kMagic = "QSI1";
// One-byte answers to a hand-over. The sending side takes a byte that is neither of the accepted
// and quitting values as a refusal, so a new answer would be read as one by a launch that does not
// know it.
constexpr char kAccepted = 'A';
constexpr char kRefused = 'R';
constexpr char kQuitting = 'Q';

std::string errno_text(int e) { return std::strerror(e); }

// Owns one descriptor and closes it on destruction. Declaring the moves removes the copies, so two
// objects cannot close the same number. Empty is -1, because 0 is a valid descriptor.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep -1.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

// Shifts the lowest byte out first, so the format does not depend on the machine's byte order: 258
// becomes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller must make sure that four bytes exist from `at`, since the indexing is unchecked.
std::uint32_t get_u32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  // The cast through unsigned char stops sign extension; where char is signed, a byte of 0xff
  // would otherwise set all the higher bits too.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(s[at + i])} << (8 * i);
  return v;
}

core::Result<std::string> encode(const SecondLaunch& launch, const SingleInstanceOptions& o) {
  const std::size_t count = launch.args.size() + 1;
  // The folder counts as an entry, so with max_args of 4 a launch may carry three arguments.
  if (count > o.max_args) {
    return fail(ErrorKind::TooLarge, "too many arguments to hand to the running instance (" +
                                         std::to_string(launch.args.size()) + "; at most " +
                                         std::to_string(o.max_args - 1) + ")");
  }
  std::size_t text = launch.cwd.size();
  for (const auto& a : launch.args) text += a.size();
  // Counts the text of the folder and arguments without the length fields. serve_one applies the
  // same measure on the receiving side.
  if (text > o.max_message_bytes) {
    return fail(ErrorKind::TooLarge, "the arguments are too large to hand to the running instance (" +
                                         std::to_string(text) + " bytes; at most " +
                                         std::to_string(o.max_message_bytes) + ")");
  }
  std::string body;
  // This is the exact size. Folder "/a" and argument "x" give a count of 2 and 3 bytes of text, so
  // 4 + 8 + 3 = 15; the magic and the length bring the message to 23.
  body.reserve(4 + 4 * count + text);
  put_u32(body, static_cast<std::uint32_t>(count));
  put_u32(body, static_cast<std::uint32_t>(launch.cwd.size()));
  body += launch.cwd;
  for (const auto& a : launch.args) {
    put_u32(body, static_cast<std::uint32_t>(a.size()));
    body += a;
  }
  std::string msg(kMagic);
  put_u32(msg, static_cast<std::uint32_t>(body.size()));
  return msg + body;
}

// Takes nothing about the body for granted: each length is compared with what is left before it is
// used, and the entries must fill the body exactly.
core::Result<SecondLaunch> decode(std::string_view body, const SingleInstanceOptions& o) {
  if (body.size() < 4) return fail(ErrorKind::Parse, "hand-over without an entry count");
  const std::uint32_t count = get_u32(body, 0);
  // Zero is refused because the folder entry is required; the upper bound also limits the loop
  // below.
  if (count == 0 || count > o.max_args) {
    return fail(ErrorKind::TooLarge, "hand-over with " + std::to_string(count) + " entries");
  }
  SecondLaunch out;
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The subtraction cannot wrap, because the checks keep `at` from passing the end of the body.
    if (body.size() - at < 4) return fail(ErrorKind::Parse, "hand-over cut short");
    const std::uint32_t len = get_u32(body, at);
    at += 4;
    // Compares with the remainder instead of adding to `at`, so a huge length cannot overflow. In
    // a 15-byte body, with the first length read and `at` at 8, a length of 9 exceeds the 7 bytes
    // left and fails.
    if (len > body.size() - at) return fail(ErrorKind::Parse, "hand-over entry runs past the end");
    std::string entry(body.substr(at, len));
    at += len;
    if (i == 0) {
      out.cwd = std::move(entry);
    } else {
      out.args.push_back(std::move(entry));
    }
  }
  if (at != body.size()) return fail(ErrorKind::Parse, "hand-over with trailing bytes");
  return out;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A passed deadline becomes 0, since a negative time-out would make poll wait without end. Less
  // than a whole millisecond left also counts as 0.
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  // The deadline is a point in time, so a wait interrupted by a signal resumes with what is left
  // and not with the full time.
  for (;;) {
    pollfd p{fd, events, 0};
    int ms = remaining_ms(deadline);
    int r = ::poll(&p, 1, ms);
    // poll also reports errors and hang-ups that were not asked for. True therefore means that the
    // call is worth trying again, and the send or recv that follows finds the actual error.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Tries to send first and waits when the socket is full, so the deadline matters only once the
// peer falls behind. The descriptor must be nonblocking, or send itself could outlast the
// deadline. hand_over depends on Timeout and Network being told apart.
core::Status write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed peer raises SIGPIPE, which by default ends the
    // process; with it the call fails and becomes a Network error.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_fd(fd, POLLOUT, deadline)) return fail(ErrorKind::Timeout, "timed out writing the hand-over");
      continue;
    }
    return fail(ErrorKind::Network, "cannot write the hand-over: " + errno_text(errno));
  }
  return core::ok();
}

// Reads exactly n bytes; Timeout, or Network when the peer closed early.
core::Result<std::string> read_exact(int fd, std::size_t n, Clock::time_point deadline) {
  std::string out;
  // Allocates all n bytes before reading, so n must be bounded beforehand; serve_one checks the
  // announced length for this reason. With n of 0 the result is empty and nothing is read.
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) return fail(ErrorKind::Network, "the peer closed the connection early");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_fd(fd, POLLIN, deadline)) return fail(ErrorKind::Timeout, "timed out reading");
      continue;
    }
    return fail(ErrorKind::Network, "cannot read: " + errno_text(errno));
  }
  return out;
}

core::Status check_peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, so they do not depend on what the peer sends. Both
  // sides use this check: the launch before it writes its arguments, the instance before it reads
  // them.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail(ErrorKind::Network, "cannot read the peer's credentials: " + errno_text(errno));
  }
  if (cred.uid != ::geteuid()) {
    return fail(ErrorKind::Unavailable, "the peer belongs to user " + std::to_string(cred.uid));
  }
  return core::ok();
}

core::Status check_private_folder(const fs::path& dir) {
  struct stat st{};
  // lstat does not follow a link, so a symbolic link in place of the folder is refused as not
  // being a directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail(ErrorKind::Io, "cannot inspect " + dir.string() + ": " + errno_text(errno));
  }
  // No permission bit may be set for group or others: mode 0700 passes, while 0750 leaves 050 and
  // fails.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail(ErrorKind::Invalid, dir.string() + " is not a folder private to this user");
  }
  return core::ok();
}

core::Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The terminating zero must fit too. On Linux sun_path has 108 bytes, so 107 is the longest
  // path. An empty name would mean an abstract address there, with no file behind it.
  if (s.empty() || s.size() >= sizeof addr.sun_path) {
    return fail(ErrorKind::Invalid, "socket path too long: " + s);
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

core::Result<Fd> new_socket() {
  // Nonblocking mode lets send and recv return at once, so that wait_fd can apply the deadline.
  // Close-on-exec keeps programs started from this process from inheriting the socket.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(ErrorKind::Io, "cannot create a socket: " + errno_text(errno));
  return fd;
}

enum class ConnectOutcome { Connected, NobodyListening, Failed };

// Nonblocking connect on a Unix socket either completes, is refused, or
// (backlog full) answers EAGAIN, which counts as not yet listening.
ConnectOutcome try_connect(int fd, const sockaddr_un& addr, int& err) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return ConnectOutcome::Connected;
  // Saved at once, since later calls may overwrite errno. err is left untouched when the
  // connection succeeds.
  err = errno;
  // ENOENT means that the socket file is not there, ECONNREFUSED that it exists without a
  // listener. Both can pass while an instance starts or ends, so acquire tries again.
  if (err == ENOENT || err == ECONNREFUSED || err == EAGAIN) return ConnectOutcome::NobodyListening;
  return ConnectOutcome::Failed;
}

// Accepted finishes the launch. The other two send acquire back to the lock, which the ending
// instance is about to free.
enum class HandOver { Accepted, Quitting, Gone };

// Gone: the instance closed the connection without an answer, as one does
// that stops listening while the launch waits in its queue.
core::Result<HandOver> hand_over(int fd, const std::string& message, const SingleInstanceOptions& o) {
  if (auto s = check_peer_is_us(fd); !s) {
    return fail(ErrorKind::Unavailable, "refusing to hand the launch to a socket of another user: " + s.error().message);
  }
  const auto deadline = Clock::now() + o.io_timeout;
  if (auto s = write_all(fd, message, deadline); !s) {
    // A Network error here means that the peer went away while we wrote, so the caller gets a
    // reason to retry and not a failure.
    if (s.error().kind == ErrorKind::Network) return HandOver::Gone;
    return fail(s.error());
  }
  // The instance serves one launch at a time, each within io_timeout, so
  // ours may wait behind another one.
  auto answer = read_exact(fd, 1, deadline + o.io_timeout);
  // The wait for the answer may run one io_timeout past the write deadline: with 2 s, up to 4 s
  // from the start.
  if (!answer) {
    if (answer.error().kind == ErrorKind::Network) return HandOver::Gone;
    return fail(answer.error().kind == ErrorKind::Timeout ? ErrorKind::Timeout : ErrorKind::Unavailable,
                "the running instance did not confirm the hand-over: " + answer.error().message);
  }
  if ((*answer)[0] == kQuitting) return HandOver::Quitting;
  if ((*answer)[0] != kAccepted) return fail(ErrorKind::Unavailable, "the running instance refused the launch");
  return HandOver::Accepted;
}

}  // namespace

// Options, paths and descriptors are filled in before the thread starts. After that mu guards
// handler, queued and released, and the two flags are atomic so that they can be used without it.
struct SingleInstance::Impl {
  SingleInstanceOptions options;
  fs::path socket_path;
  fs::path lock_path;
  // The flock lasts as long as this descriptor stays open, so closing it is what lets another
  // launch take over.
  Fd lock;
  Fd listener;
  Fd wake_read;
  Fd wake_write;
  std::mutex mu;
  Handler handler;
  std::deque<SecondLaunch> queued;
  bool released = false;
  // Set from outside and read by the serving thread. Nothing sets it back to false, so an instance
  // that began quitting keeps turning launches away.
  std::atomic<bool> quitting{false};
  std::atomic<bool> told_quitting{false};
  // Declared last so that it is destroyed first, while the descriptors and the queue that run()
  // uses still exist.
  std::jthread thread;

  void wake() {
    if (wake_write) {
      char c = 1;
      // The result can be ignored: if the pipe is full the write fails, but a full pipe is already
      // readable and wakes poll just the same.
      [[maybe_unused]] ssize_t n = ::write(wake_write.get(), &c, 1);
    }
  }

  void drain_wake() {
    char buf[64];
    // Reads until the pipe is empty, because a byte left behind would make the next poll return at
    // once. This needs the nonblocking read end; a blocking one would hang here.
    while (::read(wake_read.get(), buf, sizeof buf) > 0) {
    }
  }

  // Delivers queued launches while a handler is set, outside the lock.
  void deliver_queued() {
    for (;;) {
      Handler h;
      SecondLaunch launch;
      {
        std::lock_guard l(mu);
        // With no handler the queue is left as it is, and set_handler's wake brings the thread
        // back here.
        if (!handler || queued.empty()) return;
        h = handler;
        launch = std::move(queued.front());
        queued.pop_front();
      }
      // Runs on the serving thread with mu free, so a handler may call set_handler. It must not
      // call release, which joins this very thread, and while it runs no other launch is served.
      h(std::move(launch));
    }
  }

  void take(SecondLaunch launch) {
    {
      std::lock_guard l(mu);
      // Bounds what waits before a handler is set. With max_queued of 2 a third launch is logged
      // and dropped, and the two waiting ones stay. Once a handler is set, the call below empties
      // the queue each time.
      if (queued.size() >= options.max_queued) {
        core::log::write(core::log::Level::Warn, kSingleInstanceLog,
                         "[single-instance] dropped a second launch: too many are waiting for the shell");
        return;
      }
      queued.push_back(std::move(launch));
    }
    deliver_queued();
  }

  void serve_one(Fd conn) {
    // One deadline covers reading the message and answering it, so a slow sender cannot hold the
    // thread for long. conn is held by value, so each return closes the connection.
    const auto deadline = Clock::now() + options.io_timeout;
    if (auto s = check_peer_is_us(conn.get()); !s) {
      core::log::write(core::log::Level::Warn, kSingleInstanceLog, "[single-instance] refused a connection",
                       {{"error", s.error().message}});
      return;
    }
    auto refuse = [&](const std::string& why) {
      core::log::write(core::log::Level::Warn, kSingleInstanceLog, "[single-instance] refused a hand-over", {{"error", why}});
      (void)write_all(conn.get(), std::string_view(&kRefused, 1), deadline);
    };
    // The fixed head is 8 bytes, the magic and the body length, and is read alone because the
    // length decides how much follows.
    auto head = read_exact(conn.get(), kMagic.size() + 4, deadline);
    if (!head) return refuse(head.error().message);
    if (std::string_view(*head).substr(0, kMagic.size()) != kMagic) return refuse("not a hand-over message");
    const std::uint32_t length = get_u32(*head, kMagic.size());
    // The body holds a count and a length per entry beside the text.
    const std::size_t limit = options.max_message_bytes + 4 * (options.max_args + 1);
    // Checked before read_exact allocates the body. With 100 bytes of text and max_args of 3 the
    // limit is 100 + 4 * 4 = 116.
    if (length > limit) return refuse("hand-over of " + std::to_string(length) + " bytes is over the limit");
    auto body = read_exact(conn.get(), length, deadline);
    if (!body) return refuse(body.error().message);
    auto launch = decode(*body, options);
    if (!launch) return refuse(launch.error().message);
    // The length limit allows framing for the full number of entries, so a message with fewer has
    // room to spare. Under a limit of 116, one entry uses 8 bytes of framing and could hold 108 of
    // text, which this sum catches when 100 is the maximum.
    std::size_t text = launch->cwd.size();
    for (const auto& a : launch->args) text += a.size();
    if (text > options.max_message_bytes) return refuse("hand-over text is over the limit");
    if (quitting.load()) {
      // Taken now, the launch would end with this process and leave nothing
      // running. It asks again while it waits: told once.
      if (!told_quitting.exchange(true)) {
        core::log::write(core::log::Level::Info, kSingleInstanceLog,
                         "[single-instance] a launch came while quitting; it starts once this instance has ended");
      }
      (void)write_all(conn.get(), std::string_view(&kQuitting, 1), deadline);
      return;
    }
    // A failed confirmation is logged, and the launch is still taken.
    if (auto s = write_all(conn.get(), std::string_view(&kAccepted, 1), deadline); !s) {
      core::log::write(core::log::Level::Warn, kSingleInstanceLog, "[single-instance] could not confirm a hand-over",
                       {{"error", s.error().message}});
    }
    // Closes the connection before take, which may run the handler for an unknown time.
    conn.reset();
    take(std::move(*launch));
  }

  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      // Waits without a time-out, so a stop request alone does not end it; release also has to
      // write to the wake pipe.
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        core::log::write(core::log::Level::Error, kSingleInstanceLog, "[single-instance] listener stopped",
                         {{"error", errno_text(errno)}});
        return;
      }
      // Looked at before the listener, so a stop ends the loop without accepting another
      // connection. Otherwise the wake came from set_handler, and launches may be waiting for it.
      if (fds[1].revents) {
        drain_wake();
        if (stop.stop_requested()) return;
        deliver_queued();
      }
      if (fds[0].revents & POLLIN) {
        // The client may be gone by now; the listener is nonblocking, so accept4 then fails and
        // the loop goes on. The flags are given again because on Linux an accepted socket does not
        // inherit them.
        Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (conn) serve_one(std::move(conn));
      }
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() { release(); }

const fs::path& SingleInstance::socket_path() const { return impl_->socket_path; }

void SingleInstance::set_handler(Handler handler) {
  {
    std::lock_guard l(impl_->mu);
    impl_->handler = std::move(handler);
  }
  // Wakes the serving thread so that launches queued earlier are delivered there and not on the
  // caller's thread. Setting an empty handler holds later launches in the queue.
  impl_->wake();
}

// Sets the flag and nothing more: the socket stays open and answers that the instance is quitting
// until release is called. Launches already queued can still be delivered.
void SingleInstance::stop_taking_launches() { impl_->quitting.store(true); }

void SingleInstance::release() {
  {
    std::lock_guard l(impl_->mu);
    // Makes a second call, such as the destructor's after an explicit release, do nothing. mu is
    // let go before the join below, because the serving thread takes it too and both would wait on
    // each other.
    if (impl_->released) return;
    impl_->released = true;
  }
  if (impl_->thread.joinable()) {
    // The stop request must come before the wake. The other way round, the thread could empty the
    // pipe, see no request and go back to a poll that nothing interrupts.
    impl_->thread.request_stop();
    impl_->wake();
    impl_->thread.join();
  }
  // The socket goes before the lock, so a launch that finds the lock free
  // never sees our socket.
  if (impl_->listener) {
    ::unlink(impl_->socket_path.c_str());
    impl_->listener.reset();
  }
  impl_->lock.reset();
}

// On success the result holds an instance when this process became the running one, and is empty
// when the launch was handed over. Errors cover the rest, time-outs included.
core::Result<SingleInstance::Acquired> SingleInstance::acquire(SecondLaunch self, SingleInstanceOptions options) {
  fs::path socket_path;
  if (options.socket_path) {
    socket_path = *options.socket_path;
  } else {
    auto rt = runtime_dir();
    if (!rt) return fail(rt.error());
    socket_path = *rt / kSocketName;
  }
  if (auto s = check_private_folder(socket_path.parent_path()); !s) return fail(s.error());
  auto addr = socket_address(socket_path);
  if (!addr) return fail(addr.error());
  // Encode first: a launch whose arguments cannot be handed over fails the
  // same way whether or not an instance runs.
  auto message = encode(self, options);
  if (!message) return fail(message.error());

  fs::path lock_path = socket_path;
  lock_path += ".lock";
  // O_NOFOLLOW refuses a symbolic link at this name. release leaves the file in place: if it were
  // removed, two processes could each lock a different file under the same path.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(ErrorKind::Io, "cannot open " + lock_path.string() + ": " + errno_text(errno));

  auto deadline = Clock::now() + options.connect_timeout;
  // Set once the running instance said it is quitting: from then on this
  // launch waits for its end rather than for it to listen.
  bool waiting_for_quit = false;
  for (;;) {
    // Tried first on every turn. The kernel drops the lock when its holder dies, so a crashed
    // instance needs no clean-up before this launch takes over.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;  // we are the running instance
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return fail(ErrorKind::Io, "cannot lock " + lock_path.string() + ": " + errno_text(errno));
    }
    // A fresh socket for each turn, since one that has been connected cannot be used for another
    // attempt.
    auto fd = new_socket();
    if (!fd) return fail(fd.error());
    int err = 0;
    switch (try_connect(fd->get(), *addr, err)) {
      case ConnectOutcome::Connected: {
        auto handed = hand_over(fd->get(), *message, options);
        if (!handed) return fail(handed.error());
        if (*handed == HandOver::Accepted) return Acquired{};
        // Only the first quitting answer moves the deadline, so repeated ones cannot stretch the
        // wait. With a connect_timeout of 5 s, a quit_wait of 10 s and the answer at 1 s, it moves
        // from 5 s to 11 s.
        if (*handed == HandOver::Quitting && !waiting_for_quit) {
          waiting_for_quit = true;
          deadline = std::max(deadline, Clock::now() + options.quit_wait);
        }
        // Leaves the switch and not the loop, so the deadline check and the pause below still run.
        break;  // quitting or gone: its lock will be free shortly
      }
      case ConnectOutcome::NobodyListening:
        break;  // starting up or going away: try the lock again shortly
      case ConnectOutcome::Failed:
        return fail(ErrorKind::Network, "cannot reach the running instance at " + socket_path.string() + ": " +
                                            errno_text(err));
    }
    // Comes after the attempt, so even a zero connect_timeout gives the lock and the hand-over one
    // try.
    if (Clock::now() >= deadline) {
      if (waiting_for_quit) {
        // The wait is rounded up to whole seconds: a quit_wait of 1500 ms is reported as 2 s.
        return fail(ErrorKind::Timeout,
                    "the running instance is quitting and did not end within " +
                        std::to_string(std::chrono::ceil<std::chrono::seconds>(options.quit_wait).count()) + " s");
      }
      return fail(ErrorKind::Timeout, "another instance holds " + lock_path.string() + " but did not take the launch");
    }
    // A quitting instance is asked again now and then, not at every turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(waiting_for_quit ? 50 : 10));
  }

  // Whatever socket file is there belongs to an instance that is gone.
  struct stat st{};
  // Done while holding the lock, so the file cannot belong to a live holder. It has to go because
  // bind fails when the name exists. release removes it in normal use, so one found here was left
  // by an instance that ended without that.
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(ErrorKind::Io, socket_path.string() + " is a folder");
    if (::unlink(socket_path.c_str()) != 0) {
      return fail(ErrorKind::Io, "cannot remove the stale " + socket_path.string() + ": " + errno_text(errno));
    }
    core::log::write(core::log::Level::Info, kSingleInstanceLog, "[single-instance] took over the socket of an ended instance");
  }
  auto listener = new_socket();
  if (!listener) return fail(listener.error());
  if (::bind(listener->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return fail(ErrorKind::Io, "cannot bind " + socket_path.string() + ": " + errno_text(errno));
  }
  ::chmod(socket_path.c_str(), 0600);
  // From here launches can connect and wait in the backlog, even before the thread starts to
  // accept them.
  if (::listen(listener->get(), 16) != 0) {
    // Kept before unlink, which may change errno.
    int e = errno;
    ::unlink(socket_path.c_str());
    return fail(ErrorKind::Io, "cannot listen on " + socket_path.string() + ": " + errno_text(e));
  }
  int pipe_fds[2];
  // Both ends are nonblocking: wake must not stall its caller on a full pipe, and drain_wake stops
  // when the pipe is empty.
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    ::unlink(socket_path.c_str());
    return fail(ErrorKind::Io, "cannot create a pipe: " + errno_text(e));
  }

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->socket_path = socket_path;
  impl->lock_path = lock_path;
  impl->lock = std::move(lock);
  impl->listener = std::move(*listener);
  impl->wake_read = Fd(pipe_fds[0]);
  impl->wake_write = Fd(pipe_fds[1]);
  // The thread keeps a plain pointer to the Impl, so the object must be complete by now and must
  // not move; moving the unique_ptr below leaves its address unchanged.
  auto thread = core::try_spawn_named("single-instance", [raw = impl.get()](std::stop_token stop) { raw->run(stop); });
  if (!thread) {
    ::unlink(socket_path.c_str());
    // Returning destroys the Impl, which closes the pipe and the listener and frees the lock, so
    // another launch can try.
    return fail(thread.error());
  }
  impl->thread = std::move(*thread);
  Acquired out;
  out.instance.reset(new SingleInstance(std::move(impl)));
  return out;
}

}  // namespace quelby::host
