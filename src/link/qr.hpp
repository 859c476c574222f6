#pragma once
// The pairing URI and its QR code, drawn in the terminal or written as a PNG image.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/pairing.hpp"
#include "base/result.hpp"

namespace qv::link {

inline constexpr int kQrQuietZone = 4;

// Keeps A-Z a-z 0-9 - . _ ~, writes every other byte as %XX (upper-case hex).
std::string percent_encode_component(std::string_view text);

std::string pairing_uri(const PairingSession& session);

// A QR code without its quiet zone: `width` x `width` modules, row by row.
struct QrMatrix {
  int width = 0;
  std::vector<uint8_t> dark;  // 1 = dark module
  bool at(int row, int col) const {
    return dark[static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(col)] != 0;
  }
};

// Level M, smallest version that holds the bytes. Error: "failed to build pairing QR code".
Result<QrMatrix> encode_qr(std::string_view content);

// How the QR code is drawn as text, quiet zone included. TwoSpaceBlocks: one line per module row,
// each module two spaces on a black or white background (2 x (modules + 2 x quiet zone) columns).
// HalfBlocks: two module rows per line, one column per module, dark on light (modules + 2 x quiet
// zone columns), for a terminal too narrow for the blocks.
enum class QrTextStyle { TwoSpaceBlocks, HalfBlocks };

// The narrowest quiet zone a terminal drawing gets. The drawing paints its quiet zone light, and
// beyond it is the terminal's own background, often dark: with a single light module a blurred
// or tilted camera image can merge the finder pattern's outer ring with that background, and its
// 1:1:3:1:1 run lengths no longer read. Two modules keep the ring clear and still scan on common
// phone scanners; below that the drawing is not offered at all.
inline constexpr int kQrMinTerminalQuietZone = 2;

struct QrTextLayout {
  QrTextStyle style = QrTextStyle::TwoSpaceBlocks;
  int quiet_zone = kQrQuietZone;
  bool operator==(const QrTextLayout&) const = default;
};
// Columns and lines the drawing of a code of `modules_per_side` takes in `layout`.
int qr_text_columns(int modules_per_side, QrTextLayout layout);
int qr_text_lines(int modules_per_side, QrTextLayout layout);
// The drawing for an output of `terminal_cols` columns and `free_lines` lines it may take (none:
// not limited; both none: not a terminal, drawn in full): two-space blocks where they fit with
// the full quiet zone, else half blocks with the widest quiet zone from kQrQuietZone down to
// kQrMinTerminalQuietZone that fits. None when even that does not fit: a wrapped drawing cannot
// be scanned, and one taller than the screen scrolls its top finder patterns away.
std::optional<QrTextLayout> fit_qr_text(int modules_per_side, std::optional<int> terminal_cols,
                                        std::optional<int> free_lines = std::nullopt);
std::string render_qr_text(const QrMatrix& qr, QrTextLayout layout = {});
// The session's pairing URI drawn in full (two-space blocks, four-module quiet zone).
Result<std::string> render_pairing_qr_text(const PairingSession& session);

// Module size in pixels so the image (quiet zone included) is at least 512 pixels wide.
int qr_png_module_size(int modules_per_side);

// 8-bit greyscale PNG of the session's pairing URI, as bytes.
Result<std::string> encode_qr_png(const PairingSession& session);

// The same PNG written to `path`; the file gets mode 0600.
Result<void> write_qr_png_file(const PairingSession& session, const std::filesystem::path& path);

// Removes the file if present and creates it anew, empty (mode 0600).
Result<void> recreate_file(const std::filesystem::path& path);

}  // namespace qv::link
