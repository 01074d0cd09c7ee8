#pragma once
// Inside core only (the HTTP server's connections and the WebSocket client):
// one stream type for plain TCP and TLS, and completion handlers of two
// types. Beast instantiates each of its composed operations (HTTP read and
// write, the WebSocket handshake, read, write and close) once per stream
// type and once per handler type; behind one stream and two handler types
// they are instantiated once, and the TLS layer's own operations once, in
// beast_stream.cpp. Nothing outside src/core includes this.
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace boost::asio::ssl {
class context;
}

namespace quelby::core::beast_glue {

namespace net = boost::asio;
namespace beast = boost::beast;

// A move-only completion handler of one signature, whatever it wraps.
template <class... Args>
class Handler {
public:
  Handler() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Handler>>>
  explicit Handler(F&& f) : node_(new Node<std::decay_t<F>>(std::forward<F>(f))) {}
  Handler(Handler&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  Handler& operator=(Handler&& other) noexcept {
    if (this != &other) {
      delete node_;
      node_ = std::exchange(other.node_, nullptr);
    }
    return *this;
  }
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  ~Handler() { delete node_; }

  // The wrapped handler's memory is freed before it runs, as Asio asks.
  void operator()(Args... args) { std::exchange(node_, nullptr)->run(args...); }

  // A continuation of a composed operation is scheduled as one.
  friend bool asio_handler_is_continuation(Handler* h) { return h->node_ && h->node_->continuation(); }

private:
  struct Base {
    virtual ~Base() = default;
    virtual void run(Args... args) = 0;  // deletes itself first
    virtual bool continuation() = 0;
  };
  template <class F>
  struct Node final : Base {
    template <class G>
    explicit Node(G&& g) : f(std::forward<G>(g)) {}
    void run(Args... args) override {
      F local(std::move(f));
      delete this;
      local(args...);
    }
    bool continuation() override { return boost_asio_handler_cont_helpers::is_continuation(f); }
    F f;
  };
  Base* node_ = nullptr;
};

// Marks `f` as the next step of work the calling thread is doing: when the
// operation completes at once, Asio runs it on this thread after the
// current handler instead of waking another thread for it.
template <class F>
struct Continues {
  F f;
  template <class... A>
  void operator()(A&&... a) {
    f(std::forward<A>(a)...);
  }
  friend bool asio_handler_is_continuation(Continues*) { return true; }
};
template <class F>
Continues<std::decay_t<F>> continues(F&& f) {
  return {std::forward<F>(f)};
}

// What reads and writes complete with, and what the rest complete with.
using IoHandler = Handler<beast::error_code, std::size_t>;
using DoneHandler = Handler<beast::error_code>;

// The handler as the erased type (no second wrapping of one that already is).
template <class H, class Erased>
Erased erase_as(H&& h) {
  if constexpr (std::is_same_v<std::decay_t<H>, Erased>) {
    return std::move(h);
  } else {
    return Erased(std::forward<H>(h));
  }
}
template <class F>
IoHandler on_io(F&& f) {
  return erase_as<F, IoHandler>(std::forward<F>(f));
}
template <class F>
DoneHandler on_done(F&& f) {
  return erase_as<F, DoneHandler>(std::forward<F>(f));
}

// The first non-empty buffers of a sequence, by value: a read or write of
// some bytes may use fewer than it is given (the callers go on from what was
// done).
template <class Buffer>
struct BufferPrefix {
  using value_type = Buffer;
  using const_iterator = const Buffer*;
  static constexpr std::size_t kMax = 16;
  std::array<Buffer, kMax> items{};
  std::size_t count = 0;
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }

  template <class Sequence>
  static BufferPrefix of(const Sequence& buffers) {
    BufferPrefix out;
    for (auto it = net::buffer_sequence_begin(buffers), e = net::buffer_sequence_end(buffers);
         it != e && out.count < kMax; ++it) {
      Buffer b(*it);
      if (b.size() > 0) out.items[out.count++] = b;
    }
    return out;
  }
};
using ReadBuffers = BufferPrefix<net::mutable_buffer>;
using WriteBuffers = BufferPrefix<net::const_buffer>;

// Plain TCP or TLS over TCP. Its lowest layer (next_layer(), what
// beast::get_lowest_layer finds) is the TCP stream in both cases, with its
// time-outs and its socket.
class AnyStream {
public:
  using executor_type = beast::tcp_stream::executor_type;

  static AnyStream plain(beast::tcp_stream tcp);
  static AnyStream tls(beast::tcp_stream tcp, net::ssl::context& context);
  // A moved-from stream has no layer left (as Beast's own streams).
  AnyStream(AnyStream&& other) noexcept;
  AnyStream& operator=(AnyStream&& other) noexcept;
  ~AnyStream();

  bool is_tls() const { return tls_ != nullptr; }
  executor_type get_executor() noexcept { return lowest_->get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return *lowest_; }

  // TLS only: a client's name for SNI (left out for an IP address) and
  // the certificate check against it.
  void verify_server_name(const std::string& host);
  void async_tls_handshake(bool as_server, DoneHandler done);

  template <class Buffers, class H>
  BOOST_ASIO_INITFN_RESULT_TYPE(H, void(beast::error_code, std::size_t))
  async_read_some(const Buffers& buffers, H&& handler) {
    return net::async_initiate<H, void(beast::error_code, std::size_t)>(
        [this](auto&& h, const ReadBuffers& b) { read_some(b, on_io(std::move(h))); }, handler,
        ReadBuffers::of(buffers));
  }
  template <class Buffers, class H>
  BOOST_ASIO_INITFN_RESULT_TYPE(H, void(beast::error_code, std::size_t))
  async_write_some(const Buffers& buffers, H&& handler) {
    return net::async_initiate<H, void(beast::error_code, std::size_t)>(
        [this](auto&& h, const WriteBuffers& b) { write_some(b, on_io(std::move(h))); }, handler,
        WriteBuffers::of(buffers));
  }

  void read_some(const ReadBuffers& buffers, IoHandler done);
  void write_some(const WriteBuffers& buffers, IoHandler done);
  // The WebSocket closing handshake's end: TLS shutdown, or TCP's.
  void teardown(beast::role_type role, DoneHandler done);

private:
  struct Tls;
  AnyStream() = default;
  std::unique_ptr<beast::tcp_stream> tcp_;  // plain
  std::unique_ptr<Tls> tls_;
  beast::tcp_stream* lowest_ = nullptr;  // stable across moves
};

// Found by the WebSocket stream for its closing handshake.
template <class H>
void async_teardown(beast::role_type role, AnyStream& stream, H&& handler) {
  stream.teardown(role, on_done(std::forward<H>(handler)));
}

}  // namespace quelby::core::beast_glue
