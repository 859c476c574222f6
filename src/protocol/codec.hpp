#pragma once
// Entry points of the message codecs: a thrown DecodeError becomes a Result, a writer's
// overflow an Error, and a count runs the writer itself.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/msgpack_reader.hpp"
#include "protocol/msgpack_writer.hpp"
#include "protocol/rec.hpp"
#include "base/result.hpp"

namespace qv::proto {

// Text of the error an encoder returns when a length does not fit MessagePack's headers.
inline constexpr std::string_view kWriterOverflow = "msgpack value too large to encode";

// Decodes one value from the start of `bytes` with `read`; bytes after it are ignored.
template <class F>
auto decode_value(std::span<const uint8_t> bytes, F&& read)
    -> Result<decltype(read(std::declval<Reader&>())), DecodeError> {
  try {
    Reader r(bytes);
    return read(r);
  } catch (const DecodeError& e) {
    return fail(e);
  }
}

// Runs `write` into a new byte vector, sized once from a count of the same writes (a count
// costs a fraction of the writes) and then filled in place: growing it item by item costs a
// copy or a zeroing of every item.
template <class F>
Result<std::vector<uint8_t>> encode_value(F&& write) {
  EncodedLenCounter c;
  Writer counter(c);
  write(counter);
  if (counter.failed() || c.count > std::vector<uint8_t>().max_size()) return fail(std::string(kWriterOverflow));
  std::vector<uint8_t> out(static_cast<size_t>(c.count));
  Writer w{std::span<uint8_t>(out)};
  write(w);
  if (w.failed() || w.written() != out.size()) return fail(std::string(kWriterOverflow));
  return out;
}

// Runs `write` against a counter; the writer's error when a length does not fit.
template <class F>
Result<void> count_value(EncodedLenCounter& c, F&& write) {
  Writer w(c);
  write(w);
  if (w.failed()) return fail(std::string(kWriterOverflow));
  return {};
}

// Runs `write` against a fresh counter: the length, or kLenFailure when it cannot be made.
template <class F>
uint64_t predict_value(F&& write) {
  EncodedLenCounter c;
  Writer w(c);
  write(w);
  return w.failed() ? kLenFailure : c.count;
}

// Encodes, decodes and sizes any value that has a Codec.
template <Writable T>
Result<std::vector<uint8_t>> encode(const T& v) {
  return encode_value([&](Writer& w) { write(w, v); });
}
template <Readable T>
Result<T, DecodeError> decode(std::span<const uint8_t> bytes) {
  return decode_value(bytes, [](Reader& r) { return read<T>(r); });
}
// Adds v's encoded length to the counter.
template <Writable T>
Result<void> count_len(EncodedLenCounter& c, const T& v) {
  return count_value(c, [&](Writer& w) { write(w, v); });
}
// v's encoded length, or kLenFailure when it cannot be encoded.
template <Writable T>
uint64_t predict_len(const T& v) {
  return predict_value([&](Writer& w) { write(w, v); });
}

}  // namespace qv::proto
