/*
 * Checks how split_pty_output divides a child's terminal output into three streams: bytes for the
 * local display, bytes for the remote one, and replies meant for the child. One table of cases
 * feeds both the routing test and the chunking test, so a case added there is run whole and also
 * cut at every position. The state passed to the filter keeps an unfinished tail in carry until
 * the next call, which is why the table tests build a fresh state for each run. The last two tests
 * pin the limit on that tail and the results of the parsing helpers.
 */
#include <gtest/gtest.h>

#include <random>

#include "session/output_filter.hpp"
#include "session/theme.hpp"

namespace qv::session {
namespace output_filter_test {

const std::string ESC = "\x1b";
const std::string BEL = "\x07";
const std::string ST = "\x1b\\";

// The defaults describe a plain shell without a palette on a 120 x 40 terminal. Cases rely on
// these numbers: the text area reply ESC[8;40;120t is built from them, rows first. Setups are
// written by position, so {true, false, 0, 40} means an agent whose column count is 0.
struct FilterSetup {
  bool tui = false;
  bool palette = false;
  std::uint16_t cols = 120, rows = 40;
};

OutputFilterState make_state(const FilterSetup& s) {
  OutputFilterState st;
  st.tui_agent = s.tui;
  // Otherwise the palette stays unset, and the cases for that state expect colour queries to
  // vanish from both displays without a reply.
  if (s.palette) st.query_palette = gui_palette();
  st.cols = s.cols;
  st.rows = s.rows;
  return st;
}

// The state comes in by reference so that a tail held from one chunk is completed by the next, and
// so that the caller can look at carry afterwards. Joining the three outputs hides where the
// chunks ended, which makes a split run comparable with a one-chunk run.
FilterOutput run_chunks(OutputFilterState& st, const std::vector<std::string>& chunks) {
  FilterOutput all;
  for (const auto& c : chunks) {
    auto o = split_pty_output(st, c);
    all.local += o.local;
    all.remote += o.remote;
    all.replies += o.replies;
  }
  return all;
}

struct Case {
  const char* name;
  FilterSetup setup;
  std::string input;
  // Expected output for each destination. An empty string is a real expectation that nothing
  // arrives there; three empty strings mean that the sequence is swallowed.
  std::string local, remote, replies;
};

const FilterSetup kShell{};
const FilterSetup kTui{true, false};
const FilterSetup kPalette{false, true};

// Each input must end with a finished sequence, because the routing test requires an empty carry
// afterwards. Modes in one sequence are judged one by one: for an agent, ESC[?1049;1004h loses
// 1004 for both displays and 1049 for the remote one, so local gets ESC[?1049h and remote gets
// nothing. Colour replies end in BEL even when the query ended in ST, and a query for two palette
// entries gets two separate replies.
std::vector<Case> routing_cases() {
  return {
      {"plain text", kShell, "hello\r\nworld", "hello\r\nworld", "hello\r\nworld", ""},
      {"sgr", kShell, ESC + "[31mred" + ESC + "[0m", ESC + "[31mred" + ESC + "[0m", ESC + "[31mred" + ESC + "[0m", ""},
      {"alt screen with focus, agent", kTui, ESC + "[?1049;1004h", ESC + "[?1049h", "", ""},
      {"alt screen with cursor, agent", kTui, ESC + "[?1049;25h", ESC + "[?1049;25h", ESC + "[?25h", ""},
      {"alt screen leave, agent", kTui, ESC + "[?1049l", ESC + "[?1049l", "", ""},
      {"focus alone, shell", kShell, ESC + "[?1004h", "", "", ""},
      {"focus with paste, shell", kShell, ESC + "[?1004;2004h", ESC + "[?2004h", ESC + "[?2004h", ""},
      {"alt screen, shell", kShell, ESC + "[?1049h", ESC + "[?1049h", ESC + "[?1049h", ""},
      {"cursor report, agent", kTui, ESC + "[6n", "", "", ESC + "[1;1R"},
      {"cursor report, shell", kShell, ESC + "[6n", ESC + "[6n", "", ""},
      {"private cursor report, agent", kTui, ESC + "[?6n", "", "", ESC + "[?1;1R"},
      {"private cursor report, shell", kShell, ESC + "[?6n", ESC + "[?6n", "", ""},
      {"text area size, agent", kTui, ESC + "[18t", "", "", ESC + "[8;40;120t"},
      {"text area size unknown, agent", {true, false, 0, 40}, ESC + "[18t", "", "", ""},
      {"text area size, shell", kShell, ESC + "[18t", "", "", ""},
      {"primary device attributes", kShell, ESC + "[c", "", "", ESC + "[?62;22c"},
      {"primary device attributes with 0", kTui, ESC + "[0c", "", "", ESC + "[?62;22c"},
      {"secondary device attributes", kShell, ESC + "[>c", "", "", ""},
      {"secondary device attributes with 0", kShell, ESC + "[>0c", ESC + "[>0c", ESC + "[>0c", ""},
      {"private c", kShell, ESC + "[?1;2c", "", "", ""},
      {"mode request", kShell, ESC + "[?2026$p", "", "", ""},
      {"window operation", kShell, ESC + "[22;0;0t", "", "", ""},
      {"window operation, bare", kShell, ESC + "[t", "", "", ""},
      {"key modifier option", kShell, ESC + "[>4;1t", ESC + "[>4;1t", ESC + "[>4;1t", ""},
      {"scroll region", kShell, ESC + "[1;24r", ESC + "[1;24r", ESC + "[1;24r", ""},
      {"title BEL", kShell, ESC + "]0;hello" + BEL, "", ESC + "]0;hello" + BEL, ""},
      {"title ST", kShell, ESC + "]2;t" + ST, "", ESC + "]2;t" + ST, ""},
      {"title query-looking", kShell, ESC + "]0;a;?" + BEL, "", "", ""},
      {"hyperlink", kShell, ESC + "]8;;http://x" + BEL + "x" + ESC + "]8;;" + BEL,
       ESC + "]8;;http://x" + BEL + "x" + ESC + "]8;;" + BEL, ESC + "]8;;http://x" + BEL + "x" + ESC + "]8;;" + BEL,
       ""},
      {"background query with palette, ST", kPalette, ESC + "]11;?" + ST, "", "", ESC + "]11;rgb:0f0f/0b0b/0909" + BEL},
      {"foreground query with palette", kPalette, ESC + "]10;?" + BEL, "", "", ESC + "]10;rgb:fbfb/f4f4/ecec" + BEL},
      {"cursor colour query with palette", kPalette, ESC + "]12;?" + BEL, "", "", ESC + "]12;rgb:f2f2/7878/3f3f" + BEL},
      {"foreground query without palette", kShell, ESC + "]10;?" + BEL, "", "", ""},
      {"palette queries", kPalette, ESC + "]4;1;?;300;?" + BEL, "", "",
       ESC + "]4;1;rgb:c5c5/0f0f/1f1f" + BEL + ESC + "]4;300;rgb:eeee/eeee/eeee" + BEL},
      {"palette query past u16", kPalette, ESC + "]4;70000;?" + BEL, "", "", ""},
      {"palette set", kPalette, ESC + "]4;1;rgb:00/00/00" + BEL, ESC + "]4;1;rgb:00/00/00" + BEL,
       ESC + "]4;1;rgb:00/00/00" + BEL, ""},
      {"palette query without palette", kShell, ESC + "]4;1;?" + BEL, "", "", ""},
      {"capability request", kShell, ESC + "P+q544e" + ST, "", "", ""},
      {"setting request", kShell, ESC + "P$qm" + ST, "", "", ""},
      {"other dcs", kShell, ESC + "P1$r0m" + ST, ESC + "P1$r0m" + ST, ESC + "P1$r0m" + ST, ""},
      {"two-byte escape", kShell, ESC + "(B" + ESC + "7x", ESC + "(B" + ESC + "7x", ESC + "(B" + ESC + "7x", ""},
      {"replies in order", kTui, "a" + ESC + "[6n" + "b" + ESC + "[c", "ab", "ab", ESC + "[1;1R" + ESC + "[?62;22c"},
  };
}

TEST(OutputFilter, RoutesEachSequenceToItsDisplay) {
  for (const auto& c : routing_cases()) {
    auto st = make_state(c.setup);
    auto out = run_chunks(st, {c.input});
    EXPECT_EQ(out.local, c.local) << c.name;
    EXPECT_EQ(out.remote, c.remote) << c.name;
    EXPECT_EQ(out.replies, c.replies) << c.name;
    // A finished input must leave nothing behind; a held byte here would leak into the output of
    // the following chunk.
    EXPECT_TRUE(st.carry.empty()) << c.name;
  }
}

TEST(OutputFilter, AnySplitOfTheInputGivesTheSameResult) {
  // All cases back to back form one stream; every two-way split and random multi-way splits of
  // it must produce exactly the one-chunk result.
  for (const FilterSetup& setup : {kShell, kTui, kPalette}) {
    // Cases written for other setups are included as well. The filter is compared with itself
    // here, so the expected strings of the table play no part.
    std::string stream;
    // The bar is plain text after each case, so a sequence that swallows too much or ends too late
    // also changes what follows it.
    for (const auto& c : routing_cases()) stream += c.input + "|";
    auto whole_state = make_state(setup);
    FilterOutput whole = run_chunks(whole_state, {stream});
    // The cut runs from 0 to the full size inclusive, so an empty first chunk and an empty last
    // chunk are covered too.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      auto st = make_state(setup);
      ASSERT_EQ(run_chunks(st, {stream.substr(0, cut), stream.substr(cut)}), whole) << "cut at " << cut;
    }
    // A fixed seed repeats the same splits on each run, so a failing round number can be
    // reproduced. The generator restarts for each setup, which gives all three the same splits.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
      std::vector<std::string> chunks;
      std::size_t pos = 0;
      while (pos < stream.size()) {
        // Lengths run from 1 to 9, short enough to cut many sequences more than once. It can't be
        // 0, or the loop would make no progress; substr shortens the last chunk where pos + len
        // passes the end.
        std::size_t len = 1 + rng() % 9;
        chunks.push_back(stream.substr(pos, len));
        pos += len;
      }
      auto st = make_state(setup);
      ASSERT_EQ(run_chunks(st, chunks), whole) << "round " << round;
    }
  }
}

TEST(OutputFilter, UnfinishedSequencesAreHeldUpToTheCarryLimit) {
  auto st = make_state(kShell);
  // ESC[3 has no final byte yet, so only "ab" is released. The next chunk completes it to ESC[31m,
  // and both displays get the sequence in one piece.
  auto first = split_pty_output(st, "ab" + ESC + "[3");
  EXPECT_EQ(first.local, "ab");
  EXPECT_EQ(st.carry, ESC + "[3");
  auto second = split_pty_output(st, "1mZ");
  EXPECT_EQ(second.local, ESC + "[31mZ");
  EXPECT_EQ(second.remote, ESC + "[31mZ");

  // A lone ESC may be the start of a sequence, so it is held rather than shown.
  auto lone = split_pty_output(st, "x" + ESC);
  EXPECT_EQ(lone.local, "x");
  EXPECT_EQ(st.carry, ESC);

  // An OSC that fits the carry is held whole until its terminator arrives.
  auto held_state = make_state(kShell);
  std::string body60(60000, 'a');
  // Opener and body make 5 + 60000 = 60005 bytes, which must still be held, while the 70005 bytes
  // further down must not. The two sizes bracket the limit without naming it.
  auto held = split_pty_output(held_state, ESC + "]8;;" + body60);
  EXPECT_TRUE(held.local.empty() && held.remote.empty());
  auto done = split_pty_output(held_state, BEL);
  EXPECT_EQ(done.local, ESC + "]8;;" + body60 + BEL);

  // One beyond it passes through whole instead of growing the carry.
  auto big_state = make_state(kShell);
  std::string big = ESC + "]8;;" + std::string(70000, 'b');
  auto passed = split_pty_output(big_state, big);
  EXPECT_EQ(passed.local, big);
  EXPECT_EQ(passed.remote, big);
  EXPECT_TRUE(big_state.carry.empty());

  // After the pass-through no bytes are left over, so an empty chunk yields three empty strings.
  auto empty = split_pty_output(big_state, "");
  EXPECT_EQ(empty, FilterOutput{});
}

TEST(OutputFilter, ParameterAndCharacterHelpers) {
  struct U16 {
    std::string in;
    std::optional<std::uint16_t> want;
  };
  // A leading plus and leading zeros are accepted, 65535 is the largest value, and anything else
  // that isn't a plain number in range gives nullopt instead of a clipped value.
  for (const auto& [in, want] : std::vector<U16>{{"0", 0},
                                                 {"+12", 12},
                                                 {"65535", 65535},
                                                 {"65536", std::nullopt},
                                                 {"", std::nullopt},
                                                 {"+", std::nullopt},
                                                 {"-1", std::nullopt},
                                                 {"1a", std::nullopt},
                                                 {"00042", 42},
                                                 {"99999999999", std::nullopt}}) {
    EXPECT_EQ(parse_u16_param(in), want) << in;
  }
  using P = std::pair<char32_t, std::size_t>;
  struct Utf {
    std::string in;
    std::optional<P> want;
  };
  // Only the first character is decoded, and the result pairs its code point with its length in
  // bytes: E2 95 AD gives 0x2000 + 0x540 + 0x2D = 0x256D and 3, ignoring the x behind it.
  // Truncated input, a lone continuation byte, a five-byte lead and the overlong C0 80 all give
  // nullopt.
  for (const auto& [in, want] : std::vector<Utf>{{"A", P{'A', 1}},
                                                 {"\xE2\x95\xADx", P{0x256D, 3}},
                                                 {"\xF0\x9F\x98\x80", P{0x1F600, 4}},
                                                 {"\xE2\x95", std::nullopt},
                                                 {"\x80", std::nullopt},
                                                 {"\xF8\x80\x80\x80\x80", std::nullopt},
                                                 {"\xC0\x80", std::nullopt},
                                                 {"", std::nullopt}}) {
    EXPECT_EQ(decode_utf8_char(in), want);
  }
  // An empty mode list has nothing to drop and comes back unchanged, whereas a list that held
  // nothing but 1004, even twice, leaves no sequence to send and gives nullopt.
  EXPECT_EQ(drop_focus_reporting_mode(ESC + "[?h"), ESC + "[?h");
  EXPECT_EQ(drop_focus_reporting_mode(ESC + "[?1004;1004l"), std::nullopt);
  EXPECT_EQ(drop_focus_reporting_mode(ESC + "[1004h"), std::nullopt);
  // Mode 47 counts as an alternate screen switch, but only with the private marker; 1048 saves the
  // cursor and doesn't switch screens.
  EXPECT_TRUE(is_alt_screen_mode(ESC + "[?47h"));
  EXPECT_FALSE(is_alt_screen_mode(ESC + "[?1048h"));
  EXPECT_FALSE(is_alt_screen_mode(ESC + "[47h"));
}

}  // namespace output_filter_test
}  // namespace qv::session
