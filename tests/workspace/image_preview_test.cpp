// Image previews: sizes read from headers, JPEG thumbnails for large images, the fallbacks to the
// original bytes, and a decompression bomb that is never decoded.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <atomic>

#include "workspace/file_preview.hpp"
#include "workspace/image_fixtures.hpp"
#include "workspace/image_preview.hpp"
#include "workspace/ws_test_util.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header ships with clang, not with GCC).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#define QV_TRACK_ALLOCATIONS 1
#endif

namespace qv::workspace {
namespace image_preview_test {

using test::error_of;
using test::Project;
using namespace std::string_literals;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(ImageSize, FromTheHeaderTables) {
  const std::string png_head = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x02\x58\0\0\x01\x90"s;  // 600 x 400
  const std::string gif = "garbag\x58\x02\x90\x01"s;  // the signature is not looked at
  std::string webp_x = "RIFF\0\0\0\0WEBPVP8X"s + std::string(8, '\0') + "\x57\x02\0\x8f\x01\0"s;  // 600 x 400
  // SOI, APP0, a DHT whose body looks like a frame header, then SOF2 (progressive).
  const std::string jpeg =
      "\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC4\x00\x07\x08\x11\x11\x22\x22"
      "\xFF\xC2\x00\x0B\x08\x01\x90\x02\x58\x03\x00\x00\x00"s;
  // 15 bytes: the fewest the walk reads a frame header from.
  const std::string jpeg_short = "\xFF\xD8\xFF\xE0\x00\x02\xFF\xC0\x00\x07\x08\x00\x0A\x00\x14"s;
  struct Case {
    const char* what;
    std::string mime;
    std::string bytes;
    std::optional<ImageSize> want;
  } cases[] = {
      {"png", "image/png", png_head, ImageSize{600, 400}},
      {"png cut before the height", "image/png", png_head.substr(0, 23), std::nullopt},
      {"png without its signature", "image/png", "\x88" + png_head.substr(1), std::nullopt},
      {"a jpeg named png", "image/png", jpeg, std::nullopt},
      {"gif of 10 bytes", "image/gif", gif, ImageSize{600, 400}},
      {"gif of 9 bytes", "image/gif", gif.substr(0, 9), std::nullopt},
      {"webp extended", "image/webp", webp_x, ImageSize{600, 400}},
      {"webp extended, 29 bytes", "image/webp", webp_x.substr(0, 29), std::nullopt},
      {"webp simple lossy", "image/webp", "RIFF\0\0\0\0WEBPVP8 "s + std::string(18, '\x10'), std::nullopt},
      {"jpeg: DHT skipped, SOF2 read", "image/jpeg", jpeg, ImageSize{600, 400}},
      {"jpeg with bytes between markers and a second SOI", "image/jpeg", "\xFF\xD8\x00\x00\xFF\xD8"s + jpeg.substr(2),
       ImageSize{600, 400}},
      {"jpeg of 15 bytes", "image/jpeg", jpeg_short, ImageSize{20, 10}},
      {"jpeg of 14 bytes", "image/jpeg", jpeg_short.substr(0, 14), std::nullopt},
      {"jpeg with a segment length below 2", "image/jpeg", "\xFF\xD8\xFF\xE0\x00\x01"s + jpeg.substr(8), std::nullopt},
      {"jpeg whose segment runs past the end", "image/jpeg", "\xFF\xD8\xFF\xE0\x7F\x00"s + jpeg.substr(8),
       std::nullopt},
      {"jpeg without SOI", "image/jpeg", jpeg.substr(2), std::nullopt},
      {"other mime", "image/bmp", png_head, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_size(c.mime, bytes_of(c.bytes)), c.want) << c.what;
}

struct JpegFacts {
  bool baseline = false;  // SOF0
  int components = 0;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> first_quant;  // the first two values of the first table, zigzag order
};

JpegFacts jpeg_facts(const std::vector<uint8_t>& b) {
  JpegFacts f;
  for (size_t i = 2; i + 4 <= b.size() && b[i] == 0xFF;) {
    const uint8_t m = b[i + 1];
    const size_t len = (b[i + 2] << 8) | b[i + 3];
    if (m == 0xDB && f.first_quant.empty()) f.first_quant = {b[i + 5], b[i + 6]};
    if (m >= 0xC0 && m <= 0xC2) {
      f.baseline = m == 0xC0;
      f.height = (b[i + 5] << 8) | b[i + 6];
      f.width = (b[i + 7] << 8) | b[i + 8];
      f.components = b[i + 9];
    }
    if (m == 0xDA) break;
    i += 2 + len;
  }
  return f;
}

proto::ImagePreview read_image(const Project& p, const std::string& name, proto::ImageVariant v) {
  auto r = handle_read_file(p.files(), name, 1u << 30, v);
  EXPECT_TRUE(r.ok()) << error_of(r);
  if (!r) return {};
  auto* image = std::get_if<proto::ImagePreview>(&*r);
  EXPECT_NE(image, nullptr) << name;
  return image ? *image : proto::ImagePreview{};
}

TEST(ImagePreview, LargeImagesBecomeBaselineJpegThumbnails) {
  Project p;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t width, height;
  } cases[] = {
      {"wide.png", test::make_png(600, 400), 512, 341},
      {"tall.PNG", test::make_png(100, 1000), 51, 512},
      {"photo.jpg", test::make_jpeg(800, 600), 512, 384},
      {"anim.gif", test::make_gif(600, 400), 512, 341},
      {"see-through.webp", test::make_webp(600, 400, true), 512, 341},
  };
  for (const auto& c : cases) {
    p.file(c.name, text_of(c.bytes));
    const auto image = read_image(p, c.name, proto::ImageVariant::Thumbnail);
    EXPECT_EQ(image.mime, "image/jpeg") << c.name;
    EXPECT_EQ(image.path, c.name);
    EXPECT_EQ(image.width, c.width) << c.name;
    EXPECT_EQ(image.height, c.height) << c.name;
    EXPECT_FALSE(image.truncated);
    const JpegFacts f = jpeg_facts(image.bytes);
    EXPECT_TRUE(f.baseline) << c.name;
    EXPECT_EQ(f.components, 3) << c.name;
    EXPECT_EQ(f.width, c.width) << c.name;
    EXPECT_EQ(f.height, c.height) << c.name;
    // Quality 82: the standard luminance table (16, 11, ...) scaled to 36 %.
    EXPECT_EQ(f.first_quant, (std::vector<uint8_t>{6, 4})) << c.name;
    int w = 0, h = 0, comp = 0;
    stbi_uc* px = stbi_load_from_memory(image.bytes.data(), static_cast<int>(image.bytes.size()), &w, &h, &comp, 0);
    EXPECT_NE(px, nullptr) << c.name;
    stbi_image_free(px);
    EXPECT_EQ(comp, 3) << c.name;
  }
}

TEST(ImagePreview, OriginalBytesWhenSmallAskedForOrNotMadeIntoAThumbnail) {
  Project p;
  auto bad_png = test::make_png(600, 400);
  std::fill(bad_png.begin() + 40, bad_png.end(), 0x5A);  // header intact, data destroyed
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    proto::ImageVariant variant;
    std::string mime;
    uint32_t width, height;
  } cases[] = {
      {"exact.png", test::make_png(512, 512), proto::ImageVariant::Thumbnail, "image/png", 512, 512},
      {"small.gif", test::make_gif(40, 30), proto::ImageVariant::Thumbnail, "image/gif", 40, 30},
      {"asked.png", test::make_png(600, 400), proto::ImageVariant::Original, "image/png", 600, 400},
      {"camera.jpeg", test::make_jpeg(4000, 3000, 30), proto::ImageVariant::Original, "image/jpeg", 4000, 3000},
      // No extended header, no size: never a thumbnail, whatever its pixels.
      {"simple.webp", test::make_webp(1000, 1000, false), proto::ImageVariant::Thumbnail, "image/webp", 0, 0},
      {"actually-jpeg.png", test::make_jpeg(800, 600), proto::ImageVariant::Thumbnail, "image/png", 0, 0},
      {"broken.png", bad_png, proto::ImageVariant::Thumbnail, "image/png", 600, 400},
  };
  for (const auto& c : cases) {
    p.file(c.name, text_of(c.bytes));
    const auto image = read_image(p, c.name, c.variant);
    EXPECT_EQ(image.mime, c.mime) << c.name;
    EXPECT_EQ(image.width, c.width) << c.name;
    EXPECT_EQ(image.height, c.height) << c.name;
    EXPECT_EQ(image.bytes, c.bytes) << c.name;
  }
}

TEST(ImagePreview, AlphaIsDroppedNotBlended) {
  Project p;
  // The left half is fully transparent but stores green; the right half is opaque blue.
  p.file("icon.png", text_of(test::make_png(1024, 1024, 4, [](uint32_t x, uint32_t) {
           return x < 512 ? test::Rgba{0, 200, 0, 0} : test::Rgba{0, 0, 200, 255};
         })));
  const auto image = read_image(p, "icon.png", proto::ImageVariant::Thumbnail);
  ASSERT_EQ(image.mime, "image/jpeg");
  int w = 0, h = 0, comp = 0;
  stbi_uc* px = stbi_load_from_memory(image.bytes.data(), static_cast<int>(image.bytes.size()), &w, &h, &comp, 3);
  ASSERT_NE(px, nullptr);
  ASSERT_EQ(w, 512);
  const stbi_uc* left = px + (256 * 512 + 100) * 3;
  const stbi_uc* right = px + (256 * 512 + 400) * 3;
  EXPECT_NEAR(left[0], 0, 12);
  EXPECT_NEAR(left[1], 200, 12);  // blended over black or white it would be 0 or 255
  EXPECT_NEAR(left[2], 0, 12);
  EXPECT_NEAR(right[2], 200, 12);
  stbi_image_free(px);
}

#ifdef QV_TRACK_ALLOCATIONS
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest{0};
void on_malloc(const volatile void*, size_t size) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}
void on_free(const volatile void*) {}
#endif

// A sound 12x9 PNG with a data chunk before its end that claims 0x49454e44 bytes.
std::vector<uint8_t> claims_more_than_it_holds() {
  std::vector<uint8_t> b = test::make_zero_png(12, 9, 8, 2, 9 * 37);
  const uint8_t chunk[] = {0x49, 0x45, 0x4e, 0x44, 'I', 'D', 'A', 'T', 0, 0, 0, 0};
  b.insert(b.end() - 12, std::begin(chunk), std::end(chunk));
  return b;
}

TEST(ImagePreview, DecompressionBombsFallBackWithoutDecoding) {
  Project p;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t width, height;
  } cases[] = {
      // The header claims 400 million pixels.
      {"huge.png", test::make_png_bomb(20000, 20000), 20000, 20000},
      // A modest header whose data holds 200 MB of zeros instead of 720 kB of pixels.
      {"stuffed.png", test::make_zero_png(600, 400, 8, 2, 200u << 20), 600, 400},
  };
#ifdef QV_TRACK_ALLOCATIONS
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  ASSERT_TRUE(installed);
#endif
  for (const auto& c : cases) {
    ASSERT_LT(c.bytes.size(), 1u << 20);  // within the image limit, so it is read
    p.file(c.name, text_of(c.bytes));
#ifdef QV_TRACK_ALLOCATIONS
    g_largest = 0;
    g_watching = true;
#endif
    const auto image = read_image(p, c.name, proto::ImageVariant::Thumbnail);
#ifdef QV_TRACK_ALLOCATIONS
    g_watching = false;
    // The file's own bytes are the largest buffer; decoding would take hundreds of megabytes.
    EXPECT_LT(g_largest.load(), 4u << 20) << c.name << ": an allocation of " << g_largest.load() << " bytes";
#endif
    EXPECT_EQ(image.mime, "image/png") << c.name;
    EXPECT_EQ(image.width, c.width) << c.name;
    EXPECT_EQ(image.height, c.height) << c.name;
    EXPECT_EQ(image.bytes, c.bytes) << c.name;
  }
  // A data chunk that claims 1.2 GB in a file of a few hundred bytes is not decoded: the
  // decoder would size its buffer by the claim.
  const std::vector<uint8_t> claims = claims_more_than_it_holds();
#ifdef QV_TRACK_ALLOCATIONS
  g_largest = 0;
  g_watching = true;
#endif
  EXPECT_FALSE(decode_image_rgb(claims));
#ifdef QV_TRACK_ALLOCATIONS
  g_watching = false;
  EXPECT_LT(g_largest.load(), 1u << 20) << "an allocation of " << g_largest.load() << " bytes";
#endif
  // Data within what the pixels need still decodes, interlaced or not.
  EXPECT_TRUE(make_image_thumbnail(test::make_zero_png(600, 400, 8, 2, 400 * 1801)));
  EXPECT_TRUE(make_image_thumbnail(test::make_zero_png(600, 400, 16, 6, 400 * 4801)));
  EXPECT_TRUE(make_image_thumbnail(test::make_zero_png(600, 400, 8, 2, 720750, true)));  // seven passes' rows
}

// The decoder trusts a JPEG's Huffman tables: a file whose table claims more codes than it has
// room for, or whose scan uses a table never defined, is not decoded at all; a sound one is.
TEST(ImagePreview, JpegWithUnsoundHuffmanTablesIsNotDecoded) {
  const std::vector<uint8_t> good = test::make_jpeg(32, 24);
  ASSERT_TRUE(decode_image_rgb(good));
  // The offset of the first segment with marker m (at its 0xFF).
  auto segment = [](const std::vector<uint8_t>& b, uint8_t m) {
    size_t i = 2;
    while (i + 4 <= b.size() && b[i + 1] != m) i += 2 + ((b[i + 2] << 8) | b[i + 3]);
    return i;
  };
  const size_t dht = segment(good, 0xC4);
  const size_t sos = segment(good, 0xDA);
  ASSERT_LT(sos + 13, good.size());
  ASSERT_EQ(good[sos + 4], 3) << "three components in the scan";
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, uint8_t>> edits;  // offset, new byte
  };
  const Case cases[] = {
      {"the first component's tables are DC 2 and AC 2, never defined", {{sos + 6, 0x22}}},
      {"its DC table is 3, never defined", {{sos + 6, 0x30}}},
      {"its AC table is 3, never defined", {{sos + 6, 0x03}}},
      // A sequential scan decodes the AC coefficients whatever its spectral end says.
      {"its AC table is 3, never defined, and the scan ends at coefficient 0", {{sos + 6, 0x03}, {sos + 12, 0x00}}},
      {"the first table claims 400 codes of 15 and 16 bits", {{dht + 5 + 15, 200}, {dht + 5 + 16, 200}}},
      {"the first table claims three codes of one bit", {{dht + 5 + 1, 3}}},
  };
  ASSERT_EQ(good[sos + 12], 63) << "the scan's spectral end";
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    for (const auto& [at, byte] : c.edits) b[at] = byte;
    EXPECT_FALSE(decode_image_rgb(b)) << c.what;
  }
  // Padding between segments before the frame header is skipped, as the decoder skips it.
  std::vector<uint8_t> padded = good;
  padded.insert(padded.begin() + static_cast<ptrdiff_t>(segment(good, 0xDB)), {0x00, 0x00});
  EXPECT_TRUE(decode_image_rgb(padded));
}

}  // namespace image_preview_test
}  // namespace qv::workspace
