#pragma once
// Reading a terminal QR drawing back into modules, for the tests of what the program draws.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace qv::cli {

// The modules a terminal QR drawing shows, row by row (quiet zone included), read back from
// either drawing; its widest line in columns goes to `columns`.
inline std::vector<std::vector<bool>> read_qr_drawing(const std::vector<std::string>& lines, std::size_t& columns) {
  std::vector<std::vector<bool>> rows;
  columns = 0;
  for (std::string line : lines) {
    if (line.starts_with("\x1b[30;47m")) {  // half blocks: two module rows per line
      line = line.substr(8, line.size() - 8 - 4);
      std::vector<bool> top, bottom;
      for (std::size_t i = 0; i < line.size();) {
        if (line[i] == ' ') {
          top.push_back(false);
          bottom.push_back(false);
          ++i;
          continue;
        }
        const std::string glyph = line.substr(i, 3);
        top.push_back(glyph == "\u2580" || glyph == "\u2588");
        bottom.push_back(glyph == "\u2584" || glyph == "\u2588");
        i += 3;
      }
      columns = std::max(columns, top.size());
      rows.push_back(top);
      rows.push_back(bottom);
    } else {  // two spaces on a black or white background per module
      std::vector<bool> row;
      for (std::size_t i = 0; i + 7 <= line.size() && line.compare(i, 2, "\x1b[") == 0 && line[i + 4] == 'm'; i += 7) {
        row.push_back(line.compare(i, 5, "\x1b[40m") == 0);
      }
      columns = std::max(columns, 2 * row.size());
      rows.push_back(row);
    }
  }
  return rows;
}

}  // namespace qv::cli
