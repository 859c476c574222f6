/*
 * Pins down how the GUI bridge reads its settings from environment variables and how it parses,
 * stores and reports a terminal size. Most tests walk a table of inputs and expected results.
 * Inputs that come from the environment are wrapped in a fixed Env built from a map, so those
 * cases don't depend on the variables of the process running the tests. Rejected input is expected
 * as an empty optional, which keeps it apart from a value that was read as zero.
 */
#include "gui_bridge/bridge_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::gui_bridge {
namespace bridge_env_test {

// An empty optional leaves the map empty, so the variable is unset. That is a different case from
// a variable set to "", and the tables below list both.
Env env_with(std::string_view name, std::optional<std::string> value) {
  std::map<std::string, std::string, std::less<>> vars;
  if (value) vars.emplace(std::string(name), *value);
  return Env::fixed(std::move(vars));
}

TEST(GuiBridgeSwitch, OnlyOneOrPipeInAnyCaseUntrimmed) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const std::vector<Case> cases = {
      {"1", true},      {"pipe", true}, {"PIPE", true},   {"pIpE", true},  {"PiPe", true}, {std::nullopt, false},
      {"", false},      {"0", false},   {"true", false},  {"yes", false},  {" 1", false},  {"1 ", false},
      {"pipe ", false}, {"11", false},  {"pipes", false}, {"\xff", false},  // not valid UTF-8: absent
  };
  for (const auto& c : cases) {
    // The fallback text appears only in the failure message, where it tells an unset variable from
    // an empty one.
    EXPECT_EQ(gui_bridge_enabled(env_with(kBridgeVar, c.value)), c.on) << "value: " << c.value.value_or("<unset>");
  }
}

TEST(GuiBridgeNumbers, TrimmedUnicodeOnePlusAtMost65535) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint16_t> want;
  };
  // Zero and rejection are separate results here: "0" and "+0" give 0, while "-0" and "65536", one
  // past the 16-bit maximum, give nothing.
  const std::vector<Case> cases = {
      {" +120\t", 120},
      {"65535", 65535},
      {"00080", 80},
      {"0", 0},  // read as 0; callers refuse it
      {"+0", 0},
      {"\xc2\xa0"
       "120\xe3\x80\x80",
       120},  // NO-BREAK SPACE and IDEOGRAPHIC SPACE trim too
      {"\xe2\x80\x83"
       "7\n",
       7},  // EM SPACE
      {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"1e3", std::nullopt},
      {"12 0", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa1\xd9\xa2", std::nullopt},  // Arabic-Indic digits are not ASCII digits
      {"\xe2\x80\x8b"
       "5",
       std::nullopt},  // ZERO WIDTH SPACE is not white space
      {"", std::nullopt},
      {" ", std::nullopt},
      {"1\xff", std::nullopt},  // invalid UTF-8: absent
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_gui_env_u16(kColsVar, env_with(kColsVar, c.value)), c.want)
        << "value: " << c.value.value_or("<unset>");
  }
}

TEST(GuiBridgeNumbers, SizeNeedsBothSidesNonZero) {
  // A null pointer leaves that variable out of the map, so one side of the size can be missing
  // while the other is set.
  auto env = [](const char* cols, const char* rows) {
    std::map<std::string, std::string, std::less<>> vars;
    if (cols) vars.emplace(std::string(kColsVar), cols);
    if (rows) vars.emplace(std::string(kRowsVar), rows);
    return Env::fixed(std::move(vars));
  };
  // Each side follows the number rules above: the space and plus sign before 120 and the leading
  // zero of 040 are accepted.
  EXPECT_EQ(read_gui_env_size(env(" +120", "040")), (TermSize{120, 40}));
  EXPECT_EQ(read_gui_env_size(env("120", "0")), std::nullopt);
  EXPECT_EQ(read_gui_env_size(env("120", nullptr)), std::nullopt);
  EXPECT_EQ(read_gui_env_size(env("x", "40")), std::nullopt);
}

TEST(GuiBridgeSessionId, KeepsAsciiWordCharactersUpTo64) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> want;
  };
  // Six characters over the limit of 64, so the expected result shows the tail being cut rather
  // than the whole id being refused.
  const std::string seventy(70, 'a');
  const std::vector<Case> cases = {
      {"my id/1", "myid1"},         {"A-b_9", "A-b_9"}, {"\xc3\xa9t\xc3\xa9-1", "t-1"},  // é dropped whole
      {"!!!", std::nullopt},        {"", std::nullopt}, {seventy, std::string(64, 'a')},
      {"x\xff", std::nullopt},  // invalid UTF-8: absent
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gui_session_id(env_with(kSessionIdVar, c.value)), c.want) << "value: " << c.value.value_or("<unset>");
  }
  // The cut counts kept characters, not characters read.
  EXPECT_EQ(sanitize_gui_session_id(std::string(10, '/') + seventy), std::string(64, 'a'));
}

TEST(GuiBridgeResizeText, FirstTwoTokensNonZero) {
  struct Case {
    std::string text;
    std::optional<TermSize> want;
  };
  const std::vector<Case> cases = {
      {"120 40\n", TermSize{120, 40}},
      {"120 40 extra", TermSize{120, 40}},
      {"120\n40\n", TermSize{120, 40}},
      {"\r\n\t 120\xc2\xa0\xc2\xa0+40\x0b", TermSize{120, 40}},
      {"00120 040", TermSize{120, 40}},
      {"65535 65535", TermSize{65535, 65535}},
      {"120", std::nullopt},
      {"120\n", std::nullopt},
      {"0 40", std::nullopt},
      {"120 0", std::nullopt},
      {"120 -40", std::nullopt},
      {"x 40", std::nullopt},
      {"120,40", std::nullopt},
      {"65536 40", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gui_size_text(c.text), c.want) << "text: " << c.text;
}

TEST(GuiBridgeSizeWord, HoldsASizeOnlyWithBothHalves) {
  GuiSizeWord word;
  EXPECT_EQ(word.current(), std::nullopt);
  // One zero half is enough for the word to count as holding no size, the same answer as before
  // the first store.
  word.store({120, 0});
  EXPECT_EQ(word.current(), std::nullopt);
  word.store({5000, 100});
  // Columns sit in the high 16 bits and rows in the low 16: 5000 * 65536 + 100 = 327680100.
  EXPECT_EQ(word.raw(), (5000u << 16) | 100u);
  EXPECT_EQ(word.current(), (TermSize{5000, 100}));
}

TEST(GuiBridgeSizeReport, LiteralBytesAndWhenItIsWritten) {
  EXPECT_EQ(format_gui_size_report(120, 40), "\x1b]9780;120;40\x07");
  EXPECT_EQ(format_gui_size_report(0, 0), "\x1b]9780;0;0\x07");
  EXPECT_EQ(format_gui_size_report(65535, 7), "\x1b]9780;65535;7\x07");

  struct Case {
    std::uint16_t cols, rows;
    bool bridge;
    std::string want;
  };
  const std::vector<Case> cases = {
      {100, 30, true, "\x1b]9780;100;30\x07"},
      {0, 40, true, ""},
      {120, 0, true, ""},
      {120, 40, false, ""},
  };
  for (const auto& c : cases) {
    // The callback appends, so each case needs its own empty string. If it is still empty
    // afterwards, no bytes were reported.
    std::string out;
    report_gui_pty_size(
        c.cols, c.rows, [&](std::string_view b) { out += b; },
        env_with(kBridgeVar, c.bridge ? std::optional<std::string>("1") : std::nullopt));
    EXPECT_EQ(out, c.want) << c.cols << "x" << c.rows << " bridge " << c.bridge;
  }
  // The plain report writes whatever it is given, as one write.
  std::vector<std::string> writes;
  // Collecting each call as its own element makes a report split over two writes fail, which
  // joined text would hide. The zero size is written here, although report_gui_pty_size stays
  // silent when either side is zero.
  write_gui_size_report(0, 0, [&](std::string_view b) { writes.emplace_back(b); });
  EXPECT_EQ(writes, std::vector<std::string>{"\x1b]9780;0;0\x07"});
}

}  // namespace bridge_env_test
}  // namespace qv::gui_bridge
