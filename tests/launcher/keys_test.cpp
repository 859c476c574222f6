#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/keys.hpp"

namespace qv::launcher {
namespace keys_test {

// The decoder's clock: every feed at the same instant unless a test moves it.
const KeyDecoder::Instant t0{};

std::string describe(const TermEvent& ev) {
  if (const auto* k = std::get_if<KeyEvent>(&ev)) {
    return "key " + std::to_string(static_cast<int>(k->key)) + " ch " + std::to_string(static_cast<uint32_t>(k->ch)) +
           " mods " + std::to_string(k->mods);
  }
  if (const auto* p = std::get_if<PasteEvent>(&ev)) return "paste [" + p->text + "]";
  if (const auto* f = std::get_if<FocusEvent>(&ev)) return f->gained ? "focus in" : "focus out";
  return "other";
}

std::string describe(const std::vector<TermEvent>& evs) {
  std::string out;
  for (const auto& ev : evs) out += describe(ev) + "; ";
  return out;
}

// Feeds the parts one after another, then lets the input go quiet.
std::vector<TermEvent> decode(const std::vector<std::string>& parts) {
  KeyDecoder d;
  std::vector<TermEvent> out;
  for (const auto& p : parts) d.feed(p, t0, out);
  d.flush(out);
  return out;
}

struct Case {
  std::string bytes;
  std::vector<TermEvent> events;
};

// Each case decodes the same whether the bytes arrive at once, split at any point, or one by one.
TEST(KeyDecoder, DecodesEveryKindOfInputUnderAnySplitOfItsBytes) {
  const std::vector<Case> cases = {
      {"\r", {key(Key::Enter)}},
      {"\x7f", {key(Key::Backspace)}},
      {"\x08", {char_key('h', kControl)}},
      {"\x03", {char_key('c', kControl)}},
      {"\x17\x15", {char_key('w', kControl), char_key('u', kControl)}},
      {"\n", {char_key('j', kControl)}},
      {"\t", {key(Key::Tab)}},
      {"\x1b", {key(Key::Esc)}},
      {"\x1bq", {char_key('q', kAlt)}},
      {"\x1b\x7f", {key(Key::Backspace, kAlt)}},
      {"\x1b\x1b", {key(Key::Esc, kAlt)}},
      {"\x1b\x1b\x1bq", {key(Key::Esc, kAlt), char_key('q', kAlt)}},
      {"\x1b[", {char_key('[', kAlt)}},
      {"\x1bO", {char_key('O', kAlt)}},
      {"qQ", {char_key('q'), char_key('Q')}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {key(Key::Up), key(Key::Down), key(Key::Right), key(Key::Left)}},
      {"\x1bOA\x1bOB", {key(Key::Up), key(Key::Down)}},
      {"\x1b[1;5A\x1b[1;3B\x1b[1;2D\x1b[1;9C",
       {key(Key::Up, kControl), key(Key::Down, kAlt), key(Key::Left, kShift), key(Key::Right, kSuper)}},
      {"\x1bO5A\x1b\x1b[A", {key(Key::Up, kControl), key(Key::Up, kAlt)}},
      {"\x1b[H\x1b[F\x1b[3~\x1b[5;5~", {key(Key::Home), key(Key::End), key(Key::Delete), key(Key::PageUp, kControl)}},
      {"\x1bOP\x1b[15~\x1b[24~",
       {KeyEvent{Key::Function, 1, 0}, KeyEvent{Key::Function, 5, 0}, KeyEvent{Key::Function, 12, 0}}},
      {"\x1b[Z", {key(Key::BackTab, kShift)}},
      {"\x1b[I\x1b[O", {FocusEvent{true}, FocusEvent{false}}},
      {"\x1b[<0;3;4M\x1b[99x", {OtherEvent{}, OtherEvent{}}},
      {"é中🙂", {char_key(U'é'), char_key(U'中'), char_key(U'🙂')}},
      {"\xc3\x28", {OtherEvent{}, char_key('(')}},
      {"\xff", {OtherEvent{}}},
      {"\x1b[200~wss://a\r\n\x1b[201~x", {PasteEvent{"wss://a\r\n"}, char_key('x')}},
      {"\x1b[200~a\x1b[B\x1b[2\x1b[201~", {PasteEvent{"a\x1b[B\x1b[2"}}},
      {"\x1b[200~\xff\x1b[201~", {PasteEvent{"\xEF\xBF\xBD"}}},
      // Ctrl+C ends a paste whose end marker never came; the keys after it count again.
      {"\x1b[200~ab\x03q\x1b", {PasteEvent{"ab"}, char_key('c', kControl), char_key('q'), key(Key::Esc)}},
      {"\x1b[200~a\x1b[20\x03\x1b[201~", {PasteEvent{"a\x1b[20"}, char_key('c', kControl), OtherEvent{}}},
  };
  for (const auto& c : cases) {
    const std::string want = describe(c.events);
    EXPECT_EQ(describe(decode({c.bytes})), want) << "whole: " << c.bytes;
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      EXPECT_EQ(describe(decode({c.bytes.substr(0, cut), c.bytes.substr(cut)})), want)
          << "split at " << cut << ": " << c.bytes;
    }
    std::vector<std::string> bytes;
    for (char b : c.bytes) bytes.emplace_back(1, b);
    EXPECT_EQ(describe(decode(bytes)), want) << "one by one: " << c.bytes;
  }
}

TEST(KeyDecoder, WaitsForTheRestOfASequenceUntilTheInputGoesQuiet) {
  KeyDecoder d;
  std::vector<TermEvent> out;
  d.feed("\x1b", t0, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d.pending());
  d.feed("[", t0, out);
  EXPECT_TRUE(out.empty());
  d.feed("B", t0, out);
  EXPECT_EQ(describe(out), describe(std::vector<TermEvent>{key(Key::Down)}));
  EXPECT_FALSE(d.pending());

  // A lone ESC stands as Esc once flushed; a paste waits for its end marker even when quiet.
  out.clear();
  d.feed("\x1b", t0, out);
  d.flush(out);
  d.feed("\x1b[200~abc\x1b[20", t0, out);
  d.flush(out);
  EXPECT_FALSE(d.pending());
  d.feed("1~", t0, out);
  EXPECT_EQ(describe(out), describe(std::vector<TermEvent>{key(Key::Esc), PasteEvent{"abc"}}));
}

TEST(KeyDecoder, APasteThatLostItsEndMarkerEndsOnceQuiet) {
  using namespace std::chrono_literals;
  KeyDecoder d;
  std::vector<TermEvent> out;
  EXPECT_FALSE(d.paste_deadline());
  d.feed("\x1b[200~ab", t0, out);
  ASSERT_EQ(d.paste_deadline(), t0 + kPasteQuietLimit);
  d.expire(t0 + kPasteQuietLimit - 1ms, out);
  EXPECT_TRUE(out.empty());
  // Every byte of the paste starts the quiet time again; bytes that may begin the end marker wait.
  d.feed("c\x1b[2", t0 + 300ms, out);
  d.expire(t0 + kPasteQuietLimit, out);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(d.paste_deadline(), t0 + 300ms + kPasteQuietLimit);
  d.expire(t0 + 300ms + kPasteQuietLimit, out);
  EXPECT_FALSE(d.paste_deadline());
  d.feed("q", t0 + 1s, out);
  EXPECT_EQ(describe(out), describe(std::vector<TermEvent>{PasteEvent{"abc"}, OtherEvent{}, char_key('q')}));
  // A finished paste leaves nothing to expire.
  out.clear();
  d.feed("\x1b[200~x\x1b[201~", t0 + 2s, out);
  EXPECT_FALSE(d.paste_deadline());
  d.expire(t0 + 10s, out);
  EXPECT_EQ(describe(out), describe(std::vector<TermEvent>{PasteEvent{"x"}}));
}

TEST(KeyDecoder, BoundsSequencesAndPastes) {
  KeyDecoder d;
  std::vector<TermEvent> out;
  // A sequence longer than any real one is one OtherEvent up to its final byte, however the reads
  // cut it; typing goes on after it, or at once after a quiet spell.
  const std::string long_csi = "\x1b[" + std::string(kMaxSequenceBytes + 10, '1') + "A";
  for (const std::string& input : {long_csi + "x", "\x1b\x1bO" + std::string(kMaxSequenceBytes, '2') + "\x1bx"}) {
    KeyDecoder whole;
    KeyDecoder bytewise;
    std::vector<TermEvent> at_once;
    std::vector<TermEvent> one_by_one;
    whole.feed(input, t0, at_once);
    for (char c : input) bytewise.feed(std::string(1, c), t0, one_by_one);
    EXPECT_EQ(describe(at_once), describe(std::vector<TermEvent>{OtherEvent{}, char_key('x')})) << input;
    EXPECT_EQ(describe(one_by_one), describe(at_once)) << input;
  }
  d.feed("\x1b[" + std::string(kMaxSequenceBytes + 10, '1'), t0, out);
  d.flush(out);
  d.feed("x", t0, out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(describe(out.back()), describe(char_key('x')));

  // A long run of ESC bytes is Alt+Esc pairs, however long (no nesting, no deep stack).
  out.clear();
  d.feed(std::string(200000, '\x1b'), t0, out);
  d.flush(out);
  ASSERT_EQ(out.size(), 100000u);
  EXPECT_EQ(describe(out.back()), describe(key(Key::Esc, kAlt)));

  out.clear();
  d.feed("\x1b[200~", t0, out);
  d.feed(std::string(kMaxPasteBytes + 1000, 'a'), t0, out);
  d.feed("\x1b[201~", t0, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<PasteEvent>(out[0]).text.size(), kMaxPasteBytes);
}

}  // namespace keys_test
}  // namespace qv::launcher
