// The relay envelope as it arrives from the relay: any bytes.
#include "fuzz_check.hpp"
#include "protocol/outer_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::proto;
  qv::fuzz::check_round_trip(
      std::span<const uint8_t>(data, size), [](std::span<const uint8_t> b) { return decode_outer_frame(b); },
      [](const OuterFrame& f) { return encode_outer_frame(f); },
      [](const OuterFrame& f) -> uint64_t {
        // Only data frames have a prediction of their own.
        if (const auto* d = std::get_if<DataFrame>(&f)) {
          return predict_data_frame_len(d->room_id, d->direction, d->seq, d->nonce, d->ciphertext.size());
        }
        auto e = encode_outer_frame(f);
        return e ? e->size() : 0;
      });
  return 0;
}
