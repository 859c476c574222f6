#pragma once
// The reset-flood benchmarks' inputs: 256 KiB (16 KiB in smoke runs) of plain text, of ESC c and
// of CSI 2J, and the screen sizes they run at (the largest an app may set among them).
#include <cstdint>
#include <cstdlib>
#include <string>

namespace qv::testing::flood {

inline size_t bytes() { return std::getenv("QV_BENCH_SMOKE") ? (16u << 10) : (256u << 10); }

struct Size {
  uint16_t cols, rows;
};
inline constexpr Size kSizes[] = {{80, 24}, {512, 512}, {4096, 64}};

inline const char* const kKinds[] = {"plain_text", "ESC_c", "CSI_2J"};

// Input `kind`: 0 plain text lines, 1 ESC c repeated, 2 CSI 2J repeated.
inline const std::string& input(int kind) {
  static const std::string inputs[] = {[] {
                                         std::string s;
                                         for (int i = 0; s.size() < bytes(); ++i)
                                           s += "The quick brown fox jumps over the lazy dog; line " +
                                                std::to_string(i) + " of plain output\r\n";
                                         s.resize(bytes());
                                         return s;
                                       }(),
                                       [] {
                                         std::string s;
                                         while (s.size() + 2 <= bytes())
                                           s += "\x1b"
                                                "c";
                                         return s;
                                       }(),
                                       [] {
                                         std::string s;
                                         while (s.size() + 4 <= bytes()) s += "\x1b[2J";
                                         return s;
                                       }()};
  return inputs[kind];
}

inline std::string label(int kind, const Size& size) {
  return std::string(kKinds[kind]) + " " + std::to_string(size.cols) + "x" + std::to_string(size.rows);
}

}  // namespace qv::testing::flood
