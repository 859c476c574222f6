#pragma once
// Images made in the tests: PNG and JPEG through stb_image_write, WebP through libwebp, GIF and
// oversized PNG headers by hand.
#include <stb_image_write.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv::workspace::test {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};
using PixelFn = std::function<Rgba(uint32_t x, uint32_t y)>;

inline std::vector<uint8_t> pixels(uint32_t w, uint32_t h, int comp, const PixelFn& f) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * comp);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const Rgba c = f(x, y);
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * comp];
      const uint8_t v[4] = {c.r, c.g, c.b, c.a};
      for (int k = 0; k < comp; ++k) p[k] = v[k];
    }
  return px;
}

inline void append_to(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(ctx);
  out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

inline Rgba gradient(uint32_t x, uint32_t y) {
  return {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 3), static_cast<uint8_t>((x + y) / 4), 255};
}

// comp 3 (RGB) or 4 (RGBA).
inline std::vector<uint8_t> make_png(uint32_t w, uint32_t h, int comp = 3, const PixelFn& f = gradient) {
  std::vector<uint8_t> out;
  auto px = pixels(w, h, comp, f);
  stbi_write_png_to_func(append_to, &out, static_cast<int>(w), static_cast<int>(h), comp, px.data(),
                         static_cast<int>(w) * comp);
  return out;
}

inline std::vector<uint8_t> make_jpeg(uint32_t w, uint32_t h, int quality = 90, const PixelFn& f = gradient) {
  std::vector<uint8_t> out;
  auto px = pixels(w, h, 3, f);
  stbi_write_jpg_to_func(append_to, &out, static_cast<int>(w), static_cast<int>(h), 3, px.data(), quality);
  return out;
}

// Lossy WebP; with `alpha` some pixels are see-through, which gives the extended (VP8X) layout.
inline std::vector<uint8_t> make_webp(uint32_t w, uint32_t h, bool alpha) {
  auto px = pixels(w, h, alpha ? 4 : 3, [&](uint32_t x, uint32_t y) {
    Rgba c = gradient(x, y);
    if (alpha && x < w / 2) c.a = 0;
    return c;
  });
  uint8_t* data = nullptr;
  const size_t n =
      alpha ? WebPEncodeRGBA(px.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w) * 4, 80, &data)
            : WebPEncodeRGB(px.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w) * 3, 80, &data);
  std::vector<uint8_t> out(data, data + n);
  WebPFree(data);
  return out;
}

inline void put_le16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// A GIF with a 256-colour palette and uncompressed LZW: 9-bit literal codes, with a clear code
// before the table would grow to 10 bits.
inline std::vector<uint8_t> make_gif(uint16_t w, uint16_t h) {
  std::vector<uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
  put_le16(out, w);
  put_le16(out, h);
  out.insert(out.end(), {0xF7, 0, 0});
  for (int i = 0; i < 256; ++i) out.insert(out.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 128});
  out.push_back(0x2C);
  put_le16(out, 0);
  put_le16(out, 0);
  put_le16(out, w);
  put_le16(out, h);
  out.push_back(0);
  out.push_back(8);  // LZW minimum code size
  std::vector<uint8_t> bits;
  uint32_t acc = 0;
  int nbits = 0;
  auto code = [&](uint32_t c) {
    acc |= c << nbits;
    nbits += 9;
    while (nbits >= 8) {
      bits.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      nbits -= 8;
    }
  };
  code(256);
  int run = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      if (run == 253) {
        code(256);
        run = 0;
      }
      code((x * 255 / w) & 0xFF);
      ++run;
    }
  code(257);
  if (nbits > 0) bits.push_back(static_cast<uint8_t>(acc));
  for (size_t at = 0; at < bits.size(); at += 255) {
    const size_t n = std::min<size_t>(255, bits.size() - at);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), bits.begin() + static_cast<ptrdiff_t>(at), bits.begin() + static_cast<ptrdiff_t>(at + n));
  }
  out.push_back(0);
  out.push_back(0x3B);
  return out;
}

// A GIF of one colour in little room: after each clear code, a literal and then every code the
// decoder is about to define, each one pixel longer than the last, until the table is full. A
// 7071 x 7071 image takes some 35 KB, while stb_image holds several bytes a pixel to decode it.
inline std::vector<uint8_t> make_flat_gif(uint16_t w, uint16_t h) {
  std::vector<uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
  put_le16(out, w);
  put_le16(out, h);
  out.insert(out.end(), {0xF7, 0, 0});
  for (int i = 0; i < 256; ++i) out.insert(out.end(), {static_cast<uint8_t>(i), 90, 160});
  out.push_back(0x2C);
  put_le16(out, 0);
  put_le16(out, 0);
  put_le16(out, w);
  put_le16(out, h);
  out.push_back(0);
  out.push_back(8);  // LZW minimum code size: clear 256, end 257, new codes from 258
  std::vector<uint8_t> bits;
  uint32_t acc = 0;
  int nbits = 0;
  int size = 9;
  auto code = [&](uint32_t c) {
    acc |= c << nbits;
    nbits += size;
    while (nbits >= 8) {
      bits.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      nbits -= 8;
    }
  };
  code(256);
  uint32_t avail = 258;  // as the decoder counts: the next code it defines
  uint64_t last = 0;     // pixels of the previous code; 0 right after a clear
  for (uint64_t left = uint64_t{w} * h; left > 0;) {
    if (last == 0) {
      code(0);
      left -= 1;
      last = 1;
      continue;
    }
    if (avail >= 4095) {
      code(256);
      size = 9;
      avail = 258;
      last = 0;
      continue;
    }
    // The code being defined stands for last + 1 pixels; the tail takes a shorter, older one.
    const uint64_t n = std::min(last + 1, left);
    code(n == last + 1 ? avail : (n == 1 ? 0 : static_cast<uint32_t>(258 + n - 2)));
    ++avail;
    if ((avail & ((1u << size) - 1)) == 0 && avail <= 0xFFF) ++size;
    left -= n;
    last = n;
  }
  code(257);
  if (nbits > 0) bits.push_back(static_cast<uint8_t>(acc));
  for (size_t at = 0; at < bits.size(); at += 255) {
    const size_t n = std::min<size_t>(255, bits.size() - at);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), bits.begin() + static_cast<ptrdiff_t>(at), bits.begin() + static_cast<ptrdiff_t>(at + n));
  }
  out.push_back(0);
  out.push_back(0x3B);
  return out;
}

// A PNG of zero bytes: IHDR as given (Adam7 when `interlaced`), then one IDAT holding `data_bytes` zeros deflated (a
// filter byte of 0 and black pixels, whatever the layout).
inline std::vector<uint8_t> make_zero_png(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour, uint64_t data_bytes,
                                          bool interlaced = false) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
    put_be32(out, static_cast<uint32_t>(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, static_cast<uint32_t>(crc32(0, &out[start], static_cast<uInt>(out.size() - start))));
  };
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {depth, colour, 0, 0, static_cast<uint8_t>(interlaced ? 1 : 0)});
  chunk("IHDR", ihdr);
  z_stream z{};
  deflateInit(&z, 9);
  const std::vector<uint8_t> zeros(1 << 20, 0);
  std::vector<uint8_t> idat;
  std::vector<uint8_t> buf(1 << 16);
  for (uint64_t left = data_bytes;;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    left -= n;
    z.next_in = const_cast<uint8_t*>(zeros.data());
    z.avail_in = static_cast<uInt>(n);
    const int flush = left ? Z_NO_FLUSH : Z_FINISH;
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      idat.insert(idat.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    } while (z.avail_out == 0);
    if (!left) break;
  }
  deflateEnd(&z);
  chunk("IDAT", idat);
  chunk("IEND", {});
  return out;
}

// A valid 1-bit greyscale PNG of w x h black pixels: its data deflates to almost nothing, while
// decoding it as RGB would need w * h * 3 bytes.
inline std::vector<uint8_t> make_png_bomb(uint32_t w, uint32_t h) {
  return make_zero_png(w, h, 1, 0, uint64_t{h} * (1 + (w + 7) / 8));
}

}  // namespace qv::workspace::test
