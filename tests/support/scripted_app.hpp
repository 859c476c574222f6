#pragma once
// A scripted app for tests: reads a printed pairing URI, joins the relay room as `app` with its
// own key pair and connection salt, checks the program's proof from the relay's peer_joined and
// derives the session keys from its own side.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/crypto.hpp"
#include "protocol/outer_frame.hpp"

namespace qv::link::testing {

struct PairingUriFields {
  std::string relay;
  std::string room;
  std::string kind;
  Key32 cli_public{};
  std::vector<uint8_t> token;
};
// Nothing when the text is not a complete pairing URI.
std::optional<PairingUriFields> parse_pairing_uri(std::string_view uri);

// The app's derivation: X25519 of the app's private key with the program's public key, then the
// same HKDF as the program; written separately so a fault on one side shows.
SessionKeys app_side_session_keys(std::string_view room, const Key32& app_private, const Key32& app_public,
                                  const Key32& cli_public, std::span<const uint8_t> token, const Key32& cli_salt,
                                  const Key32& app_salt);

class ScriptedApp {
 public:
  ScriptedApp();
  ~ScriptedApp();

  const Key32& public_key() const { return keys_.public_key; }
  const Key32& salt() const { return salt_; }
  // Another app with this one's key pair and connection salt: a stale copy of this app, which
  // joins with what this one has already joined with.
  std::unique_ptr<ScriptedApp> twin() const;

  // The join frame this app sends for the pairing (its proof over role app, key and salt).
  proto::JoinFrame join_frame(const PairingUriFields& uri) const;

  // Connects to the URI's relay as `app` and sends the join frame. Throws on failure.
  void join(const PairingUriFields& uri);
  // Drops the connection without a close frame, as an app that is killed does.
  void leave();
  // Reads until the program's peer_joined; throws unless its proof verifies. Returns the keys.
  SessionKeys await_cli();
  void send(std::span<const uint8_t> bytes);
  // The next message; nothing when none came within `limit` (the connection is then closed).
  std::optional<std::vector<uint8_t>> read_for(std::chrono::milliseconds limit);
  // The next message; throws when none came within 30 s.
  std::vector<uint8_t> read();

 private:
  struct Conn;
  std::unique_ptr<Conn> conn_;
  KeyPair keys_;
  Key32 salt_{};
  std::optional<PairingUriFields> uri_;
};

}  // namespace qv::link::testing
