#pragma once
// A relay for tests on 127.0.0.1: serves the health endpoint and /ws, admits one `cli` and one
// `app`, announces each to the other with peer_joined, forwards data frames, and lets a test
// inject faults (drop the cli, send it any bytes, refuse connections for a while).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::link::testing {

// A throwaway CA and a server certificate it signed, made with the openssl command line.
struct TestCertificates {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
// `names` go into the server certificate's subjectAltName, e.g. "DNS:localhost".
TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::string& names);

struct LoopbackRelayOptions {
  std::optional<TestCertificates> tls;  // wss/https when set
  enum class Health { Answer, Silent } health = Health::Answer;
  unsigned health_status = 200;
  std::string health_body = R"({"status":"ok","version":"0.3.0","protocol_version":1})";
  bool announce_peers = true;  // send peer_joined both ways once both members joined
  bool stall_cli = false;      // stop reading from the cli after its join
};

class LoopbackRelay {
 public:
  explicit LoopbackRelay(LoopbackRelayOptions options = {});
  ~LoopbackRelay();
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:{port}" (or "wss://localhost:{port}" with TLS) followed by `suffix`.
  std::string url(const std::string& suffix = "") const;

  // The first message of each cli connection, and the request target of its upgrade.
  std::vector<std::vector<uint8_t>> cli_joins() const;
  std::vector<std::string> cli_targets() const;
  size_t health_requests() const;
  // Blocks until `n` cli joins have arrived (false after `limit`).
  bool wait_cli_joins(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Blocks until `n` joined cli connections have ended (false after `limit`).
  bool wait_cli_leaves(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  void send_to_cli(std::vector<uint8_t> bytes);
  void drop_cli();
  // Ends the cli's connection as a relay does: a WebSocket close, after what was sent to it.
  void close_cli();
  // While refusing, the listener is closed, so connections fail at once.
  void set_refusing(bool refusing);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A TCP listener on 127.0.0.1 that accepts and then never answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  uint16_t port() const { return port_; }
  bool wait_accepted(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace qv::link::testing
