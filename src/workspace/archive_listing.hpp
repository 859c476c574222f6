#pragma once
// Archive listings for read_file: at most 50 entries of a zip-family, 7z, tar or gzip-compressed
// tar archive, or the one entry of a single gzip file, without extracting anything.
//
// Each lister runs on the request's pool thread and polls cancel_requested() between entries;
// libarchive's reads (and so its decoding) stop once the request is cancelled or past its
// deadline, and the listing then answers "cancelled" or "timeout". Every size, count and offset
// an archive's header declares is checked for overflow before it is trusted; a sum that would
// overflow counts as beyond every limit.
// The listers take a ByteSource: in the service an open file, in tests bytes in memory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "protocol/workspace_response.hpp"
#include "workspace/errors.hpp"

namespace qv::workspace {

// Archive files larger than this are answered as too large (single gzip files excepted).
inline constexpr uint64_t kArchiveSizeLimit = 268435456;
// Entries kept in one listing.
inline constexpr size_t kArchiveEntryLimit = 50;
// A listing stops between entries once this has passed since the archive was opened.
inline constexpr std::chrono::seconds kArchiveWalkBudget{3};
// Decoded bytes a gzip-compressed tar is read through: past them the tar simply ends.
inline constexpr uint64_t kTarGzDecodedLimit = 67108864;
// libarchive reads a 7z archive's whole header, builds its tables of entries, folders and streams
// and copies the names out, before the first entry: a header of a few bytes may declare millions
// of entries. An archive whose header would take libarchive more than kSevenZipDirectoryBudget
// bytes (with the link targets it reads whole as it lists their entries, and the decoders of a
// packed header) is refused as unreadable before libarchive sees it. The header itself (decoded)
// may be at most kSevenZipHeaderLimit bytes, for the time it takes: it is read whole before the
// walk's clock starts, and an honest header is smaller than the tables it declares.
inline constexpr uint64_t kSevenZipHeaderLimit = 67108864;
inline constexpr uint64_t kSevenZipDirectoryBudget = 67108864;
// To list a symbolic link libarchive reads its target, the entry's data: it decodes the link's
// solid block from its start, into decoders as large as the block's coders declare (an LZMA
// dictionary of up to 4 GiB), and from then on decodes the data of every entry it steps over. A
// listing decodes at most kSevenZipDecodeLimit bytes, as much as a gzip-compressed tar is read
// through and a fraction of the walk's budget at a decoder's pace, and only into decoders that fit
// in the directory budget beside the tables; it stops before the first entry that would need more.
inline constexpr uint64_t kSevenZipDecodeLimit = 67108864;

struct ArchiveListing {
  std::vector<proto::ArchiveEntry> entries;
  bool has_more = false;
  bool operator==(const ArchiveListing&) const = default;
};

// The walk's clock and budget; tests shorten the budget or drive the clock.
struct WalkOptions {
  std::chrono::steady_clock::duration budget = kArchiveWalkBudget;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// "archive could not be read" (invalid_request): the reader's own reason is never shown.
WorkspaceError archive_unreadable_error();

// Random access to an archive's bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Fills `out` from `offset`; fewer bytes only at the end. An errno value on failure.
  virtual platform::SysResult<size_t> read_at(uint64_t offset, std::span<uint8_t> out) = 0;
};

// An open file; its size is taken once, when the source is made.
class FileSource final : public ByteSource {
 public:
  static platform::SysResult<std::unique_ptr<FileSource>> open(platform::Fd fd);
  uint64_t size() const override { return size_; }
  platform::SysResult<size_t> read_at(uint64_t offset, std::span<uint8_t> out) override;

 private:
  FileSource(platform::Fd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
  platform::Fd fd_;
  uint64_t size_;
};

// An entry name as it is shown: "\" becomes "/", leading "./" are dropped (repeatedly).
// Nothing for an empty name, an absolute or drive-qualified one, or one with a ".." component.
std::optional<std::string> normalize_archive_entry_name(std::string_view name);

// Our own central-directory reader (ZIP64, prefixed archives, the local header of every entry
// taken). Names are UTF-8 when valid, code page 437 otherwise; DOS times are read as UTC.
WsResult<ArchiveListing> list_zip_entries(ByteSource& source, const WalkOptions& options = {});
// libarchive's 7z reader; the whole header is read before the walk's clock starts, once its
// size and what it declares are within the limits above (read a piece at a time; an encoded
// header is decoded for that, at most kSevenZipHeaderLimit bytes of it). The listing stops, with
// has_more, before an entry that would decode more than the limits allow; when even the first
// entry would, the archive is unreadable.
WsResult<ArchiveListing> list_7z_entries(ByteSource& source, const WalkOptions& options = {});
// libarchive's tar reader over the bytes as they are.
WsResult<ArchiveListing> list_tar_entries(ByteSource& source, const WalkOptions& options = {});
// The same tar reader over the first gzip member, decoded by zlib up to `decoded_limit` bytes.
WsResult<ArchiveListing> list_tar_gz_entries(ByteSource& source, const WalkOptions& options = {},
                                             uint64_t decoded_limit = kTarGzDecodedLimit);

// The fields of a gzip member header that a single-file preview shows.
struct GzipHeader {
  std::optional<std::string> file_name;  // FNAME, raw bytes
  uint32_t mtime = 0;
};
// Reads the header at the start of `source`; "archive could not be read" when it is not a
// complete, valid gzip header.
WsResult<GzipHeader> read_gzip_header(ByteSource& source);

// The single-file gzip preview: one entry named by FNAME (normalised), else by `stem`, else
// "compressed-file"; its size is the ISIZE trailer, its time MTIME when not 0. Only the header
// and the last four bytes are read.
WsResult<ArchiveListing> list_gzip_file(ByteSource& source, std::optional<std::string_view> stem);

}  // namespace qv::workspace
