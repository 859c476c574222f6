// Keyboard input of the launcher as a terminal (or a paste) delivers it: any bytes, cut into
// reads anywhere. The events are the same however the bytes are cut, pastes are valid UTF-8
// within their limit, no input yields more events than it has bytes, and a paste left open ends
// once the input has been quiet long enough.
#include <fuzzer/FuzzedDataProvider.h>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "launcher/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::launcher;
  FuzzedDataProvider in(data, size);
  std::vector<size_t> cuts;
  for (int i = 0; i < 8 && in.remaining_bytes() > 1; ++i) cuts.push_back(in.ConsumeIntegral<uint16_t>());
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  KeyDecoder whole;
  std::vector<TermEvent> at_once;
  const KeyDecoder::Instant start{};
  const KeyDecoder::Instant quiet = start + kPasteQuietLimit;
  whole.feed(bytes, start, at_once);
  whole.flush(at_once);
  whole.expire(quiet, at_once);
  QV_FUZZ_CHECK(!whole.paste_deadline() && !whole.pending(), "nothing is left open once the input is quiet");

  KeyDecoder pieces;
  std::vector<TermEvent> in_pieces;
  size_t at = 0;
  for (size_t cut : cuts) {
    const size_t len = std::min(cut % 64, bytes.size() - at);
    pieces.feed(std::string_view(bytes).substr(at, len), start, in_pieces);
    at += len;
  }
  pieces.feed(std::string_view(bytes).substr(at), start, in_pieces);
  pieces.flush(in_pieces);
  pieces.expire(quiet, in_pieces);

  QV_FUZZ_CHECK(in_pieces == at_once, "the events do not depend on how the input was cut");
  QV_FUZZ_CHECK(at_once.size() <= bytes.size(), "at most one event per byte");
  for (const auto& e : at_once) {
    if (const auto* p = std::get_if<PasteEvent>(&e)) {
      QV_FUZZ_CHECK(qv::is_valid_utf8(p->text), "a paste is valid UTF-8");
      QV_FUZZ_CHECK(p->text.size() <= kMaxPasteBytes, "a paste is kept within its limit");
    }
  }
  return 0;
}
