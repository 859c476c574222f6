#pragma once
// What the relay says while the program waits for the app, and relay error frames during a
// session: classification, the unusable-frame log rule and the error report.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "link/crypto.hpp"
#include "link/link_observer.hpp"
#include "link/pairing.hpp"
#include "protocol/outer_frame.hpp"
#include "base/result.hpp"

namespace qv::link {

// Relay text (error messages, decoder reasons) as it may reach a terminal or the log: invalid
// UTF-8 repaired, then every C0 control, DEL and C1 control dropped.
std::string sanitize_relay_text(std::string_view text);

// "relay rejected connection[ ({code}[ retryable])]: {message}", message sanitized.
std::string relay_rejection_message(const proto::ErrorFrame& frame);

struct WaitIgnored {
  std::optional<std::string> reason;
};
struct WaitJoined {
  SessionKeys keys;
};
struct WaitRejected {
  std::string message;
};
using WaitFrameOutcome = std::variant<WaitIgnored, WaitJoined, WaitRejected>;

// Judges one binary message received while waiting for the app. Never fails.
WaitFrameOutcome classify_wait_frame(PairingContext& pairing, std::span<const uint8_t> bytes);
WaitFrameOutcome classify_wait_frame(PairingContext& pairing, std::span<const uint8_t> bytes, uint64_t now_unix);

// Counts every ignored frame; logs the reason only among the first five of one wait.
inline constexpr uint32_t kLoggedUnusableFrames = 5;
void log_unusable_wait_frame(uint32_t& counter, const std::optional<std::string>& reason);

// A data frame addressed to another room or travelling the other way is refused before any
// decryption is tried.
Result<void> check_inbound_data_frame(const proto::DataFrame& frame, std::string_view room_id,
                                      proto::Direction expected);

// Logs one relay error frame of a session (WARN) with its code text and retryable class, naming
// the observer's session id when it has one, and reports it to the observer.
void report_relay_error(std::string_view message, const std::optional<proto::RelayErrorCode>& code,
                        LinkObserver& observer);
std::string relay_error_log_line(std::string_view message, const std::optional<proto::RelayErrorCode>& code,
                                 const std::optional<std::string>& gui_session_id);

}  // namespace qv::link
