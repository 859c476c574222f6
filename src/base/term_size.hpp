#pragma once
// A terminal's size in character cells, as every layer passes it around.
#include <cstdint>

namespace qv {

struct TermSize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  bool operator==(const TermSize&) const = default;
};

// Whatever a terminal, host or peer reports: 0 becomes 1, each side at most 4096, and rows at
// most 262144 / cols from 5 columns up, so the cells of a screen (and its history) stay bounded.
constexpr TermSize clamp_term_size(std::uint32_t cols, std::uint32_t rows) {
  auto side = [](std::uint32_t v) { return v < 1 ? 1u : v > 4096 ? 4096u : v; };
  cols = side(cols);
  rows = side(rows);
  if (cols >= 5 && rows > 262144 / cols) rows = 262144 / cols;
  return {static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows)};
}

}  // namespace qv
