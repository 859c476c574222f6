// The single-file gzip preview: the member header and the ISIZE trailer, nothing decoded.
#include <zlib.h>

#include "base/utf8.hpp"
#include "workspace/archive_walk.hpp"

namespace qv::workspace {

namespace {

constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagReserved = 0xE0;
// FNAME and FCOMMENT end at a zero byte; one running past this is no real name or comment, and
// following it could read a file of any length (single gzip files have no size limit).
constexpr size_t kGzipHeaderTextLimit = 1 << 20;

// Takes bytes through a cursor and keeps a CRC-32 of everything taken, for FHCRC.
class HeaderReader {
 public:
  explicit HeaderReader(ByteSource& source) : cursor_(source, 0) {}
  const uint8_t* take(size_t n) {
    const uint8_t* p = cursor_.take(n);
    if (p) crc_ = crc32(crc_, p, static_cast<uInt>(n));
    return p;
  }
  // A zero-terminated field without its terminator; nothing past the limit or the end.
  std::optional<std::string> text() {
    std::string out;
    for (;;) {
      const uint8_t* c = take(1);
      if (!c) return std::nullopt;
      if (*c == 0) return out;
      if (out.size() == kGzipHeaderTextLimit) return std::nullopt;
      out += static_cast<char>(*c);
    }
  }
  uLong crc() const { return crc_; }

 private:
  SourceCursor cursor_;
  uLong crc_ = crc32(0, nullptr, 0);
};

}  // namespace

WsResult<GzipHeader> read_gzip_header(ByteSource& source) {
  HeaderReader r(source);
  const uint8_t* h = r.take(10);
  if (!h || h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || (h[3] & kFlagReserved))
    return fail(archive_unreadable_error());
  const uint8_t flags = h[3];
  GzipHeader out;
  out.mtime = uint32_t{h[4]} | (uint32_t{h[5]} << 8) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 24);
  if (flags & kFlagExtra) {
    const uint8_t* x = r.take(2);
    if (!x || !r.take(static_cast<size_t>(x[0] | (x[1] << 8)))) return fail(archive_unreadable_error());
  }
  if (flags & kFlagName) {
    out.file_name = r.text();
    if (!out.file_name) return fail(archive_unreadable_error());
  }
  if ((flags & kFlagComment) && !r.text()) return fail(archive_unreadable_error());
  if (flags & kFlagHeaderCrc) {
    const auto expected = static_cast<uint16_t>(r.crc() & 0xFFFF);
    const uint8_t* c = r.take(2);
    if (!c || (c[0] | (c[1] << 8)) != expected) return fail(archive_unreadable_error());
  }
  return out;
}

WsResult<ArchiveListing> list_gzip_file(ByteSource& source, std::optional<std::string_view> stem) {
  auto header = read_gzip_header(source);
  if (!header) return fail(header.error());
  std::string name = "compressed-file";
  std::optional<std::string> stored;
  if (header->file_name && is_valid_utf8(*header->file_name)) stored = normalize_archive_entry_name(*header->file_name);
  if (stored) {
    name = std::move(*stored);
  } else if (stem && is_valid_utf8(*stem)) {
    name = std::string(*stem);
  }
  const uint64_t size = source.size();
  if (size < 4) return fail(archive_unreadable_error());
  uint8_t trailer[4];
  auto got = source.read_at(size - 4, trailer);
  if (!got) return fail(map_io_error(got.error()));
  if (*got != 4) return fail(archive_unreadable_error());
  const uint32_t isize =
      uint32_t{trailer[0]} | (uint32_t{trailer[1]} << 8) | (uint32_t{trailer[2]} << 16) | (uint32_t{trailer[3]} << 24);
  std::optional<int64_t> mtime;
  if (header->mtime != 0) mtime = header->mtime;
  ArchiveListing out;
  out.entries.push_back(proto::ArchiveEntry::from_fs(name, false, isize, mtime));
  return out;
}

}  // namespace qv::workspace
