// The fast ways for plain lines of output against the general way: two mirrors fed the same
// bytes, one with the fast paths off, must send byte-identical messages and keep the same
// transcript, whatever the bytes are and however they are split.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "protocol/codec.hpp"
#include "protocol/plain_msg.hpp"
#include "support/hex.hpp"
#include "support/mirror_test_util.hpp"

namespace qv::mirror {
namespace fast_path_test {

std::vector<std::vector<uint8_t>> encoded(const std::vector<proto::PlainMsg>& msgs) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& m : msgs) {
    auto e = proto::encode_plain_msg(m);
    EXPECT_TRUE(e.ok());
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

// The transcript entries as the app would receive them, capture times left out (the two
// mirrors read the clock at different moments).
std::vector<std::vector<uint8_t>> transcript_bytes(const TerminalCore& core) {
  std::vector<std::vector<uint8_t>> out;
  const TranscriptRing& ring = state_of(core).transcript;
  for (size_t i = 0; i < ring.entries.size(); ++i) {
    proto::TerminalTranscriptEntryV2 e = ring.entries[i].wire();
    e.captured_at_unix_ms = 0;
    auto bytes = proto::encode(e);
    EXPECT_TRUE(bytes.ok());
    if (bytes) out.push_back(std::move(*bytes));
    // The predicted lengths are kept per entry; they must agree too.
    out.push_back(std::vector<uint8_t>(8, static_cast<uint8_t>(ring.entry_lens[i])));
  }
  return out;
}

std::string show(const std::vector<uint8_t>& b) { return qv::testing::hex(b); }

// Two mirrors of one size, fast paths on and off, fed and resized alike.
struct Pair {
  TerminalCore fast;
  TerminalCore slow;
  uint64_t resize_seq = 0;
  Pair(uint16_t cols, uint16_t rows) : fast(test::make_core(cols, rows)), slow(test::make_core(cols, rows)) {
    screen_set_fast_paths(*state_of(slow).screen, false);
    for (TerminalCore* c : {&fast, &slow}) {
      auto first = build_resync_messages(*c, false);
      EXPECT_TRUE(first.ok());
    }
  }

  // Feeds both; false (with a failure naming `what`) when they differ.
  // Whether each feed and resize also compares the whole transcript (slow with a long one).
  bool check_transcript = true;

  bool feed(std::string_view bytes, const std::string& what) {
    const auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    auto a = feed_pty_bytes(fast, span);
    auto b = feed_pty_bytes(slow, span);
    EXPECT_EQ(a.ok(), b.ok()) << what;
    if (!a || !b) return a.ok() == b.ok();
    return same(wrap_patches_as_plain_msgs(std::move(a->resync_messages), std::move(a->patches)),
                wrap_patches_as_plain_msgs(std::move(b->resync_messages), std::move(b->patches)), what);
  }

  bool resize(uint16_t cols, uint16_t rows, const std::string& what) {
    proto::ResizeEventV2 ev;
    ev.resize_seq = ++resize_seq;
    ev.cols = cols;
    ev.rows = rows;
    auto a = apply_resize_event(fast, ev);
    auto b = apply_resize_event(slow, ev);
    EXPECT_EQ(a.ok(), b.ok()) << what;
    if (!a || !b) return a.ok() == b.ok();
    return same(*a, *b, what);
  }

  bool same(const std::vector<proto::PlainMsg>& a, const std::vector<proto::PlainMsg>& b, const std::string& what) {
    const auto ea = encoded(a), eb = encoded(b);
    EXPECT_EQ(ea.size(), eb.size()) << what << ": number of messages";
    for (size_t i = 0; i < std::min(ea.size(), eb.size()); ++i) {
      // Shown as hex only when they differ: floods of wide coloured rows make large messages.
      if (ea[i] != eb[i]) {
        EXPECT_EQ(show(ea[i]), show(eb[i])) << what << ": message " << i;
        return false;
      }
    }
    if (ea.size() != eb.size()) return false;
    return !check_transcript || same_transcript(what);
  }

  bool same_transcript(const std::string& what) {
    const auto ta = transcript_bytes(fast), tb = transcript_bytes(slow);
    EXPECT_EQ(ta.size(), tb.size()) << what << ": transcript entries";
    for (size_t i = 0; i < std::min(ta.size(), tb.size()); ++i) {
      if (ta[i] != tb[i]) {
        EXPECT_EQ(show(ta[i]), show(tb[i])) << what << ": transcript entry " << i / 2;
        return false;
      }
    }
    return ta.size() == tb.size();
  }
};

struct Case {
  const char* name;
  std::string bytes;
};

std::string lines(int n, std::string_view text) {
  std::string s;
  for (int i = 0; i < n; ++i) s += fmt::format("{}{}\r\n", text, i % 10);
  return s;
}

// Shapes next to the fast one, each of which must leave it for the general way at the right
// byte, on screens of 12x4 (so a few lines scroll) unless the case says otherwise.
const std::vector<Case>& tricky_cases() {
  static const std::vector<Case> cases = {
      {"plain flood", lines(30, "y")},
      {"empty lines", std::string(20, '\r') + "\r\n\r\n\r\n\r\n\r\n\r\n"},
      {"line filling the width exactly", lines(8, "abcdefghijk")},
      {"line one past the width wraps", lines(8, "abcdefghijkl")},
      {"long line wraps twice", lines(3, "0123456789abcdefghijklmnopqrstuvwxyz")},
      {"pending wrap then CR LF", "abcdefghijkl\r\nx\r\n" + lines(6, "z")},
      {"coloured line", "\x1b[31mred\r\n" + lines(6, "x") + "\x1b[0m" + lines(6, "y")},
      {"background colour erase", "\x1b[44m\x1b[2K\r\n" + lines(6, "b") + "\x1b[m"},
      {"bold then plain", "\x1b[1mb\x1b[22m\r\n" + lines(6, "p")},
      {"bold lines", "\x1b[1m" + lines(6, "b") + "\x1b[22m" + lines(3, "n")},
      {"wide characters overwritten", "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\r\x1b[A\r\nab\r\n" + lines(5, "c")},
      {"wide then plain over its right half", "x\xe4\xbd\xa0\r\nq\r\x1b[A\x1b[2Cz\r\n" + lines(5, "w")},
      {"non-ASCII line", "caf\xc3\xa9\r\n" + lines(5, "e")},
      {"combining mark after a line", "e\r\n\xcc\x81x\r\n" + lines(5, "m")},
      {"split UTF-8 before a line", "\xe4\xbd" + lines(5, "u")},
      {"CR without LF", "abcdef\rxy\r\n" + lines(5, "q")},
      {"LF without CR", "abc\ndef\n" + lines(5, "r")},
      {"LF CR order", "abc\n\rdef\n\r" + lines(5, "s")},
      {"tab and backspace", "a\tb\bc\r\n" + lines(5, "t")},
      {"scroll region", "\x1b[2;3r\x1b[3;1H" + lines(8, "g") + "\x1b[r" + lines(6, "h")},
      {"region not at the top", "\x1b[3;4r\x1b[4;1H" + lines(6, "k") + "\x1b[r"},
      {"cursor mid-screen", "\x1b[2;5H" + lines(6, "m")},
      {"alternate screen", "\x1b[?1049h" + lines(8, "a") + "\x1b[?1049l" + lines(6, "n")},
      {"insert mode and erases", "\x1b[4habc\x1b[4l\r\n\x1b[K\x1b[J" + lines(6, "i")},
      {"title and bell between lines", lines(3, "o") + "\x1b]2;t\x07\x07" + lines(3, "p")},
      {"reset mid-flood", lines(6, "v") +
                              "\x1b"
                              "c" +
                              lines(6, "w")},
      {"trailing blanks", lines(6, "ab   ")},
      {"blank-only lines", lines(6, "     ")},
      {"DEL and C1 in a line",
       "ab\x7f"
       "c\r\n\xc2\x85x\r\n" +
           lines(5, "d")},
      {"escape right after CR LF", lines(3, "e") + "\x1b[31m" + lines(3, "f") + "\x1b[m"},
      {"CR CR LF", "ab\r\r\ncd\r\n" + lines(5, "g")},
      // Runs long enough to scroll the whole screen over at once.
      {"bold flood over the screen", "\x1b[1m" + lines(12, "b") + "\x1b[22m" + lines(2, "n")},
      {"coloured background flood", lines(3, "w") + "\x1b[44m" + lines(12, "bg") + "\x1b[m"},
      {"too long a line inside a flood", lines(6, "a") + "0123456789abcdef\r\n" + lines(6, "b")},
      {"flood after text mid-row", "prompt$ " + lines(10, "c")},
      {"flood after a wrapping line", lines(4, "x") + "0123456789abcdefghij\r\n" + lines(10, "y")},
      {"exactly a screenful at the bottom", lines(3, "t") + lines(4, "s") + "\x1b[31mq"},
      {"flood of empty and blank lines", lines(3, "e") + std::string(20, '\r') + "\r\n\r\n   \r\n\r\n\r\n\r\n"},
      {"flood in a region not the whole screen", "\x1b[1;3r\x1b[3;1H" + lines(10, "r") + "\x1b[r"},
      {"flood on the alternate screen", "\x1b[?1049h\x1b[4;1H" + lines(10, "a") + "\x1b[?1049l" + lines(8, "m")},
      {"flood over a wide character at the bottom", lines(4, "z") + "\xe4\xbd\xa0\r" + lines(8, "w")},
      // State the fast ways must honour or leave to the general way.
      {"flood in insert mode", lines(2, "abc") + "\x1b[4h\x1b[3;1H" + lines(10, "ins") + "\x1b[4l" + lines(6, "o")},
      {"flood in the graphics set", "\x1b(0" + lines(10, "lqk") + "\x1b(B" + lines(6, "q")},
      {"flood with G1 shifted in", "\x1b)0\x0e" + lines(10, "x") + "\x0f" + lines(6, "x")},
      {"REP after a flood", lines(10, "rep") + "\x1b[3b" + lines(2, "e") + "\x1b[2b\r\n"},
      {"tab stops around a flood", "\x1b[3g\x1b[4G\x1bH\r\ta\r\n" + lines(10, "t") + "\tb\x1b[Zc\r\n"},
      {"flood on a coloured background", "\x1b[44m" + lines(10, "bce") + "\x1b[49m" + lines(6, "d")},
  };
  return cases;
}

TEST(FastPath, TrickyStreamsSendTheSameBytesWholeAndSplitAtEveryOffset) {
  for (const auto& c : tricky_cases()) {
    {
      Pair p(12, 4);
      EXPECT_TRUE(p.feed(c.bytes, fmt::format("{} (whole)", c.name)));
    }
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      Pair p(12, 4);
      const std::string what = fmt::format("{} (split at {})", c.name, cut);
      if (!p.feed(std::string_view(c.bytes).substr(0, cut), what)) break;
      if (!p.feed(std::string_view(c.bytes).substr(cut), what)) break;
    }
  }
}

TEST(FastPath, ScreenSizesAtTheEdges) {
  const std::string flood = lines(40, "yes") + lines(5, "a longer line of output");
  for (auto [cols, rows] : {std::pair<uint16_t, uint16_t>{1, 1}, {2, 1}, {1, 3}, {3, 2}, {80, 24}, {200, 50}}) {
    Pair p(cols, rows);
    EXPECT_TRUE(p.feed(flood, fmt::format("{}x{}", cols, rows)));
  }
}

// Floods longer than the history keeps: most of their lines leave the screen in bulk, read
// only by the diff; some in colours or bold, some with text after them on the same feed.
TEST(FastPath, FloodsLongerThanTheHistory) {
  const std::string flood = lines(300, "y") + "\x1b[1m" + lines(150, "bold") + "\x1b[0m" + lines(120, "plain again") +
                            "\x1b[44m" + lines(100, "bg") + "\x1b[0m" + lines(200, "") + lines(90, "  blank tail  ") +
                            "\x1b[31mred" + lines(80, "z");
  std::mt19937 rng(7);
  for (auto [cols, rows] : {std::pair<uint16_t, uint16_t>{4096, 2}, {3000, 3}, {1000, 5}}) {
    {
      Pair p(cols, rows);
      EXPECT_TRUE(p.feed(flood, fmt::format("{}x{} (whole)", cols, rows)));
    }
    for (int round = 0; round < 8; ++round) {
      Pair p(cols, rows);
      for (size_t pos = 0; pos < flood.size();) {
        const size_t len = std::min<size_t>(1 + rng() % 3000, flood.size() - pos);
        if (!p.feed(std::string_view(flood).substr(pos, len), fmt::format("{}x{} at {}", cols, rows, pos))) break;
        pos += len;
      }
    }
  }
  // Long lines that the history all keeps, in a feed of their own after ids of three bytes
  // are reached: their records outgrow the room kept ahead for them part way through a batch.
  Pair p(1000, 5);
  EXPECT_TRUE(p.feed(lines(300, "y"), "short lines first"));
  EXPECT_TRUE(p.feed(lines(250, std::string(900, 'w')), "long lines the history keeps"));
}

// Random mixes of the pieces above, split at random points, with resizes between feeds.
TEST(FastPath, SeededRandomMixesSendTheSameBytes) {
  const std::vector<std::string> pieces = {
      "y\r\n",
      "yes\r\n",
      "\r\n",
      "a line of plain output\r\n",
      "0123456789012345678901234567890123456789\r\n",
      "\x1b[31m",
      "\x1b[0m",
      "\x1b[1;44m",
      "\x1b[38;2;1;2;3m",
      "\xe4\xbd\xa0\xe5\xa5\xbd",
      "caf\xc3\xa9",
      "\xcc\x81",
      "\r",
      "\n",
      "abc\r",
      "\t",
      "\b",
      "\x1b[2;5r",
      "\x1b[r",
      "\x1b[?1049h",
      "\x1b[?1049l",
      "\x1b[H",
      "\x1b[5;3H",
      "\x1b[2K",
      "\x1b[J",
      "\x1b[3L",
      "\x1b[2M",
      "\x1b[4h",
      "\x1b[4l",
      "\x07",
      "\x1b]0;title\x07",
      "\x1b"
      "7",
      "\x1b"
      "8",
      "\x1b[S",
      "\x1b[T",
      "\xff",
      "\xe4\xbd",
      "   \r\n",
      "\x1b(0",
      "\x1b(B",
      "\x0e",
      "\x0f",
      "\x1b)0",
      "\x1b[5b",
      "\x1bH",
      "\x1b[3g",
      "\x1b[Z",
      "\x1b[44m",
  };
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const auto cols = static_cast<uint16_t>(1 + pick(30));
    const auto rows = static_cast<uint16_t>(1 + pick(8));
    Pair p(cols, rows);
    p.check_transcript = false;
    bool ok = true;
    for (int step = 0; step < 40 && ok; ++step) {
      if (step % 10 == 9) ok = p.same_transcript(fmt::format("seed {} step {}", seed, step));
      if (pick(10) == 0) {
        ok = p.resize(static_cast<uint16_t>(1 + pick(30)), static_cast<uint16_t>(1 + pick(8)),
                      fmt::format("seed {} step {} resize", seed, step));
        continue;
      }
      std::string chunk;
      const uint32_t n = 1 + pick(30);
      for (uint32_t i = 0; i < n; ++i) {
        // Mostly plain lines, as real output is.
        chunk += pick(2) == 0 ? pieces[pick(3)] : pieces[pick(static_cast<uint32_t>(pieces.size()))];
      }
      // A cut anywhere, escape sequences and characters included.
      const size_t cut = pick(static_cast<uint32_t>(chunk.size() + 1));
      const std::string what = fmt::format("seed {} step {} ({}x{})", seed, step, cols, rows);
      ok = p.feed(std::string_view(chunk).substr(0, cut), what) && p.feed(std::string_view(chunk).substr(cut), what);
    }
    if (ok) p.same_transcript(fmt::format("seed {} at the end", seed));
  }
}

}  // namespace fast_path_test
}  // namespace qv::mirror
