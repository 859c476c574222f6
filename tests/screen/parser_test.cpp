// The parser's contract with its sink: what each byte sequence dispatches, fed whole and
// one byte at a time.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "screen/parser.hpp"

namespace qv::screen {
namespace parser_test {

// Records dispatches as short strings; printed characters are merged into one "t:" event.
class Recorder : public ParserSink {
 public:
  // One entry per dispatch in order of arrival, with neighbouring printed characters joined.
  std::vector<std::string> events;

  // A replacement character shows as "<?>", ASCII as itself and other characters by their
  // hexadecimal code, so U+00E9 becomes "<U+E9>".
  void print(char32_t c) override {
    if (c == 0xFFFD)
      text("<?>");
    else if (c < 0x80)
      text(std::string(1, static_cast<char>(c)));
    else
      text("<U+" + hex(c) + ">");
  }
  void execute(uint8_t b) override { events.push_back("x:" + hex(b)); }
  // The form is intermediates, parameters and final byte between bars, with ';' between parameters
  // and ':' between sub-parameters. ESC [ ? 25 ; 1049 h becomes "csi:?|25;1049|h", and a sequence
  // without parameters leaves the middle empty, as in "csi:||m".
  void csi_dispatch(const CsiParams& p, std::string_view inter, char f) override {
    std::string s = "csi:" + std::string(inter) + "|";
    for (size_t i = 0; i < p.size(); ++i) {
      if (i) s += ";";
      for (size_t j = 0; j < p[i].size(); ++j) s += (j ? ":" : "") + std::to_string(p[i][j]);
    }
    events.push_back(s + "|" + f);
  }
  void esc_dispatch(std::string_view inter, char f) override {
    events.push_back("esc:" + std::string(inter) + "|" + f);
  }
  // Parameters are joined with '|', so an empty one appears as two bars in a row: a;b;;c gives
  // "osc:a|b||c".
  void osc_dispatch(const OscParams& p) override {
    std::string s = "osc:";
    for (size_t i = 0; i < p.size(); ++i) s += (i ? "|" : "") + std::string(p[i]);
    events.push_back(s);
  }

 private:
  // Pads to two digits and lets longer values grow: 0x0A gives "0A" and 0x1F600 gives "1F600".
  static std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X", v);
    return buf;
  }
  // A new "t:" entry starts only when the last event is not text. Bytes that cause no dispatch
  // therefore do not split the text, while a control or sequence between two letters does: "a",
  // CAN, "b" records as "t:ab".
  void text(const std::string& s) {
    if (events.empty() || events.back().rfind("t:", 0) != 0) events.push_back("t:");
    events.back() += s;
  }
};

// Each call gets its own parser, so no state passes from one case to the next. In bytewise mode
// the same parser receives spans of one byte, and a sequence or UTF-8 character must be finished
// from what it remembers.
std::vector<std::string> run(const std::string& input, bool bytewise) {
  Parser parser;
  Recorder rec;
  const auto* p = reinterpret_cast<const uint8_t*>(input.data());
  if (bytewise) {
    for (size_t i = 0; i < input.size(); ++i) parser.feed({p + i, 1}, rec);
  } else {
    parser.feed({p, input.size()}, rec);
  }
  return rec.events;
}

struct ParseCase {
  const char* name;
  std::string input;
  std::vector<std::string> events;
};

// Makes gtest name the case in its output instead of dumping the bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Numbers from 0 joined by semicolons: params(3) is "0;1;2".
std::string params(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? ";" : "") + std::to_string(i);
  return s;
}
// The recorder prints plain parameters just as they are typed, so the expected text equals the
// input. The cases use it for 32 parameters, the largest count that still dispatches; with 33 the
// sequence is dropped.
std::string params_out(int n) { return params(n); }

// Many inputs are split into adjacent literals because a C++ hex escape takes in all hex digits
// that follow: "\x82A" would be one escape, not a byte and an 'A'. The input of C0 controls gives
// its length, 6, because it ends in a zero byte that would otherwise cut the string short.
std::vector<ParseCase> parse_cases() {
  // A valid but unfinished UTF-8 prefix counts as one error, so E2 82 before 'A' prints one
  // replacement. Bytes that cannot form a character count singly: E0 80 80 gives three and F4 90
  // 80 80 gives four. An ignored CSI is still consumed up to its final byte, so just the 'x' after
  // it prints. An OSC ended by ESC and a backslash gives two events, the OSC and then an escape
  // with the backslash as its final byte.
  return {
      {"ascii", "ab c", {"t:ab c"}},
      {"utf-8 of every length", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", {"t:<U+E9><U+4E2D><U+1F600>"}},
      {"stray continuation and bad leads", "\x80\xc0\xaf\xff", {"t:<?><?><?><?>"}},
      {"truncated sequence: the interrupting byte is read afresh",
       "\xe2\x82"
       "A",
       {"t:<?>A"}},
      {"truncated sequence before ESC", "\xe2\x82\x1b[m", {"t:<?>", "csi:||m"}},
      {"truncated sequence before a control", "\xf0\x9f\x0a", {"t:<?>", "x:0A"}},
      {"overlong and surrogate forms", "\xe0\x80\x80\xed\xa0\x80", {"t:<?><?><?><?><?><?>"}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {"t:<?><?><?><?>"}},
      {"C1 from UTF-8 is executed, not a CSI",
       "\xc2\x9b"
       "1m",
       {"x:9B", "t:1m"}},
      {"raw C1 byte is invalid UTF-8",
       "\x9b"
       "1m",
       {"t:<?>1m"}},
      {"C0 controls", std::string("\x07\x08\x09\x0a\x0d\x00", 6), {"x:07", "x:08", "x:09", "x:0A", "x:0D", "x:00"}},
      {"CAN and SUB are not executed",
       "a\x18\x1a"
       "b",
       {"t:ab"}},
      {"DEL is ignored",
       "a\x7f"
       "b",
       {"t:ab"}},

      {"CSI with parameters", "\x1b[1;22H", {"csi:|1;22|H"}},
      {"CSI without parameters", "\x1b[m", {"csi:||m"}},
      {"empty parameters are 0", "\x1b[;5;m", {"csi:|0;5;0|m"}},
      {"sub-parameters", "\x1b[38:2:1:2:3;1m", {"csi:|38:2:1:2:3;1|m"}},
      {"values saturate", "\x1b[99999;65536m", {"csi:|65535;65535|m"}},
      {"private marker counts as intermediate", "\x1b[?25;1049h", {"csi:?|25;1049|h"}},
      {"intermediate after parameters", "\x1b[2 q", {"csi: |2|q"}},
      {"two intermediates", "\x1b[?1$p", {"csi:?$|1|p"}},
      {"three intermediates: ignored", "\x1b[1 !\"px", {"t:x"}},
      {"private marker after a parameter: ignored", "\x1b[1?hx", {"t:x"}},
      {"parameter byte after an intermediate: ignored", "\x1b[ 1hx", {"t:x"}},
      {"32 parameters dispatch", "\x1b[" + params(32) + "m", {"csi:|" + params_out(32) + "|m"}},
      {"33 parameters: ignored", "\x1b[" + params(33) + "mx", {"t:x"}},
      {"C0 inside CSI is executed",
       "\x1b[1\x0a"
       "2H",
       {"x:0A", "csi:|12|H"}},
      {"CAN cancels CSI",
       "\x1b[12\x18"
       "H",
       {"t:H"}},
      {"ESC restarts inside CSI", "\x1b[12\x1b[3H", {"csi:|3|H"}},
      {"high bytes inside CSI are ignored",
       "\x1b[1\xc3\xa9"
       "2H",
       {"csi:|12|H"}},

      {"ESC final",
       "\x1b"
       "7\x1b"
       "c",
       {"esc:|7", "esc:|c"}},
      {"ESC with intermediate", "\x1b(B", {"esc:(|B"}},
      {"C0 inside ESC is executed",
       "\x1b\x0a"
       "c",
       {"x:0A", "esc:|c"}},

      {"OSC with BEL", "\x1b]0;title\x07", {"osc:0|title"}},
      {"OSC with ST", "\x1b]2;t\x1b\\", {"osc:2|t", "esc:|\\"}},
      {"OSC split at semicolons", "\x1b]a;b;;c\x07", {"osc:a|b||c"}},
      {"OSC keeps UTF-8 and drops controls",
       "\x1b]0;\xc3\xa9\x0a"
       "x\x07",
       {"osc:0|\xc3\xa9x"}},
      {"OSC cancelled by CAN",
       "\x1b]0;t\x18"
       "x",
       {"t:x"}},
      {"OSC with at most 16 parameters",
       "\x1b]0;1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17\x07",
       {"osc:0|1|2|3|4|5|6|7|8|9|10|11|12|13|14|15"}},

      {"DCS skipped up to ST", "\x1bP1$qm\x07\x0a\x1b[\x1b\\x", {"esc:|\\", "t:x"}},
      {"DCS cancelled", "\x1bPabc\x18x", {"t:x"}},
      {"SOS PM APC skipped", "\x1bXa\x1b\\\x1b^b\x1b\\\x1b_c\x1b\\", {"esc:|\\", "esc:|\\", "esc:|\\"}},
  };
}

class ParserContract : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParserContract, WholeAndBytewise) {
  const ParseCase& c = GetParam();
  // Both runs are held against the same list, so a mismatch in the second alone points to state
  // lost between calls.
  EXPECT_EQ(run(c.input, false), c.events);
  EXPECT_EQ(run(c.input, true), c.events) << "state must carry across calls";
}

INSTANTIATE_TEST_SUITE_P(Table, ParserContract, ::testing::ValuesIn(parse_cases()));

// Keeps the sizes of the parameters and not their text, which keeps failure output short for
// payloads of many kilobytes. `calls` adds up over the sink's life; the other fields describe the
// latest OSC.
class OscCapture : public ParserSink {
 public:
  size_t count = 0;
  size_t calls = 0;
  std::vector<size_t> lengths;
  bool truncated = false;
  void print(char32_t) override {}
  void execute(uint8_t) override {}
  void csi_dispatch(const CsiParams&, std::string_view, char) override {}
  void esc_dispatch(std::string_view, char) override {}
  void osc_dispatch(const OscParams& p) override {
    ++calls;
    count = p.size();
    lengths.clear();
    for (size_t i = 0; i < p.size(); ++i) lengths.push_back(p[i].size());
    truncated = p.truncated();
  }
};

void feed(Parser& parser, ParserSink& sink, const std::string& s) {
  parser.feed({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, sink);
}

TEST(OscCap, PayloadPastTheCapIsDroppedButSeparatorsStillCount) {
  Parser parser;
  OscCapture sink;
  // The cap counts payload bytes over all parameters together and leaves out the separators. "0"
  // uses 1 byte, the run of 'a' gets the remaining kMaxBytes - 1, and nothing is left for "b",
  // whose length is 0.
  feed(parser, sink, "\x1b]0;" + std::string(100000, 'a') + ";b\x07");
  ASSERT_EQ(sink.calls, 1u);
  EXPECT_EQ(sink.count, 3u) << "the ';' past the cap still starts a parameter";
  EXPECT_TRUE(sink.truncated);
  EXPECT_EQ(sink.lengths, (std::vector<size_t>{1, OscParams::kMaxBytes - 1, 0}));

  // The same parser is used again, so this shows that the byte count and the truncated flag are
  // cleared between strings.
  feed(parser, sink, "\x1b]2;short\x07");
  EXPECT_EQ(sink.count, 2u);
  EXPECT_FALSE(sink.truncated) << "each OSC starts afresh";
  EXPECT_EQ(sink.lengths, (std::vector<size_t>{1, 5}));
}

TEST(OscCap, EndlessOscInManyChunksStaysBounded) {
  Parser parser;
  OscCapture sink;
  feed(parser, sink, "\x1b]0;");
  const std::string chunk(4096, 'z');
  for (int i = 0; i < 2048; ++i) feed(parser, sink, chunk);  // 8 MiB of payload
  feed(parser, sink, "\x07");
  // The string spans 2050 feed calls and is still dispatched once, when BEL arrives.
  ASSERT_EQ(sink.calls, 1u);
  EXPECT_EQ(sink.lengths, (std::vector<size_t>{1, OscParams::kMaxBytes - 1}));
}

TEST(SkippedStrings, LongDcsReachesNoCallback) {
  Parser parser;
  Recorder rec;
  // One MiB of payload must give no event of its own. What remains is the escape of the terminator
  // and the text after it.
  std::string dcs = "\x1bPq" + std::string(1 << 20, '#') + "\x1b\\ok";
  parser.feed({reinterpret_cast<const uint8_t*>(dcs.data()), dcs.size()}, rec);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"esc:|\\", "t:ok"}));
}

}  // namespace parser_test
}  // namespace qv::screen
