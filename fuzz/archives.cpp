// Archives in a project are anyone's: our zip central-directory reader, tar, tar.gz and 7z
// through libarchive over our byte source, and single gzip files. Whatever the bytes, a listing
// keeps at most its entry limit, every name is a normalised relative UTF-8 path, and the preview
// reaches the app (it encodes as a workspace response that decodes to the same preview).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "protocol/plain_msg.hpp"
#include "workspace/archive_listing.hpp"

namespace {

using namespace qv::workspace;
namespace proto = qv::proto;

// The archive's bytes exactly as large as the input, so a read past them is a sanitizer report.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  qv::platform::SysResult<size_t> read_at(uint64_t offset, std::span<uint8_t> out) override {
    if (offset >= bytes_.size()) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), bytes_.size() - offset));
    std::copy_n(bytes_.data() + offset, n, out.data());
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// A tar.gz is read through at most this much decoded data here (the service allows 64 MiB), so a
// small bomb costs milliseconds, not seconds, per run.
constexpr uint64_t kFuzzDecodedLimit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int kind = in.ConsumeIntegralInRange<int>(0, 4);
  MemorySource source(in.ConsumeRemainingBytes<uint8_t>());
  static const char* const kFormats[] = {"zip", "tar", "tar.gz", "7z", "gz"};
  WsResult<ArchiveListing> listing = [&]() -> WsResult<ArchiveListing> {
    switch (kind) {
      case 0: return list_zip_entries(source);
      case 1: return list_tar_entries(source);
      case 2: return list_tar_gz_entries(source, {}, kFuzzDecodedLimit);
      case 3: return list_7z_entries(source);
      default: return list_gzip_file(source, "notes.txt");
    }
  }();
  if (!listing) return 0;
  QV_FUZZ_CHECK(listing->entries.size() <= kArchiveEntryLimit, "a listing keeps at most its entry limit");
  for (const auto& e : listing->entries) {
    QV_FUZZ_CHECK(qv::is_valid_utf8(e.path), "an entry name is UTF-8");
    // The root entry "./" is listed as the empty path.
    QV_FUZZ_CHECK(e.path.empty() || normalize_archive_entry_name(e.path) == e.path,
                  "an entry name is a normalised relative path");
  }
  const proto::PlainMsg msg = proto::WorkspaceResponseEnvelope{
      "req-1", "proj-1",
      proto::WorkspaceResult(proto::WorkspaceResponse(
          std::in_place_index<3>,
          proto::FilePreview(proto::ArchivePreview{"a", kFormats[kind], listing->entries, listing->has_more})))};
  auto bytes = proto::encode_plain_msg(msg);
  QV_FUZZ_CHECK(bytes.ok(), "an archive preview encodes");
  auto back = proto::decode_plain_msg(*bytes);
  QV_FUZZ_CHECK(back.ok() && *back == msg, "an archive preview reaches the app");
  return 0;
}
