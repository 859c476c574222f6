/*
 * Draws the launcher's screens into a CellBuffer and words its notices. Each list or input screen
 * hands render_screen a callback for its main box; render_screen splits the area, draws the frames
 * in a fixed order and calls the callback with the inside of the main box. Content is cut to the
 * rectangle draw_box returns, so small consoles lose rows and columns instead of spilling over
 * borders. The caller owns the scroll offsets, and drawing a list updates them.
 */
#include "launcher/screens.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/version.hpp"

namespace qv::launcher {

namespace {

// The texts of one screen, English then Chinese.
struct Texts {
  // Shown after the tool's label by launch_header.
  std::string_view screen_name[2];
  std::string_view title[2];
  // Drawn only by render_input, under the text being edited.
  std::string_view hint[2];
  std::string_view footer[2];
};

// The name and hint are empty because the tool list passes its own header, no tool being chosen
// yet, and has no input.
constexpr Texts kToolsTexts{
    {"", ""},
    {"Tools", "工具"},
    {"", ""},
    {"↑/↓ or j/k to move · Enter to choose project · q/Esc to quit", "↑/↓ 或 j/k 移动 · Enter 选择项目 · q/Esc 退出"}};
constexpr Texts kProjectsTexts{{"choose a project", "选择项目"},
                               {"Project", "项目"},
                               {"", ""},
                               {"↑/↓ or j/k to move · Enter to select · f to favorite · d to delete · Esc to go back",
                                "↑/↓ 或 j/k 移动 · Enter 选择 · f 收藏 · d 删除 · Esc 返回"}};
constexpr Texts kPathTexts{{"project path", "项目路径"},
                           {"Project directory path", "项目目录路径"},
                           {"Leave empty to use the current directory.", "留空则使用当前目录。"},
                           {"Type to edit · Enter to continue · Esc to go back", "输入编辑 · Enter 继续 · Esc 返回"}};
constexpr Texts kRelayTexts{{"relay address", "relay 地址"},
                            {"Relay WebSocket URL (ws:// or wss://)", "Relay WebSocket URL（ws:// 或 wss://）"},
                            {"Leave empty to start locally without pairing.", "留空则在本地启动，不进行配对。"},
                            {"Type to edit · Enter to start · Esc to go back", "输入编辑 · Enter 启动 · Esc 返回"}};

std::string_view text_of(const std::string_view (&texts)[2], UiLanguage lang) {
  return texts[lang == UiLanguage::Chinese ? 1 : 0];
}

// The side panel's paragraph, English then Chinese; empty entries are blank lines.
constexpr std::string_view kPanelLines[][2] = {
    {"", ""},
    {"/\\_/\\", "/\\_/\\"},
    {"( o.o )", "( o.o )"},
    {"> ^ <", "> ^ <"},
    {"", ""},
    {"", ""},
    {"Quorvane", "Quorvane"},
    {"", ""},
    {"A lightweight terminal companion for secure remote access across your AI Coding Agent.",
     "一款面向 AI Coding Agent 的轻量安全远程终端伴侣。"},
    {"", ""},
    {"1. Choose a tool", "1. 选择工具"},
    {"2. Pick a project", "2. 选择项目"},
    {"3. Scan QR to connect", "3. 扫码连接"},
};

// Four borders of the plain single-line set and the title on the top one; returns the inside.
Rect draw_box(CellBuffer& buf, Rect r, std::string_view title) {
  // Too small for corners: nothing is drawn, and the empty inside makes the content draw nothing
  // either.
  if (r.w < 2 || r.h < 1) return {r.x, r.y, 0, 0};
  std::string top = "┌";
  std::string bottom = "└";
  for (int i = 0; i < r.w - 2; ++i) {
    top += "─";
    bottom += "─";
  }
  top += "┐";
  bottom += "┘";
  buf.put(r.x, r.y, r.right(), top);
  // Written after the border so that it replaces part of the line; its limit keeps the right
  // corner intact.
  buf.put(r.x + 1, r.y, r.right() - 1, title);
  if (r.h >= 2) buf.put(r.x, r.bottom() - 1, r.right(), bottom);
  for (int y = r.y + 1; y < r.bottom() - 1; ++y) {
    buf.put(r.x, y, r.right(), "│");
    buf.put(r.right() - 1, y, r.right(), "│");
  }
  // A box of 10 by 3 leaves 8 by 1 inside; a single-row box has only its top border and no inside
  // rows.
  return {r.x + 1, r.y + 1, r.w - 2, std::max(r.h - 2, 0)};
}

// Lines beyond the inner height are dropped, not scrolled.
void draw_lines(CellBuffer& buf, Rect inner, const std::vector<std::string_view>& lines) {
  for (std::size_t i = 0; i < lines.size() && static_cast<int>(i) < inner.h; ++i) {
    buf.put(inner.x, inner.y + static_cast<int>(i), inner.right(), lines[i]);
  }
}

// Draws the visible window of a list and moves the caller's scroll offset just far enough to show
// the selection. An empty list or a box without rows leaves the offset as it was.
template <class Label>
void draw_list(CellBuffer& buf, Rect inner, std::size_t count, Label label, std::size_t selection, ListScroll& scroll) {
  if (inner.h <= 0 || count == 0) return;
  const std::size_t height = static_cast<std::size_t>(inner.h);
  // The selection may point past a list that shrank; it is clamped for drawing only, and count - 1
  // relies on the empty case having returned above.
  const std::size_t selected = std::min(selection, count - 1);
  // Pulls the window back when the list got shorter, so no blank rows show below its end: offset
  // 15 with 8 entries and 5 rows becomes 3.
  scroll.offset = std::min(scroll.offset, count > height ? count - height : 0);
  if (selected < scroll.offset) scroll.offset = selected;
  // With 20 entries, 5 rows, offset 0 and selection 7, the offset becomes 3 and entries 3 to 7
  // show, the selected one on the last row.
  if (selected >= scroll.offset + height) scroll.offset = selected - height + 1;
  for (std::size_t i = scroll.offset; i < count && i < scroll.offset + height; ++i) {
    const int y = inner.y + static_cast<int>(i - scroll.offset);
    const bool on = i == selected;
    buf.put(inner.x, y, inner.right(), fmt::format("{}{}", on ? "> " : "  ", label(i)), on);
    // Reverses the row to the box's inner edge, not just the label's cells.
    if (on) buf.set_reversed(inner.x, y, inner.right(), true);
  }
}

// Header, main box (returned inside), side panel, footer and banner, in drawing order; `main`
// draws the main box's content.
template <class Main>
void render_screen(CellBuffer& buf, std::string_view header, const Texts& texts, const ScreenCommon& c, Main main) {
  const LauncherLayout layout = split_launcher_layout(buf.area());
  draw_lines(buf, draw_box(buf, layout.header, "quorvane"), {header});
  main(draw_box(buf, layout.main, text_of(texts.title, c.lang)));
  if (layout.side) render_side_panel(buf, *layout.side, c.lang);
  // A warning takes the place of the footer box's title, so it costs no row and the key help stays
  // visible.
  draw_lines(buf, draw_box(buf, layout.footer, c.warning), {text_of(texts.footer, c.lang)});
  render_update_banner(buf, layout.banner, c.lang, c.notice, c.update_command);
}

std::string launch_header(std::string_view tool_label, const Texts& texts, UiLanguage lang) {
  return fmt::format("{} {} — {}", pick(lang, "Launch", "启动"), tool_label, text_of(texts.screen_name, lang));
}

void render_input(CellBuffer& buf, std::string_view tool_label, std::string_view text, const Texts& texts,
                  const ScreenCommon& c, std::string_view problem = {}) {
  // The block stands for the cursor; it is always last because the text is edited only at its end.
  const std::string first = fmt::format("{}█", text);
  render_screen(buf, launch_header(tool_label, texts, c.lang), texts, c, [&](Rect inner) {
    std::vector<std::string> wrapped;
    // Empty text would wrap to one empty line, not to none, so it is left out here to add no rows
    // below the hint.
    if (!problem.empty()) wrapped = wrap_words(problem, inner.w);
    // These are views into `first` and `wrapped`, so both must stay alive and unchanged until
    // draw_lines returns.
    std::vector<std::string_view> lines = {first, "", text_of(texts.hint, c.lang)};
    if (!wrapped.empty()) lines.emplace_back("");
    for (const auto& line : wrapped) lines.emplace_back(line);
    draw_lines(buf, inner, lines);
  });
}

// The longest front of `text` that fits in `width` columns.
std::size_t fitting_prefix(std::string_view text, int width) {
  // Counts bytes in `i` and columns in `used`. With two-column ideographs, "工具ab" in 5 columns
  // gives 7 bytes: two characters of 3 bytes and the "a". The result is 0 when even the first
  // character is too wide.
  std::size_t i = 0;
  int used = 0;
  while (i < text.size()) {
    auto ch = decode_utf8_char(text.substr(i));
    const std::size_t len = ch ? ch->second : 1;
    const int w = text_width(text.substr(i, len));
    if (used + w > width) break;
    used += w;
    i += len;
  }
  return i;
}

}  // namespace

// Stacks header, main, footer and banner from the top, the main box getting the rows the three
// fixed boxes leave over. When there are too few rows the main box has none, and the banner
// shrinks first, then the footer, then the header.
LauncherLayout split_launcher_layout(Rect area) {
  LauncherLayout l;
  const int main_h = std::max(area.h - 3 * kFixedBoxRows, 0);
  int y = area.y;
  auto take = [&](int rows) {
    // Clamped to the rows still free, so a box that no longer fits gets a height of 0 rather than
    // reaching outside the area.
    const int h = std::clamp(area.bottom() - y, 0, rows);
    Rect r{area.x, y, area.w, h};
    y += h;
    return r;
  };
  l.header = take(kFixedBoxRows);
  l.main = take(main_h);
  l.footer = take(kFixedBoxRows);
  l.banner = take(kFixedBoxRows);
  if (area.w >= kSidePanelMinConsoleWidth) {
    // The panel is placed by the main box's right edge, so this must come before the main box is
    // narrowed.
    l.side = Rect{l.main.right() - kSidePanelWidth, l.main.y, kSidePanelWidth, l.main.h};
    l.main.w -= kSidePanelWidth;
  }
  return l;
}

// Fills each line with as many words as fit, measured in columns. "aa bb cccccc" at width 5 gives
// "aa bb", "ccccc" and "c". A width of 0 or less gives no lines.
std::vector<std::string> wrap_words(std::string_view text, int width) {
  std::vector<std::string> out;
  if (width <= 0) return out;
  std::string line;
  int line_w = 0;
  auto add_word = [&](std::string_view word) {
    int w = text_width(word);
    // The extra 1 is the joining space: "aa" and "bb" need 2 + 1 + 2 = 5 columns.
    if (!line.empty() && line_w + 1 + w <= width) {
      line += ' ';
      line += word;
      line_w += 1 + w;
      return;
    }
    if (!line.empty()) {
      out.push_back(std::move(line));
      // A moved-from string has no specified content, so it is cleared before it is used again.
      line.clear();
      line_w = 0;
    }
    // A word wider than the line is broken where the width ends.
    while (w > width) {
      // At least one byte is taken each turn; otherwise a character wider than the whole line
      // would keep the loop from ending.
      std::size_t cut = std::max<std::size_t>(fitting_prefix(word, width), 1);
      out.emplace_back(word.substr(0, cut));
      word.remove_prefix(cut);
      w = text_width(word);
    }
    // The rest of a broken word stays open, so the next word can still join it.
    line = std::string(word);
    line_w = w;
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    // Empty stretches between neighbouring spaces are skipped, so runs of spaces collapse into
    // one.
    if (end > start) add_word(text.substr(start, end - start));
    start = end + 1;
  }
  // Pushed even when empty: empty text gives one empty line, which render_side_panel relies on for
  // its blank rows.
  out.push_back(std::move(line));
  return out;
}

// The scroll offset is changed while drawing, so the caller must pass the same one each time for
// the window to stay put.
void render_tool_list_screen(CellBuffer& buf, const std::vector<LauncherTool>& tools, std::size_t selection,
                             ListScroll& scroll, const ScreenCommon& c) {
  render_screen(buf, pick(c.lang, "Quorvane — choose a tool to launch", "Quorvane — 选择要启动的工具"), kToolsTexts, c,
                [&](Rect inner) {
                  draw_list(
                      buf, inner, tools.size(), [&](std::size_t i) { return tools[i].label; }, selection, scroll);
                });
}

// The selection may lie past the end of the items; draw_list clamps it without changing the
// caller's value.
void render_project_list_screen(CellBuffer& buf, std::string_view tool_label, const std::vector<ProjectItem>& items,
                                std::size_t selection, ListScroll& scroll, const ScreenCommon& c) {
  render_screen(buf, launch_header(tool_label, kProjectsTexts, c.lang), kProjectsTexts, c, [&](Rect inner) {
    draw_list(
        buf, inner, items.size(), [&](std::size_t i) { return items[i].label; }, selection, scroll);
  });
}

void render_path_input_screen(CellBuffer& buf, std::string_view tool_label, std::string_view text,
                              const ScreenCommon& c) {
  render_input(buf, tool_label, text, kPathTexts, c);
}

void render_relay_input_screen(CellBuffer& buf, std::string_view tool_label, std::string_view text,
                               const ScreenCommon& c, std::string_view problem) {
  render_input(buf, tool_label, text, kRelayTexts, c, problem);
}

std::string_view unreadable_config_warning(UiLanguage lang) {
  return pick(lang, "config.json is unreadable and left untouched", "config.json 无法读取，未作改动");
}

std::string store_lock_waiting_notice(UiLanguage lang, std::string_view file) {
  return fmt::format("{} {}…",
                     pick(lang, "waiting for another quorvane process to release", "正在等待另一个 quorvane 进程释放"),
                     file);
}

std::string store_kept_locked_notice(UiLanguage lang, std::string_view file) {
  return fmt::format(
      "{} {}", file,
      pick(lang, "not saved: another quorvane process kept it locked", "未保存：另一个 quorvane 进程一直锁着它"));
}

// The reason may carry control characters, which are escaped so that they cannot disturb the
// terminal.
std::string store_not_saved_notice(UiLanguage lang, std::string_view file, std::string_view why) {
  return fmt::format("{} {}{}", file, pick(lang, "not saved: ", "未保存："), escape_controls(why));
}

// The notice adds to the line and does not depend on update_command, so a build that cannot update
// itself still announces a new version.
std::string update_banner_line(UiLanguage lang, const UpdateNotice* notice, bool update_command) {
  std::string line = update_command
                         ? fmt::format("{} quorvane update, {} {}", pick(lang, "Update command:", "更新命令:"),
                                       pick(lang, "current version:", "当前版本:"), kVersion)
                         : fmt::format("{} {}", pick(lang, "Current version:", "当前版本:"), kVersion);
  if (notice) line += fmt::format("  {} {}", pick(lang, "new version:", "发现新版:"), notice->latest_version);
  return line;
}

void render_update_banner(CellBuffer& buf, Rect area, UiLanguage lang, const UpdateNotice* notice,
                          bool update_command) {
  const std::string line = update_banner_line(lang, notice, update_command);
  draw_lines(buf, draw_box(buf, area, ""), {line});
}

// Draws the panel's paragraph centred, line by line, from the top. A panel too narrow for its
// padding has a content width of 0, for which wrap_words returns nothing, so only the frame shows.
void render_side_panel(CellBuffer& buf, Rect area, UiLanguage lang) {
  const Rect inner = draw_box(buf, area, "Quorvane");
  // Padding: 2 columns left and right, 2 rows at the top, 1 at the bottom.
  const Rect content{inner.x + 2, inner.y + 2, std::max(inner.w - 4, 0), std::max(inner.h - 3, 0)};
  int y = content.y;
  for (const auto& texts : kPanelLines) {
    for (const auto& line : wrap_words(texts[lang == UiLanguage::Chinese ? 1 : 0], content.w)) {
      // Leaves the whole panel, not just this entry, since later entries would lie lower still.
      if (y >= content.bottom()) return;
      // Half the spare columns go to the left: a line of 11 in 26 columns starts 7 in, with 8 left
      // on the right.
      buf.put(content.x + (content.w - text_width(line)) / 2, y, content.right(), line);
      ++y;
    }
  }
}

}  // namespace qv::launcher
