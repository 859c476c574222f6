// The image step. Until image headers are sniffed and thumbnails made, every image travels as
// its own bytes with an unknown size (0 x 0), which is also what the step answers for a header
// it cannot read.
#include "workspace/preview_hooks.hpp"

namespace qv::workspace {

proto::ImagePreview image_preview(std::string path_text, std::string mime, std::vector<uint8_t> bytes,
                                  proto::ImageVariant) {
  return proto::ImagePreview{std::move(path_text), std::move(mime), 0, 0, std::move(bytes), false};
}

}  // namespace qv::workspace
