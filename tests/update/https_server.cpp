/*
 * Serves canned answers over TLS on a loopback port, with controllable delays, pauses and missing
 * lengths, so that tests can watch how a client copes. The constructor sets up the certificates
 * and the listening socket, then starts one thread that runs the event loop. There an accept loop
 * starts a coroutine per connection, which answers a single request from the route table. The test
 * thread shares only the byte counters with it while it runs, under a mutex, and destruction stops
 * the loop before joining the thread.
 */
#include "https_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <thread>

namespace qv::update::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so a client that hangs up just ends its coroutine.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}

// The coroutines hold no reference to the state: the destructor stops the loop and joins its
// thread, and the io_context then destroys whatever was still waiting.
// Members that waiting coroutines use (routes, tls) are declared before the io_context, so they
// outlive it.
struct HttpsServer::State {
  // Filled before the thread starts and only read afterwards, so it needs no lock.
  std::map<std::string, HttpsRoute> routes;
  std::mutex mu;
  std::map<std::string, std::uint64_t> sent;  // guarded by mu
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      // Each connection runs in its own coroutine, so a route that waits 60 s does not hold up
      // other clients.
      asio::co_spawn(ioc, serve(beast::ssl_stream<beast::tcp_stream>(std::move(socket), tls), routes, mu, sent),
                     asio::detached);
    }
  }

  static asio::awaitable<void> serve(beast::ssl_stream<beast::tcp_stream> stream,
                                     const std::map<std::string, HttpsRoute>& routes, std::mutex& mu,
                                     std::map<std::string, std::uint64_t>& sent) {
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
    if (hec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buffer, req, kAwait);
    (void)rn;
    if (rec) co_return;
    const std::string path(req.target());
    // The target must match a route exactly, query string included; anything else gets this 404.
    HttpsRoute route{404, "not found\n", {}};
    if (auto it = routes.find(path); it != routes.end()) route = it->second;
    if (route.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, route.delay);
      (void)co_await timer.async_wait(kAwait);
    }
    // Written by hand, so a body can go without its length and pause half-way.
    const auto reason = http::obsolete_reason(static_cast<http::status>(route.status));
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + std::string(reason.data(), reason.size()) +
                       "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
    // When the length is left out, the closing of the connection marks the end of the body, which
    // `Connection: close` announces.
    if (route.announce_length && !route.endless)
      head += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
    head += "\r\n";
    auto [hwe, hwn] = co_await asio::async_write(stream, asio::buffer(head), kAwait);
    (void)hwn;
    if (hwe) co_return;
    constexpr std::size_t kPiece = 65536;
    for (std::size_t at = 0; at < route.body.size();) {
      // Reached only if `at` lands exactly on `stall_after`, which the clipping of `end` below
      // ensures. A value at or past the body's size never pauses.
      if (at == route.stall_after && route.stall.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, route.stall);
        (void)co_await timer.async_wait(kAwait);
      }
      // With `stall_after` at 100000, a 200000-byte body goes out as 0-65536, 65536-100000, then
      // after the pause 100000-165536 and 165536-200000.
      const std::size_t end =
          std::min({route.body.size(), at + kPiece, at < route.stall_after ? route.stall_after : route.body.size()});
      auto [we, wn] = co_await asio::async_write(stream, asio::buffer(route.body.data() + at, end - at), kAwait);
      {
        // The lock is released before the next suspension, and the count is taken before the error
        // check so that a partly failed write still counts.
        std::lock_guard lock(mu);
        sent[path] += wn;
      }
      if (we) co_return;
      at = end;
      // An endless body starts over until a write fails or the loop is stopped. An empty one never
      // enters the loop.
      if (route.endless && at == route.body.size()) at = 0;
    }
    (void)co_await stream.async_shutdown(kAwait);
  }
};

HttpsServer::HttpsServer(const link::testing::TestCertificates& certs, std::map<std::string, HttpsRoute> routes)
    : state_(std::make_unique<State>()) {
  state_->routes = std::move(routes);
  state_->tls.use_certificate_chain_file(certs.server_cert.string());
  state_->tls.use_private_key_file(certs.server_key.string(), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, which url() reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  // Queued before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(state_->ioc, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->ioc.run(); });
}

HttpsServer::~HttpsServer() {
  // Stopping makes run() return without waiting for pending timers, so a 60 s delay does not hold
  // up the join.
  state_->ioc.stop();
  state_->thread.join();
}

std::uint64_t HttpsServer::body_bytes_sent(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->sent.find(path);
  return it == state_->sent.end() ? 0 : it->second;
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(state_->acceptor.local_endpoint().port()) + path;
}

}  // namespace qv::update::testing
