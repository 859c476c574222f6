/*
 * Checks the texts a session writes about itself: the mode banner in the terminal title, the
 * diagnostic log lines for input, patches and snapshots, and the process usage figures. Console
 * output goes through a callback that records each write, so the tests can count writes as well as
 * compare bytes. Most expectations are exact strings, which means a changed field name or field
 * order in a log line has to be changed here too. The usage sums run on a made-up process table,
 * and only the last test samples the live process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirror/terminal_core.hpp"
#include "session/diagnostics.hpp"
#include "session/mode_banner.hpp"
#include "session/process_stats.hpp"

namespace qv::session {
namespace paired_banner_diag_test {

using qv::UiLanguage;

TEST(ModeBanner, LabelsModesLanguagesAndWidth) {
  struct Case {
    BannerLabels labels;
    ControlMode mode;
    std::uint16_t width;
    UiLanguage lang;
    std::string text;
  };
  // Labels are written by position: the second comes first in the banner, joined by a middle dot.
  // Equal labels collapse into one, and with neither set the product name stands in. The text is
  // cut to width - 1 characters but keeps at least one: width 10 leaves the 9 characters of
  // "quorvane ", while widths 0 and 2 both leave "q".
  const std::vector<Case> cases = {
      {{"myrepo", "claude"},
       ControlMode::Remote,
       200,
       UiLanguage::English,
       "claude\u00b7myrepo 【Remote/App on】Ctrl+G to toggle"},
      {{}, ControlMode::Local, 200, UiLanguage::English, "quorvane 【Local/App off】Ctrl+G to toggle"},
      {{"proj", std::nullopt}, ControlMode::Local, 200, UiLanguage::English, "proj 【Local/App off】Ctrl+G to toggle"},
      {{std::nullopt, "shell"},
       ControlMode::Remote,
       200,
       UiLanguage::English,
       "shell 【Remote/App on】Ctrl+G to toggle"},
      {{"codex", "codex"}, ControlMode::Remote, 200, UiLanguage::English, "codex 【Remote/App on】Ctrl+G to toggle"},
      {{}, ControlMode::Remote, 200, UiLanguage::Chinese, "quorvane 【远程/App开】按 Ctrl+G 切换"},
      {{}, ControlMode::Local, 200, UiLanguage::Chinese, "quorvane 【本地/App关】按 Ctrl+G 切换"},
      {{}, ControlMode::Remote, 10, UiLanguage::English, "quorvane "},
      // Cut by characters, not bytes: the bracket is one character of three bytes.
      {{}, ControlMode::Remote, 11, UiLanguage::English, "quorvane 【"},
      {{}, ControlMode::Remote, 0, UiLanguage::English, "q"},
      {{}, ControlMode::Remote, 2, UiLanguage::English, "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_mode_banner(c.mode, c.width, c.labels, c.lang), c.text);
  }
}

TEST(ModeBanner, NoticeHoldsBackRefreshButNotForce) {
  std::vector<std::string> out;
  // One entry per write, so the size of out tells whether a call wrote at all.
  ConsoleWrite rec = [&](std::string_view b) { out.emplace_back(b); };
  TitleSlot title;
  title.notice_shown = true;
  refresh_mode_banner(ControlMode::Remote, title, size_word({200, 50}), std::nullopt, {}, rec);
  EXPECT_TRUE(out.empty());
  // Forcing also clears the notice flag, and that is what lets the next plain refresh through.
  force_mode_banner(ControlMode::Local, title, size_word({12, 50}), std::nullopt, {}, rec);
  EXPECT_FALSE(title.notice_shown);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].substr(0, 4), "\x1b]2;");
  EXPECT_EQ(out[0].back(), '\x07');
  // The GUI host's size decides the width.
  refresh_mode_banner(ControlMode::Remote, title, size_word({200, 50}), platform::TermSize{10, 5}, {}, rec);
  ASSERT_EQ(out.size(), 2u);
  // ESC ] 2 ; takes 4 bytes and BEL takes 1. The GUI width of 10 leaves 9 characters, although the
  // size word says 200.
  EXPECT_EQ(out[1].size(), 4u + 9u + 1u);
  write_product_title(rec);
  EXPECT_EQ(out.back(), std::string("\x1b]2;quorvane\x07"));
  EXPECT_EQ(out.back().size(), 13u);
}

TEST(ModeBanner, ClearOnlyWhenSmallerThanGui) {
  std::vector<std::string> out;
  ConsoleWrite rec = [&](std::string_view b) { out.emplace_back(b); };
  // Without a GUI size there is nothing to compare with, so even 80 x 24 isn't cleared. Equal
  // sizes don't clear either, but one smaller dimension is enough, as 119 x 40 and 120 x 39 show.
  clear_console_if_smaller(80, 24, std::nullopt, rec);
  clear_console_if_smaller(120, 40, platform::TermSize{120, 40}, rec);
  clear_console_if_smaller(200, 60, platform::TermSize{120, 40}, rec);
  EXPECT_TRUE(out.empty());
  clear_console_if_smaller(119, 40, platform::TermSize{120, 40}, rec);
  clear_console_if_smaller(120, 39, platform::TermSize{120, 40}, rec);
  ASSERT_EQ(out.size(), 2u);
  // Attributes are reset before the erase, since many terminals fill erased cells with the current
  // background colour; the cursor goes home last.
  EXPECT_EQ(out[0], "\x1b[0m\x1b[2J\x1b[H");
  disable_focus_reporting(rec);
  EXPECT_EQ(out.back(), "\x1b[?1004l");
}

TEST(InputDiag, ClassesAndPreviewNeverShowText) {
  struct Case {
    std::string bytes;
    std::string control;
    std::string preview;
  };
  // The class is set only when the whole input is one known key, so two arrows in a row are
  // "other". The preview shows control bytes and the first escape sequence in hex and turns other
  // bytes into dots. After that first sequence a later ESC is still shown, but not the bytes
  // behind it, which keeps pasted text hidden.
  const std::vector<Case> cases = {
      {"", "other", "-"},
      {"abc", "other", ".. .. .."},
      {"\x1b[A", "arrow_up", "1B 5B 41"},
      {"\x1b[B", "arrow_down", "1B 5B 42"},
      {"\x1b[C", "arrow_right", "1B 5B 43"},
      {"\x1b[D", "arrow_left", "1B 5B 44"},
      {"\x1b[5~", "page_up", "1B 5B 35 7E"},
      {"\x1b[6~", "page_down", "1B 5B 36 7E"},
      {"\x1b[A\x1b[A", "other", "1B 5B 41 1B .. .."},
      {"\r\x7f\x03", "other", "0D 7F 03"},
      // A paste after an escape sequence: the text stays hidden.
      {"\x1b[200~pw\x1b[201~", "other", "1B 5B 32 30 30 7E .. .. 1B .. .. .. .. .."},
      {"\xc3\xa9", "other", ".. .."},
      {std::string(40, 'x'), "other",
       [] {
         // Builds 32 dotted bytes, the first one plus 31 from the loop. The input has 40, so the
         // preview ends in an ellipsis.
         std::string s = "..";
         for (int i = 1; i < 32; ++i) s += " ..";
         return s + " ...";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preview);
    EXPECT_EQ(input_control_class(c.bytes), c.control);
    EXPECT_EQ(input_raw_preview(c.bytes), c.preview);
  }
  EXPECT_EQ(log_terminal_input_diag("codex", "s1", 7, "hi", mirror::InputDecision::Duplicate),
            "terminal_input_diag kind=codex stream=s1 input_seq=7 decision=Duplicate bytes=2 control=other "
            "raw_preview=.. ..");
}

TEST(PatchDiag, RawScanAndLineFields) {
  struct Case {
    std::string raw;
    bool r, scroll, alt;
  };
  // A private mode switch counts when any mode in its list is an alternate screen mode, so ?1;1047
  // sets the flag while ?1048 doesn't. A sequence cut off before its final byte sets no flag.
  const std::vector<Case> cases = {
      {"plain", false, false, false},       {"\x1b[1;20r", true, false, false},  {"\x1b[3S\x1b[T", false, true, false},
      {"\x1b[?1049h", false, false, true},  {"\x1b[?47l", false, false, true},   {"\x1b[?1;1047h", false, false, true},
      {"\x1b[?1048h", false, false, false}, {"\x1b[?1049", false, false, false},  // no final byte: scan ends
      {"\x1b[12", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto s = scan_raw_csi(c.raw);
    EXPECT_EQ(s.csi_r, c.r);
    EXPECT_EQ(s.csi_scroll, c.scroll);
    EXPECT_EQ(s.alt, c.alt);
  }

  auto core = mirror::new_terminal_core_with_default_palette({"abcd", 4096, 80, 24});
  proto::TerminalPatchV2 patch;
  patch.to_state_seq = 9;
  // One op with two rows: append_rows counts rows and reaches 2, while ops counts this as one of
  // 3.
  patch.ops.push_back(proto::AppendScrollbackOp{{proto::TerminalRow{}, proto::TerminalRow{}}});
  patch.ops.push_back(proto::ReplaceRowOp{});
  patch.ops.push_back(proto::ScrollRegionOp{});
  std::string line = log_terminal_patch_diag("codex", "\x1b[r", core, patch);
  // The expected size comes from encoding the same patch, so the check follows the wire format
  // instead of a fixed number.
  auto plain = proto::encode_plain_msg(proto::PlainMsg(patch));
  ASSERT_TRUE(plain);
  EXPECT_EQ(line, "terminal_patch_diag kind=codex bytes=3 patch_plain_bytes=" + std::to_string(plain->size()) +
                      " seq=9 ops=3 append_rows=2 replace_rows=1 scroll_region_ops=1 switch_alt=None attrs=0 "
                      "core_history=0 vt_scrollback=0 frozen=false alt=false size=80x24 raw_csi_r=true "
                      "raw_csi_scroll=false raw_alt=false raw_preview=1B 5B 72");
  // With two switches in one patch the log reports the last one, hence Some(false).
  patch.ops.push_back(proto::SwitchAltScreenOp{true});
  patch.ops.push_back(proto::SwitchAltScreenOp{false});
  EXPECT_NE(log_terminal_patch_diag("k", "", core, patch).find(" switch_alt=Some(false) "), std::string::npos);

  proto::TerminalSnapshotV2 snap;
  snap.snapshot_id = 4;
  snap.state_seq = 11;
  snap.screen_rows.resize(24);
  snap.scrollback_window.resize(3);
  // By position these are core history, vt scrollback, columns, rows, frozen and alt. The logged
  // size comes from here and not from the snapshot, so 100x30 stands beside screen_rows=24.
  mirror::SnapshotDiag d{5, 6, 100, 30, true, false};
  EXPECT_EQ(terminal_snapshot_diag("opencode", snap, d),
            "terminal_snapshot_diag kind=opencode snapshot=4 seq=11 scrollback_window=3 screen_rows=24 "
            "core_history=5 vt_scrollback=6 frozen=true alt=false size=100x30");
  EXPECT_EQ(terminal_resize_snapshot_diag("opencode", snap, d),
            "terminal_resize_snapshot_diag kind=opencode snapshot=4 seq=11 scrollback_window=3 core_history=5 "
            "vt_scrollback=6 frozen=true alt=false size=100x30");
}

// Each table row is memory, process id, parent id and CPU in tenths of a percent.
TEST(ProcessStats, TreeSelectionAndSums) {
  // own 10; child 20 with grandchild 21 -> 22; 30 is another child of the program; 40 points at itself.
  const std::vector<ProcessUsage> table = {
      {100, 10, 1, 5},  {200, 20, 10, 10}, {300, 21, 20, 20}, {400, 22, 21, 1},
      {500, 30, 10, 7}, {600, 40, 40, 3},  {700, 50, 0, 9},
  };
  EXPECT_EQ(sum_process_usage(table, 10, std::nullopt), (UsageTotals{100, 5}));
  // Adds the program itself and the child's whole subtree: 100 + 200 + 300 + 400 = 1000 and 5 + 10
  // + 20 + 1 = 36. Process 30 has the same parent but lies outside the chosen child, so it is left
  // out.
  EXPECT_EQ(sum_process_usage(table, 10, 20u), (UsageTotals{1000, 36}));
  // The program and the child are the same process here, and it is its own parent; it must be
  // counted once and the walk must end.
  EXPECT_EQ(sum_process_usage(table, 40, 40u), (UsageTotals{600, 3}));
  EXPECT_EQ(sum_process_usage({}, 10, 20u), (UsageTotals{0, 0}));
  // A parent cycle that never reaches the child ends.
  EXPECT_EQ(sum_process_usage({{1, 2, 3, 1}, {1, 3, 2, 1}}, 9, 20u), (UsageTotals{0, 0}));
  // Saturation: memory at the u64 limit, CPU capped at 65535.
  const std::vector<ProcessUsage> big = {{~0ull, 1, 0, 60000}, {5, 2, 1, 60000}};
  EXPECT_EQ(sum_process_usage(big, 1, 2u), (UsageTotals{~0ull, 65535}));

  using std::chrono::milliseconds;
  EXPECT_EQ(cpu_x10_from_ticks(100, 110, 100, milliseconds(200)), 500);  // 0.1 s of 0.2 s = 50 %
  EXPECT_EQ(cpu_x10_from_ticks(100, 100, 100, milliseconds(200)), 0);
  // A tick counter that goes backwards gives 0 instead of wrapping to a huge unsigned difference.
  EXPECT_EQ(cpu_x10_from_ticks(110, 100, 100, milliseconds(200)), 0);
  EXPECT_EQ(cpu_x10_from_ticks(0, 1000000, 100, milliseconds(200)), 65535);
  // A clock set before the epoch is clamped to 0 for the same reason.
  EXPECT_EQ(unix_millis(std::chrono::system_clock::time_point{} - std::chrono::seconds(1)), 0u);
}

TEST(ProcessStats, SamplesThisProcessAndChildTree) {
  auto s = sample_process_stats("tool", std::nullopt, std::chrono::milliseconds(1));
  EXPECT_EQ(s.process_name, "tool");
  EXPECT_GT(s.memory_bytes, 0u);
  EXPECT_EQ(s.rx_bytes_per_sec, 0u);
  EXPECT_EQ(s.tx_bytes_per_sec, 0u);
  // The bound shows that the time is in milliseconds: a value in seconds would be a thousand times
  // smaller and fail.
  EXPECT_GT(s.collected_at_unix_ms, 1600000000000u);
}

}  // namespace paired_banner_diag_test
}  // namespace qv::session
