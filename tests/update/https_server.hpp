#pragma once
// An HTTPS server on 127.0.0.1 for tests that run the real `curl`: fixed answers by request path,
// each with an optional delay before the response; anything else is a 404. Its certificate comes
// from a throwaway CA (curl trusts it through CURL_CA_BUNDLE).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/loopback_relay.hpp"

namespace qv::update::testing {

struct HttpsRoute {
  unsigned status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool announce_length = true;  // false: no Content-Length, the body ends with the connection
  // After this many body bytes the answer pauses for `stall` (a slow download).
  std::size_t stall_after = std::string::npos;
  std::chrono::milliseconds stall{0};
  // The body over and over, unannounced, until the client goes (a body that never ends).
  bool endless = false;
};

class HttpsServer {
 public:
  HttpsServer(const link::testing::TestCertificates& certs, std::map<std::string, HttpsRoute> routes);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://localhost:{port}{path}".
  std::string url(const std::string& path) const;
  // Body bytes of `path` the client has taken so far, over every request.
  std::uint64_t body_bytes_sent(const std::string& path) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qv::update::testing
