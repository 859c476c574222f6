#pragma once
// The TLS client context of the relay clients: system roots (or a given CA file), peer
// verification on, the program's cipher preferences, TLS 1.2 at least.
#include <memory>
#include <string>

#include "link/relay_transport.hpp"
#include "base/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace qv::link {

Result<std::shared_ptr<boost::asio::ssl::context>> make_relay_tls_context(const RelayClientOptions& options);

// True when the host is an IP literal (no SNI is sent for those).
bool is_ip_literal(const std::string& host);

}  // namespace qv::link
