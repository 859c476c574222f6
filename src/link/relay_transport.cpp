// The WebSocket client of the relay link (Boost.Beast over Asio coroutines, OpenSSL for wss).
#include "link/relay_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "link/relay_tls.hpp"
#include "link/relay_url.hpp"

namespace qv::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

class RelayConnection {
 public:
  virtual ~RelayConnection() = default;
  virtual asio::awaitable<Result<void>> send(FrameBytes message, std::chrono::milliseconds timeout) = 0;
  // None: the wait ended without a message (the caller gave it up, or the connection was closed here).
  virtual asio::awaitable<std::optional<LinkMessage>> receive() = 0;
  virtual void close() = 0;
  virtual asio::awaitable<bool> delivered(std::chrono::milliseconds limit) = 0;
};

// Shared by the two halves; the last one dropped closes the connection.
struct RelayConnectionHandle {
  std::shared_ptr<RelayConnection> conn;
  std::chrono::milliseconds send_timeout{10000};
  ~RelayConnectionHandle() {
    if (conn) conn->close();
  }
};

namespace {

using Strand = asio::strand<asio::any_io_executor>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, LinkMessage)>;
// Messages read ahead of the reader; the pump waits when they are not taken.
constexpr size_t kPumpQueue = 16;
// How often the socket's send queue is looked at while waiting for it to drain.
constexpr std::chrono::milliseconds kDeliveryPoll{10};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

template <class Ws>
class Connection final : public RelayConnection, public std::enable_shared_from_this<Connection<Ws>> {
 public:
  // `keep` holds what the stream refers to (the TLS context) for as long as the stream lives.
  template <class... Args>
  Connection(Strand strand, std::shared_ptr<void> keep, Args&&... args)
      : strand_(strand), keep_(std::move(keep)), ws_(std::forward<Args>(args)...), channel_(strand, kPumpQueue) {}

  Ws& ws() { return ws_; }
  Strand& strand() { return strand_; }

  void configure() {
    ws_.read_message_max(kRelayMaxMessageBytes);
    ws_.write_buffer_bytes(kRelayIoBufferBytes);
    ws_.binary(true);
    ws_.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  }

  void start_pump() { asio::co_spawn(strand_, pump(this->shared_from_this()), asio::detached); }

  asio::awaitable<Result<void>> send(FrameBytes message, std::chrono::milliseconds timeout) override {
    auto self = this->shared_from_this();
    Result<void> sent =
        co_await asio::co_spawn(strand_, self->send_on_strand(std::move(message), timeout), asio::use_awaitable);
    co_return sent;
  }

  asio::awaitable<std::optional<LinkMessage>> receive() override {
    auto [ec, msg] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<LinkMessage>(std::move(msg));
  }

  void close() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->shut(); });
  }

  asio::awaitable<bool> delivered(std::chrono::milliseconds limit) override {
    auto self = this->shared_from_this();
    bool done = co_await asio::co_spawn(strand_, self->delivered_on_strand(limit), asio::use_awaitable);
    co_return done;
  }

 private:
  static asio::awaitable<void> pump(std::shared_ptr<Connection> self) {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await self->ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      LinkMessage msg;
      bool last = false;
      if (ec) {
        last = true;
        if (ec == websocket::error::closed) {
          msg.kind = LinkMessage::Kind::Closed;
        } else {
          msg.kind = LinkMessage::Kind::Failed;
          msg.error = ec.message();
        }
      } else {
        msg.kind = self->ws_.got_text() ? LinkMessage::Kind::Text : LinkMessage::Kind::Binary;
        auto data = buffer.cdata();
        const auto* p = static_cast<const uint8_t*>(data.data());
        msg.bytes.assign(p, p + data.size());
      }
      if (self->closed_) co_return;
      auto [send_ec] = co_await self->channel_.async_send(boost::system::error_code{}, std::move(msg),
                                                          asio::as_tuple(asio::use_awaitable));
      if (send_ec || last) co_return;
    }
  }

  // On the strand: no more messages for the reader, and the socket is closed, which ends every
  // operation on it. Closing the channel ends only a waiting receive; the cancel also ends the
  // pump's send when it waits for room, which would otherwise keep the connection and its event
  // loop alive for as long as the peer stays.
  void shut() {
    closed_ = true;
    channel_.cancel();
    channel_.close();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // The kernel's send queue (written, not yet acknowledged by the peer) is empty: the relay has
  // every byte, so closing the socket now loses nothing even when the app answers after it.
  asio::awaitable<bool> delivered_on_strand(std::chrono::milliseconds limit) {
    auto self = this->shared_from_this();
    const auto until = std::chrono::steady_clock::now() + limit;
    asio::steady_timer tick(strand_);
    for (;;) {
      if (closed_) co_return false;
      int unsent = 0;
      if (::ioctl(beast::get_lowest_layer(ws_).socket().native_handle(), SIOCOUTQ, &unsent) != 0) co_return true;
      if (unsent == 0) co_return true;
      if (std::chrono::steady_clock::now() >= until) co_return false;
      tick.expires_after(kDeliveryPoll);
      (void)co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<Result<void>> send_on_strand(FrameBytes message, std::chrono::milliseconds timeout) {
    auto self = this->shared_from_this();
    if (closed_) co_return fail(Error("connection closed").context("WebSocket send failed"));
    // The deadline closes the socket rather than cancelling the write: a cancellation that
    // reaches the write between two of its steps is lost, and the write then waits for ever on
    // a peer that stopped reading. A frame cut off in the middle cannot be resumed anyway.
    enum class Send { Pending, Done, TimedOut };
    auto state = std::make_shared<Send>(Send::Pending);
    asio::steady_timer deadline(strand_, timeout);
    deadline.async_wait([self, state](boost::system::error_code ec) {
      if (ec || *state != Send::Pending) return;
      *state = Send::TimedOut;
      self->shut();
    });
    auto [ec, n] = co_await ws_.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (*state == Send::TimedOut) co_return fail("WebSocket send timed out");
    *state = Send::Done;
    deadline.cancel();
    if (ec) co_return fail(Error(ec.message()).context("WebSocket send failed"));
    co_return Result<void>{};
  }

  Strand strand_;
  std::shared_ptr<void> keep_;
  Ws ws_;
  Channel channel_;
  bool closed_ = false;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Conn>
asio::awaitable<Result<void>> open_steps(std::shared_ptr<Conn> conn, const RelayEndpoint& ep) {
  auto& ws = conn->ws();
  tcp::resolver resolver(conn->strand());
  auto [rec, results] =
      co_await resolver.async_resolve(ep.host, std::to_string(ep.port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(rec.message());
  auto [cec, endpoint] =
      co_await beast::get_lowest_layer(ws).async_connect(results, asio::as_tuple(asio::use_awaitable));
  (void)endpoint;
  if (cec) co_return fail(cec.message());
  if constexpr (std::is_same_v<Conn, Connection<TlsWs>>) {
    auto& tls = ws.next_layer();
    if (!is_ip_literal(ep.host) && !SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str())) {
      co_return fail("failed to set TLS server name");
    }
    tls.set_verify_callback(asio::ssl::host_name_verification(ep.host));
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return fail(Error(hec.message()).context("TLS handshake failed"));
  }
  conn->configure();
  auto [wec] = co_await ws.async_handshake(ep.host_header, ep.target, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return fail(Error(wec.message()).context("WebSocket upgrade failed"));
  co_return Result<void>{};
}

using OpenedConnection = Result<std::shared_ptr<RelayConnection>>;

// Wrapped in optional: co_spawn needs a default-constructible result.
template <class Conn>
asio::awaitable<std::optional<OpenedConnection>> open_with_deadline(std::shared_ptr<Conn> conn, RelayEndpoint ep,
                                                                    std::chrono::milliseconds timeout,
                                                                    std::string ws_url) {
  auto outcome = co_await (open_steps(conn, ep) || sleep_for(timeout));
  if (outcome.index() == 1) co_return OpenedConnection(fail("relay connection timed out"));
  auto& opened = std::get<0>(outcome);
  if (!opened) {
    co_return OpenedConnection(fail(
        std::move(opened).error().context(fmt::format("failed to connect relay {}", redact_relay_password(ws_url)))));
  }
  conn->start_pump();
  co_return OpenedConnection(std::shared_ptr<RelayConnection>(conn));
}

OpenedConnection connect_error(const Error& cause, const std::string& ws_url) {
  return fail(Error(cause).context(fmt::format("failed to connect relay {}", redact_relay_password(ws_url))));
}

// One co_return of a named value: g++ 12 misplaces temporaries of co_return expressions.
asio::awaitable<OpenedConnection> open_connection(std::string ws_url, RelayClientOptions options) {
  std::optional<OpenedConnection> result;
  auto ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(ex);
  auto ep = parse_relay_endpoint(ws_url);
  if (!ep) {
    result.emplace(connect_error(ep.error(), ws_url));
  } else if (!ep->tls) {
    auto conn = std::make_shared<Connection<PlainWs>>(strand, nullptr, strand);
    result = co_await asio::co_spawn(strand, open_with_deadline(conn, *ep, options.connect_timeout, ws_url),
                                     asio::use_awaitable);
  } else if (auto ctx = make_relay_tls_context(options); !ctx) {
    result.emplace(connect_error(ctx.error(), ws_url));
  } else {
    auto& tls_ctx = **ctx;
    auto conn = std::make_shared<Connection<TlsWs>>(strand, *ctx, strand, tls_ctx);
    result = co_await asio::co_spawn(strand, open_with_deadline(conn, *ep, options.connect_timeout, ws_url),
                                     asio::use_awaitable);
  }
  OpenedConnection out = std::move(*result);
  co_return out;
}

}  // namespace

void RelayWriter::close() {
  if (handle_ && handle_->conn) handle_->conn->close();
}

asio::awaitable<bool> RelayWriter::delivered(std::chrono::milliseconds limit) {
  if (!handle_ || !handle_->conn) co_return false;
  bool done = co_await handle_->conn->delivered(limit);
  co_return done;
}

asio::awaitable<LinkMessage> RelayReader::next() {
  if (held_) {
    LinkMessage msg = std::move(*held_);
    held_.reset();
    co_return msg;
  }
  if (!handle_ || ended_) co_return LinkMessage{LinkMessage::Kind::Closed, {}, {}};
  std::optional<LinkMessage> msg = co_await handle_->conn->receive();
  auto state = co_await asio::this_coro::cancellation_state;
  const bool given_up = state.cancelled() != asio::cancellation_type::none;
  if (!msg) {
    // The wait alone ended: the connection goes on. Otherwise it was closed here.
    if (given_up) co_return LinkMessage{LinkMessage::Kind::Text, {}, {}};
    ended_ = true;
    co_return LinkMessage{LinkMessage::Kind::Closed, {}, {}};
  }
  if (msg->kind == LinkMessage::Kind::Closed || msg->kind == LinkMessage::Kind::Failed) ended_ = true;
  // A message that came with the cancel would be lost with the wait its caller gave up on (the
  // relay's close among them, after which the connection reads no more): the next call has it.
  if (given_up) {
    held_ = std::move(*msg);
    co_return LinkMessage{LinkMessage::Kind::Text, {}, {}};
  }
  co_return std::move(*msg);
}

asio::awaitable<Result<void>> send_with_timeout(RelayWriter& writer, FrameBytes message) {
  if (!writer.handle_ || !writer.handle_->conn) co_return fail(Error("no connection").context("WebSocket send failed"));
  Result<void> sent = co_await writer.handle_->conn->send(std::move(message), writer.handle_->send_timeout);
  co_return sent;
}

asio::awaitable<Result<RelayTransport>> connect_relay(RelayConnectTarget target, RelayClientOptions options) {
  auto conn = co_await open_connection(target.ws_url, options);
  if (!conn) co_return fail(std::move(conn).error());
  auto handle = std::make_shared<RelayConnectionHandle>();
  handle->conn = *conn;
  handle->send_timeout = options.send_timeout;
  RelayTransport transport{RelayWriter(handle), RelayReader(handle)};
  handle.reset();
  auto join = build_join_frame(*target.pairing);
  if (!join) co_return fail(std::move(join).error());
  auto bytes = proto::encode_outer_frame(*join);
  if (!bytes) co_return fail(std::move(bytes).error());
  auto sent = co_await send_with_timeout(transport.writer, FrameBytes(bytes->begin(), bytes->end()));
  if (!sent) co_return fail(std::move(sent).error().context("failed to send secure join frame"));
  co_return transport;
}

}  // namespace qv::link
