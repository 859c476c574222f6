// Seeded random answers and events: predicted lengths equal written bytes, and what is written
// decodes back to the same value on both roads. Plus hostile input: deep nesting and lengths
// that claim far more than the input holds.
#include <gtest/gtest.h>

#include <random>

#include "protocol/codec.hpp"
#include "protocol/workspace_event.hpp"
#include "protocol/workspace_response.hpp"
#include "workspace_response_testing.hpp"

namespace qv::proto {
namespace workspace_response_property_test {

using testing::B;
using testing::Bytes;
using testing::decode_error;
using testing::encode;

// Generates seeded random answers and events, encodes them, and checks that the predicted length
// equals the bytes written and that decoding restores an equal value. Gen supplies the input: its
// small draws of numbers, texts and lists feed the record builders, which feed response and event,
// all from one random engine, so the order of draws decides what a seed gives. Answers are also
// decoded with the value ahead of the kind, where the reader must hold the value until it knows
// its type. The hostile tests find the depth limit and feed declared lengths that the input cannot
// satisfy.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1, both included. n must be at least 1: for 0 the subtraction wraps round to
  // the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 1; }

  // Lengths and values sit on the encoding thresholds most of the time.
  std::string str() {
    static const size_t lens[] = {0, 1, 7, 31, 32, 200, 255, 256, 1000, 65535, 65536};
    // One draw in twenty uses the full table; the others stay within the first seven lengths, up
    // to 255, to keep messages small. String headers change size after 31, 255 and 65535 bytes.
    size_t n = pick(20) == 0 ? lens[pick(std::size(lens))] : lens[pick(7)];
    std::string s(n, 'a');
    for (auto& c : s) c = static_cast<char>('a' + pick(26));
    // Puts one two-byte character in place of two letters, so the text stays valid UTF-8 and its
    // byte length stays n.
    if (n >= 2 && coin()) s.replace(0, 2, "\xc3\xa9");  // keep some multi-byte text
    return s;
  }
  // The table holds both neighbours of each change in encoded width, from 127 and 128 up to
  // 4294967295 and 4294967296, plus zero, one and the largest value.
  uint64_t u64() {
    static const uint64_t v[] = {0, 1, 127, 128, 255, 256, 65535, 65536, 4294967295ULL, 4294967296ULL, ~0ULL};
    return v[pick(std::size(v))];
  }
  // Clamping turns the larger table values into the maximum: 4294967296 becomes 4294967295, where
  // a plain cast would give 0. The narrower draws below work the same way.
  uint32_t u32() { return static_cast<uint32_t>(std::min<uint64_t>(u64(), 0xffffffffULL)); }
  uint16_t u16() { return static_cast<uint16_t>(std::min<uint64_t>(u64(), 0xffff)); }
  uint8_t u8() { return static_cast<uint8_t>(std::min<uint64_t>(u64(), 0xff)); }
  int32_t i32() {
    // The negative forms end at -32, -128 and -32768, and each limit is listed with its neighbour.
    // The smallest value is written as a subtraction because 2147483648 does not fit an int32_t.
    static const int32_t v[] = {0,   -1,  -32, -33, -128,  -129,  -32768,     -32769,
                                127, 128, 255, 256, 65535, 65536, 2147483647, -2147483647 - 1};
    return v[pick(std::size(v))];
  }
  Bytes bytes() {
    static const size_t lens[] = {0, 1, 255, 256, 70000};
    // The 70000 length comes up once in fifty draws: one time in ten the whole table is open, and
    // then one in five picks it. The lengths lead to the empty array and to bin headers with one,
    // two and four length bytes.
    Bytes b(lens[pick(pick(10) == 0 ? 5 : 4)]);
    for (auto& x : b) x = static_cast<uint8_t>(pick(256));
    return b;
  }
  template <class F>
  auto list(F&& make) -> std::vector<decltype(make())> {
    static const size_t lens[] = {0, 1, 2, 15, 16};
    // Elements are default-built and then assigned in order, so the type that make returns must
    // allow both. It cannot be bool, because vector<bool> elements do not bind to auto&. The
    // lengths 15 and 16 lie on either side of the one-byte array header's limit.
    std::vector<decltype(make())> v(lens[pick(std::size(lens))]);
    for (auto& x : v) x = make();
    return v;
  }
  template <class T, class F>
  std::optional<T> opt(F&& make) {
    if (coin()) return std::nullopt;
    return make();
  }

  // Small texts inside lists keep the messages from growing too large.
  std::string name() { return std::string(pick(40), 'n'); }
  // Values inside braces are evaluated from left to right, so the draws happen in field order.
  // Reordering them changes the values that a seed yields from there on.
  DirectoryEntry entry() {
    return {name(), name(), coin(), u64(), opt<uint64_t>([&] { return u64(); })};
  }
  GitChange change() {
    return {name(), opt<std::string>([&] { return name(); }), name(), coin()};
  }
  GitSummary summary() {
    return {str(), opt<std::string>([&] { return str(); }), u32(), u32(), u32(), u32(), u32(), str()};
  }
  GitHistoryItem item() {
    return {name(), name(), str(), name(), u64(), list([&] { return name(); }), list([&] { return name(); })};
  }
  ContentPage page() {
    return {bytes(), opt<std::string>([&] { return name(); }), coin()};
  }
  ShellDescriptor shell() {
    return {name(), str(), u16(), u16(), u64(), coin(), opt<int32_t>([&] { return i32(); })};
  }
  ShellSnapshot snapshot() { return {shell(), u64(), u64(), bytes(), coin()}; }

  FilePreview preview() {
    switch (pick(6)) {
      case 0: return TextPreview{str(), name(), str(), coin()};
      case 1: return ImagePreview{str(), name(), u32(), u32(), bytes(), coin()};
      case 2:
        return ArchivePreview{str(), name(), list([&] {
                                return ArchiveEntry{name(), coin(), u64(), opt<uint64_t>([&] { return u64(); })};
                              }),
                              coin()};
      case 3:
        return DatabasePreview{str(), name(), u64(), list([&] {
                                 return DatabaseObject{name(), name(), opt<std::string>([&] { return name(); }),
                                                       list([&] {
                                                         return DatabaseColumn{name(), name(), coin(), coin()};
                                                       })};
                               }),
                               coin()};
      case 4: return BinaryPreview{str(), u64()};
      default: return TooLargePreview{str(), u64(), u64()};
    }
  }

  // The argument is the variant index, so a caller can visit the answers in turn; a number past 13
  // falls through to the ack. Cases 12 and 13 share a type and differ by index alone.
  WorkspaceResponse response(size_t kind) {
    switch (kind) {
      case 0:
        return WorkspaceResponse(std::in_place_index<0>, WorkspaceCapabilities{coin(), coin(), coin(), coin(), u16(),
                                                                               u16(), u16(), u32(), u32(), u8()});
      case 1:
        return WorkspaceResponse(
            std::in_place_index<1>,
            DirectoryPage{str(), list([&] { return entry(); }), opt<uint16_t>([&] { return u16(); }), coin(), coin()});
      case 2: return WorkspaceResponse(std::in_place_index<2>, FileSearchPage{list([&] { return entry(); }), coin()});
      case 3: return WorkspaceResponse(std::in_place_index<3>, preview());
      case 4: return WorkspaceResponse(std::in_place_index<4>, summary());
      case 5: return WorkspaceResponse(std::in_place_index<5>, GitStatus{str(), list([&] { return change(); }), str()});
      case 6: return WorkspaceResponse(std::in_place_index<6>, page());
      case 7:
        return WorkspaceResponse(std::in_place_index<7>,
                                 GitHistoryPage{list([&] { return item(); }), opt<std::string>([&] { return str(); })});
      case 8:
        return WorkspaceResponse(std::in_place_index<8>,
                                 GitCommitDetail{item(), str(), list([&] { return change(); }), page()});
      case 9:
        return WorkspaceResponse(std::in_place_index<9>, list([&] {
                                   return GitRef{name(), name(), name(), coin(), name()};
                                 }));
      case 10: return WorkspaceResponse(std::in_place_index<10>, GitMutationResult{str(), summary()});
      case 11: return WorkspaceResponse(std::in_place_index<11>, list([&] { return shell(); }));
      case 12: return WorkspaceResponse(std::in_place_index<12>, snapshot());
      case 13: return WorkspaceResponse(std::in_place_index<13>, snapshot());
      default: return WorkspaceResponse(std::in_place_index<14>);
    }
  }

  // Draws its own type, unlike response, so how well the four types are covered depends on the
  // number of seeds tried.
  WorkspaceEvent event() {
    switch (pick(4)) {
      case 0:
        return GitProgressEvent{
            str(), str(), str(), opt<uint8_t>([&] { return u8(); }), coin(), opt<bool>([&] { return coin(); })};
      case 1: return GitStatusChangedEvent{str()};
      case 2: return ShellOutputEvent{str(), u64(), bytes()};
      default: return ShellExitEvent{str(), opt<int32_t>([&] { return i32(); })};
    }
  }

 private:
  // The standard fixes the engine's sequence for a seed, but not how uniform_int_distribution maps
  // it, so a failing seed may give other values with another standard library.
  std::mt19937_64 rng_;
};

// The same envelope with the answer's value moved before its kind.
Bytes with_value_first(const Bytes& written, const WorkspaceResponse& r) {
  // The answer is the last thing in the envelope, so encoding it alone tells how many bytes at the
  // end of written belong to it.
  Bytes framing = encode([&](Writer& w) { write(w, r); });
  std::string_view kind = Enum<WorkspaceResponse>::variants[r.index()].name;
  // The length of what precedes the value: map header, kind key, kind text with its header, value
  // key. For file that is 1 + 5 + 5 + 6 = 17. It holds just for answers that have a value.
  size_t head = 1 + 5 + str_len(kind.size()) + 6;
  Bytes value(framing.begin() + static_cast<ptrdiff_t>(head), framing.end());
  // Keeps the ids, the result key and the Ok entry, and cuts off the old kind and value map, which
  // is then rebuilt in the other order.
  Bytes out(written.begin(), written.end() - static_cast<ptrdiff_t>(framing.size()));
  return B().add(out).b({0x82}).s("value").add(value).s("kind").s(kind);
}

TEST(WorkspaceResponseProperty, CountsEqualWrittenBytesAndDecodeBack) {
  // Written as proto::read because the local variable of the same name hides the function.
  const std::function<WorkspaceResponseEnvelope(Reader&)> read = [](Reader& r) {
    return proto::read<WorkspaceResponseEnvelope>(r);
  };
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    Gen g(seed);
    // The bound is inclusive: the extra round after the last answer kind produces an error result.
    for (size_t kind = 0; kind <= kWorkspaceResponseKinds; ++kind) {
      WorkspaceResponseEnvelope e{g.str(), g.str(), WorkspaceResponse(std::in_place_index<14>)};
      if (kind == kWorkspaceResponseKinds) {
        e.result = WorkspaceError{static_cast<WorkspaceErrorCode>(g.pick(14)), g.str(), g.coin()};
      } else {
        e.result = WorkspaceResult(std::in_place_index<0>, g.response(kind));
      }
      Bytes written = encode([&](Writer& w) { write(w, e); });
      ASSERT_EQ(predict_len(e), written.size()) << "seed " << seed << " kind " << kind;
      WorkspaceResponseEnvelope back;
      ASSERT_EQ(decode_error(written, read, &back), "") << "seed " << seed << " kind " << kind;
      ASSERT_EQ(back, e) << "seed " << seed << " kind " << kind;
      // The ack at index 14 has no value to move and an error has no kind, so both are left out of
      // the reordered check.
      if (kind < 14) {
        const auto& r = std::get<0>(e.result);
        ASSERT_EQ(decode_error(with_value_first(written, r), read, &back), "") << "seed " << seed << " kind " << kind;
        ASSERT_EQ(back, e) << "value first, seed " << seed << " kind " << kind;
      }
    }
  }
}

TEST(WorkspaceResponseProperty, NamedCountersMatchTheirWriters) {
  // The counter and the byte vector run the same writer; a value keyed by `key` when one is given.
  auto check = [](std::string_view key, const auto& v) {
    // An empty key means the value is written bare, as it would be inside an array; otherwise the
    // key's bytes are counted too.
    auto write_it = [&](Writer& w) {
      if (!key.empty()) w.key(key);
      write(w, v);
    };
    EXPECT_EQ(testing::count(write_it), encode(write_it).size()) << key;
  };
  for (uint64_t seed = 100; seed < 140; ++seed) {
    Gen g(seed);
    check("entries", g.list([&] { return g.entry(); }));
    check("changed_paths", g.list([&] { return g.change(); }));
    check("summary", g.summary());
    check("diff", g.page());
    auto snap = g.snapshot();
    check("value", snap);
    check("", snap.descriptor);
    check("", g.item());
    check("", DatabaseObject{g.str(), g.name(), g.opt<std::string>([&] { return g.str(); }), g.list([&] {
                               return DatabaseColumn{g.str(), g.str(), g.coin(), g.coin()};
                             })});
  }
  // Lists at the array-header thresholds.
  for (size_t n : {15u, 16u, 65535u, 65536u}) {
    std::vector<std::string> list(n);
    auto write_it = [&](Writer& w) {
      w.key("decorations");
      write(w, list);
    };
    Bytes written = encode(write_it);
    EXPECT_EQ(testing::count(write_it), written.size()) << n;
    // An empty string is one byte, so n elements add n. The key takes 12 bytes and the header 1,
    // 3, 3 or 5: 15 elements give 28 bytes and 65536 give 65553.
    EXPECT_EQ(written.size(), 12 + array_header_len(n) + n) << n;
  }
}

TEST(WorkspaceEventProperty, CountsEqualWrittenBytesAndDecodeBack) {
  const std::function<WorkspaceEventEnvelope(Reader&)> read = [](Reader& r) {
    return proto::read<WorkspaceEventEnvelope>(r);
  };
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    Gen g(seed);
    WorkspaceEventEnvelope e{g.str(), g.u64(), g.event()};
    Bytes written = encode([&](Writer& w) { write(w, e); });
    ASSERT_EQ(predict_len(e), written.size()) << "seed " << seed;
    WorkspaceEventEnvelope back;
    ASSERT_EQ(decode_error(written, read, &back), "") << "seed " << seed;
    ASSERT_EQ(back, e) << "seed " << seed;
  }
}

// n nested arrays.
Bytes nest(size_t n) {
  // As the last byte is turned into the empty array that ends the chain, n must be at least 1.
  Bytes b(n, 0x91);
  b.back() = 0x90;
  return b;
}

TEST(WorkspaceResponseHostile, NestingIsBoundedOnEveryRoad) {
  const std::function<WorkspaceResponseEnvelope(Reader&)> read = [](Reader& r) {
    return proto::read<WorkspaceResponseEnvelope>(r);
  };
  const std::function<WorkspaceEventEnvelope(Reader&)> read_event = [](Reader& r) {
    return proto::read<WorkspaceEventEnvelope>(r);
  };
  Bytes ack = B().b({0x81}).s("Ok").b({0x81}).s("kind").s("ack");
  // The envelope takes the first level: 1022 arrays under it make 1023 containers.
  auto skipped = [&](size_t n) {
    // The ack closes its maps before x begins, so they add nothing to the depth of the arrays.
    return B().b({0x84}).s("request_id").s("r").s("project_id").s("p").s("result").add(ack).s("x").add(nest(n)).done();
  };
  EXPECT_EQ(decode_error(skipped(1022), read), "");
  EXPECT_EQ(decode_error(skipped(1023), read), "depth limit exceeded");

  // Inside a held value (value before kind): envelope, framing map, preview map, then arrays.
  auto held = [&](size_t n) {
    return B()
        .b({0x83})
        .s("request_id")
        .s("r")
        .s("project_id")
        .s("p")
        .s("result")
        .b({0x81})
        .s("Ok")
        .b({0x82})
        .s("value")
        .b({0x84})
        .s("kind")
        .s("binary")
        .s("path")
        .s("a")
        .s("size")
        .b({1})
        .s("x")
        .add(nest(n))
        .s("kind")
        .s("file")
        .done();
  };
  // The Ok map takes no level, so 3 + 1020 makes 1023, the same ceiling as for a skipped value.
  // Holding a value for later neither gains nor loses depth.
  EXPECT_EQ(decode_error(held(1020), read), "");
  EXPECT_EQ(decode_error(held(1021), read), "depth limit exceeded");

  auto event = [&](size_t n) {
    return B()
        .b({0x83})
        .s("project_id")
        .s("p")
        .s("event_seq")
        .b({1})
        .s("event")
        .b({0x82})
        .s("value")
        .b({0x82})
        .s("fingerprint")
        .s("f")
        .s("x")
        .add(nest(n))
        .s("kind")
        .s("git_status_changed")
        .done();
  };
  // Envelope, framing map and value map take three levels here as well, so events stop at the same
  // total of 1023.
  EXPECT_EQ(decode_error(event(1020), read_event), "");
  EXPECT_EQ(decode_error(event(1021), read_event), "depth limit exceeded");

  // A very deep input fails the same way, without exhausting the stack.
  EXPECT_EQ(decode_error(skipped(200000), read), "depth limit exceeded");
}

TEST(WorkspaceResponseHostile, HugeDeclaredLengthsFailAtTheEndOfInput) {
  const std::function<WorkspaceResponse(Reader&)> read = [](Reader& r) { return proto::read<WorkspaceResponse>(r); };
  auto kind_first = [](std::string_view kind, const Bytes& value) {
    return B().b({0x82}).s("kind").s(kind).s("value").add(value).done();
  };
  // The kind comes after a value whose declared length runs past it, so its bytes are taken as
  // further elements or text and are never reached as a key.
  auto value_first = [](std::string_view kind, const Bytes& value) {
    return B().b({0x82}).s("value").add(value).s("kind").s(kind).done();
  };
  // The text depends on what was being read: the marker error comes when another item is due and
  // no byte is left, the data error when a string or bin has its header but too few bytes behind
  // it.
  const std::string eof_marker = "IO error while reading marker: failed to fill whole buffer";
  const std::string eof_body = "IO error while reading data: unexpected end of file";
  struct Case {
    const char* name;
    const char* kind;
    Bytes value;
    std::string error;
  };
  // ff ff ff ff declares 4294967295 elements or bytes, while the inputs hold a few at most. Sizing
  // memory by such a count before reading would ask for gigabytes; the expected errors are those
  // of input that simply ends.
  const Case cases[] = {
      {"refs array32", "git_refs", {0xdd, 0xff, 0xff, 0xff, 0xff}, eof_marker},
      {"shells array32", "shell_list", {0xdd, 0xff, 0xff, 0xff, 0xff, 0x91}, eof_marker},
      {"decorations array16 cut short", "git_history",
       B().b({0x81}).s("items").b({0x91, 0x81}).s("decorations").b({0xdc, 0xff, 0xff}).s("a").s("b"), eof_marker},
      {"path str32", "directory", B().b({0x81}).s("path").b({0xdb, 0xff, 0xff, 0xff, 0xff}), eof_body},
      {"bytes bin32", "git_diff", B().b({0x81}).s("bytes").b({0xc6, 0xff, 0xff, 0xff, 0xff, 0x00}), eof_body},
      {"bytes array32", "git_diff", B().b({0x81}).s("bytes").b({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}), eof_marker},
      {"preview map32", "file", {0xdf, 0xff, 0xff, 0xff, 0xff, 0xa1, 'x', 0x01}, eof_marker},
      {"preview array32", "file", B().b({0xdd, 0xff, 0xff, 0xff, 0xff}).s("binary").b({0x01}), eof_marker},
      {"capabilities map32", "capabilities", {0xdf, 0xff, 0xff, 0xff, 0xff}, eof_marker},
  };
  // Both orders must end in the same error, so a held value has to report its own failure and not
  // a missing kind.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(kind_first(c.kind, c.value), read), c.error) << c.name;
    EXPECT_EQ(decode_error(value_first(c.kind, c.value), read), c.error) << c.name << " (held)";
  }
}

}  // namespace workspace_response_property_test
}  // namespace qv::proto
