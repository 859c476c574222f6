// The image step of read_file: original bytes with the header's size, or a JPEG thumbnail.
#include "workspace/image_preview.hpp"

#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/decode.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "workspace/decode_budget.hpp"
#include "workspace/errors.hpp"
#include "workspace/image_scale.hpp"
#include "workspace/preview_hooks.hpp"

namespace qv::workspace {

namespace {

uint32_t be16(std::span<const uint8_t> b, size_t at) { return (uint32_t{b[at]} << 8) | b[at + 1]; }
uint32_t le16(std::span<const uint8_t> b, size_t at) { return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8); }
uint32_t le24(std::span<const uint8_t> b, size_t at) { return le16(b, at) | (uint32_t{b[at + 2]} << 16); }
uint32_t be32(std::span<const uint8_t> b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

bool starts_with(std::span<const uint8_t> b, size_t at, std::string_view magic) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC), which share the range.
bool is_start_of_frame(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<ImageSize> sniff_jpeg(std::span<const uint8_t> b) {
  if (b.size() < 11 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  // Invariant at the top of the loop: i + 8 < size, so a frame header's fields lie inside.
  size_t i = 2;
  for (;;) {
    size_t next;
    if (b[i] != 0xFF) {
      next = i + 1;
    } else if (const uint8_t d = b[i + 1]; d == 0xD8 || d == 0xD9) {
      next = i + 2;
    } else {
      const size_t len = be16(b, i + 2);
      if (len < 2 || i + 2 + len > b.size()) return std::nullopt;
      if (is_start_of_frame(d)) return ImageSize{be16(b, i + 7), be16(b, i + 5)};
      next = i + 2 + len;
    }
    if (next + 8 >= b.size()) return std::nullopt;
    i = next;
  }
}

// stb_image trusts a JPEG's Huffman tables: it lays out as many codes as a table claims, past
// the room for 256, and decodes a scan with a table that was never defined, from storage it
// left uninitialised; both read or write out of bounds. So a JPEG is decoded only when each
// table holds at most 256 codes that fit their lengths, and each scan uses tables defined
// before it. Bytes between segments are skipped, as the decoder skips them.
bool jpeg_tables_sound(std::span<const uint8_t> b) {
  if (b.size() < 2 || b[0] != 0xFF || b[1] != 0xD8) return false;
  bool dc[4] = {};
  bool ac[4] = {};
  bool progressive = false;
  size_t i = 2;
  while (i + 1 < b.size()) {
    const uint8_t m = b[i + 1];
    if (b[i] != 0xFF || m == 0xFF) {
      ++i;
      continue;
    }
    if (m == 0xD9) return true;
    if (m == 0x00 || m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;  // no length of their own
      continue;
    }
    if (i + 4 > b.size()) return false;
    const size_t len = be16(b, i + 2);
    if (len < 2 || i + 2 + len > b.size()) return false;
    const std::span<const uint8_t> seg = b.subspan(i + 4, len - 2);
    if (m == 0xC2) progressive = true;
    if (m == 0xC4) {
      for (size_t at = 0; at < seg.size();) {
        if (at + 17 > seg.size()) return false;
        const uint8_t tc = seg[at] >> 4;
        const uint8_t th = seg[at] & 15;
        if (tc > 1 || th > 3) return false;
        size_t codes = 0;
        uint32_t code = 0;
        for (int j = 1; j <= 16; ++j) {
          codes += seg[at + static_cast<size_t>(j)];
          code += seg[at + static_cast<size_t>(j)];
          if (code > (1u << j)) return false;  // more codes of this length than there are
          code <<= 1;
        }
        if (codes > 256) return false;
        (tc == 0 ? dc : ac)[th] = true;
        at += 17 + codes;
      }
    } else if (m == 0xDA) {
      if (seg.empty()) return false;
      const size_t n = seg[0];
      if (seg.size() < 1 + 2 * n + 3) return false;
      const uint8_t ss = seg[1 + 2 * n];
      const uint8_t se = seg[2 + 2 * n];
      for (size_t c = 0; c < n; ++c) {
        const uint8_t td = seg[2 + 2 * c] >> 4;
        const uint8_t ta = seg[2 + 2 * c] & 15;
        if (td > 3 || ta > 3) return false;
        // A sequential scan decodes every coefficient, whatever its spectral range says; a
        // progressive one decodes the DC with the DC table and the rest with the AC table.
        const bool uses_dc = !progressive || ss == 0;
        const bool uses_ac = !progressive || se > 0;
        if ((uses_dc && !dc[td]) || (uses_ac && !ac[ta])) return false;
      }
      // The entropy-coded data runs to the next marker that is not a restart.
      size_t j = i + 2 + len;
      while (j + 1 < b.size() && !(b[j] == 0xFF && b[j + 1] != 0 && (b[j + 1] < 0xD0 || b[j + 1] > 0xD7))) ++j;
      i = j;
      continue;
    }
    i += 2 + len;
  }
  return true;
}

bool within_decode_budget(uint64_t w, uint64_t h) {
  return w > 0 && h > 0 && w <= kThumbnailMaxSourceSide && h <= kThumbnailMaxSourceSide &&
         w * h <= kThumbnailMaxSourcePixels;
}

// Bytes a PNG's image data may inflate to beyond what its header's pixels need; stb_image grows
// its buffer for whatever the stream holds, so a small image can carry gigabytes of zeros.
constexpr uint64_t kPngDataSlack = 65536;

// The inflated size of a PNG's pixel rows (a filter byte each), Adam7 passes included.
std::optional<uint64_t> png_raw_size(std::span<const uint8_t> ihdr) {
  const uint64_t w = be32(ihdr, 0);
  const uint64_t h = be32(ihdr, 4);
  const uint64_t depth = ihdr[8];
  uint64_t channels = 0;
  switch (ihdr[9]) {
    case 0:
    case 3: channels = 1; break;
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return std::nullopt;
  }
  auto rows = [&](uint64_t cols, uint64_t count) {
    return cols == 0 || count == 0 ? 0 : count * (1 + (cols * channels * depth + 7) / 8);
  };
  if (ihdr[12] == 0) return rows(w, h);
  // Adam7: pass p starts at (x0, y0) and steps (dx, dy).
  static constexpr uint64_t kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  uint64_t total = 0;
  for (const auto& p : kPass)
    total += rows(w > p[0] ? (w - p[0] + p[2] - 1) / p[2] : 0, h > p[1] ? (h - p[1] + p[3] - 1) / p[3] : 0);
  return total;
}

// Whether decoding a PNG would take more memory than its pixels need: a chunk before IEND that
// claims more bytes than the file holds (stb_image sizes its buffer by the claim before it
// reads, so 90 bytes can ask for 2 GiB; it fails on such a file anyway), or image data that
// inflates to more than the pixels need (plus a little slack). The data is inflated into a
// scratch buffer and counted, never kept. A damaged stream is left for the decoder to judge.
bool png_over_budget(std::span<const uint8_t> b) {
  std::optional<uint64_t> raw;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return true;
  std::vector<uint8_t> scratch(65536);
  uint64_t produced = 0;
  bool over = false;
  bool inflating = true;  // until the end of the stream, or damage; the chunks are walked on
  for (size_t at = 8; at + 12 <= b.size() && !over;) {
    const uint64_t len = be32(b, at);
    if (len > b.size() - at - 12) {
      over = !starts_with(b, at + 4, "IEND");
      break;
    }
    const auto data = b.subspan(at + 8, static_cast<size_t>(len));
    if (starts_with(b, at + 4, "IHDR") && len >= 13) raw = png_raw_size(data);
    if (starts_with(b, at + 4, "IDAT") && raw && inflating) {
      z.next_in = const_cast<uint8_t*>(data.data());
      z.avail_in = static_cast<uInt>(data.size());
      int rc = Z_OK;
      while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0)) {
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(scratch.size());
        rc = inflate(&z, Z_NO_FLUSH);
        produced += scratch.size() - z.avail_out;
        if (produced > *raw + kPngDataSlack) over = true;
        if (over || rc == Z_BUF_ERROR) break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) inflating = false;
    }
    if (starts_with(b, at + 4, "IEND")) break;
    at += 12 + static_cast<size_t>(len);
  }
  inflateEnd(&z);
  return over;
}

bool is_webp(std::span<const uint8_t> b) { return starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP"); }

void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

// The decoder's own RGB buffer, where the thumbnail scales from without a copy.
struct DecodedRgb {
  uint32_t width = 0;
  uint32_t height = 0;
  std::unique_ptr<uint8_t, void (*)(void*)> pixels{nullptr, std::free};
  std::span<const uint8_t> span() const { return {pixels.get(), size_t{width} * height * 3}; }
};

// The alpha channel, where there is one, is dropped without blending. The size is read from the
// header and checked against the budget before anything is decoded.
std::optional<DecodedRgb> decode_rgb(std::span<const uint8_t> b) {
  if (b.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  int w = 0;
  int h = 0;
  DecodedRgb out;
  if (is_webp(b)) {
    if (!WebPGetInfo(b.data(), b.size(), &w, &h) || !within_decode_budget(w, h)) return std::nullopt;
    out.pixels = {WebPDecodeRGB(b.data(), b.size(), &w, &h), WebPFree};
  } else {
    int comp = 0;
    const int len = static_cast<int>(b.size());
    if (!stbi_info_from_memory(b.data(), len, &w, &h, &comp) || !within_decode_budget(w, h)) return std::nullopt;
    if (starts_with(b, 0, "\x89PNG\r\n\x1a\n") && png_over_budget(b)) return std::nullopt;
    if (starts_with(b, 0, "\xFF\xD8") && !jpeg_tables_sound(b)) return std::nullopt;
    out.pixels = {stbi_load_from_memory(b.data(), len, &w, &h, &comp, 3), stbi_image_free};
  }
  if (!out.pixels || !within_decode_budget(w, h)) return std::nullopt;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  return out;
}

std::optional<std::vector<uint8_t>> encode_jpeg(std::span<const uint8_t> rgb, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || width > 65535 || height > 65535) return std::nullopt;
  std::vector<uint8_t> out;
  if (!stbi_write_jpg_to_func(append_bytes, &out, static_cast<int>(width), static_cast<int>(height), 3, rgb.data(),
                              kThumbnailJpegQuality))
    return std::nullopt;
  return out;
}

bool is_progressive_jpeg(std::span<const uint8_t> b) {
  for (size_t i = 2; i + 4 <= b.size();) {
    if (b[i] != 0xFF) {
      ++i;
      continue;
    }
    const uint8_t d = b[i + 1];
    if (d == 0xD8 || d == 0xD9 || d == 0xFF) {
      i += d == 0xFF ? 1 : 2;
      continue;
    }
    if (is_start_of_frame(d)) return d == 0xC2 || d == 0xC6 || d == 0xCA || d == 0xCE;
    const size_t len = be16(b, i + 2);
    if (len < 2) return false;
    i += 2 + len;
  }
  return false;
}

}  // namespace

std::optional<uint64_t> thumbnail_decode_bytes(std::span<const uint8_t> b) {
  if (b.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  int w = 0;
  int h = 0;
  int comp = 0;
  uint64_t decoder = 0;  // what the decoder holds at its peak, the RGB result included
  if (is_webp(b)) {
    if (!WebPGetInfo(b.data(), b.size(), &w, &h) || !within_decode_budget(w, h)) return std::nullopt;
    // The RGB result, a lossless image's ARGB rows and an alpha plane.
    decoder = uint64_t{8} * w * h;
  } else {
    if (!stbi_info_from_memory(b.data(), static_cast<int>(b.size()), &w, &h, &comp) || !within_decode_budget(w, h))
      return std::nullopt;
    const uint64_t px = uint64_t(w) * h;
    if (starts_with(b, 0, "GIF")) {
      // The canvas and the previous frame in RGBA, a map of drawn pixels, and the RGB copy.
      decoder = 12 * px;
    } else if (starts_with(b, 0, "\x89PNG\r\n\x1a\n") && b.size() >= 29) {
      // The inflated rows, the image as the file lays it out (twice for Adam7: the passes and
      // the whole), and its conversion to RGB, in 16-bit first where the file is 16-bit.
      const uint64_t depth = b[24] == 16 ? 2 : 1;
      const uint64_t laid_out = px * static_cast<uint64_t>(std::max(comp, 1)) * depth * (b[28] ? 2 : 1);
      decoder =
          png_raw_size(b.subspan(16, 13)).value_or(laid_out) + laid_out + 3 * px * depth + (depth == 2 ? 3 * px : 0);
    } else if (starts_with(b, 0, "\xFF\xD8")) {
      // One plane per component, padded to whole blocks, coefficients of two bytes each when the
      // scans are progressive, and the RGB result.
      const uint64_t plane = (uint64_t(w) + 16) * (uint64_t(h) + 16);
      decoder = 3 * px + static_cast<uint64_t>(std::max(comp, 1)) * plane * (is_progressive_jpeg(b) ? 3 : 1);
    } else {
      // stb_image's other formats; HDR decodes to float RGBA before it becomes 8-bit RGB.
      decoder = 24 * px;
    }
  }
  uint64_t scaler = 0;
  if (uint32_t(w) != kThumbnailSide || uint32_t(h) != kThumbnailSide) {
    const PixelSize fit = fit_within(static_cast<uint32_t>(w), static_cast<uint32_t>(h), kThumbnailSide);
    // Whole source rows scaled down vertically, in float, and the result.
    scaler = uint64_t{fit.height} * static_cast<uint64_t>(w) * 3 * sizeof(float) + uint64_t{fit.width} * fit.height * 3;
  }
  // The JPEG and its encoder's tables, for an image of at most 512 x 512.
  constexpr uint64_t kEncoder = 1 << 20;
  return decoder + scaler + kEncoder;
}

// A copy of the decoder's buffer: the caller holds the image, so the memory is its to count.
std::optional<RgbImage> decode_image_rgb(std::span<const uint8_t> b) {
  auto decoded = decode_rgb(b);
  if (!decoded) return std::nullopt;
  const auto px = decoded->span();
  return RgbImage{decoded->width, decoded->height, std::vector<uint8_t>(px.begin(), px.end())};
}

std::optional<std::vector<uint8_t>> encode_thumbnail_jpeg(const RgbImage& image) {
  return encode_jpeg(image.pixels, image.width, image.height);
}

std::optional<ImageSize> sniff_image_size(std::string_view mime, std::span<const uint8_t> b) {
  if (mime == "image/png") {
    if (b.size() < 24 || !starts_with(b, 0, "\x89PNG\r\n\x1a\n")) return std::nullopt;
    return ImageSize{be32(b, 16), be32(b, 20)};
  }
  if (mime == "image/gif") {
    if (b.size() < 10) return std::nullopt;
    return ImageSize{le16(b, 6), le16(b, 8)};
  }
  if (mime == "image/webp") {
    if (b.size() < 30 || !starts_with(b, 12, "VP8X")) return std::nullopt;
    return ImageSize{1 + le24(b, 24), 1 + le24(b, 27)};
  }
  if (mime == "image/jpeg") return sniff_jpeg(b);
  return std::nullopt;
}

std::optional<ImageThumbnail> make_image_thumbnail(std::span<const uint8_t> bytes) {
  const auto need = thumbnail_decode_bytes(bytes);
  if (!need) return std::nullopt;
  // A request cancelled or past its deadline while it waits for its turn gets no thumbnail.
  const auto held =
      process_decode_budget().reserve(*need, [] { return cancel_requested() || request_deadline_passed(); });
  if (!held) return std::nullopt;
  const auto image = decode_rgb(bytes);
  if (!image) return std::nullopt;
  std::optional<std::vector<uint8_t>> jpeg;
  PixelSize size{image->width, image->height};
  if (size == PixelSize{kThumbnailSide, kThumbnailSide}) {
    jpeg = encode_jpeg(image->span(), size.width, size.height);
  } else {
    size = fit_within(image->width, image->height, kThumbnailSide);
    jpeg = encode_jpeg(resize_lanczos3(image->span(), image->width, image->height, size.width, size.height), size.width,
                       size.height);
  }
  if (!jpeg) return std::nullopt;
  return ImageThumbnail{std::move(*jpeg), size.width, size.height};
}

WsResult<proto::ImagePreview> image_preview(std::string path_text, std::string mime, std::vector<uint8_t> bytes,
                                            proto::ImageVariant variant) {
  const ImageSize size = sniff_image_size(mime, bytes).value_or(ImageSize{});
  if (variant == proto::ImageVariant::Thumbnail && (size.width > kThumbnailSide || size.height > kThumbnailSide)) {
    if (auto thumb = make_image_thumbnail(bytes))
      return proto::ImagePreview{std::move(path_text),    "image/jpeg", thumb->width, thumb->height,
                                 std::move(thumb->bytes), false};
    // A thumbnail given up because its request stopped waiting is no preview to send.
    if (auto stop = request_stop_reason()) return fail(std::move(*stop));
  }
  return proto::ImagePreview{std::move(path_text), std::move(mime), size.width, size.height, std::move(bytes), false};
}

}  // namespace qv::workspace
