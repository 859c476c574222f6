/*
 * Encodes and decodes PlainMsg through the generic codec that its Enum table drives. The two
 * appending overloads predict the length, make room, write, and cut the buffer back to its old
 * size if the writer fails.
 */
#include "protocol/plain_msg.hpp"

#include "protocol/codec.hpp"

namespace qv::proto {

namespace {

// Built at compile time with static storage, so the span handed out below stays valid for the
// whole run.
constexpr auto kKindNames = [] {
  std::array<std::string_view, kPlainMsgKindCount> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = Enum<PlainMsg>::variants[i].name;
  return names;
}();

}  // namespace

std::span<const std::string_view> plain_msg_kind_names() { return kKindNames; }

Result<std::vector<uint8_t>> encode_plain_msg(const PlainMsg& m) { return encode(m); }

Result<void> encode_plain_msg_into(std::vector<uint8_t>& out, const PlainMsg& m) {
  const size_t start = out.size();
  const uint64_t len = predict_len(m);
  if (len == kLenFailure) return fail(std::string(kWriterOverflow));
  out.reserve(start + len);
  Writer w(out);
  write(w, m);
  if (w.failed()) {
    out.resize(start);
    return fail(std::string(kWriterOverflow));
  }
  return {};
}

Result<void> encode_plain_msg_into(ByteBuffer& out, const PlainMsg& m) {
  const size_t start = out.size();
  const uint64_t len = predict_len(m);
  // Comparing with the room left avoids computing start + len, which could wrap around.
  if (len == kLenFailure || len > out.max_size() - start) return fail(std::string(kWriterOverflow));
  out.resize(start + len);
  Writer w(std::span<uint8_t>(out).subspan(start));
  write(w, m);
  // A short write would leave unwritten bytes at the tail, so the length must match exactly.
  if (w.failed() || w.written() != len) {
    out.resize(start);
    return fail(std::string(kWriterOverflow));
  }
  return {};
}

Result<PlainMsg, DecodeError> decode_plain_msg(std::span<const uint8_t> bytes) { return decode<PlainMsg>(bytes); }

}  // namespace qv::proto
