/*
 * Plays the app's side of a pairing against a relay over a plain WebSocket. parse_pairing_uri
 * turns the printed URI into the fields that join needs, and join keeps them because await_cli
 * later checks the program's proof and key against the same URI. Each read runs the connection's
 * own event loop on the calling thread until that read ends, so nothing happens between calls. Key
 * pair and salt are made once per object and go into both the join frame and the key derivation,
 * which ties the two together. Call join before send, read or await_cli.
 */
#include "support/scripted_app.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <sodium.h>

#include <stdexcept>

#include "link/base64.hpp"
#include "link/relay_url.hpp"

namespace qv::link::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// Unknown parameters are skipped, and when one is repeated its last value wins. Values arrive
// percent-decoded from Boost.URL before the base64url step.
std::optional<PairingUriFields> parse_pairing_uri(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed || parsed->scheme() != "quorvane" || parsed->host() != "pair") return std::nullopt;
  PairingUriFields f;
  bool have_relay = false, have_room = false, have_key = false, have_token = false;
  for (auto param : parsed->params()) {
    if (param.key == "relay") {
      f.relay = param.value;
      have_relay = true;
    } else if (param.key == "room") {
      f.room = param.value;
      have_room = true;
    } else if (param.key == "kind") {
      f.kind = param.value;
    } else if (param.key == "pubkey") {
      auto key = base64url_decode(param.value);
      // The length check must come before the copy, because cli_public is a fixed 32-byte array
      // and a longer key would run past its end.
      if (!key || key->size() != 32) return std::nullopt;
      std::copy(key->begin(), key->end(), f.cli_public.begin());
      have_key = true;
    } else if (param.key == "token") {
      auto token = base64url_decode(param.value);
      if (!token) return std::nullopt;
      f.token = *token;
      have_token = true;
    }
  }
  // The kind is left out of this test, so a URI without it still parses and leaves that field
  // empty.
  if (!have_relay || !have_room || !have_key || !have_token) return std::nullopt;
  return f;
}

namespace {

void feed(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void feed(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Uses the init/update/final form because it takes a key of any length; libsodium's one-shot call
// expects exactly 32 bytes, and the salt used as key below is longer.
Key32 hmac(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, msg.data(), msg.size());
  Key32 out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

}  // namespace

SessionKeys app_side_session_keys(std::string_view room, const Key32& app_private, const Key32& app_public,
                                  const Key32& cli_public, std::span<const uint8_t> token, const Key32& cli_salt,
                                  const Key32& app_salt) {
  Key32 shared = x25519(app_private, cli_public);
  std::vector<uint8_t> salt;
  feed(salt, kVersionLabel);
  // The room's length goes in as four bytes, high byte first, so a 300-byte room gives 00 00 01
  // 2c. With the length in front, the end of the room cannot be confused with the start of the key
  // that follows.
  const auto n = static_cast<uint32_t>(room.size());
  salt.push_back(static_cast<uint8_t>(n >> 24));
  salt.push_back(static_cast<uint8_t>(n >> 16));
  salt.push_back(static_cast<uint8_t>(n >> 8));
  salt.push_back(static_cast<uint8_t>(n));
  feed(salt, room);
  feed(salt, cli_public);
  feed(salt, app_public);
  Key32 token_hash{};
  crypto_hash_sha256(token_hash.data(), token.data(), token.size());
  feed(salt, token_hash);
  feed(salt, kConnectionSaltLabel);
  feed(salt, cli_salt);
  feed(salt, app_salt);
  // HKDF's extract step: the salt is the HMAC key and the shared secret is the message. Swapping
  // them gives other keys than the program's.
  Key32 prk = hmac(salt, shared);
  SessionKeys keys;
  for (int d = 0; d < 2; ++d) {
    std::vector<uint8_t> info;
    feed(info, d == 0 ? kCliToAppKeyLabel : kAppToCliKeyLabel);
    // HKDF's expand step ends its first block with the counter 1. One block is 32 bytes, a whole
    // key, so no second round is needed.
    info.push_back(0x01);
    keys.keys[static_cast<size_t>(d)] = hmac(prk, info);
  }
  return keys;
}

// The loop is declared before the stream, so it is destroyed after the stream that refers to it.
struct ScriptedApp::Conn {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
};

ScriptedApp::ScriptedApp() : keys_(generate_key_pair()) { random_bytes(salt_); }
ScriptedApp::~ScriptedApp() = default;

// The connection and the URI are not copied, so the twin has to join for itself before it can
// read.
std::unique_ptr<ScriptedApp> ScriptedApp::twin() const {
  auto copy = std::make_unique<ScriptedApp>();
  copy->keys_ = keys_;
  copy->salt_ = salt_;
  return copy;
}

proto::JoinFrame ScriptedApp::join_frame(const PairingUriFields& uri) const {
  proto::JoinFrame join;
  join.room_id = uri.room;
  join.role = proto::Role::App;
  join.device_pubkey = keys_.public_key;
  join.pairing_token_proof = pairing_token_proof(uri.token, uri.room, kRoleApp, keys_.public_key, salt_);
  join.relay_admission = relay_admission_proof(uri.token, uri.room);
  join.connection_salt = salt_;
  join.supports_join_accepted = false;
  join.app_join_intent = proto::AppJoinIntent::Takeover;
  return join;
}

void ScriptedApp::join(const PairingUriFields& uri) {
  uri_ = uri;
  auto ep = parse_relay_endpoint(relay_ws_url(uri.relay, uri.room, "app"));
  // Conn has no TLS layer, so a relay URL that asks for TLS is refused here.
  if (!ep || ep->tls) throw std::runtime_error("scripted app: unusable relay URL");
  conn_ = std::make_unique<Conn>();
  tcp::resolver resolver(conn_->ioc);
  beast::get_lowest_layer(conn_->ws).connect(resolver.resolve(ep->host, std::to_string(ep->port)));
  conn_->ws.handshake(ep->host_header, ep->target);
  conn_->ws.binary(true);
  auto bytes = proto::encode_outer_frame(join_frame(uri));
  if (!bytes) throw std::runtime_error("scripted app: join frame does not encode");
  send(*bytes);
}

void ScriptedApp::leave() { conn_.reset(); }

void ScriptedApp::send(std::span<const uint8_t> bytes) { conn_->ws.write(asio::buffer(bytes)); }

std::optional<std::vector<uint8_t>> ScriptedApp::read_for(std::chrono::milliseconds limit) {
  beast::flat_buffer buffer;
  auto& tcp = beast::get_lowest_layer(conn_->ws);
  // The stream's timer closes the connection at the deadline, which ends the read.
  tcp.expires_after(limit);
  boost::system::error_code ec;
  conn_->ws.async_read(buffer, [&ec](boost::system::error_code e, std::size_t) { ec = e; });
  // A loop that ran out of work in an earlier read stays stopped, and run would return at once
  // without this restart.
  conn_->ioc.restart();
  conn_->ioc.run();
  if (ec == beast::error::timeout) return std::nullopt;
  tcp.expires_never();
  if (ec) throw boost::system::system_error(ec, "scripted app: read");
  auto data = buffer.cdata();
  const auto* p = static_cast<const uint8_t*>(data.data());
  return std::vector<uint8_t>(p, p + data.size());
}

std::vector<uint8_t> ScriptedApp::read() {
  auto got = read_for(std::chrono::seconds(30));
  if (!got) throw std::runtime_error("scripted app: nothing from the relay within 30 s");
  return std::move(*got);
}

// Other frames, and peer_joined for another role, are skipped. Each read has its own 30 s, so the
// wait as a whole has no fixed limit.
SessionKeys ScriptedApp::await_cli() {
  for (;;) {
    auto frame = proto::decode_outer_frame(read());
    if (!frame) continue;
    const auto* pj = std::get_if<proto::PeerJoinedFrame>(&*frame);
    if (!pj || pj->role != proto::Role::Cli) continue;
    if (!pj->pairing_token_proof || !pj->connection_salt)
      throw std::runtime_error("scripted app: cli join lacks proof");
    if (pj->device_pubkey != uri_->cli_public) throw std::runtime_error("scripted app: cli key differs from the URI");
    if (!verify_pairing_token_proof(uri_->token, uri_->room, kRoleCli, pj->device_pubkey, *pj->connection_salt,
                                    *pj->pairing_token_proof)) {
      throw std::runtime_error("scripted app: cli proof does not verify");
    }
    return app_side_session_keys(uri_->room, keys_.private_key, keys_.public_key, pj->device_pubkey, uri_->token,
                                 *pj->connection_salt, salt_);
  }
}

}  // namespace qv::link::testing
