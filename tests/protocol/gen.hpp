/*
 * Builds messages from the bottom up: scalar draws feed the text, byte and list helpers, those
 * feed records such as colours, rows and patches, and plain_msg and outer_frame pick a kind and
 * fill its fields. The makers share one engine, so a value depends on the seed and on the draws
 * before it; adding, removing or reordering a draw changes what is generated after it. Records are
 * filled by position in braced lists, which C++ evaluates left to right, so the arguments must
 * keep the order of the target's fields.
 */
#pragma once
// Seeded random values of the protocol's messages, for property tests. Integers and lengths
// favour the edges of MessagePack's size classes. Workspace kinds (20-22) are left to their
// own vocabularies: random_plain_msg only draws kinds 0-19 unless a maker is registered.
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protocol/outer_frame.hpp"
#include "protocol/plain_msg.hpp"

namespace qv::proto::gen {

// The same seed and the same calls repeat the same values under one standard library. The engine's
// output is fixed by the C++ standard, but how uniform_int_distribution maps it to a range is not,
// so a seed may give other values elsewhere.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Hands out the engine itself, not a copy: drawing from it moves on the sequence the other
  // makers see.
  std::mt19937_64& rng() { return rng_; }
  // Uniform over 0 to n - 1. Zero is handled first because n - 1 would wrap to the largest
  // uint64_t; it returns 0 without drawing.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }

  // An unsigned value no larger than max, often on a size-class edge.
  uint64_t uint(uint64_t max = ~0ULL) {
    static constexpr uint64_t kEdges[] = {
        0, 1, 31, 32, 127, 128, 255, 256, 65535, 65536, 0xffffffffULL, 0x100000000ULL, ~0ULL};
    uint64_t v;
    // One value in three is fully random; the others come from the edge table.
    if (below(3) == 0) {
      v = rng_();
    } else {
      v = kEdges[below(std::size(kEdges))];
    }
    // The remainder folds larger values into range: with max 255, 256 becomes 0 and 65535 becomes
    // 255. The full range is returned as is, because max + 1 would wrap to 0 and the division
    // would be by zero.
    return max == ~0ULL ? v : v % (max + 1);
  }
  int64_t sint(int64_t min, int64_t max) {
    static constexpr int64_t kEdges[] = {0, -1, -32, -33, -128, -129, -32768, -32769, 127, 128, 255, 256, 65535};
    int64_t v = below(3) == 0 ? static_cast<int64_t>(rng_()) : kEdges[below(std::size(kEdges))];
    // A value outside the range is replaced by a uniform draw from it, not folded. For -32768 to
    // 32767, the edge 65535 is redrawn among 65536 values. The span max - min must fit in int64_t.
    if (v < min || v > max) v = min + static_cast<int64_t>(below(static_cast<uint64_t>(max - min) + 1));
    return v;
  }
  template <class T>
  T num() {
    // Covers 0 up to the type's maximum, so a signed T would get no negative values; sint serves
    // those.
    return static_cast<T>(uint(static_cast<uint64_t>(std::numeric_limits<T>::max())));
  }
  // Valid UTF-8, with lengths around the fixstr / str8 edges.
  std::string text(size_t max_len = 40) {
    static const char* const kPieces[] = {"a", "Z", " ", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\"", "\n"};
    static constexpr size_t kLens[] = {0, 1, 31, 32, 33};
    // The target counts bytes, not characters. One time in four it comes from kLens whatever
    // max_len says, so text(4) can still return 33 bytes.
    size_t target = below(4) == 0 ? kLens[below(std::size(kLens))] : below(max_len + 1);
    std::string s;
    while (s.size() < target) {
      std::string p = kPieces[below(std::size(kPieces))];
      // A piece that would overshoot is swapped for one byte, so the text ends exactly on target
      // and no multi-byte character is cut. With target 4 and 3 bytes written, a two-byte piece
      // becomes "x".
      if (s.size() + p.size() > target) p = "x";
      s += p;
    }
    return s;
  }
  std::vector<uint8_t> bytes(size_t max_len = 300) {
    // At least a third of the results are empty. The default limit of 300 lets the rest cross the
    // edge at 255 and 256 bytes, where MessagePack's binary header grows.
    size_t n = below(3) == 0 ? 0 : below(max_len + 1);
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }
  template <class T, class F>
  std::vector<T> list(size_t max, F&& make) {
    // max itself can be drawn, so a list holds 0 to max items, made in order.
    size_t n = below(max + 1);
    std::vector<T> v;
    v.reserve(n);
    for (size_t i = 0; i < n; ++i) v.push_back(make());
    return v;
  }
  template <class T, class F>
  std::optional<T> maybe(F&& make) {
    // The coin is tossed first; when the value is absent, make is not called and draws nothing.
    if (coin()) return std::nullopt;
    return make();
  }
  template <size_t N>
  std::array<uint8_t, N> fixed() {
    std::array<uint8_t, N> a{};
    // Half the bytes span the full range and half stay below 128, so about a quarter are 128 or
    // more. As MessagePack integers, those take two bytes instead of one.
    for (auto& x : a) x = below(2) ? static_cast<uint8_t>(rng_()) : static_cast<uint8_t>(below(128));
    return a;
  }

  // ---- terminal records ----
  TerminalColor color() {
    switch (below(3)) {
      case 0: return TerminalColor::default_color();
      case 1: return TerminalColor::indexed(num<uint16_t>());
      default: return TerminalColor::rgb(num<uint8_t>(), num<uint8_t>(), num<uint8_t>());
    }
  }
  CellAttr attr() { return CellAttr{color(), color(), coin(), coin(), coin(), coin(), coin(), coin()}; }
  TerminalCell cell() { return TerminalCell{text(4), num<uint8_t>()}; }
  CellRun run() {
    return CellRun{num<uint32_t>(), list<TerminalCell>(5, [&] { return cell(); })};
  }
  TerminalRow row() {
    return TerminalRow{uint(), coin(), list<CellRun>(3, [&] { return run(); })};
  }
  std::vector<TerminalRow> rows(size_t max = 3) {
    return list<TerminalRow>(max, [&] { return row(); });
  }
  std::vector<CellAttr> attrs(size_t max = 3) {
    return list<CellAttr>(max, [&] { return attr(); });
  }
  CursorState cursor() {
    // The bound on an enum draw is one more than the highest value cast, here 2. An enumerator
    // numbered above it is not generated until the bound is raised; the other enum casts work the
    // same way.
    return CursorState{num<uint16_t>(), num<uint16_t>(), coin(), static_cast<CursorStyle>(below(3))};
  }
  TerminalModes modes() { return TerminalModes{coin(), coin(), coin()}; }
  PaletteState palette() {
    return PaletteState{color(), color(), color(), list<TerminalColor>(5, [&] { return color(); })};
  }
  PatchOp op() {
    // The default takes the last number, 10. A new operation needs both its own case and a higher
    // bound; with only the bound raised, the extra numbers would go to the default.
    switch (below(11)) {
      case 0: return PutCellsOp{num<uint16_t>(), num<uint16_t>(), list<CellRun>(2, [&] { return run(); })};
      case 1: return ClearRangeOp{num<uint16_t>(), num<uint16_t>(), num<uint16_t>(), num<uint32_t>()};
      case 2: return ReplaceRowOp{num<uint16_t>(), row()};
      case 3: return ScrollRegionOp{num<uint16_t>(), num<uint16_t>(), static_cast<int16_t>(sint(-32768, 32767))};
      case 4: return SetCursorOp{cursor()};
      case 5: return SetTitleOp{text()};
      case 6: return SetPaletteOp{palette()};
      case 7: return SetModeOp{static_cast<TerminalMode>(below(2)), coin()};
      case 8: return SwitchAltScreenOp{coin()};
      case 9: return BellOp{};
      default: return AppendScrollbackOp{rows(2)};
    }
  }
  TerminalSnapshotV2 snapshot() {
    return TerminalSnapshotV2{text(),  uint(),    uint(),  num<uint16_t>(), num<uint16_t>(), text(), cursor(),
                              modes(), palette(), attrs(), coin(),          rows(),          rows()};
  }
  TerminalPatchV2 patch() {
    return TerminalPatchV2{text(),
                           uint(),
                           uint(),
                           uint(),
                           attrs(),
                           maybe<uint32_t>([&] { return num<uint32_t>(); }),
                           list<PatchOp>(4, [&] { return op(); })};
  }

  // ---- stream records ----
  std::vector<ProtocolCapability> caps() {
    // Items are drawn independently, so a list can repeat a capability.
    return list<ProtocolCapability>(12, [&] { return static_cast<ProtocolCapability>(below(10)); });
  }
  std::vector<uint16_t> versions() {
    // The limit of 17 passes 15, the longest list with a one-byte array header.
    return list<uint16_t>(17, [&] { return num<uint16_t>(); });
  }
  ResumeV2 resume() {
    return ResumeV2{maybe<std::string>([&] { return text(); }), uint(), maybe<uint64_t>([&] { return uint(); }), text(),
                    uint()};
  }
  ResumeAcceptedV2 resume_accepted() { return ResumeAcceptedV2{static_cast<ResumeAcceptMode>(below(3)), uint()}; }
  RenderAckV2 render_ack() { return RenderAckV2{text(), uint(), uint()}; }
  RequestSnapshotV2 request_snapshot() {
    return RequestSnapshotV2{maybe<std::string>([&] { return text(); }), static_cast<SnapshotRequestReason>(below(5)),
                             num<uint16_t>(), num<uint16_t>()};
  }
  WireFragment fragment() {
    // This gives 1 to 0xfffffffe, and half the time the next line replaces it with the largest
    // uint32_t. The index is drawn only after the count is final, so it stays below it, and count
    // is never 0.
    uint32_t count = static_cast<uint32_t>(1 + below(0xfffffffeULL));
    if (coin()) count = 0xffffffffu;
    return WireFragment{uint(), static_cast<uint32_t>(below(count)), count};
  }
  TerminalTranscriptEntryV2 entry() {
    return TerminalTranscriptEntryV2{
        uint(),          text(),  uint(), static_cast<TerminalTranscriptEntryKind>(below(3)),
        num<uint16_t>(), rows(2), uint(), maybe<WireFragment>([&] { return fragment(); })};
  }
  InputAckV2 input_ack() { return InputAckV2{text(), uint()}; }
  ResizeEventV2 resize() { return ResizeEventV2{uint(), num<uint16_t>(), num<uint16_t>(), text(), uint()}; }
  TerminalStreamMessageV2 stream_message() {
    switch (below(11)) {
      case 0: return snapshot();
      case 1: return patch();
      case 2: return render_ack();
      case 3: return request_snapshot();
      case 4: return resume();
      case 5: return resume_accepted();
      case 6: return TerminalStreamInput{text(), uint(), bytes()};
      case 7: return input_ack();
      case 8: return resize();
      case 9: return ResizeAckV2{uint()};
      default:
        return TerminalStreamExit{maybe<int32_t>([&] { return static_cast<int32_t>(sint(INT32_MIN, INT32_MAX)); })};
    }
  }

  // Kinds 20-22 can be registered by the workspace vocabularies' tests.
  std::array<std::function<PlainMsg(Gen&)>, 3> workspace_makers;

  PlainMsg plain_msg() {
    // Kinds count as available only in an unbroken run from 20: with makers for 21 and 22 but none
    // for 20, the limit stays at 20. The check against 23 comes first and keeps the index inside
    // the array.
    size_t limit = 20;
    while (limit < 23 && workspace_makers[limit - 20]) ++limit;
    return plain_msg_of_kind(below(limit));
  }
  // Lets a test ask for one kind directly. Kinds 20 to 22 need their maker registered first, since
  // calling an empty std::function throws, and kind must stay below 23, the end of the maker
  // array.
  PlainMsg plain_msg_of_kind(size_t kind) {
    switch (kind) {
      case 0: return HelloV2{versions(), caps()};
      case 1: return HelloAckV2{num<uint16_t>(), caps()};
      case 2: return ProtocolRejectV2{text(), versions()};
      case 3: return resume();
      case 4: return resume_accepted();
      case 5: return ProcessExit{maybe<int32_t>([&] { return static_cast<int32_t>(sint(INT32_MIN, INT32_MAX)); })};
      case 6: return snapshot();
      case 7: return patch();
      case 8: return render_ack();
      case 9: return request_snapshot();
      case 10: return RequestTranscriptV2{text(), maybe<uint64_t>([&] { return uint(); }), num<uint32_t>()};
      case 11:
        return TranscriptChunkV2{text(), maybe<uint64_t>([&] { return uint(); }),
                                 list<TerminalTranscriptEntryV2>(3, [&] { return entry(); }), attrs(), coin()};
      case 12: return InputEventV2{text(), uint(), bytes()};
      case 13: return input_ack();
      case 14: return resize();
      case 15: return ResizeAckV2{uint()};
      case 16: return TerminalStreamV2{text(), stream_message()};
      case 17: return Heartbeat{};
      case 18: return CliStatus{num<uint16_t>(), uint(), uint(), uint(), text(), uint()};
      case 19: return CliMetadata{text(), maybe<std::string>([&] { return text(); })};
      // The maker receives this generator, so its draws belong to the same seeded sequence.
      default: return workspace_makers[kind - 20](*this);
    }
  }

  // ---- relay envelope ----
  OuterFrame outer_frame() {
    // Passed to maybe as a function, so the 32 bytes are drawn only when an optional key is
    // present; key() draws a required one at once.
    auto key = [&] { return fixed<32>(); };
    switch (below(10)) {
      case 0:
        return JoinFrame{
            text(), static_cast<Role>(below(2)),         key(), maybe<Key32>(key), maybe<Key32>(key), maybe<Key32>(key),
            coin(), static_cast<AppJoinIntent>(below(2))};
      case 1: return JoinAcceptedFrame{};
      case 2: return PeerJoinedFrame{static_cast<Role>(below(2)), key(), maybe<Key32>(key), maybe<Key32>(key)};
      case 3: return PeerLeftFrame{static_cast<Role>(below(2))};
      case 4: return DataFrame{text(), static_cast<Direction>(below(2)), uint(), fixed<12>(), bytes()};
      case 5: return AckFrame{text(), static_cast<Direction>(below(2)), uint()};
      case 6: return EvictedFrame{};
      case 7: return PingFrame{};
      case 8: return PongFrame{};
      default: return ErrorFrame{text(), maybe<RelayErrorCode>([&] { return static_cast<RelayErrorCode>(below(13)); })};
    }
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace qv::proto::gen
