#pragma once
// An HTTPS server on 127.0.0.1 for tests that run the real `curl`: fixed answers by request path,
// each with an optional delay before the response; anything else is a 404. Its certificate comes
// from a throwaway CA (curl trusts it through CURL_CA_BUNDLE).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "support/loopback_relay.hpp"

namespace qv::update::testing {

struct HttpsRoute {
  unsigned status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class HttpsServer {
 public:
  HttpsServer(const link::testing::TestCertificates& certs, std::map<std::string, HttpsRoute> routes);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://localhost:{port}{path}".
  std::string url(const std::string& path) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qv::update::testing
