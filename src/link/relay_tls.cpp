/*
 * Builds the TLS client context for relay connections and tells IP literals from host names. The
 * context verifies the peer's chain only; callers add the host name check on their own stream.
 */
#include "link/relay_tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/tls_defaults.hpp"

namespace qv::link {

Result<std::shared_ptr<boost::asio::ssl::context>> make_relay_tls_context(const RelayClientOptions& options) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (options.ca_file) {
    ctx->load_verify_file(options.ca_file->string(), ec);
    // A CA file replaces the system roots rather than adding to them, and one that fails to load
    // is an error, with no fallback.
    if (ec) return fail(Error(ec.message()).context("failed to load relay CA file " + options.ca_file->string()));
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return fail(Error(ec.message()).context("failed to load the system root certificates"));
  }
  ctx->set_verify_mode(ssl::verify_peer);
  const auto& prefs = qv::tls_defaults();
  SSL_CTX* native = ctx->native_handle();
  // OpenSSL keeps the TLS 1.3 suites apart from the TLS 1.2 cipher list, so each needs its own
  // call.
  SSL_CTX_set_ciphersuites(native, prefs.tls13_ciphersuites);
  SSL_CTX_set_cipher_list(native, prefs.tls12_cipher_list);
  SSL_CTX_set1_groups_list(native, prefs.groups);
  return ctx;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace qv::link
