/*
 * Feeds sample terminal streams to the filter that finds a Codex welcome card and redraws it for
 * another width, passing other bytes on as they came. One CodexCardState carries a half-received
 * card or character from call to call, so each independent stream starts with a new state. Results
 * are compared as raw bytes or, with escape sequences stripped, as lines measured in columns.
 * Bytes still held when input stops come out through take_held_card_bytes.
 */
#include <gtest/gtest.h>

#include <random>
#include <utf8proc.h>

#include "session/codex_card.hpp"
#include "session/output_filter.hpp"

namespace qv::session {
namespace codex_card_test {

const std::string TL = "\xE2\x95\xAD", TR = "\xE2\x95\xAE", BL = "\xE2\x95\xB0", BR = "\xE2\x95\xAF";
const std::string V = "\xE2\x94\x82", H = "\xE2\x94\x80";

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The card as codex draws it for a terminal `cols` wide (box cols - 1 wide).
std::string card_for(std::size_t cols) {
  // Two corners and cols - 3 dashes make the box, so 80 columns give 77 dashes. The longest text
  // below takes 35 columns, so cols must be at least 39, or the unsigned padding count wraps
  // around.
  std::size_t inner = cols - 3;
  auto content = [&](const std::string& styled, std::size_t visible) {
    return V + " " + styled + std::string(inner - 1 - visible, ' ') + V + "\r\n";
  };
  return "\x1b[2m" + TL + repeat(H, inner) + TR + "\x1b[0m\r\n" + content("\x1b[1m>_ OpenAI Codex\x1b[22m (v0.9)", 22) +
         content("", 0) + content("model:     gpt-5   \x1b[36m/model\x1b[39m to change", 35) + "\x1b[2m" + BL +
         repeat(H, inner) + BR + "\x1b[0m\r\n";
}

std::size_t display_width(const std::string& text) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto ch = decode_utf8_char(std::string_view(text).substr(i));
    if (!ch) {
      ++i;
      continue;
    }
    w += static_cast<std::size_t>(std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(ch->first))));
    i += ch->second;
  }
  return w;
}

// The newline ending the last line adds no empty entry, so a whole card gives exactly five lines.
std::vector<std::string> visible_lines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string text = strip_ansi_to_text(bytes);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string reflow_all(CodexCardState& st, const std::vector<std::string>& chunks, std::uint16_t cols) {
  std::string out;
  for (const auto& c : chunks) out += reflow_codex_welcome(st, c, cols);
  return out;
}

CodexCardState enabled() {
  CodexCardState st;
  st.enabled = true;
  return st;
}

TEST(CodexCard, RedrawsTheCardAtTheCurrentWidth) {
  const std::string before = "\x1b[?25l\r\n";
  const std::string after = "\x1b[1m>\x1b[0m prompt";
  for (std::uint16_t cols : {100, 80, 40, 30}) {
    auto st = enabled();
    std::string out = reflow_all(st, {before + card_for(80) + after}, cols);
    EXPECT_EQ(st.cards_normalized, 1u) << cols;
    // The style before the corner was already passed on; the redraw starts at the corner.
    ASSERT_TRUE(out.starts_with(before + "\x1b[2m\r")) << cols;
    ASSERT_TRUE(out.ends_with(after)) << cols;
    // The 5 skips the dim sequence (4 bytes) and the carriage return, so card begins at its corner
    // glyph.
    std::string card = out.substr(before.size() + 5, out.size() - before.size() - 5 - after.size());
    auto lines = visible_lines(card);
    ASSERT_EQ(lines.size(), 5u) << cols;
    for (const auto& line : lines) EXPECT_EQ(display_width(line), cols - 1u) << cols << ": " << line;
    EXPECT_TRUE(lines[0].starts_with(TL) && lines[0].ends_with(TR));
    EXPECT_TRUE(lines[4].starts_with(BL) && lines[4].ends_with(BR));
    EXPECT_TRUE(lines[1].starts_with(V + " >_ OpenAI Codex (v0.9)")) << lines[1];
    // Border lines keep their leading style; content lines keep SGR and end in a dim border.
    EXPECT_EQ(card.substr(0, card.find('\n') + 1), TL + repeat(H, cols - 3u) + TR + "\x1b[0m\r\n");
    EXPECT_NE(card.find("\x1b[1m>_ OpenAI Codex"), std::string::npos);
    EXPECT_NE(card.find("\x1b[0m\x1b[2m" + V + "\x1b[0m\r\n"), std::string::npos);
  }
}

TEST(CodexCard, ContentLineCutsAtTheNewWidthAndDropsOtherSequences) {
  auto st = enabled();
  std::string card = TL + repeat(H, 20) + TR + "\n" + V + " OpenAI Codex \x1b]8;;x\x07wide\xE4\xB8\xAD" + "\x1b[K" + V +
                     "\n" + BL + repeat(H, 20) + BR + "\n";
  std::string out = reflow_all(st, {"\x1b[H" + card}, 12);
  // Content gets 10 columns: "│ OpenAI C" then the new dim border.
  EXPECT_EQ(out, "\x1b[H\r" + TL + repeat(H, 9) + TR + "\x1b[0m\n" + V + " OpenAI C\x1b[0m\x1b[2m" + V + "\x1b[0m\n" +
                     BL + repeat(H, 9) + BR + "\x1b[0m\n");
  // A double-width character that no longer fits is left out and padded instead.
  auto st2 = enabled();
  std::string wide = "\n" + TL + H + "\n" + V + " OpenAI Codex\xE4\xB8\xAD" + V + "\n" + BL + H + "\n";
  // At 17 columns the box is 16 wide, which leaves 15 before the right border. The left border and
  // the text take 14, so the two-column character misses by one and a space fills the gap.
  std::string out2 = reflow_all(st2, {wide}, 17);
  EXPECT_NE(out2.find(V + " OpenAI Codex \x1b[0m\x1b[2m" + V), std::string::npos) << out2;
}

TEST(CodexCard, LeavesEverythingElseAlone) {
  struct Case {
    const char* name;
    std::string input;
    std::uint16_t cols;
    // Expected cards_normalized. At 3 columns it is 1 although the bytes go through unchanged: the
    // card is recognised and counted even when it cannot be redrawn.
    std::uint64_t counted;
  };
  const std::vector<Case> cases = {
      {"corner inside a line of text", "text " + TL + " more\r\n" + BL + "\n", 100, 0},
      {"corner first, nothing before it and no home", TL + "x\n" + V + " OpenAI Codex\n" + BL + "\n", 100, 0},
      {"card without the product name", "\n" + TL + H + H + "\n" + V + " hello\n" + BL + H + "\n", 100, 0},
      {"too narrow to redraw", "\n" + card_for(80), 3, 1},
      {"disabled elsewhere", "plain", 100, 0},
      {"cursor not home", "\x1b[2;1H" + TL + "\n" + V + " OpenAI Codex\n" + BL + "\n", 100, 0},
  };
  for (const auto& c : cases) {
    auto st = enabled();
    EXPECT_EQ(reflow_all(st, {c.input}, c.cols), c.input) << c.name;
    EXPECT_EQ(st.cards_normalized, c.counted) << c.name;
  }
  CodexCardState off;
  std::string card = "\n" + card_for(80);
  EXPECT_EQ(reflow_codex_welcome(off, card, 100), card);
}

TEST(CodexCard, AnySplitGivesTheSameOutputAndHeldBytesComeBack) {
  // The corner after hello stands in mid-line and must not count, so two cards are expected. The
  // clear and dim sequences between the cursor home and the first corner do not hide that card.
  std::string stream = "\x1b[H\x1b[2J" + card_for(80) + "hello " + TL + " world\r\n" + card_for(60) + "tail";
  auto whole_state = enabled();
  std::string whole = reflow_all(whole_state, {stream}, 100);
  EXPECT_EQ(whole_state.cards_normalized, 2u);
  // Cuts at 0 and at the full size give one empty chunk; others fall inside escape sequences and
  // three-byte border glyphs.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    auto st = enabled();
    ASSERT_EQ(reflow_all(st, {stream.substr(0, cut), stream.substr(cut)}, 100), whole) << cut;
  }
  std::mt19937 rng(3);
  for (int round = 0; round < 100; ++round) {
    auto st = enabled();
    std::string out;
    for (std::size_t pos = 0; pos < stream.size();) {
      std::size_t len = 1 + rng() % 7;
      out += reflow_codex_welcome(st, std::string_view(stream).substr(pos, len), 100);
      pos += len;
    }
    ASSERT_EQ(out, whole);
  }

  auto st = enabled();
  EXPECT_EQ(reflow_codex_welcome(st, "a\xE2\x95", 100), "a");
  EXPECT_EQ(take_held_card_bytes(st), "\xE2\x95");
  auto open = enabled();
  // The line break goes out at once, while everything from the corner on waits for the card to
  // close. Taking the held bytes also ends collecting.
  EXPECT_EQ(reflow_codex_welcome(open, "\n" + TL + "partial", 100), "\n");
  EXPECT_EQ(take_held_card_bytes(open), TL + "partial");
  EXPECT_FALSE(open.collecting);
}

TEST(CodexCard, AnUnclosedCardIsGivenUpAtTheLimit) {
  auto st = enabled();
  // With no bottom corner the card cannot close. The input is 40004 bytes, so the limit is passed
  // within this one call and nothing may stay held afterwards.
  std::string open = "\n" + TL + std::string(40000, 'x');
  std::string out = reflow_codex_welcome(st, open, 100);
  // Given up after 32768 bytes: everything is passed on as it came.
  EXPECT_EQ(out, open);
  EXPECT_FALSE(st.collecting);
  EXPECT_EQ(take_held_card_bytes(st), "");
  EXPECT_LE(st.line.size(), 4096u);
}

TEST(CodexCard, StripAndBorderHelpers) {
  // The literals are split because a hex escape swallows the hex digits after it, such as the b
  // after \x07. The newline stays, while the carriage return and the invalid FF byte go.
  EXPECT_EQ(strip_ansi_to_text("\x1b[1ma\x1b]0;t\x07"
                               "b\r\n\x1bP1\x1b\\c\x1b(Bd\xFF"
                               "e"),
            "ab\ncBde");
  // A sequence cut off before its final byte stays in the text, escape byte included.
  EXPECT_EQ(strip_ansi_to_text("x\x1b[12"), "x\x1b[12");
  EXPECT_EQ(strip_ansi_to_text("\x1b"), "\x1b");
  // Five columns are two corners and three dashes. The corners come from the arguments, not from
  // the line; style sequences stay, the erase is dropped.
  EXPECT_EQ(build_card_border_line("\x1b[2m\x1b[K\x1b[31m" + TL + H + TR + "\r\n", 5, BL, BR),
            "\x1b[2m\x1b[31m" + BL + H + H + H + BR + "\x1b[0m\r\n");
}

}  // namespace codex_card_test
}  // namespace qv::session
