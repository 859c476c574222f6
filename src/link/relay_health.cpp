// The health check's HTTP client (Boost.Beast over Asio coroutines, OpenSSL for https).
#include "link/relay_health.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "link/relay_tls.hpp"
#include "link/relay_url.hpp"

namespace qv::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes each awaited operation return its error code in a tuple instead of throwing, so that
// failures can be passed on as Result values.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A template so that the plain TCP stream and the TLS stream share one request path. Both
// references must outlive the exchange, which holds because fetch awaits it while owning them.
template <class Stream>
asio::awaitable<Result<RelayHealthResponse>> exchange(Stream& stream, const RelayEndpoint& ep) {
  http::request<http::empty_body> req{http::verb::get, ep.target, 11};
  req.set(http::field::host, ep.host_header);
  req.set(http::field::user_agent, fmt::format("quorvane/{}", kCliVersion));
  req.set(http::field::accept, "application/json");
  auto [wec, wn] = co_await http::async_write(stream, req, kAwait);
  (void)wn;
  if (wec) co_return fail(wec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Has to be set before the read: a body over the limit then ends async_read with an error
  // instead of filling memory.
  parser.body_limit(kHealthBodyLimit);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kAwait);
  (void)rn;
  if (rec) co_return fail(rec.message());
  const auto& res = parser.get();
  const unsigned status = res.result_int();
  // Redirects are not followed, so a 301 or 302 is an error like any other status outside the
  // range.
  if (status < 200 || status > 299) co_return fail(fmt::format("relay health status {}", status));
  co_return parse_health_response(res.body());
}

asio::awaitable<Result<RelayHealthResponse>> fetch(std::string url, RelayClientOptions options) {
  auto ep = parse_relay_endpoint(url);
  if (!ep) co_return fail(ep.error());
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(ep->host, std::to_string(ep->port), kAwait);
  if (rec) co_return fail(rec.message());
  beast::tcp_stream tcp_stream(ex);
  auto [cec, endpoint] = co_await tcp_stream.async_connect(results, kAwait);
  (void)endpoint;
  if (cec) co_return fail(cec.message());
  if (!ep->tls) {
    auto plain = co_await exchange(tcp_stream, *ep);
    co_return plain;
  }
  auto ctx = make_relay_tls_context(options);
  if (!ctx) co_return fail(ctx.error());
  // The connected socket moves into the TLS stream here, so tcp_stream must not be used after this
  // line.
  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_stream), **ctx);
  // The server name travels in the first handshake message and so must be set before
  // async_handshake. It can only carry DNS names, which is why IP literals skip it.
  if (!is_ip_literal(ep->host) && !SSL_set_tlsext_host_name(tls.native_handle(), ep->host.c_str())) {
    co_return fail("failed to set TLS server name");
  }
  // Checking the certificate chain alone would accept a valid certificate issued for another host;
  // this also ties it to the host that was asked for.
  tls.set_verify_callback(asio::ssl::host_name_verification(ep->host));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (hec) co_return fail(hec.message());
  auto secured = co_await exchange(tls, *ep);
  co_return secured;
}

// The wait's error code is dropped, so a cancelled sleep simply returns early.
asio::awaitable<void> health_sleep(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(d);
  (void)co_await timer.async_wait(kAwait);
}

}  // namespace

asio::awaitable<Result<RelayHealthResponse>> fetch_relay_health(std::string url, RelayClientOptions options) {
  auto fetched = co_await fetch(std::move(url), std::move(options));
  co_return fetched;
}

asio::awaitable<std::optional<RelayCompatibility>> check_relay_health(std::string relay, RelayClientOptions options,
                                                                      std::chrono::milliseconds timeout) {
  auto url = health_url(relay);
  if (!url) co_return std::nullopt;
  // Whichever side finishes first wins and the other is cancelled. Index 0 is the fetch and index
  // 1 the timer. A fetch that fails quickly also wins, with its error inside the result, so an
  // unreachable relay does not use up the whole timeout.
  auto outcome = co_await (fetch(std::move(*url), std::move(options)) || health_sleep(timeout));
  if (outcome.index() == 1) co_return std::nullopt;
  auto& health = std::get<0>(outcome);
  if (!health) co_return std::nullopt;
  co_return check_relay_compatibility(*health, kCliVersion);
}

}  // namespace qv::link
