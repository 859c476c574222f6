// The child's output through the escape-sequence parser and the screen model into the mirror,
// with the app's resizes, acknowledgements and resync and transcript requests mixed in. Every
// message the mirror produces must stay within the relay budget, have the predicted length,
// decode again and re-encode to the same bytes. A plain screen model fed the same bytes must
// keep its cleared-row and used marks true to its cells (they let erases, resets, blanking and
// packing skip work).
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.hpp"
#include "mirror/core_state.hpp"
#include "mirror/stream.hpp"
#include "mirror/terminal_sync.hpp"
#include "mirror/transcript.hpp"
#include "protocol/encoded_len.hpp"
#include "protocol/plain_msg.hpp"
#include "screen/screen.hpp"

namespace {

using namespace qv;

// Everything is held against one encoding. The decoded message is compared by encoding it a second
// time, so a field lost or altered in decoding shows up as differing bytes.
void check_message(const proto::PlainMsg& msg) {
  auto encoded = proto::encode_plain_msg(msg);
  QV_FUZZ_CHECK(encoded.ok(), "a mirror message encodes");
  QV_FUZZ_CHECK(encoded->size() <= mirror::kMessageBudget, "a mirror message fits the relay budget");
  QV_FUZZ_CHECK(proto::predict_plain_msg_len(msg) == encoded->size(), "the predicted length is the encoded length");
  auto decoded = proto::decode_plain_msg(*encoded);
  QV_FUZZ_CHECK(decoded.ok(), "a mirror message decodes");
  auto again = proto::encode_plain_msg(*decoded);
  QV_FUZZ_CHECK(again.ok() && *again == *encoded, "a mirror message re-encodes to the same bytes");
}

void check_messages(const std::vector<proto::PlainMsg>& msgs) {
  for (const auto& m : msgs) check_message(m);
}

// The fast and the general way's messages, byte for byte (transcript capture times aside: the
// two read the clock apart).
void check_same(std::vector<proto::PlainMsg> fast, std::vector<proto::PlainMsg> slow) {
  QV_FUZZ_CHECK(fast.size() == slow.size(), "both ways send as many messages");
  for (size_t i = 0; i < fast.size() && i < slow.size(); ++i) {
    // Both vectors are parameters taken by value, so zeroing the times changes only these copies
    // and the caller's messages stay as they were.
    for (auto* m : {&fast[i], &slow[i]}) {
      if (auto* chunk = std::get_if<proto::TranscriptChunkV2>(m)) {
        for (auto& e : chunk->entries) e.captured_at_unix_ms = 0;
      }
    }
    auto a = proto::encode_plain_msg(fast[i]);
    auto b = proto::encode_plain_msg(slow[i]);
    // Two failures count as agreement. The bytes are compared only once both sides are known to
    // have encoded, which keeps both dereferences valid.
    QV_FUZZ_CHECK(a.ok() == b.ok() && (!a.ok() || *a == *b), "both ways send the same bytes");
  }
}

// Only success or failure is compared, not the error itself. It is a template because resyncs,
// resizes and feeds may return different result types.
template <class R>
void check_same_results(const R& fast, const R& slow) {
  QV_FUZZ_CHECK(fast.ok() == slow.ok(), "both ways succeed or fail alike");
}

// Both grids are checked whichever one is in use, so a mark that goes wrong on the other grid is
// found at the step that broke it.
void check_screen(const screen::Screen& s) {
  QV_FUZZ_CHECK(s.main_grid().clear_marks_hold(), "main grid cleared marks match its cells");
  QV_FUZZ_CHECK(s.alternate_grid().clear_marks_hold(), "alternate grid cleared marks match its cells");
  QV_FUZZ_CHECK(s.main_grid().used_marks_hold(), "main grid rows hold only default cells past their used marks");
  QV_FUZZ_CHECK(s.alternate_grid().used_marks_hold(),
                "alternate grid rows hold only default cells past their used marks");
}

}  // namespace

// Runs one chosen sequence of operations on two cores with the same configuration, one of them
// with its fast paths off, and on a plain emulator that follows only output and resizes. After
// each operation that yields messages, the fast core's are checked on their own and then against
// the slow core's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Small screens keep each input fast; the size logic is the same at any size.
  mirror::TerminalCoreConfig cfg;
  cfg.terminal_run_id = "fz01";
  cfg.cols = in.ConsumeIntegralInRange<uint16_t>(1, 160);
  cfg.rows = in.ConsumeIntegralInRange<uint16_t>(1, 50);
  cfg.retain_capacity = in.ConsumeIntegralInRange<uint64_t>(1, 64);
  mirror::TerminalCore core = mirror::new_terminal_core_with_default_palette(cfg);
  mirror::TerminalCore slow = mirror::new_terminal_core_with_default_palette(cfg);
  // Set before any byte is fed, so the two cores differ in their path from the first operation on
  // and in nothing else.
  mirror::screen_set_fast_paths(*mirror::state_of(slow).screen, false);
  // Drawn once and then given to both cores. Drawing inside the loop would consume new input for
  // each core and could set them up differently.
  const bool incremental = in.ConsumeBool();
  const bool frames = in.ConsumeBool();
  for (auto* c : {&core, &slow}) {
    c->set_incremental_attrs(incremental);
    c->set_capture_screen_frames(frames);
  }
  screen::Emulator plain(cfg.rows, cfg.cols);
  uint64_t resize_seq = 0;

  while (in.remaining_bytes() > 0) {
    // Values 0 to 5 have no case of their own and fall to the default, so six choices in ten feed
    // output and the other four operations get one each.
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 6: {
        const bool reset = in.ConsumeBool();
        auto r = mirror::build_resync_messages(core, reset);
        auto r2 = mirror::build_resync_messages(slow, reset);
        check_same_results(r, r2);
        if (r) check_messages(*r);
        if (r && r2) check_same(*r, *r2);
        break;
      }
      case 7: {
        proto::ResizeEventV2 ev;
        // Counts up before use: the first resize carries 1, the next 2, so no event repeats a
        // number or goes back.
        ev.resize_seq = ++resize_seq;
        // The ranges include 0 and pass the largest starting size of 160 x 50. The cores receive
        // the size as drawn.
        ev.cols = in.ConsumeIntegralInRange<uint16_t>(0, 200);
        ev.rows = in.ConsumeIntegralInRange<uint16_t>(0, 60);
        auto r = mirror::apply_resize_event(core, ev);
        auto r2 = mirror::apply_resize_event(slow, ev);
        check_same_results(r, r2);
        if (r) check_messages(*r);
        if (r && r2) check_same(*r, *r2);
        // The plain screen is resized directly, so the size is clamped here first. Mind the order:
        // the clamp takes columns then rows, while resize and the emulator's constructor take rows
        // then columns.
        auto clamped = clamp_term_size(ev.cols, ev.rows);
        plain.screen().resize(clamped.rows, clamped.cols);
        check_screen(plain.screen());
        break;
      }
      case 8:
        // Each acknowledgement is built from that core's own ids and current sequence number, so
        // it names the latest state of the core it is given to.
        mirror::release_acked_patches(core,
                                      proto::RenderAckV2{core.terminal_run_id(), core.snapshot_id(), core.state_seq()});
        mirror::release_acked_patches(slow,
                                      proto::RenderAckV2{slow.terminal_run_id(), slow.snapshot_id(), slow.state_seq()});
        break;
      case 9: {
        proto::RequestTranscriptV2 req;
        req.terminal_run_id = core.terminal_run_id();
        if (in.ConsumeBool()) req.before_entry_id = in.ConsumeIntegral<uint64_t>();
        // Any 32-bit count may be asked for, 0 and the maximum included, and the resulting chunk
        // must still pass the budget check in check_message.
        req.max_entries = in.ConsumeIntegral<uint32_t>();
        const proto::PlainMsg chunk = mirror::msg_transcript_chunk(mirror::build_transcript_chunk(core, req));
        check_message(chunk);
        check_same({chunk}, {mirror::msg_transcript_chunk(mirror::build_transcript_chunk(slow, req))});
        break;
      }
      default: {
        // Sequences may be cut anywhere between two chunks, so parser state has to carry over from
        // one feed to the next. The span below only points into this string, which must outlive
        // the feeds.
        const std::string chunk = in.ConsumeRandomLengthString(8192);
        auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        auto r = mirror::feed_pty_bytes(core, bytes);
        auto r2 = mirror::feed_pty_bytes(slow, bytes);
        check_same_results(r, r2);
        if (r) {
          // This moves the messages out of the result, so r's lists must not be read afterwards;
          // msgs serves both checks instead.
          auto msgs = mirror::wrap_patches_as_plain_msgs(std::move(r->resync_messages), std::move(r->patches));
          check_messages(msgs);
          if (r2)
            check_same(msgs,
                       mirror::wrap_patches_as_plain_msgs(std::move(r2->resync_messages), std::move(r2->patches)));
        }
        // Fed even when the cores return an error, so the plain screen sees all the output
        // whatever the mirror does with it.
        plain.feed(bytes);
        check_screen(plain.screen());
        break;
      }
    }
  }
  return 0;
}
