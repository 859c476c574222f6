/*
 * Checks the launcher's drawing without a terminal: screens are rendered into in-memory cell
 * grids, which are then read back as text or cell by cell. Fixture supplies the tools, projects
 * and notice, render_all turns them into one text per language and size, and expect_golden
 * compares that text with a stored file. The other tests pin down the rules beneath those
 * pictures: box sizes, scrolling, word wrap, cell widths and the escape sequences sent between two
 * frames. Scroll state belongs to the caller and carries over from one render to the next, so the
 * order of the calls matters in the scrolling test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/screens.hpp"
#include "support/fs.hpp"

namespace qv::launcher {
namespace screens_test {

namespace fs = std::filesystem;

struct Fixture {
  std::vector<LauncherTool> tools;
  std::vector<ProjectItem> items;
  UpdateNotice notice{"0.2.0", "0.1.6", false};

  explicit Fixture(UiLanguage lang) {
    app::Config config;
    config.tools = {{"agent", std::string("Agent"), "agent-cli", {}}};
    tools = build_tool_entries(config, lang);
    // The first path is 69 columns wide, more than the 56 inside the narrowest list box of the
    // golden sizes; the second mixes in characters two columns wide.
    const app::RecentList recent = {
        {"r1", "codex", "codex", {}, "/srv/checkouts/a-project-with-a-rather-long-name/and/a/deep/directory", "", 2, 1},
        {"r2", "shell", "sh", {}, "/home/dev/网站", "", 1, 1}};
    items = build_project_items(recent, {"/home/dev/quorvane", "/home/dev/web"}, lang, fs::path("/home/dev/quorvane"));
  }
};

std::string grid(const CellBuffer& buf) {
  std::string out;
  for (const auto& line : buf.lines()) out += line + "\n";
  return out;
}

// The four screens at one size: Codex chosen, the second project selected, a known notice.
std::string render_all(UiLanguage lang, int w, int h) {
  Fixture f(lang);
  // Holds a pointer into the fixture, as the label below is a reference into it, so the fixture
  // must outlive every render here.
  const ScreenCommon common{lang, &f.notice};
  const std::string& label = f.tools[1].label;
  std::string out;
  ListScroll scroll;
  CellBuffer tools(w, h);
  render_tool_list_screen(tools, f.tools, 1, scroll, common);
  out += "== tools ==\n" + grid(tools);
  CellBuffer projects(w, h);
  ListScroll project_scroll;
  render_project_list_screen(projects, label, f.items, 1, project_scroll, common);
  out += "== projects ==\n" + grid(projects);
  CellBuffer path(w, h);
  render_path_input_screen(path, label, "", common);
  out += "== path ==\n" + grid(path);
  CellBuffer relay(w, h);
  render_relay_input_screen(relay, label, "wss://relay.example.com/", common);
  out += "== relay ==\n" + grid(relay);
  return out;
}

// Compares with tests/launcher/golden/<name>; QV_UPDATE_GOLDEN=1 rewrites the files instead.
void expect_golden(const std::string& name, const std::string& actual) {
  const fs::path path = fs::path(QV_SOURCE_DIR) / "tests/launcher/golden" / name;
  // Only the variable's presence counts, so even QV_UPDATE_GOLDEN=0 rewrites the files. Nothing is
  // compared in that mode and the test passes whatever was drawn.
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
    qv::testing::write_file(path, actual);
    return;
  }
  EXPECT_EQ(qv::testing::read_file(path), actual) << "golden " << name << " differs; the screens now read:\n" << actual;
}

TEST(LauncherScreens, MatchTheGoldenGridsInBothLanguages) {
  // 95 and 96 columns sit on either side of the side panel's threshold; 12 rows leave the list a
  // single line.
  const std::pair<int, int> sizes[] = {{100, 30}, {95, 30}, {96, 30}, {100, 12}};
  for (auto [w, h] : sizes) {
    expect_golden("en_" + std::to_string(w) + "x" + std::to_string(h) + ".txt", render_all(UiLanguage::English, w, h));
    expect_golden("zh_" + std::to_string(w) + "x" + std::to_string(h) + ".txt", render_all(UiLanguage::Chinese, w, h));
  }
}

TEST(LauncherScreens, LayoutSplitsRowsAndAddsTheSidePanelFrom96Columns) {
  struct Case {
    int w, h;
    LauncherLayout layout;
  };
  // Three boxes take 3 rows each and the main area gets the rest: 30 - 9 = 21, 12 - 9 = 3. The
  // side panel is 42 columns wide, taken from the main area: 100 - 42 = 58, 96 - 42 = 54.
  const Case cases[] = {
      {100, 30, {{0, 0, 100, 3}, {0, 3, 58, 21}, {0, 24, 100, 3}, {0, 27, 100, 3}, Rect{58, 3, 42, 21}}},
      {96, 30, {{0, 0, 96, 3}, {0, 3, 54, 21}, {0, 24, 96, 3}, {0, 27, 96, 3}, Rect{54, 3, 42, 21}}},
      {95, 30, {{0, 0, 95, 3}, {0, 3, 95, 21}, {0, 24, 95, 3}, {0, 27, 95, 3}, std::nullopt}},
      {100, 12, {{0, 0, 100, 3}, {0, 3, 58, 3}, {0, 6, 100, 3}, {0, 9, 100, 3}, Rect{58, 3, 42, 3}}},
      // Too short for every box: the main area goes first, then the boxes are cut from the bottom.
      {80, 7, {{0, 0, 80, 3}, {0, 3, 80, 0}, {0, 3, 80, 3}, {0, 6, 80, 1}, std::nullopt}},
  };
  for (const auto& c : cases) {
    const LauncherLayout l = split_launcher_layout({0, 0, c.w, c.h});
    EXPECT_EQ(l.header, c.layout.header) << c.w << "x" << c.h;
    EXPECT_EQ(l.main, c.layout.main) << c.w << "x" << c.h;
    EXPECT_EQ(l.footer, c.layout.footer) << c.w << "x" << c.h;
    EXPECT_EQ(l.banner, c.layout.banner) << c.w << "x" << c.h;
    EXPECT_EQ(l.side, c.layout.side) << c.w << "x" << c.h;
  }
  CellBuffer tiny(80, 7);
  ListScroll scroll;
  render_tool_list_screen(tiny, Fixture(UiLanguage::English).tools, 0, scroll, {});  // draws without a main area
  // The last box has one row left, so only its top border shows. The corner is three bytes in
  // UTF-8, hence the length of 3.
  EXPECT_EQ(tiny.lines()[6].substr(0, 3), "┌");
}

TEST(LauncherScreens, TheSelectedLineIsReversedAcrossTheList) {
  Fixture f(UiLanguage::English);
  CellBuffer buf(95, 30);
  ListScroll scroll;
  render_tool_list_screen(buf, f.tools, 2, scroll, {});
  // Row 3 is the list's top border, so entry i is on row 4 + i: the six entries fill rows 4 to 9
  // and entry 2 is on row 6. At 95 columns there is no side panel, and the borders are columns 0
  // and 94, which stay unreversed.
  for (int y = 4; y <= 9; ++y) {
    const bool selected = y == 6;
    EXPECT_EQ(buf.lines()[y].rfind(selected ? "│> Claude Code " : "│  ", 0), 0u) << buf.lines()[y];
    for (int x = 1; x < 94; ++x) EXPECT_EQ(buf.at(x, y).reversed, selected) << x << "," << y;
    EXPECT_FALSE(buf.at(0, y).reversed);
    EXPECT_FALSE(buf.at(94, y).reversed);
  }
}

TEST(LauncherScreens, ListsScrollToKeepTheSelectionVisible) {
  app::Config config;
  for (int i = 0; i < 10; ++i) config.tools.push_back({"t" + std::to_string(i), std::nullopt, "x", {}});
  const auto tools = build_tool_entries(config, UiLanguage::English);  // 15 entries
  CellBuffer buf(80, 12);                                              // one list line
  ListScroll scroll;
  render_tool_list_screen(buf, tools, 14, scroll, {});
  EXPECT_EQ(scroll.offset, 14u);
  EXPECT_EQ(buf.lines()[4].rfind("│> t9  (custom) ", 0), 0u) << buf.lines()[4];
  CellBuffer taller(80, 14);  // three lines; going up keeps the offset until the top is passed
  render_tool_list_screen(taller, tools, 13, scroll, {});
  // Three lines over 15 entries allow an offset of at most 12, so the old 14 is pulled back to 12;
  // entries 12 to 14 show and 13 is already among them.
  EXPECT_EQ(scroll.offset, 12u);
  render_tool_list_screen(taller, tools, 11, scroll, {});
  EXPECT_EQ(scroll.offset, 11u);
  render_tool_list_screen(taller, tools, 99, scroll, {});  // clamped to the last entry
  EXPECT_EQ(scroll.offset, 12u);
}

TEST(LauncherScreens, BannerAndInputLines) {
  const UpdateNotice notice{"1.0.0", "0.1.6", true};
  EXPECT_EQ(update_banner_line(UiLanguage::English, nullptr),
            "Update command: quorvane update, current version: 0.1.6");
  EXPECT_EQ(update_banner_line(UiLanguage::English, &notice),
            "Update command: quorvane update, current version: 0.1.6  new version: 1.0.0");
  EXPECT_EQ(update_banner_line(UiLanguage::Chinese, &notice),
            "更新命令: quorvane update, 当前版本: 0.1.6  发现新版: 1.0.0");

  // A long input is cut at the box edge, never wrapped; a wide character that would straddle
  // the edge is left out.
  CellBuffer buf(40, 12);
  render_relay_input_screen(buf, "Shell", std::string(37, 'x') + "中", {});
  // The box holds 38 columns. After 37 letters one is left, too few for the wide character, so it
  // stays blank.
  EXPECT_EQ(buf.lines()[4], "│" + std::string(37, 'x') + " │");
  EXPECT_EQ(buf.lines()[1], "│Launch Shell — relay address" + std::string(10, ' ') + "│");

  // A refused address: the hint stays, the reason follows it, wrapped to the box.
  CellBuffer refused(40, 18);
  render_relay_input_screen(refused, "Shell", "ws://h:0", {}, "relay address `ws://h:0` has the port `0`");
  // Strips the borders by their byte length, since each is several bytes but one column, then the
  // padding. On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, which yields an
  // empty string.
  auto inside = [&](int row) {
    std::string line = refused.lines()[static_cast<size_t>(row)];
    line = line.substr(std::string("│").size(), line.size() - 2 * std::string("│").size());
    return line.substr(0, line.find_last_not_of(' ') + 1);
  };
  // The hint is cut at 38 columns while the reason wraps: its first line takes 37, and a space
  // plus the three characters of the port would make 41.
  const std::vector<std::string> expected = {
      "ws://h:0█", "", "Leave empty to start locally without p", "", "relay address `ws://h:0` has the port",
      "`0`",       ""};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(inside(4 + static_cast<int>(i)), expected[i]) << i;
}

TEST(LauncherScreens, WordWrapBreaksAtSpacesAndSplitsLongWords) {
  EXPECT_EQ(wrap_words("", 10), std::vector<std::string>{""});
  EXPECT_EQ(wrap_words("one two three", 7), (std::vector<std::string>{"one two", "three"}));
  // The tail of a split word stays open for the next word: "ij" and "k" share a line of exactly 4.
  EXPECT_EQ(wrap_words("abcdefghij k", 4), (std::vector<std::string>{"abcd", "efgh", "ij k"}));
  // Width is counted in columns, so two wide characters fill a line; "中 文" would need 5.
  EXPECT_EQ(wrap_words("中文中文中 文", 4), (std::vector<std::string>{"中文", "中文", "中", "文"}));
}

TEST(CellDiff, WritesOnlyWhatChanged) {
  CellBuffer a(6, 2);
  a.put(0, 0, 6, "abc");
  a.put(0, 1, 6, "中x");
  const std::string first = diff_frames(nullptr, a);
  // With no previous frame the screen is cleared first, so trailing blanks need not be written.
  // Cursor positions count from 1.
  EXPECT_EQ(first, "\x1b[0m\x1b[2J\x1b[1;1Habc\x1b[2;1H中x");

  CellBuffer b = a;
  EXPECT_EQ(diff_frames(&a, b), "");
  b.put(1, 0, 6, "Z", true);
  b.put(0, 1, 6, "yy");  // a wide character replaced by two narrow ones
  // The unchanged "x" after "yy" is not sent again, and reverse video is switched off only when
  // the next plain text is written.
  EXPECT_EQ(diff_frames(&a, b), "\x1b[1;2H\x1b[7mZ\x1b[2;1H\x1b[27myy");
  b.set_reversed(4, 1, 6, true);
  // Blanks count as changed when only their reversal differs, and the output ends with reverse
  // video off.
  EXPECT_EQ(diff_frames(&a, b), "\x1b[1;2H\x1b[7mZ\x1b[2;1H\x1b[27myy\x1b[2;5H\x1b[7m  \x1b[27m");
  EXPECT_EQ(diff_frames(&a, CellBuffer(6, 3)).rfind("\x1b[0m\x1b[2J", 0), 0u);  // a new size redraws all
}

TEST(CellDiff, WideCharactersTakeTwoCellsAndCombiningMarksJoinTheirBase) {
  CellBuffer buf(6, 1);
  // Returns the columns used: 2 for the wide character, 1 for "e" with its accent, 0 for the
  // dropped control character, 1 for "!".
  EXPECT_EQ(buf.put(0, 0, 6, "中e\u0301\x07!"), 4);
  EXPECT_EQ(buf.lines()[0], "中e\u0301!  ");
  EXPECT_EQ(buf.at(1, 0).width, 0);
  buf.put(1, 0, 6, "a");  // overwriting half of a wide character blanks the other half
  EXPECT_EQ(buf.lines()[0], " ae\u0301!  ");
  // Only the two full-width parentheses count as 2; the other five characters count as 1, giving
  // 9.
  EXPECT_EQ(text_width("★…█·（）—"), 9);
}

}  // namespace screens_test
}  // namespace qv::launcher
