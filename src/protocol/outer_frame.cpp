#include "protocol/outer_frame.hpp"

#include "protocol/codec.hpp"
#include "protocol/record.hpp"

namespace qv::proto {

namespace {

constexpr VariantDesc kRoleVariants[] = {{"cli"}, {"app"}};
constexpr VariantDesc kDirectionVariants[] = {{"cli_to_app"}, {"app_to_cli"}};
constexpr VariantDesc kIntentVariants[] = {{"resume"}, {"takeover"}};
constexpr VariantDesc kErrorCodeVariants[] = {
    {"invalid_room_id"},     {"server_at_capacity"},       {"join_timeout"},      {"frame_too_large"},
    {"invalid_join"},        {"join_room_role_mismatch"},  {"peer_not_registered"}, {"admission_rejected"},
    {"join_notification_failed"}, {"heartbeat_timeout"},   {"rate_limited"},      {"room_expired"},
    {"app_session_taken"}};
constexpr EnumDesc kRole{"Role", kRoleVariants};
constexpr EnumDesc kDirection{"Direction", kDirectionVariants};
constexpr EnumDesc kIntent{"AppJoinIntent", kIntentVariants};
constexpr EnumDesc kErrorCode{"RelayErrorCode", kErrorCodeVariants};

constexpr VariantDesc kFrameVariants[] = {
    {"join", VariantKind::Struct}, {"join_accepted"}, {"peer_joined", VariantKind::Struct},
    {"peer_left", VariantKind::Struct}, {"data", VariantKind::Struct}, {"ack", VariantKind::Struct},
    {"evicted"}, {"ping"}, {"pong"}, {"error", VariantKind::Struct}};
constexpr EnumDesc kFrame{"OuterFrame", kFrameVariants};

using P = Presence;
constexpr FieldDesc kJoinFields[] = {{"room_id"},
                                     {"role"},
                                     {"device_pubkey"},
                                     {"pairing_token_proof", P::Optional},
                                     {"relay_admission", P::Defaulted},
                                     {"connection_salt", P::Defaulted},
                                     {"supports_join_accepted", P::Defaulted},
                                     {"app_join_intent", P::Defaulted}};
constexpr FieldDesc kPeerJoinedFields[] = {
    {"role"}, {"device_pubkey"}, {"pairing_token_proof", P::Optional}, {"connection_salt", P::Defaulted}};
constexpr FieldDesc kPeerLeftFields[] = {{"role"}};
constexpr FieldDesc kDataFields[] = {{"room_id"}, {"direction"}, {"seq"}, {"nonce"}, {"ciphertext"}};
constexpr FieldDesc kAckFields[] = {{"room_id"}, {"direction"}, {"seq"}};
constexpr FieldDesc kErrorFields[] = {{"message"}, {"code", P::Defaulted}};

constexpr RecordDesc kJoinDesc{"struct variant OuterFrame::Join", kJoinFields};
constexpr RecordDesc kPeerJoinedDesc{"struct variant OuterFrame::PeerJoined", kPeerJoinedFields};
constexpr RecordDesc kPeerLeftDesc{"struct variant OuterFrame::PeerLeft", kPeerLeftFields};
constexpr RecordDesc kDataDesc{"struct variant OuterFrame::Data", kDataFields};
constexpr RecordDesc kAckDesc{"struct variant OuterFrame::Ack", kAckFields};
constexpr RecordDesc kErrorDesc{"struct variant OuterFrame::Error", kErrorFields};

void write_opt_key_field(Writer& w, std::string_view key, const std::optional<Key32>& k) {
  w.key(key);
  if (k) {
    w.fixed_bytes(*k);
  } else {
    w.nil();
  }
}

// The fields a data frame and its acknowledgement share, in wire order.
void write_position_fields(Writer& w, std::string_view room_id, Direction direction, uint64_t seq) {
  write_string_field(w, "room_id", room_id);
  write_string_field(w, "direction", wire_name(direction));
  write_u64_field(w, "seq", seq);
}

// Field i (0..2) of the fields a data frame and its acknowledgement share.
template <class Frame>
void read_position_field(size_t i, Reader& r, Frame& f) {
  switch (i) {
    case 0: f.room_id = r.read_string(); break;
    case 1: f.direction = read_unit_enum<Direction>(r, kDirection); break;
    default: f.seq = r.read_u64(); break;
  }
}

Key32 read_key(Reader& r) {
  Key32 k{};
  r.read_fixed(k);
  return k;
}

std::optional<Key32> read_opt_key(Reader& r) {
  return read_opt(r, [](Reader& rr) { return read_key(rr); });
}

struct FrameWriter {
  Writer& w;
  void operator()(const JoinFrame& f) const {
    w.variant_head("join");
    w.map_header(8);
    write_string_field(w, "room_id", f.room_id);
    write_string_field(w, "role", wire_name(f.role));
    w.key("device_pubkey");
    w.fixed_bytes(f.device_pubkey);
    write_opt_key_field(w, "pairing_token_proof", f.pairing_token_proof);
    write_opt_key_field(w, "relay_admission", f.relay_admission);
    write_opt_key_field(w, "connection_salt", f.connection_salt);
    write_bool_field(w, "supports_join_accepted", f.supports_join_accepted);
    write_string_field(w, "app_join_intent", wire_name(f.app_join_intent));
  }
  void operator()(const JoinAcceptedFrame&) const { w.str("join_accepted"); }
  void operator()(const PeerJoinedFrame& f) const {
    w.variant_head("peer_joined");
    w.map_header(4);
    write_string_field(w, "role", wire_name(f.role));
    w.key("device_pubkey");
    w.fixed_bytes(f.device_pubkey);
    write_opt_key_field(w, "pairing_token_proof", f.pairing_token_proof);
    write_opt_key_field(w, "connection_salt", f.connection_salt);
  }
  void operator()(const PeerLeftFrame& f) const {
    w.variant_head("peer_left");
    w.map_header(1);
    write_string_field(w, "role", wire_name(f.role));
  }
  void operator()(const DataFrame& f) const {
    w.variant_head("data");
    w.map_header(5);
    write_position_fields(w, f.room_id, f.direction, f.seq);
    w.key("nonce");
    w.fixed_bytes(f.nonce);
    w.key("ciphertext");
    w.bytes(f.ciphertext);
  }
  void operator()(const AckFrame& f) const {
    w.variant_head("ack");
    w.map_header(3);
    write_position_fields(w, f.room_id, f.direction, f.seq);
  }
  void operator()(const EvictedFrame&) const { w.str("evicted"); }
  void operator()(const PingFrame&) const { w.str("ping"); }
  void operator()(const PongFrame&) const { w.str("pong"); }
  void operator()(const ErrorFrame& f) const {
    w.variant_head("error");
    w.map_header(f.code ? 2 : 1);
    write_string_field(w, "message", f.message);
    if (f.code) write_string_field(w, "code", wire_name(*f.code));
  }
};

OuterFrame read_struct_variant(size_t v, Reader& r) {
  switch (v) {
    case 0: {
      JoinFrame f;
      read_record(r, kJoinDesc, [&](size_t i, Reader& rr) {
        switch (i) {
          case 0: f.room_id = rr.read_string(); break;
          case 1: f.role = read_unit_enum<Role>(rr, kRole); break;
          case 2: f.device_pubkey = read_key(rr); break;
          case 3: f.pairing_token_proof = read_opt_key(rr); break;
          case 4: f.relay_admission = read_opt_key(rr); break;
          case 5: f.connection_salt = read_opt_key(rr); break;
          case 6: f.supports_join_accepted = rr.read_bool(); break;
          case 7: f.app_join_intent = read_unit_enum<AppJoinIntent>(rr, kIntent); break;
        }
      });
      return f;
    }
    case 2: {
      PeerJoinedFrame f;
      read_record(r, kPeerJoinedDesc, [&](size_t i, Reader& rr) {
        switch (i) {
          case 0: f.role = read_unit_enum<Role>(rr, kRole); break;
          case 1: f.device_pubkey = read_key(rr); break;
          case 2: f.pairing_token_proof = read_opt_key(rr); break;
          case 3: f.connection_salt = read_opt_key(rr); break;
        }
      });
      return f;
    }
    case 3: {
      PeerLeftFrame f;
      read_record(r, kPeerLeftDesc, [&](size_t, Reader& rr) { f.role = read_unit_enum<Role>(rr, kRole); });
      return f;
    }
    case 4: {
      DataFrame f;
      read_record(r, kDataDesc, [&](size_t i, Reader& rr) {
        switch (i) {
          case 3: rr.read_fixed(f.nonce); break;
          case 4: f.ciphertext = rr.read_bytes(); break;
          default: read_position_field(i, rr, f); break;
        }
      });
      return f;
    }
    case 5: {
      AckFrame f;
      read_record(r, kAckDesc, [&](size_t i, Reader& rr) { read_position_field(i, rr, f); });
      return f;
    }
    default: {
      ErrorFrame f;
      read_record(r, kErrorDesc, [&](size_t i, Reader& rr) {
        if (i == 0) {
          f.message = rr.read_string();
        } else {
          f.code = read_opt(rr, [](Reader& r2) { return read_unit_enum<RelayErrorCode>(r2, kErrorCode); });
        }
      });
      return f;
    }
  }
}

OuterFrame unit_frame(size_t v) {
  switch (v) {
    case 1: return JoinAcceptedFrame{};
    case 6: return EvictedFrame{};
    case 7: return PingFrame{};
    default: return PongFrame{};
  }
}

}  // namespace

std::string_view wire_name(Role v) { return kRoleVariants[static_cast<size_t>(v)].name; }
std::string_view wire_name(Direction v) { return kDirectionVariants[static_cast<size_t>(v)].name; }
std::string_view wire_name(AppJoinIntent v) { return kIntentVariants[static_cast<size_t>(v)].name; }
std::string_view wire_name(RelayErrorCode v) { return kErrorCodeVariants[static_cast<size_t>(v)].name; }
std::string_view display_name(Role v) { return v == Role::Cli ? "Cli" : "App"; }

bool is_retryable(RelayErrorCode v) {
  switch (v) {
    case RelayErrorCode::ServerAtCapacity:
    case RelayErrorCode::JoinTimeout:
    case RelayErrorCode::JoinNotificationFailed:
    case RelayErrorCode::HeartbeatTimeout:
    case RelayErrorCode::RateLimited: return true;
    default: return false;
  }
}

std::string_view code_text(const std::optional<RelayErrorCode>& code) {
  return code ? wire_name(*code) : std::string_view("unknown");
}

void write_outer_frame(Writer& w, const OuterFrame& f) { std::visit(FrameWriter{w}, f); }

OuterFrame read_outer_frame(Reader& r) {
  std::optional<OuterFrame> content;
  size_t v = read_external_enum(r, kFrame, [&](size_t idx, Reader& rr) { content = read_struct_variant(idx, rr); });
  if (content) return std::move(*content);
  return unit_frame(v);
}

Result<std::vector<uint8_t>> encode_outer_frame(const OuterFrame& f) {
  return encode_value([&](Writer& w) { write_outer_frame(w, f); });
}

Result<OuterFrame, DecodeError> decode_outer_frame(std::span<const uint8_t> bytes) {
  return decode_value(bytes, [](Reader& r) { return read_outer_frame(r); });
}

uint64_t predict_data_frame_len(std::string_view room_id, Direction, uint64_t seq, const Nonce12& nonce,
                                uint64_t ciphertext_len) {
  uint64_t high = 0;
  for (uint8_t b : nonce) high += b >= 0x80;
  uint64_t cipher = 0;
  if (ciphertext_len == 0) {
    cipher = 1;
  } else if (ciphertext_len <= 0xffffffffULL) {
    cipher = bin_header_len(ciphertext_len) + ciphertext_len;
  } else {
    return kLenFailure;
  }
  uint64_t n = 70 + str_len(room_id.size()) + uint_len(seq) + high;
  return sat_add(n, cipher);
}

}  // namespace qv::proto
