/*
 * Chooses the session's palettes from the environment or the GUI bridge and turns terminal colours
 * into the text of colour query replies. A reply resolves its colour through the palette first,
 * then through the built-in 256-colour table, and ends at a fixed fallback, so it always carries a
 * concrete RGB value. Nothing here keeps state between calls.
 */
#include "session/theme.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "session/output_filter.hpp"

namespace qv::session {

const std::array<Rgb, 16> kBaseAnsiColors = {{
    {0x0C, 0x0C, 0x0C},
    {0xC5, 0x0F, 0x1F},
    {0x13, 0xA1, 0x0E},
    {0xC1, 0x9C, 0x00},
    {0x00, 0x37, 0xDA},
    {0x88, 0x17, 0x98},
    {0x3A, 0x96, 0xDD},
    {0xCC, 0xCC, 0xCC},
    {0x76, 0x76, 0x76},
    {0xE7, 0x48, 0x56},
    {0x16, 0xC6, 0x0C},
    {0xF9, 0xF1, 0xA5},
    {0x3B, 0x78, 0xFF},
    {0xB4, 0x00, 0x9E},
    {0x61, 0xD6, 0xD6},
    {0xF2, 0xF2, 0xF2},
}};

namespace {

TerminalColor rgb_color(Rgb c) { return TerminalColor::rgb(c.r, c.g, c.b); }

PaletteState fixed_palette(Rgb fg, Rgb bg, Rgb cursor) {
  PaletteState p{rgb_color(fg), rgb_color(bg), rgb_color(cursor), {}};
  for (const auto& c : kBaseAnsiColors) p.ansi.push_back(rgb_color(c));
  return p;
}

// Indexes below 256 become fixed RGB at once, so palette entries no longer affect them; larger
// ones stay indexed.
TerminalColor colorfgbg_value(std::uint16_t v) {
  if (auto rgb = builtin_color(v)) return rgb_color(*rgb);
  return TerminalColor::indexed(v);
}

}  // namespace

std::optional<Rgb> builtin_color(std::uint32_t n) {
  if (n < 16) return kBaseAnsiColors[n];
  if (n < 232) {
    // The cube offset is read as three base-6 digits, red first. Index 208 gives 192, digits 5, 2,
    // 0, and so the levels 255, 135, 0.
    std::uint32_t c = n - 16;
    auto level = [](std::uint32_t v) { return static_cast<std::uint8_t>(v == 0 ? 0 : 55 + 40 * v); };
    return Rgb{level(c / 36), level((c / 6) % 6), level(c % 6)};
  }
  if (n < 256) {
    // The ramp runs from 8 at index 232 to 238 at index 255, so the cast to a byte cannot
    // overflow.
    auto v = static_cast<std::uint8_t>(8 + 10 * (n - 232));
    return Rgb{v, v, v};
  }
  return std::nullopt;
}

PaletteState gui_palette() { return fixed_palette({0xFB, 0xF4, 0xEC}, {0x0F, 0x0B, 0x09}, {0xF2, 0x78, 0x3F}); }
PaletteState dark_palette() { return fixed_palette({0xEE, 0xEE, 0xEE}, {0x11, 0x11, 0x11}, {0xEE, 0xEE, 0xEE}); }
PaletteState light_palette() { return fixed_palette({0, 0, 0}, {0xFF, 0xFF, 0xFF}, {0, 0, 0}); }

// The GUI bridge overrides the environment, and only it sets a query palette. Otherwise a
// recognised theme word beats COLORFGBG, and light is the default. Values that are not valid UTF-8
// are ignored.
LoadedTheme load_terminal_theme(const qv::Env& env, bool gui_bridge) {
  if (gui_bridge) return {gui_palette(), gui_palette()};
  std::optional<PaletteState> chosen;
  if (auto theme = env.get("QUORVANE_TERMINAL_THEME"); theme && qv::is_valid_utf8(*theme)) {
    std::string word = to_lower_ascii(trim_ascii_space(*theme));
    if (word == "dark") chosen = dark_palette();
    if (word == "light") chosen = light_palette();
  }
  std::optional<PaletteState> from_fgbg;
  if (auto fgbg = env.get("COLORFGBG"); fgbg && qv::is_valid_utf8(*fgbg)) {
    auto values = parse_colorfgbg(*fgbg);
    if (values.size() >= 2) {
      // The last two numbers count, so "15;7;0" gives foreground 7 and background 0. The cursor
      // follows the foreground, and the ANSI colours stay the base set.
      PaletteState p = light_palette();
      p.default_fg = colorfgbg_value(values[values.size() - 2]);
      p.default_bg = colorfgbg_value(values.back());
      p.cursor = p.default_fg;
      from_fgbg = std::move(p);
    }
  }
  LoadedTheme out;
  out.mirror_palette = chosen ? *chosen : from_fgbg ? *from_fgbg : light_palette();
  return out;
}

std::optional<PaletteState> query_palette_for_kind(const LoadedTheme& theme, std::string_view kind) {
  if (theme.query_palette) return theme.query_palette;
  if (kind == "codex") return light_palette();
  return std::nullopt;
}

// Callers start at depth 0. The limit ends chains of palette entries that point at each other,
// such as 1 to 2 and back to 1, with the fallback colour.
Rgb resolve_color_rgb(const TerminalColor& color, const PaletteState& palette, unsigned depth) {
  if (depth >= 9) return kFallbackColor;
  switch (color.kind) {
    case TerminalColor::Kind::Rgb: return Rgb{color.r, color.g, color.b};
    case TerminalColor::Kind::Default:
      if (palette.default_fg.kind != TerminalColor::Kind::Default) {
        return resolve_color_rgb(palette.default_fg, palette, depth + 1);
      }
      return kFallbackColor;
    case TerminalColor::Kind::Indexed: {
      std::uint16_t n = color.index;
      // An entry that is just its own index would recurse without progress, so it falls through to
      // the built-in colour.
      if (n < palette.ansi.size() && palette.ansi[n] != TerminalColor::indexed(n)) {
        return resolve_color_rgb(palette.ansi[n], palette, depth + 1);
      }
      return builtin_color(n).value_or(kFallbackColor);
    }
  }
  return kFallbackColor;
}

std::string format_rgb_text(Rgb c) {
  return fmt::format("rgb:{:02x}{:02x}/{:02x}{:02x}/{:02x}{:02x}", c.r, c.r, c.g, c.g, c.b, c.b);
}

std::string format_osc_color_reply(std::string_view code, const TerminalColor& color, const PaletteState& palette) {
  return fmt::format("\x1b]{};{}\x07", code, format_rgb_text(resolve_color_rgb(color, palette, 0)));
}

std::vector<std::uint16_t> parse_colorfgbg(std::string_view text) {
  std::vector<std::uint16_t> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t sep = text.find_first_of(";:", start);
    auto part = text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    // Parts that do not parse are dropped without a placeholder, so positions in the result may
    // differ from those in the text.
    if (auto v = parse_u16_param(part)) out.push_back(*v);
    if (sep == std::string_view::npos) return out;
    start = sep + 1;
  }
}

}  // namespace qv::session
