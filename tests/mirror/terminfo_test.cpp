// What the app is shown of output that uses the xterm-256color capabilities the screen model
// keeps (character sets, insert mode, REP, tab stops, background colour erase), and that this
// state lives on across the app's snapshots, resumes and resizes.
#include <gtest/gtest.h>

#include "support/mirror_test_util.hpp"

namespace qv::mirror {
namespace terminfo_test {

using test::AppModel;
using test::feed;
using test::make_core;
using test::row_text;

struct Synced {
  TerminalCore core;
  AppModel app;
  Synced(uint16_t cols, uint16_t rows) : core(make_core(cols, rows)) {
    auto first = build_resync_messages(core, false);
    EXPECT_TRUE(first.ok());
    app.apply_all(test::checked(*first));
  }
  void run(std::string_view bytes) { app.apply_all(feed(core, bytes)); }
  void resize(uint16_t cols, uint16_t rows) {
    proto::ResizeEventV2 ev;
    ev.resize_seq = ++resize_seq;
    ev.cols = cols;
    ev.rows = rows;
    auto msgs = apply_resize_event(core, ev);
    ASSERT_TRUE(msgs.ok());
    app.apply_all(test::checked(*msgs));
  }
  // The app starts over from a snapshot, as after a reconnect.
  void reconnect() {
    app = AppModel{};
    auto msgs = build_resync_messages(core, true);
    ASSERT_TRUE(msgs.ok());
    app.apply_all(test::checked(*msgs));
  }
  std::vector<std::string> screen_text(const AppModel& a) const {
    std::vector<std::string> out;
    for (const auto& row : a.screen) out.push_back(row_text(row));
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  uint64_t resize_seq = 0;
};

TEST(TerminfoCaps, TheAppSeesWhatTheScreenMakesOfThem) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> rows;
  } cases[] = {
      {"a box in the graphics set",
       "\x1b(0lqk\r\nx x\r\nmqj\x1b(B",
       {"\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90", "\xe2\x94\x82 \xe2\x94\x82", "\xe2\x94\x94\xe2\x94\x80\xe2\x94\x98"}},
      {"REP", "a\x1b[3bZ", {"aaaaZ"}},
      {"insert mode", "abc\r\x1b[4hX", {"Xabc"}},
      {"tab stops", "\x1b[3g\r    \x1bH    \x1bH\rA\tB\tC", {"A   B   C"}},
      {"spacing mark", "\xe0\xa4\x95\xe0\xa4\xbeX|", {"\xe0\xa4\x95\xe0\xa4\xbeX|"}},
  };
  for (const auto& c : cases) {
    Synced s(20, 5);
    s.run(c.bytes);
    EXPECT_EQ(s.screen_text(s.app), c.rows) << c.name;
    test::expect_in_sync(s.app, s.core);
  }
}

// A background colour scrolls in with a line feed and reaches the app's scrollback with it.
TEST(TerminfoCaps, ColouredBlanksReachTheApp) {
  Synced s(10, 3);
  s.run("a\r\nb\r\nc\x1b[44m\r\n\r\n\x1b[m\r\n\r\n");
  test::expect_in_sync(s.app, s.core);
  ASSERT_GE(s.app.scrollback.size(), 3u);
  const proto::TerminalRow& coloured = s.app.scrollback[s.app.scrollback.size() - 1];
  const test::ResolvedRow row = test::resolve(coloured, s.app.attrs);
  ASSERT_EQ(row.cells.size(), 10u);
  for (const auto& cell : row.cells) EXPECT_EQ(cell.attr.bg, color_indexed(4));
}

// The character set, insert mode and tab stops are the screen's: a snapshot for a fresh app or
// a resize leaves them as the child set them.
TEST(TerminfoCaps, StateLivesOnAcrossSnapshotsAndResizes) {
  Synced s(20, 4);
  s.run("\x1b(0\x1b[3g\x1b[7G\x1bH\r");
  s.reconnect();
  s.run("q\r\n");
  s.resize(30, 4);
  s.run("q\tx\r\n\x1b(Bq\x1b[4h\rI");
  EXPECT_EQ(s.screen_text(s.app), (std::vector<std::string>{"\xe2\x94\x80", "\xe2\x94\x80     \xe2\x94\x82", "Iq"}));
  test::expect_in_sync(s.app, s.core);
  // Columns the resize added take the default stops.
  s.run("\r\n\x1b[4l\x1b[8G\tT");
  s.reconnect();
  EXPECT_EQ(s.screen_text(s.app).back(), std::string(24, ' ') + "T");
  test::expect_in_sync(s.app, s.core);
}

}  // namespace terminfo_test
}  // namespace qv::mirror
