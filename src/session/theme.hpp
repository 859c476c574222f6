#pragma once
// Colours the session states itself: the mirror's palette and the answers to colour queries.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "protocol/terminal_records.hpp"

namespace qv::session {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

using TerminalColor = proto::TerminalColor;
using PaletteState = proto::PaletteState;

extern const std::array<Rgb, 16> kBaseAnsiColors;
inline constexpr Rgb kFallbackColor{0xEE, 0xEE, 0xEE};

// The built-in colour of a palette index: the 16 base colours, the 6x6x6 cube, the grey ramp;
// none from 256 on.
std::optional<Rgb> builtin_color(std::uint32_t index);

PaletteState gui_palette();
PaletteState dark_palette();
PaletteState light_palette();

struct LoadedTheme {
  PaletteState mirror_palette;
  std::optional<PaletteState> query_palette;  // GUI bridge mode only
};

// `gui_bridge` is whether the GUI bridge drives this run.
LoadedTheme load_terminal_theme(const qv::Env& env, bool gui_bridge);
std::optional<PaletteState> query_palette_for_kind(const LoadedTheme& theme, std::string_view kind);

Rgb resolve_color_rgb(const TerminalColor& color, const PaletteState& palette, unsigned depth);
// "rgb:rrrr/gggg/bbbb", each component's two hex digits written twice.
std::string format_rgb_text(Rgb rgb);
// ESC ] code ; rgb:... BEL
std::string format_osc_color_reply(std::string_view code, const TerminalColor& color, const PaletteState& palette);
std::vector<std::uint16_t> parse_colorfgbg(std::string_view text);

}  // namespace qv::session
