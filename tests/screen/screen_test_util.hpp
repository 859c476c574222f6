#pragma once
// Helpers for reading a screen back as text in the screen tests.
#include <ostream>
#include <string>
#include <vector>

#include "screen/screen.hpp"

namespace qv::screen {
inline void PrintTo(const CursorPos& p, std::ostream* os) { *os << "(" << p.row << ", " << p.col << ")"; }
}  // namespace qv::screen

namespace qv::screen::testing {

// A row as it would be shown: empty cells as spaces, right halves of wide characters
// skipped, trailing spaces trimmed.
inline std::string row_text(const Row& row) {
  std::string out;
  for (const Cell& c : row.cells) {
    if (c.is_continuation()) continue;
    if (c.has_text())
      out.append(c.text());
    else
      out.push_back(' ');
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

inline std::vector<std::string> screen_text(const Grid& g) {
  std::vector<std::string> out;
  for (const Row& r : g.visible_rows()) out.push_back(row_text(r));
  return out;
}

inline std::string captured_text(const CapturedRow& row) {
  Row expanded{std::vector<Cell>(row.width), row.wrapped};
  for (const auto& [c, cell] : row.cells) expanded.cells.at(c) = cell;
  return row_text(expanded);
}

}  // namespace qv::screen::testing

namespace qv::screen::testing {

inline bool same_row(const Row& a, const Row& b) { return a.wrapped == b.wrapped && a.cells == b.cells; }

inline bool same_rows(const std::vector<Row>& a, const std::vector<Row>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_row(a[i], b[i])) return false;
  return true;
}

}  // namespace qv::screen::testing
