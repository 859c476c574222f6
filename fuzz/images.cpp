// Images in a project are anyone's: the size read from a header's own tables (by the MIME the
// extension chose, whatever the bytes really are), the decode within its pixel budget, and the
// thumbnail. A decoded image holds exactly its pixels; a thumbnail is a JPEG within 512 x 512.
#include <fuzzer/FuzzedDataProvider.h>
#include <stb_image.h>
#include <webp/decode.h>

#include "fuzz_check.hpp"
#include "workspace/image_preview.hpp"

namespace {

// The service decodes up to 50 million pixels (its budget check is the code under test); runs
// here decode at most a million, so an input claiming a huge image costs milliseconds and the
// run's seconds go to many inputs.
constexpr uint64_t kFuzzMaxPixels = 1'000'000;

bool claims_few_pixels(const std::vector<uint8_t>& b) {
  int w = 0;
  int h = 0;
  int comp = 0;
  const bool known = WebPGetInfo(b.data(), b.size(), &w, &h) != 0 ||
                     stbi_info_from_memory(b.data(), static_cast<int>(b.size()), &w, &h, &comp) != 0;
  return !known || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) <= kFuzzMaxPixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::workspace;
  FuzzedDataProvider in(data, size);
  static const char* const kMimes[] = {"image/png", "image/gif", "image/webp", "image/jpeg"};
  const char* mime = kMimes[in.ConsumeIntegralInRange<int>(0, 3)];
  // Exactly as large as the input, so a read past the bytes is a sanitizer report.
  const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();

  (void)sniff_image_size(mime, bytes);
  if (!claims_few_pixels(bytes)) return 0;
  auto image = decode_image_rgb(bytes);
  if (!image) return 0;
  QV_FUZZ_CHECK(image->width != 0 && image->height != 0, "a decoded image has pixels");
  QV_FUZZ_CHECK(static_cast<uint64_t>(image->width) * image->height <= kThumbnailMaxSourcePixels,
                "a decoded image is within the decode budget");
  QV_FUZZ_CHECK(image->pixels.size() == static_cast<size_t>(image->width) * image->height * 3,
                "a decoded image holds exactly its pixels");
  auto thumb = make_image_thumbnail(bytes);
  if (!thumb) return 0;
  QV_FUZZ_CHECK(
      thumb->width >= 1 && thumb->width <= kThumbnailSide && thumb->height >= 1 && thumb->height <= kThumbnailSide,
      "a thumbnail fits 512 x 512");
  QV_FUZZ_CHECK(thumb->bytes.size() > 4 && thumb->bytes[0] == 0xFF && thumb->bytes[1] == 0xD8, "a thumbnail is a JPEG");
  return 0;
}
