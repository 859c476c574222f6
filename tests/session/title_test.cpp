/*
 * Checks that the last complete title sequence found in a byte stream is kept verbatim, that it is
 * written back only after a notice replaced it, and that byte previews are cut at 32 bytes. The
 * title tests share one path: scanning fills a slot, and syncing reads it.
 */
#include <gtest/gtest.h>

#include "session/diagnostics.hpp"
#include "session/title.hpp"

namespace qv::session {
namespace title_test {

TEST(TitleSlot, KeepsTheLastCompleteWindowTitle) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> want;
  };
  // The "bel" literal is split because `\x07b` would parse as one hex escape.
  const std::vector<Case> cases = {
      {"none", "plain \x1b[31m text", std::nullopt},
      {"bel",
       "a\x1b]0;one\x07"
       "b",
       "\x1b]0;one\x07"},
      {"last wins, st kept", "\x1b]2;one\x07\x1b]1;two\x1b\\", "\x1b]1;two\x1b\\"},
      {"other osc ignored", "\x1b]2;one\x07\x1b]7;file://x\x07", "\x1b]2;one\x07"},
      {"dcs skipped whole", "\x1bP\x1b]0;inside\x07", std::nullopt},
      {"unfinished stops", "\x1b]0;one\x07\x1b]0;two", "\x1b]0;one\x07"},
      {"code must be one digit", "\x1b]10;x\x07", std::nullopt},
  };
  for (const auto& c : cases) {
    TitleSlot slot;
    scan_title_sequences(slot, c.bytes);
    EXPECT_EQ(slot.last_title, c.want) << c.name;
  }
}

TEST(TitleSlot, SyncRestoresOnlyAfterANotice) {
  TitleSlot slot;
  std::string written;
  auto write = [&](std::string_view b) { written += b; };
  sync_local_window_title(slot, write);
  EXPECT_EQ(written, "");
  slot.notice_shown = true;
  sync_local_window_title(slot, write);
  // With no title stored, an empty one is written, and the flag clears so a second sync stays
  // silent.
  EXPECT_EQ(written, "\x1b]2;\x07");
  EXPECT_FALSE(slot.notice_shown);
  scan_title_sequences(slot, "\x1b]0;mine\x07");
  slot.notice_shown = true;
  written.clear();
  sync_local_window_title(slot, write);
  EXPECT_EQ(written, "\x1b]0;mine\x07");
}

TEST(HexPreview, FirstThirtyTwoBytes) {
  EXPECT_EQ(format_hex_preview(""), "");
  EXPECT_EQ(format_hex_preview("\x1b[A\xff"), "1B 5B 41 FF");
  std::string b32(32, 'a');
  // 32 bytes give 64 digits and 31 spaces, 95 characters; a 33rd byte adds only the ellipsis.
  EXPECT_EQ(format_hex_preview(b32).size(), 32u * 3 - 1);
  EXPECT_EQ(format_hex_preview(b32 + "b"), format_hex_preview(b32) + " ...");
}

}  // namespace title_test
}  // namespace qv::session
