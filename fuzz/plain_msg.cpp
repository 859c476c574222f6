// The end-to-end message as the app sends it, once opened: all 23 kinds, the workspace
// envelopes included.
#include "fuzz_check.hpp"
#include "protocol/encoded_len.hpp"
#include "protocol/plain_msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::proto;
  qv::fuzz::check_round_trip(
      std::span<const uint8_t>(data, size), [](std::span<const uint8_t> b) { return decode_plain_msg(b); },
      [](const PlainMsg& m) { return encode_plain_msg(m); },
      [](const PlainMsg& m) { return predict_plain_msg_len(m); });
  return 0;
}
