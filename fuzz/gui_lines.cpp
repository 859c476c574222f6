// What a GUI host hands the program: workspace-terminal lines, base64 bytes, the size variables,
// the resize file and the session id. Accepted lines encode again to a line that decodes to the
// same envelope; numbers read back as what they say; a session id keeps only its safe characters.
#include <fuzzer/FuzzedDataProvider.h>

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "gui_bridge/bridge_env.hpp"
#include "gui_bridge/terminal_protocol.hpp"

namespace {

using namespace qv::gui_bridge;

void line(std::string_view text) {
  auto decoded = decode_gui_terminal_envelope(text);
  if (!decoded) return;
  auto first = encode_gui_terminal_envelope(decoded->token, decoded->message);
  QV_FUZZ_CHECK(first.ok(), "a decoded line encodes again");
  auto again = decode_gui_terminal_envelope(*first);
  QV_FUZZ_CHECK(again.ok() && *again == *decoded, "an encoded line decodes to the same envelope");
  auto second = encode_gui_terminal_envelope(again->token, again->message);
  QV_FUZZ_CHECK(second.ok() && *second == *first, "the encoding is canonical");
}

void base64(std::string_view text) {
  auto bytes = decode_gui_base64(text);
  if (!bytes) return;
  QV_FUZZ_CHECK(encode_gui_base64(*bytes) == text, "accepted base64 is the canonical form of its bytes");
}

// The number rule: "+", leading zeros, then the value's digits.
std::string canonical_number(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  while (token.size() > 1 && token.front() == '0') token.remove_prefix(1);
  return std::string(token);
}

void numbers(FuzzedDataProvider& in) {
  const std::string cols = in.ConsumeRandomLengthString(32);
  const std::string rows = in.ConsumeRandomLengthString(32);
  const std::string rest = in.ConsumeRemainingBytesAsString();
  if (auto n = parse_gui_u16(cols)) {
    QV_FUZZ_CHECK(std::to_string(*n) == canonical_number(cols), "a size token reads as the number it writes");
  }
  auto env = qv::Env::fixed(
      {{std::string(kColsVar), cols}, {std::string(kRowsVar), rows}, {std::string(kSessionIdVar), rest}});
  if (auto size = read_gui_env_size(env)) {
    QV_FUZZ_CHECK(size->cols != 0 && size->rows != 0, "a size from the variables has two sides");
  }
  if (qv::is_valid_utf8(rest)) {
    if (auto size = parse_gui_size_text(rest)) {
      QV_FUZZ_CHECK(size->cols != 0 && size->rows != 0, "a size from the resize file has two sides");
    }
  }
  const std::string id = sanitize_gui_session_id(rest);
  QV_FUZZ_CHECK(id.size() <= kMaxSessionIdChars, "a session id is short");
  for (char c : id) {
    const bool safe =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    QV_FUZZ_CHECK(safe, "a session id holds only letters, digits, - and _");
  }
  QV_FUZZ_CHECK(sanitize_gui_session_id(id) == id, "a clean session id stays as it is");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: line(in.ConsumeRemainingBytesAsString()); break;
    case 1: base64(in.ConsumeRemainingBytesAsString()); break;
    default: numbers(in); break;
  }
  return 0;
}
