/*
 * Turns what the relay sends into outcomes, messages and log lines. While the program waits for
 * the app, classify_wait_frame decodes each binary message and sorts it: an error frame becomes a
 * rejection, a data frame is ignored whether or not it passes its check, and the rest goes to
 * admit_app_peer, whose keys make the join outcome. Error frames of a running session go through
 * report_relay_error to the log and the observer.
 */
#include "link/relay_errors.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace qv::link {

namespace {

std::string join_chain(const Error& e) {
  std::string out = e.message();
  for (const auto& c : e.causes()) {
    out += ": ";
    out += c;
  }
  return out;
}

}  // namespace

std::string sanitize_relay_text(std::string_view text) {
  std::string valid = qv::to_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  // Bytes are tested one at a time, which is sound because UTF-8 never uses values below 0x80
  // inside a multi-byte character. Tab and newline go too, so the result stays on one line. With
  // ESC [31mHi only the ESC byte is dropped and "[31mHi" remains as harmless-looking text.
  for (size_t i = 0; i < valid.size(); ++i) {
    auto b = static_cast<unsigned char>(valid[i]);
    if (b < 0x20 || b == 0x7f) continue;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (b == 0xc2 && i + 1 < valid.size()) {
      // In valid UTF-8 a C2 is always a lead byte, so the next byte completes the character. C2 85
      // is dropped as a pair, while C2 A9 falls through and both its bytes are copied.
      auto next = static_cast<unsigned char>(valid[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        // Together with the loop's own step this passes over both bytes; a continuation byte left
        // alone would make the output invalid UTF-8.
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(b));
  }
  return out;
}

std::string relay_rejection_message(const proto::ErrorFrame& frame) {
  std::string message = sanitize_relay_text(frame.message);
  if (!frame.code) return fmt::format("relay rejected connection: {}", message);
  if (proto::is_retryable(*frame.code)) {
    return fmt::format("relay rejected connection ({} retryable): {}", proto::wire_name(*frame.code), message);
  }
  return fmt::format("relay rejected connection ({}): {}", proto::wire_name(*frame.code), message);
}

WaitFrameOutcome classify_wait_frame(PairingContext& pairing, std::span<const uint8_t> bytes) {
  return classify_wait_frame(pairing, bytes, unix_now_secs());
}

WaitFrameOutcome classify_wait_frame(PairingContext& pairing, std::span<const uint8_t> bytes, uint64_t now_unix) {
  auto decoded = proto::decode_outer_frame(bytes);
  if (!decoded) {
    return WaitIgnored{fmt::format("malformed relay frame: {}", sanitize_relay_text(decoded.error().text()))};
  }
  const proto::OuterFrame& frame = *decoded;
  if (const auto* err = std::get_if<proto::ErrorFrame>(&frame)) return WaitRejected{relay_rejection_message(*err)};
  if (const auto* joined = std::get_if<proto::PeerJoinedFrame>(&frame)) {
    // Logs only whether the proof and the salt are there, not their values.
    qv::write_log_line("DEBUG",
                       fmt::format("received peer_joined role={} proof={} salt={}", proto::display_name(joined->role),
                                   joined->pairing_token_proof ? "present" : "absent",
                                   joined->connection_salt ? "present" : "absent"));
  }
  if (const auto* data = std::get_if<proto::DataFrame>(&frame)) {
    // No keys exist yet at this point, so even a well-addressed data frame is ignored. It carries
    // no reason, while a misaddressed one carries the refusal text.
    auto routed = check_inbound_data_frame(*data, pairing.room_id(), proto::Direction::AppToCli);
    if (!routed) return WaitIgnored{routed.error().message()};
    return WaitIgnored{};
  }
  // Three results are possible: an error, which is ignored with its cause chain as the reason, an
  // empty value, which is ignored without one, and the session keys.
  auto admitted = admit_app_peer(pairing, frame, now_unix);
  if (!admitted) {
    return WaitIgnored{
        fmt::format("unverified peer_joined ignored: {}", sanitize_relay_text(join_chain(admitted.error())))};
  }
  if (!*admitted) return WaitIgnored{};
  return WaitJoined{**admitted};
}

void log_unusable_wait_frame(uint32_t& counter, const std::optional<std::string>& reason) {
  // Stops at the maximum, since wrapping to 0 would start the logging again. Counting comes before
  // the test, so the fifth frame is still logged and the sixth is not; frames without a reason use
  // up places as well.
  if (counter < std::numeric_limits<uint32_t>::max()) ++counter;
  if (reason && counter <= kLoggedUnusableFrames) {
    qv::write_log_line("WARN", fmt::format("ignoring unusable frame while waiting for app: {}", *reason));
  }
}

Result<void> check_inbound_data_frame(const proto::DataFrame& frame, std::string_view room_id,
                                      proto::Direction expected) {
  if (frame.room_id != room_id) {
    return fail(fmt::format("data frame for another room refused: {}", sanitize_relay_text(frame.room_id)));
  }
  if (frame.direction != expected) {
    return fail(fmt::format("data frame with direction {} refused", proto::wire_name(frame.direction)));
  }
  return {};
}

std::string relay_error_log_line(std::string_view message, const std::optional<proto::RelayErrorCode>& code,
                                 const std::optional<std::string>& gui_session_id) {
  std::string clean = sanitize_relay_text(message);
  // An error without a code counts as not retryable.
  const bool retryable = code && proto::is_retryable(*code);
  if (gui_session_id) {
    return fmt::format("relay error gui_session={} code={} retryable={} message={}", *gui_session_id,
                       proto::code_text(code), retryable, clean);
  }
  return fmt::format("relay error code={} retryable={} message={}", proto::code_text(code), retryable, clean);
}

void report_relay_error(std::string_view message, const std::optional<proto::RelayErrorCode>& code,
                        LinkObserver& observer) {
  qv::write_log_line("WARN", relay_error_log_line(message, code, observer.session_id()));
  observer.relay_error(proto::code_text(code), code && proto::is_retryable(*code), sanitize_relay_text(message));
}

}  // namespace qv::link
