/*
 * Turns a pairing session into a URI and the URI into a QR code, drawn as terminal text or as a
 * PNG. Both outputs go through pairing_uri and encode_qr, whose matrix has no quiet zone, so the
 * renderers add it themselves. fit_qr_text picks a layout from the sizes that qr_text_columns and
 * qr_text_lines compute, which must match what render_qr_text emits. write_qr_png_file encodes
 * first and touches the disk afterwards, so a failed encoding leaves an existing file in place.
 */
#include "link/qr.hpp"

#include <fcntl.h>
#include <png.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/atomic_file.hpp"
#include "base/fd_io.hpp"
#include "link/base64.hpp"

namespace qv::link {

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte above 0x7F would be negative and index outside kHex after the
    // shift. As unsigned, 0xC3 becomes %C3.
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string pairing_uri(const PairingSession& session) {
  std::string uri = "quorvane://pair?relay=";
  uri += percent_encode_component(session.relay);
  uri += "&room=";
  uri += percent_encode_component(session.room);
  uri += "&pubkey=";
  uri += base64url_encode(session.cli_public_key);
  uri += "&token=";
  uri += base64url_encode(session.token);
  uri += "&kind=";
  uri += session.kind;
  return uri;
}

Result<QrMatrix> encode_qr(std::string_view content) {
  // The 8-bit encoder takes a length, so content with NUL bytes is encoded whole.
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(content.size()), reinterpret_cast<const unsigned char*>(content.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) {
    // errno was cleared before the call, so zero here means the library gave no cause.
    int err = errno;
    std::string cause = err == ERANGE ? std::string("data too long for a QR code")
                        : err != 0    ? qv::describe_os_error(err)
                                      : std::string("QR encoder failed");
    return fail(Error(cause).context("failed to build pairing QR code"));
  }
  QrMatrix m;
  m.width = code->width;
  size_t n = static_cast<size_t>(code->width) * static_cast<size_t>(code->width);
  m.dark.resize(n);
  // The library keeps the colour in the lowest bit and uses the higher bits for the module's role,
  // so these are masked off: 0x03 is dark, 0x02 is light.
  for (size_t i = 0; i < n; ++i) m.dark[i] = code->data[i] & 1;
  return m;
}

int qr_text_columns(int modules_per_side, QrTextLayout layout) {
  // For 33 modules and a quiet zone of 4 the side is 41: blocks take 82 columns and 41 lines, half
  // blocks 41 columns and 21 lines.
  const int side = modules_per_side + 2 * layout.quiet_zone;
  return layout.style == QrTextStyle::TwoSpaceBlocks ? 2 * side : side;
}

int qr_text_lines(int modules_per_side, QrTextLayout layout) {
  const int side = modules_per_side + 2 * layout.quiet_zone;
  // Rounded up, because an odd side leaves one module row alone on the last line.
  return layout.style == QrTextStyle::TwoSpaceBlocks ? side : (side + 1) / 2;
}

std::optional<QrTextLayout> fit_qr_text(int modules_per_side, std::optional<int> terminal_cols,
                                        std::optional<int> free_lines) {
  // An absent limit counts as fitting, so with neither limit given the full block drawing is
  // chosen.
  auto fits = [&](QrTextLayout layout) {
    return (!terminal_cols || *terminal_cols >= qr_text_columns(modules_per_side, layout)) &&
           (!free_lines || *free_lines >= qr_text_lines(modules_per_side, layout));
  };
  const QrTextLayout blocks{QrTextStyle::TwoSpaceBlocks, kQrQuietZone};
  if (fits(blocks)) return blocks;
  // With 33 modules on 80 columns and 20 lines, blocks are too wide and half blocks with quiet
  // zone 4 need 21 lines; quiet zone 3 gives side 39 and 20 lines, which fits.
  for (int quiet = kQrQuietZone; quiet >= kQrMinTerminalQuietZone; --quiet) {
    const QrTextLayout half{QrTextStyle::HalfBlocks, quiet};
    if (fits(half)) return half;
  }
  return std::nullopt;
}

std::string render_qr_text(const QrMatrix& qr, QrTextLayout layout) {
  const int quiet = layout.quiet_zone;
  const int side = qr.width + 2 * quiet;
  // Quiet-zone modules, and the row below the last one, are light.
  auto dark = [&](int r, int c) {
    // Must be tested before at(), which does no bounds check and expects coordinates without the
    // quiet zone.
    bool in_code = r >= quiet && c >= quiet && r < side - quiet && c < side - quiet;
    return in_code && qr.at(r - quiet, c - quiet);
  };
  std::string out;
  if (layout.style == QrTextStyle::TwoSpaceBlocks) {
    static constexpr std::string_view kDark = "\x1b[40m  ";
    static constexpr std::string_view kLight = "\x1b[47m  ";
    // Exact size: a module takes seven bytes, a five-byte colour sequence and two spaces, and the
    // line end takes five.
    out.reserve(static_cast<size_t>(side) * (static_cast<size_t>(side) * kDark.size() + 5));
    for (int r = 0; r < side; ++r) {
      for (int c = 0; c < side; ++c) out += dark(r, c) ? kDark : kLight;
      // Colours are reset before the newline so that the background does not run on past the
      // drawing.
      out += "\x1b[0m\n";
    }
    return out;
  }
  // Two module rows per line: the upper one in the cell's top half, the lower one in its bottom
  // half, dark foreground on a light background.
  static constexpr std::string_view kCells[2][2] = {{" ", "\u2584"}, {"\u2580", "\u2588"}};  // [top][bottom]
  // Upper bound: a block glyph is three bytes in UTF-8, and the colour sequence, reset and newline
  // add 13 bytes per line.
  out.reserve(static_cast<size_t>((side + 1) / 2) * (static_cast<size_t>(side) * 3 + 16));
  for (int r = 0; r < side; r += 2) {
    out += "\x1b[30;47m";
    // The upper module picks the table row and the lower one the column, so dark above light gives
    // the upper half block.
    for (int c = 0; c < side; ++c) out += kCells[dark(r, c) ? 1 : 0][r + 1 < side && dark(r + 1, c) ? 1 : 0];
    out += "\x1b[0m\n";
  }
  return out;
}

Result<std::string> render_pairing_qr_text(const PairingSession& session) {
  auto qr = encode_qr(pairing_uri(session));
  if (!qr) return fail(qr.error());
  return render_qr_text(*qr);
}

int qr_png_module_size(int modules_per_side) {
  int side = modules_per_side + 2 * kQrQuietZone;
  // Division rounded up: 33 modules give side 41, 552 / 41 is 13, and 13 x 41 makes 533 pixels.
  int s = (512 + side - 1) / side;
  return s < 1 ? 1 : s;
}

Result<std::string> encode_qr_png(const PairingSession& session) {
  auto qr = encode_qr(pairing_uri(session));
  if (!qr) return fail(qr.error());
  const int s = qr_png_module_size(qr->width);
  const int side_px = (qr->width + 2 * kQrQuietZone) * s;
  // Starts all white, so only dark modules need painting and the quiet zone is already there.
  std::vector<uint8_t> pixels(static_cast<size_t>(side_px) * static_cast<size_t>(side_px), 255);
  for (int r = 0; r < qr->width; ++r) {
    for (int c = 0; c < qr->width; ++c) {
      if (!qr->at(r, c)) continue;
      for (int y = 0; y < s; ++y) {
        // Index of the first pixel in this scanline. With 13-pixel modules, module (0, 0) starts
        // at pixel row 52 and column 52, just past the quiet zone.
        size_t row = static_cast<size_t>((r + kQrQuietZone) * s + y) * static_cast<size_t>(side_px);
        std::memset(&pixels[row + static_cast<size_t>((c + kQrQuietZone) * s)], 0, static_cast<size_t>(s));
      }
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(side_px);
  image.height = static_cast<png_uint_32>(side_px);
  image.format = PNG_FORMAT_GRAY;
  // First call sizes the output, second writes it.
  png_alloc_size_t size = 0;
  // The row stride of 0 tells libpng that rows are packed without padding, as they are in pixels.
  int ok = png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string bytes;
  if (ok) {
    bytes.resize(size);
    ok = png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr);
    bytes.resize(size);
  }
  std::string message = image.message;
  png_image_free(&image);
  if (!ok) return fail(message.empty() ? std::string("PNG encoder failed") : message);
  return bytes;
}

Result<void> recreate_file(const std::filesystem::path& path) {
  // A missing file is fine. Unlinking removes a symbolic link itself, not the file it points to.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error(qv::describe_os_error(errno)).context("failed to replace " + path.string()));
  }
  // The mode applies only to a file that open creates, so an old file is removed, not truncated,
  // which would keep its permissions. O_EXCL makes the call fail if something has appeared at the
  // path since the unlink.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error(qv::describe_os_error(errno)).context("failed to create " + path.string()));
  ::close(fd);
  return {};
}

Result<void> write_qr_png_file(const PairingSession& session, const std::filesystem::path& path) {
  auto png = encode_qr_png(session);
  const std::string context = "failed to write pairing QR PNG " + path.string();
  if (!png) return fail(std::move(png).error().context(context));
  auto made = recreate_file(path);
  if (!made) return made;
  // The image carries the pairing token: write into the owner-only file just created.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error(qv::describe_os_error(errno)).context(context));
  if (!qv::write_all(fd, *png)) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(Error(qv::describe_os_error(err)).context(context));
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  if (::close(fd) != 0) return fail(Error(qv::describe_os_error(errno)).context(context));
  return {};
}

}  // namespace qv::link
