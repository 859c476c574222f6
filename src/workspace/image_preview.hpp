#pragma once
// Image previews: the pixel size read from a header's own tables, and a JPEG thumbnail for
// images larger than the app shows. Functions over the file's bytes; safe on any thread.
// make_image_thumbnail may block its thread while other decodes hold the process's decode
// budget; it stops waiting once the thread's request is cancelled or past its deadline.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "workspace/image_scale.hpp"

namespace qv::workspace {

// Longest side of a thumbnail; images within it travel as they are.
inline constexpr uint32_t kThumbnailSide = 512;
// A header claiming more than this is not decoded: a few hundred KiB of PNG can claim a size
// whose decoded pixels fill gigabytes. The original bytes go instead.
inline constexpr uint64_t kThumbnailMaxSourcePixels = 50'000'000;
inline constexpr uint32_t kThumbnailMaxSourceSide = 16384;
// stb_image_write's baseline JPEG; libjpeg's rule scales the standard tables to 36 %.
inline constexpr int kThumbnailJpegQuality = 82;

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

struct ImageThumbnail {
  std::vector<uint8_t> bytes;  // a JPEG file
  uint32_t width = 0;
  uint32_t height = 0;
};

// The size a PNG, GIF, WebP (extended layout only) or JPEG header states, by the MIME chosen
// from the extension. Nothing when the header does not read; never looks past `bytes`.
std::optional<ImageSize> sniff_image_size(std::string_view mime, std::span<const uint8_t> bytes);

// Decodes (format from the content), scales to fit 512 x 512 and encodes a baseline JPEG of
// quality 82 without alpha. First reserves thumbnail_decode_bytes from process_decode_budget()
// and holds it to the end. Nothing when the image does not decode, is over the decode budget,
// does not encode, or its request stopped while it waited for the memory.
std::optional<ImageThumbnail> make_image_thumbnail(std::span<const uint8_t> bytes);

// The most memory making a thumbnail of `bytes` holds at once, from the header alone: the
// decoder's buffers at their peak, the scaler's rows and the encoder. Nothing where the image
// would not be decoded (its header does not read or is over the decode budget).
std::optional<uint64_t> thumbnail_decode_bytes(std::span<const uint8_t> bytes);

// The thumbnail's steps one by one. Decoding: PNG, JPEG and GIF by stb_image, WebP by libwebp,
// to RGB with any alpha dropped; nothing when the header's size is over the decode budget or the
// data does not decode. Reserves nothing: the caller holds the image.
std::optional<RgbImage> decode_image_rgb(std::span<const uint8_t> bytes);
// The baseline JPEG of quality 82; nothing for a side of 0 or over 65535.
std::optional<std::vector<uint8_t>> encode_thumbnail_jpeg(const RgbImage& image);

}  // namespace qv::workspace
