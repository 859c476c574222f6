// The child's output through the output filter, in chunks as the pty delivers them: whatever
// the bytes, the carried tail stays bounded and nothing grows out of proportion.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.hpp"
#include "session/output_filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::session;
  FuzzedDataProvider in(data, size);
  OutputFilterState state;
  state.tui_agent = in.ConsumeBool();
  if (in.ConsumeBool()) state.query_palette = PaletteState{};
  state.cols = in.ConsumeIntegral<uint16_t>();
  state.rows = in.ConsumeIntegral<uint16_t>();
  while (in.remaining_bytes() > 0) {
    const std::string chunk = in.ConsumeRandomLengthString(8192);
    const size_t before = state.carry.size();
    FilterOutput out = split_pty_output(state, chunk);
    QV_FUZZ_CHECK(state.carry.size() <= kMaxFilterCarry, "the carried tail is bounded");
    const size_t in_bytes = before + chunk.size();
    // Each side gets at most the bytes that went in plus a little rewriting per sequence;
    // replies are short answers, a bounded number per input byte.
    QV_FUZZ_CHECK(out.local.size() <= 2 * in_bytes + 64, "local output is proportional to the input");
    QV_FUZZ_CHECK(out.remote.size() <= 2 * in_bytes + 64, "remote output is proportional to the input");
    QV_FUZZ_CHECK(out.replies.size() <= 64 * in_bytes + 64, "replies are proportional to the input");
  }
  return 0;
}
