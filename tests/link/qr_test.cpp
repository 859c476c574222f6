/*
 * Follows a pairing session from its URI to the QR code drawn in a terminal or written as a PNG.
 * The encoder's module matrix is the reference: the text drawing and the image are both compared
 * with it module by module, shifted by the quiet zone of four modules. Other tests fix how a
 * layout is chosen for the columns and lines at hand, how large a module is in the image, and how
 * an existing file is replaced.
 */
#include "link/qr.hpp"

#include <png.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <gtest/gtest.h>

#include <algorithm>

#include "link/test_util.hpp"

namespace qv::link {
namespace qr_test {

using testing::Fixture;
using testing::unhex_array;

PairingSession fixture_session() {
  PairingSession s;
  // The relay holds ':', '/', '?', '=', '&' and '#', so a URI builder that failed to escape it
  // would split or cut the query.
  s.relay = "wss://relay.example.com:8443/base?x=1&y=2#f";
  s.room = std::string(Fixture::room);
  s.kind = "codex";
  auto token = Fixture::token();
  s.token.assign(token.begin(), token.end());
  s.cli_private_key = Fixture::cli_private();
  s.cli_public_key = unhex_array<32>(Fixture::cli_public_hex);
  return s;
}

// Escaping works on bytes with upper-case hex digits: the two UTF-8 bytes c3 a9 become %C3%A9.
// Letters, digits and '-', '.', '_', '~' stay as they are.
TEST(PairingUri, EncodesEveryPartAsOneQueryValue) {
  EXPECT_EQ(percent_encode_component("aZ09-._~ :/?=&%\xc3\xa9"), "aZ09-._~%20%3A%2F%3F%3D%26%25%C3%A9");
  EXPECT_EQ(pairing_uri(fixture_session()),
            "quorvane://pair?relay=wss%3A%2F%2Frelay.example.com%3A8443%2Fbase%3Fx%3D1%26y%3D2%23f"
            "&room=room-ABCDEFGH_12&pubkey=B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw"
            "&token=oKGio6SlpqeoqaqrrK2urw&kind=codex");
}

// Module (r, c) of the terminal drawing: true for the dark block.
bool text_module(const std::string& line, int c) { return line.substr(static_cast<size_t>(c) * 7, 7) == "\x1b[40m  "; }

TEST(PairingQrText, DrawsTheCodeInsideAFourModuleQuietZone) {
  PairingSession s = fixture_session();
  auto qr = encode_qr(pairing_uri(s));
  ASSERT_TRUE(qr.ok());
  // 198 bytes at level M need version 10 (version 9 holds 180): 57 modules per side.
  EXPECT_EQ(pairing_uri(s).size(), 198u);
  EXPECT_EQ(qr->width, 57);

  auto text = render_pairing_qr_text(s);
  ASSERT_TRUE(text.ok());
  std::vector<std::string> lines;
  size_t start = 0;
  // After the loop, start is one past the last line feed. It equals the text size only if nothing
  // follows that line feed, which the check below uses.
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text->substr(start, nl - start));
  }
  EXPECT_EQ(start, text->size()) << "text ends with a line feed";
  const int side = 57 + 8;
  ASSERT_EQ(lines.size(), static_cast<size_t>(side));
  for (const auto& line : lines) {
    // A module takes 7 bytes, a 5-byte colour sequence and two spaces, and the line ends with a
    // 4-byte reset: 65 * 7 + 4 = 459.
    ASSERT_EQ(line.size(), static_cast<size_t>(side) * 7 + 4);
    EXPECT_EQ(line.substr(line.size() - 4), "\x1b[0m");
    for (int c = 0; c < side; ++c) {
      auto block = line.substr(static_cast<size_t>(c) * 7, 7);
      EXPECT_TRUE(block == "\x1b[40m  " || block == "\x1b[47m  ");
    }
  }
  for (int i = 0; i < 4; ++i) {
    for (int c = 0; c < side; ++c) {
      EXPECT_FALSE(text_module(lines[static_cast<size_t>(i)], c));
      EXPECT_FALSE(text_module(lines[static_cast<size_t>(side - 1 - i)], c));
      EXPECT_FALSE(text_module(lines[static_cast<size_t>(c)], i));
    }
  }
  // Top-left finder pattern: a dark 7-module row, then dark-light*5-dark, then the light separator.
  for (int c = 4; c < 11; ++c) EXPECT_TRUE(text_module(lines[4], c));
  EXPECT_FALSE(text_module(lines[4], 11));
  EXPECT_TRUE(text_module(lines[5], 4));
  EXPECT_FALSE(text_module(lines[5], 5));
  EXPECT_TRUE(text_module(lines[5], 10));
  // The drawing is the encoder's matrix.
  for (int r = 0; r < 57; ++r) {
    for (int c = 0; c < 57; ++c) ASSERT_EQ(text_module(lines[static_cast<size_t>(r + 4)], c + 4), qr->at(r, c));
  }
}

// A terminal narrower than the drawing would wrap it into something no scanner reads: the
// drawing takes the widest quiet zone that fits, down to two modules, and none below that.
TEST(PairingQrText, TheDrawingFitsTheTerminalOrIsNotOffered) {
  using enum QrTextStyle;
  // With a quiet zone of 4, 53 modules become 61. Two-space blocks use two columns a module and
  // need 122; half blocks use one and need 61. Zones of 3 and 2 need 59 and 57 columns, so 60
  // still gets zone 3 and 56 gets no layout. A missing width means no limit.
  const struct {
    std::optional<int> cols;
    std::optional<QrTextLayout> layout;
  } cases[] = {
      {std::nullopt, QrTextLayout{TwoSpaceBlocks, 4}},
      {200, QrTextLayout{TwoSpaceBlocks, 4}},
      {122, QrTextLayout{TwoSpaceBlocks, 4}},
      {121, QrTextLayout{HalfBlocks, 4}},
      {61, QrTextLayout{HalfBlocks, 4}},
      {60, QrTextLayout{HalfBlocks, 3}},
      {59, QrTextLayout{HalfBlocks, 3}},
      {58, QrTextLayout{HalfBlocks, 2}},
      {57, QrTextLayout{HalfBlocks, 2}},
      {56, std::nullopt},
      {40, std::nullopt},
      {1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto layout = fit_qr_text(53, c.cols);
    EXPECT_EQ(layout, c.layout) << (c.cols ? std::to_string(*c.cols) : "no terminal");
    if (layout && c.cols) {
      EXPECT_LE(qr_text_columns(53, *layout), *c.cols);
    }
  }
}

// A drawing taller than the lines it has would scroll its top finder patterns out of view: it
// takes the widest quiet zone that fits both ways (half blocks draw two module rows a line), and
// none below two modules. A code of 53 modules: blocks 61 lines; half blocks 31, 30 and 29.
TEST(PairingQrText, TheDrawingFitsTheLinesItHasOrIsNotOffered) {
  using enum QrTextStyle;
  // Both limits must hold: at 59 columns and 31 lines the height would allow zone 4, but the width
  // allows 3. Zero or negative line counts yield no layout, unlike a missing count, which sets no
  // limit.
  const struct {
    std::optional<int> cols;
    std::optional<int> lines;
    std::optional<QrTextLayout> layout;
  } cases[] = {
      {std::nullopt, std::nullopt, QrTextLayout{TwoSpaceBlocks, 4}},
      {200, 61, QrTextLayout{TwoSpaceBlocks, 4}},
      {200, 60, QrTextLayout{HalfBlocks, 4}},
      {200, 31, QrTextLayout{HalfBlocks, 4}},
      {200, 30, QrTextLayout{HalfBlocks, 3}},
      {200, 29, QrTextLayout{HalfBlocks, 2}},
      {200, 28, std::nullopt},
      {59, 31, QrTextLayout{HalfBlocks, 3}},  // the narrower of the two wins
      {57, 100, QrTextLayout{HalfBlocks, 2}},
      {56, 100, std::nullopt},
      {std::nullopt, 29, QrTextLayout{HalfBlocks, 2}},
      {200, 0, std::nullopt},
      {200, -5, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto layout = fit_qr_text(53, c.cols, c.lines);
    EXPECT_EQ(layout, c.layout) << (c.cols ? std::to_string(*c.cols) : "any") << " columns, "
                                << (c.lines ? std::to_string(*c.lines) : "any") << " lines";
    if (layout && c.lines) {
      EXPECT_LE(qr_text_lines(53, *layout), *c.lines);
    }
  }
  // The lines counted are the lines drawn.
  PairingSession s = fixture_session();
  // This code has 57 modules instead of 53, so the line formula is checked against real drawings
  // of another size.
  auto qr = encode_qr(pairing_uri(s));
  ASSERT_TRUE(qr);
  for (const QrTextLayout layout : {QrTextLayout{TwoSpaceBlocks, 4}, QrTextLayout{HalfBlocks, 4},
                                    QrTextLayout{HalfBlocks, 3}, QrTextLayout{HalfBlocks, 2}}) {
    const std::string text = render_qr_text(*qr, layout);
    EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')), qr_text_lines(qr->width, layout));
  }
}

TEST(PairingQrText, ContentTooLongForAnyVersionIsAnError) {
  PairingSession s = fixture_session();
  // The largest QR version holds 2953 bytes at its lowest correction level, so 5000 bytes cannot
  // fit.
  s.relay.assign(5000, 'x');
  auto text = render_pairing_qr_text(s);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "failed to build pairing QR code");
  EXPECT_EQ(text.error().causes().size(), 1u);
}

struct Png {
  int width = 0, height = 0;
  std::vector<uint8_t> grey;
};

Png read_png(const std::filesystem::path& path) {
  png_image img{};
  // libpng checks the version field when it begins reading, so it must be set first.
  img.version = PNG_IMAGE_VERSION;
  Png out;
  // A file that cannot be read gives a 0 by 0 image, and the caller's size assertions then stop
  // the test before it indexes pixels.
  if (!png_image_begin_read_from_file(&img, path.c_str())) return out;
  // libpng has stored the file's own format here. It must be checked before the next line
  // overwrites it with the requested one.
  EXPECT_EQ(img.format, static_cast<png_uint_32>(PNG_FORMAT_GRAY));
  img.format = PNG_FORMAT_GRAY;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.grey.resize(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, out.grey.data(), 0, nullptr));
  return out;
}

// The size is 512 / (modules + 8), rounded up. For 45 modules, 512 / 53 gives 10 and an image of
// 530 pixels; for 600 modules the 608 already exceed 512, so one pixel is enough.
TEST(PairingQrPng, ModuleSizeKeepsTheImageAtLeast512Pixels) {
  struct Case {
    int modules, size, image;
  } cases[] = {{45, 10, 530}, {29, 14, 518}, {21, 18, 522}, {177, 3, 555}, {600, 1, 608}};
  for (auto c : cases) {
    EXPECT_EQ(qr_png_module_size(c.modules), c.size) << c.modules;
    EXPECT_EQ((c.modules + 8) * qr_png_module_size(c.modules), c.image);
  }
}

// The file exists beforehand with other content, so the mode 0600 must also hold when an old file
// is replaced.
TEST(PairingQrPng, WritesAGreyImageOfTheCodeOwnerOnly) {
  testing::TempDir dir;
  auto path = dir.path() / "code.png";
  { std::ofstream(path) << "old content"; }
  PairingSession s = fixture_session();
  ASSERT_TRUE(write_qr_png_file(s, path).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Png png = read_png(path);
  // 57 modules + quiet zone = 65; ceil(512 / 65) = 8 pixels per module.
  ASSERT_EQ(png.width, 520);
  ASSERT_EQ(png.height, 520);
  auto qr = encode_qr(pairing_uri(s));
  ASSERT_TRUE(qr.ok());
  for (int r = 0; r < 65; ++r) {
    for (int c = 0; c < 65; ++c) {
      // The bounds come first so that at() is not called with negative or too large indices for
      // quiet zone modules, which must be light.
      bool dark = r >= 4 && c >= 4 && r < 61 && c < 61 && qr->at(r - 4, c - 4);
      // Both corners of each 8x8 module.
      for (int dy : {0, 7}) {
        for (int dx : {0, 7}) {
          ASSERT_EQ(png.grey[static_cast<size_t>((r * 8 + dy) * 520 + c * 8 + dx)], dark ? 0 : 255) << r << "," << c;
        }
      }
    }
  }
}

TEST(RecreateFile, ReplacesOrReportsWhatBlocksIt) {
  testing::TempDir dir;
  auto path = dir.path() / "f.png";
  { std::ofstream(path) << "x"; }
  ASSERT_TRUE(recreate_file(path).ok());
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  auto blocked = dir.path() / "d.png";
  // The inner directory keeps d.png from being empty, so it cannot be removed like a plain file.
  std::filesystem::create_directories(blocked / "inner");
  auto r = recreate_file(blocked);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to replace " + blocked.string());

  // Having no old file is not an error in itself; here the missing parent directory makes the
  // creation fail, hence the other message.
  auto missing_dir = dir.path() / "no" / "f.png";
  auto c = recreate_file(missing_dir);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "failed to create " + missing_dir.string());
}

}  // namespace qr_test
}  // namespace qv::link
